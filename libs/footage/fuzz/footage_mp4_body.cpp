/*
 * Tries the input as a moov payload, as one telemetry sample and as a whole file. The file walk
 * carries one MovieReading from the first moov through the later moofs, checking it after each
 * box, and then decodes the samples it lists.
 */
#include "footage_mp4_body.hpp"

#include <algorithm>
#include <string>

#include "kestrun/footage/gpmf.hpp"
#include "kestrun/footage/mp4.hpp"

namespace kestrun::footage::fuzzing {
namespace {

bool sound(const FootageError& error) {
  return std::holds_alternative<errors::Footage>(error) && !std::get<errors::Footage>(error).why.empty() &&
         error.text().starts_with("this video cannot be made into a route: ");
}

bool sound(const MovieReading& reading) {
  if (reading.telemetry_samples.size() > max_samples) return false;
  // An index must name an existing video: with two videos, 0 and 1 pass and 2 fails.
  for (const TrackState& t : reading.tracks)
    if (t.sample_count > max_samples || (t.video_index && *t.video_index >= reading.videos.size())) return false;
  return true;
}

bool telemetry(std::span<const std::uint8_t> bytes) {
  auto reading = read_part_telemetry(bytes);
  return reading || sound(reading.error());
}

}  // namespace

bool footage_mp4_body(std::span<const std::uint8_t> data) {
  auto whole = read_mp4_telemetry(data);
  if (whole ? !sound(*whole) : !sound(whole.error())) return false;
  if (!telemetry(data)) return false;

  // The file walk: the first moov, then each moof in order.
  std::optional<MovieReading> reading;
  std::uint64_t at = 0;
  while (at < data.size()) {
    const auto header = box_header(data.subspan(at, std::min<std::size_t>(16, data.size() - at)));
    if (!header) break;
    // A header without a size means the box runs to the end: at 40 of 100 bytes it gets 60.
    const std::uint64_t size = header->size.value_or(data.size() - at);
    // A size below the header length would wrap the payload length, and a size of 0 would keep the
    // walk in place.
    if (size < header->header_length || size > data.size() - at) break;
    const auto payload = data.subspan(at + header->header_length, size - header->header_length);
    if (header->type == fourcc("moov") && !reading) {
      auto r = read_mp4_telemetry(payload);
      if (!r) return sound(r.error());
      reading = std::move(*r);
    } else if (header->type == fourcc("moof") && reading) {
      auto done = read_moof(*reading, at, payload);
      if (!done) return sound(done.error());
    }
    if (reading && !sound(*reading)) return false;
    at += size;
  }
  if (!reading) return true;
  // The offset is tested first so the subtraction cannot wrap. In 100 bytes, a sample at 90 of
  // size 20 is skipped, as 20 exceeds 10.
  for (const TelemetrySample& s : reading->telemetry_samples)
    if (s.offset <= data.size() && s.size <= data.size() - s.offset && !telemetry(data.subspan(s.offset, s.size)))
      return false;
  return true;
}

}  // namespace kestrun::footage::fuzzing
