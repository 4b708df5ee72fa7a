// The runner's workouts over the workout library: the ramp-test flag of a
// workout id, and a ride's workout with its plan, player and list item.
// A WorkoutChoice's `workout` holds a workout::Workout; a choice without
// one is looked up by its id in the library and the workouts folder.
#pragma once

#include <filesystem>
#include <utility>

#include "kestrun/client/ride/runner.hpp"

namespace kestrun::client {

class LibraryRideWorkouts final : public RideWorkouts {
 public:
  explicit LibraryRideWorkouts(std::filesystem::path workouts_dir) : workouts_dir_(std::move(workouts_dir)) {}

  bool has_builtin_workouts(const std::optional<std::string>& workout_id) override;
  // `item` holds the ride's workout::WorkoutListItem (featured false).
  RideWorkout workout_for_ride(const std::string& workout_id, const WorkoutChoice& choice, std::uint16_t ftp_w,
                               bool ramp_test) override;

 private:
  std::filesystem::path workouts_dir_;
};

}  // namespace kestrun::client
