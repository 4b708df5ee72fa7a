// The command bodies of the training rows: today's ride, the plan, the goal,
// the FTP answers, the felt effort and the rider's numbers: each takes its
// row's decoded parameters and answers as the page gets it.
#pragma once

#include "commands/parameters.hpp"
#include "kestrun/client/app/setup.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/sync/felt_effort.hpp"
#include "kestrun/client/sync/ftp_pending.hpp"
#include "kestrun/client/sync/goal.hpp"
#include "kestrun/client/sync/rider_numbers.hpp"
#include "kestrun/client/sync/todays_ride.hpp"
#include "kestrun/client/sync/training_progress.hpp"
#include "kestrun/client/sync/training_services.hpp"

namespace kestrun::client::command_bodies {

// Leave adjust empty to ask for the ride without an adjustment; a given text is passed on as it
// is.
asio::awaitable<Answer> todays_ride_body(IdentityState* identity, TodaysRideCache* cache,
                                         std::optional<std::string> adjust);
// Gets its answer from the identity's store and the cache, without a directory link.
asio::awaitable<Answer> todays_ride_cached_body(IdentityState* identity, TodaysRideCache* cache);
asio::awaitable<Answer> ftp_pending_body(IdentityState* identity);
// The only command here that takes ride state but no identity.
asio::awaitable<Answer> ride_progress_body(RideSessionState* ride, KeptAnswers* answers, std::int64_t ride_id);
// This command, the FTP answer, the goal commands and the felt effort use blocking directory
// operations, so their work must stay on the blocking pool.
asio::awaitable<Answer> plan_state_body(IdentityState* identity, PlanCache* plans);
asio::awaitable<Answer> answer_ftp_update_body(IdentityState* identity, KeptAnswers* answers, std::int64_t id,
                                               std::string answer);
// Each of goal, none and availability may be missing, and a missing one is passed on as missing.
asio::awaitable<Answer> set_goal_body(IdentityState* identity, PendingGoals* goals, std::optional<Value> goal,
                                      std::optional<bool> none, std::optional<Value> availability);
asio::awaitable<Answer> goal_state_body(IdentityState* identity, PendingGoals* goals);
// Needs both ride and identity, as each brings its own store.
asio::awaitable<Answer> answer_felt_effort_body(RideSessionState* ride, IdentityState* identity, PendingFelt* felt_queue,
                                                std::int64_t ride_id, std::string felt);
// ftp_w and rider_kg are separate optionals, so one can be sent without the other. Runs as an
// awaited coroutine, not on the blocking pool, so nothing in it should block.
asio::awaitable<Answer> set_rider_numbers_body(IdentityState* identity, PendingNumbers* pending,
                                               std::optional<std::uint16_t> ftp_w, std::optional<double> rider_kg,
                                               std::string source, std::int64_t set_at);
// Shares the store, link and pending numbers approach of set_rider_numbers_body, but takes the
// machine's numbers as one value.
asio::awaitable<Answer> reconcile_rider_numbers_body(IdentityState* identity, PendingNumbers* pending,
                                                     protocol::MachineNumbers machine);

}  // namespace kestrun::client::command_bodies
