/*
 * Runs one input through the GPX or the ride-file reader and returns false only when a reader
 * refuses it with an empty message.
 */
#include "route_files_body.hpp"

#include <string_view>

#include "kestrun/sim/gpx.hpp"
#include "kestrun/sim/ride_file.hpp"

namespace kestrun::sim::fuzzing {
namespace {

bool gpx(std::string_view text) {
  auto document = read_gpx(text);
  return document || !document.error().message.empty();
}

bool ride_file(std::string_view text) {
  auto profile = RideProfile::from_json(text);
  return profile || !profile.error().text().empty();
}

}  // namespace

bool route_files_body(std::span<const std::uint8_t> data) {
  // Without a first byte there is no reader to pick, and `data.size() - 1` would wrap.
  if (data.empty()) return true;
  const std::string_view text(reinterpret_cast<const char*>(data.data()) + 1, data.size() - 1);
  return data[0] % 2 == 0 ? gpx(text) : ride_file(text);
}

}  // namespace kestrun::sim::fuzzing
