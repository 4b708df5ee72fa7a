// The shifter over BlueZ against the mock Click on a private bus, in real
// time: pairing, a press, a dropped link coming back, and the refusals.
#include "kestrun/hardware/ble/bluez.hpp"
#include "kestrun/hardware/ble/scenario.hpp"
#include "kestrun/hardware/zwift_click.hpp"
#include "mock_bluez.hpp"

#include "kestrun/runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kestrun::hardware {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using mock_bluez::byte_array;
using mock_bluez::gv_string;
namespace sc = scenario;

const std::string address = "E6:01:23:45:67:89";
// The same address in object-path form, colons turned into underscores. Both constants must change
// together, or the property checks would ask about another device.
const std::string device_path = "/org/bluez/hci0/dev_E6_01_23_45_67_89";
// The value expected as the first write of a session; the first test looks for it again after the
// reconnect.
const Bytes ride_on = {0x52, 0x69, 0x64, 0x65, 0x4F, 0x6E};
// Pairing errors are compared whole, as this prefix followed by the reason.
const std::string pairing_failed = "could not pair shifter \"E6:01:23:45:67:89\": ";

// The bus is shared by the suite, while the runtime and the central are new for each test. A test
// calls load() first, then pairs through the central, and checks the outcome both on the shifter
// and on the bus.
class MockClick : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = std::make_unique<mock_bluez::MockBus>(); }
  static void TearDownTestSuite() { bus_.reset(); }

  void load(const std::vector<sc::DeviceScript>& devices) {
    sc::Scenario scenario;
    scenario.devices = devices;
    bus_->load(scenario);
  }
  static std::string mock(std::string_view method, const std::string& args) { return bus_->mock(method, args); }
  // Reads a BlueZ property straight from the bus, bypassing the central under test, so
  // discovering() and connected() report what the mock holds.
  static std::string property(const std::string& path, std::string_view iface, std::string_view name) {
    return bus_->bus().call("org.bluez", path, "org.freedesktop.DBus.Properties", "Get",
                            "(" + gv_string(iface) + ", " + gv_string(name) + ")");
  }
  static bool discovering() { return property("/org/bluez/hci0", "org.bluez.Adapter1", "Discovering") == "(<true>,)"; }
  static bool connected() { return property(device_path, "org.bluez.Device1", "Connected") == "(<true>,)"; }
  std::vector<mock_bluez::Write> writes() { return bus_->writes(address, click::write); }

  template <class T>
  T run(asio::awaitable<T> body) { return mock_bluez::run(runtime_, std::move(body)); }

  template <class Check>
  bool eventually(Check check, runtime::Duration limit = 10s) { return mock_bluez::eventually(runtime_, check, limit); }

  kestrun::expected<std::unique_ptr<Shifter>, std::string> pair() {
    return run(pair_click_shifter(central_, address, clock()));
  }

  runtime::Clock& clock() { return runtime_.clock(); }

  static inline std::unique_ptr<mock_bluez::MockBus> bus_;
  runtime::Runtime runtime_;
  // Built from runtime_'s executor, so it has to stay declared after runtime_.
  BluezCentral central_{runtime_.executor()};
};

TEST_F(MockClick, PairingHandshakesAndTheSessionComesBackAfterADroppedLink) {
  load({sc::zwift_click()});
  // The subscription log is compared from this point on, so entries already in it do not matter.
  const auto subscribed_before = bus_->subscription_order().size();
  auto paired = pair();
  ASSERT_TRUE(paired) << paired.error();
  auto& shifter = **paired;
  EXPECT_EQ(shifter.name(), "Zwift Click (right)");
  EXPECT_EQ(shifter.state(), LinkState::Connected);
  EXPECT_EQ(shifter.battery_pct(), 80);

  auto order = bus_->subscription_order();
  // Guards the iterator arithmetic below: an offset beyond the end of the log would be undefined
  // behaviour.
  ASSERT_GE(order.size(), subscribed_before);
  EXPECT_THAT(std::vector<std::string>(order.begin() + static_cast<std::ptrdiff_t>(subscribed_before), order.end()),
              ElementsAre(click::report.text(), click::second.text()));
  auto seen = writes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value, ride_on);
  // In BlueZ "command" means a write without response, as opposed to "request".
  EXPECT_EQ(seen[0].type, "command");

  // Subscribed before the notification is sent, so the press cannot arrive ahead of its listener.
  auto events = shifter.subscribe();
  mock("Notify", "(" + gv_string(address) + ", " + gv_string(click::report.text()) + ", " +
                     byte_array({0x23, 0x08, 0xFF, 0xDF, 0xFF, 0xFF, 0x0F}) + ")");
  std::vector<ShifterEvent> received;
  // Each poll drains whatever has arrived into received, so events gathered by an earlier poll are
  // kept. The check after it then requires exactly one press.
  EXPECT_TRUE(eventually([&] {
    while (auto got = events.try_recv()) received.push_back(*got);
    return !received.empty();
  }));
  EXPECT_THAT(received, ElementsAre(ShifterEvent::press(static_cast<std::uint8_t>(Shift::Harder))));

  mock("DropLink", "(" + gv_string(address) + ",)");
  // Seen by the next 2 s check, then a new session with its handshake.
  EXPECT_TRUE(eventually([&] { return writes().size() == 2; }, 15s));
  EXPECT_EQ(writes()[1].value, ride_on);
  // The session's own state and the bus must agree; either alone could still be between two steps
  // of the reconnect.
  EXPECT_TRUE(eventually([&] { return shifter.state() == LinkState::Connected && connected(); }));

  // Once disconnect() has finished, the state and the bus property are read without polling, so
  // the link must already be down when it completes.
  run(shifter.disconnect());
  EXPECT_EQ(shifter.state(), LinkState::Disconnected);
  EXPECT_FALSE(connected());
}

TEST_F(MockClick, RefusedPairingsLeaveNoScanAndNoLink) {
  sc::ClickOptions left;
  left.manufacturer = {11, 0x01};
  auto bare = sc::zwift_click();
  // Without manufacturer data there is nothing in the advertisement to tell the device is a
  // readable shifter.
  bare.manufacturer_data.clear();
  auto partial = sc::zwift_click();
  // Strips one characteristic from whichever service holds it. The device still advertises like a
  // good Click, so the refusal rests on its services.
  for (auto& service : partial.services) {
    std::erase_if(service.characteristics, [](const auto& c) { return c.uuid == click::second; });
  }
  const std::vector<std::pair<sc::DeviceScript, std::string>> cases = {
      {sc::zwift_click(left), "Zwift Click (left) is locked by Zwift — use the right-hand Click"},
      {bare, "not a shifter Dovozudi can read"},
      {partial, "the device does not serve the Click's characteristics"},
  };
  for (const auto& [device, reason] : cases) {
    SCOPED_TRACE(reason);
    load({device});
    auto paired = pair();
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error(), pairing_failed + reason);
    // A refusal must also undo what pairing had started, so both the scan and the link are checked
    // on the bus after each case.
    EXPECT_FALSE(discovering());
    EXPECT_FALSE(connected());
  }
  // The first write in a good pairing is the handshake, so an empty log shows the refusal came
  // before it.
  EXPECT_TRUE(writes().empty());
}

TEST_F(MockClick, ASilentClickIsGivenUpAfterTenSecondsWithTheScanStopped) {
  auto silent = sc::zwift_click();
  // The mock knows the device but it is not heard, which is how a sleeping Click looks to a scan.
  silent.advertising = false;
  load({silent});
  auto began = std::chrono::steady_clock::now();
  auto paired = pair();
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error(), pairing_failed + "shifter \"E6:01:23:45:67:89\" is no longer present — press a button to wake it");
  // The lower bound shows that pairing waited the full ten seconds; the upper one leaves a slow
  // machine room without letting a longer wait pass.
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 20s);
  EXPECT_FALSE(discovering());
}

}  // namespace
}  // namespace kestrun::hardware
