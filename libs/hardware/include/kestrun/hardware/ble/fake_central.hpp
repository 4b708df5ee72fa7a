// Test support: an in-process Bluetooth stack that plays a Scenario on the
// runtime's clock (a VirtualClock in tests), with the same controls as the
// mock BlueZ, so device sessions are tested in virtual time.
#pragma once

#include "kestrun/hardware/ble/central.hpp"
#include "kestrun/hardware/ble/scenario.hpp"
#include "kestrun/runtime/clock.hpp"

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::hardware {

// One write as the device received it.
struct LoggedWrite {
  Bytes value;
  WriteType type = WriteType::WithResponse;
  runtime::Instant at{};

  // "request" or "command", as BlueZ's WriteValue names the types.
  std::string_view type_word() const { return type == WriteType::WithResponse ? "request" : "command"; }
};

// Every call of adapters() is one client, as a connection to BlueZ is: its
// discovery and subscriptions end when its last handle goes. As BlueZ, it
// forgets every RSSI when the last discovery stops, remembers a device once
// connected, and makes a connect to a known device that does not advertise
// wait the scenario's LE timeout before it fails. Timed
// behaviour (RSSI changes every 300 ms while discovering, notification
// scripts, control-point answers) runs as tasks on `executor` timed by
// `clock`; both must outlive the fake and every handle it gave.
class FakeCentral final : public Central {
 public:
  FakeCentral(asio::any_io_executor executor, runtime::Clock& clock, scenario::Scenario scenario = {});
  ~FakeCentral() override;
  FakeCentral(const FakeCentral&) = delete;
  FakeCentral& operator=(const FakeCentral&) = delete;

  asio::awaitable<BleResult<std::vector<std::shared_ptr<Adapter>>>> adapters() override;

  // The controls of the mock's org.bluez.Mock interface.
  // Replaces the world: links end, discoveries stop, nothing is known.
  void load_scenario(scenario::Scenario scenario);
  void set_advertising(std::string_view address, bool advertising);
  void set_rssi(std::string_view address, std::optional<std::int16_t> rssi);
  // Sends a value on the characteristic while it notifies.
  void notify(std::string_view address, const Uuid& characteristic, Bytes value);
  void set_read_behaviour(std::string_view address, const Uuid& characteristic, scenario::ReadMode mode,
                          std::optional<Bytes> value = std::nullopt);
  void set_control_point_script(std::string_view address, const Uuid& characteristic,
                                scenario::ControlPointScript script);
  // The link is lost without a disconnect: not connected, advertising again.
  void drop_link(std::string_view address);
  // The stack leaves the bus now and is back after `pause`, as the mock's
  // Restart: calls in flight answer that their answer was lost, links and
  // scans end, and only the devices once connected are known on its return.
  // Handles from before keep working once it is back.
  void restart_stack(runtime::Duration pause);
  std::vector<LoggedWrite> writes(std::string_view address, const Uuid& characteristic) const;

  // Fault seams. With a text, every adapters() call fails with it (as when
  // nobody owns "org.bluez"); connected checks that never answer.
  void fail_stack(std::optional<std::string> text);
  void hang_connected_checks(bool hang);

  // Clients now discovering on the adapter.
  std::size_t discovering_clients(std::string_view adapter) const;

  struct World;

 private:
  std::shared_ptr<World> world_;
};

}  // namespace kestrun::hardware
