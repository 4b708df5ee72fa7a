// What a ride needs of the held devices: the control through which the ride
// core drives the held trainer while the ride's claim stands, the claim
// reads of the trainer slot, and the feeder that steps the held simulated
// heart-rate monitor by the ride's own ticks.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kestrun/client/devices/devices.hpp"
#include "kestrun/client/ride/core/core_trainer.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/hardware/demand.hpp"
#include "kestrun/hardware/ftms_trainer.hpp"

namespace kestrun::client {

// The held trainer as the ride core drives it: a share of the live session
// and of the ride's claim. Demands go through only while the claim is set.
class HeldTrainerControl final : public TrainerControl {
 public:
  HeldTrainerControl(std::shared_ptr<hardware::FtmsTrainer> session, RideMark claim);

  runtime::BroadcastReceiver<hardware::TrainerReading> subscribe() override;
  // Claim set: the demand goes on the session's watch, even while the link
  // is down (the control session writes it once control is regained).
  // Claim cleared or absent: nothing is sent, and the answer is kind 3.
  asio::awaitable<expected<void, hardware::DemandError>> apply(hardware::TrainerDemand demand) override;
  std::uint8_t state() override;
  TrainerStatus status() override;

  // The session's capabilities, as the device commands show them.
  TrainerCapabilities capabilities() const;

 private:
  std::shared_ptr<hardware::FtmsTrainer> session_;
  RideMark claim_;
};

// The core's status record from what the session knows of the trainer.
TrainerStatus trainer_status(const hardware::TrainerFacts& facts);

// The claim's riding flag; false without a claim.
bool trainer_being_ridden(const TrainerSlot& slot);
// A share of the live session, or null while the trainer is not connected.
std::shared_ptr<hardware::FtmsTrainer> current_trainer_session(const TrainerSlot& slot);
// A copy that shares the name, the connection and the claim slot.
TrainerSlot copy_trainer_slot(const TrainerSlot& slot);

// The step a ride tick stands for: 0 at and below the first tick, then one
// per 20 ticks.
std::uint64_t ride_tick_step(std::uint64_t first_tick, std::uint64_t tick);

// One ride's stepping of the held simulated monitor: the first tick it saw
// is second 0 of that monitor's script.
class RideTickFeeder final : public SimulatedHeartRateFeeder {
 public:
  explicit RideTickFeeder(std::shared_ptr<SimulatedMonitor> source);

  void feed(const RideView& view) override { feed_tick(view.tick); }
  void feed_tick(std::uint64_t tick);

 private:
  std::shared_ptr<SimulatedMonitor> source_;
  std::mutex mutex_;
  std::optional<std::uint64_t> first_tick_;
};

}  // namespace kestrun::client
