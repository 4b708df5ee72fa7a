// The runner's workouts over the library and the workout player.
#include "kestrun/client/ride/library_workouts.hpp"

#include <memory>

#include "kestrun/client/ride/workout_adapter.hpp"
#include "kestrun/client/workouts/workout_of_ride.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

bool LibraryRideWorkouts::has_builtin_workouts(const std::optional<std::string>& workout_id) {
  // The qualifier picks the free function; without it the member would call itself without end.
  return client::has_builtin_workouts(workout_id);
}

RideWorkout LibraryRideWorkouts::workout_for_ride(const std::string& workout_id, const WorkoutChoice& choice,
                                                  std::uint16_t ftp_w, bool ramp_test) {
  // The ramp test is the library's own, whatever the choice carries.
  std::optional<workout::Workout> plan;
  // The cast checks nothing, so the choice must really carry a workout::Workout. The plan is
  // copied, because it is moved from below while the choice's own stays const.
  if (!ramp_test && choice.workout) plan = *std::static_pointer_cast<const workout::Workout>(choice.workout);
  if (!plan) {
    auto found = workout_by_id(workout_id, workouts_dir_);
    if (!found) return RideWorkout{{}, unexpected(std::move(found.error())), {}, nullptr};
    plan = std::move(*found);
  }
  auto item = std::make_shared<const workout::WorkoutListItem>(
      client::workout_for_ride(workout_id, false, *plan, ftp_w, ramp_test));
  RideWorkout out;
  out.name = plan->name;
  out.plan_json = wire::to_json_text(item->blocks);
  // The plan is given away here, so the name and the list item have to be taken from it first.
  out.player = make_workout_factory(std::move(*plan), ramp_test);
  out.item = std::move(item);
  return out;
}

}  // namespace kestrun::client
