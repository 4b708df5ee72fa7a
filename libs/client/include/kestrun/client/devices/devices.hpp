// The device session: the holds of the paired trainer, heart-rate monitor
// and shifter, the keepers and relays they share, and the session that
// owns them. The keeper tasks are in device_tasks.hpp, holding and
// releasing in device_host.hpp.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/client/devices/cell.hpp"
#include "kestrun/client/devices/device_operations.hpp"
#include "kestrun/client/devices/device_views.hpp"
#include "kestrun/client/devices/remembered.hpp"
#include "kestrun/client/devices/search_list.hpp"
#include "kestrun/client/devices/simulated_monitor.hpp"
#include "kestrun/client/ride/core/core_relays.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/hardware/ble/central.hpp"
#include "kestrun/hardware/device_search.hpp"
#include "kestrun/hardware/ftms_trainer.hpp"
#include "kestrun/hardware/heart_rate.hpp"
#include "kestrun/hardware/simulated.hpp"
#include "kestrun/hardware/zwift_click.hpp"
#include "kestrun/runtime/backoff.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/locks.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/webshell/state.hpp"

namespace kestrun::client {

// ---------------------------------------------------------------- holds

// Set while a ride drives the trainer.
using RideMark = std::shared_ptr<Cell<bool>>;

// A held trainer; copies share the name, the connection and the ride mark.
struct TrainerSlot {
  std::string id;
  std::shared_ptr<RememberedDevices> remembered;
  SharedCell<std::string> name;
  SharedCell<std::shared_ptr<hardware::FtmsTrainer>> connection;
  SharedCell<RideMark> ride_mark;
};

TrainerSlot new_trainer_slot(std::string id, std::string name, std::shared_ptr<RememberedDevices> remembered);

// A connected strap, used under its asynchronous lock.
using StrapHandle = std::shared_ptr<runtime::Mutex<std::shared_ptr<hardware::HeartRateMonitor>>>;
using HeldHeartRateMonitor = std::variant<std::shared_ptr<SimulatedMonitor>, StrapHandle>;
using HeartRateHold = SharedCell<std::optional<HeldHeartRateMonitor>>;

// A connected shifter, used under its asynchronous lock; null while none.
using ShifterHandle = std::shared_ptr<runtime::Mutex<std::shared_ptr<hardware::Shifter>>>;
using ShifterHold = SharedCell<ShifterHandle>;

StrapHandle strap_handle(std::shared_ptr<hardware::HeartRateMonitor> monitor);
ShifterHandle shifter_handle(std::shared_ptr<hardware::Shifter> shifter);

// The held trainer and its two tasks; dropping it aborts them.
struct TrainerKeepers {
  TrainerSlot slot;
  std::function<void(const std::optional<TrainerView>&)> held_trainer;
  runtime::AbortOnDrop<void> watch;
  std::optional<runtime::AbortOnDrop<void>> reconnect;
  std::optional<std::uint8_t> signal_bars;
};

struct HeartRateKeepers {
  std::string id;
  SharedCell<std::string> name;
  HeartRateHold hold;
  std::function<void(const HeartRateView&)> heart_rate;
  std::function<void(const std::optional<HeartRateMonitorView>&)> held_heart_rate_monitor;
  runtime::AbortOnDrop<void> watch;
  std::optional<runtime::AbortOnDrop<void>> reconnect;  // a strap
  std::optional<runtime::AbortOnDrop<void>> simulated;  // the simulated monitor
};

struct ShifterKeepers {
  std::string id;
  SharedCell<std::string> name;
  ShifterHold hold;
  std::function<void(const std::optional<ShifterView>&)> held_shifter;
  runtime::AbortOnDrop<void> watch;
  std::optional<runtime::AbortOnDrop<void>> reconnect;
};

using SharedSimulatedSource = std::shared_ptr<runtime::Poisonable<std::shared_ptr<SimulatedHeartRateSource>>>;

// The channels the session shares with the ride: the relays, the held
// simulated source that rides step, and the count of rides stepping it.
struct DeviceRelays {
  HeartRateRelay heart_rate_relay;
  runtime::BroadcastSender<hardware::Shift> shifter_relay;
  SharedSimulatedSource simulated_source;
  std::shared_ptr<std::atomic<int>> simulated_beat_pause;

  // New channels, for a session of its own.
  static DeviceRelays fresh();
};

// The ones the ride session holds.
DeviceRelays device_relays(RideSessionState& ride);

// The device part of the ride session; dropping it stops every keeper
// task. Lock order: device_lock, then one
// kind's keepers, then the plain cells, never across a wait.
struct DeviceSession {
  DeviceSession(DeviceOperations operations, DeviceRelays relays, asio::any_io_executor executor,
                runtime::Clock& clock);
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  std::shared_ptr<RememberedDevices> remembered = std::make_shared<RememberedDevices>();
  runtime::Mutex<bool> device_lock;
  runtime::Mutex<std::optional<TrainerKeepers>> trainer_keepers;
  runtime::Backoff trainer_backoff;
  runtime::Mutex<std::optional<HeartRateKeepers>> heart_rate_keepers;
  HeartRateRelay heart_rate_relay;
  std::shared_ptr<std::atomic<int>> simulated_beat_pause;
  SharedSimulatedSource simulated_source;
  runtime::Backoff heart_rate_backoff;
  runtime::Mutex<std::optional<ShifterKeepers>> shifter_keepers;
  // Shifter pairings one after the other, apart from device_lock so that
  // held_devices never waits on a Click lookup.
  runtime::Mutex<bool> shifter_pairing;
  runtime::BroadcastSender<hardware::Shift> shifter_relay;
  runtime::Backoff shifter_backoff;
  const DeviceOperations operations;
  DeviceSearchSlot search;
  asio::any_io_executor executor;
  runtime::Clock& clock;
};

// The device host of the managed ride session, or the missing-state text of
// `command` when no ride session (or none with a device host) is managed.
expected<DeviceSession*, std::string> managed_device_session(const webshell::StateRegistry& registry,
                                                             std::string_view command);
// The session's device host, or the missing-state text of `command`.
expected<DeviceSession*, std::string> device_host(RideSessionState& ride, std::string_view command);

// What the simulated devices read from now on; none unless a simulated
// monitor is held.
void set_simulated_source(DeviceSession& session, std::shared_ptr<SimulatedHeartRateSource> source);

}  // namespace kestrun::client
