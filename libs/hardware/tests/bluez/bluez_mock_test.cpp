// The BlueZ central against the mock BlueZ on a private bus, in real time:
// the contract suite, and what only a real bus shows.
#include "kestrun/hardware/bluez.hpp"

#include "../central_contract.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/dbus.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/wire/text.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace kestrun::hardware {
namespace {

using namespace std::chrono_literals;
namespace sc = scenario;
using contract::SeenWrite;

// GVariant text of a string.
std::string gv_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string byte_array(const Bytes& value) {
  if (value.empty()) return "@ay []";
  std::string out = "[byte ";
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(value[i]);
  }
  return out + "]";
}

// The one string of a reply such as "('text',)".
std::string reply_string(const std::string& reply) {
  if (reply.size() < 5 || reply.compare(0, 2, "('") != 0 || reply.compare(reply.size() - 3, 3, "',)") != 0) {
    throw std::runtime_error("not a string reply: " + reply);
  }
  return reply.substr(2, reply.size() - 5);
}

// Sets an environment variable for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The mock on a private bus for the whole suite; a runtime on the real
// clock per test.
class MockBackend {
 public:
  static void set_up_suite() {
    bus_ = std::make_unique<kestrun::testing::DbusBus>(kestrun::testing::BusRole::System);
    bus_->start_template(kestrun::testing::source_dir() / "tests/bluez/mock_bluez.py");
    address_ = std::make_unique<ScopedVariable>("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
  }
  static void tear_down_suite() {
    address_.reset();
    bus_.reset();
  }
  static kestrun::testing::DbusBus& bus() { return *bus_; }
  static std::string mock(std::string_view method, const std::string& args) {
    return bus_->call("org.bluez", "/", "org.bluez.Mock", method, args);
  }

  Central& central() { return central_; }
  runtime::Clock& clock() { return runtime_.clock(); }

  void load(const sc::Scenario& scenario) { mock("LoadScenario", "(" + gv_string(scenario.to_json()) + ",)"); }
  void notify(const std::string& address, const Uuid& uuid, const Bytes& value) {
    mock("Notify", "(" + gv_string(address) + ", " + gv_string(uuid.text()) + ", " + byte_array(value) + ")");
  }
  void set_read_behaviour(const std::string& address, const Uuid& uuid, sc::ReadMode mode) {
    mock("SetReadBehaviour", "(" + gv_string(address) + ", " + gv_string(uuid.text()) + ", " +
                                 gv_string(sc::read_mode_word(mode)) + ", @ay [])");
  }
  void drop_link(const std::string& address) { mock("DropLink", "(" + gv_string(address) + ",)"); }
  std::vector<SeenWrite> writes(const std::string& address, const Uuid& uuid) {
    auto json = wire::parse_value(
        reply_string(mock("GetWrites", "(" + gv_string(address) + ", " + gv_string(uuid.text()) + ")")));
    std::vector<SeenWrite> out;
    if (!json || !json->is_array()) {
      ADD_FAILURE() << "GetWrites did not give a JSON list";
      return out;
    }
    for (const auto& entry : json->as_array()) {
      SeenWrite w;
      for (const auto& b : entry.find("value")->as_array()) w.value.push_back(static_cast<std::uint8_t>(b.as_u64()));
      w.type = entry.find("type")->as_string();
      out.push_back(std::move(w));
    }
    return out;
  }
  bool discovering(std::string_view adapter) {
    return bus_->call("org.bluez", "/org/bluez/" + std::string(adapter), "org.freedesktop.DBus.Properties", "Get",
                      "('org.bluez.Adapter1', 'Discovering')") == "(<true>,)";
  }

  void run(asio::awaitable<void> body) {
    auto& clock = runtime_.clock();
    auto finished = runtime_.block_on(clock.timeout(60s, std::move(body)));
    if (!finished) ADD_FAILURE() << "the body did not finish within 60 s";
  }

 private:
  static inline std::unique_ptr<kestrun::testing::DbusBus> bus_;
  static inline std::unique_ptr<ScopedVariable> address_;
  runtime::Runtime runtime_;
  BluezCentral central_{runtime_.executor()};
};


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

TEST_F(BluezBus, NobodyOwningOrgBluezIsADbusErrorAtOnce) {
  kestrun::testing::DbusBus empty(kestrun::testing::BusRole::System);
  ScopedVariable address("DBUS_SYSTEM_BUS_ADDRESS", empty.address());
  auto began = std::chrono::steady_clock::now();
  auto adapter = runtime.block_on(ble_adapter());
  ASSERT_FALSE(adapter);
  EXPECT_THAT(adapter.error(), ::testing::StartsWith("org.freedesktop.DBus.Error.ServiceUnknown"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(BluezBus, NoBusAtTheAddressIsAnErrorText) {
  ScopedVariable address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kestrun/bus");
  auto adapter = runtime.block_on(ble_adapter());
  ASSERT_FALSE(adapter);
  EXPECT_THAT(adapter.error(), ::testing::StartsWith("org.freedesktop.DBus.Error.FileNotFound"));
}

TEST_F(BluezBus, TheMockRefusesABrokenScenarioWithItsReason) {
  EXPECT_THAT([] { MockBackend::mock("LoadScenario", "('{',)"); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr("the scenario is not JSON")));
  EXPECT_THAT([] { MockBackend::mock("LoadScenario", "('{\"devices\": [{\"name\": \"x\"}]}',)"); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr("devices[0].address is missing")));
  EXPECT_THAT([] { MockBackend::mock("DropLink", "('AA:BB:CC:DD:EE:FF',)"); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr("UnknownDevice")));
}

}  // namespace

namespace contract {
using MockBackends = ::testing::Types<MockBackend>;
INSTANTIATE_TYPED_TEST_SUITE_P(Bluez, CentralContract, MockBackends);
}  // namespace contract

}  // namespace kestrun::hardware
