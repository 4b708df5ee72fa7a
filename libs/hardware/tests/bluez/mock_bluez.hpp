// What the tests against the mock BlueZ share: the mock on a private system
// bus named in DBUS_SYSTEM_BUS_ADDRESS, its control methods called with
// GVariant text, and the bounded run and poll of a test on its runtime.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrun/hardware/ble/central.hpp"
#include "kestrun/hardware/ble/scenario.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/dbus.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::hardware::mock_bluez {

// GVariant text of a string.
inline std::string gv_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// GVariant text of a byte array.
inline std::string byte_array(const Bytes& value) {
  if (value.empty()) return "@ay []";
  std::string out = "[byte ";
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(value[i]);
  }
  return out + "]";
}

// The one string of a reply such as "('text',)".
inline std::string reply_string(const std::string& reply) {
  if (reply.size() < 5 || reply.compare(0, 2, "('") != 0 || reply.compare(reply.size() - 3, 3, "',)") != 0) {
    throw std::runtime_error("not a string reply: " + reply);
  }
  return reply.substr(2, reply.size() - 5);
}

// One write the mock saw: its bytes and its type ("request", "command").
struct Write {
  Bytes value;
  std::string type;
};

// The mock on its private bus, named in the environment while it lives.
class MockBus {
 public:
  MockBus() : bus_(kestrun::testing::BusRole::System) {
    bus_.start_template(kestrun::testing::source_dir() / "tests/bluez/mock_bluez.py");
    address_ = std::make_unique<kestrun::testing::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus_.address());
    // Its controls are reached at its unique name, which stays while
    // "org.bluez" is away.
    owner_ = reply_string(bus_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetNameOwner", "('org.bluez',)"));
  }

  kestrun::testing::DbusBus& bus() { return bus_; }

  // The UUIDs of the characteristics in the order they started notifying,
  // over the bus's life, from the mock's log kept next to the bus socket.
  std::vector<std::string> subscription_order() const {
    const std::string& bus_address = bus_.address();
    auto at = bus_address.find("path=") + 5;
    auto end = bus_address.find(',', at);
    std::filesystem::path socket = bus_address.substr(at, end == std::string::npos ? end : end - at);
    std::ifstream log_file(socket.parent_path() / "mock_bluez.log");
    static const std::regex added(R"re(InterfacesAdded "([^"]+)" \{"org\.bluez\.GattCharacteristic1": \{"UUID": "([^"]+)")re");
    static const std::regex notifying(R"re(emit (\S+) \S+PropertiesChanged "org\.bluez\.GattCharacteristic1" \{"Notifying": True\})re");
    std::map<std::string, std::string> uuid_at;
    std::vector<std::string> order;
    for (std::string line; std::getline(log_file, line);) {
      std::smatch match;
      if (std::regex_search(line, match, added)) {
        uuid_at[match[1]] = match[2];
      } else if (std::regex_search(line, match, notifying)) {
        order.push_back(uuid_at[match[1]]);
      }
    }
    return order;
  }

  std::string mock(std::string_view method, const std::string& args) {
    return bus_.call(owner_, "/", "org.bluez.Mock", method, args);
  }
  void load(const scenario::Scenario& scenario) { mock("LoadScenario", "(" + gv_string(scenario.to_json()) + ",)"); }
  void set_advertising(const std::string& address, bool advertising) {
    mock("SetAdvertising", "(" + gv_string(address) + ", " + (advertising ? "true" : "false") + ")");
  }
  // BlueZ leaves the bus now and is back after `pause`.
  void restart(std::chrono::milliseconds pause) {
    mock("Restart", "(uint32 " + std::to_string(pause.count()) + ",)");
  }
  // The writes the mock saw on a characteristic, oldest first, as any
  // record of a value and a type.
  template <class W = Write>
  std::vector<W> writes(const std::string& address, const Uuid& uuid) {
    auto json = wire::parse_value(
        reply_string(mock("GetWrites", "(" + gv_string(address) + ", " + gv_string(uuid.text()) + ")")));
    std::vector<W> out;
    if (!json || !json->is_array()) {
      ADD_FAILURE() << "GetWrites did not give a JSON list";
      return out;
    }
    for (const auto& entry : json->as_array()) {
      Bytes value;
      for (const auto& b : entry.find("value")->as_array()) value.push_back(static_cast<std::uint8_t>(b.as_u64()));
      out.push_back(W{std::move(value), entry.find("type")->as_string()});
    }
    return out;
  }

 private:
  kestrun::testing::DbusBus bus_;
  std::unique_ptr<kestrun::testing::ScopedEnv> address_;  // after the bus: put back first
  std::string owner_;
};

// Runs `body` on `runtime`, at most 30 s of real time, so a mock that never
// answers fails the test rather than hanging it. The mock is only ever
// called from the test's own thread.
template <class T>
T run(runtime::Runtime& runtime, asio::awaitable<T> body) {
  using namespace std::chrono_literals;
  auto bounded = runtime.clock().timeout(30s, std::move(body));
  auto finished = runtime.block_on(std::move(bounded));
  if (!finished) throw std::runtime_error("the body did not finish within 30 s");
  if constexpr (!std::is_void_v<T>) return std::move(*finished);
}

// Polls `check` every 20 ms of the runtime's clock for at most `limit`:
// what the mock does on the bus shows only after a while.
template <class Check>
bool eventually(runtime::Runtime& runtime, Check check, runtime::Duration limit = std::chrono::seconds(10)) {
  using namespace std::chrono_literals;
  auto& clock = runtime.clock();
  auto deadline = clock.now() + limit;
  while (!check()) {
    if (clock.now() >= deadline) return false;
    runtime.block_on(clock.sleep_for(20ms));
  }
  return true;
}

}  // namespace kestrun::hardware::mock_bluez
