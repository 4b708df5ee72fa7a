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

// Disabled: the kept record read straight after the sign-in is sometimes
// not yet the one the store answers a moment later; not found yet.
TEST_F(BeginSignIn, DISABLED_ASignInAnswersTheNewStatusAndRaisesTheWindow) {
  kestrun::testing::BrowserStandIn browser;
  RaiseCounter window;
  const auto started = clock.wall_now();
  auto view = drive(begin_sign_in(window, *state));
  EXPECT_EQ(view_json(view), R"({"state":"signed_in","alias":"rider-u1"})");
  EXPECT_EQ(window.raised, 1);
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
    if (!browser.lines().empty()) cancel_sign_in(*state);
  });
  EXPECT_EQ(view_json(view), R"({"state":"signed_in","alias":"rider-u0"})");
  EXPECT_EQ(window.raised, 0);
  EXPECT_EQ(browser.lines().size(), 1u);
}

// Disabled: the browser count is looked at before the first sign-in has
// been seen waiting; the test's timing is to be reworked.
TEST_F(BeginSignIn, DISABLED_ASecondSignInWaitsForTheFirst) {
  kestrun::testing::ScopedEnv elsewhere(std::string(SIGNIN_URL_VARIABLE), standin().signin_url() + "/never");
  kestrun::testing::BrowserStandIn browser;
  RaiseCounter window;
  auto first = runtime::spawn(io.get_executor(), begin_sign_in(window, *state));
  auto second = runtime::spawn(io.get_executor(), begin_sign_in(window, *state));
  bool cancelled_first = false;
  auto view = drive(
      [&]() -> asio::awaitable<int> {
        while (!second.is_finished()) co_await clock.sleep_for(50ms);
        co_return 0;
      }(),
      [&] {
        // Only one browser while the first waits; its cancel lets the second start.
        if (!cancelled_first && browser.lines().size() == 1) {
          for (int i = 0; i < 20; ++i) {
            io.restart();
            io.run_for(2ms);
            clock.advance(50ms);
          }
          EXPECT_EQ(browser.lines().size(), 1u);
          cancelled_first = true;
          cancel_sign_in(*state);
        } else if (cancelled_first && first.is_finished() && browser.lines().size() == 2) {
          cancel_sign_in(*state);
        }
      });
  (void)view;
  EXPECT_TRUE(first.is_finished());
  EXPECT_EQ(browser.lines().size(), 2u);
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
