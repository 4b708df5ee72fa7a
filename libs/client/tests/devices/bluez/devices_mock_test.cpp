// The device host over BlueZ against the mock on a private bus, in real
// time: a remembered trainer and Click are found and connected by their
// keeper tasks, a press reaches the ride's relay, and the trainer's new
// name is remembered once; the shifter pairings one after the other, each
// remembered, and a search with no adapter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "kestrun/client/devices/device_commands.hpp"
#include "kestrun/client/base/page_events.hpp"
#include "kestrun/client/devices/devices.hpp"
#include "kestrun/client/devices/held_devices.hpp"
#include "kestrun/client/devices/device_host.hpp"
#include "kestrun/hardware/ble/bluez.hpp"
#include "kestrun/hardware/ble/scenario.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "mock_bluez.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using hardware::mock_bluez::byte_array;
using hardware::mock_bluez::gv_string;
namespace sc = hardware::scenario;

// Keeps the page events in the order they came. The mutex lets device tasks record while the test
// reads; the sink points at this object, which must therefore outlive the session that uses it.
class RecordingSink {
 public:
  PageEventSink sink() {
    return [this](std::string_view name, std::string_view json) -> kestrun::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), std::string(json));
      return {};
    };
  }
  // Returns a copy, so the caller can look through it while new events arrive.
  std::vector<std::string> of(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [n, json] : events_) {
      if (n == name) out.push_back(json);
    }
    return out;
  }
  // True when one single event holds each of the parts; parts spread over two events do not count.
  // The lock is taken inside of(), and must not be taken here as well, because std::mutex cannot
  // be locked twice by one thread.
  bool any(std::string_view name, std::initializer_list<std::string_view> parts) const {
    for (const auto& json : of(name)) {
      bool all = true;
      for (auto part : parts) all = all && json.find(part) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

 private:
  // Mutable, so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The file remembers the trainer under an old name and the Click under its present one. Only the
// trainer's name can change, which is why exactly one write is expected.
TEST(DevicesOverBlueZ, RememberedTrainerAndClickComeUpAndTheTrainersNewNameIsWrittenOnce) {
  hardware::mock_bluez::MockBus bus;
  sc::Scenario scenario;
  scenario.devices = {sc::ftms_trainer(), sc::zwift_click()};
  bus.load(scenario);
  // The ids must be those of the scenario's devices, or the keeper tasks would look for devices
  // that never appear.
  const std::string trainer = "F3:1A:2B:3C:4D:5E";
  const std::string click = "E6:01:23:45:67:89";

  testing::TempDir dir("devices-bluez");
  // Written before the session loads, so the devices are known from the file and not paired in the
  // test.
  dir.write("devices.json", R"({"format_version": 1,
    "trainer": {"id": ")" + trainer + R"(", "name": "Old KICKR"},
    "heart_rate_monitor": null,
    "shifter": {"id": ")" + click + R"x(", "name": "Zwift Click (right)"}})x");

  runtime::Runtime runtime;
  auto central = std::make_shared<hardware::BluezCentral>(runtime.executor());
  RecordingSink sink;
  wire::FaultyFileOps ops;  // counts the writes
  auto relays = DeviceRelays::fresh();
  // Subscribed before the session exists, so no press can go by unheard.
  auto presses = relays.shifter_relay.subscribe();
  auto session = std::make_unique<DeviceSession>(bluetooth_device_operations(central, runtime.clock()), relays,
                                                 runtime.executor(), runtime.clock());
  hardware::mock_bluez::run(runtime, load_and_start_devices(*session, dir.path(), device_event_emitters(sink.sink()), &ops));

  // Repeats the check in real time until it holds or the limit runs out; the limits are long
  // because the search and the connection take real time.
  auto eventually = [&](auto check, runtime::Duration limit) {
    return hardware::mock_bluez::eventually(runtime, check, limit);
  };
  // An assertion that ends the test, since the lines below read the first event of each list.
  ASSERT_TRUE(eventually([&] { return !sink.of("held_trainer").empty() && !sink.of("held_shifter").empty(); }, 5s));
  EXPECT_THAT(sink.of("held_trainer")[0], ::testing::HasSubstr(R"("name":"Old KICKR","state":"looking")"));
  EXPECT_THAT(sink.of("held_shifter")[0], ::testing::HasSubstr(R"("state":"looking")"));

  // One event must carry the device's own name, the connected state and the power together, so an
  // older event with the remembered name cannot satisfy it.
  EXPECT_TRUE(eventually(
      [&] { return sink.any("held_trainer", {R"("name":"Wahoo KICKR 1A2B","state":"connected")", R"("power_w":2)"}); },
      40s));
  EXPECT_TRUE(eventually(
      [&] { return sink.any("held_shifter", {R"("state":"connected")", R"("battery_pct":80)"}); }, 40s));

  // Sent as a notification of the Click's report characteristic, so the press takes the same way
  // as one from a real device.
  bus.mock("Notify", "(" + gv_string(click) + ", " + gv_string(hardware::click::report.text()) + ", " +
                         byte_array({0x23, 0x08, 0xFF, 0xDF, 0xFF, 0xFF, 0x0F}) + ")");
  std::vector<hardware::Shift> got;
  EXPECT_TRUE(eventually(
      [&] {
        while (auto press = presses.try_recv()) got.push_back(*press);
        // The inner loop empties the relay on each try, so if one press had been turned into two
        // shifts that were both waiting, the comparison below would see both.
        return !got.empty();
      },
      10s));
  EXPECT_THAT(got, ::testing::ElementsAre(hardware::Shift::Harder));

  // Many watch passes later, the new name still stands written once; the
  // Click's name was as remembered.
  runtime.block_on(runtime.clock().sleep_for(1s));
  // One fsync stands for one write of the file. A keeper that wrote the name on each pass would
  // have raised the count during the second of waiting.
  EXPECT_EQ(ops.fsync_calls, 1);
  EXPECT_THAT(read_file(dir / "devices.json"), ::testing::HasSubstr(R"("name": "Wahoo KICKR 1A2B")"));
  // The list in memory must agree with the file just read.
  EXPECT_EQ(session->remembered->current().trainer, (RememberedDevice{trainer, "Wahoo KICKR 1A2B"}));

  // Both devices are let go while the runtime can still do the work. Each release ends with a
  // "null" event, which tells the page that nothing is held.
  hardware::mock_bluez::run(runtime, release_shifter(*session));
  hardware::mock_bluez::run(runtime, replace_trainer(*session));
  EXPECT_EQ(sink.of("held_trainer").back(), "null");
  EXPECT_EQ(sink.of("held_shifter").back(), "null");
  // The session goes before the runtime and the central that its tasks run on.
  session.reset();
}

// One session goes through two pairings at once, an unpairing and a new pairing, with the count of
// writes checked at each step; a second session then loads the result.
TEST(DevicesOverBlueZ, OverlappingShifterPairingsLeaveOneClickAndEachChangeIsRemembered) {
  hardware::mock_bluez::MockBus bus;
  sc::Scenario scenario;
  scenario.devices = {sc::zwift_click()};
  bus.load(scenario);
  const std::string click = "E6:01:23:45:67:89";
  testing::TempDir dir("devices-bluez-pairing");

  runtime::Runtime runtime;
  auto central = std::make_shared<hardware::BluezCentral>(runtime.executor());
  RecordingSink sink;
  wire::FaultyFileOps ops;  // counts the writes
  // Used again for the restart: the relays and the session are new, while the Bluetooth central
  // and the folder stay the same.
  auto make_session = [&] {
    return std::make_unique<DeviceSession>(bluetooth_device_operations(central, runtime.clock()),
                                           DeviceRelays::fresh(), runtime.executor(), runtime.clock());
  };
  auto session = make_session();
  hardware::mock_bluez::run(runtime, load_and_start_devices(*session, dir.path(), device_event_emitters(sink.sink()), &ops));
  const auto emitters = device_event_emitters(sink.sink());

  // Both pairings are spawned before either is awaited, so they overlap and the session has to put
  // them in order.
  auto first = runtime::spawn(runtime.executor(), pair_shifter(*session, emitters, click));
  auto second = runtime::spawn(runtime.executor(), pair_shifter(*session, emitters, click));
  // The tasks come in as parameters and not as captures, so they live in the coroutine's own frame
  // and not in the temporary lambda.
  auto answers = hardware::mock_bluez::run(runtime, [](auto a, auto b) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto* task : {&a, &b}) {
      auto joined = co_await task->join();
      // Two layers again: the task must have ended, and the pairing in it must have succeeded.
      out.push_back(joined && *joined ? wire::to_json_text(**joined) : std::string("failed"));
    }
    co_return out;
  }(std::move(first), std::move(second)));
  const std::string paired = R"x({"id":")x" + click + R"x(","name":"Zwift Click (right)"})x";
  // Neither caller is turned away: both get the same device as their answer.
  EXPECT_THAT(answers, ::testing::ElementsAre(paired, paired));
  // The first Click was let go, with its event, before the second was held.
  auto held = hardware::mock_bluez::run(runtime, held_devices(*session));
  ASSERT_TRUE(held.shifter);
  EXPECT_EQ(held.shifter->state, DeviceState::connected);
  EXPECT_THAT(sink.of("held_shifter"), ::testing::Contains("null"));
  // The second pairing brought the same id and name, so there was nothing new to write.
  EXPECT_EQ(ops.fsync_calls, 1);

  EXPECT_EQ(hardware::mock_bluez::run(runtime, unpair_shifter(*session)), std::nullopt);
  EXPECT_THAT(read_file(dir / "devices.json"), ::testing::Not(::testing::HasSubstr(click)));
  // Forgetting the Click is a change, and so is pairing it again below: the count goes from 1 to 2
  // to 3.
  EXPECT_EQ(ops.fsync_calls, 2);
  auto again = hardware::mock_bluez::run(runtime, pair_shifter(*session, emitters, click));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(ops.fsync_calls, 3);
  EXPECT_THAT(read_file(dir / "devices.json"), ::testing::HasSubstr(click));

  // A restart holds what was paired last.
  hardware::mock_bluez::run(runtime, release_shifter(*session));
  // The new session is built before the old one is destroyed, so the Click must have been released
  // above for the two not to share it.
  session = make_session();
  // A sink of its own, so a "connected" event from before the restart cannot pass for a new one.
  RecordingSink restarted;
  hardware::mock_bluez::run(runtime,
                            load_and_start_devices(*session, dir.path(), device_event_emitters(restarted.sink()), &ops));
  EXPECT_TRUE(hardware::mock_bluez::eventually(
      runtime, [&] { return restarted.any("held_shifter", {click, R"("state":"connected")"}); }, 30s));
  // Let go before the end, so no watch of the Click is still parked when
  // the runtime goes.
  hardware::mock_bluez::run(runtime, release_shifter(*session));
  session.reset();
}

TEST(DevicesOverBlueZ, AHeartRateSearchWithoutAnAdapterShowsTheSimulatedMonitorOnce) {
  hardware::mock_bluez::MockBus bus;
  sc::Scenario scenario;
  // No adapter at all, so the search must fail at once and not merely find nothing.
  scenario.adapters = {};
  bus.load(scenario);

  runtime::Runtime runtime;
  auto central = std::make_shared<hardware::BluezCentral>(runtime.executor());
  RecordingSink sink;
  auto session = std::make_unique<DeviceSession>(bluetooth_device_operations(central, runtime.clock()),
                                                 DeviceRelays::fresh(), runtime.executor(), runtime.clock());
  auto started = hardware::mock_bluez::run(runtime, start_device_search(*session, sink.sink(), "heart_rate"));
  ASSERT_TRUE(started);
  // Waits for the first event only; whether a second follows is settled by the pause after it.
  ASSERT_TRUE(hardware::mock_bluez::eventually(runtime, [&] { return !sink.of("device_search").empty(); }, 5s));
  // Long enough for a repeated event to show; ElementsAre then allows exactly one.
  runtime.block_on(runtime.clock().sleep_for(1500ms));
  // The event carries the simulated monitor and the reason no real one is there. A searched_s of 0
  // shows that the search gave up without waiting.
  EXPECT_THAT(sink.of("device_search"),
              ::testing::ElementsAre(
                  R"({"kind":"heart_rate","devices":[{"id":"simulated","name":"Simulated Heart Rate Monitor",)"
                  R"("note":"no real heart rate monitor appeared: no Bluetooth adapter found — showing the )"
                  R"(simulated monitor only"}],"searched_s":0})"));
  // The search is over by now, so the list answers no_search even for the id it has just shown.
  EXPECT_EQ(session->search.list->contains("simulated"), Listed::no_search);
  session.reset();
}

}  // namespace
}  // namespace kestrun::client
