/*
 * Runs the workout commands and the ride report through on_pool and suspends each coroutine at
 * join until the work has ended. The folder is copied and the arguments are moved into the
 * lambdas, so pool work does not read RideSessionState while a ride may be changing it.
 * joined_answer then turns the joined result into the answer, with the command's name passed
 * along.
 */
#include "commands/bodies_workouts.hpp"

namespace kestrun::client::command_bodies {

asio::awaitable<Answer> list_workouts_body(RideSessionState* state) {
  auto task = on_pool([dir = state->workouts_dir] { return workout_list(dir); });
  co_return joined_answer("list_workouts", co_await task.join());
}

asio::awaitable<Answer> list_road_workouts_body() {
  auto task = on_pool([] { return road_workout_list(); });
  co_return joined_answer("list_road_workouts", co_await task.join());
}

asio::awaitable<Answer> import_workout_body(RideSessionState* state, std::string xml) {
  auto task = on_pool([dir = state->workouts_dir, xml = std::move(xml)] { return import_workout(dir, xml); });
  co_return joined_answer("import_workout", co_await task.join());
}

asio::awaitable<Answer> remove_workout_body(RideSessionState* state, std::string workout_id) {
  auto task = on_pool([dir = state->workouts_dir, id = std::move(workout_id)] { return remove_workout(dir, id); });
  co_return joined_answer("remove_workout", co_await task.join());
}

asio::awaitable<Answer> ride_report_row(RideSessionState* state, IdentityState* identity,
                                         std::optional<std::int64_t> ride_id, std::optional<std::string> uid) {
  // Only identity crosses as a bare pointer, so the IdentityState must outlive the pool work.
  auto task = on_pool([store = state->store, dir = state->workouts_dir, identity, ride_id, uid = std::move(uid)] {
    return ride_report(store, dir, *identity, ride_id, uid);
  });
  co_return joined_answer("ride_report", co_await task.join());
}

}  // namespace kestrun::client::command_bodies
