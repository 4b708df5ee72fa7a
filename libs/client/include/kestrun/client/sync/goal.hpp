// The rider's goal: the directory's replies about it, the goal kept in
// "goal-pending.json" until the directory takes it, and the set-goal and
// goal-state bodies. The goal, the availability and the plan are the
// page's and the directory's: carried, never read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrun/expected.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/state_file.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::identity {
class SessionStore;
}  // namespace kestrun::identity

namespace kestrun::client {

class TrainingDirectory;

// The reply to setting a goal: when it was answered and the plan it made.
struct SetAnswer {
  std::uint64_t answered_at = 0;
  wire::Value plan;  // required; null is a value

  static constexpr auto json = wire::record("SetAnswer", wire::field("answered_at", &SetAnswer::answered_at),
                                            wire::field("plan", &SetAnswer::plan));

  friend bool operator==(const SetAnswer&, const SetAnswer&) = default;
};

// The goal the directory holds for the rider.
struct HeldGoal {
  bool answered = false;
  wire::Value goal;          // required; null is a value
  wire::Value availability;  // required; null is a value
  std::optional<std::uint64_t> answered_at;

  static constexpr auto json = wire::record(
      "HeldGoal", wire::field("answered", &HeldGoal::answered), wire::field("goal", &HeldGoal::goal),
      wire::field("availability", &HeldGoal::availability), wire::field("answered_at", &HeldGoal::answered_at));

  friend bool operator==(const HeldGoal&, const HeldGoal&) = default;
};

// One unsent goal. No goal means the rider chose to have none.
struct PendingGoal {
  std::optional<wire::Value> goal;
  std::optional<wire::Value> availability;

  static constexpr auto json = wire::record("PendingGoal", wire::field("goal", &PendingGoal::goal),
                                            wire::field("availability", &PendingGoal::availability));

  friend bool operator==(const PendingGoal&, const PendingGoal&) = default;
};

// The record of "goal-pending.json": the unsent goal of each account key
// (the empty key: given while signed out).
struct PendingFile {
  std::map<std::string, PendingGoal> answers;

  static constexpr auto json = wire::record("PendingFile", wire::field("answers", &PendingFile::answers));

  friend bool operator==(const PendingFile&, const PendingFile&) = default;
};

// The reply of set_goal, tagged by "status".
struct GoalAnswered {
  wire::Value plan;
  static constexpr auto json = wire::record("AnswerStatus::Answered", wire::field("plan", &GoalAnswered::plan));
  friend bool operator==(const GoalAnswered&, const GoalAnswered&) = default;
};
struct GoalPending {
  friend bool operator==(const GoalPending&, const GoalPending&) = default;
};
struct AnswerStatus : std::variant<GoalAnswered, GoalPending> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("AnswerStatus", "status", "answered", "pending");
};

// The reply of goal_state, tagged by "status": the directory's goal, or the
// unsent one (`pending` true).
struct GoalState {
  bool answered = false;
  wire::Value goal;
  wire::Value availability;
  std::optional<std::uint64_t> answered_at;
  bool pending = false;

  static constexpr auto json = wire::record(
      "GoalStatus::State", wire::field("answered", &GoalState::answered), wire::field("goal", &GoalState::goal),
      wire::field("availability", &GoalState::availability), wire::field("answered_at", &GoalState::answered_at),
      wire::field("pending", &GoalState::pending));

  friend bool operator==(const GoalState&, const GoalState&) = default;
};
struct GoalUnavailable {
  friend bool operator==(const GoalUnavailable&, const GoalUnavailable&) = default;
};
struct GoalStatus : std::variant<GoalState, GoalUnavailable> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("GoalStatus", "status", "state", "unavailable");
};

inline constexpr std::string_view GOAL_FILE_NAME = "goal-pending.json";

// The holder of "goal-pending.json". Made at setup, it reads the file at
// once; every change rewrites the file under the lock.
class PendingGoals {
 public:
  explicit PendingGoals(std::filesystem::path path);

  const std::filesystem::path& path() const noexcept { return file_.path(); }

  // The key's goal, else the one kept under the empty key, else none.
  std::optional<PendingGoal> get(std::string_view account) const;
  // Sets the key's goal, replacing an earlier one.
  void keep(std::string_view account, const PendingGoal& goal);
  // Drops the key's goal and the empty key's; writes even when neither was there.
  void clear(std::string_view account);

  // The set-goal body: keeps the goal, then sends it; the refusal's reason
  // is the error.
  expected<AnswerStatus, std::string> set(TrainingDirectory& directory, std::string_view account,
                                                 const PendingGoal& goal);

 private:
  mutable wire::StateFile<PendingFile> file_;
};

// The holder for the application data directory, its file read.
inline PendingGoals load_pending_goals(const std::filesystem::path& data_dir) {
  return PendingGoals(data_dir / GOAL_FILE_NAME);
}

// The own fields of "goal/set": "goal" (or "none": true), then
// "availability" when there is one.
wire::Value goal_set_body(const PendingGoal& goal);

// The goal-state body for a signed-in account: sends an unsent goal first
// (the account's own, or else the one given while signed out), then asks
// for the directory's goal; shows the unsent one when it cannot.
GoalStatus flush_pending_goal(TrainingDirectory& directory, PendingGoals& goals, std::string_view account);

// ---------------------------------------------------------------- the commands

// Keeps and sends a new goal, or none when `none` is true (a given goal is
// then dropped); null counts as not given. Signed out, the goal is kept
// under the empty key and the answer is pending. Errors: "give a goal, or
// none: true", the refusal's reason.
expected<AnswerStatus, std::string> set_goal(identity::SessionStore& sessions, TrainingDirectory& directory,
                                             PendingGoals& goals, std::optional<wire::Value> goal,
                                             std::optional<bool> none, std::optional<wire::Value> availability);

// The signed-in account's goal, after sending an unsent one; unavailable,
// sending nothing, without a readable kept sign-in.
GoalStatus goal_state(identity::SessionStore& sessions, TrainingDirectory& directory, PendingGoals& goals);

}  // namespace kestrun::client
