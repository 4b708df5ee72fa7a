/*
 * Turns the optional route path into a RideRoute: the road, the stretches to time on it and the
 * digest of its file. load_route() takes one of three ways: without a path it builds the loop, a
 * ride file is decoded and its points are checked one by one, and any other file is read as GPX.
 * Segments come last, because they are judged against the length of the finished road. A bad file
 * ends in an error text that names it, while a bad segment is logged and left out.
 */
#include "standin/ride_route.hpp"


#include <array>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "kestrun/runtime/log.hpp"
#include "kestrun/sim/gpx.hpp"
#include "kestrun/wire/display.hpp"
#include "standin/files.hpp"

namespace kestrun::standin {

namespace {

constexpr double kEarthRadiusM = 6371000.0;

// The test is on the end of the path's text and minds case, so "lap.json" is a ride file and
// "lap.JSON" is read as GPX.
bool is_ride_file(const std::filesystem::path& path) { return path.native().ends_with(".json"); }

// A ride file's points must be usable as a road: finite, rising in
// distance, of some length.
expected<std::vector<sim::ProfilePoint>, std::string> road_points(const sim::RideProfile& profile) {
  std::vector<sim::ProfilePoint> points;
  points.reserve(profile.points.size());
  for (std::size_t i = 0; i < profile.points.size(); ++i) {
    const auto& p = profile.points[i];
    // This has to come before the order check: a comparison with NaN is false, so a NaN distance
    // would pass there.
    if (!std::isfinite(p.distance_m) || !std::isfinite(p.elevation_m) || !std::isfinite(p.lat) ||
        !std::isfinite(p.lon)) {
      return unexpected(fmt::format("point {} has a value that is not a finite number", i));
    }
    // Equal distances pass. 0, 50, 50, 120 is accepted, while 0, 50, 40 stops at point 2 with "40
    // m after 50 m".
    if (!points.empty() && p.distance_m < points.back().distance_m) {
      return unexpected(fmt::format("point {} lies before the point ahead of it ({} m after {} m)", i,
                                    wire::plain_number(p.distance_m),
                                    wire::plain_number(points.back().distance_m)));
    }
    points.push_back({p.distance_m, p.elevation_m, p.lat, p.lon});
  }
  // Distances do not fall, so the last one is the largest. Lists of fewer than two points skip
  // this test and go on to route_from_profile() as they are.
  if (points.size() >= 2 && points.back().distance_m <= 0.0) {
    return unexpected(std::string("its points span no distance"));
  }
  return points;
}

// Segments the road cannot time are left out, with a word in the log.
std::vector<TimedSegment> timed_segments(const std::vector<sim::RideSegment>& segments, double length_m) {
  std::vector<TimedSegment> kept;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    // On a road of 2400 m, 300 to 500 is kept, while 500 to 500 and 2300 to 2500 are left out.
    if (std::isfinite(s.from_m) && std::isfinite(s.to_m) && s.from_m >= 0.0 && s.from_m < s.to_m &&
        s.to_m <= length_m) {
      const std::string_view kind = json_words(sim::SegmentKind{}).words[static_cast<std::size_t>(s.kind)];
      // The index is that of the file's list, not of the kept ones: if the second of three climbs
      // is left out, the ids are "climb-0" and "climb-2".
      kept.push_back({fmt::format("{}-{}", kind, i), s.name, s.from_m, s.to_m});
    } else {
      log::warn("kestrun_server", "segment left out: it does not lie along the road",
                {{"segment", i}, {"name", s.name}});
    }
  }
  return kept;
}

}  // namespace

sim::SimRoute built_in_loop() {
  constexpr std::size_t kPoints = 120;
  constexpr double kCircumferenceM = 2400.0;
  constexpr double kLat = 47.0;
  constexpr double kLon = 11.0;
  // 2400 / (2 * pi) is about 382 m.
  const double radius = kCircumferenceM / (2.0 * std::numbers::pi);
  const double metres_per_degree = kEarthRadiusM * std::numbers::pi / 180.0;
  std::vector<sim::GpsPoint> track;
  track.reserve(kPoints);
  // The last angle is 119/120 of a turn, so the track stops about 20 m short of its first point
  // instead of repeating it.
  for (std::size_t i = 0; i < kPoints; ++i) {
    const double theta = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kPoints);
    const double north = radius * std::sin(theta);
    // At theta 0 both offsets are 0, so the first point is exactly 47.0 N 11.0 E and the centre
    // lies one radius to the east.
    const double east = radius * (1.0 - std::cos(theta));
    track.push_back({kLat + north / metres_per_degree,
                     kLon + east / (metres_per_degree * std::cos(kLat * std::numbers::pi / 180.0)),
                     500.0 + 5.0 * std::sin(2.0 * theta)});
  }
  auto route = sim::route_from_track("default-loop", track);
  // 120 distinct points a few metres apart always make a route.
  return std::move(*route);
}

double route_length_m(const sim::SimRoute& route) {
  return route.points.empty() ? 0.0 : route.points.back().distance_m;
}

expected<RideRoute, std::string> load_route(const std::optional<std::filesystem::path>& path) {
  if (!path) return RideRoute{built_in_loop(), {}, {}};
  const std::string shown = path->string();
  auto bytes = read_whole_file(*path);
  if (!bytes) return unexpected(fmt::format("could not read the route {}: {}", shown, bytes.error()));
  const std::string name = path->stem().string();
  RideRoute ride;
  // The digest covers the raw bytes, so a file that is merely reformatted gets another one
  // although its road is the same.
  ride.sha256 = sha256_hex(*bytes);
  if (is_ride_file(*path)) {
    auto profile = sim::RideProfile::from_json(*bytes);
    if (!profile) return unexpected(fmt::format("the ride file {} could not be read: {}", shown, profile.error().text()));
    auto points = road_points(*profile);
    if (!points) return unexpected(fmt::format("the ride file {} could not be read: {}", shown, points.error()));
    auto route = sim::route_from_profile(name, *points, profile->loops);
    if (!route) return unexpected(fmt::format("the ride file {} gives no road: {}", shown, route.error().text()));
    ride.route = std::move(*route);
    // The route must be in place before this call, which measures its length.
    ride.segments = timed_segments(profile->segments, route_length_m(ride.route));
  } else {
    auto route = sim::route_from_gpx(name, *bytes);
    if (!route) return unexpected(fmt::format("the GPX track {} gives no road: {}", shown, route.error().text()));
    ride.route = std::move(*route);
  }
  return ride;
}

expected<void, std::string> check_start_distance(const sim::SimRoute& route, double start_distance_m) {
  const double length = route_length_m(route);
  // A start exactly at the end passes: on an open road of 2400 m, 2400 is accepted and 2400.5 is
  // refused.
  if (!route.loops && start_distance_m > length) {
    return unexpected(fmt::format("--start-distance-m {} lies beyond the end of the road at {} m",
                                  wire::plain_number(start_distance_m), wire::plain_number(length)));
  }
  return {};
}

}  // namespace kestrun::standin
