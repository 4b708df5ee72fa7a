// The route-file loaders of a ride: GPX routes named after their file, the
// loader's errors around the path, and ride profiles read for the catalogue.
#include "kestrun/client/ride/ride_route.hpp"

#include <gtest/gtest.h>

#include "ride_fixtures.hpp"

namespace kestrun::client {
namespace {

using namespace testing;

// Both halves of the test load the same climb_track() text, so a difference in the result can only
// come from the file name.
TEST(SimRouteForRideTest, AGpxFileGivesARouteNamedAfterItsStem) {
  kestrun::testing::TempDir dir;
  const auto path = dir.write("hill.gpx", gpx_text(climb_track()));
  auto route = sim_route_for_ride(path);
  ASSERT_TRUE(route.has_value()) << route.error().text();
  EXPECT_EQ(route->name, "hill");
  EXPECT_FALSE(route->loops);
  // Resampled every 5 m along the 390 m track, with a grade for each point.
  ASSERT_GT(route->points.size(), 70U);
  // Index 1 is one resampling step from the start. The track gives 390 / 5 = 78 steps, so the
  // bound of 70 above leaves a little slack.
  EXPECT_EQ(route->points[1].distance_m, 5.0);
  EXPECT_EQ(route->grades.size(), route->points.size());

  // The same track under names that give no usable stem.
  for (const std::string& name : {std::string(".gpx"), std::string("h\xff\xfe.gpx")}) {
    SCOPED_TRACE(name);
    auto unnamed = sim_route_for_ride(dir.write(name, gpx_text(climb_track())));
    ASSERT_TRUE(unnamed.has_value()) << unnamed.error().text();
    // ".gpx" is all stem to the file system; only bytes that are not UTF-8 give "route".
    EXPECT_EQ(unnamed->name, name == ".gpx" ? ".gpx" : "route");
  }
}

TEST(SimRouteForRideTest, BrokenFilesFailWithThePathAndTheReason) {
  kestrun::testing::TempDir dir;
  // Each file is broken in one way, so the kind and text expected for it point at a single cause.
  const auto one_point = dir.write("one.gpx", gpx_text({{46.5, 8.0, 600.0}}));
  // Three points, but all at one latitude and longitude. Their elevations of 600, 601 and 602 m do
  // not make them count as separate points, hence TooFewPoints below.
  const auto same_place = dir.write("same.gpx", gpx_text({{46.5, 8.0, 600.0}, {46.5, 8.0, 601.0}, {46.5, 8.0, 602.0}}));
  auto no_elevation_track = climb_track();
  // One missing elevation is enough: the loader refuses the track instead of filling the gap from
  // the neighbouring points.
  no_elevation_track[7].elevation_m.reset();
  const auto no_elevation = dir.write("flat.gpx", gpx_text(no_elevation_track));
  const auto not_xml = dir.write("junk.gpx", "<gpx><trk>");
  // The byte E9 is a whole letter in Latin-1 but the start of a longer sequence in UTF-8, so the
  // failure is of kind Read, not Invalid.
  const auto not_utf8 = dir.write("latin1.gpx", "<?xml version=\"1.0\"?><gpx><trk><name>Caf\xe9</name></trk></gpx>");
  const auto missing = dir / "missing.gpx";

  struct Case {
    std::filesystem::path path;
    RouteFileError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {one_point, RouteFileError::Kind::Invalid,
       "route file " + one_point.string() + " is not a valid route: TooFewPoints"},
      {same_place, RouteFileError::Kind::Invalid,
       "route file " + same_place.string() + " is not a valid route: TooFewPoints"},
      {no_elevation, RouteFileError::Kind::Invalid,
       "route file " + no_elevation.string() + " is not a valid route: MissingElevation"},
      {missing, RouteFileError::Kind::Read,
       "could not read route file " + missing.string() + ": No such file or directory"},
      {dir.path(), RouteFileError::Kind::Read, "could not read route file " + dir.path().string() + ": Is a directory"},
      {not_utf8, RouteFileError::Kind::Read,
       "could not read route file " + not_utf8.string() + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto route = sim_route_for_ride(c.path);
    ASSERT_FALSE(route.has_value());
    EXPECT_EQ(route.error().kind, c.kind);
    EXPECT_EQ(route.error().text(), c.text);
  }

  // Kept out of the table because only the start of the message is compared; the parser's own
  // words follow it.
  auto parse = sim_route_for_ride(not_xml);
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(parse.error().kind, RouteFileError::Kind::Invalid);
  EXPECT_TRUE(parse.error().text().starts_with("route file " + not_xml.string() + " is not a valid route: Parse(\""))
      << parse.error().text();
}

TEST(SimRouteForRideTest, APathThatIsNotUtf8IsShownWithReplacementCharacters) {
  kestrun::testing::TempDir dir;
  // No file is created here. The lone byte E9 becomes EF BF BD, the UTF-8 form of U+FFFD, so the
  // error text is valid UTF-8 even though the path is not.
  auto route = sim_route_for_ride(dir / "caf\xe9.gpx");
  ASSERT_FALSE(route.has_value());
  EXPECT_EQ(route.error().text(),
            "could not read route file " + (dir / "caf\xEF\xBF\xBD.gpx").string() + ": No such file or directory");
}

TEST(RouteFileReaderTest, ReadsAProfileOrSaysWhichFileFailedAndWhy) {
  kestrun::testing::TempDir dir;
  const auto good = dir.write("good.ride.json", straight_profile_json());
  auto profile = route_file_reader(good);
  ASSERT_TRUE(profile.has_value()) << profile.error().text();
  EXPECT_EQ(profile->points.size(), 9U);
  EXPECT_FALSE(profile->loops);

  const auto broken = dir.write("broken.ride.json", "{\"points\": [], \"loops\": 3}");
  auto refused = route_file_reader(broken);
  ASSERT_FALSE(refused.has_value());
  // The error keeps path and reason apart, and text() joins them with a colon and a space.
  EXPECT_EQ(refused.error().path, broken.string());
  EXPECT_TRUE(refused.error().text().starts_with(broken.string() + ": ")) << refused.error().text();
  EXPECT_NE(refused.error().reason.find("line 1"), std::string::npos) << refused.error().reason;

  auto missing = route_file_reader(dir / "gone.ride.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), (dir / "gone.ride.json").string() + ": No such file or directory");
}

}  // namespace
}  // namespace kestrun::client
