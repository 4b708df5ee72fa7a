/*
 * Tests the route geometry: building profiles from GPS tracks, interpolating and resampling them,
 * smoothing heights, computing and looking up grades, and cutting small loops out of tracks.
 * Tracks are drawn in metres with at() and read back with plane(), which share one flat projection
 * around a fixed origin, so expected values can be worked out by hand. Profiles that need no
 * position come from line_profile. For grade_at, rolling_route first resamples a profile and then
 * computes its grades, so that points and grades match by index.
 */
#include "kestrun/sim/route.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace kestrun::sim {
namespace {

constexpr double kRouteNaN = std::numeric_limits<double>::quiet_NaN();
// Has to agree with the sphere used by haversine_m, because tests draw tracks with this scale and
// then expect the library to measure the same metres, for example 150 m to within 1e-3.
constexpr double kMetresPerDegree = 111194.92664455873;
constexpr double kLat0 = 45.0;
constexpr double kLon0 = 7.0;

// A degree of longitude shrinks with the cosine of the latitude, to about 78,627 m at 45 degrees.
// The scale is taken at kLat0 for every point, which keeps the projection linear and lets plane()
// undo at().
double east_scale() { return std::cos(kLat0 * std::numbers::pi / 180.0) * kMetresPerDegree; }

// A track drawn in metres east and north of a fixed origin.
GpsPoint at(double east, double north, double elevation = 0.0) {
  return {kLat0 + north / kMetresPerDegree, kLon0 + east / east_scale(), elevation};
}

struct Plane {
  double east;
  double north;
};

// The inverse of at(), apart from the elevation, which is dropped.
Plane plane(const GpsPoint& p) {
  return {(p.lon - kLon0) * east_scale(), (p.lat - kLat0) * kMetresPerDegree};
}

// Length in the flat projection. A track of no points or one point gives 0, since the loop starts
// at the second point.
double plane_length(const std::vector<GpsPoint>& track) {
  double sum = 0.0;
  for (std::size_t i = 1; i < track.size(); ++i) {
    const Plane a = plane(track[i - 1]);
    const Plane b = plane(track[i]);
    sum += std::hypot(b.east - a.east, b.north - a.north);
  }
  return sum;
}

// Latitude and longitude are left at 0, so use this only where positions do not matter.
std::vector<ProfilePoint> line_profile(std::vector<std::pair<double, double>> distance_elevation) {
  std::vector<ProfilePoint> out;
  for (auto [d, e] : distance_elevation) out.push_back({d, e, 0.0, 0.0});
  return out;
}

// --- profile_from_gps ------------------------------------------------------

TEST(ProfileFromGps, IdenticalPointsGiveOnePoint) {
  const GpsPoint a = at(0, 0, 10);
  // The second point adds no distance and is dropped, leaving a single point at distance 0. An
  // empty track gives an empty profile, not an error.
  const std::vector<ProfilePoint> profile = profile_from_gps(std::vector{a, a});
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(profile[0], (ProfilePoint{0.0, 10.0, a.lat, a.lon}));
  EXPECT_TRUE(profile_from_gps({}).empty());
}

TEST(ProfileFromGps, SumsDistancesInOrderAndDropsRepeats) {
  const GpsPoint a = at(0, 0, 1);
  const GpsPoint a_again = at(0, 0, 5);  // same place, other height: dropped
  const GpsPoint b = at(100, 0, 2);
  const GpsPoint c = at(100, 50, 3);
  const std::vector<ProfilePoint> profile = profile_from_gps(std::vector{a, a_again, b, c});
  ASSERT_EQ(profile.size(), 3u);
  // Both copies of the first place have the same coordinates, so measuring from the dropped one
  // gives the same double. The sums are built in the order of the track, which is why exact
  // comparison works; the later check against 150 m catches an error in scale.
  const double ab = haversine_m(a_again, b);
  EXPECT_EQ(profile[1].distance_m, ab);
  EXPECT_EQ(profile[1].elevation_m, 2.0);
  EXPECT_EQ(profile[2].distance_m, ab + haversine_m(b, c));
  EXPECT_NEAR(profile[2].distance_m, 150.0, 1e-3);
}

TEST(GpsDistanceTo, SumsFromTheStart) {
  const std::vector track{at(0, 0), at(30, 0), at(30, 40)};
  // The second argument is the index of a point: 0 is the start itself, and 2 adds up the two legs
  // of 30 m and 40 m.
  EXPECT_EQ(gps_distance_to(track, 0), 0.0);
  EXPECT_EQ(gps_distance_to(track, 2), haversine_m(track[0], track[1]) + haversine_m(track[1], track[2]));
}

// --- ends_within -----------------------------------------------------------

struct GapCase {
  double gap_m;
  bool within;
};

class EndsWithin : public ::testing::TestWithParam<GapCase> {};

TEST_P(EndsWithin, ComparesTheGapInclusively) {
  const GapCase c = GetParam();
  // The last point lies gap_m north of the first, so the gap is known whatever the 300 m sides do.
  // It must be reported even when it is over the limit, as with 25.1.
  const std::vector track{at(0, 0), at(300, 0), at(300, 300), at(0, c.gap_m)};
  const EndsGap result = ends_within(track, 25.0);
  EXPECT_EQ(result.within, c.within);
  ASSERT_TRUE(result.gap_m.has_value());
  EXPECT_NEAR(*result.gap_m, c.gap_m, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Table, EndsWithin,
                         ::testing::Values(GapCase{24.9, true}, GapCase{25.1, false},
                                           GapCase{0.0, true}));

// An empty track differs from a closed one: it has no gap at all and is not within the limit,
// while a gap of 0 is.
TEST(EndsWithinEmpty, HasNoGap) {
  const EndsGap result = ends_within({}, 25.0);
  EXPECT_FALSE(result.within);
  EXPECT_FALSE(result.gap_m.has_value());
}

// --- interpolation and resampling --------------------------------------------

struct InterpolationCase {
  double x;
  double elevation;
};

class ElevationAt : public ::testing::TestWithParam<InterpolationCase> {};

TEST_P(ElevationAt, InterpolatesAndHoldsTheEnds) {
  // Two points share distance 10, where the height jumps from 20 to 50. Asking for exactly 10
  // gives the first of them; beyond it the line starts from 50, so 20 is halfway to 30 and gives
  // 40. Outside the profile the end heights hold.
  const auto profile = line_profile({{0, 10}, {10, 20}, {10, 50}, {30, 30}});
  EXPECT_DOUBLE_EQ(elevation_at(profile, GetParam().x), GetParam().elevation);
}

INSTANTIATE_TEST_SUITE_P(Table, ElevationAt,
                         ::testing::Values(InterpolationCase{-5, 10}, InterpolationCase{0, 10},
                                           InterpolationCase{5, 15}, InterpolationCase{10, 20},
                                           InterpolationCase{20, 40}, InterpolationCase{30, 30},
                                           InterpolationCase{1e9, 30}));

TEST(PointAt, KeepsTheAskedDistanceAndInterpolatesPosition) {
  const std::vector<ProfilePoint> profile{{0, 0, 45.0, 7.0}, {100, 10, 45.001, 7.002}};
  // 25 m is a quarter of the way, so the height is 2.5 and the position moves by 0.00025 and
  // 0.0005 degrees.
  const ProfilePoint p = point_at(profile, 25);
  EXPECT_EQ(p.distance_m, 25.0);
  EXPECT_DOUBLE_EQ(p.elevation_m, 2.5);
  EXPECT_DOUBLE_EQ(p.lat, 45.00025);
  EXPECT_DOUBLE_EQ(p.lon, 7.0005);
}

// With one point there is no segment to interpolate on. Its height and position hold everywhere,
// but the distance returned is the one asked for. Resampling 20 m by 5 still gives all five
// positions.
TEST(PointAt, OnePointProfileGivesItsValuesEverywhere) {
  const std::vector<ProfilePoint> profile{{40, 12, 45.5, 7.5}};
  for (double x : {-10.0, 0.0, 40.0, 77.0}) {
    EXPECT_EQ(point_at(profile, x), (ProfilePoint{x, 12, 45.5, 7.5})) << x;
  }
  const auto resampled = resample_profile(profile, 20, 5);
  ASSERT_EQ(resampled.size(), 5u);
  for (const ProfilePoint& p : resampled) {
    EXPECT_EQ(p.elevation_m, 12);
    EXPECT_EQ(p.lat, 45.5);
    EXPECT_EQ(p.lon, 7.5);
  }
}

struct ResampleCase {
  double length;
  std::size_t count;
  // Distance of the last regular step, just before the end point.
  double second_last;
};

class Resample : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(Resample, StepsByAdditionAndEndsAtTheLength) {
  const ResampleCase c = GetParam();
  const auto profile = line_profile({{0, 0}, {c.length, 100}});
  const auto points = resample_profile(profile, c.length, 5.0);
  ASSERT_EQ(points.size(), c.count);
  EXPECT_EQ(points.back().distance_m, c.length);
  EXPECT_EQ(points.back().elevation_m, 100.0);
  EXPECT_EQ(points[points.size() - 2].distance_m, c.second_last);
  double x = 0.0;
  // The last point is left out because it sits at the length itself, which need not be a whole
  // number of steps.
  for (std::size_t i = 0; i + 1 < points.size(); ++i, x += 5.0) EXPECT_EQ(points[i].distance_m, x);
}

// 1000 m gives 200 steps and the start, so 201 points; 1002 m keeps 1000 and adds the end, so 202.
// At 10 + 5e-10 the step at 10 is dropped and 0, 5 and the end remain, while at 10 + 2e-9 it
// stays. A road shorter than one step has only its two ends.
INSTANTIATE_TEST_SUITE_P(Table, Resample,
                         ::testing::Values(ResampleCase{1000, 201, 995}, ResampleCase{1002, 202, 1000},
                                           // a position within 1e-9 m of the end gives way to it
                                           ResampleCase{10 + 5e-10, 3, 5},
                                           ResampleCase{10 + 2e-9, 4, 10}, ResampleCase{3, 2, 0}));

// Start and end coincide, so they must give one point and not two.
TEST(Resample, ZeroLengthGivesTheOnePoint) {
  const auto points = resample_profile(line_profile({{0, 7}}), 0, 5);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].elevation_m, 7);
}

// --- smoothing and grades ----------------------------------------------------

TEST(SmoothElevations, AveragesTheOriginalValuesOnly) {
  // At 10 m spacing the window of 15 m either way holds a point and its direct neighbours, so the
  // three middle points each average a single 30 with two zeros. The end points have one
  // neighbour, at 0.
  auto profile = line_profile({{0, 0}, {10, 0}, {20, 30}, {30, 0}, {40, 0}});
  smooth_elevations(profile);
  std::vector<double> elevations;
  for (const auto& p : profile) elevations.push_back(p.elevation_m);
  // A running filter would feed 10 into the next window and give 13.33.
  EXPECT_THAT(elevations, ::testing::ElementsAre(0, 10, 10, 10, 0));
}

TEST(SmoothElevations, WindowEdgesAtFifteenMetresAreIncluded) {
  // Neighbours exactly 15 m away count: the first point averages 3 and 6, the second 3, 6 and 9.
  // The last is 15.1 m from its neighbour, so it stands alone and keeps 100, and the third
  // averages only 6 and 9.
  auto profile = line_profile({{0, 3}, {15, 6}, {30, 9}, {45.1, 100}});
  smooth_elevations(profile);
  EXPECT_EQ(profile[0].elevation_m, 4.5);
  EXPECT_EQ(profile[1].elevation_m, 6.0);
  EXPECT_EQ(profile[2].elevation_m, 7.5);
  EXPECT_EQ(profile[3].elevation_m, 100.0);
}

// A rise of 55 m over 100 m is 55 percent and is held to 40, with the sign kept on the way down.
TEST(PointGrades, ClampsSteepGrades) {
  const auto up = point_grades(line_profile({{0, 0}, {100, 55}}), 30);
  const auto down = point_grades(line_profile({{0, 55}, {100, 0}}), 30);
  EXPECT_THAT(up, ::testing::Each(40.0));
  EXPECT_THAT(down, ::testing::Each(-40.0));
}

TEST(PointGrades, NaNElevationGivesZeroAroundIt) {
  std::vector<std::pair<double, double>> points;
  // Each grade compares the heights 15 m before and after its point. For 30 the far end is 45,
  // which is interpolated towards the NaN at 50, so the grade becomes 0; the same goes for 40, 60
  // and 70. For 50 the ends are 35 and 65, both clear of it.
  for (int d = 0; d <= 100; d += 10) points.emplace_back(d, d == 50 ? kRouteNaN : 0.1 * d);
  const auto grades = point_grades(line_profile(points), 30);
  ASSERT_EQ(grades.size(), 11u);
  for (int i = 0; i <= 10; ++i) {
    const int d = i * 10;
    // The NaN point itself looks past its neighbours and keeps its grade.
    if (d >= 30 && d <= 70 && d != 50) {
      EXPECT_EQ(grades[i], 0.0) << d;
    } else {
      EXPECT_NEAR(grades[i], 10.0, 1e-9) << d;
    }
  }
}

TEST(PointGrades, EndsSeeHalfAWindowAndOnePointHasNone) {
  // Falls 5 m over the first 10 m, then flat: the first point sees only
  // [0, 15] and so 5 m over 15 m.
  const auto grades = point_grades(line_profile({{0, 5}, {10, 0}, {100, 0}}), 30);
  EXPECT_NEAR(grades[0], -100.0 / 3.0, 1e-12);
  // The last point looks back over [85, 100], which is flat. A single point has no run to divide
  // by, and its grade is 0 rather than NaN.
  EXPECT_EQ(grades[2], 0.0);
  EXPECT_THAT(point_grades(line_profile({{0, 5}}), 30), ::testing::ElementsAre(0.0));
  EXPECT_TRUE(point_grades({}, 30).empty());
}

// --- grade_at ----------------------------------------------------------------

SimRoute rolling_route(bool loops) {
  std::vector<ProfilePoint> profile;
  for (int d = 0; d <= 1000; d += 50) profile.push_back({double(d), 20 * std::sin(d / 80.0), 0, 0});
  SimRoute route;
  route.name = "rolling";
  // Resample before computing grades: point_grades gives one value per point, and the lookup needs
  // both lists to match.
  route.points = resample_profile(profile, 1000, 5);
  route.grades = point_grades(route.points, 30);
  route.loops = loops;
  return route;
}

struct GradeCase {
  bool loops;
  double asked;
  // A distance inside the route where the grade must be exactly the same.
  double same_as;
};

class GradeAt : public ::testing::TestWithParam<GradeCase> {};

TEST_P(GradeAt, WrapsOnALoopAndHoldsOtherwise) {
  const GradeCase c = GetParam();
  const SimRoute route = rolling_route(c.loops);
  EXPECT_EQ(grade_at(route, c.asked), grade_at(route, c.same_as));
}

// On the 1000 m loop, distances wrap both ways: 1250 becomes 250, -100 becomes 900 and three full
// laps land on 0. On an open route they are held at the nearer end.
INSTANTIATE_TEST_SUITE_P(Table, GradeAt,
                         ::testing::Values(GradeCase{true, 1250, 250}, GradeCase{true, -100, 900},
                                           GradeCase{true, 3000, 0}, GradeCase{false, 1250, 1000},
                                           GradeCase{false, -100, 0}));

TEST(GradeAt, InterpolatesTheStoredGrades) {
  SimRoute route;
  // All heights are 0, so a grade worked out from them would be 0. The 4.0 at 5 m can only come
  // from the stored 2 and 6.
  route.points = line_profile({{0, 0}, {10, 0}, {20, 0}});
  route.grades = {2, 6, 55};
  EXPECT_EQ(grade_at(route, 5), 4.0);
  EXPECT_EQ(grade_at(route, 20), 40.0);  // a stored grade above the limit is clamped
  // A NaN grade reads as 0, and so does any lookup on a route without points.
  route.grades = {kRouteNaN, 1, 1};
  EXPECT_EQ(grade_at(route, 0), 0.0);
  EXPECT_EQ(grade_at(SimRoute{}, 10), 0.0);
}

// --- remove_small_loops ------------------------------------------------------

std::vector<GpsPoint> straight_east(double from, double to, double step) {
  std::vector<GpsPoint> out;
  // Both ends are included. The small slack keeps the last point when repeated addition lands just
  // above `to`.
  for (double e = from; e <= to + 1e-9; e += step) out.push_back(at(e, 0));
  return out;
}

// A closed polygon of `sides` points on a circle of circumference 20 m that
// leaves (east, 0) heading east and turns left back to it.
std::vector<GpsPoint> circle_from(double east, int sides) {
  const double r = 20.0 / (2 * std::numbers::pi);
  std::vector<GpsPoint> out;
  // Starts at 1 because the caller's track already holds the point at (east, 0). The radius is
  // about 3.18 m and the centre lies north of that point, which makes the turn a left one.
  for (int i = 1; i < sides; ++i) {
    const double a = 2 * std::numbers::pi * i / sides;
    out.push_back(at(east + r * std::sin(a), r - r * std::cos(a)));
  }
  // Written out rather than computed, so that the loop closes on exactly the coordinates it left
  // from.
  out.push_back(at(east, 0));
  return out;
}

// Sum of the chords, a little less than the circle: 20 sides give about 19.92 m, not 20.
double polygon_perimeter(int sides) {
  const double r = 20.0 / (2 * std::numbers::pi);
  return sides * 2 * r * std::sin(std::numbers::pi / sides);
}

// Appends the tracks from left to right and keeps repeated points, so parts that share an end
// would hold it twice.
template <class... Parts>
std::vector<GpsPoint> join(const Parts&... parts) {
  std::vector<GpsPoint> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// Compared exactly: a track with nothing to cut has to come back with its own points, not with
// interpolated ones.
TEST(RemoveSmallLoops, StraightTrackComesBackUnchanged) {
  const auto track = straight_east(0, 200, 10);
  const CleanedTrack cleaned = remove_small_loops(track);
  EXPECT_EQ(cleaned.points, track);
  EXPECT_TRUE(cleaned.cuts.empty());
}

TEST(RemoveSmallLoops, CircleThatGoesOnTheSameWayIsCut) {
  const auto track = join(straight_east(0, 30, 10), circle_from(30, 20), straight_east(40, 60, 10));
  const CleanedTrack cleaned = remove_small_loops(track);
  ASSERT_EQ(cleaned.cuts.size(), 1u);
  // The circle reaches about 6.4 m north, so staying below 1.5 m shows that its far side is gone.
  for (const GpsPoint& p : cleaned.points) EXPECT_LT(plane(p).north, 1.5);
  // The cleaned track is shorter by exactly what the cut says it removed.
  EXPECT_NEAR(plane_length(track) - plane_length(cleaned.points), cleaned.cuts[0].removed_m, 1e-6);
  EXPECT_GT(cleaned.cuts[0].removed_m, 15.0);
  EXPECT_LT(cleaned.cuts[0].removed_m, 20.0);
}

TEST(RemoveSmallLoops, LongStraightsAroundALoopCutItAlike) {
  // A file's points may lie kilometres apart (the fuzzer's track jumped
  // 2400 km away and back); the loop between two such straights is cut
  // just as between short ones.
  const auto near = join(straight_east(0, 30, 10), circle_from(30, 20), straight_east(40, 60, 10));
  const auto far = join(std::vector{at(-5000, 0)}, near, std::vector{at(6000, 0)});
  const CleanedTrack short_ends = remove_small_loops(near);
  const CleanedTrack long_ends = remove_small_loops(far);
  ASSERT_EQ(short_ends.cuts.size(), 1u);
  ASSERT_EQ(long_ends.cuts.size(), 1u);
  // The extra far point in front moves each index up by one. Without the two far ends, the cleaned
  // tracks must match point for point.
  EXPECT_EQ(long_ends.cuts[0].index, short_ends.cuts[0].index + 1);
  EXPECT_NEAR(long_ends.cuts[0].removed_m, short_ends.cuts[0].removed_m, 1e-6);
  const auto inner = std::vector(long_ends.points.begin() + 1, long_ends.points.end() - 1);
  ASSERT_EQ(inner.size(), short_ends.points.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    EXPECT_NEAR(plane(inner[i]).east, plane(short_ends.points[i]).east, 1e-6) << i;
    EXPECT_NEAR(plane(inner[i]).north, plane(short_ends.points[i]).north, 1e-6) << i;
  }
}

TEST(RemoveSmallLoops, OutAndBackTurnaroundIsKept) {
  // East to a turnaround 15 m out, then back west a metre to the side.
  std::vector<GpsPoint> track = straight_east(-30, 15, 5);
  // The way back runs within a metre of the way out, so passing close to an earlier place is not
  // enough to make a loop.
  for (double e = 15; e >= -30; e -= 5) track.push_back(at(e, 1.0));
  const CleanedTrack cleaned = remove_small_loops(track);
  EXPECT_EQ(cleaned.points, track);
  EXPECT_TRUE(cleaned.cuts.empty());
}

TEST(RemoveSmallLoops, LoopAtTheStartIsCutWithoutAHeading) {
  // Leaves the loop going back the way it came in: with a heading that
  // would be a turnaround, but at the start there is no arm to measure.
  std::vector<GpsPoint> track{at(0, 0)};
  const auto circle = circle_from(0, 20);
  track.insert(track.end(), circle.begin(), circle.end());
  track.push_back(at(-30, 0));
  const CleanedTrack cleaned = remove_small_loops(track);
  ASSERT_EQ(cleaned.cuts.size(), 1u);
  EXPECT_EQ(cleaned.cuts[0].index, 0u);
  // The removed length is net. The cut skips the whole polygon and about 3 m of the exit, and the
  // new straight puts those 3 m back, which leaves the 19.92 m perimeter.
  EXPECT_NEAR(cleaned.cuts[0].removed_m, polygon_perimeter(20), 1e-6);
  ASSERT_EQ(cleaned.points.size(), 3u);
  EXPECT_EQ(cleaned.points[0], track[0]);
  // The join is the last exit sample within the return radius (samples
  // are a little under a metre apart).
  EXPECT_NEAR(plane(cleaned.points[1]).east, -3.0, 0.1);
  EXPECT_GE(plane(cleaned.points[1]).east, -3.001);
  EXPECT_EQ(cleaned.points[2], track.back());
}

TEST(RemoveSmallLoops, RepeatedPositionAndShortTracksAreUnchanged) {
  const std::vector<GpsPoint> same(6, at(5, 5, 3));
  EXPECT_EQ(remove_small_loops(same).points, same);
  EXPECT_TRUE(remove_small_loops(same).cuts.empty());
  const std::vector two{at(0, 0), at(0, 0)};
  // Repeated points stay here, whereas profile_from_gps drops them.
  EXPECT_EQ(remove_small_loops(two).points, two);
  // A long single segment must also come back as just its two points, with no points added along
  // it.
  const std::vector far{at(0, 0), at(5000, 0)};
  EXPECT_EQ(remove_small_loops(far).points, far);
  EXPECT_TRUE(remove_small_loops({}).points.empty());
}

TEST(RemoveSmallLoops, CutJoinsInterpolatedPointsWithTheirHeights) {
  std::vector<GpsPoint> track = join(straight_east(0, 30, 10), circle_from(30, 20),
                                     straight_east(40, 60, 10));
  // Heights equal to the point's index rise steadily along the track, so a joined point with a
  // height from the wrong segment would break the order.
  for (std::size_t i = 0; i < track.size(); ++i) track[i].elevation_m = static_cast<double>(i);
  const CleanedTrack cleaned = remove_small_loops(track);
  ASSERT_EQ(cleaned.cuts.size(), 1u);
  const std::size_t join_at = cleaned.cuts[0].index;
  // The cut's index names the point before the join, so there must be one after it.
  ASSERT_LT(join_at + 1, cleaned.points.size());
  // Elevations along the cleaned track still rise: each joined point is an
  // interpolation inside its own segment.
  for (std::size_t i = 1; i < cleaned.points.size(); ++i) {
    EXPECT_GT(cleaned.points[i].elevation_m, cleaned.points[i - 1].elevation_m) << i;
  }
}

}  // namespace
}  // namespace kestrun::sim
