// The device session: the holds of the paired trainer, heart-rate monitor
// and shifter with the operations that reach the hardware, the keeper tasks
// that connect, reconnect and watch each held device, the views built from
// the holds, their releases, and the start-up from the remembered devices.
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

#include "kestrun/client/devices/device_views.hpp"
#include "kestrun/client/devices/remembered.hpp"
#include "kestrun/client/ride/core_relays.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/hardware/central.hpp"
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

// The id of the simulated trainer and of the simulated heart-rate monitor.
inline constexpr std::string_view SIMULATED_DEVICE_ID = "simulated";

// A value shared by its holders behind a plain lock, held only to copy or swap.
template <class T>
class Cell {
 public:
  explicit Cell(T value = T{}) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) { exchange(std::move(value)); }
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  // Runs `use` on the value under the lock, for a step that must not
  // interleave with a change.
  template <class F>
  auto with(F use) const {
    std::lock_guard lock(mutex_);
    return use(value_);
  }
  // Runs `change` on the value under the lock, for a test-and-set.
  template <class F>
  auto update(F change) {
    std::lock_guard lock(mutex_);
    return change(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

template <class T>
using SharedCell = std::shared_ptr<Cell<T>>;

template <class T>
SharedCell<T> make_cell(T value = T{}) {
  return std::make_shared<Cell<T>>(std::move(value));
}

// ---------------------------------------------------------------- the search list

enum class Listed : std::uint8_t { not_listed, listed, no_search };

// The ids a running device search has heard; none while no search runs.
class SearchList {
 public:
  void set(std::vector<std::string> ids);
  void clear();
  // Ids compare byte for byte.
  Listed contains(std::string_view id) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> ids_;
};

using SharedSearchList = std::shared_ptr<SearchList>;

inline void search_list_set(SearchList& list, std::vector<std::string> ids) { list.set(std::move(ids)); }
inline void search_list_clear(SearchList& list) { list.clear(); }
inline Listed search_list_contains(const SearchList& list, std::string_view id) { return list.contains(id); }

// "trainer", "heart_rate", "shifter".
std::string_view search_kind_text(hardware::DeviceKind kind);
// The simulated monitor's entry of a heart-rate search; nothing for the other kinds.
std::optional<hardware::FoundDevice> simulated_search_entry(hardware::DeviceKind kind);

// The running device search (its task) and the list it keeps.
struct DeviceSearchSlot {
  runtime::Mutex<std::optional<runtime::AbortOnDrop<void>>> running;
  SharedSearchList list = std::make_shared<SearchList>();
};

// ---------------------------------------------------------------- the hardware

// One attempt at the trainer `id`: a running trainer session, or the text.
using TrainerSessionStarter =
    std::function<asio::awaitable<expected<std::shared_ptr<hardware::FtmsTrainer>, std::string>>(std::string id)>;
// A fresh 5 s scan for trainers.
using TrainerScanner =
    std::function<asio::awaitable<expected<std::vector<hardware::FoundTrainer>, std::string>>()>;
using HeartRateConnector =
    std::function<asio::awaitable<expected<std::shared_ptr<hardware::HeartRateMonitor>, std::string>>(std::string id)>;
using ShifterConnector =
    std::function<asio::awaitable<expected<std::shared_ptr<hardware::Shifter>, std::string>>(std::string id)>;

// One kind's search: its scan, started once, and what it heard lately.
class SearchScan {
 public:
  virtual ~SearchScan() = default;
  // Starts the scan; the stack's text when it cannot.
  virtual asio::awaitable<expected<void, std::string>> start() = 0;
  // The devices heard in the 10 s before `now`, in first-heard order.
  virtual std::vector<hardware::FoundDevice> snapshot(runtime::Instant now) const = 0;
};
// A kind's search, not yet started; dropping it stops its scan.
using DeviceSearchMaker = std::function<std::unique_ptr<SearchScan>(hardware::DeviceKind kind)>;

struct DeviceOperations {
  TrainerSessionStarter start_trainer_session;
  TrainerScanner scan_for_trainers;
  HeartRateConnector pair_heart_rate_strap;
  ShifterConnector pair_click_shifter;
  DeviceSearchMaker new_device_search;
};

inline constexpr runtime::Duration TRAINER_SCAN_TIME = std::chrono::seconds(5);

// The five over `central`; the tasks they start run on the caller's executor.
DeviceOperations bluetooth_device_operations(std::shared_ptr<hardware::Central> central, runtime::Clock& clock);

// ---------------------------------------------------------------- the simulated monitor

// The simulated heart-rate monitor's source: the script under its own lock,
// stepped once a second outside rides and by ride time during one.
class SimulatedMonitor final : public SimulatedHeartRateSource,
                               public std::enable_shared_from_this<SimulatedMonitor> {
 public:
  SimulatedMonitor();

  // Plays the step's frame; a step equal to the last one plays nothing.
  void next_frame(std::uint64_t step);
  runtime::BroadcastReceiver<hardware::HeartRateReading> subscribe() const;
  std::optional<std::uint64_t> last_step() const;

  // A ride's feeder (RideTickFeeder); the monitor must be held by a shared_ptr.
  std::unique_ptr<SimulatedHeartRateFeeder> new_feeder() override;

 private:
  mutable std::mutex mutex_;
  hardware::SimulatedHeartRate source_;
};

// The simulated monitor's record: id "simulated", name "Simulated Heart Rate Monitor".
PairedHeartRateMonitor simulated_heart_rate_device();
std::shared_ptr<SimulatedMonitor> new_simulated_heart_rate_source();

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

// ---------------------------------------------------------------- trainer steps

// Puts `trainer` into the slot's connection, then publish_trainer.
void hold_trainer(const TrainerSlot& slot, std::shared_ptr<hardware::FtmsTrainer> trainer);
// Takes a name the connected trainer reports and differs from the slot's,
// and refreshes the remembered trainer's name (the answer is dropped).
void publish_trainer(const TrainerSlot& slot);
// The held trainer's view; power and cadence from `reading` only while connected.
TrainerView trainer_control_view(const TrainerSlot& slot, const std::optional<hardware::TrainerReading>& reading);
// The connect_trainer reply of the slot, with `signal_bars`.
ConnectedTrainer connected_trainer_record(const TrainerSlot& slot, std::optional<std::uint8_t> signal_bars);

// What a trainer's keeper tasks share with the session.
struct TrainerContext {
  std::shared_ptr<RememberedDevices> remembered;
  TrainerSessionStarter start_trainer_session;
  SharedSearchList search_list;
};
TrainerContext ride_context_for_trainer(const DeviceSession& session);

// ---------------------------------------------------------------- tasks

// Returns at once while no search runs or the search lists `id`; else asks
// again every 250 ms.
asio::awaitable<void> await_device_listed(const SearchList& list, std::string id, runtime::Clock& clock);

// Tries `connect` until an attempt succeeds: never while a running search
// has not heard the device; failures are dropped and waited out with the
// back-off, a wait that ends within 250 ms once the search hears the device
// (unless it was listed at the failure). Made for the three device kinds.
template <class T>
asio::awaitable<T> connect_with_retry(SharedSearchList list, std::string id, runtime::Backoff backoff,
                                      std::function<asio::awaitable<expected<T, std::string>>(std::string)> connect,
                                      runtime::Clock& clock);

asio::awaitable<void> trainer_reconnect_task(TrainerSlot slot, runtime::Backoff backoff, TrainerSessionStarter connect,
                                             SharedSearchList list, runtime::Clock& clock);
asio::awaitable<void> trainer_watch_task(TrainerSlot slot,
                                         std::function<void(const std::optional<TrainerView>&)> held_trainer,
                                         runtime::Clock& clock);

asio::awaitable<void> heart_rate_reconnect_task(std::string id, SharedCell<std::string> name, HeartRateHold hold,
                                                std::shared_ptr<RememberedDevices> remembered, runtime::Backoff backoff,
                                                HeartRateConnector connect, SharedSearchList list,
                                                runtime::Clock& clock);
asio::awaitable<void> heart_rate_watch_task(
    std::string id, SharedCell<std::string> name, HeartRateHold hold,
    std::optional<runtime::BroadcastReceiver<hardware::HeartRateReading>> initial,
    std::function<void(const HeartRateView&)> heart_rate,
    std::function<void(const std::optional<HeartRateMonitorView>&)> held_heart_rate_monitor, HeartRateRelay relay,
    runtime::Clock& clock);
asio::awaitable<void> simulated_heart_rate_task(std::shared_ptr<SimulatedMonitor> source,
                                                std::shared_ptr<std::atomic<int>> pause, runtime::Clock& clock);

asio::awaitable<void> shifter_reconnect_task(std::string id, SharedCell<std::string> name, ShifterHold hold,
                                             std::shared_ptr<RememberedDevices> remembered, runtime::Backoff backoff,
                                             ShifterConnector connect, SharedSearchList list, runtime::Clock& clock);
asio::awaitable<void> shifter_watch_task(std::string id, SharedCell<std::string> name, ShifterHold hold,
                                         std::function<void(const std::optional<ShifterView>&)> held_shifter,
                                         runtime::BroadcastSender<hardware::Shift> relay, runtime::Clock& clock);

// ---------------------------------------------------------------- views of the holds

// A receiver of the held monitor's readings.
asio::awaitable<runtime::BroadcastReceiver<hardware::HeartRateReading>> subscribe_heart_rate(
    const HeldHeartRateMonitor& held);
// The held monitor's link status; the simulated one is always connected.
asio::awaitable<hardware::LinkState> heart_rate_slot_future(const HeldHeartRateMonitor& held);
asio::awaitable<HeartRateMonitorView> heart_rate_slot_view(std::string id, SharedCell<std::string> name,
                                                           HeartRateHold hold);
asio::awaitable<ShifterView> shifter_slot_future(std::string id, SharedCell<std::string> name, ShifterHold hold);

// The held trainer as a search entry, or nothing.
asio::awaitable<std::optional<hardware::FoundDevice>> held_trainer_entry(DeviceSession& session);
// The held trainer's id, or nothing.
asio::awaitable<std::optional<std::string>> device_slot_future(DeviceSession& session);
// The held monitor's id when it is a strap.
asio::awaitable<std::optional<std::string>> held_strap_id(DeviceSession& session);
// Fails with "NAME is being ridden — finish the ride before you REASON".
asio::awaitable<expected<void, std::string>> check_trainer_not_ridden(DeviceSession& session, std::string reason);

// ---------------------------------------------------------------- holding and releasing

// Spawns the reconnect task (when the slot has no connection) and the watch
// task of `slot`, and stores them as the held trainer, stopping the
// previous one's tasks.
asio::awaitable<void> keep_trainer(DeviceSession& session, TrainerSlot slot,
                                   std::function<void(const std::optional<TrainerView>&)> held_trainer,
                                   std::optional<std::uint8_t> signal_bars);
// The start-up forms of the monitor and shifter holds: the id "simulated"
// holds the simulated monitor at once; any other id is reconnected.
asio::awaitable<void> keep_heart_rate_monitor(DeviceSession& session, std::string id, std::string name,
                                              const DeviceEventEmitters& emitters);
asio::awaitable<void> keep_shifter(DeviceSession& session, std::string id, std::string name,
                                   const DeviceEventEmitters& emitters);

// Releases whatever trainer is held, disconnecting its link unless the held
// strap is the same device.
asio::awaitable<void> replace_trainer(DeviceSession& session);
asio::awaitable<void> release_held_trainer(DeviceSession& session, bool disconnect);
// The tail of a release, for keepers already taken out: stops their tasks,
// disconnects the link when asked, and emits held_trainer null.
asio::awaitable<void> release_trainer_keepers(TrainerKeepers released, bool disconnect);
// Whether releasing the monitor may disconnect it: not when it is the held trainer.
asio::awaitable<bool> heart_rate_disconnect_decision(DeviceSession& session);
asio::awaitable<void> release_heart_rate_monitor(DeviceSession& session, bool disconnect);
asio::awaitable<void> release_shifter(DeviceSession& session);

// ---------------------------------------------------------------- start-up

// Holds every remembered device and spawns its keeper tasks; a remembered
// simulated trainer is ignored. Writes nothing.
asio::awaitable<void> start_device_host(DeviceSession& session, DeviceEventEmitters emitters);
// Loads "devices.json" from `data_dir` into the session, then start_device_host.
asio::awaitable<void> load_and_start_devices(DeviceSession& session, std::filesystem::path data_dir,
                                             DeviceEventEmitters emitters, wire::FileOps* ops = nullptr);

}  // namespace kestrun::client
