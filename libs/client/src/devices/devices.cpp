// The device session's state, its hardware operations, the simulated
// monitor, and the views built from the holds.
#include "kestrun/client/devices/devices.hpp"
#include "kestrun/client/base/arguments.hpp"
#include "kestrun/client/devices/ride_devices.hpp"
#include "kestrun/client/devices/device_host.hpp"
#include "kestrun/hardware/ble/bluez.hpp"

#include <algorithm>
#include <utility>

namespace kestrun::client {

// ---------------------------------------------------------------- the search list

void SearchList::set(std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  ids_ = std::move(ids);
}

void SearchList::clear() {
  std::lock_guard lock(mutex_);
  // Resetting differs from storing an empty list: after clear, contains answers no_search, while
  // after set with no ids it answers not_listed.
  ids_.reset();
}

Listed SearchList::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  if (!ids_) return Listed::no_search;
  return std::find(ids_->begin(), ids_->end(), id) != ids_->end() ? Listed::listed : Listed::not_listed;
}

// Shifter leaves the switch and shares the final return, so a value outside the enumeration also
// reads as "shifter".
std::string_view search_kind_text(hardware::DeviceKind kind) {
  switch (kind) {
    case hardware::DeviceKind::Trainer: return "trainer";
    case hardware::DeviceKind::HeartRateMonitor: return "heart_rate";
    case hardware::DeviceKind::Shifter: break;
  }
  return "shifter";
}

std::optional<hardware::FoundDevice> simulated_search_entry(hardware::DeviceKind kind) {
  // Only the heart rate search has a simulated entry; the other kinds get nothing to add.
  if (kind != hardware::DeviceKind::HeartRateMonitor) return std::nullopt;
  return hardware::FoundDevice{std::string(hardware::simulated_heart_rate_id),
                               std::string(hardware::simulated_heart_rate_name), std::nullopt, std::nullopt, false};
}

// ---------------------------------------------------------------- the hardware

namespace {

// Plain coroutines, so that nothing they use lives in a lambda's captures.
asio::awaitable<expected<std::shared_ptr<hardware::FtmsTrainer>, std::string>> start_session(
    std::shared_ptr<hardware::Central> central, std::string id, runtime::Clock& clock) {
  // The central is a by-value parameter, so the coroutine frame keeps it alive while the hardware
  // call, which gets only a reference, is suspended. The clock is not owned and must outlive the
  // call. The three coroutines below work the same way.
  co_return co_await hardware::start_trainer_session(*central, std::move(id), clock);
}

asio::awaitable<expected<std::vector<hardware::FoundTrainer>, std::string>> scan(
    std::shared_ptr<hardware::Central> central, runtime::Clock& clock) {
  co_return co_await hardware::scan_for_trainers(*central, TRAINER_SCAN_TIME, clock);
}

asio::awaitable<expected<std::shared_ptr<hardware::HeartRateMonitor>, std::string>> pair_strap(
    std::shared_ptr<hardware::Central> central, std::string id, runtime::Clock& clock) {
  co_return co_await hardware::pair_heart_rate_strap(*central, std::move(id), clock);
}

asio::awaitable<expected<std::shared_ptr<hardware::Shifter>, std::string>> pair_click(
    std::shared_ptr<hardware::Central> central, std::string id, runtime::Clock& clock) {
  auto paired = co_await hardware::pair_click_shifter(*central, std::move(id), clock);
  if (!paired) co_return unexpected(std::move(paired.error()));
  // The result is converted to a shared pointer to the Shifter base, so the session deals with
  // that interface and not with the concrete click type.
  co_return std::shared_ptr<hardware::Shifter>(std::move(*paired));
}

// The Bluetooth layer's search; the central outlives it through the share.
class BluetoothSearch final : public SearchScan {
 public:
  // The search is created from the member central_, not from the parameter, which has already been
  // moved from by then.
  BluetoothSearch(hardware::DeviceKind kind, std::shared_ptr<hardware::Central> central, runtime::Clock& clock)
      : central_(std::move(central)), search_(hardware::DeviceSearch::create(kind, *central_, clock)) {}

  asio::awaitable<expected<void, std::string>> start() override { co_return co_await search_.start(); }
  std::vector<hardware::FoundDevice> snapshot(runtime::Instant now) const override { return search_.snapshot(now); }

 private:
  // Must stay declared before search_: members are built in this order and destroyed in reverse,
  // so the search is gone before its central can be released.
  std::shared_ptr<hardware::Central> central_;
  hardware::DeviceSearch search_;
};

}  // namespace

DeviceOperations bluetooth_device_operations(std::shared_ptr<hardware::Central> central, runtime::Clock& clock) {
  // The lambdas hold the clock as a plain pointer, so it must outlive every copy of the operations
  // and every coroutine they start. The central is shared by all of them.
  runtime::Clock* time = &clock;
  // The initialisers are positional and must follow the field order of DeviceOperations. The
  // session, strap and click entries all take just an id, so a swap is easy to miss when reading.
  return DeviceOperations{
      [central, time](std::string id) { return start_session(central, std::move(id), *time); },
      [central, time]() { return scan(central, *time); },
      [central, time](std::string id) { return pair_strap(central, std::move(id), *time); },
      [central, time](std::string id) { return pair_click(central, std::move(id), *time); },
      [central, time](hardware::DeviceKind kind) -> std::unique_ptr<SearchScan> {
        return std::make_unique<BluetoothSearch>(kind, central, *time);
      },
  };
}

// ---------------------------------------------------------------- the simulated monitor

SimulatedMonitor::SimulatedMonitor() : source_(hardware::simulated_heart_rate_frames()) {}

void SimulatedMonitor::next_frame(std::uint64_t step) {
  // The mutex covers every use of source_, so a feeder can advance the frames while others
  // subscribe or read the last step.
  std::lock_guard lock(mutex_);
  source_.next_frame(step);
}

runtime::BroadcastReceiver<hardware::HeartRateReading> SimulatedMonitor::subscribe() const {
  std::lock_guard lock(mutex_);
  return source_.subscribe();
}

std::optional<std::uint64_t> SimulatedMonitor::last_step() const {
  std::lock_guard lock(mutex_);
  return source_.last_step();
}

std::unique_ptr<SimulatedHeartRateFeeder> SimulatedMonitor::new_feeder() {
  // shared_from_this needs the monitor to be owned by a shared_ptr already, as
  // new_simulated_heart_rate_source arranges. Each feeder remembers its own first tick, so its
  // steps count from 0: with a first tick of 100, tick 160 gives (160 - 100) / 20 = step 3.
  return std::make_unique<RideTickFeeder>(shared_from_this());
}

PairedHeartRateMonitor simulated_heart_rate_device() {
  return PairedHeartRateMonitor{std::string(hardware::simulated_heart_rate_id),
                                std::string(hardware::simulated_heart_rate_name), std::nullopt, std::nullopt,
                                std::nullopt};
}

std::shared_ptr<SimulatedMonitor> new_simulated_heart_rate_source() { return std::make_shared<SimulatedMonitor>(); }

// ---------------------------------------------------------------- the session

DeviceRelays DeviceRelays::fresh() {
  // Builds relays tied to no ride, with an empty simulated source and a beat pause of 0.
  return DeviceRelays{client::heart_rate_relay(), client::shifter_relay(),
                      std::make_shared<runtime::Poisonable<std::shared_ptr<SimulatedHeartRateSource>>>(),
                      std::make_shared<std::atomic<int>>(0)};
}

// The simulated source and the beat pause are shared pointers, so the session and the ride work on
// the same objects and a change on one side is seen on the other.
DeviceRelays device_relays(RideSessionState& ride) {
  return DeviceRelays{ride.heart_rate_relay, ride.shifter_relay, ride.simulated_source, ride.simulated_beat_pause};
}

namespace {
// Waits start at one second and are capped at thirty. The trainer, the heart rate monitor and the
// shifter each get their own instance, so failures of one do not slow the others.
runtime::Backoff reconnect_backoff() {
  return runtime::Backoff::starting(std::chrono::seconds(1), std::chrono::seconds(30));
}
}  // namespace

DeviceSession::DeviceSession(DeviceOperations operations, DeviceRelays relays, asio::any_io_executor executor,
                             runtime::Clock& clock)
    : trainer_backoff(reconnect_backoff()),
      heart_rate_relay(std::move(relays.heart_rate_relay)),
      simulated_beat_pause(std::move(relays.simulated_beat_pause)),
      simulated_source(std::move(relays.simulated_source)),
      heart_rate_backoff(reconnect_backoff()),
      shifter_relay(std::move(relays.shifter_relay)),
      shifter_backoff(reconnect_backoff()),
      operations(std::move(operations)),
      executor(std::move(executor)),
      clock(clock) {}

std::shared_ptr<DeviceSession> bluetooth_device_session(RideSessionState& ride) {
  auto& shared = runtime::Runtime::shared();
  // The central opens its bus connection only when a device task first
  // asks for the adapter.
  auto central = std::make_shared<hardware::BluezCentral>(shared.executor());
  // The central is moved into the operations, whose lambdas become its owners; it lives as long as
  // they or a coroutine or search they started.
  return std::make_shared<DeviceSession>(bluetooth_device_operations(std::move(central), shared.clock()),
                                         device_relays(ride), shared.executor(), shared.clock());
}

// The returned pointer is not owning: the ride state keeps the session, so the pointer must not be
// used after that state is gone or its devices member is replaced.
expected<DeviceSession*, std::string> managed_device_session(const webshell::StateRegistry& registry,
                                                             std::string_view command) {
  auto ride = managed_state<RideSessionState>(registry, command);
  if (!ride) return unexpected(std::move(ride.error()));
  return device_host(**ride, command);
}

expected<DeviceSession*, std::string> device_host(RideSessionState& ride, std::string_view command) {
  // A ride state without a device session gives the same kind of error as a state that was never
  // registered.
  if (!ride.devices) return unexpected(state_not_managed_error("state", command));
  return ride.devices.get();
}

// ---------------------------------------------------------------- trainer steps

TrainerSlot new_trainer_slot(std::string id, std::string name, std::shared_ptr<RememberedDevices> remembered) {
  // The slot starts with an empty connection and no ride mark, so it is shown as looking and
  // counts as not ridden until those cells are filled.
  return TrainerSlot{std::move(id), std::move(remembered), make_cell(std::move(name)),
                     make_cell<std::shared_ptr<hardware::FtmsTrainer>>(), make_cell<RideMark>()};
}

void hold_trainer(const TrainerSlot& slot, std::shared_ptr<hardware::FtmsTrainer> trainer) {
  // The connection has to be stored first, because publish_trainer reads the trainer back from
  // that cell.
  slot.connection->set(std::move(trainer));
  publish_trainer(slot);
}

void publish_trainer(const TrainerSlot& slot) {
  auto trainer = slot.connection->get();
  if (!trainer) return;
  auto reported = trainer->shared_text();
  if (!reported) return;
  // The exchange stores the new name and returns the old one in a single step. An unchanged name
  // stops here, so repeated looks at the trainer do not reach the remembered devices each time.
  if (slot.name->exchange(*reported) == *reported) return;
  // A failed write is kept for the next change to retry; nobody to tell here.
  if (slot.remembered) (void)slot.remembered->refresh_name(hardware::DeviceKind::Trainer, slot.id, *reported);
}

namespace {

struct TrainerLook {
  DeviceState state = DeviceState::looking;
  TrainerCapabilities capabilities;
};

TrainerLook look_at_trainer(const TrainerSlot& slot) {
  TrainerLook look;
  auto trainer = slot.connection->get();
  // With no trainer in the slot the look keeps its defaults: state looking and default
  // capabilities.
  if (!trainer) return look;
  const bool connected = trainer->shared_flag() == static_cast<std::uint8_t>(hardware::LinkState::Connected);
  look.state = connected ? DeviceState::connected : DeviceState::reconnecting;
  // The name is refreshed only while connected. Callers read slot.name after this function, so
  // they see a name published here.
  if (connected) publish_trainer(slot);
  // Capabilities are filled in for a reconnecting trainer too, from the facts it still holds. The
  // shared lock lasts only for this statement, and the result is a separate value.
  look.capabilities = TrainerCapabilities::of(trainer->lock_shared());
  return look;
}

}  // namespace

TrainerView trainer_control_view(const TrainerSlot& slot, const std::optional<hardware::TrainerReading>& reading) {
  // This must come before slot.name is read in the next statement, since the look may update that
  // name.
  auto look = look_at_trainer(slot);
  TrainerView view{slot.id, slot.name->get(), look.state, std::move(look.capabilities), std::nullopt, std::nullopt};
  // Power and cadence are passed on only while connected, so a reconnecting trainer does not show
  // its last reading as if it were current.
  if (look.state == DeviceState::connected && reading) {
    view.power_w = reading->power_w;
    view.cadence_rpm = reading->cadence_rpm;
  }
  return view;
}

ConnectedTrainer connected_trainer_record(const TrainerSlot& slot, std::optional<std::uint8_t> signal_bars) {
  auto look = look_at_trainer(slot);
  return ConnectedTrainer{slot.id,     slot.name->get(), std::nullopt, std::move(look.capabilities),
                          signal_bars, std::nullopt};
}

TrainerContext ride_context_for_trainer(const DeviceSession& session) {
  return TrainerContext{session.remembered, session.operations.start_trainer_session, session.search.list};
}

// ---------------------------------------------------------------- views of the holds

StrapHandle strap_handle(std::shared_ptr<hardware::HeartRateMonitor> monitor) {
  return std::make_shared<runtime::Mutex<std::shared_ptr<hardware::HeartRateMonitor>>>(std::move(monitor));
}

ShifterHandle shifter_handle(std::shared_ptr<hardware::Shifter> shifter) {
  return std::make_shared<runtime::Mutex<std::shared_ptr<hardware::Shifter>>>(std::move(shifter));
}

asio::awaitable<runtime::BroadcastReceiver<hardware::HeartRateReading>> subscribe_heart_rate(
    const HeldHeartRateMonitor& held) {
  if (const auto* simulated = std::get_if<std::shared_ptr<SimulatedMonitor>>(&held)) {
    co_return (*simulated)->subscribe();
  }
  // Copying the handle keeps the mutex alive across the wait, even if the hold is given another
  // monitor meanwhile. The guard is declared after it and so is released first.
  auto strap = std::get<StrapHandle>(held);
  auto guard = co_await strap->lock();
  co_return (*guard)->subscribe();
}

asio::awaitable<hardware::LinkState> heart_rate_slot_future(const HeldHeartRateMonitor& held) {
  // The simulated monitor has no link that could drop, so it always counts as connected.
  if (std::holds_alternative<std::shared_ptr<SimulatedMonitor>>(held)) co_return hardware::LinkState::Connected;
  auto strap = std::get<StrapHandle>(held);
  auto guard = co_await strap->lock();
  co_return (*guard)->state();
}

asio::awaitable<HeartRateMonitorView> heart_rate_slot_view(std::string id, SharedCell<std::string> name,
                                                           HeartRateHold hold) {
  // The hold is read once into a local, which stays in the coroutine frame while the strap's lock
  // is awaited. An empty hold leaves the state at looking.
  auto held = hold->get();
  DeviceState state = DeviceState::looking;
  if (held) {
    const auto status = co_await heart_rate_slot_future(*held);
    state = status == hardware::LinkState::Connected ? DeviceState::connected : DeviceState::reconnecting;
  }
  co_return HeartRateMonitorView{std::move(id), name->get(), state};
}

asio::awaitable<ShifterView> shifter_slot_future(std::string id, SharedCell<std::string> name, ShifterHold hold) {
  auto handle = hold->get();
  ShifterView view{std::move(id), name->get(), DeviceState::looking, std::nullopt};
  if (handle) {
    auto guard = co_await handle->lock();
    // State and battery are read under one guard, so they belong to the same shifter. The battery
    // level is given only while connected; in the other states it stays empty.
    if ((*guard)->state() == hardware::LinkState::Connected) {
      view.state = DeviceState::connected;
      view.battery_pct = (*guard)->battery_pct();
    } else {
      view.state = DeviceState::reconnecting;
    }
  }
  co_return view;
}

asio::awaitable<std::optional<hardware::FoundDevice>> held_trainer_entry(DeviceSession& session) {
  // The guard lives until the coroutine returns, which keeps the slot reference below valid while
  // the entry is built. The entry has the shape of a search result.
  auto keepers = co_await session.trainer_keepers.lock();
  if (!*keepers) co_return std::nullopt;
  const auto& slot = (*keepers)->slot;
  co_return hardware::FoundDevice{slot.id, slot.name->get(), std::nullopt, std::nullopt, false};
}

asio::awaitable<std::optional<std::string>> device_slot_future(DeviceSession& session) {
  auto keepers = co_await session.trainer_keepers.lock();
  if (!*keepers) co_return std::nullopt;
  co_return (*keepers)->slot.id;
}

asio::awaitable<std::optional<std::string>> held_strap_id(DeviceSession& session) {
  auto keepers = co_await session.heart_rate_keepers.lock();
  if (!*keepers) co_return std::nullopt;
  auto held = (*keepers)->hold->get();
  // Only a real strap has its id returned. A simulated monitor, or a hold still waiting for its
  // first connection, gives nothing.
  if (!held || !std::holds_alternative<StrapHandle>(*held)) co_return std::nullopt;
  co_return (*keepers)->id;
}

asio::awaitable<expected<void, std::string>> check_trainer_not_ridden(DeviceSession& session, std::string reason) {
  bool ridden = false;
  {
    // The inner scope releases this guard before held_trainer_entry locks the same mutex; keeping
    // it would leave the coroutine waiting for itself.
    auto keepers = co_await session.trainer_keepers.lock();
    if (*keepers) {
      ridden = trainer_being_ridden((*keepers)->slot);
    }
  }
  if (!ridden) co_return expected<void, std::string>{};
  auto entry = co_await held_trainer_entry(session);
  // The trainer may have been let go between the two locks, hence the general wording as a
  // fallback.
  const std::string name = entry ? entry->name : std::string("the trainer");
  // The reason must complete the sentence: "pair another" gives "... finish the ride before you
  // pair another".
  co_return unexpected(name + " is being ridden — finish the ride before you " + reason);
}

}  // namespace kestrun::client
