// Test doubles of the training sync: a scripted training directory and a
// felt-effort queue that records its calls, beside the state-file fixtures.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/client/sync/felt_effort.hpp"
#include "kestrun/client/sync/training_directory.hpp"
#include "online/scripted.hpp"
#include "store/state_doubles.hpp"

namespace kestrun::client::testing {

// The directory's answers, given in order per operation; every call is
// recorded as "operation fields". An operation asked more often than
// scripted fails the test and answers Unreachable.
class ScriptedDirectory : public TrainingDirectory, public Scripted {
 public:
  Script<protocol::RiderNumbers> ftp_answers;
  Script<wire::Value> plans;
  Script<std::optional<TrainingLevels>> levels;
  Script<SetAnswer> goal_sets;
  Script<HeldGoal> goals;
  Script<FeltAnswer> felt_answers;
  // Runs inside send_goal, before it answers.
  std::function<void()> while_sending_goal;

  expected<protocol::RiderNumbers, DirectoryError> send_ftp_answer(std::int64_t id, std::string_view answer) override {
    calls.push_back("ftp/answer " + std::to_string(id) + " " + std::string(answer));
    return next(ftp_answers);
  }
  expected<wire::Value, DirectoryError> fetch_plan() override {
    calls.emplace_back("plan");
    return next(plans);
  }
  expected<std::optional<TrainingLevels>, DirectoryError> fetch_levels() override {
    calls.emplace_back("levels");
    return next(levels);
  }
  expected<SetAnswer, DirectoryError> send_goal(const PendingGoal& goal) override {
    calls.push_back("goal/set " + wire::to_json_text(goal_set_body(goal)));
    if (while_sending_goal) while_sending_goal();
    return next(goal_sets);
  }
  expected<HeldGoal, DirectoryError> fetch_goal() override {
    calls.emplace_back("goal");
    return next(goals);
  }
  expected<FeltAnswer, DirectoryError> fetch_felt_answer(std::string_view uid, std::string_view felt) override {
    calls.push_back("rides/felt " + std::string(uid) + " " + std::string(felt));
    return next(felt_answers);
  }
};

// The three failures of the directory, for tables.
inline DirectoryError sign_in() { return DirectoryError::sign_in(); }
inline DirectoryError unreachable() {
  return DirectoryError::unreachable("the directory could not be reached: Connection refused");
}
inline DirectoryError refused(std::string reason = "offer_expired") {
  return DirectoryError::refused(std::move(reason), "That offer has expired.", "");
}

// The training sync's queue, held in memory, and its uploaded check.
class RecordingFeltQueue : public FeltEffortQueue {
 public:
  // Calls go to `calls` ("add sub uid felt", "remove sub uid", "uploaded?
  // uid"), which may be the directory's too, to see the order of both.
  explicit RecordingFeltQueue(std::vector<std::string>& calls) : calls(calls) {}

  std::vector<PendingAnswer> answers;
  std::vector<std::string>& calls;
  bool uploaded = false;

  void update(std::string_view account, std::string_view uid, std::string_view felt) override {
    calls.push_back("add " + std::string(account) + " " + std::string(uid) + " " + std::string(felt));
    for (PendingAnswer& answer : answers) {
      if (answer.sub == account && answer.uid == uid) {
        answer.felt = felt;
        return;
      }
    }
    answers.push_back({std::string(account), std::string(uid), std::string(felt)});
  }
  void update(std::string_view account, std::string_view uid) override {
    calls.push_back("remove " + std::string(account) + " " + std::string(uid));
    std::erase_if(answers, [&](const PendingAnswer& a) { return a.uid == uid && (a.sub == account || a.sub.empty()); });
  }
  bool ride_by_uid_locked(std::string_view uid) override {
    calls.push_back("uploaded? " + std::string(uid));
    return uploaded;
  }
};

}  // namespace kestrun::client::testing
