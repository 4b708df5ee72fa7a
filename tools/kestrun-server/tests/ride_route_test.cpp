/*
 * Checks where a ride's road comes from and what is refused. load_route takes an optional path and
 * gives either a ride, made of a route, a digest and timed segments, or an error text, so each
 * test asserts which of the two it got before looking inside. The expected values come from the
 * built-in loop, from fixture files, or from running the same GPX conversion and hash over the
 * same bytes. The last test checks a start distance against routes obtained both ways.
 */
#include "standin/ride_route.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <fstream>
#include <sstream>

#include "kestrun/sim/gpx.hpp"
#include "kestrun/sim/route.hpp"
#include "case_names.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::standin {
namespace {

// The text returned here is also what BrokenRoutes looks for inside the error, so load_route has
// to repeat the path exactly as it was given.
std::string fixture(std::string_view name) {
  return (kestrun::testing::source_dir() / "tools/kestrun-server/tests/fixtures" / name).string();
}

// Reads in binary mode so that no line ending is translated: the digest is taken over the file's
// raw bytes. A file that cannot be opened gives an empty string, not an error.
std::string ride_route_bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BuiltInLoop, IsA2400MetreCircleAround47N11EWithGentleGrades) {
  const sim::SimRoute loop = built_in_loop();
  EXPECT_TRUE(loop.loops);
  // 120 chords of a 2400 m circle: the ends are one chord (20 m) apart.
  EXPECT_NEAR(route_length_m(loop), 2400.0 - 20.0, 0.5);
  double lat = 0.0;
  double lon = 0.0;
  // Both start far outside the heights tested below, so the first point replaces them.
  double lowest = 1e9;
  double highest = -1e9;
  for (const auto& p : loop.points) {
    lat += p.lat;
    lon += p.lon;
    lowest = std::min(lowest, p.elevation_m);
    highest = std::max(highest, p.elevation_m);
  }
  // The mean of points spread evenly round a circle is its centre, whichever point comes first.
  const double n = static_cast<double>(loop.points.size());
  EXPECT_NEAR(lat / n, 47.0, 1e-3);
  // A 2400 m circle has a radius of about 382 m, and the centre is expected that far east of 11 E.
  // A degree of longitude shrinks with the cosine of the latitude, to about 75.8 km at 47 N, so
  // the offset is about 0.00504 degrees. Without the cosine it would be 0.00344, which is outside
  // the tolerance.
  EXPECT_NEAR(lon / n, 11.0 + 382.0 / (111194.93 * std::cos(47.0 * std::numbers::pi / 180.0)), 1e-3);
  EXPECT_GT(lowest, 494.0);
  EXPECT_LT(highest, 506.0);
  for (double grade : loop.grades) EXPECT_LT(std::abs(grade), 3.0);
}

TEST(LoadRoute, NoPathRidesTheLoopWithNoDigest) {
  auto ride = load_route(std::nullopt);
  ASSERT_TRUE(ride.has_value()) << ride.error();
  // Compares whole routes, so built_in_loop has to give an equal route at each call.
  EXPECT_EQ(ride->route, built_in_loop());
  EXPECT_EQ(ride->sha256, "");
  EXPECT_TRUE(ride->segments.empty());
}

TEST(LoadRoute, AGpxTrackTakesTheClientsOwnChainAndTheFilesDigest) {
  const std::string path = fixture("hill.gpx");
  auto ride = load_route(path);
  ASSERT_TRUE(ride.has_value()) << ride.error();
  // "hill" is the file name without its extension.
  auto expected_route = sim::route_from_gpx("hill", ride_route_bytes_of(path));
  ASSERT_TRUE(expected_route.has_value());
  EXPECT_EQ(ride->route, *expected_route);
  EXPECT_FALSE(ride->route.loops);
  EXPECT_EQ(ride->sha256, sha256_hex(ride_route_bytes_of(path)));
  EXPECT_EQ(ride->sha256.size(), 64u);
}

TEST(LoadRoute, ARideFileKeepsItsProfileAndTheSegmentsThatLieOnIt) {
  auto ride = load_route(fixture("valley.draft.ride.json"));
  ASSERT_TRUE(ride.has_value()) << ride.error();
  EXPECT_FALSE(ride->route.loops);
  EXPECT_DOUBLE_EQ(route_length_m(ride->route), 2000.0);
  // 2000 m in steps of 5 m is 400 gaps, and so 401 points with both ends counted.
  EXPECT_EQ(ride->route.points.size(), 401u);  // one every 5 m
  EXPECT_DOUBLE_EQ(ride->route.points[5].elevation_m, (300.0 + 301.659) / 2.0);  // 25 m: halfway
  // The second segment runs past the end of the road and is left out;
  // ids keep the place in the file.
  ASSERT_EQ(ride->segments.size(), 2u);
  // The number in an id counts from 0 over the file's list: the dropped second entry leaves a gap
  // at 1, and the third keeps 2.
  EXPECT_EQ(ride->segments[0], (TimedSegment{"climb-0", "Little Col", 200.0, 260.0}));
  EXPECT_EQ(ride->segments[1], (TimedSegment{"sprint-2", "Town Sign", 1250.0, 1300.0}));
}

// Fixed, well-known digests check the hash itself; the GPX test compares load_route with
// sha256_hex and would not notice an error they share.
TEST(Sha256, IsLowerCaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

struct BrokenRoute {
  std::string file;
  std::string says;
  // GoogleTest finds this by argument-dependent lookup and prints the label in place of the
  // struct's bytes.
  friend void PrintTo(const BrokenRoute& c, std::ostream* out) { *out << testing::case_label(c.file); }
};

// The leading :: matters: inside this namespace a plain "testing" finds one nested in kestrun
// before GoogleTest's.
class BrokenRoutes : public ::testing::TestWithParam<BrokenRoute> {};

TEST_P(BrokenRoutes, AreRefusedNamingTheFile) {
  const std::string path = fixture(GetParam().file);
  auto ride = load_route(path);
  ASSERT_FALSE(ride.has_value());
  EXPECT_NE(ride.error().find(path), std::string::npos) << ride.error();
  EXPECT_NE(ride.error().find(GetParam().says), std::string::npos) << ride.error();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenRoutes,
    ::testing::Values(BrokenRoute{"absent.gpx", "could not read the route"},
                      BrokenRoute{"absent.ride.json", "No such file or directory"},
                      BrokenRoute{"broken.gpx", "gives no road: Parse("},
                      BrokenRoute{"bad_type.ride.json", "could not be read: invalid type"},
                      BrokenRoute{"backwards.ride.json", "point 2 lies before the point ahead of it (20 m after 50 m)"},
                      BrokenRoute{"one_point.ride.json", "gives no road: TooFewPoints"}),
    [](const ::testing::TestParamInfo<BrokenRoute>& info) { return testing::case_name(info.param.file, info.index); });

TEST(LoadRoute, APointThatIsNotFiniteIsRefused) {
  kestrun::testing::TempDir dir;
  // 1e999 reads as infinity.
  const auto path = dir.write("inf.ride.json", R"({"points": [
      {"distance_m": 0, "elevation_m": 1, "lat": 45, "lon": 7, "width_m": 6},
      {"distance_m": 1e999, "elevation_m": 1, "lat": 45.1, "lon": 7, "width_m": 6}], "loops": false})");
  // The refusal has to come from reading the file, not from the later step that reports "gives no
  // road".
  auto ride = load_route(path);
  ASSERT_FALSE(ride.has_value());
  EXPECT_NE(ride.error().find("could not be read"), std::string::npos) << ride.error();
}

TEST(StartDistance, MustLieOnAnOpenRoadButAnyWrapsOnALoop) {
  auto open = load_route(fixture("valley.draft.ride.json"));
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(check_start_distance(open->route, 1200.0).has_value());
  // The end itself is allowed: 2000 m passes on this 2000 m road, and 2000.5 m does not.
  EXPECT_TRUE(check_start_distance(open->route, 2000.0).has_value());
  auto beyond = check_start_distance(open->route, 2000.5);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(), "--start-distance-m 2000.5 lies beyond the end of the road at 2000 m");
  // 10000 m is a little over four laps of the 2400 m loop.
  EXPECT_TRUE(check_start_distance(built_in_loop(), 10000.0).has_value());
}

}  // namespace
}  // namespace kestrun::standin
