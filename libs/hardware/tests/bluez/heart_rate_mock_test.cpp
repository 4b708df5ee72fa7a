// The heart-rate strap over BlueZ against the mock strap on a private bus,
// in real time: one pairing, its scripted frames, a dropped link.
#include "kestrun/hardware/ble/bluez.hpp"
#include "kestrun/hardware/heart_rate.hpp"
#include "kestrun/hardware/ble/scenario.hpp"
#include "mock_bluez.hpp"

#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrun::hardware {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using mock_bluez::byte_array;
using mock_bluez::gv_string;
namespace sc = scenario;

// Plays both ends of a heart-rate link: the tested code pairs and reads through the BlueZ central,
// while control calls to the mock push frames and cut the link. The fixture loads the strap before
// the test body pairs, so there is a device to find. Frames go from the mock over the bus to the
// monitor, which gives them as readings to its subscribed receivers. Effects that cross the bus
// are polled for, not checked at once.
const Uuid measurement = Uuid::from_u16(0x2A37);

class MockStrap : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<mock_bluez::MockBus>();
    sc::Scenario scenario;
    scenario.devices = {sc::heart_rate_strap()};
    bus_->load(scenario);
  }
  void TearDown() override {
    // Disconnects while the mock can still answer, so the bus goes last. The monitor is null when
    // pairing failed; after a full run this is a second disconnect.
    if (monitor_) run(monitor_->disconnect());
    monitor_.reset();
    bus_.reset();
  }

  template <class T>
  T run(asio::awaitable<T> body) { return mock_bluez::run(runtime_, std::move(body)); }

  // The next reading within 5 s, none when it did not come.
  std::optional<HeartRateReading> next_reading(HeartRateReceiver& receiver) {
    return run([](HeartRateReceiver& receiver, runtime::Clock& clock) -> asio::awaitable<std::optional<HeartRateReading>> {
      auto waiting = clock.timeout(5s, receiver.recv());
      auto got = co_await std::move(waiting);
      // An empty outer result means the 5 s ran out, an empty inner one that the receiver gave no
      // reading.
      if (!got || !*got) co_return std::nullopt;
      co_return **got;
    }(receiver, clock()));
  }

  template <class Check>
  bool eventually(Check check, runtime::Duration limit = 10s) { return mock_bluez::eventually(runtime_, check, limit); }

  void notify(const Bytes& value) {
    bus_->mock("Notify", "(" + gv_string(address) + ", " + gv_string(measurement.text()) + ", " + byte_array(value) + ")");
  }

  runtime::Clock& clock() { return runtime_.clock(); }

  std::unique_ptr<mock_bluez::MockBus> bus_;
  runtime::Runtime runtime_;
  // Built with the fixture, before SetUp names the bus in the environment, and after runtime_,
  // whose executor it takes.
  BluezCentral central_{runtime_.executor()};
  std::shared_ptr<HeartRateMonitor> monitor_;
  const std::string address = "D5:AA:BB:CC:DD:EE";
};

TEST_F(MockStrap, ThePairedStrapsFramesArriveAsReadingsAndADroppedLinkComesBack) {
  log::Capture capture(log::Level::Warn);
  auto paired = run(pair_heart_rate_strap(central_, address, clock()));
  ASSERT_TRUE(paired) << paired.error();
  monitor_ = *paired;
  EXPECT_EQ(monitor_->name(), "HRM-Pro 42");
  EXPECT_EQ(monitor_->state(), LinkState::Connected);

  // The script plays 72, 74, 75, 73 round and round, one frame a second.
  auto readings = monitor_->subscribe();
  std::vector<std::uint8_t> heard;
  for (int i = 0; i < 4; ++i) {
    auto reading = next_reading(readings);
    ASSERT_TRUE(reading) << "no reading within 5 s";
    ASSERT_TRUE(reading->bpm);
    heard.push_back(*reading->bpm);
  }
  const std::vector<std::uint8_t> script = {72, 74, 75, 73};
  auto first = std::find(script.begin(), script.end(), heard.front());
  ASSERT_NE(first, script.end());
  std::vector<std::uint8_t> expected;
  // Playback may be anywhere in its round: if 75 is heard first, its index is 2 and the rotation
  // gives 75, 73, 72, 74.
  for (std::size_t i = 0; i < 4; ++i) expected.push_back(script[(static_cast<std::size_t>(first - script.begin()) + i) % 4]);
  EXPECT_EQ(heard, expected);

  // A frame that cannot be read is logged with its bytes; the stream goes on.
  notify({0x01});
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : capture.records()) {
      if (r.message == "unparsable heart rate measurement frame") return r.field_text("bytes") == "[1]";
    }
    return false;
  }));

  bus_->mock("DropLink", "(" + gv_string(address) + ",)");
  // Waits for the loss first; otherwise the next check could pass on the old link.
  EXPECT_TRUE(eventually([&] { return monitor_->state() != LinkState::Connected; }));
  EXPECT_TRUE(eventually([&] { return monitor_->state() == LinkState::Connected; }, 15s));
  // A new receiver, so that a reading queued before the drop cannot pass for one after it.
  auto fresh = monitor_->subscribe();
  auto after = next_reading(fresh);
  ASSERT_TRUE(after) << "no reading after the reconnection";
  EXPECT_TRUE(after->bpm);

  run(monitor_->disconnect());
  EXPECT_EQ(monitor_->state(), LinkState::Disconnected);
}

}  // namespace
}  // namespace kestrun::hardware
