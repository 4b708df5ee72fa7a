// Profile building, interpolation, resampling, smoothing and grades. The
// order of every sum and product is fixed: two processes build the same
// route from the same track and compare the results bit for bit.
#include "kestrun/sim/route.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace kestrun::sim {
namespace {

constexpr double kEarthRadiusM = 6371000.0;
constexpr double kDegToRad = 0.017453292519943295;
// Bounds both the stored grades and the interpolated ones, in percent: a slope of 55 becomes 40.
constexpr double kMaxGradePct = 40.0;

// The finite check has to come first, because std::clamp hands a NaN straight back; NaN and both
// infinities become level ground.
double clamp_finite_grade(double grade) {
  if (!std::isfinite(grade)) return 0.0;
  return std::clamp(grade, -kMaxGradePct, kMaxGradePct);
}

// The number of points strictly before `x`.
std::size_t points_before(std::span<const ProfilePoint> points, double x) {
  // A binary search, so the points must be sorted by rising distance. A NaN `x` makes every
  // comparison false and gives 0, which bracket() turns into the first point.
  const auto it = std::partition_point(points.begin(), points.end(),
                                       [x](const ProfilePoint& p) { return p.distance_m < x; });
  return static_cast<std::size_t>(it - points.begin());
}

double lerp(double a, double b, double t) { return a + (b - a) * t; }

// Where `x` falls: the pair of points to interpolate between and the
// fraction, or a single point to copy (both indices equal).
struct Bracket {
  std::size_t lo = 0;
  std::size_t hi = 0;
  double t = 0.0;
};

// Needs at least one point; the callers handle the empty case themselves. Positions before the
// first point or past the last one are held at that end, not extrapolated. With distances 0, 10,
// 20 and x = 15, two points lie before x, so the result is {1, 2, 0.5}; x = 10 gives {0, 1, 1.0}.
Bracket bracket(std::span<const ProfilePoint> points, double x) {
  const std::size_t a = points_before(points, x);
  if (points.size() == 1 || a == 0) return {0, 0, 0.0};
  if (a == points.size()) return {a - 1, a - 1, 0.0};
  const double d0 = points[a - 1].distance_m;
  const double d1 = points[a].distance_m;
  const double t = d1 == d0 ? 0.0 : (x - d0) / (d1 - d0);
  return {a - 1, a, t};
}

}  // namespace

double haversine_m(const GpsPoint& a, const GpsPoint& b) {
  const double phi1 = a.lat * kDegToRad;
  const double phi2 = b.lat * kDegToRad;
  const double half_dphi = (b.lat - a.lat) * kDegToRad / 2.0;
  // Only the squared sine of the half angle is used, so a step across the date line needs no
  // special case: from 179 to -179 degrees the half difference is -179, whose squared sine equals
  // that of 1 degree.
  const double half_dlambda = (b.lon - a.lon) * kDegToRad / 2.0;
  const double s_phi = std::sin(half_dphi);
  const double s_lambda = std::sin(half_dlambda);
  const double h = s_phi * s_phi + std::cos(phi1) * std::cos(phi2) * (s_lambda * s_lambda);
  return kEarthRadiusM * 2.0 * std::atan2(std::sqrt(h), std::sqrt(1.0 - h));
}

std::vector<ProfilePoint> profile_from_gps(std::span<const GpsPoint> track) {
  std::vector<ProfilePoint> out;
  if (track.empty()) return out;
  out.reserve(track.size());
  const GpsPoint& first = track.front();
  out.push_back({0.0, first.elevation_m, first.lat, first.lon});
  double sum = 0.0;
  for (std::size_t i = 1; i < track.size(); ++i) {
    // Measured from the previous input point, kept or not.
    const double d = haversine_m(track[i - 1], track[i]);
    // A repeated position would put two points at the same distance, so it is dropped along with
    // its elevation: A, A, B gives two profile points.
    if (d <= 0.0) continue;
    sum += d;
    out.push_back({sum, track[i].elevation_m, track[i].lat, track[i].lon});
  }
  return out;
}

EndsGap ends_within(std::span<const GpsPoint> track, double max_m) {
  // An empty track has no ends and so no gap to report; a track of one point has a gap of 0.
  if (track.empty()) return {false, std::nullopt};
  const double gap = haversine_m(track.front(), track.back());
  return {gap <= max_m, gap};
}

// Adds the same legs in the same order as profile_from_gps, so the result matches that point's
// profile distance exactly; the zero legs skipped there add nothing here. `index` counts input
// points, not profile points.
double gps_distance_to(std::span<const GpsPoint> track, std::size_t index) {
  assert(index < track.size());
  double sum = 0.0;
  for (std::size_t i = 1; i <= index; ++i) sum += haversine_m(track[i - 1], track[i]);
  return sum;
}

double elevation_at(std::span<const ProfilePoint> points, double distance_m) {
  if (points.empty()) return 0.0;
  const Bracket b = bracket(points, distance_m);
  if (b.lo == b.hi) return points[b.lo].elevation_m;
  return lerp(points[b.lo].elevation_m, points[b.hi].elevation_m, b.t);
}

// The result carries the distance that was asked for, even past the ends, where position and
// height are those of the end point.
ProfilePoint point_at(std::span<const ProfilePoint> points, double distance_m) {
  if (points.empty()) return {distance_m, 0.0, 0.0, 0.0};
  const Bracket b = bracket(points, distance_m);
  const ProfilePoint& p = points[b.lo];
  if (b.lo == b.hi) return {distance_m, p.elevation_m, p.lat, p.lon};
  const ProfilePoint& q = points[b.hi];
  return {distance_m, lerp(p.elevation_m, q.elevation_m, b.t), lerp(p.lat, q.lat, b.t),
          lerp(p.lon, q.lon, b.t)};
}

std::vector<ProfilePoint> resample_profile(std::span<const ProfilePoint> points, double length_m,
                                           double step_m) {
  assert(step_m > 0.0);
  std::vector<ProfilePoint> out;
  // A length that is not finite could never be reached step by step; such a
  // profile gets its final point only.
  if (std::isfinite(length_m) && step_m > 0.0) {
    // Only a capacity hint; the cap keeps a huge length from reserving memory in proportion.
    const double expected_points = std::clamp(length_m / step_m, 0.0, 1e6);
    out.reserve(static_cast<std::size_t>(expected_points) + 2);
    // The margin keeps a grid point from landing practically on top of the final point. A length
    // of 12 with step 5 gives 0, 5, 10 and then 12 from below; a length of 10 gives 0, 5 and then
    // 10.
    for (double x = 0.0; length_m - 1e-9 > x; x += step_m) out.push_back(point_at(points, x));
  }
  out.push_back(point_at(points, length_m));
  return out;
}

void smooth_elevations(std::vector<ProfilePoint>& points) {
  // Later windows reach back over points already rewritten, so the averages must read a copy of
  // the unsmoothed heights.
  std::vector<double> original(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) original[i] = points[i].elevation_m;
  std::size_t lo = 0;
  std::size_t hi = 0;  // one past the window
  for (std::size_t j = 0; j < points.size(); ++j) {
    const double d = points[j].distance_m;
    // The small slack keeps a neighbour exactly 15 m away inside the window despite rounding. At 5
    // m spacing an inner point averages 7 heights, the first one only 4.
    const double from = d - 15.0 - 1e-9;
    const double to = d + 15.0 + 1e-9;
    while (lo < points.size() && points[lo].distance_m < from) ++lo;
    hi = std::max(hi, lo);
    while (hi < points.size() && points[hi].distance_m <= to) ++hi;
    if (hi <= lo) continue;  // only unsorted or NaN distances get here
    double sum = 0.0;
    for (std::size_t i = lo; i < hi; ++i) sum += original[i];
    points[j].elevation_m = sum / static_cast<double>(hi - lo);
  }
}

std::vector<double> point_grades(std::span<const ProfilePoint> points, double window_m) {
  const double h = window_m / 2.0;
  const double length = points.empty() ? 0.0 : points.back().distance_m;
  std::vector<double> grades;
  grades.reserve(points.size());
  for (const ProfilePoint& p : points) {
    // The window is cut off at the ends, and the rise is divided by what is left: with a 30 m
    // window the first point uses 0 to 15 m.
    const double hi = std::fmin(p.distance_m + h, length);
    const double lo = std::fmax(p.distance_m - h, 0.0);
    double grade = 0.0;
    if (hi - lo > 0.0) {
      grade = (elevation_at(points, hi) - elevation_at(points, lo)) / (hi - lo) * 100.0;
    }
    grades.push_back(clamp_finite_grade(grade));
  }
  return grades;
}

double grade_at(const SimRoute& route, double distance_m) {
  const std::span<const ProfilePoint> points = route.points;
  if (points.empty() || route.grades.empty()) return 0.0;
  const double length = points.back().distance_m;
  double x = std::fmax(distance_m, 0.0);
  if (route.loops && length > 0.0) {
    // fmod keeps the sign of its first argument, hence the correction below: -50 on a 1000 m loop
    // becomes 950. A route that does not loop is held at its ends.
    x = std::fmod(distance_m, length);
    if (x < 0.0) x += length;
  } else {
    x = std::fmin(x, length);
  }
  const Bracket b = bracket(points, x);
  // `grades` never has fewer entries than `points`; guard a hand-made route.
  const std::size_t last = route.grades.size() - 1;
  const double g0 = route.grades[std::min(b.lo, last)];
  const double g1 = route.grades[std::min(b.hi, last)];
  const double grade = b.lo == b.hi ? g0 : lerp(g0, g1, b.t);
  return clamp_finite_grade(grade);
}

}  // namespace kestrun::sim
