// A written footage file read the way the file walker reads one: its
// top-level boxes in order, the first moov, every moof after it, then the
// bytes of each telemetry sample the movie lists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "kestrun/footage/mp4.hpp"
#include "kestrun/footage/video.hpp"

namespace kestrun::footage::testing {

inline expected<PartReading, FootageError> part_reading(std::string file_name, std::span<const std::uint8_t> bytes) {
  auto fault = [](const char* why) { return unexpected(FootageError{errors::Footage{why}}); };
  std::optional<MovieReading> movie;
  std::uint64_t at = 0;
  while (at < bytes.size()) {
    const auto header = box_header(bytes.subspan(at, std::min<std::size_t>(16, bytes.size() - at)));
    if (!header) break;
    const std::uint64_t size = header->size.value_or(bytes.size() - at);
    if (size < header->header_length || size > bytes.size() - at) return fault("a box runs past the file's end");
    const auto payload = bytes.subspan(at + header->header_length, size - header->header_length);
    if (header->type == fourcc("moov") && !movie) {
      auto read = read_mp4_telemetry(payload);
      if (!read) return unexpected(read.error());
      movie = std::move(*read);
    } else if (header->type == fourcc("moof") && movie) {
      if (auto done = read_moof(*movie, at, payload); !done) return unexpected(done.error());
    }
    at += size;
  }
  if (!movie) return fault("it has no movie box (moov)");
  PartReading part{std::move(file_name), std::move(*movie), {}};
  for (const TelemetrySample& s : part.movie.telemetry_samples) {
    if (s.offset > bytes.size() || s.size > bytes.size() - s.offset)
      return fault("a telemetry sample lies past the end");
    const auto sample = bytes.subspan(s.offset, s.size);
    part.telemetry.emplace_back(sample.begin(), sample.end());
  }
  return part;
}

}  // namespace kestrun::footage::testing

namespace kestrun::footage {

// Readings show in test failures as their JSON.
inline void PrintTo(const VideoReading& reading, std::ostream* os) { *os << VideoReading::to_json_value(reading); }

}  // namespace kestrun::footage
