// The felt-effort queue and its command against the directory stand-in:
// answers kept until their ride is uploaded, sent by the step after each
// upload pass, and the queue's file.
#include <gtest/gtest.h>

#include <fstream>

#include "kestrun/client/sync/training_services.hpp"
#include "kestrun/client/sync/felt_effort.hpp"
#include "kestrun/identity/store.hpp"
#include "kestrun/runtime/log.hpp"
#include "sync/upload_testing.hpp"
#include "sync/training_doubles.hpp"

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;

class FeltQueueTest : public testing::UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    training.emplace(DirectoryLink{identity, standin().directory_url() + "/v1/session", http_()}, requests_);
    // The step after each upload thread, for whoever is signed in.
    felt_step = [this] {
      // Reading the sign-in again on each run lets a test sign in between two passes. A failed
      // load and an empty one both end the step quietly, without counting as a failure.
      auto kept = identity::load_kept_session(sessions);
      if (!kept || !*kept) return;
      auto posted = post_pending_felt_efforts(pending, store, **kept, *training);
      if (!posted) ++felt_failures;
    };
  }
  // Uses the clock of requests_, the same runtime that training is given, so the link and the
  // service keep the same time.
  transport::HttpRuntime http_() { return {&requests_.clock(), pool.get_executor()}; }

  // Writes the session file that both answer_it and the upload step read, so it takes effect for
  // the next call of either.
  void sign_in() { ASSERT_TRUE(sessions.save(identity::Wire{"u1", "refresh-1", runtime::WallTime{}}).has_value()); }

  // Folds both results into one string: the view as JSON, or the bare error text. A test can then
  // compare either one directly.
  std::string answer_it(std::int64_t ride_id, std::string_view felt) {
    auto view = answer_felt_effort(store, sessions, pending, *training, ride_id, felt);
    return view ? wire::to_json_text(*view) : view.error();
  }
  std::string queued() { return wire::to_json_text(pending.snapshot()); }
  std::vector<std::string> felt_requests() {
    std::vector<std::string> out;
    for (const auto& item : requests()) {
      // Upload passes send other requests too, so these are skipped. What remains is one "uid
      // word" text for each felt effort sent, in order.
      if (item.find("path")->as_string() != "/v1/rides/felt") continue;
      auto body = wire::parse_value(item.find("body")->as_string());
      out.push_back(body->find("uid")->as_string() + " " + body->find("felt")->as_string());
    }
    return out;
  }
  // One upload thread to its end.
  void upload_pass() {
    kick();
    // A failed ASSERT here leaves only this helper and not the calling test, which then goes on
    // with its own checks.
    ASSERT_TRUE(settle());
  }

  // Declared ahead of sessions and pending because members are built in order and both of those
  // take their paths from it.
  kestrun::testing::TempDir data{"felt"};
  identity::FileSessionStore sessions{data.path() / "session.json"};
  PendingFelt pending{data.path() / FELT_PENDING_FILE_NAME};
  std::optional<LinkedTraining> training;
  // Atomic, so that a step running on another thread can add to it while the test reads it.
  std::atomic<int> felt_failures = 0;
};

TEST_F(FeltQueueTest, AWrongWordOrAnUnknownRideQueuesNothing) {
  sign_in();
  const auto made = record(1'700'000'000);
  // The words are matched with their case, so "Hard" is refused although "hard" is valid. Both
  // refusals come before anything is queued or sent.
  EXPECT_EQ(answer_it(made.id, "Hard"), "Hard is not a felt effort");
  EXPECT_EQ(answer_it(42, "hard"), "no ride 42");
  EXPECT_EQ(queued(), "[]");
  EXPECT_TRUE(felt_requests().empty());
}

TEST_F(FeltQueueTest, AnAnswerWaitsForItsRidesUploadAndTheLaterWordCounts) {
  sign_in();
  const auto made = record(1'700'000'000);
  EXPECT_EQ(answer_it(made.id, "easy"), R"({"status":"pending"})");
  // A second answer for the same ride replaces the first, so the queue holds one entry and the
  // upload pass sends "hard" alone.
  EXPECT_EQ(answer_it(made.id, "hard"), R"({"status":"pending"})");
  EXPECT_EQ(queued(), R"([{"sub":"u1","uid":")" + made.uid + R"(","felt":"hard"}])");
  EXPECT_TRUE(felt_requests().empty());

  upload_pass();
  EXPECT_EQ(felt_requests(), (std::vector<std::string>{made.uid + " hard"}));
  EXPECT_EQ(queued(), "[]");
}

TEST_F(FeltQueueTest, AnUploadedRideIsAnsweredAtOnce) {
  sign_in();
  const auto made = record(1'700'000'000);
  // The ride is uploaded before any answer is given, so the queue is empty during this pass and
  // the answer below can go straight to the directory.
  upload_pass();
  answer("rides/felt", 200,
         R"({"change":{"focus":"threshold","from":3.5,"to":3.8,"reason":"felt"},"recomputed":true})");
  EXPECT_EQ(answer_it(made.id, "very_hard"), R"({"status":"answered","change":{"focus":"threshold","from":3.5,)"
                                             R"("to":3.8,"reason":"felt"},"recomputed":true})");
  EXPECT_EQ(queued(), "[]");
}

TEST_F(FeltQueueTest, AnAnswerGivenSignedOutIsSentForTheNextAccount) {
  const auto made = record(1'700'000'000);
  EXPECT_EQ(answer_it(made.id, "moderate"), R"({"status":"pending"})");
  // An empty sub marks an answer given with nobody signed in. The step for u1 later takes such an
  // entry as its own, which is how the answer reaches the account that signs in next.
  EXPECT_EQ(queued(), R"([{"sub":"","uid":")" + made.uid + R"(","felt":"moderate"}])");
  // Signed out, the step sends nothing.
  upload_pass();
  EXPECT_TRUE(felt_requests().empty());

  sign_in();
  upload_pass();
  EXPECT_EQ(felt_requests(), (std::vector<std::string>{made.uid + " moderate"}));
  EXPECT_EQ(queued(), "[]");
}

TEST_F(FeltQueueTest, ARefusalDropsTheAnswerAndUnreachableKeepsIt) {
  sign_in();
  log::Capture capture(log::Level::Warn);
  const auto made = record(1'700'000'000);
  upload_pass();
  // A refusal gives the caller the reason, "too_late", and not the message. It is final, so
  // nothing stays in the queue.
  answer("rides/felt", 400, R"({"error":{"reason":"too_late","message":"That ride is too old."}})");
  EXPECT_EQ(answer_it(made.id, "easy"), "too_late");
  EXPECT_EQ(queued(), "[]");

  // A 503 counts as unreachable: the caller sees "pending", as if the ride were not uploaded yet,
  // and the answer is queued for a later step.
  answer("rides/felt", 503, R"({"error":{"reason":"unavailable","message":"down"}})");
  EXPECT_EQ(answer_it(made.id, "easy"), R"({"status":"pending"})");
  EXPECT_EQ(queued(), R"([{"sub":"u1","uid":")" + made.uid + R"(","felt":"easy"}])");

  // The step: unreachable keeps it, a refusal drops it with its event.
  answer("rides/felt", 503, R"({"error":{"reason":"unavailable","message":"down"}})");
  // Nothing new was recorded since the last pass, yet the step still runs, so a waiting answer is
  // tried again without another ride.
  upload_pass();
  EXPECT_EQ(felt_failures.load(), 1);
  EXPECT_EQ(pending.snapshot().size(), 1u);
  answer("rides/felt", 400, R"({"error":{"reason":"too_late","message":"That ride is too old."}})");
  upload_pass();
  EXPECT_EQ(queued(), "[]");
  // The capture has been open since the start of the test, so the single event also shows that the
  // refusal given directly to the caller left none, and neither did the two 503 replies.
  EXPECT_EQ(testing::events_of(capture, FELT_EFFORT_TARGET),
            (std::vector<std::string>{"WARN the directory refused a felt effort; dropping it reason=too_late"}));
}

TEST(PendingFeltFile, AnswersSurviveAFreshLoadAndABadFileIsSetAside) {
  kestrun::testing::TempDir dir{"felt-file"};
  const fs::path path = dir.path() / FELT_PENDING_FILE_NAME;
  {
    // The inner scope ends this queue before the file is loaded again, so what is read below can
    // only have come from the file.
    PendingFelt pending = load_pending_felt(dir.path());
    pending.update("u1", "ride-a", "easy");
    pending.update("", "ride-b", "hard");
    pending.update("u1", "ride-c", "all_out");
    // Answering ride-a again changes its word in place: it stays ahead of ride-c in the expected
    // text.
    pending.update("u1", "ride-a", "moderate");
    // Removing for u1 takes the signed-out answer of the ride too.
    pending.update("u1", "ride-b");
  }
  EXPECT_EQ(wire::to_json_text(load_pending_felt(dir.path()).snapshot()),
            R"([{"sub":"u1","uid":"ride-a","felt":"moderate"},{"sub":"u1","uid":"ride-c","felt":"all_out"}])");

  // The bodies are another format version, an answer with a repeated key, an answer without a uid,
  // and text that is not JSON. One bad answer is enough to reject the whole file.
  for (const char* bad : {R"({"format_version":2,"answers":[]})",
                          R"({"format_version":1,"answers":[{"sub":"u1","uid":"a","uid":"b","felt":"easy"}]})",
                          R"({"format_version":1,"answers":[{"sub":"u1","felt":"easy"}]})", "not json"}) {
    SCOPED_TRACE(bad);
    // The stream is a temporary, so it is closed at the end of this statement and the text is on
    // disk before the load.
    std::ofstream(path) << bad;
    log::Capture capture(log::Level::Warn);
    PendingFelt pending = load_pending_felt(dir.path());
    EXPECT_EQ(testing::events_of(capture, FELT_EFFORT_TARGET),
              (std::vector<std::string>{"WARN unsent felt efforts corrupt or in another format; none are pending path=" +
                                        path.string()}));
    EXPECT_TRUE(pending.snapshot().empty());
    // Loading leaves the unreadable file as it was. It is replaced by the next update, after which
    // a fresh load finds just the one new answer.
    EXPECT_EQ(testing::contents(path), bad);
    pending.update("u2", "ride-d", "hard");
    EXPECT_EQ(load_pending_felt(dir.path()).snapshot().size(), 1u);
  }
}

}  // namespace
}  // namespace kestrun::client
