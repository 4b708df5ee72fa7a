// The ride-progress, plan, pending-FTP and FTP-answer commands over the
// kept stores and the services stand-in.
#include <gtest/gtest.h>

#include "kestrun/client/sync/training_services.hpp"
#include "kestrun/client/sync/ftp_pending.hpp"
#include "kestrun/client/sync/training_progress.hpp"
#include "sync/training_doubles.hpp"
#include "online/training_testing.hpp"

namespace kestrun::client {
namespace {

using testing::file_text;
using testing::json;

constexpr std::string_view kTrainingCommandsDown = R"({"error":{"reason":"unavailable","message":"down for a moment"}})";

class TrainingCommands : public testing::TrainingFixture {
 protected:
  // Each test starts signed in as u1; a test that needs another account, or none, changes
  // `sessions` itself.
  void SetUp() override {
    TrainingFixture::SetUp();
    sessions.sign_in("u1");
  }
};

TEST_F(TrainingCommands, RideProgressIsReadyOnceTheUploadsAnswerIsKept) {
  testing::Rides rides;
  KeptAnswers answers;
  load_kept_answers(answers, data.path(), KEPT_ANSWERS_FILE_NAME);
  const auto waiting = rides.add(true);
  const auto running = rides.add(false);
  const auto refused = rides.add(true, std::nullopt, "duplicate");
  // Folds a status and an error into one string, so an unknown ride can be checked the same way as
  // a known one.
  const auto text = [&](std::int64_t id) {
    auto status = ride_progress(rides.store(), answers, id);
    return status ? wire::to_json_text(*status) : status.error();
  };
  EXPECT_EQ(text(waiting.id), R"({"status":"pending"})");
  EXPECT_EQ(text(running.id), R"({"status":"none"})");
  EXPECT_EQ(text(refused.id), R"({"status":"none"})");
  EXPECT_EQ(text(42), "no ride 42");

  // What the upload worker does with the directory's reply.
  answers.keep(waiting.uid, UploadAnswer::from_reply(json(R"({"progress":{"xp":3},"analysis":"fine","other":1})")));
  // The ride itself was not touched: the kept answer alone turns pending into ready. Only three
  // fields survive from the reply, so `other` is gone and the absent `ftp_update` shows as null.
  EXPECT_EQ(text(waiting.id), R"({"status":"ready","progress":{"xp":3},"ftp_update":null,"analysis":"fine"})");
  EXPECT_TRUE(requests().empty());
}

TEST_F(TrainingCommands, ThePlanIsTheDirectorysOrTheKeptOneWhenItCannotBeAsked) {
  PlanCache plans;
  load_kept_answers(plans, data.path(), PLAN_STATE_FILE_NAME);
  // Both links share one cache, so what the reachable one keeps is what the unreachable one can
  // fall back on.
  LinkedTraining reachable(real_link(), rt);
  LinkedTraining unreachable(down_link(), rt);

  answer("plan", 200, R"({"weeks":[1,2]})");
  answer("levels", 200, R"({"levels":{"tempo":2.5}})");
  EXPECT_EQ(wire::to_json_text(plan_state(sessions, reachable, plans)),
            R"({"status":"ready","plan":{"weeks":[1,2]},"levels":{"tempo":2.5},"cached":false})");
  // The file names the account, because a kept plan belongs to one rider.
  EXPECT_NE(file_text(data / "plan-state.json").value_or("").find("\"u1\""), std::string::npos);

  EXPECT_EQ(wire::to_json_text(plan_state(sessions, unreachable, plans)),
            R"({"status":"ready","plan":{"weeks":[1,2]},"levels":{"tempo":2.5},"cached":true})");
  // The cache still holds u1's plan here, but u2 must not be given it.
  sessions.sign_in("u2");
  EXPECT_EQ(wire::to_json_text(plan_state(sessions, unreachable, plans)), R"({"status":"unavailable"})");

  // Neither case below may add a request. Being signed out and having unreadable sessions both
  // leave no account to ask for, so even u1's kept plan is not shown.
  const std::size_t asked = requests().size();
  sessions.kept.reset();
  EXPECT_EQ(wire::to_json_text(plan_state(sessions, reachable, plans)), R"({"status":"unavailable"})");
  sessions.sign_in("u1");
  sessions.broken = true;
  EXPECT_EQ(wire::to_json_text(plan_state(sessions, reachable, plans)), R"({"status":"unavailable"})");
  EXPECT_EQ(requests().size(), asked);
}

TEST_F(TrainingCommands, PendingFtpIsAskedOnlyWhenSignedIn) {
  LinkedFtpPending reachable(real_link(), rt);
  // The link is reachable, so the empty request list that follows is due to the missing sign-in
  // and not to a failed connection.
  sessions.kept.reset();
  EXPECT_EQ(wire::to_json_text(ftp_pending(sessions, reachable)), R"({"status":"unavailable"})");
  EXPECT_TRUE(requests().empty());

  sessions.sign_in("u1");
  answer("ftp/pending", 200, R"({"update":null})");
  EXPECT_EQ(wire::to_json_text(ftp_pending(sessions, reachable)), R"({"status":"ready","update":null})");
  answer("ftp/pending", 200, R"({"update":{"id":7,"ftp_w":270}})");
  EXPECT_EQ(wire::to_json_text(ftp_pending(sessions, reachable)),
            R"({"status":"ready","update":{"ftp_w":270,"id":7}})");
  // Neither the signed-out call nor the successful ones log anything, so the single event checked
  // below must come from the 503 reply.
  EXPECT_TRUE(events("kestrun_client::ftp_pending").empty());

  answer("ftp/pending", 503, kTrainingCommandsDown);
  EXPECT_EQ(wire::to_json_text(ftp_pending(sessions, reachable)), R"({"status":"unavailable"})");
  auto logged = events("kestrun_client::ftp_pending");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]->level, log::Level::Info);
  EXPECT_EQ(logged[0]->message, "the pending FTP update could not be asked");
  EXPECT_EQ(logged[0]->field_text("denied"), "down for a moment");
}

TEST_F(TrainingCommands, AnsweringOfferSevenClearsOnlyTheOffersWhoseIdIsTheInteger7) {
  KeptAnswers answers;
  load_kept_answers(answers, data.path(), KEPT_ANSWERS_FILE_NAME);
  // Four spellings around the same number. Only the JSON integer 7 matches; 7.0 and "7" are
  // different ids.
  const std::vector<std::pair<std::string, std::string>> offers = {
      {"r-int", R"({"id":7})"}, {"r-float", R"({"id":7.0})"}, {"r-text", R"({"id":"7"})"}, {"r-other", R"({"id":8})"}};
  for (const auto& [uid, offer] : offers) {
    answers.keep(uid, UploadAnswer{std::nullopt, json(offer), wire::Value()});
  }
  LinkedTraining training(real_link(), rt);

  // The answer word is case sensitive and is checked before anything is sent.
  auto used = answer_ftp_update(training, answers, 7, "Used");
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error(), "Used is not an answer to an FTP update");
  EXPECT_TRUE(requests().empty());

  auto kept = answer_ftp_update(training, answers, 7, "kept");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->answer, "kept");
  EXPECT_EQ(fields_of("ftp/answer"), R"({"answer":"kept","id":7})");
  // Only the offer is cleared; the ride's kept answer can still be looked up.
  EXPECT_FALSE(kept_answer_lookup(answers, "r-int")->ftp_update.has_value());
  for (const char* uid : {"r-float", "r-text", "r-other"}) {
    EXPECT_TRUE(kept_answer_lookup(answers, uid)->ftp_update.has_value()) << uid;
  }

  // Signed out at the directory: its code, and nothing changes.
  identity.failure = DirectoryError::sign_in();
  // Offer 8 is the one r-other carries, so a success would have cleared it. That it is still there
  // shows that a failed call leaves the kept answers alone.
  auto signed_out = answer_ftp_update(training, answers, 8, "used");
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error(), "not_signed_in");
  EXPECT_TRUE(kept_answer_lookup(answers, "r-other")->ftp_update.has_value());
}

}  // namespace
}  // namespace kestrun::client
