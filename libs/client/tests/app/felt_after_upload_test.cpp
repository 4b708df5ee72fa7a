// The step after each upload pass in the application: the queued felt
// efforts of the signed-in rider go to the directory stand-in through the
// managed sign-in, and a failure is told once per pass.
#include <gtest/gtest.h>

#include "kestrun/client/app/upload_hook.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/sync/felt_effort.hpp"
#include "kestrun/identity/store.hpp"
#include "kestrun/runtime/log.hpp"
#include "sync/upload_testing.hpp"
#include "sync/training_doubles.hpp"

namespace kestrun::client {
namespace {

class FeltAfterUpload : public testing::UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    directory_url_ = std::make_unique<kestrun::testing::ScopedEnv>(std::string(DIRECTORY_URL_VARIABLE),
                                                                   standin().directory_url());
    sessions = std::make_shared<identity::FileSessionStore>(data.path() / "session.json");
    app.state().manage(std::make_shared<IdentityState>(sessions, OAuthSettings::for_origin(standin().signin_url()),
                                                       application_http()));
    app.state().manage(std::make_shared<RideSessionState>(store, data.path() / "kestrun-server",
                                                          data.path() / "workouts", DeviceSessionMaker{}));
    pending = std::make_shared<PendingFelt>(data.path() / FELT_PENDING_FILE_NAME);
    app.state().manage(pending);
  }
  void TearDown() override {
    // The variable is put back before the base fixture is taken down.
    directory_url_.reset();
    UploadFixture::TearDown();
  }

  void sign_in() {
    auto tokens = wire::parse_value(standin().tokens("u1"));
    ASSERT_TRUE(tokens.has_value());
    ASSERT_TRUE(sessions->save(identity::Wire{"u1", tokens->find("refresh_token")->as_string(), runtime::WallTime{}})
                    .has_value());
  }
  // A ride the directory has, with an answer waiting for it.
  std::string uploaded_ride_with_answer(std::string_view account) {
    const auto made = record(1'700'000'000);
    // The lock lasts until this function returns, so it is gone before a test runs the step.
    auto db = store->lock();
    EXPECT_TRUE(set_uploaded_at(**db, made.id, 1'700'000'100).has_value());
    pending->update(account, made.uid, "hard");
    return made.uid;
  }
  // Counts since the start of the test, not since the last call.
  std::size_t felt_requests() {
    std::size_t count = 0;
    for (const auto& item : requests()) count += item.find("path")->as_string() == "/v1/rides/felt" ? 1 : 0;
    return count;
  }

  kestrun::testing::TempDir data{"felt-after-upload"};
  std::unique_ptr<kestrun::testing::ScopedEnv> directory_url_;
  std::shared_ptr<identity::FileSessionStore> sessions;
  std::shared_ptr<PendingFelt> pending;
  webshell::AppHandle app;
};

TEST_F(FeltAfterUpload, SignedOutNothingIsSentOrLoggedAndTheQueueStays) {
  uploaded_ride_with_answer("");
  // Captured from Trace up, so the empty event list means that not even a detail message was
  // logged.
  log::Capture capture(log::Level::Trace);
  send_pending_felt_efforts(app);
  EXPECT_EQ(felt_requests(), 0u);
  EXPECT_TRUE(testing::events_of(capture, FELT_EFFORT_TARGET).empty());
  EXPECT_EQ(pending->snapshot().size(), 1u);
}

TEST_F(FeltAfterUpload, ASignedInRiderSendsTheQueueAndAFailureIsToldOnce) {
  sign_in();
  const std::string uid = uploaded_ride_with_answer("u1");
  answer("rides/felt", 503, R"({"error":{"reason":"unavailable","message":"down"}})");
  {
    // The inner block ends this capture before the second pass starts its own.
    log::Capture capture(log::Level::Info);
    send_pending_felt_efforts(app);
    EXPECT_EQ(testing::events_of(capture, FELT_EFFORT_TARGET),
              (std::vector<std::string>{"INFO felt efforts are kept for the next sign-in error=unreachable"}));
  }
  // One request for the pass: a 503 is not retried at once, and the answer stays queued.
  EXPECT_EQ(felt_requests(), 1u);
  EXPECT_EQ(pending->snapshot().size(), 1u);

  answer("rides/felt", 200, R"({"change":null,"recomputed":false})");
  log::Capture capture(log::Level::Info);
  send_pending_felt_efforts(app);
  // One failed and one successful request make 2; only the success empties the queue.
  EXPECT_EQ(felt_requests(), 2u);
  EXPECT_TRUE(pending->snapshot().empty());
  EXPECT_TRUE(testing::events_of(capture, FELT_EFFORT_TARGET).empty());
}

TEST_F(FeltAfterUpload, WithoutAManagedSignInTheStepDoesNothing) {
  // Hides nothing of the fixture but manages no state at all, unlike the app member.
  webshell::AppHandle bare;
  send_pending_felt_efforts(bare);
  const auto starts = application_session_starts(bare);
  // Both functions must be set even when the state is empty, since they are called without a
  // further check.
  ASSERT_TRUE(starts.upload_pass);
  ASSERT_TRUE(starts.resend_deletes);
  starts.upload_pass();     // no ride session: no thread
  starts.resend_deletes();  // no sign-in or queue: no thread
  EXPECT_EQ(felt_requests(), 0u);
}

}  // namespace
}  // namespace kestrun::client
