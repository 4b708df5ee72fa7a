// The command bodies of the workout lists, their import and removal, and the
// ride report: each takes its row's decoded parameters and answers as the
// page gets it.
#pragma once

#include "commands/parameters.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/workouts/ride_report.hpp"
#include "kestrun/client/workouts/workout_commands.hpp"

namespace kestrun::client::command_bodies {

asio::awaitable<Answer> list_workouts_body(RideSessionState* state);
asio::awaitable<Answer> list_road_workouts_body();
asio::awaitable<Answer> import_workout_body(RideSessionState* state, std::string xml);
asio::awaitable<Answer> remove_workout_body(RideSessionState* state, std::string workout_id);
asio::awaitable<Answer> ride_report_row(RideSessionState* state, IdentityState* identity,
                                         std::optional<std::int64_t> ride_id, std::optional<std::string> uid);

}  // namespace kestrun::client::command_bodies
