/*
 * Implements the training, today's-ride and pending-FTP services as calls to named directory
 * operations over a link. Each method builds the request fields, waits for the reply and reads it
 * into a typed result. A failed call passes its error on unchanged, and the texts given here
 * describe replies that arrived but could not be read.
 */
#include "kestrun/client/sync/training_services.hpp"

#include "online/directory_reading.hpp"

namespace kestrun::client {

using namespace directory_reading;

namespace {

// `levels` must be an object of numbers or nulls.
expected<TrainingLevels, DirectoryError> read_levels(Reply reply, std::string_view prefix) {
  // The call's own error comes first, so the prefix appears only on a reply that could not be
  // read.
  if (!reply) return unexpected(std::move(reply.error()));
  return read_as<TrainingLevels>(member(*reply, "levels"), prefix);
}

}  // namespace

// ---------------------------------------------------------------- training

expected<protocol::RiderNumbers, DirectoryError> LinkedTraining::send_ftp_answer(std::int64_t id,
                                                                                 std::string_view answer) {
  auto reply = wait(call(link(), "ftp/answer", fields({{"id", id}, {"answer", answer}})));
  if (!reply) return unexpected(std::move(reply.error()));
  return read_as<protocol::RiderNumbers>(member(*reply, "current"), was_unreadable("numbers"));
}

// Returned as the raw value with no reading step, so the plan's shape is not checked here.
expected<wire::Value, DirectoryError> LinkedTraining::fetch_plan() { return wait(call(link(), "plan")); }

expected<std::optional<TrainingLevels>, DirectoryError> LinkedTraining::fetch_levels() {
  // read_levels gives plain levels, so a success here holds a filled optional.
  return read_levels(wait(call(link(), "levels")), was_unreadable("levels"));
}

expected<SetAnswer, DirectoryError> LinkedTraining::send_goal(const PendingGoal& goal) {
  return read_reply<SetAnswer>(wait(call(link(), "goal/set", goal_set_body(goal))),
                               "the directory's plan summary was unreadable: ");
}

expected<HeldGoal, DirectoryError> LinkedTraining::fetch_goal() {
  return read_reply<HeldGoal>(wait(call(link(), "goal")), "the directory's goal was unreadable: ");
}

expected<FeltAnswer, DirectoryError> LinkedTraining::fetch_felt_answer(std::string_view uid, std::string_view felt) {
  return read_reply<FeltAnswer>(wait(call(link(), "rides/felt", fields({{"uid", uid}, {"felt", felt}}))),
                                "the directory's felt answer was unreadable: ");
}

expected<TodaysRideWire, DirectoryError> LinkedTodaysRide::fetch_todays_ride(std::optional<std::string_view> adjust) {
  // The "adjust" key is sent in either case, with a default-constructed Value when no adjustment
  // was asked for.
  wire::Value body = fields({{"adjust", adjust ? wire::Value(*adjust) : wire::Value()}});
  return read_reply<TodaysRideWire>(wait(call(link(), "today", std::move(body))),
                                    "the directory's today's ride was unreadable: ");
}

expected<TrainingLevels, DirectoryError> LinkedTodaysRide::fetch_levels() {
  return read_levels(wait(call(link(), "levels")), "the directory's levels were unreadable: ");
}

expected<std::optional<wire::Value>, DirectoryError> LinkedFtpPending::fetch_pending_ftp() {
  auto reply = wait(call(link(), "ftp/pending"));
  if (!reply) return unexpected(std::move(reply.error()));
  const wire::Value& update = member(*reply, "update");
  // No pending update is a success with an empty optional, so callers can tell it from a failed
  // call. Otherwise the update is copied, because `reply` ends with this function.
  if (update.is_null()) return std::optional<wire::Value>();
  return std::optional<wire::Value>(update);
}

}  // namespace kestrun::client
