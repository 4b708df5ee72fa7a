/*
 * Follows a ride's workout id to the workout it names, and from there to the list item that
 * describes it. Lookup is tried against the built-in workouts, the road workouts and a folder of
 * .zwo files, with decoy files that a careless lookup would find. The item is then checked for its
 * length band, its computed figures and the special planning of the FTP ramp test. The tests share
 * no state: each makes the folder or the plan it needs.
 */
#include "kestrun/client/workouts/workout_of_ride.hpp"

#include <gtest/gtest.h>

#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/workout/ftp_test.hpp"
#include "kestrun/workout/library.hpp"
#include "kestrun/workout/road.hpp"

namespace kestrun::client {
namespace {

using kestrun::testing::TempDir;

constexpr std::string_view kWorkoutOfRideSteady =
    "<workout_file><name>Steady</name><workout>"
    "<SteadyState Duration=\"300\" Power=\"0.75\"/>"
    "</workout></workout_file>";

// A single time block makes the workout exactly as long as the argument, which the length bands
// below depend on.
workout::Workout steady(std::uint32_t seconds, std::uint8_t category = workout::NO_CATEGORY) {
  workout::Workout out;
  out.name = "Steady";
  out.category = category;
  out.blocks.push_back({workout::BlockKind::time, seconds, workout::PowerRange{750, 750}});
  return out;
}

TEST(WorkoutById, BuiltinThenRoadThenImported) {
  TempDir dir{"workouts"};
  // Files that would be found if these ids reached the folder.
  dir.write(".zwo", kWorkoutOfRideSteady);
  dir.write("xyz.zwo", kWorkoutOfRideSteady);
  dir.write("0a.zwo", kWorkoutOfRideSteady);
  dir.write("ABC.zwo", kWorkoutOfRideSteady);
  dir.write("bad.zwo", kWorkoutOfRideSteady);
  dir.write("dead.zwo", "<workout_file><name>Broken");

  const auto builtin = workout::builtin_workouts().front();
  const auto road = workout::road_workout_by_id("road:loisach:valley-endurance");
  ASSERT_TRUE(road.has_value());

  // The part after "imported:" must be hex and is used as spelled, so "ABC" finds ABC.zwo. "xyz"
  // is refused although xyz.zwo exists; "dead" is hex but its file does not parse; "beef" is hex
  // without a file. A bare "0a" has no prefix and never reaches the folder.
  const struct {
    std::string id;
    std::optional<std::string> name;  // none: unknown
  } cases[] = {
      {builtin.id.text(), builtin.workout.name},
      {"road:loisach:valley-endurance", "Loisach Valley Endurance"},
      {"imported:0a", "Steady"},
      {"imported:ABC", "Steady"},
      {"imported:", std::nullopt},
      {"imported:xyz", std::nullopt},
      {"imported:../0a", std::nullopt},
      {"imported:dead", std::nullopt},
      {"imported:beef", std::nullopt},
      {"builtin:no-such", std::nullopt},
      {"road:loisach:no-such", std::nullopt},
      {"0a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = workout_by_id(c.id, dir.path());
    if (c.name) {
      ASSERT_TRUE(found.has_value()) << c.id << ": " << found.error();
      EXPECT_EQ(found->name, *c.name) << c.id;
    } else {
      ASSERT_FALSE(found.has_value()) << c.id;
      // Each failure gives this one message, whether the id is malformed, the file is absent or
      // its text is broken.
      EXPECT_EQ(found.error(), "unknown workout id \"" + c.id + "\"");
    }
  }
  // The names matched above; this makes sure the blocks are the road's own too.
  EXPECT_EQ(workout_by_id("road:loisach:valley-endurance", dir.path())->blocks, road->workout.blocks);
}

TEST(HasBuiltinWorkouts, OnlyTheBuiltinFtpTest) {
  TempDir dir{"workouts"};
  std::optional<std::string> ramp_id;
  for (const auto& entry : workout::builtin_workouts()) {
    if (entry.ftp_test) ramp_id = entry.id.text();
  }
  // Without this check a library that lost its test would leave the id empty, and the first case
  // would ask about no workout at all.
  ASSERT_TRUE(ramp_id.has_value());
  const auto imported = workout::WorkoutId::imported(kWorkoutOfRideSteady);
  const std::string ramp_hex(*imported.content_hex());
  // The match is on the exact id, so an upper-case prefix is not the ramp test, and neither is a
  // ride without a workout.
  const struct {
    std::optional<std::string> id;
    bool ramp;
  } cases[] = {
      {ramp_id, true},
      {"builtin:endurance-foundation", false},
      {"road:loisach:valley-endurance", false},
      {"imported:" + ramp_hex, false},
      {"BUILTIN:ftp-ramp-test", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_builtin_workouts(c.id), c.ramp) << c.id.value_or("none");
}

TEST(WorkoutForRide, LengthBands) {
  // The upper bounds are inclusive: 1800 s is still up_to_30 and one second more moves to the next
  // band.
  const struct {
    std::uint32_t seconds;
    workout::WorkoutLength length;
  } cases[] = {
      {1800, workout::WorkoutLength::up_to_30},
      {1801, workout::WorkoutLength::up_to_45},
      {2700, workout::WorkoutLength::up_to_45},
      {2701, workout::WorkoutLength::up_to_60},
      {3600, workout::WorkoutLength::up_to_60},
      {3601, workout::WorkoutLength::over_60},
  };
  for (const auto& c : cases) {
    const auto item = workout_for_ride("imported:0a", false, steady(c.seconds), 250, false);
    EXPECT_EQ(item.duration_s, c.seconds);
    EXPECT_EQ(item.length, c.length) << c.seconds;
  }
}

TEST(WorkoutForRide, CopiesAndComputes) {
  // Category 3 is the number that must come out as sweet_spot below.
  const auto plan = steady(1200, 3);
  const auto item = workout_for_ride("builtin:x", true, plan, 280, false);
  const auto summary = workout::workout_summary(plan);
  EXPECT_EQ(item.id, "builtin:x");
  EXPECT_EQ(item.name, "Steady");
  EXPECT_EQ(item.category, workout::WorkoutCategory::sweet_spot);
  EXPECT_TRUE(item.featured);
  EXPECT_EQ(item.rider_ftp_w, 280);
  EXPECT_EQ(item.intensity_factor_permille, summary.intensity_factor_permille);
  EXPECT_EQ(item.training_stress, summary.training_stress);
  EXPECT_EQ(item.partial, summary.partial);
  EXPECT_EQ(item.blocks, workout::block_view(plan.blocks));
  EXPECT_EQ(item.ftp_test, std::nullopt);

  EXPECT_EQ(workout_for_ride("x", false, steady(60), 0, false).category, std::nullopt);
  // 200 matches no category and is treated like NO_CATEGORY: the item has none, and the call does
  // not fail.
  EXPECT_EQ(workout_for_ride("x", false, steady(60, 200), 0, false).category, std::nullopt);
}

TEST(WorkoutForRide, TheRampTestIsPlannedAsARamp) {
  for (const auto& entry : workout::builtin_workouts()) {
    if (!entry.ftp_test) continue;
    const auto item = workout_for_ride(entry.id.text(), false, entry.workout, 250, true);
    const auto plan = workout::ramp_test_plan(entry.workout);
    EXPECT_EQ(item.ftp_test, workout::FtpTestProtocol::ramp);
    // For the ramp test, duration and stress must be those of ramp_test_plan, and the length band
    // follows from that duration.
    EXPECT_EQ(item.duration_s, plan.duration_s);
    EXPECT_EQ(item.training_stress, plan.training_stress);
    EXPECT_TRUE(item.partial);
    EXPECT_EQ(item.length, workout::workout_length(plan.duration_s));
  }
}

}  // namespace
}  // namespace kestrun::client
