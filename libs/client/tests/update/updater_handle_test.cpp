// The update handle: its events, the failed-step report, the step permit and
// the restart's conditions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrun/client/update/update_hook.hpp"
#include "kestrun/runtime/log.hpp"

namespace kestrun::client {
namespace {

using ::testing::ElementsAre;

// Drives an UpdaterHandle without network or files and records what it does to the outside. The
// emitter adds a line to emitted for each state it is given, the restart hook counts its calls,
// and ride is the sending end of the watch that tells the handle whether a ride is on.
struct Handle {
  // Passes the channel on as one pair, so that both ends come from the same channel.
  Handle() : Handle(runtime::Watch<bool>::channel(false)) {}
  explicit Handle(std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> watch)
      : ride(std::move(watch.first)) {
    auto& receiver = watch.second;
    // Both callbacks hold this, so the object must stay where it is. The emitter also uses the
    // member assigned here, so the constructor must not emit.
    handle = std::make_unique<UpdaterHandle>(
        true, UPDATE_INTERVAL, std::nullopt, UpdateVersion{0, 17, 1, "", ""}, receiver,
        [this](const UpdateState& state) {
          // Reads the state back, as an emitter may: no lock is held here.
          emitted.push_back(wire::to_json_text(state) + " " + wire::to_json_text(handle->state()));
        },
        [this] {
          ++restarts;
          // This text comes back as the error of restart, which is how a test sees that the hook
          // was reached.
          return std::string("recorded");
        });
  }
  runtime::WatchSender<bool> ride;
  std::unique_ptr<UpdaterHandle> handle;
  std::vector<std::string> emitted;
  int restarts = 0;
};

TEST(UpdaterHandle, StartsIdleSilentlyAndEmitsEveryChangeInOrderOutsideTheLock) {
  Handle h;
  EXPECT_EQ(wire::to_json_text(h.handle->state()), R"({"state":"idle"})");
  EXPECT_TRUE(h.emitted.empty());
  h.handle->set_state(UpdateReady{"0.18.0"});
  // Setting an equal state again must emit again.
  h.handle->set_state(UpdateReady{"0.18.0"});
  // Each line holds the state passed and the state read back; equal halves show that the state was
  // stored before the emitter ran.
  EXPECT_THAT(h.emitted, ElementsAre(R"({"state":"ready","version":"0.18.0"} {"state":"ready","version":"0.18.0"})",
                                     R"({"state":"ready","version":"0.18.0"} {"state":"ready","version":"0.18.0"})"));
}

TEST(UpdaterHandle, AReportWarnsAndFails) {
  Handle h;
  log::Capture capture(log::Level::Warn);
  h.handle->report("installing the update", "x");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "kestrun_client::updater");
  EXPECT_EQ(records[0].message, "installing the update failed");
  EXPECT_EQ(records[0].field_text("reason"), "x");
  EXPECT_EQ(wire::to_json_text(h.handle->state()), R"({"state":"failed","reason":"x"})");
  EXPECT_EQ(h.emitted.size(), 1u);
}

TEST(UpdaterHandle, OnePermitTakenWithoutWaitingAndGivenBackWhenItGoes) {
  Handle h;
  {
    auto first = h.handle->try_take_permit();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(h.handle->try_take_permit().has_value());
    auto moved = std::move(*first);
    // The permit has moved out, so destroying what is left must not give it back.
    first.reset();
    EXPECT_FALSE(h.handle->try_take_permit().has_value());
  }
  EXPECT_TRUE(h.handle->try_take_permit().has_value());
}

TEST(UpdaterHandle, RestartsOnlyWhenReadyAndNoRideRuns) {
  struct Case {
    bool ride;
    UpdateState state;
    std::string error;
  };
  // An idle state during a ride reports the ride, so that condition is judged first.
  const std::vector<Case> cases = {
      {true, UpdateReady{"0.18.0"}, "a ride is on"},
      {true, UpdateIdle{}, "a ride is on"},
      {false, UpdateDownloading{"0.18.0", 99, 100}, "no update is ready"},
      {false, UpdateIdle{}, "no update is ready"},
      {false, UpdateFailed{"x"}, "no update is ready"},
      {false, UpdateUnavailable{}, "no update is ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wire::to_json_text(c.state));
    Handle h;
    h.ride.send(c.ride);
    h.handle->set_state(c.state);
    auto restarted = h.handle->restart();
    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error(), c.error);
    EXPECT_EQ(h.restarts, 0);
    EXPECT_EQ(h.handle->state(), c.state);
  }

  // Ready: the hook, once; after the ride ended, the same.
  Handle h;
  h.handle->set_state(UpdateReady{"0.18.0"});
  h.ride.send(true);
  EXPECT_EQ(h.handle->restart().error(), "a ride is on");
  h.ride.send(false);
  // The refusal above kept the ready state, so ending the ride is enough. Of these two calls only
  // this one reaches the hook.
  EXPECT_EQ(h.handle->restart().error(), "recorded");
  EXPECT_EQ(h.restarts, 1);
}

}  // namespace
}  // namespace kestrun::client
