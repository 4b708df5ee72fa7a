/*
 * Moves device readings and gear shifts from broadcast channels towards the ride core. Each task
 * loops on its receiver, carries on after a lag and ends on any other receive error. RideHub keeps
 * the newest trainer reading and passes readings on to its subscribers; RideTrainerControl fills
 * the hub from the held trainer through one task, started at the first subscribe and aborted on
 * destruction.
 */
#include "kestrun/client/ride/core/core_relays.hpp"

#include "kestrun/client/ride/core/core_join.hpp"
#include "kestrun/runtime/log.hpp"

namespace kestrun::client {

HeartRateRelay heart_rate_relay() {
  auto readings = runtime::Broadcast<hardware::HeartRateReading>::channel(RELAY_CAPACITY);
  // The flag starts as unpaired, so run_step shows no heart rate until another value is sent here.
  auto monitor = runtime::Watch<std::uint8_t>::channel(NO_HEART_RATE_MONITOR);
  return HeartRateRelay{std::move(readings.first), std::move(monitor.first)};
}

runtime::BroadcastSender<hardware::Shift> shifter_relay() {
  return std::move(runtime::Broadcast<hardware::Shift>::channel(RELAY_CAPACITY).first);
}

std::uint8_t read_watch_flag(const runtime::WatchReceiver<std::uint8_t>& watch) { return *watch.borrow(); }

expected<void, std::string> send_ride_control(const runtime::QueueSender<RideControl>& commands, bool has_workout,
                                              RideControl control) {
  // drain_commands drops a workout control when there is no player, so the caller can only learn
  // of it from this refusal.
  if (control.tag == RideControl::Tag::WorkoutControl && !has_workout) {
    return unexpected(std::string("this ride has no workout"));
  }
  if (!commands.send(control)) return unexpected(std::string("the ride has already ended"));
  return {};
}

asio::awaitable<void> shifter_relay_task(runtime::BroadcastReceiver<hardware::Shift> shifts,
                                         runtime::QueueSender<RideControl> commands) {
  for (;;) {
    auto shift = co_await shifts.recv();
    if (shift) {
      if (!commands.send(RideControl::shift_gear(*shift))) co_return;
      continue;
    }
    if (shift.error().is_lagged()) {
      // The missed shifts are lost rather than replayed; the relay goes on with the next one it
      // receives.
      log::debug(core_target, "shifter relay fell behind", {{"missed", shift.error().missed}});
      continue;
    }
    co_return;
  }
}

void spawn_shifter_relay(std::optional<runtime::JoinHandle<void>>& slot,
                         const runtime::QueueSender<RideControl>& commands,
                         runtime::BroadcastReceiver<hardware::Shift> shifts, const asio::any_io_executor& executor) {
  // The old task has to stop first, or two relays would feed the same command queue.
  if (slot) {
    slot->abort();
    slot.reset();
  }
  runtime::QueueSender<RideControl> sender = commands;
  slot = runtime::spawn(executor, shifter_relay_task(std::move(shifts), std::move(sender)));
}

asio::awaitable<void> trainer_readings_into_core(
    runtime::BroadcastReceiver<hardware::TrainerReading> readings,
    runtime::WatchSender<std::optional<hardware::TrainerReading>> latest,
    std::optional<runtime::QueueSender<hardware::TrainerReading>> queue) {
  for (;;) {
    auto reading = co_await readings.recv();
    if (!reading) {
      if (reading.error().is_lagged()) continue;
      co_return;
    }
    // The queue is filled before the watch, so a core that sees the watch change can already find
    // that reading queued. A closed queue or a failed send does not end the task; only the watch
    // does, by reporting 0.
    if (queue && !queue->is_closed()) (void)queue->send(*reading);
    if (latest.send(std::optional<hardware::TrainerReading>(*reading)) == 0) co_return;
  }
}

std::shared_ptr<RideHub> RideHub::create() {
  auto channel = runtime::Broadcast<hardware::TrainerReading>::channel(RELAY_CAPACITY);
  return std::shared_ptr<RideHub>(new RideHub(std::move(channel.first)));
}

std::optional<hardware::TrainerReading> RideHub::newest() const {
  std::lock_guard lock(mutex_);
  return newest_;
}

void RideHub::publish(const hardware::TrainerReading& reading) {
  {
    std::lock_guard lock(mutex_);
    newest_ = reading;
  }
  // Muting holds back the broadcast only; newest_ has already been updated, so newest() stays
  // current.
  if (!muted()) readings_.send(reading);
}

asio::awaitable<void> rebroadcast_trainer_readings(runtime::BroadcastReceiver<hardware::TrainerReading> held,
                                                   std::shared_ptr<RideHub> hub) {
  for (;;) {
    auto reading = co_await held.recv();
    if (!reading) {
      if (reading.error().is_lagged()) continue;
      co_return;
    }
    hub->publish(*reading);
  }
}

RideTrainerControl::RideTrainerControl(std::shared_ptr<TrainerControl> held, std::shared_ptr<RideHub> hub,
                                       asio::any_io_executor executor)
    : held_(std::move(held)), hub_(std::move(hub)), executor_(std::move(executor)) {}

RideTrainerControl::~RideTrainerControl() {
  // The task owns a share of the hub, so dropping hub_ alone would not end it.
  if (rebroadcast_) rebroadcast_->abort();
}

runtime::BroadcastReceiver<hardware::TrainerReading> RideTrainerControl::subscribe() {
  // The receiver exists before the task starts, so the first rebroadcast reading cannot slip past
  // it. The lock keeps two first subscribers from starting two tasks, which would publish each
  // reading twice.
  auto receiver = hub_->subscribe();
  std::lock_guard lock(mutex_);
  if (!rebroadcast_) rebroadcast_ = runtime::spawn(executor_, rebroadcast_trainer_readings(held_->subscribe(), hub_));
  return receiver;
}

asio::awaitable<expected<void, hardware::DemandError>> RideTrainerControl::apply(hardware::TrainerDemand demand) {
  co_return co_await held_->apply(demand);
}

}  // namespace kestrun::client
