// GPX import: the tracks of a GPX document, and the route builders that
// turn a track or a ready profile into the simulation's route.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/sim/route.hpp"

namespace kestrun::sim {

struct GpxTrackPoint {
  double lat = 0.0;
  double lon = 0.0;
  std::optional<double> elevation_m;

  friend bool operator==(const GpxTrackPoint&, const GpxTrackPoint&) = default;
};

struct GpxSegment {
  std::vector<GpxTrackPoint> points;
};

struct GpxTrack {
  std::vector<GpxSegment> segments;
};

// The tracks of a GPX document in file order; routes and waypoints are not
// kept.
struct GpxDocument {
  std::vector<GpxTrack> tracks;
};

// Why a GPX document could not be read, with the place where it applies.
struct GpxReadError {
  std::string message;
};

// Reads GPX text whether its elements carry a default or a prefixed
// namespace. Refuses XML that is not well formed, a document that is not
// GPX, and positions or elevations that are not numbers in range.
expected<GpxDocument, GpxReadError> read_gpx(std::string_view bytes);

struct GpxRouteError {
  enum class Kind { TooFewPoints, MissingElevation, Parse };

  Kind kind = Kind::Parse;
  std::string message;  // the reader's message, for `Parse` only

  static GpxRouteError too_few_points() { return {Kind::TooFewPoints, {}}; }
  static GpxRouteError missing_elevation() { return {Kind::MissingElevation, {}}; }
  static GpxRouteError parse(std::string message) { return {Kind::Parse, std::move(message)}; }

  // `TooFewPoints`, `MissingElevation` or `Parse("…")`.
  std::string text() const;

  friend bool operator==(const GpxRouteError&, const GpxRouteError&) = default;
};

// Step size of the route's points, the loop test's reach and the grade
// window of every built route.
inline constexpr double route_step_m = 5.0;
inline constexpr double route_loop_gap_m = 25.0;
inline constexpr double route_grade_window_m = 30.0;

// The one chain every builder of a road from GPS points runs: small loops
// cut, profile, cuts placed, resampled, loop test, loop closed in height,
// smoothed, graded. Fewer than two profile points give `TooFewPoints`.
expected<SimRoute, GpxRouteError> route_from_track(std::string name,
                                                   std::span<const GpsPoint> track);

// The route of every track point of a GPX document, tracks and segments
// joined in file order.
expected<SimRoute, GpxRouteError> route_from_gpx(std::string name, std::string_view bytes);

// The route of ready profile points: resampled and graded, neither closed
// in height nor smoothed, without cuts.
expected<SimRoute, GpxRouteError> route_from_profile(std::string name,
                                                     std::span<const ProfilePoint> points,
                                                     bool loops);

}  // namespace kestrun::sim
