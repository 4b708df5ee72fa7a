// The box structure of one footage part (MP4 or MOV) as far as reading its
// telemetry needs: the movie's duration, its video tracks, the telemetry
// track's sample list, the camera model and lens, and what movie fragments
// add. Works on bytes already in memory; the caller opens and walks the file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/error.hpp"

namespace kestrun::footage {

// A four-character code, compared as four raw bytes.
using FourCC = std::array<std::uint8_t, 4>;
constexpr FourCC fourcc(const char (&code)[5]) {
  return {static_cast<std::uint8_t>(code[0]), static_cast<std::uint8_t>(code[1]), static_cast<std::uint8_t>(code[2]),
          static_cast<std::uint8_t>(code[3])};
}
std::string fourcc_text(const FourCC& code);

struct BoxHeader {
  std::optional<std::uint64_t> size;  // absent for a size field of 0 (to the end)
  std::uint8_t header_length = 8;     // 8, or 16 with a 64-bit size
  FourCC type{};
  friend bool operator==(const BoxHeader&, const BoxHeader&) = default;
};

struct ChildBox {
  FourCC type{};
  std::span<const std::uint8_t> payload;
};

namespace fragmentation {
struct Unfragmented {
  friend bool operator==(const Unfragmented&, const Unfragmented&) = default;
};
struct Growing {
  friend bool operator==(const Growing&, const Growing&) = default;
};
struct Declared {
  double duration_s = 0;
  friend bool operator==(const Declared&, const Declared&) = default;
};
}  // namespace fragmentation
using Fragmentation = std::variant<fragmentation::Unfragmented, fragmentation::Growing, fragmentation::Declared>;

struct TrackState {
  std::optional<std::size_t> video_index;
  std::uint64_t duration = 0;  // in the track's timescale units
  std::uint64_t sample_count = 0;
  std::uint32_t track_id = 0;
  std::uint32_t timescale = 0;
  std::uint32_t default_sample_duration = 0;
  std::uint32_t default_sample_size = 0;
  bool is_telemetry = false;
  friend bool operator==(const TrackState&, const TrackState&) = default;
};

struct VideoTrack {
  std::uint64_t sample_count = 0;
  double frame_rate = 0;
  FourCC codec{};
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool spherical = false;
  friend bool operator==(const VideoTrack&, const VideoTrack&) = default;
};

struct TelemetrySample {
  std::uint64_t offset = 0;
  double duration_s = 0;
  std::uint32_t size = 0;
  friend bool operator==(const TelemetrySample&, const TelemetrySample&) = default;
};

struct MovieReading {
  Fragmentation fragmentation;
  std::vector<TrackState> tracks;
  std::vector<VideoTrack> videos;
  std::vector<TelemetrySample> telemetry_samples;
  std::optional<std::string> model;
  double duration_s = 0;
  std::optional<std::uint8_t> lens;
};

// The most samples one table, or one part's telemetry, may claim.
inline constexpr std::uint64_t max_samples = 8'388'608;

// The header at the start of `bytes`: nothing for fewer than 8 bytes, or
// fewer than 16 when the size field is 1. The size is not checked against
// the header length.
std::optional<BoxHeader> box_header(std::span<const std::uint8_t> bytes);

// The child boxes of a payload in file order; a box that does not fit ends
// the listing, keeping those before it.
std::vector<ChildBox> child_boxes(std::span<const std::uint8_t> payload);
std::optional<std::span<const std::uint8_t>> find_child(std::span<const std::uint8_t> payload, FourCC type);

// Reads the payload of a moov box.
expected<MovieReading, FootageError> read_mp4_telemetry(std::span<const std::uint8_t> moov);

// Applies one movie fragment: `moof_offset` is the file offset of the moof
// box's first header byte, `moof` its payload. After a failure the reading
// may hold part of the fragment.
expected<void, FootageError> read_moof(MovieReading& reading, std::uint64_t moof_offset,
                                       std::span<const std::uint8_t> moof);

}  // namespace kestrun::footage
