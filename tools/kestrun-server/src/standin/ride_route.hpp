// The road a stand-in run rides: a ride file (a path ending ".json"), a GPX
// track (any other path), or the built-in loop when no route is given, with
// the digest that names the ride to the client.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/sim/ride_file.hpp"
#include "kestrun/sim/route.hpp"
#include "kestrun/wire/digest.hpp"

namespace kestrun::standin {

// A climb or sprint of a ride file that riders are timed on.
struct TimedSegment {
  std::string id;  // "<kind>-<index in the file's list>", as "climb-0"
  std::string name;
  double from_m = 0.0;
  double to_m = 0.0;

  friend bool operator==(const TimedSegment&, const TimedSegment&) = default;
};

struct RideRoute {
  sim::SimRoute route;
  std::vector<TimedSegment> segments;
  // Lower-case hex SHA-256 of the route file's bytes; empty for the loop.
  std::string sha256;
};

// The road without a route file: 120 points on a 2400 m circle around
// 47.0 N 11.0 E, rising and falling 5 m twice a lap (grades under 3 %),
// built by the same chain as a GPX track.
sim::SimRoute built_in_loop();

// Lower-case hex SHA-256 of the bytes.
using wire::sha256_hex;

// Reads and builds the route; the error names the file and says why.
expected<RideRoute, std::string> load_route(const std::optional<std::filesystem::path>& path);

// A new rider's start must lie on an open road; a loop takes any distance.
expected<void, std::string> check_start_distance(const sim::SimRoute& route, double start_distance_m);

// Metres from the start to the end of the route (0 without points).
double route_length_m(const sim::SimRoute& route);

}  // namespace kestrun::standin
