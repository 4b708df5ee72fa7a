// Keep-awake against a mock screensaver, and the run-event handler's close
// and exit steps.
#include "kestrun/client/app/awake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/dbus.hpp"

namespace kestrun::client {
namespace {

using ::testing::HasSubstr;

// Checks that keeping the display awake makes one request on D-Bus and withdraws it when the guard
// is destroyed, and that application exit waits a limited time for a busy sender. The first tests
// use a private bus, with or without a mock screensaver on it, and read the mock's list of calls.
// The later ones pass events to the handler and look at what a fake sender recorded.
constexpr const char* kName = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

TEST(KeepDisplayAwake, OneInhibitWithTheNameAndReasonAndUnInhibitWhenTheGuardGoes) {
  testing::DbusBus bus;
  bus.start_mock(kName, kPath, kName);
  // The mock's Inhibit takes two strings and returns the number 17. The same 17 must come back in
  // UnInhibit, which shows that the guard releases the request it was given.
  bus.call(kName, kPath, kMock, "AddMethod", "('', 'Inhibit', 'ss', 'u', 'ret = 17')");
  bus.call(kName, kPath, kMock, "AddMethod", "('', 'UnInhibit', 'u', '', '')");
  log::Capture capture(log::Level::Warn);
  {
    // The inner block ends the guard's life before the second GetCalls, so UnInhibit has been sent
    // by then.
    AwakeGuard guard{keep_display_awake("com.dovozudi.desktop", bus.address())};
    ASSERT_TRUE(guard.handle.has_value());
    std::string calls = bus.call(kName, kPath, kMock, "GetCalls");
    EXPECT_THAT(calls, HasSubstr("'Inhibit', [<'Dovozudi'>, <'Dovozudi is open'>]"));
    // The first and last match are at the same place, so there was one Inhibit. The opening quote
    // keeps 'UnInhibit' from matching.
    EXPECT_EQ(calls.find("'Inhibit'"), calls.rfind("'Inhibit'"));
  }
  EXPECT_THAT(bus.call(kName, kPath, kMock, "GetCalls"), HasSubstr("'UnInhibit', [<uint32 17>]"));
  EXPECT_TRUE(capture.records().empty());
}

TEST(KeepDisplayAwake, WithoutTheServiceOneWarningAndNothingHeld) {
  // No mock is started on this bus, so nobody owns the screensaver's name and the request fails.
  testing::DbusBus bus;
  log::Capture capture(log::Level::Warn);
  auto handle = keep_display_awake("com.dovozudi.desktop", bus.address());
  EXPECT_FALSE(handle.has_value());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "kestrun_client::awake");
  EXPECT_THAT(records[0].message, HasSubstr("the display may sleep: the OS refused to keep it awake: "));
  EXPECT_THAT(records[0].message, HasSubstr("org.freedesktop.ScreenSaver"));
}

// A sender that says what it was asked.
class FakeSender final : public DrainOnExit {
 public:
  explicit FakeSender(bool idle) : idle_(idle) {}
  bool idle() const override { return idle_; }
  // Returns at once and notes how much time was left until the deadline, so the test measures the
  // limit without sitting through it.
  void wait_idle_until(std::chrono::steady_clock::time_point deadline) override {
    waited_for = deadline - std::chrono::steady_clock::now();
    waits += 1;
  }
  bool idle_;
  int waits = 0;
  std::chrono::steady_clock::duration waited_for{};
};

TEST(RunEventHandler, TheExitWaitsForABusySenderAtMostTheLimit) {
  webshell::AppHandle app;
  auto sender = std::make_shared<FakeSender>(false);
  app.state().manage<DrainOnExit>(sender);
  auto handler = run_event_handler();
  handler(app, {webshell::RunEvent::Kind::Ready, {}});
  handler(app, {webshell::RunEvent::Kind::WindowDestroyed, "main"});
  EXPECT_EQ(sender->waits, 0);
  handler(app, {webshell::RunEvent::Kind::Exit, {}});
  EXPECT_EQ(sender->waits, 1);
  // The limit is one second. A little time passes before the fake reads the clock, so the value
  // falls slightly below 1000 ms, and the lower bound leaves 100 ms for that.
  EXPECT_LE(sender->waited_for, std::chrono::milliseconds(1000));
  EXPECT_GT(sender->waited_for, std::chrono::milliseconds(900));
}

TEST(RunEventHandler, AnIdleSenderOrNoneMeansNoWait) {
  webshell::AppHandle app;
  auto idle = std::make_shared<FakeSender>(true);
  app.state().manage<DrainOnExit>(idle);
  run_event_handler()(app, {webshell::RunEvent::Kind::Exit, {}});
  EXPECT_EQ(idle->waits, 0);

  // This app has no sender registered, so the handler must cope with finding none.
  webshell::AppHandle bare;
  run_event_handler()(bare, {webshell::RunEvent::Kind::Exit, {}});
  // A close for a window that does not exist does nothing.
  run_event_handler()(bare, {webshell::RunEvent::Kind::CloseRequested, "main"});
}

}  // namespace
}  // namespace kestrun::client
