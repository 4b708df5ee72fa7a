// The BlueZ central against the mock BlueZ on a private bus, in real time:
// the contract suite, and what only a real bus shows.
#include "kestrun/hardware/ble/bluez.hpp"

#include "../central_contract.hpp"
#include "mock_bluez.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/dbus.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/wire/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace kestrun::hardware {
namespace {

using namespace std::chrono_literals;
namespace sc = scenario;
using contract::SeenWrite;
using mock_bluez::byte_array;
using mock_bluez::gv_string;

// The mock on a private bus for the whole suite; a runtime on the real
// clock per test.
class MockBackend {
 public:
  // The bus is a static member, so one mock process setup serves the suite while each test object
  // gets its own runtime and central. It must exist before a helper that goes through bus_ is
  // called, since none of them checks the pointer.
  static void set_up_suite() { bus_ = std::make_unique<mock_bluez::MockBus>(); }
  static void tear_down_suite() { bus_.reset(); }
  static kestrun::testing::DbusBus& bus() { return bus_->bus(); }
  static std::string mock(std::string_view method, const std::string& args) { return bus_->mock(method, args); }

  Central& central() { return central_; }
  runtime::Clock& clock() { return runtime_.clock(); }

  void load(const sc::Scenario& scenario) { bus_->load(scenario); }
  // Builds the argument tuple as GVariant text, (address, uuid, bytes), in the order the mock's
  // Notify takes them.
  void notify(const std::string& address, const Uuid& uuid, const Bytes& value) {
    mock("Notify", "(" + gv_string(address) + ", " + gv_string(uuid.text()) + ", " + byte_array(value) + ")");
  }
  // The last argument is an empty byte array. It carries the type prefix @ay because GVariant text
  // cannot infer an element type from an empty list.
  void set_read_behaviour(const std::string& address, const Uuid& uuid, sc::ReadMode mode) {
    mock("SetReadBehaviour", "(" + gv_string(address) + ", " + gv_string(uuid.text()) + ", " +
                                 gv_string(sc::read_mode_word(mode)) + ", @ay [])");
  }
  // The comma after the single argument is needed: GVariant text reads a one-element tuple only
  // with it, and plain parentheses would just group the string.
  void drop_link(const std::string& address) { mock("DropLink", "(" + gv_string(address) + ",)"); }
  void set_advertising(const std::string& address, bool advertising) { bus_->set_advertising(address, advertising); }
  void restart(std::chrono::milliseconds pause) { bus_->restart(pause); }
  std::vector<SeenWrite> writes(const std::string& address, const Uuid& uuid) { return bus_->writes<SeenWrite>(address, uuid); }
  // Asks the bus itself and not the central, so a scan left running shows even if the central
  // believes it has stopped. The reply is compared as printed text: a one-element tuple holding a
  // variant, hence "(<true>,)".
  bool discovering(std::string_view adapter) {
    return bus().call("org.bluez", "/org/bluez/" + std::string(adapter), "org.freedesktop.DBus.Properties", "Get",
                      "('org.bluez.Adapter1', 'Discovering')") == "(<true>,)";
  }

  // Bounds a contract body to 60 s of real time. Running out records a test failure and returns
  // normally, so the caller carries on after it.
  void run(asio::awaitable<void> body) {
    auto& clock = runtime_.clock();
    auto finished = runtime_.block_on(clock.timeout(60s, std::move(body)));
    if (!finished) ADD_FAILURE() << "the body did not finish within 60 s";
  }

 private:
  // Declaration order matters below: central_ takes its executor from runtime_, so the runtime is
  // built first and destroyed last.
  static inline std::unique_ptr<mock_bluez::MockBus> bus_;
  runtime::Runtime runtime_;
  BluezCentral central_{runtime_.executor()};
};


// Shares the mock bus through MockBackend's static functions but holds no central, so these tests
// go through ble_adapter() called without one.
class BluezBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { MockBackend::set_up_suite(); }
  static void TearDownTestSuite() { MockBackend::tear_down_suite(); }

  runtime::Runtime runtime;
};

TEST_F(BluezBus, BleAdapterWithoutACentralUsesTheSystemBusOfTheCallersIoContext) {
  MockBackend::mock("LoadScenario", "(" + gv_string(sc::Scenario{}.to_json()) + ",)");
  auto adapter = runtime.block_on(ble_adapter());
  ASSERT_TRUE(adapter) << adapter.error();
  EXPECT_EQ((*adapter)->name(), "hci0");
}

// The bus's own words for a refusal stay in the log; the rider reads a sentence.
bool logged_raw(const log::Capture& capture, std::string_view name) {
  // Matches by prefix, so a caller may pass the bare error name or the name followed by its
  // message. A record without an "error" field is passed over.
  for (const auto& record : capture.records()) {
    const auto error = record.field_text("error");
    if (record.message == "the Bluetooth stack refused" && error && error->starts_with(name)) return true;
  }
  return false;
}

// A second, private bus with no mock on it stands in as the system bus, so the name org.bluez has
// no owner there. The suite's own bus keeps running untouched.
TEST_F(BluezBus, NobodyOwningOrgBluezSaysSoInTheRidersWordsAtOnce) {
  log::Capture capture(log::Level::Info);
  kestrun::testing::DbusBus empty(kestrun::testing::BusRole::System);
  // Declared after the bus it points to, so it is destroyed first and the variable does not
  // outlive that bus.
  kestrun::testing::ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", empty.address());
  auto began = std::chrono::steady_clock::now();
  auto adapter = runtime.block_on(ble_adapter());
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error(), "This computer has no Bluetooth service running");
  // The bound tells an immediate refusal from one that waited for a reply to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(logged_raw(capture, "org.freedesktop.DBus.Error.ServiceUnknown"));
}

TEST_F(BluezBus, AScanOnASwitchedOffAdapterSaysBluetoothIsOff) {
  log::Capture capture(log::Level::Info);
  sc::AdapterScript off;
  off.powered = false;
  // One switched-off adapter and no devices. The adapter is still found by name; the refusal comes
  // only when the scan starts.
  MockBackend::mock("LoadScenario", "(" + gv_string(sc::Scenario{{off}, {}}.to_json()) + ",)");
  auto adapter = runtime.block_on(ble_adapter());
  ASSERT_TRUE(adapter) << adapter.error();
  auto scan = runtime.block_on((*adapter)->start_scan({}));
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().text(), "Bluetooth is switched off");
  EXPECT_TRUE(logged_raw(capture, "org.bluez.Error.NotReady: Resource Not Ready"));
}

TEST(StackErrorWords, OnlyTheTwoCommonRefusalsAreReworded) {
  EXPECT_EQ(stack_error_words("org.bluez.Error.NotReady"), "Bluetooth is switched off");
  EXPECT_EQ(stack_error_words("org.bluez.Error.NotPowered"), "Bluetooth is switched off");
  EXPECT_EQ(stack_error_words("org.freedesktop.DBus.Error.ServiceUnknown"),
            "This computer has no Bluetooth service running");
  // The match is on the full error name: a bare "NotReady" without its org.bluez.Error prefix gets
  // no rewording, and the caller receives nullopt.
  for (std::string_view other : {"org.bluez.Error.Failed", "org.freedesktop.DBus.Error.NoReply", "", "NotReady"}) {
    EXPECT_EQ(stack_error_words(other), std::nullopt) << other;
  }
}

// This error is not among the reworded ones, so the bus's own name stays at the front of the text
// the caller gets. Only the start is compared.
TEST_F(BluezBus, NoBusAtTheAddressIsAnErrorText) {
  kestrun::testing::ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kestrun/bus");
  auto adapter = runtime.block_on(ble_adapter());
  ASSERT_FALSE(adapter);
  EXPECT_THAT(adapter.error(), ::testing::StartsWith("org.freedesktop.DBus.Error.FileNotFound"));
}

TEST_F(BluezBus, TheMockRefusesABrokenScenarioWithItsReason) {
  // The calls sit in lambdas because ThrowsMessage invokes its argument itself and inspects the
  // exception that mock() throws.
  EXPECT_THAT([] { MockBackend::mock("LoadScenario", "('{',)"); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr("the scenario is not JSON")));
  // Valid JSON whose only device has a name but no address; the reason must point to the exact
  // place, index included.
  EXPECT_THAT([] { MockBackend::mock("LoadScenario", "('{\"devices\": [{\"name\": \"x\"}]}',)"); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr("devices[0].address is missing")));
  EXPECT_THAT([] { MockBackend::mock("DropLink", "('AA:BB:CC:DD:EE:FF',)"); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr("UnknownDevice")));
}

// The characteristic objects the mock lists under the device.
std::size_t characteristic_objects(const std::string& address) {
  // Object paths allow only letters, digits and underscores, so AA:BB:CC:DD:EE:FF becomes
  // dev_AA_BB_CC_DD_EE_FF.
  std::string device = "/org/bluez/hci0/dev_" + address;
  std::replace(device.begin(), device.end(), ':', '_');
  auto objects = MockBackend::bus().call("org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
  std::size_t count = 0;
  // Works on the printed reply: each hit is read up to its closing quote and counted if "/char"
  // occurs in it. A service's own path ends before any "/char" and adds nothing. Restarting at at
  // + 1 moves past the current hit, so the loop ends.
  for (auto at = objects.find(device + "/service"); at != std::string::npos; at = objects.find(device + "/service", at + 1)) {
    if (objects.substr(at, objects.find('\'', at) - at).find("/char") != std::string::npos) ++count;
  }
  return count;
}

TEST_F(BluezBus, TheMockKeepsTheGattObjectsAtADisconnectUnlessItsCacheIsOff) {
  const auto strap = sc::heart_rate_strap();
  // The same strap is run under both cache settings: with Always its three characteristics outlive
  // the drop, with No none do.
  for (auto [cache, kept] : {std::pair{sc::GattCache::Always, 3u}, std::pair{sc::GattCache::No, 0u}}) {
    SCOPED_TRACE(std::string(sc::gatt_cache_word(cache)));
    sc::Scenario scenario{{sc::AdapterScript{}}, {strap}};
    scenario.gatt_cache = cache;
    MockBackend::mock("LoadScenario", "(" + gv_string(scenario.to_json()) + ",)");
    auto adapter = runtime.block_on(ble_adapter());
    ASSERT_TRUE(adapter) << adapter.error();
    ASSERT_TRUE(runtime.block_on((*adapter)->start_scan({})));
    // The adapter and the address go in by value, so the coroutine frame owns them while it is
    // suspended. A failed lookup, an absent device and a failed connection all come back as null.
    auto p = runtime.block_on([](std::shared_ptr<Adapter> a, std::string id) -> asio::awaitable<std::shared_ptr<Peripheral>> {
      auto found = co_await a->peripheral(id);
      if (!found || !*found) co_return nullptr;
      auto connected = co_await (*found)->connect();
      co_return connected ? *found : nullptr;
    }(*adapter, strap.address));
    ASSERT_NE(p, nullptr);
    // Checked before the drop as well, so that a count of 0 afterwards means the objects were
    // removed and not that they were never there.
    EXPECT_EQ(characteristic_objects(strap.address), 3u);
    MockBackend::mock("DropLink", "(" + gv_string(strap.address) + ",)");
    // Read once without polling, so the mock must have removed the objects by the time DropLink
    // returns.
    EXPECT_EQ(characteristic_objects(strap.address), kept);
  }
}

}  // namespace

namespace contract {
using MockBackends = ::testing::Types<MockBackend>;
// Runs the tests registered for CentralContract with MockBackend as the type parameter, so its
// public functions are the interface those tests are written against.
INSTANTIATE_TYPED_TEST_SUITE_P(Bluez, CentralContract, MockBackends);
}  // namespace contract

}  // namespace kestrun::hardware
