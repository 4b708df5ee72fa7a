// Route geometry of the simulation: a GPS track turned into an evenly
// sampled, smoothed profile with a grade at every point.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrun::sim {

// One position of a GPS track, in degrees and metres.
struct GpsPoint {
  double lat = 0.0;
  double lon = 0.0;
  double elevation_m = 0.0;

  friend bool operator==(const GpsPoint&, const GpsPoint&) = default;
};

// One point of a ride profile: metres along the route, with its height and
// position.
struct ProfilePoint {
  double distance_m = 0.0;
  double elevation_m = 0.0;
  double lat = 0.0;
  double lon = 0.0;

  friend bool operator==(const ProfilePoint&, const ProfilePoint&) = default;
};

// Where a small loop was cut out of the track, and how much path it held
// beyond the straight gap the cut closes.
struct RouteCut {
  double distance_m = 0.0;
  double removed_m = 0.0;

  friend bool operator==(const RouteCut&, const RouteCut&) = default;
};

// The simulation's route. Its length is the last point's `distance_m`;
// `grades` holds one entry per point, within ±40 %.
struct SimRoute {
  std::string name;
  std::vector<ProfilePoint> points;
  std::vector<double> grades;
  std::vector<RouteCut> cuts;
  bool loops = false;

  friend bool operator==(const SimRoute&, const SimRoute&) = default;
};

// One small loop cut out by `remove_small_loops`: the index, in the cleaned
// track, of the point where the cut joins, and the path length removed less
// the straight gap it closes.
struct LoopCut {
  std::size_t index = 0;
  double removed_m = 0.0;

  friend bool operator==(const LoopCut&, const LoopCut&) = default;
};

struct CleanedTrack {
  std::vector<GpsPoint> points;
  std::vector<LoopCut> cuts;
};

// The gap between a track's two ends and whether it is within the limit;
// an empty track has no gap.
struct EndsGap {
  bool within = false;
  std::optional<double> gap_m;
};

// Great-circle distance in metres (haversine, earth radius 6371000 m).
double haversine_m(const GpsPoint& a, const GpsPoint& b);

// Cumulative distances from the first point; a point that adds no distance
// to the one before it is dropped.
std::vector<ProfilePoint> profile_from_gps(std::span<const GpsPoint> track);

// The loop test: the distance from the first point to the last, inclusive.
EndsGap ends_within(std::span<const GpsPoint> track, double max_m);

// Path length from point 0 to point `index`; `index` must lie in the track.
double gps_distance_to(std::span<const GpsPoint> track, std::size_t index);

// Linear interpolation by distance, holding the end values outside the
// profile. An empty profile answers zeros.
double elevation_at(std::span<const ProfilePoint> points, double distance_m);
ProfilePoint point_at(std::span<const ProfilePoint> points, double distance_m);

// Points at 0, step, 2 × step, … (positions summed step by step), then one
// exactly at `length_m`. `step_m` must be positive.
std::vector<ProfilePoint> resample_profile(std::span<const ProfilePoint> points,
                                           double length_m, double step_m);

// A centred moving average over ±15 m of the original elevations; the
// distances must be sorted.
void smooth_elevations(std::vector<ProfilePoint>& points);

// Each point's grade in percent over a window of `window_m` centred on it,
// cut at the route's ends; within ±40, 0 where not finite.
std::vector<double> point_grades(std::span<const ProfilePoint> points, double window_m);

// The grade at any distance: wrapped into one lap on a looping route,
// held at the ends otherwise.
double grade_at(const SimRoute& route, double distance_m);

// Cuts the short excursions where a track comes back on itself within a
// few metres, keeping genuine turnarounds. Two points or fewer come back
// unchanged.
CleanedTrack remove_small_loops(std::span<const GpsPoint> track);

}  // namespace kestrun::sim
