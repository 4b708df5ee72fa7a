// begin_sign_in through the sign-in stand-in and the browser stand-in:
// the new status, the window raised or not, one sign-in at a time.
#include <gtest/gtest.h>

#include "kestrun/client/online/identity_commands.hpp"
#include "kestrun/testing/browser_standin.hpp"
#include "online/session_testing.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using testing::RaiseCounter;
using testing::SessionFixture;

class BeginSignIn : public SessionFixture {};

// How many addresses the browser stand-in was given; each also logs what
// became of its visit, when that comes.
std::size_t opened(const kestrun::testing::BrowserStandIn& browser) {
  std::size_t n = 0;
  for (const auto& line : browser.lines()) n += line.starts_with(R"({"opened")");
  return n;
}

TEST_F(BeginSignIn, ASignInAnswersTheNewStatusAndRaisesTheWindow) {
  kestrun::testing::BrowserStandIn browser;
  RaiseCounter window;
  const auto started = clock.wall_now();
  auto view = drive(begin_sign_in(window, *state));
  EXPECT_EQ(view_json(view), R"({"state":"signed_in","alias":"rider-u1"})");
  EXPECT_EQ(window.raised, 1);
  ASSERT_EQ(store.use_count(), 2);  // the status read after it gave its share of the store back
  ASSERT_TRUE(store->kept.has_value());
  secrets.push_back(store->kept->refresh_token);
  EXPECT_EQ(store->kept->verified_at, started);

  // A refused exchange: the window comes back and the text is the answer.
  standin().script(
      R"({"service":"signin","path":"/oauth/token","body":{"access_token":"at-2","id_token":"h.eyJzdWIiOiJ1MiJ9.s"}})");
  secrets.push_back("at-2");
  auto refused = drive(begin_sign_in(window, *state));
  EXPECT_EQ(view_json(refused), "error: the issuer granted no offline access, so this sign-in could not be kept");
  EXPECT_EQ(window.raised, 2);
  EXPECT_EQ(store->kept->sub, "u1");
}

TEST_F(BeginSignIn, ACancelAnswersTheEarlierStatusWithoutRaisingTheWindow) {
  // A browser that never comes back.
  kestrun::testing::ScopedEnv elsewhere(std::string(SIGNIN_URL_VARIABLE), standin().signin_url() + "/never");
  kestrun::testing::BrowserStandIn browser;
  RaiseCounter window;
  store->kept = identity::Wire{"u0", "rt-earlier", clock.wall_now()};
  secrets = {"rt-earlier"};

  cancel_sign_in(*state);  // before the sign-in: forgotten by it
  auto view = drive(begin_sign_in(window, *state), [&] {
    if (opened(browser) > 0) cancel_sign_in(*state);
  });
  EXPECT_EQ(view_json(view), R"({"state":"signed_in","alias":"rider-u0"})");
  EXPECT_EQ(window.raised, 0);
  EXPECT_EQ(opened(browser), 1u);
}

TEST_F(BeginSignIn, ASecondSignInWaitsForTheFirst) {
  kestrun::testing::ScopedEnv elsewhere(std::string(SIGNIN_URL_VARIABLE), standin().signin_url() + "/never");
  kestrun::testing::BrowserStandIn browser;
  RaiseCounter window;
  // A sign-in is seen waiting by its log line, written once its browser
  // was started and its cancel flag set afresh.
  const auto waiting = [&] {
    std::size_t n = 0;
    for (const auto& record : logs.records()) n += record.message == "waiting for the browser to come back";
    return n;
  };
  auto first = runtime::spawn(io.get_executor(), begin_sign_in(window, *state));
  auto second = runtime::spawn(io.get_executor(), begin_sign_in(window, *state));

  turn_until([&] { return waiting() == 1; });
  for (int i = 0; i < 20; ++i) turn_until([] { return true; });  // a second of the clock
  EXPECT_EQ(waiting(), 1u);
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(second.is_finished());

  cancel_sign_in(*state);
  turn_until([&] { return first.is_finished(); });
  turn_until([&] { return waiting() == 2; });
  EXPECT_FALSE(second.is_finished());
  cancel_sign_in(*state);
  turn_until([&] { return second.is_finished(); });

  for (auto* task : {&first, &second}) {
    auto view = task->blocking_join();
    ASSERT_TRUE(view.has_value()) << view.error().text();
    EXPECT_EQ(view_json(*view), R"({"state":"signed_out"})");  // a cancel answers the status as it was
  }
  EXPECT_EQ(window.raised, 0);
  // Each sign-in started the browser once; the second's line may come late.
  turn_until([&] { return opened(browser) >= 2; });
  EXPECT_EQ(opened(browser), 2u);
}

TEST_F(BeginSignIn, ALockLeftInABadStateRefusesEverySignIn) {
  RaiseCounter window;
  drive([&]() -> asio::awaitable<int> {
    auto running = co_await state->sign_in_lock().lock();
    *running = true;  // as a sign-in that ended abnormally leaves it
    co_return 0;
  }());
  EXPECT_EQ(view_json(drive(begin_sign_in(window, *state))), "error: a previous sign-in left this in a bad state");
  EXPECT_EQ(window.raised, 0);
}

}  // namespace
}  // namespace kestrun::client
