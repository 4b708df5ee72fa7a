// Holding and releasing the devices, and the start-up that holds the
// remembered ones.
#include <utility>

#include "kestrun/client/devices/devices.hpp"
#include "kestrun/client/devices/device_host.hpp"

namespace kestrun::client {

// A poisoned lock is used as it stands: the cell holds one pointer.
void set_simulated_source(DeviceSession& session, std::shared_ptr<SimulatedHeartRateSource> source) {
  if (auto held = session.simulated_source->lock()) {
    **held = std::move(source);
  } else {
    *std::move(held.error()).take_over() = std::move(source);
  }
}

asio::awaitable<void> keep_trainer(DeviceSession& session, TrainerSlot slot,
                                   std::function<void(const std::optional<TrainerView>&)> held_trainer,
                                   std::optional<std::uint8_t> signal_bars) {
  auto context = ride_context_for_trainer(session);
  std::optional<runtime::AbortOnDrop<void>> reconnect;
  if (!slot.connection->get()) {
    reconnect.emplace(runtime::spawn(session.executor,
                                     trainer_reconnect_task(slot, session.trainer_backoff,
                                                            context.start_trainer_session, context.search_list,
                                                            session.clock)));
  }
  runtime::AbortOnDrop<void> watch(runtime::spawn(session.executor, trainer_watch_task(slot, held_trainer, session.clock)));
  auto keepers = co_await session.trainer_keepers.lock();
  *keepers = TrainerKeepers{std::move(slot), std::move(held_trainer), std::move(watch), std::move(reconnect),
                            signal_bars};
}

asio::awaitable<void> keep_heart_rate_monitor(DeviceSession& session, std::string id, std::string name,
                                              const DeviceEventEmitters& emitters) {
  {
    // At start-up there is nothing to release.
    auto keepers = co_await session.heart_rate_keepers.lock();
    auto previous = std::exchange(*keepers, std::nullopt);
  }
  std::shared_ptr<SimulatedMonitor> simulated;
  std::optional<runtime::BroadcastReceiver<hardware::HeartRateReading>> first_readings;
  HeartRateHold hold = make_cell<std::optional<HeldHeartRateMonitor>>();
  if (id == SIMULATED_DEVICE_ID) {
    auto record = simulated_heart_rate_device();
    id = record.id;
    name = record.name;
    simulated = new_simulated_heart_rate_source();
    first_readings = simulated->subscribe();
    hold->set(HeldHeartRateMonitor(simulated));
  }
  auto name_cell = make_cell(name);
  const auto view = co_await heart_rate_slot_view(id, name_cell, hold);
  set_simulated_source(session, simulated);
  session.heart_rate_relay.monitor.send(static_cast<std::uint8_t>(view.state));

  std::optional<runtime::AbortOnDrop<void>> reconnect;
  std::optional<runtime::AbortOnDrop<void>> beats;
  if (simulated) {
    beats.emplace(runtime::spawn(session.executor,
                                 simulated_heart_rate_task(simulated, session.simulated_beat_pause, session.clock)));
  } else {
    reconnect.emplace(runtime::spawn(
        session.executor, heart_rate_reconnect_task(id, name_cell, hold, session.remembered, session.heart_rate_backoff,
                                                    session.operations.pair_heart_rate_strap, session.search.list,
                                                    session.clock)));
  }
  runtime::AbortOnDrop<void> watch(runtime::spawn(
      session.executor, heart_rate_watch_task(id, name_cell, hold, std::move(first_readings), emitters.heart_rate,
                                              emitters.held_heart_rate_monitor, session.heart_rate_relay,
                                              session.clock)));
  auto keepers = co_await session.heart_rate_keepers.lock();
  *keepers = HeartRateKeepers{std::move(id),         std::move(name_cell), std::move(hold),
                              emitters.heart_rate,   emitters.held_heart_rate_monitor,
                              std::move(watch),      std::move(reconnect), std::move(beats)};
}

asio::awaitable<void> keep_shifter(DeviceSession& session, std::string id, std::string name,
                                   const DeviceEventEmitters& emitters) {
  {
    auto keepers = co_await session.shifter_keepers.lock();
    auto previous = std::exchange(*keepers, std::nullopt);
  }
  ShifterHold hold = make_cell<ShifterHandle>();
  auto name_cell = make_cell(std::move(name));
  runtime::AbortOnDrop<void> reconnect(runtime::spawn(
      session.executor, shifter_reconnect_task(id, name_cell, hold, session.remembered, session.shifter_backoff,
                                               session.operations.pair_click_shifter, session.search.list,
                                               session.clock)));
  runtime::AbortOnDrop<void> watch(runtime::spawn(
      session.executor, shifter_watch_task(id, name_cell, hold, emitters.held_shifter, session.shifter_relay,
                                           session.clock)));
  auto keepers = co_await session.shifter_keepers.lock();
  *keepers = ShifterKeepers{std::move(id), std::move(name_cell), std::move(hold), emitters.held_shifter,
                            std::move(watch), std::move(reconnect)};
}

// ---------------------------------------------------------------- releases

asio::awaitable<void> replace_trainer(DeviceSession& session) {
  bool disconnect = false;
  if (auto trainer_id = co_await device_slot_future(session)) {
    auto strap_id = co_await held_strap_id(session);
    // One device serving both: the strap still uses the link.
    const bool shared_link = strap_id && *trainer_id != SIMULATED_DEVICE_ID && *strap_id == *trainer_id;
    disconnect = !shared_link;
  }
  co_await release_held_trainer(session, disconnect);
}

asio::awaitable<void> release_held_trainer(DeviceSession& session, bool disconnect) {
  std::optional<TrainerKeepers> released;
  {
    auto keepers = co_await session.trainer_keepers.lock();
    released = std::exchange(*keepers, std::nullopt);
  }
  if (!released) co_return;
  co_await release_trainer_keepers(std::move(*released), disconnect);
}

asio::awaitable<void> release_trainer_keepers(TrainerKeepers released, bool disconnect) {
  std::optional<TrainerKeepers> held(std::move(released));
  if (held->reconnect) co_await held->reconnect->abort_and_wait();
  auto connection = held->slot.connection->exchange(nullptr);
  auto emit = held->held_trainer;
  held.reset();
  if (connection && disconnect) co_await connection->shut_down();
  connection.reset();
  if (emit) emit(std::nullopt);
}

asio::awaitable<bool> heart_rate_disconnect_decision(DeviceSession& session) {
  auto strap_id = co_await held_strap_id(session);
  auto trainer_id = co_await device_slot_future(session);
  const bool keep = strap_id && trainer_id && *strap_id == *trainer_id && *strap_id != SIMULATED_DEVICE_ID;
  co_return !keep;
}

asio::awaitable<void> release_heart_rate_monitor(DeviceSession& session, bool disconnect) {
  std::optional<HeartRateKeepers> released;
  {
    auto keepers = co_await session.heart_rate_keepers.lock();
    released = std::exchange(*keepers, std::nullopt);
  }
  if (!released) co_return;
  set_simulated_source(session, nullptr);
  if (released->reconnect) co_await released->reconnect->abort_and_wait();
  if (released->simulated) co_await released->simulated->abort_and_wait();
  co_await released->watch.abort_and_wait();
  session.heart_rate_relay.readings.send(hardware::HeartRateReading{});
  session.heart_rate_relay.monitor.send(NO_HEART_RATE_MONITOR);
  auto held = released->hold->get();
  if (disconnect && held) {
    if (auto* strap = std::get_if<StrapHandle>(&*held)) {
      auto handle = *strap;
      auto guard = co_await handle->lock();
      co_await (*guard)->disconnect();
    }
  }
  // Released: no monitor is held any more, so it is looked for no longer
  // and shows as the empty hold's state.
  if (released->heart_rate) released->heart_rate(HeartRateView{std::nullopt, DeviceState::looking});
  if (released->held_heart_rate_monitor) released->held_heart_rate_monitor(std::nullopt);
}

asio::awaitable<void> release_shifter(DeviceSession& session) {
  std::optional<ShifterKeepers> released;
  {
    auto keepers = co_await session.shifter_keepers.lock();
    released = std::exchange(*keepers, std::nullopt);
  }
  if (!released) co_return;
  if (released->reconnect) co_await released->reconnect->abort_and_wait();
  co_await released->watch.abort_and_wait();
  if (auto handle = released->hold->get()) {
    auto guard = co_await handle->lock();
    co_await (*guard)->disconnect();
  }
  if (released->held_shifter) released->held_shifter(std::nullopt);
}

// ---------------------------------------------------------------- start-up

asio::awaitable<void> start_device_host(DeviceSession& session, DeviceEventEmitters emitters) {
  auto held = co_await session.device_lock.lock();
  const DevicesFile remembered = session.remembered->current();
  // The simulated trainer is never held; its entry stays in the file.
  if (remembered.trainer && remembered.trainer->id != SIMULATED_DEVICE_ID) {
    auto slot = new_trainer_slot(remembered.trainer->id, remembered.trainer->name, session.remembered);
    co_await keep_trainer(session, std::move(slot), emitters.held_trainer, std::nullopt);
  }
  if (remembered.heart_rate_monitor) {
    co_await keep_heart_rate_monitor(session, remembered.heart_rate_monitor->id, remembered.heart_rate_monitor->name,
                                     emitters);
  }
  if (remembered.shifter) {
    co_await keep_shifter(session, remembered.shifter->id, remembered.shifter->name, emitters);
  }
}

asio::awaitable<void> load_and_start_devices(DeviceSession& session, std::filesystem::path data_dir,
                                             DeviceEventEmitters emitters, wire::FileOps* ops) {
  session.remembered = load_remembered_devices(data_dir, ops);
  co_await start_device_host(session, std::move(emitters));
}

}  // namespace kestrun::client
