// Road outlines (sampling, projection, the cache that never retries) and
// the pacer board over a catalogue in a temp folder.
#include "kestrun/client/ride/road.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "ride_fixtures.hpp"

namespace kestrun::client {
namespace {

using namespace testing;

// Distance and elevation both equal the index, so distance_m of a sample tells which input point
// it was taken from. The position is the same for all of them, which leaves no outline to draw.
std::vector<sim::ProfilePoint> numbered_points(std::size_t n) {
  std::vector<sim::ProfilePoint> points;
  for (std::size_t i = 0; i < n; ++i) points.push_back({static_cast<double>(i), static_cast<double>(i), 45.0, 7.0});
  return points;
}

sim::SimRoute route_of(std::vector<sim::ProfilePoint> points, bool loops = false) {
  sim::SimRoute route;
  route.name = "r";
  route.points = std::move(points);
  route.loops = loops;
  return route;
}

// Sample i of n points comes from index round(i / 63 × (n - 1)). Short inputs therefore repeat
// points instead of giving fewer samples, and i = 63 lands exactly on the last one.
TEST(CollectRoadPointsTest, SixtyFourSamplesFromFirstToLast) {
  const auto two = collect_road_points(numbered_points(2));
  ASSERT_EQ(two.size(), 64U);
  // With two points the index is round(i / 63): 31/63 = 0.492 gives 0 and 32/63 = 0.508 gives 1,
  // so the list splits into two halves of 32.
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(two[i].distance_m, i < 32 ? 0.0 : 1.0) << i;

  const auto many = collect_road_points(numbered_points(1000));
  ASSERT_EQ(many.size(), 64U);
  EXPECT_EQ(many.front().distance_m, 0.0);
  EXPECT_EQ(many.back().distance_m, 999.0);
  // round(1/63 × 999) = round(15.857…) = 16; round(k/63 × 126) is exact.
  EXPECT_EQ(many[1].distance_m, 16.0);
  EXPECT_EQ(collect_road_points(numbered_points(127))[1].distance_m, 2.0);

  const auto few = collect_road_points(numbered_points(3));
  ASSERT_EQ(few.size(), 64U);
  // Index 31.5 × … : i = 16 gives round(32/63) = 1 (0.507…), i = 15 gives 0.
  EXPECT_EQ(few[15].distance_m, 0.0);
  EXPECT_EQ(few[16].distance_m, 1.0);
  EXPECT_TRUE(collect_road_points({}).empty());
}

TEST(RoadLookupTest, TheShapeIsCentredAndScaledOnItsLongerSide) {
  // Due north: no east-west extent, so every x is the middle.
  std::vector<sim::ProfilePoint> north;
  for (int i = 0; i < 10; ++i) north.push_back({10.0 * i, 100.0 + i, 45.0 + 0.0001 * i, 7.0});
  const auto outline = road_lookup(route_of(north));
  ASSERT_EQ(outline.shape.size(), 64U);
  ASSERT_EQ(outline.heights.size(), 64U);
  for (const auto& p : outline.shape) EXPECT_EQ(p[0], 0.5F);
  EXPECT_FLOAT_EQ(outline.shape.front()[1], 0.0F);
  EXPECT_FLOAT_EQ(outline.shape.back()[1], 1.0F);
  // Heights stay in metres; only the shape is scaled.
  EXPECT_EQ(outline.heights.front(), 100.0F);
  EXPECT_EQ(outline.heights.back(), 109.0F);

  // East, then north half as far (in projected units): x spans 0..1, y
  // keeps its proportion around the middle; nothing is mirrored.
  const double k = std::cos(45.0 * std::numbers::pi / 180.0);
  // Dividing by k cancels the shrinking of longitude at 45°, so the east leg projects to 0.002 and
  // the north leg to 0.001. Scaled by the longer side, y spans 0.5 and is centred: 0.25 to 0.75.
  std::vector<sim::ProfilePoint> ell = {{0, 0, 45.0, 7.0}, {1, 0, 45.0, 7.0 + 0.002 / k}, {2, 0, 45.001, 7.0 + 0.002 / k}};
  const auto bent = road_lookup(route_of(ell, true));
  EXPECT_TRUE(bent.loops);
  EXPECT_NEAR(bent.shape.front()[0], 0.0F, 1e-3);
  EXPECT_NEAR(bent.shape.front()[1], 0.25F, 1e-3);
  EXPECT_NEAR(bent.shape.back()[0], 1.0F, 1e-3);
  EXPECT_NEAR(bent.shape.back()[1], 0.75F, 1e-3);

  // A single point (or none) has no outline, but keeps its loop flag.
  const auto single = road_lookup(route_of(numbered_points(1), true));
  EXPECT_TRUE(single.shape.empty());
  EXPECT_TRUE(single.heights.empty());
  EXPECT_TRUE(single.loops);
  // All samples in one place: divided by the smallest normal double, not by 0.
  const auto still = road_lookup(route_of({{0, 5, 45.0, 7.0}, {1, 6, 45.0, 7.0}}));
  // Both extents are 0, and 0 divided by 0 would be NaN; with the tiny divisor the offset stays 0
  // and each point falls on the centre.
  for (const auto& p : still.shape) EXPECT_EQ(p, (std::array<float, 2>{0.5F, 0.5F}));
}

class RoadCacheTest : public ::testing::Test {
 protected:
  FolderCatalogue catalogue;
  RoadCache cache;
};

TEST_F(RoadCacheTest, OutlinesComeFromTheRoadsOwnRouteAndAreBuiltOnce) {
  const CatalogueEntry world = catalogue.add_world_road("alps", loop_profile_json());
  const CatalogueEntry filmed = catalogue.add_filmed_road("filmed/coast", straight_profile_json());
  const auto expected_world = road_lookup(**catalogue.road_route("alps"));
  const auto expected_filmed = road_lookup(**catalogue.road_route("filmed/coast"));
  // Building the expected outlines went through road_route too, so the counter starts again before
  // the cache is used.
  catalogue.road_route_calls = 0;

  auto first = road_cache_get(cache, "alps", world, catalogue);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, expected_world);
  EXPECT_TRUE(first->loops);
  auto footage = road_cache_get(cache, "filmed/coast", filmed, catalogue);
  ASSERT_TRUE(footage.has_value());
  EXPECT_EQ(*footage, expected_filmed);
  EXPECT_EQ(catalogue.road_route_calls, 2);

  // A hit returns the stored outline without asking the catalogue, which the unchanged count
  // shows.
  EXPECT_EQ(road_cache_get(cache, "alps", world, catalogue), first);
  EXPECT_EQ(catalogue.road_route_calls, 2);
}

TEST_F(RoadCacheTest, AFailedOutlineIsKeptAsAbsentAndNotTriedAgain) {
  const CatalogueEntry missing_world = catalogue.add_world_road("moor", loop_profile_json(), false);
  const CatalogueEntry broken = catalogue.add_world_road("bog", "{\"points\": [", true);
  EXPECT_EQ(road_cache_get(cache, "moor", missing_world, catalogue), std::nullopt);
  EXPECT_EQ(road_cache_get(cache, "bog", broken, catalogue), std::nullopt);
  // Taken after both failures, so the test does not fix how many calls a failed attempt costs,
  // only that no more follow.
  const int calls = catalogue.road_route_calls;

  // The world arrives meanwhile: still absent until the application restarts.
  kestrun::testing::TempDir scratch;
  std::filesystem::copy_file(scratch.write("w", "KSW1"), catalogue.folder() / "moor.ksw");
  // Proves that the obstacle is gone. From here an absent outline has to come from the stored
  // failure, since the catalogue now finds the world.
  ASSERT_TRUE(catalogue.has_world("moor"));
  EXPECT_EQ(road_cache_get(cache, "moor", missing_world, catalogue), std::nullopt);
  EXPECT_EQ(catalogue.road_route_calls, calls);
}

TEST_F(RoadCacheTest, APoisonedCacheStopsTheRequest) {
  const CatalogueEntry world = catalogue.add_world_road("alps", loop_profile_json());
  try {
    // The guard is destroyed while the exception unwinds, and that marks the lock as poisoned.
    auto held = cache.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(cache.is_poisoned());
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message and rethrows, because EXPECT_THROW looks only at
          // the type.
          road_cache_get(cache, "alps", world, catalogue);
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "road cache poisoned");
          throw;
        }
      },
      std::logic_error);
}

// Holds the clock at a fixed noon, so both the turn of each group and the pacers' places on their
// laps are reproducible.
class PacerBoardTest : public ::testing::Test {
 protected:
  // 2025-01-06 12:00 UTC, day 20094 (even): turn 20094 with one-day turns.
  const runtime::WallTime now = runtime::WallTime{} + std::chrono::seconds(1736164800);
  FolderCatalogue catalogue;
  PacerRosterCache rosters;
};

TEST_F(PacerBoardTest, ThisTurnsPacersArePlacedOnTheirLapsByTheClock) {
  catalogue.add_world_road("b", loop_profile_json());
  catalogue.add_world_road("a", loop_profile_json());
  catalogue.add_group("kelpin", {"a", "b"});  // even turn: a
  catalogue.add_group("yarvo", {"b"});
  catalogue.add_group("dashu", {"b", "a"});  // even turn: b

  // The groups were added as kelpin, yarvo, dashu, so yarvo in front shows that the lines are
  // sorted by pace and not left in the order of the schedule. Turn 20094 mod 2 = 0 picks the first
  // road of each pair.
  const auto lines = ride_road_world(catalogue, rosters, now);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0].pacer_id, "yarvo");
  EXPECT_EQ(lines[0].route_id, "b");
  EXPECT_EQ(lines[1].pacer_id, "kelpin");
  EXPECT_EQ(lines[1].route_id, "a");
  EXPECT_EQ(lines[2].pacer_id, "dashu");
  EXPECT_EQ(lines[2].route_id, "b");

  const auto roster = sim::pacer_roster(**catalogue.road_route("a"));
  const auto kelpin = std::find_if(roster.begin(), roster.end(), [](const auto& e) { return e.id == "kelpin"; });
  ASSERT_NE(kelpin, roster.end());
  const auto& line = lines[1];
  EXPECT_EQ(line.pacer_name, "Kelpin");
  EXPECT_EQ(line.w_per_kg, 2.0);
  EXPECT_EQ(line.route_name, "Road a");
  EXPECT_EQ(line.route_total_m, 1200.0);
  EXPECT_EQ(line.route_gain_m, 12.5);
  EXPECT_EQ(line.lap_duration_s, kelpin->lap_duration_s);
  EXPECT_EQ(line.distance_now_m, kelpin->lap.position_at(1736164800.0));
  EXPECT_GT(line.lap_duration_s, 0.0);

  // The rosters are built once and kept.
  ASSERT_EQ(locked_value(rosters).size(), 2U);
  // Three lines share two rosters, because one is kept for each road, not for each pacer.
  const auto kept = locked_value(rosters).at("a");
  // A day later the turn is odd and kelpin and dashu swap roads, yet the roster of road a must
  // still equal the one kept before.
  ride_road_world(catalogue, rosters, now + std::chrono::hours(24));
  EXPECT_EQ(locked_value(rosters).at("a"), kept);
}

TEST_F(PacerBoardTest, EqualPacesSortByRoadAndRoadsWithoutWorldsShowNothing) {
  catalogue.add_world_road("b", loop_profile_json());
  catalogue.add_world_road("a", loop_profile_json());
  catalogue.add_world_road("c", loop_profile_json(), false);
  catalogue.add_world_road("straight", straight_profile_json());
  // One pacer on two roads this turn gives two lines of the same W/kg.
  catalogue.add_group("yarvo", {"b"});
  catalogue.add_group("yarvo", {"a"});
  catalogue.add_group("falsto", {"c"});
  catalogue.add_group("ombrik", {"straight"});  // no lap on a road that does not loop
  catalogue.add_group("tremlo", {"nowhere"});   // no entry at all

  // Five group entries leave two lines. The tie in W/kg is broken by the road id, so a comes
  // before b although b was scheduled first.
  const auto lines = ride_road_world(catalogue, rosters, now);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].route_id, "a");
  EXPECT_EQ(lines[1].route_id, "b");
  EXPECT_EQ(lines[0].pacer_id, "yarvo");
}

TEST_F(PacerBoardTest, NoScheduledRoadsGiveAnEmptyBoard) {
  catalogue.add_world_road("a", loop_profile_json());
  EXPECT_TRUE(ride_road_world(catalogue, rosters, now).empty());
  // A clock before 1970 counts as the epoch and still answers.
  catalogue.add_group("yarvo", {"a"});
  const auto early = ride_road_world(catalogue, rosters, runtime::WallTime{} - std::chrono::hours(1));
  ASSERT_EQ(early.size(), 1U);
  // The hour before the epoch is cut to 0 seconds, where the lap begins at 0 m.
  EXPECT_EQ(early[0].distance_now_m, 0.0);
}

TEST(PacerBoardLineTest, TheFrontEndGetsTheFieldsUnderTheirNames) {
  const PacerBoardLine line{"yarvo", "Yarvo", 1.5, "a", "Road a", 1200.0, 12.5, 180.25, 33.5};
  // The whole text is compared, so the order of the fields is fixed as well, and whole numbers
  // keep their decimal point: 1200.0, not 1200.
  EXPECT_EQ(wire::to_json_text(line),
            "{\"pacer_id\":\"yarvo\",\"pacer_name\":\"Yarvo\",\"w_per_kg\":1.5,\"route_id\":\"a\",\"route_name\":"
            "\"Road a\",\"route_total_m\":1200.0,\"route_gain_m\":12.5,\"lap_duration_s\":180.25,\"distance_now_m\":33.5}");
}

}  // namespace
}  // namespace kestrun::client
