// What stands between the device sessions, which outlive rides, and the
// ride: the heart-rate and shifter relays, the per-ride tasks that carry
// trainer readings into the core and shifts into its command channel, the
// ride's rebroadcast hub of trainer readings, and the command layer's way
// into the core.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrun/client/ride/core/core_control.hpp"
#include "kestrun/client/ride/core/core_trainer.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/hardware/readings.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/runtime.hpp"

namespace kestrun::client {

inline constexpr std::size_t RELAY_CAPACITY = 64;
// The heart-rate relay's watch while no monitor is paired.
inline constexpr std::uint8_t NO_HEART_RATE_MONITOR = 255;

// The heart-rate relay: readings, and beside them the monitor's state byte.
struct HeartRateRelay {
  runtime::BroadcastSender<hardware::HeartRateReading> readings;
  runtime::WatchSender<std::uint8_t> monitor;
};

// The two receivers of the heart-rate relay that a ride core holds.
struct HeartRateReceivers {
  runtime::BroadcastReceiver<hardware::HeartRateReading> readings;
  runtime::WatchReceiver<std::uint8_t> monitor;

  static HeartRateReceivers of(const HeartRateRelay& relay) {
    return {relay.readings.subscribe(), relay.monitor.subscribe()};
  }
};

// Made once per application; no receiver is kept.
HeartRateRelay heart_rate_relay();
runtime::BroadcastSender<hardware::Shift> shifter_relay();

// A watch's current byte, read under its lock.
std::uint8_t read_watch_flag(const runtime::WatchReceiver<std::uint8_t>& watch);

// Puts a ride control into the core's channel without waiting: "this ride
// has no workout" for a workout control on a ride without one (whether or
// not the core still runs), "the ride has already ended" once the core has
// stopped receiving.
expected<void, std::string> send_ride_control(const runtime::QueueSender<RideControl>& commands, bool has_workout,
                                              RideControl control);

// Carries shifts from the shifter relay into the core's channel until
// either closes; a receiver that fell behind skips what it lost.
asio::awaitable<void> shifter_relay_task(runtime::BroadcastReceiver<hardware::Shift> shifts,
                                         runtime::QueueSender<RideControl> commands);

// Aborts the ride's previous shifter relay task, if any, and starts one
// for `shifts`, keeping its handle in `slot`.
void spawn_shifter_relay(std::optional<runtime::JoinHandle<void>>& slot,
                         const runtime::QueueSender<RideControl>& commands,
                         runtime::BroadcastReceiver<hardware::Shift> shifts, const asio::any_io_executor& executor);

// Carries the trainer's readings into the core: each onto the reading
// queue when there is one, and onto the latest-reading watch; ends when the
// trainer's broadcast closes or nobody watches any more.
asio::awaitable<void> trainer_readings_into_core(
    runtime::BroadcastReceiver<hardware::TrainerReading> readings,
    runtime::WatchSender<std::optional<hardware::TrainerReading>> latest,
    std::optional<runtime::QueueSender<hardware::TrainerReading>> queue);

// A ride's own broadcast of the held trainer's readings, with the newest
// reading and a mute mark.
class RideHub {
 public:
  static std::shared_ptr<RideHub> create();

  runtime::BroadcastReceiver<hardware::TrainerReading> subscribe() const { return readings_.subscribe(); }
  std::optional<hardware::TrainerReading> newest() const;
  void set_muted(bool muted) { muted_.store(muted); }
  bool muted() const { return muted_.load(); }

  // Keeps `reading` as the newest and, unless muted, sends it.
  void publish(const hardware::TrainerReading& reading);

 private:
  explicit RideHub(runtime::BroadcastSender<hardware::TrainerReading> readings) : readings_(std::move(readings)) {}

  runtime::BroadcastSender<hardware::TrainerReading> readings_;
  mutable std::mutex mutex_;
  std::optional<hardware::TrainerReading> newest_;
  std::atomic<bool> muted_{false};
};

// Feeds the hub from the held trainer until the trainer's broadcast closes.
asio::awaitable<void> rebroadcast_trainer_readings(runtime::BroadcastReceiver<hardware::TrainerReading> held,
                                                   std::shared_ptr<RideHub> hub);

// The trainer control a ride's core gets: its readings come through the
// ride's hub, everything else goes to the held trainer.
class RideTrainerControl final : public TrainerControl {
 public:
  RideTrainerControl(std::shared_ptr<TrainerControl> held, std::shared_ptr<RideHub> hub,
                     asio::any_io_executor executor);
  ~RideTrainerControl() override;

  // A receiver of the hub; the first call also starts feeding the hub from
  // the held trainer (later ones only subscribe, so no reading comes twice).
  runtime::BroadcastReceiver<hardware::TrainerReading> subscribe() override;
  asio::awaitable<expected<void, hardware::DemandError>> apply(hardware::TrainerDemand demand) override;
  std::uint8_t state() override { return held_->state(); }
  TrainerStatus status() override { return held_->status(); }

  const std::shared_ptr<RideHub>& hub() const { return hub_; }

 private:
  std::shared_ptr<TrainerControl> held_;
  std::shared_ptr<RideHub> hub_;
  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::optional<runtime::JoinHandle<void>> rebroadcast_;
};

// spawn_rebroadcast_trainer_readings: the ride control's subscription.
inline runtime::BroadcastReceiver<hardware::TrainerReading> spawn_rebroadcast_trainer_readings(
    RideTrainerControl& control) {
  return control.subscribe();
}

}  // namespace kestrun::client
