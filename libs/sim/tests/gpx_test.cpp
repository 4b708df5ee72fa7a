/*
 * Checks GPX input at three levels: the reader's structure and error messages, the finished route
 * with its errors, and routes built directly from a track or a profile. Inputs come from fixture
 * files or from small documents and tracks assembled in the test. One test repeats the building
 * steps by hand on road.gpx and demands exact equality; variants of that file are then compared
 * with its route as a whole. Two tables drive the parameterised suites for coordinates and for
 * failures.
 */
#include "kestrun/sim/gpx.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures.hpp"

namespace kestrun::sim {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::fixture;

// A failure is recorded without stopping, because the fatal assertions cannot be used in a
// function that returns a value. The caller then gets an empty route to compare instead of a
// dereferenced error. The fixed name "road" lets routes from different files compare equal.
SimRoute route_of(const std::string& name) {
  auto route = route_from_gpx("road", fixture(name));
  EXPECT_TRUE(route.has_value()) << name << ": " << (route ? "" : route.error().text());
  return route ? *route : SimRoute{};
}

std::string one_point_gpx(const std::string& attributes, const std::string& inner = "<ele>1</ele>") {
  return "<gpx xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>"
         "<trkpt " + attributes + ">" + inner + "</trkpt>"
         "<trkpt lat=\"45.001\" lon=\"7\"><ele>2</ele></trkpt>"
         "</trkseg></trk></gpx>";
}

// --- read_gpx ------------------------------------------------------------------

TEST(ReadGpx, KeepsTracksSegmentsAndPointsInFileOrder) {
  const auto doc = read_gpx(fixture("road_two_tracks.gpx"));
  // The streamed message is evaluated only when the assertion fails, so error() is never asked of
  // a good result. The size checks below are fatal because the indexing after them relies on them.
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  ASSERT_EQ(doc->tracks.size(), 2u);
  ASSERT_EQ(doc->tracks[0].segments.size(), 2u);
  ASSERT_EQ(doc->tracks[1].segments.size(), 1u);
  EXPECT_EQ(doc->tracks[0].segments[0].points.size(), 3u);
  EXPECT_EQ(doc->tracks[0].segments[1].points.size(), 2u);
  EXPECT_EQ(doc->tracks[1].segments[0].points.size(), 3u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(doc->tracks[0].segments[0].points[0], (GpxTrackPoint{45.0, 7.0, 10.0}));
  EXPECT_EQ(doc->tracks[1].segments[0].points[2].elevation_m, 20.0);
}

TEST(ReadGpx, PrefixedNamespaceReadsLikeTheDefaultOne) {
  const auto plain = read_gpx(fixture("road.gpx"));
  const auto prefixed = read_gpx(fixture("road_prefixed.gpx"));
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(prefixed.has_value()) << prefixed.error().message;
  ASSERT_EQ(prefixed->tracks.size(), 1u);
  // The waypoint, the route point and the points inside extensions are not
  // track points.
  EXPECT_EQ(prefixed->tracks[0].segments[0].points, plain->tracks[0].segments[0].points);
}

// The reader passes a missing elevation on as an empty optional; it is route_from_gpx that refuses
// this same fixture, in the failure table further down.
TEST(ReadGpx, PointWithoutElevationHasNone) {
  const auto doc = read_gpx(fixture("missing_elevation.gpx"));
  ASSERT_TRUE(doc.has_value());
  const auto& points = doc->tracks[0].segments[0].points;
  ASSERT_EQ(points.size(), 4u);
  EXPECT_EQ(points[2].elevation_m, std::nullopt);
  EXPECT_EQ(points[3].elevation_m, 13.0);
}

// One table row. `message` matters only when `reads` is false, so the accepted rows leave it
// empty.
struct CoordinateCase {
  const char* name;
  std::string attributes;
  std::string inner;
  bool reads;
  const char* message;  // text the refusal contains
};

class ReadGpxCoordinates : public ::testing::TestWithParam<CoordinateCase> {};

TEST_P(ReadGpxCoordinates, AcceptsTheRangesAndRefusesTheRest) {
  const CoordinateCase& c = GetParam();
  const auto doc = read_gpx(one_point_gpx(c.attributes, c.inner));
  EXPECT_EQ(doc.has_value(), c.reads);
  // Only a refused document has an error to look at; a wrong verdict has already been reported by
  // the line above.
  if (!doc) {
    EXPECT_THAT(doc.error().message, HasSubstr(c.message));
  }
}

// Both poles are accepted, but longitude is half open: -180 reads and 180 does not, as they name
// the same meridian. Surrounding spaces, a leading plus and an exponent are allowed in numbers,
// while "nan" and "inf" count as not being numbers. The last argument names each test after its
// row, so row names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadGpxCoordinates,
    ::testing::Values(
        CoordinateCase{"north_pole", R"(lat="90" lon="0")", "<ele>1</ele>", true, ""},
        CoordinateCase{"south_pole", R"(lat="-90" lon="0")", "<ele>1</ele>", true, ""},
        CoordinateCase{"west_edge", R"(lat="0" lon="-180")", "<ele>1</ele>", true, ""},
        CoordinateCase{"spaces_and_plus", R"(lat=" +45.5 " lon="7")", "<ele> 1e1 </ele>", true, ""},
        CoordinateCase{"lat_91", R"(lat="91" lon="0")", "<ele>1</ele>", false,
                       "latitude 91 is outside -90..90 at line 1 column"},
        CoordinateCase{"lat_below", R"(lat="-90.0001" lon="0")", "<ele>1</ele>", false,
                       "latitude -90.0001 is outside"},
        CoordinateCase{"east_edge", R"(lat="0" lon="180")", "<ele>1</ele>", false,
                       "longitude 180 is outside -180..180 (180 excluded)"},
        CoordinateCase{"lat_word", R"(lat="north" lon="0")", "<ele>1</ele>", false,
                       "latitude `north` is not a number"},
        CoordinateCase{"lat_nan", R"(lat="nan" lon="0")", "<ele>1</ele>", false,
                       "latitude `nan` is not a number"},
        CoordinateCase{"lat_trailing", R"(lat="45x" lon="0")", "<ele>1</ele>", false,
                       "not a number"},
        CoordinateCase{"no_lon", R"(lat="45")", "<ele>1</ele>", false,
                       "a track point has no lon attribute"},
        CoordinateCase{"ele_empty", R"(lat="45" lon="7")", "<ele></ele>", false,
                       "elevation `` is not a number"},
        CoordinateCase{"ele_infinite", R"(lat="45" lon="7")", "<ele>inf</ele>", false,
                       "elevation `inf` is not a number"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadGpx, MalformedXmlNamesItsPlace) {
  const auto doc = read_gpx(fixture("broken.gpx"));
  ASSERT_FALSE(doc.has_value());
  EXPECT_THAT(doc.error().message, HasSubstr("at line 8 column"));
  // Empty input and elements left open are refused too, not read as a document without tracks.
  EXPECT_FALSE(read_gpx("").has_value());
  EXPECT_FALSE(read_gpx("<gpx><trk>").has_value());
}

TEST(ReadGpx, OtherDocumentsAreNotGpx) {
  const auto doc = read_gpx(fixture("not_gpx.xml"));
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message, "not a GPX document: its root element is <kml>");
}

// --- route_from_gpx --------------------------------------------------------------

TEST(RouteFromGpx, EndsWithinTwentyFiveMetresLoop) {
  // The two fixtures sit on either side of the 25 m limit for the distance between a track's ends.
  EXPECT_TRUE(route_of("square_gap_24m.gpx").loops);
  EXPECT_FALSE(route_of("square_gap_26m.gpx").loops);
}

TEST(RouteFromGpx, ClosesALoopAtItsStartingHeight) {
  // The track climbs steadily from 100 m to 112 m and ends near its start.
  const auto doc = read_gpx(fixture("climb_loop.gpx"));
  ASSERT_TRUE(doc.has_value());
  // Shows that the reader keeps the recorded 112 m, so the levelling seen below happens while the
  // route is built. The 12 m difference is taken out in proportion to distance: halfway round, the
  // climb has reached 106 m and 6 m come off, which leaves 100 everywhere.
  EXPECT_EQ(doc->tracks[0].segments[0].points.back().elevation_m, 112.0);
  const SimRoute route = route_of("climb_loop.gpx");
  ASSERT_TRUE(route.loops);
  // The fixture's heights carry four decimals, so the climb is straight to
  // within 1e-4 m.
  for (const ProfilePoint& p : route.points) EXPECT_NEAR(p.elevation_m, 100.0, 1e-4) << p.distance_m;
  for (double g : route.grades) EXPECT_NEAR(g, 0.0, 1e-3);
}

TEST(RouteFromGpx, BuildsTheWholeChain) {
  const SimRoute route = route_of("road.gpx");
  EXPECT_EQ(route.name, "road");
  EXPECT_FALSE(route.loops);
  EXPECT_TRUE(route.cuts.empty());
  ASSERT_GT(route.points.size(), 100u);
  EXPECT_EQ(route.grades.size(), route.points.size());
  EXPECT_EQ(route.points.front().distance_m, 0.0);
  // The second point shows the 5 m resampling step.
  EXPECT_EQ(route.points[1].distance_m, 5.0);
  for (double g : route.grades) {
    EXPECT_LE(g, 40.0);
    EXPECT_GE(g, -40.0);
  }
  // The same chain by hand.
  const auto doc = read_gpx(fixture("road.gpx"));
  // Leaves out the removal of small loops and the closing of heights. That is valid only because
  // this road has no cuts and does not loop, as checked above. Every point must have an elevation,
  // since it is dereferenced without a check.
  std::vector<GpsPoint> track;
  for (const auto& p : doc->tracks[0].segments[0].points) track.push_back({p.lat, p.lon, *p.elevation_m});
  const auto profile = profile_from_gps(track);
  auto points = resample_profile(profile, profile.back().distance_m, 5.0);
  smooth_elevations(points);
  // Exact equality is intended: the same functions run in the same order on the same numbers, so a
  // changed order of steps or a different step or window shows up here.
  EXPECT_EQ(route.points, points);
  EXPECT_EQ(route.grades, point_grades(points, 30.0));
}

// Splitting the points over tracks and segments must leave no trace, not even at the joints.
TEST(RouteFromGpx, JoinsTracksAndSegmentsInFileOrder) {
  EXPECT_EQ(route_of("road_two_tracks.gpx"), route_of("road.gpx"));
}

TEST(RouteFromGpx, RepeatedPositionsChangeNothing) {
  // Repeats make legs of zero length, which profile_from_gps skips without adding a point.
  EXPECT_EQ(route_of("road_repeats.gpx"), route_of("road.gpx"));
}

TEST(RouteFromGpx, PrefixedNamespaceGivesTheSameRoute) {
  EXPECT_EQ(route_of("road_prefixed.gpx"), route_of("road.gpx"));
}

// One table row: the file, the expected kind of error and the beginning of its text.
struct FailureCase {
  const char* file;
  GpxRouteError::Kind kind;
  const char* text_start;
};

class RouteFromGpxFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RouteFromGpxFailure, GivesTheVariant) {
  const FailureCase& c = GetParam();
  const auto route = route_from_gpx("r", fixture(c.file));
  ASSERT_FALSE(route.has_value()) << c.file;
  EXPECT_EQ(route.error().kind, c.kind) << c.file;
  EXPECT_THAT(route.error().text(), StartsWith(c.text_start));
}

// A file without tracks is still a well-formed GPX document, so it counts as having too few points
// and not as a parse error. So does a track that stays at one position. Parse errors carry the
// reader's message in quotes, hence the opening Parse(" in their expected texts.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteFromGpxFailure,
    ::testing::Values(
        FailureCase{"missing_elevation.gpx", GpxRouteError::Kind::MissingElevation, "MissingElevation"},
        FailureCase{"single_point.gpx", GpxRouteError::Kind::TooFewPoints, "TooFewPoints"},
        FailureCase{"repeated_position.gpx", GpxRouteError::Kind::TooFewPoints, "TooFewPoints"},
        FailureCase{"no_tracks.gpx", GpxRouteError::Kind::TooFewPoints, "TooFewPoints"},
        FailureCase{"broken.gpx", GpxRouteError::Kind::Parse, "Parse(\""},
        FailureCase{"latitude_91.gpx", GpxRouteError::Kind::Parse, "Parse(\"the latitude 91.000000000 is outside"},
        FailureCase{"longitude_180.gpx", GpxRouteError::Kind::Parse, "Parse(\"the longitude 180"},
        FailureCase{"bad_elevation.gpx", GpxRouteError::Kind::Parse, "Parse(\"the elevation"},
        FailureCase{"not_gpx.xml", GpxRouteError::Kind::Parse, "Parse(\"not a GPX document"}));

// This input breaks two rules at once, a single point and no elevation, and so fixes which is
// reported: the missing elevation goes first. It also shows that a document without a namespace is
// read.
TEST(RouteFromGpx, OnePointWithoutElevationIsMissingElevation) {
  const std::string gpx =
      "<gpx><trk><trkseg><trkpt lat=\"45\" lon=\"7\"/></trkseg></trk></gpx>";
  const auto route = route_from_gpx("r", gpx);
  ASSERT_FALSE(route.has_value());
  EXPECT_EQ(route.error(), GpxRouteError::missing_elevation());
}

TEST(GpxRouteErrorText, QuotesTheReadersMessage) {
  // Quotes, backslashes and the line break come out escaped. The expected value is a raw string,
  // so its \n is a backslash followed by a letter.
  EXPECT_EQ(GpxRouteError::parse("bad \"x\" at\\here\n").text(), R"(Parse("bad \"x\" at\\here\n"))");
  EXPECT_EQ(GpxRouteError::too_few_points().text(), "TooFewPoints");
  EXPECT_EQ(GpxRouteError::missing_elevation().text(), "MissingElevation");
}

TEST(RouteFromTrack, PlacesEachCutByItsDistanceAlongTheCleanedTrack) {
  // A straight road east with a small loop in it (circumference 20 m).
  std::vector<GpsPoint> track;
  // Metres per degree of longitude at 45 degrees north, about 78,600; a degree of latitude uses
  // the unscaled figure.
  const double per_east = std::cos(45.0 * 0.017453292519943295) * 111194.92664455873;
  // Turns metres east and north of the start into coordinates, all at a height of 50 m.
  auto at = [&](double e, double n) { return GpsPoint{45.0 + n / 111194.92664455873, 7.0 + e / per_east, 50.0}; };
  for (double e = 0; e <= 30; e += 10) track.push_back(at(e, 0));
  // The radius is about 3.18 m, so the far side lies some 6.4 m away: enough to count as an
  // excursion, while the 20 m round trip stays within the look-ahead of about 40 m.
  const double r = 20.0 / (2 * 3.141592653589793);
  for (int i = 1; i <= 20; ++i) {
    // The circle leaves (30, 0) heading east and returns there heading east after 20 steps of
    // about 1 m. The direction is not reversed, so the loop is cut and not kept as a turnaround.
    const double a = 2 * 3.141592653589793 * i / 20;
    track.push_back(at(30 + r * std::sin(a), r - r * std::cos(a)));
  }
  for (double e = 40; e <= 100; e += 10) track.push_back(at(e, 0));

  const auto route = route_from_track("looped", track);
  ASSERT_TRUE(route.has_value());
  const CleanedTrack cleaned = remove_small_loops(track);
  ASSERT_EQ(cleaned.cuts.size(), 1u);
  ASSERT_EQ(route->cuts.size(), 1u);
  // A cut's index refers to the cleaned track, so the distance has to be measured along that one
  // and not along the input.
  EXPECT_EQ(route->cuts[0].distance_m, gps_distance_to(cleaned.points, cleaned.cuts[0].index));
  EXPECT_EQ(route->cuts[0].removed_m, cleaned.cuts[0].removed_m);
  // Leaving and returning need only be about 3 m apart, not at the same spot, so the length is
  // checked loosely. With the loop still in, it would be near 120 m.
  EXPECT_NEAR(route->points.back().distance_m, 100.0, 1.0);
}

// --- route_from_profile ------------------------------------------------------------

TEST(RouteFromProfile, ResamplesAndGradesWithoutSmoothing) {
  const std::vector<ProfilePoint> profile{{0, 0, 45, 7}, {501, 50, 45.004, 7}, {1002, 0, 45.009, 7}};
  const auto route = route_from_profile("filmed", profile, true);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->name, "filmed");
  // The flag comes from the caller: the ends of this profile are 0.009 degrees of latitude apart,
  // about 1 km, and it still loops.
  EXPECT_TRUE(route->loops);
  EXPECT_TRUE(route->cuts.empty());
  // The multiples of 5 from 0 to 1000 make 201 points, and the end at 1002 m adds one more.
  ASSERT_EQ(route->points.size(), 202u);
  EXPECT_EQ(route->points.back().distance_m, 1002.0);
  EXPECT_EQ(route->points, resample_profile(profile, 1002, 5));
  EXPECT_EQ(route->grades, point_grades(route->points, 30));
  // Neither closed in height (it ends where it starts anyway) nor smoothed:
  // the peak keeps its sharp interpolated height.
  EXPECT_DOUBLE_EQ(route->points[100].elevation_m, 500.0 * 50.0 / 501.0);
  EXPECT_FALSE(route_from_profile("filmed", profile, false)->loops);
}

TEST(RouteFromProfile, NeedsTwoPoints) {
  const std::vector<ProfilePoint> one{{0, 0, 45, 7}};
  // One point and none give the same error, whatever the loop flag says.
  EXPECT_EQ(route_from_profile("r", one, false).error(), GpxRouteError::too_few_points());
  EXPECT_EQ(route_from_profile("r", {}, true).error(), GpxRouteError::too_few_points());
}

}  // namespace
}  // namespace kestrun::sim
