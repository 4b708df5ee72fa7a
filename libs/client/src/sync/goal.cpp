/*
 * Keeps a rider's training goal on disk until the directory has accepted or refused it, and shows
 * the goal that currently holds. set_goal checks the input and passes it to PendingGoals::set,
 * which keeps, sends and then clears. goal_state goes through flush_pending_goal, which sends a
 * kept goal before it asks for the directory's own. Goals are stored by account, with the empty
 * key for one set while signed out.
 */
#include "kestrun/client/sync/goal.hpp"

#include <utility>

#include "../online/kept_subject.hpp"
#include "kestrun/client/sync/training_directory.hpp"
#include "kestrun/runtime/log.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kGoalTarget = "kestrun_client::goal";

wire::LoadTexts goal_load_texts() {
  return wire::LoadTexts::one(std::string(kGoalTarget), "unsent goal unreadable; none is pending",
                              "unsent goal corrupt or in another format; none is pending");
}

// The unsent goal as the goal state shows it: no goal is the word "none".
GoalStatus unsent_or_unavailable(const PendingGoals& goals, std::string_view account) {
  auto kept = goals.get(account);
  if (!kept.has_value()) return GoalUnavailable{};
  return GoalState{true, kept->goal.value_or(wire::Value("none")), kept->availability.value_or(wire::Value()),
                   std::nullopt, true};
}

}  // namespace

PendingGoals::PendingGoals(std::filesystem::path path)
    : file_(std::move(path), goal_load_texts(), "could not keep the unsent goal",
            {.loading = wire::Loading::by_owner, .decoding = wire::Decoding::from_text}) {
  file_.load();
}

std::optional<PendingGoal> PendingGoals::get(std::string_view account) const {
  return file_.read([&](const PendingFile& state) -> std::optional<PendingGoal> {
    // The account's own goal wins over one set while signed out, which is only the fallback.
    if (auto own = state.answers.find(std::string(account)); own != state.answers.end()) return own->second;
    if (auto signed_out = state.answers.find(std::string()); signed_out != state.answers.end()) {
      return signed_out->second;
    }
    return std::nullopt;
  });
}

void PendingGoals::keep(std::string_view account, const PendingGoal& goal) {
  file_.change([&](PendingFile& state) { state.answers.insert_or_assign(std::string(account), goal); });
}

// Both keys go, because get may have served the signed-out goal. Left behind, it would be sent
// again on the next flush, over the newer goal.
void PendingGoals::clear(std::string_view account) {
  file_.change([&](PendingFile& state) {
    state.answers.erase(std::string(account));
    state.answers.erase(std::string());
  });
}

expected<AnswerStatus, std::string> PendingGoals::set(TrainingDirectory& directory, std::string_view account,
                                                      const PendingGoal& goal) {
  // On disk before anything is sent, so a crash mid-request loses nothing.
  keep(account, goal);
  auto sent = directory.send_goal(goal);
  if (sent.has_value()) {
    clear(account);
    return GoalAnswered{std::move(sent->plan)};
  }
  switch (sent.error().kind) {
    case DirectoryError::Kind::Refused:
      // The directory has given its verdict, so keeping the goal would only repeat the refusal;
      // the caller gets the reason instead.
      clear(account);
      return unexpected(sent.error().reason);
    case DirectoryError::Kind::SignIn:
    // Neither case says anything about the goal itself, so it stays on disk and the caller is told
    // it is pending.
    case DirectoryError::Kind::Unreachable: break;
  }
  return GoalPending{};
}

// The body has either "goal" or "none": true, not both, and "availability" is left out altogether
// when not given.
wire::Value goal_set_body(const PendingGoal& goal) {
  wire::Value body = wire::Value::object();
  if (goal.goal.has_value()) {
    body.insert("goal", *goal.goal);
  } else {
    body.insert("none", true);
  }
  if (goal.availability.has_value()) body.insert("availability", *goal.availability);
  return body;
}

// Sending comes before fetching, so that the goal read back already reflects the one just sent.
// After a refusal the kept goal is dropped and the directory's goal is shown in its place.
GoalStatus flush_pending_goal(TrainingDirectory& directory, PendingGoals& goals, std::string_view account) {
  if (auto unsent = goals.get(account)) {
    auto sent = directory.send_goal(*unsent);
    if (!sent.has_value()) {
      // Still unsent: shown as it is, without asking for the directory's goal.
      if (sent.error().kind != DirectoryError::Kind::Refused) return unsent_or_unavailable(goals, account);
      log::warn(kGoalTarget, "the directory refused a kept goal; dropping it", {{"reason", sent.error().reason}});
    }
    goals.clear(account);
  }
  auto held = directory.fetch_goal();
  if (held.has_value()) {
    return GoalState{held->answered, std::move(held->goal), std::move(held->availability), held->answered_at, false};
  }
  // The kept goal has been cleared by now, so a failed fetch normally ends as unavailable, unless
  // another goal was kept in the meantime.
  return unsent_or_unavailable(goals, account);
}

expected<AnswerStatus, std::string> set_goal(identity::SessionStore& sessions, TrainingDirectory& directory,
                                             PendingGoals& goals, std::optional<wire::Value> goal,
                                             std::optional<bool> none, std::optional<wire::Value> availability) {
  // A JSON null counts as not given, for the goal and the availability alike.
  if (goal.has_value() && goal->is_null()) goal.reset();
  if (availability.has_value() && availability->is_null()) availability.reset();
  const bool no_goal = none.value_or(false);
  // none: false does not count as an answer, so with no goal beside it the call is turned down.
  if (!goal.has_value() && !no_goal) return unexpected(std::string("give a goal, or none: true"));
  // none: true wins over a goal given in the same call.
  if (no_goal) goal.reset();
  // Signed out: the empty key, picked up by the next signed-in goal state.
  const std::string account = detail::kept_subject(sessions).value_or(std::string());
  return goals.set(directory, account, PendingGoal{std::move(goal), std::move(availability)});
}

GoalStatus goal_state(identity::SessionStore& sessions, TrainingDirectory& directory, PendingGoals& goals) {
  auto subject = detail::kept_subject(sessions);
  // While signed out even a kept goal is not shown; it waits for the next signed-in call.
  if (!subject.has_value()) return GoalUnavailable{};
  return flush_pending_goal(directory, goals, *subject);
}

}  // namespace kestrun::client
