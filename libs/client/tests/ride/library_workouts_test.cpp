/*
 * Turns a workout id and the rider's choice into what a ride needs: a name, a list item, the plan
 * as JSON and a factory for the player. The built-in library supplies an ordinary workout and an
 * FTP test, and the results are held against that library and the free function workout_for_ride.
 */
#include "kestrun/client/ride/library_workouts.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "kestrun/client/workouts/workout_of_ride.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/workout/library.hpp"

namespace kestrun::client {
namespace {

TEST(LibraryRideWorkouts, BuildsTheRideWorkout) {
  kestrun::testing::TempDir dir{"workouts"};
  LibraryRideWorkouts workouts(dir.path());
  const auto library = workout::builtin_workouts();
  const auto& chosen = library.front();
  const workout::LibraryEntry* ramp = nullptr;
  // Keeps the last entry that is an FTP test. The pointer leads into the library, which has to
  // stay alive as long as it is used.
  for (const auto& entry : library) {
    if (entry.ftp_test) ramp = &entry;
  }
  ASSERT_NE(ramp, nullptr);
  EXPECT_TRUE(workouts.has_builtin_workouts(ramp->id.text()));
  EXPECT_FALSE(workouts.has_builtin_workouts(chosen.id.text()));

  const WorkoutChoice choice{std::nullopt, std::make_shared<const workout::Workout>(chosen.workout)};
  auto ride = workouts.workout_for_ride(chosen.id.text(), choice, 250, false);
  EXPECT_EQ(ride.name, chosen.workout.name);
  ASSERT_NE(ride.item, nullptr);
  // The item comes without its type, and the static cast does not check it, so both sides have to
  // agree on WorkoutListItem.
  const auto& item = *std::static_pointer_cast<const workout::WorkoutListItem>(ride.item);
  EXPECT_EQ(item, workout_for_ride(chosen.id.text(), false, chosen.workout, 250, false));
  ASSERT_TRUE(ride.plan_json.has_value());
  EXPECT_EQ(*ride.plan_json, wire::to_json_text(item.blocks));
  ASSERT_TRUE(ride.player);
  EXPECT_NE(ride.player(250, 0), nullptr);

  // The ramp test is the library's own, and a choice without a workout is
  // looked up by its id.
  auto test = workouts.workout_for_ride(ramp->id.text(), choice, 250, true);
  // The choice passed in still holds the other workout, so this name shows that the id won.
  EXPECT_EQ(test.name, ramp->workout.name);
  EXPECT_EQ(std::static_pointer_cast<const workout::WorkoutListItem>(test.item)->ftp_test,
            workout::FtpTestProtocol::ramp);
  auto looked_up = workouts.workout_for_ride(chosen.id.text(), WorkoutChoice{}, 250, false);
  EXPECT_EQ(looked_up.name, chosen.workout.name);

  auto unknown = workouts.workout_for_ride("imported:beef", WorkoutChoice{}, 250, false);
  // An unknown id does not throw: player and item stay empty, and the reason is in plan_json.
  EXPECT_FALSE(unknown.player);
  EXPECT_EQ(unknown.item, nullptr);
  ASSERT_FALSE(unknown.plan_json.has_value());
  EXPECT_EQ(unknown.plan_json.error(), "unknown workout id \"imported:beef\"");
}

}  // namespace
}  // namespace kestrun::client
