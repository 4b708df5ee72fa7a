// The updater's commands through the dispatcher: a disabled updater answers
// unavailable for the whole run and asks the update server nothing; the
// restart answers its refusal as a string.
#include <gtest/gtest.h>

#include <thread>

#include "dispatch_testing.hpp"
#include "kestrun/client/app/app.hpp"
#include "kestrun/client/app/plugins.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/client/update/update_hook.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/services_fixture.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client {
namespace {

using client::testing::call;
using client::testing::error;
using webshell::Answer;
using wire::Value;

class DispatchedUpdater : public kestrun::testing::ServicesFixture {
 protected:
  std::size_t update_requests() {
    auto log = wire::parse_value(standin().control("GET", "/log").body);
    std::size_t count = 0;
    for (const auto& item : log->find("requests")->as_array()) {
      if (item.find("service")->as_string() == "updates") ++count;
    }
    return count;
  }
};

TEST_F(DispatchedUpdater, OffWithoutAnAppImageOrAnUpdaterSectionForTheWholeRun) {
  kestrun::testing::ScopedEnv endpoint("KESTRUN_UPDATE_URL", standin().update_endpoint());
  const Value with_section = plugin_section("https://downloads.example.org", "dW50cnVzdGVk");
  struct Case {
    std::string name;
    std::optional<std::string> appimage;
    Value plugins;
  };
  // Each case takes away one condition and keeps the other: the first has an updater section but
  // no APPIMAGE, the second has an APPIMAGE but an empty plugin object. Either lack alone must
  // therefore turn the updater off.
  const std::vector<Case> cases = {
      {"no APPIMAGE", std::nullopt, with_section},
      {"no updater section", "/opt/Dovozudi.AppImage", Value::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestrun::testing::TempDir dir{"dispatch-updater"};
    auto db = open_ride_store(dir / "rides.sqlite");
    ASSERT_TRUE(db.has_value());
    RideSessionState ride(make_ride_store(std::move(*db)), dir / "kestrun-server", dir / "workouts", {});
    webshell::AppHandle app;
    // The hook's result has to be managed in the app's state before the first call, because the
    // commands are handed nothing but `app` to find it by.
    app.state().manage(start_update_hook(app, ride, updater_enabled(c.appimage, c.plugins)));

    const Answer unavailable = Answer::of_value(*wire::parse_value(R"({"state":"unavailable"})"));
    EXPECT_EQ(call(app, "update_state").wait(), unavailable);
    EXPECT_EQ(call(app, "check_for_update").wait(), unavailable);
    // Asked a second time to show that the first check didn't move the state away from
    // unavailable.
    EXPECT_EQ(call(app, "check_for_update").wait(), unavailable);
    // What the checks started has had its time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(call(app, "update_state").wait(), unavailable);
    // The application's end clears its state; a bare handle's test does it
    // here, as the updater's closures hold the handle that holds them.
    app.state().clear();
  }
  // Read after the loop, so one count covers the checks of both cases.
  EXPECT_EQ(update_requests(), 0u);
}

TEST(DispatchedRestart, AnswersItsRefusalAsAString) {
  // The channel starts at true, meaning a ride is on; `ride` is the sending end and `running` the
  // end the handle watches.
  auto [ride, running] = runtime::Watch<bool>::channel(true);
  int restarts = 0;
  // Built directly as an enabled updater, without the hook, so the test can set its state by hand.
  // The last argument stands in for the restart itself: it only counts its runs in `restarts`,
  // which it holds by reference.
  auto handle = std::make_shared<UpdaterHandle>(true, UPDATE_INTERVAL, std::nullopt, current_update_version(), running,
                                                UpdateStateEmitter{}, [&restarts] {
                                                  ++restarts;
                                                  return std::string("recorded");
                                                });
  // With an update ready, the ride is the one reason left to refuse, so the first answer must be
  // "a ride is on".
  handle->set_state(UpdateReady{"0.18.0"});
  webshell::AppHandle app;
  app.state().manage(handle);
  EXPECT_EQ(call(app, "restart_to_update").wait(), error("a ride is on"));
  // Now the reasons swap: the ride has ended, but the idle state has no update to restart into,
  // which gives the other refusal.
  ride.send(false);
  handle->set_state(UpdateIdle{});
  EXPECT_EQ(call(app, "restart_to_update").wait(), error("no update is ready"));
  // Shows that both refusals came before the restart closure was reached, not from its result.
  EXPECT_EQ(restarts, 0);
}

}  // namespace
}  // namespace kestrun::client
