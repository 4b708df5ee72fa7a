// Reading the GoPro footage a route maker picks: its chapter files found in
// the chosen file's folder, each opened as an MP4 or MOV file whose movie
// box, fragments and telemetry samples are read within a camera's own
// sizes, and the whole handed to the video reading. Writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/video.hpp"

namespace kestrun::footage_bake {

// The largest moov or moof box, header included.
inline constexpr std::uint64_t max_movie_box_bytes = 256ull << 20;
// The largest telemetry sample, and all of one part's samples together.
inline constexpr std::uint64_t max_telemetry_sample_bytes = 8ull << 20;
inline constexpr std::uint64_t max_telemetry_bytes = 512ull << 20;

// The recording's chapter files in chapter order, each joined onto the
// chosen file's folder; a folder that can't be listed leaves the chosen
// file alone. A chapter missing from the folder is refused.
expected<std::vector<std::filesystem::path>, footage::VideoRefusal> read_footage_parts(
    const std::filesystem::path& chosen);

// One part's movie, its fragments and its telemetry sample bytes; never
// the media data. A failure is "<file name>: <why>".
expected<footage::PartReading, std::string> read_mp4_boxes(const std::filesystem::path& part);

// The footage read and checked; `needed_lines` 0 asks for no height. Never
// fails: a missing chapter or the first part that can't be read becomes
// the reading's only refusal, and the parts after it are left unopened.
footage::VideoReading read_footage_video(const std::filesystem::path& chosen, std::uint32_t needed_lines);

}  // namespace kestrun::footage_bake
