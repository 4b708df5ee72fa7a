// The device host over BlueZ against the mock on a private bus, in real
// time: a remembered trainer and Click are found and connected by their
// keeper tasks, a press reaches the ride's relay, and the trainer's new
// name is remembered once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "kestrun/client/devices/devices.hpp"
#include "kestrun/hardware/bluez.hpp"
#include "kestrun/hardware/scenario.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "mock_bluez.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using hardware::mock_bluez::byte_array;
using hardware::mock_bluez::gv_string;
namespace sc = hardware::scenario;

class RecordingSink {
 public:
  hardware::EventSink sink() {
    return [this](std::string_view name, std::string_view json) -> kestrun::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), std::string(json));
      return {};
    };
  }
  std::vector<std::string> of(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [n, json] : events_) {
      if (n == name) out.push_back(json);
    }
    return out;
  }
  bool any(std::string_view name, std::initializer_list<std::string_view> parts) const {
    for (const auto& json : of(name)) {
      bool all = true;
      for (auto part : parts) all = all && json.find(part) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(DevicesOverBlueZ, RememberedTrainerAndClickComeUpAndTheTrainersNewNameIsWrittenOnce) {
  hardware::mock_bluez::MockBus bus;
  sc::Scenario scenario;
  scenario.devices = {sc::ftms_trainer(), sc::zwift_click()};
  bus.load(scenario);
  const std::string trainer = "F3:1A:2B:3C:4D:5E";
  const std::string click = "E6:01:23:45:67:89";

  testing::TempDir dir("devices-bluez");
  dir.write("devices.json", R"({"format_version": 1,
    "trainer": {"id": ")" + trainer + R"(", "name": "Old KICKR"},
    "heart_rate_monitor": null,
    "shifter": {"id": ")" + click + R"x(", "name": "Zwift Click (right)"}})x");

  runtime::Runtime runtime;
  auto central = std::make_shared<hardware::BluezCentral>(runtime.executor());
  RecordingSink sink;
  wire::FaultyFileOps ops;  // counts the writes
  auto relays = DeviceRelays::fresh();
  auto presses = relays.shifter_relay.subscribe();
  auto session = std::make_unique<DeviceSession>(bluetooth_device_operations(central, runtime.clock()), relays,
                                                 runtime.executor(), runtime.clock());
  hardware::mock_bluez::run(runtime, load_and_start_devices(*session, dir.path(), device_event_emitters(sink.sink()), &ops));

  auto eventually = [&](auto check, runtime::Duration limit) {
    return hardware::mock_bluez::eventually(runtime, check, limit);
  };
  ASSERT_TRUE(eventually([&] { return !sink.of("held_trainer").empty() && !sink.of("held_shifter").empty(); }, 5s));
  EXPECT_THAT(sink.of("held_trainer")[0], ::testing::HasSubstr(R"("name":"Old KICKR","state":"looking")"));
  EXPECT_THAT(sink.of("held_shifter")[0], ::testing::HasSubstr(R"("state":"looking")"));

  EXPECT_TRUE(eventually(
      [&] { return sink.any("held_trainer", {R"("name":"Wahoo KICKR 1A2B","state":"connected")", R"("power_w":2)"}); },
      40s));
  EXPECT_TRUE(eventually(
      [&] { return sink.any("held_shifter", {R"("state":"connected")", R"("battery_pct":80)"}); }, 40s));

  bus.mock("Notify", "(" + gv_string(click) + ", " + gv_string(hardware::click::report.text()) + ", " +
                         byte_array({0x23, 0x08, 0xFF, 0xDF, 0xFF, 0xFF, 0x0F}) + ")");
  std::vector<hardware::Shift> got;
  EXPECT_TRUE(eventually(
      [&] {
        while (auto press = presses.try_recv()) got.push_back(*press);
        return !got.empty();
      },
      10s));
  EXPECT_THAT(got, ::testing::ElementsAre(hardware::Shift::Harder));

  // Many watch passes later, the new name still stands written once; the
  // Click's name was as remembered.
  runtime.block_on(runtime.clock().sleep_for(1s));
  EXPECT_EQ(ops.fsync_calls, 1);
  EXPECT_THAT(read_file(dir / "devices.json"), ::testing::HasSubstr(R"("name": "Wahoo KICKR 1A2B")"));
  EXPECT_EQ(session->remembered->current().trainer, (RememberedDevice{trainer, "Wahoo KICKR 1A2B"}));

  hardware::mock_bluez::run(runtime, release_shifter(*session));
  hardware::mock_bluez::run(runtime, replace_trainer(*session));
  EXPECT_EQ(sink.of("held_trainer").back(), "null");
  EXPECT_EQ(sink.of("held_shifter").back(), "null");
  session.reset();
}

}  // namespace
}  // namespace kestrun::client
