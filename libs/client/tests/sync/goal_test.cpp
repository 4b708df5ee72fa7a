// "goal-pending.json": the unsent goal, the set-goal and goal-state bodies
// against a scripted directory, broken files and failed writes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "kestrun/client/sync/goal.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/text.hpp"
#include "sync/training_doubles.hpp"

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;
using testing::contents;
using testing::events_of;
using testing::FailAt;
using testing::json;
using testing::plant_failure;
using testing::remove_failure;
using testing::ScriptedDirectory;

// Exercises PendingGoals, the store of goals not yet taken by the directory, and the set and flush
// calls built on it. Goals are keyed by account, with the empty key for one given while signed
// out. A goal is written to disk, sent without the lock held, and dropped when the directory takes
// or refuses it; otherwise it stays pending. A flush sends the kept goal first and asks for the
// current one only if that send was settled. The scripted directory replies from lists filled
// beforehand, so each test must queue its answers before the call.
constexpr std::string_view kTarget = "kestrun_client::goal";

// Leaves the goal absent for nullopt, which means "no goal chosen". The text "null" gives a
// present null value instead, and goal_set_body treats the two differently.
PendingGoal goal(std::optional<std::string_view> g, std::optional<std::string_view> availability = std::nullopt) {
  PendingGoal out;
  if (g) out.goal = json(*g);
  if (availability) out.availability = json(*availability);
  return out;
}

// The goal as the directory has it. Its set time tells it apart from a state built from an unsent
// goal, whose answered_at is null.
HeldGoal held() { return HeldGoal{true, json(R"({"kind":"event"})"), json("[1,0,1]"), 1'700'000'000}; }

class GoalTest : public ::testing::Test {
 protected:
  kestrun::testing::TempDir dir_{"goal"};
  fs::path path_ = dir_ / "goal-pending.json";
  log::Capture capture_{log::Level::Info};
  ScriptedDirectory directory_;

  // The accounts of the file, compact.
  std::string on_disk() const {
    // Reads the file afresh and not through PendingGoals, so a test sees what was written and not
    // what is in memory. Parsing also reorders the members: availability prints first here, though
    // the file has goal first.
    auto text = contents(path_);
    if (!text) return "no file";
    auto value = wire::parse_value(*text);
    if (!value || value->find("answers") == nullptr) return "unreadable";
    return wire::to_json_text(*value->find("answers"));
  }
  std::vector<std::string> events() const { return events_of(capture_, kTarget); }
};

TEST(GoalSetBody, Fields) {
  // An absent goal turns into none: true, while a present null is sent as "goal": null. Absent
  // availability is left out altogether.
  const std::vector<std::pair<PendingGoal, const char*>> cases = {
      {goal(R"({"kind":"fitness"})", R"({"days":3})"), R"({"availability":{"days":3},"goal":{"kind":"fitness"}})"},
      {goal(R"("ftp")"), R"({"goal":"ftp"})"},
      {goal(std::nullopt), R"({"none":true})"},
      {goal(std::nullopt, "[2]"), R"({"availability":[2],"none":true})"},
      {goal("null", "null"), R"({"availability":null,"goal":null})"},
  };
  for (const auto& [pending, body] : cases) EXPECT_EQ(wire::to_json_text(goal_set_body(pending)), body);
}

TEST(GoalReplies, Forms) {
  EXPECT_EQ(wire::to_json_text(AnswerStatus(GoalAnswered{json(R"({"weeks":2})")})),
            R"({"status":"answered","plan":{"weeks":2}})");
  EXPECT_EQ(wire::to_json_text(AnswerStatus(GoalPending{})), R"({"status":"pending"})");
  EXPECT_EQ(wire::to_json_text(GoalStatus(GoalState{true, json("\"none\""), json("null"), std::nullopt, true})),
            R"({"status":"state","answered":true,"goal":"none","availability":null,"answered_at":null,"pending":true})");
  EXPECT_EQ(wire::to_json_text(GoalStatus(GoalUnavailable{})), R"({"status":"unavailable"})");
}

TEST_F(GoalTest, TheGoalIsOnDiskBeforeItIsSent) {
  PendingGoals goals = load_pending_goals(dir_.path());
  EXPECT_EQ(goals.path(), path_);
  std::string seen_while_sending;
  // Runs in the middle of the send and notes what the file holds at that moment.
  directory_.while_sending_goal = [&] { seen_while_sending = on_disk(); };

  struct Case {
    const char* what;
    expected<SetAnswer, DirectoryError> answer;
    std::string reply;  // or the error
    std::string left;   // the file's answers after the call
  };
  // Only a reply that settles the goal empties the file. Being signed out at the directory counts
  // like being unreachable: the goal stays and the caller hears "pending".
  const std::vector<Case> cases = {
      {"nobody signed in", unexpected(testing::sign_in()), R"({"status":"pending"})",
       R"({"rider-a":{"availability":[1],"goal":"ftp"}})"},
      {"unreachable", unexpected(testing::unreachable()), R"({"status":"pending"})",
       R"({"rider-a":{"availability":[1],"goal":"ftp"}})"},
      {"taken", SetAnswer{5, json(R"({"weeks":4})")}, R"({"status":"answered","plan":{"weeks":4}})", "{}"},
      {"refused", unexpected(testing::refused("bad_goal")), "bad_goal", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    directory_.goal_sets.push_back(c.answer);
    directory_.calls.clear();
    // Each case sets the goal for the same account, so an entry left by the case before is
    // replaced and not added to.
    auto reply = goals.set(directory_, "rider-a", goal(R"("ftp")", "[1]"));
    EXPECT_EQ(reply ? wire::to_json_text(*reply) : reply.error(), c.reply);
    EXPECT_EQ(seen_while_sending, R"({"rider-a":{"availability":[1],"goal":"ftp"}})");
    EXPECT_EQ(directory_.calls, std::vector<std::string>{R"(goal/set {"availability":[1],"goal":"ftp"})"});
    EXPECT_EQ(on_disk(), c.left);
  }
  // Even the refusal logs nothing, because set returns it to the caller as an error.
  EXPECT_TRUE(events().empty());
}

TEST_F(GoalTest, ATakenGoalAlsoClearsTheSignedOutOne) {
  PendingGoals goals = load_pending_goals(dir_.path());
  directory_.goal_sets.push_back(unexpected(testing::unreachable()));
  EXPECT_EQ(wire::to_json_text(*goals.set(directory_, "", goal(std::nullopt))), R"({"status":"pending"})");
  directory_.goal_sets.push_back(unexpected(testing::sign_in()));
  goals.set(directory_, "rider-b", goal(R"("race")"));
  // The empty key holds a "no goal" answer, stored as two nulls. rider-b's goal sits beside it, as
  // each account has its own entry.
  EXPECT_EQ(on_disk(), R"({"":{"availability":null,"goal":null},"rider-b":{"availability":null,"goal":"race"}})");
  directory_.goal_sets.push_back(SetAnswer{1, json("null")});
  goals.set(directory_, "rider-a", goal(R"("ftp")"));
  // rider-a's success removed its own entry and the signed-out one. rider-b's stays, since it
  // belongs to another account.
  EXPECT_EQ(on_disk(), R"({"rider-b":{"availability":null,"goal":"race"}})");
}

TEST_F(GoalTest, GetFallsBackToTheSignedOutGoal) {
  PendingGoals goals = load_pending_goals(dir_.path());
  EXPECT_EQ(goals.get("rider-a"), std::nullopt);
  // keep only stores the goal; nothing is sent.
  goals.keep("", goal(R"("signed-out")"));
  EXPECT_EQ(goals.get("rider-a"), goal(R"("signed-out")"));
  goals.keep("rider-a", goal(R"("own")"));
  // An account's own goal wins over the signed-out one.
  EXPECT_EQ(goals.get("rider-a"), goal(R"("own")"));
  // The empty key first, each goal's members in their order.
  EXPECT_EQ(contents(path_),
            "{\n  \"format_version\": 1,\n  \"answers\": {\n    \"\": {\n      \"goal\": \"signed-out\",\n"
            "      \"availability\": null\n    },\n    \"rider-a\": {\n      \"goal\": \"own\",\n"
            "      \"availability\": null\n    }\n  }\n}");
  // rider-z has no entry, yet the clear still drops the signed-out goal, so rider-b below no
  // longer has a fallback.
  goals.clear("rider-z");
  EXPECT_EQ(goals.get("rider-a"), goal(R"("own")"));
  EXPECT_EQ(goals.get("rider-b"), std::nullopt);
  EXPECT_EQ(on_disk(), R"({"rider-a":{"availability":null,"goal":"own"}})");
}

TEST_F(GoalTest, GoalStateWithoutAnUnsentGoalAsksAndWritesNothing) {
  PendingGoals goals = load_pending_goals(dir_.path());
  directory_.goals.push_back(held());
  EXPECT_EQ(wire::to_json_text(flush_pending_goal(directory_, goals, "rider-a")),
            R"({"status":"state","answered":true,"goal":{"kind":"event"},"availability":[1,0,1],)"
            R"("answered_at":1700000000,"pending":false})");
  directory_.goals.push_back(unexpected(testing::unreachable()));
  // With nothing unsent to show, a failed fetch leaves no state to report.
  EXPECT_EQ(wire::to_json_text(flush_pending_goal(directory_, goals, "rider-a")), R"({"status":"unavailable"})");
  EXPECT_EQ(directory_.calls, (std::vector<std::string>{"goal", "goal"}));
  // Neither loading nor a flush without an unsent goal creates the file.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(GoalTest, GoalStateSendsTheUnsentGoalFirst) {
  struct Case {
    const char* what;
    std::optional<PendingGoal> own;
    expected<SetAnswer, DirectoryError> sent;
    std::optional<expected<HeldGoal, DirectoryError>> fetched;  // none: not asked
    std::string reply;
    std::string left;
    std::vector<std::string> logged;
  };
  const std::string held_reply =
      R"({"status":"state","answered":true,"goal":{"kind":"event"},"availability":[1,0,1],)"
      R"("answered_at":1700000000,"pending":false})";
  // A goal taken or refused is followed by a fetch, whose result decides the reply. When the send
  // is left open there is no fetch, and the reply is built from the unsent goal with pending true.
  // A refused goal is gone even if the fetch then fails, which leaves "unavailable" and an empty
  // file.
  const std::vector<Case> cases = {
      {"the directory is back", goal(R"("ftp")", "[3]"), SetAnswer{1, json("null")}, held(), held_reply, "{}", {}},
      {"still unreachable", goal(R"("ftp")", "[3]"), unexpected(testing::unreachable()), std::nullopt,
       R"({"status":"state","answered":true,"goal":"ftp","availability":[3],"answered_at":null,"pending":true})",
       R"({"rider-a":{"availability":[3],"goal":"ftp"}})", {}},
      {"no goal chosen, signed out at the directory", goal(std::nullopt), unexpected(testing::sign_in()), std::nullopt,
       R"({"status":"state","answered":true,"goal":"none","availability":null,"answered_at":null,"pending":true})",
       R"({"rider-a":{"availability":null,"goal":null}})", {}},
      {"refused, the goal fetched", goal(R"("ftp")"), unexpected(testing::refused("bad_goal")), held(), held_reply,
       "{}", {"WARN the directory refused a kept goal; dropping it reason=bad_goal"}},
      {"refused, the goal not to be had", goal(R"("ftp")"), unexpected(testing::refused("bad_goal")),
       unexpected(testing::unreachable()), R"({"status":"unavailable"})", "{}",
       {"WARN the directory refused a kept goal; dropping it reason=bad_goal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from no file, so a goal left pending by the case before is not loaded
    // again.
    fs::remove(path_);
    PendingGoals goals = load_pending_goals(dir_.path());
    if (c.own) goals.keep("rider-a", *c.own);
    directory_.calls.clear();
    capture_.clear();
    directory_.goal_sets.push_back(c.sent);
    if (c.fetched) directory_.goals.push_back(*c.fetched);
    EXPECT_EQ(wire::to_json_text(flush_pending_goal(directory_, goals, "rider-a")), c.reply);
    // One call for the send, and a second only where a fetch is expected.
    EXPECT_EQ(directory_.calls.size(), c.fetched ? 2u : 1u);
    EXPECT_EQ(on_disk(), c.left);
    EXPECT_EQ(events(), c.logged);
  }
}

// The goal given while signed out goes out for the first signed-in account
// without a goal of its own, and is dropped with that account's.
TEST_F(GoalTest, TheSignedOutGoalIsSentForTheFirstAccountWithoutItsOwn) {
  PendingGoals goals = load_pending_goals(dir_.path());
  // Both goals are kept without being sent, so the first flush finds the signed-out goal next to
  // rider-b's own.
  goals.keep("", goal(R"("signed-out")"));
  goals.keep("rider-b", goal(R"("own")"));

  directory_.goal_sets.push_back(SetAnswer{1, json("null")});
  directory_.goals.push_back(held());
  flush_pending_goal(directory_, goals, "rider-b");
  directory_.goal_sets.push_back(SetAnswer{1, json("null")});
  directory_.goals.push_back(held());
  flush_pending_goal(directory_, goals, "rider-c");
  // rider-b's own goal went, and took the signed-out one with it.
  EXPECT_EQ(directory_.calls, (std::vector<std::string>{R"(goal/set {"goal":"own"})", "goal", "goal"}));
  EXPECT_EQ(on_disk(), "{}");

  // Kept anew, this time with no other goal in the store, so rider-c's flush falls back to it.
  goals.keep("", goal(R"("signed-out")"));
  directory_.calls.clear();
  directory_.goal_sets.push_back(SetAnswer{1, json("null")});
  directory_.goals.push_back(held());
  flush_pending_goal(directory_, goals, "rider-c");
  EXPECT_EQ(directory_.calls, (std::vector<std::string>{R"(goal/set {"goal":"signed-out"})", "goal"}));
  EXPECT_EQ(on_disk(), "{}");
}

TEST_F(GoalTest, NoLockIsHeldWhileTheGoalIsSent) {
  PendingGoals goals = load_pending_goals(dir_.path());
  std::optional<PendingGoal> seen;
  bool answered = false;
  directory_.while_sending_goal = [&] {
    // The get has to run on another thread: a lock held by the sending thread would keep it
    // waiting, which is what the test looks for.
    auto other = std::async(std::launch::async, [&] { return goals.get("rider-a"); });
    // Answers at once unless the set still held the lock.
    answered = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    seen = other.get();
  };
  directory_.goal_sets.push_back(unexpected(testing::unreachable()));
  goals.set(directory_, "rider-a", goal(R"("ftp")"));
  EXPECT_TRUE(answered);
  // The new goal is already visible during the send, so it was stored in memory before the
  // directory was asked.
  EXPECT_EQ(seen, goal(R"("ftp")"));
}

TEST_F(GoalTest, BrokenFiles) {
  const std::string corrupt = "WARN unsent goal corrupt or in another format; none is pending path=" + path_.string();
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> logged;
    const char* read;  // the map read, compact
  };
  // A fault in the format rejects the file as a whole, even when just one goal in it has a doubled
  // key. Missing members, nulls and an unknown member such as "x" are accepted without a warning.
  // A goal of 0 is kept as a value and not read as absent.
  const std::vector<Case> cases = {
      {"no answers", R"({"format_version":1})", {corrupt}, "{}"},
      {"answers not a map", R"({"format_version":1,"answers":[]})", {corrupt}, "{}"},
      {"version 2", R"({"format_version":2,"answers":{}})", {corrupt}, "{}"},
      {"no version", R"({"answers":{}})", {corrupt}, "{}"},
      {"a doubled key", R"({"format_version":1,"answers":{"a":{"goal":1,"goal":2}}})", {corrupt}, "{}"},
      {"trailing junk", R"({"format_version":1,"answers":{}} ])", {corrupt}, "{}"},
      {"missing or null members read absent",
       R"({"format_version":1,"answers":{"a":{},"b":{"goal":null,"availability":null},"c":{"goal":0,"x":1}}})",
       {},
       R"({"a":{"goal":null,"availability":null},"b":{"goal":null,"availability":null},)"
       R"("c":{"goal":0,"availability":null}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("goal-pending.json", c.bytes);
    capture_.clear();
    PendingGoals goals = load_pending_goals(dir_.path());
    EXPECT_EQ(events(), c.logged);
    // Loading leaves a rejected file as it was; its bytes last until the next write.
    EXPECT_EQ(contents(path_), c.bytes);
    // The state read, through the next write.
    goals.clear("nobody");
    // Clearing an unknown account writes the file all the same, so a corrupt one is now a valid
    // file with no goals.
    auto read = wire::read_state_file<PendingFile>(path_);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(wire::to_json_text(read->answers), c.read);
  }
  fs::remove(path_);
  capture_.clear();
  PendingGoals missing = load_pending_goals(dir_.path());
  // A missing file is the normal first start and is not worth a warning.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(missing.get(""), std::nullopt);
  // A directory in the file's place makes the read itself fail, which is logged as unreadable and
  // with the system's error, not as corrupt.
  fs::create_directory(path_);
  PendingGoals unreadable = load_pending_goals(dir_.path());
  EXPECT_EQ(events(), std::vector<std::string>{"WARN unsent goal unreadable; none is pending path=" + path_.string() +
                                               " error=Is a directory"});
}

TEST_F(GoalTest, AFailedWriteKeepsTheGoalInMemory) {
  PendingGoals goals = load_pending_goals(dir_.path());
  // Covers a write that fails at the open and one that fails at the final rename.
  for (FailAt at : {FailAt::open, FailAt::rename}) {
    plant_failure(path_, at);
    capture_.clear();
    directory_.goal_sets.push_back(unexpected(testing::unreachable()));
    // A failed write does not fail the call: the goal is still sent, and the reply depends on the
    // directory alone.
    EXPECT_EQ(wire::to_json_text(*goals.set(directory_, "rider-a", goal(R"("ftp")"))), R"({"status":"pending"})");
    const auto logged = events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("WARN could not keep the unsent goal path=" + path_.string() +
                                      " error=could not "))
        << logged[0];
    EXPECT_EQ(goals.get("rider-a"), goal(R"("ftp")"));
    remove_failure(path_);
  }
  // Each write holds the whole map, so clearing another account, with the path usable again, also
  // puts rider-a's goal on disk.
  goals.clear("rider-b");
  EXPECT_EQ(on_disk(), R"({"rider-a":{"availability":null,"goal":"ftp"}})");
}

}  // namespace
}  // namespace kestrun::client
