// The set-goal and goal-state commands over the unsent goals and the
// services stand-in, signed in and signed out.
#include <gtest/gtest.h>

#include "kestrun/client/sync/training_services.hpp"
#include "kestrun/client/sync/goal.hpp"
#include "sync/training_doubles.hpp"
#include "online/training_testing.hpp"

namespace kestrun::client {
namespace {

using testing::file_text;
using testing::json;

// Drives set_goal and goal_state through a linked training service, with the unsent goals kept in
// a file under the fixture's data directory. Each call builds its own link, up or down, while the
// sessions and the unsent goals last for the whole test. A goal set while the link is down is
// therefore still there for the next call, which sends it before asking for the state.
class GoalCommands : public testing::TrainingFixture {
 protected:
  void SetUp() override {
    TrainingFixture::SetUp();
    sessions.sign_in("u1");
  }
  std::string set(std::optional<std::string_view> goal, std::optional<bool> none,
                  std::optional<std::string_view> availability, bool reachable = true) {
    LinkedTraining directory(reachable ? real_link() : down_link(), rt);
    // Keeps an argument that was not given (nullopt) apart from the JSON text "null", which
    // becomes a null value.
    auto value = [](std::optional<std::string_view> text) -> std::optional<wire::Value> {
      if (!text) return std::nullopt;
      return json(*text);
    };
    auto answer = set_goal(sessions, directory, goals, value(goal), none, value(availability));
    return answer ? wire::to_json_text(*answer) : "error: " + answer.error();
  }
  std::string state(bool reachable = true) {
    LinkedTraining directory(reachable ? real_link() : down_link(), rt);
    return wire::to_json_text(goal_state(sessions, directory, goals));
  }
  // The file's unsent goals, as compact JSON.
  std::string kept() {
    auto text = file_text(data / "goal-pending.json");
    // "no file" means nothing was ever written, while "{}" means a goal was kept and then dropped.
    if (!text) return "no file";
    auto value = wire::parse_value(*text);
    return value ? wire::to_json_text(*value->find("answers")) : "unparsable";
  }

  PendingGoals goals = load_pending_goals(data.path());
};

TEST_F(GoalCommands, NeitherAGoalNorNoneKeepsAndSendsNothing) {
  // A null goal counts as no goal, and so does none: false below; availability alone is not enough
  // either.
  EXPECT_EQ(set("null", std::nullopt, "null"), "error: give a goal, or none: true");
  EXPECT_EQ(set(std::nullopt, false, R"({"days":3})"), "error: give a goal, or none: true");
  EXPECT_EQ(kept(), "no file");
  EXPECT_TRUE(requests().empty());
}

TEST_F(GoalCommands, NoneTrueSendsNoneAndNoGoal) {
  // none: true wins over the goal given with it, while the availability is still sent.
  EXPECT_EQ(set(R"({"event":"gran fondo"})", true, R"({"days":3})"), R"({"status":"answered","plan":null})");
  EXPECT_EQ(fields_of("goal/set"), R"({"availability":{"days":3},"none":true})");
  EXPECT_EQ(kept(), "{}");
}

TEST_F(GoalCommands, AGoalKeptWhileUnreachableIsShownThenSentBeforeTheGoalIsAsked) {
  EXPECT_EQ(set(R"({"event":"gran fondo"})", std::nullopt, "null", false), R"({"status":"pending"})");
  EXPECT_EQ(kept(), R"({"u1":{"availability":null,"goal":{"event":"gran fondo"}}})");
  // With the link down the state is built from the kept goal. It has no answered_at, and pending
  // marks it as unsent.
  EXPECT_EQ(state(false),
            R"({"status":"state","answered":true,"goal":{"event":"gran fondo"},"availability":null,)"
            R"("answered_at":null,"pending":true})");
  EXPECT_TRUE(requests().empty());

  const std::string now = state();
  // The set goes first, so the state fetched after it already reflects the kept goal.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/goal/set", "/v1/goal"}));
  // The null availability given earlier is left out of the body, not sent as null.
  EXPECT_EQ(fields_of("goal/set"), R"({"goal":{"event":"gran fondo"}})");
  EXPECT_TRUE(now.starts_with(R"({"status":"state","answered":true,"goal":{"event":"gran fondo"},)")) << now;
  EXPECT_TRUE(now.ends_with(R"("pending":false})")) << now;
  EXPECT_EQ(kept(), "{}");
}

TEST_F(GoalCommands, ARefusedKeptGoalIsDroppedWithAWarning) {
  ASSERT_EQ(set(R"({"event":"tour"})", std::nullopt, std::nullopt, false), R"({"status":"pending"})");
  answer("goal/set", 400, R"({"error":{"reason":"goal_rejected","message":"Not a goal."}})");
  // A rider who never set one (the stand-in otherwise holds a seeded goal).
  answer("goal", 200, R"({"answered":false,"availability":null,"goal":null})");
  // The refusal is not returned to the caller: the state is what the directory holds, and the log
  // carries the reason.
  EXPECT_EQ(state(), R"({"status":"state","answered":false,"goal":null,"availability":null,)"
                     R"("answered_at":null,"pending":false})");
  auto logged = events("kestrun_client::goal");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]->level, log::Level::Warn);
  EXPECT_EQ(logged[0]->message, "the directory refused a kept goal; dropping it");
  EXPECT_EQ(logged[0]->field_text("reason"), "goal_rejected");
  EXPECT_EQ(kept(), "{}");
}

TEST_F(GoalCommands, AKeptNoGoalShowsAsNone) {
  ASSERT_EQ(set(std::nullopt, true, std::nullopt, false), R"({"status":"pending"})");
  // A kept "no goal" reads as the string "none", since a null goal is what an unanswered state
  // shows.
  EXPECT_EQ(state(false), R"({"status":"state","answered":true,"goal":"none","availability":null,)"
                          R"("answered_at":null,"pending":true})");
}

TEST_F(GoalCommands, AGoalSetSignedOutIsSentForTheFirstAccountThatAsks) {
  // Signed out: the kept sign-in is gone and no ID token can be had.
  sessions.kept.reset();
  identity.failure = DirectoryError::sign_in();
  EXPECT_EQ(set(R"({"event":"tour"})", std::nullopt, R"({"days":4})"), R"({"status":"pending"})");
  // Without an account the goal is kept under the empty key.
  EXPECT_EQ(kept(), R"({"":{"availability":{"days":4},"goal":{"event":"tour"}}})");
  // The kept goal is not shown here: with nobody signed in there is no account to answer for.
  EXPECT_EQ(state(), R"({"status":"unavailable"})");
  EXPECT_TRUE(requests().empty());

  sessions.sign_in("u1");
  identity.failure.reset();
  const std::string now = state();
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/goal/set", "/v1/goal"}));
  // u1 has no goal of its own, so the one under the empty key is sent in its name, availability
  // included.
  EXPECT_EQ(fields_of("goal/set"), R"({"availability":{"days":4},"goal":{"event":"tour"}})");
  EXPECT_TRUE(now.ends_with(R"("pending":false})")) << now;
  EXPECT_EQ(kept(), "{}");
}

}  // namespace
}  // namespace kestrun::client
