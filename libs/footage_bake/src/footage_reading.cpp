/*
 * Reads a camera's video, which may be split into several chapter files, and gathers what is
 * needed to judge it: the movie record and the telemetry samples of each part. read_footage_video
 * finds the parts, reads them one after the other and passes them on together; a single unreadable
 * part refuses the whole video. Within a part, the box walk comes first, because the movie record
 * it builds says where the telemetry lies. Sizes and offsets claimed by the file are checked
 * against limits and the file's length before memory is set aside for them.
 */
#include "kestrun/footage_bake/footage_reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <variant>

#include "kestrun/footage/mp4.hpp"
#include "kestrun/runtime/file_io.hpp"
#include "kestrun/runtime/os_error.hpp"
#include "kestrun/wire/text_file.hpp"

namespace kestrun::footage_bake {

namespace {

namespace fs = std::filesystem;
using footage::fourcc;

constexpr std::string_view kNoMoov = "it is not an MP4 or MOV video (no moov box)";

// Must be called straight after the failing call, before anything else can change errno.
std::string last_error_text() { return runtime::os_error_text(errno); }

// An open part, closed on every path out.
class PartFile {
 public:
  explicit PartFile(int fd) : fd_(fd) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { ::close(fd_); }

  // The bytes at `offset` into `out`, as far as the file goes; the bytes
  // past its end stay as they were.
  expected<void, std::string> read_once(std::uint64_t offset, std::span<std::uint8_t> out) const {
    auto got = read_at(offset, out);
    if (!got) return unexpected(runtime::os_error_text(got.error()));
    return {};
  }

  // Exactly `out.size()` bytes at `offset`.
  expected<void, std::string> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
    auto got = read_at(offset, out);
    if (!got) return unexpected(runtime::os_error_text(got.error()));
    // The length was taken at the start; a file cut short since ends here.
    if (*got < out.size()) return unexpected(std::string("the file ended before the bytes it promised"));
    return {};
  }

  int fd() const { return fd_; }

 private:
  expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    return runtime::pread_exact(fd_, {reinterpret_cast<char*>(out.data()), out.size()}, static_cast<off_t>(offset));
  }

  int fd_;
};

bool is_fragmented(const footage::MovieReading& movie) {
  return !std::holds_alternative<footage::fragmentation::Unfragmented>(movie.fragmentation);
}

// Walks the top-level boxes into the movie record: the moov, and each moof
// after a fragmented moov; every other box is passed over unread.
expected<footage::MovieReading, std::string> walk_boxes(const PartFile& file, std::uint64_t length) {
  std::optional<footage::MovieReading> movie;
  std::uint64_t at = 0;
  // Each turn starts with at least 8 bytes left: read_mp4_boxes refuses shorter files and the test
  // at the bottom ends the walk. With 8 to 15 left the read comes up short, and the rest of `head`
  // stays zero.
  while (true) {
    std::array<std::uint8_t, 16> head{};
    if (auto read = file.read_once(at, head); !read) return unexpected(read.error());
    // Sixteen bytes always make a header.
    const footage::BoxHeader header = *footage::box_header(head);
    // A box that gives no size reaches to the end of the file.
    const std::uint64_t size = header.size.value_or(length - at);
    // A box smaller than its own header would make the body size below wrap round, and a size of 0
    // would keep the walk in place for good.
    if (size < header.header_length) return unexpected(std::string("it is not an MP4 or MOV video"));

    const bool is_moov = header.type == fourcc("moov");
    // A moof counts only once a fragmented moov has been read; one that comes earlier is passed
    // over.
    const bool is_moof = header.type == fourcc("moof") && movie && is_fragmented(*movie);
    if (is_moov || is_moof) {
      if (size > max_movie_box_bytes) return unexpected(std::string("its moov box is too large to be a camera's"));
      if (size > length - at) return unexpected(std::string("its boxes run past the end of the file"));
      std::vector<std::uint8_t> body(size - header.header_length);
      if (auto read = file.read_exact(at + header.header_length, body); !read) return unexpected(read.error());
      if (is_moov) {
        auto read = footage::read_mp4_telemetry(body);
        if (!read) return unexpected(read.error().text());
        movie = std::move(*read);
        // An unfragmented moov is complete in itself, so the walk ends; a fragmented one needs the
        // moofs that follow.
        if (!is_fragmented(*movie)) break;
      } else if (auto added = footage::read_moof(*movie, at, body); !added) {
        return unexpected(added.error().text());
      }
    }
    // A size that overflows ends the walk like one past the end.
    if (size > length - at || length - at - size < 8) break;
    at += size;
  }
  if (!movie) return unexpected(std::string(kNoMoov));
  return std::move(*movie);
}

// Returns the samples in the order of the movie record. One bad sample refuses them all.
expected<std::vector<std::vector<std::uint8_t>>, std::string> read_telemetry(const PartFile& file, std::uint64_t length,
                                                                             const footage::MovieReading& movie) {
  std::vector<std::vector<std::uint8_t>> samples;
  samples.reserve(movie.telemetry_samples.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < movie.telemetry_samples.size(); ++i) {
    const footage::TelemetrySample& sample = movie.telemetry_samples[i];
    if (sample.size > max_telemetry_sample_bytes) {
      return unexpected(
          fmt::format("its telemetry sample {} claims {} bytes, more than a camera writes", i, sample.size));
    }
    // Written as a subtraction so that a huge offset plus size can't overflow: with length 100,
    // offset 90 and size 20, 20 is more than the 10 left and is refused.
    if (sample.offset > length || sample.size > length - sample.offset) {
      return unexpected(fmt::format("its telemetry sample {} lies past the end of the file", i));
    }
    total += sample.size;
    // Tested before this sample's buffer is made, so the total bounds what is held in memory.
    if (total > max_telemetry_bytes) return unexpected(std::string("its telemetry is larger than a camera writes"));
    std::vector<std::uint8_t> bytes(sample.size);
    if (auto read = file.read_exact(sample.offset, bytes); !read) {
      return unexpected("reading its telemetry: " + read.error());
    }
    samples.push_back(std::move(bytes));
  }
  return samples;
}

}  // namespace

expected<std::vector<fs::path>, footage::VideoRefusal> read_footage_parts(const fs::path& chosen) {
  const std::string chosen_name = wire::lossy_utf8(chosen.filename().native());
  // A bare name's folder is the empty path, which can't be listed.
  const fs::path folder = chosen.empty() || chosen == chosen.root_path() ? fs::path(".") : chosen.parent_path();
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    // A folder that can't be listed leaves the chosen file on its own, so it can still be read
    // without its sibling chapters.
    names.push_back(chosen_name);
  } else {
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
      // A listing that breaks off midway goes on with the names found so far.
      if (error) break;
      names.push_back(wire::lossy_utf8(entries->path().filename().native()));
    }
  }
  auto chapters = footage::group_chapter_files(chosen_name, names);
  if (!chapters) return unexpected(footage::VideoRefusal(std::move(chapters.error())));
  std::vector<fs::path> parts;
  parts.reserve(chapters->size());
  for (const std::string& name : *chapters) parts.push_back(folder / name);
  return parts;
}

expected<footage::PartReading, std::string> read_mp4_boxes(const fs::path& part) {
  const std::string name = wire::lossy_utf8(part.filename().native());
  auto fail = [&](std::string_view why) { return unexpected(fmt::format("{}: {}", name, why)); };

  auto opened = runtime::open_read(part.c_str());
  if (!opened) return fail(runtime::os_error_text(opened.error()));
  // release() hands the descriptor over, so PartFile alone closes it.
  const PartFile file(opened->release());
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return fail(last_error_text());
  const auto length = static_cast<std::uint64_t>(info.st_size);
  // Shorter than the smallest box header, so there is no box to walk.
  if (length < 8) return fail(kNoMoov);

  auto movie = walk_boxes(file, length);
  if (!movie) return fail(movie.error());
  auto telemetry = read_telemetry(file, length, *movie);
  if (!telemetry) return fail(telemetry.error());
  return footage::PartReading{name, std::move(*movie), std::move(*telemetry)};
}

// Parts are read in the order the grouping gave, and that order is passed on.
footage::VideoReading read_footage_video(const fs::path& chosen, std::uint32_t needed_lines) {
  auto paths = read_footage_parts(chosen);
  if (!paths) return footage::VideoReading::refused(std::move(paths.error()));
  std::vector<footage::PartReading> parts;
  parts.reserve(paths->size());
  for (const fs::path& path : *paths) {
    auto part = read_mp4_boxes(path);
    if (!part) return footage::VideoReading::refused(footage::refusals::Unreadable{std::move(part.error())});
    parts.push_back(std::move(*part));
  }
  return footage::VideoReading::read(parts, needed_lines);
}

}  // namespace kestrun::footage_bake
