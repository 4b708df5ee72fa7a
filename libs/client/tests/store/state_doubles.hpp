// Test doubles and fixtures of the state-file bodies: a scripted training
// directory, a felt-effort queue that records its calls, a ride database in
// a private folder, file helpers and the failing writes a test can plant.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrun/client/store/felt_effort.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/client/store/training_directory.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client::testing {

namespace fs = std::filesystem;

// The directory's answers, given in order per operation; every call is
// recorded as "operation fields". An operation asked more often than
// scripted fails the test and answers Unreachable.
class ScriptedDirectory : public TrainingDirectory {
 public:
  template <class T>
  using Script = std::deque<expected<T, DirectoryError>>;

  Script<protocol::RiderNumbers> ftp_answers;
  Script<wire::Value> plans;
  Script<std::optional<TrainingLevels>> levels;
  Script<SetAnswer> goal_sets;
  Script<HeldGoal> goals;
  Script<FeltAnswer> felt_answers;
  // Runs inside send_goal, before it answers.
  std::function<void()> while_sending_goal;

  std::vector<std::string> calls;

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

 private:
  template <class T>
  expected<T, DirectoryError> next(Script<T>& script) {
    if (script.empty()) {
      ADD_FAILURE() << "an unscripted directory call: " << calls.back();
      return unexpected(DirectoryError::unreachable("unscripted"));
    }
    auto answer = std::move(script.front());
    script.pop_front();
    return answer;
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

// A ride database of its own, with the rides a test needs.
class Rides {
 public:
  Rides() {
    auto db = open_ride_store(dir_ / "rides.sqlite");
    EXPECT_TRUE(db.has_value());
    store_ = make_ride_store(std::move(*db));
  }

  const RideStore& store() const { return store_; }

  struct Made {
    std::int64_t id = 0;
    std::string uid;
  };

  // A ride, finished or still running, and what the upload made of it.
  Made add(bool finished, std::optional<std::int64_t> uploaded_at = std::nullopt,
           std::optional<std::string> refused = std::nullopt) {
    auto db = store_->lock();
    EXPECT_TRUE(db.has_value());
    auto id = insert_ride(**db, "Morning ride", 1'700'000'000, std::nullopt);
    EXPECT_TRUE(id.has_value());
    if (finished) {
      RideSummaryView totals;
      totals.duration_s = 60;
      EXPECT_TRUE(store_ride_summary(**db, *id, totals).has_value());
    }
    if (uploaded_at) {
      EXPECT_TRUE(set_uploaded_at(**db, *id, *uploaded_at).has_value());
    }
    if (refused) {
      EXPECT_TRUE(set_upload_refused(**db, *id, *refused).has_value());
    }
    auto ride = select_ride_by_id(**db, *id);
    EXPECT_TRUE(ride.has_value() && ride->has_value());
    return {*id, (*ride)->uid};
  }

  // A holder that fails while holding the lock leaves it poisoned.
  void poison() {
    try {
      auto db = store_->lock();
      throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
  }

 private:
  kestrun::testing::TempDir dir_{"rides"};
  RideStore store_;
};

// Test input as a JSON value.
inline wire::Value json(std::string_view text) {
  auto value = wire::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : wire::Value();
}

inline std::optional<std::string> contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Makes the next write of `target` fail: at its open (a directory where
// the temporary file goes) or at its rename (a non-empty directory at the
// target itself, which also makes the file unreadable).
enum class FailAt { open, rename };
inline void plant_failure(const fs::path& target, FailAt at) {
  if (at == FailAt::open) {
    fs::create_directories(fs::path(target.native() + ".tmp") / "in-the-way");
  } else {
    fs::remove(target);
    fs::create_directories(target / "in-the-way");
  }
}
inline void remove_failure(const fs::path& target) {
  fs::remove_all(fs::path(target.native() + ".tmp"));
  if (fs::is_directory(target)) fs::remove_all(target);
}

// The WARN and INFO events of one target, as "LEVEL message k=v k=v".
inline std::vector<std::string> events_of(const log::Capture& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const log::Record& record : capture.records()) {
    if (record.target != target) continue;
    std::string line = std::string(log::level_name(record.level)) + " " + record.message;
    for (const auto& [name, value] : record.fields) line += " " + name + "=" + record.field_text(name).value_or("?");
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace kestrun::client::testing
