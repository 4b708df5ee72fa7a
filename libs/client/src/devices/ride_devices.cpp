// The ride's side of the held devices: the trainer control under the
// ride's claim, the claim reads, and the ride-tick feeder.
#include "kestrun/client/devices/ride_devices.hpp"

#include <utility>

namespace kestrun::client {

namespace {

// Kind 3 with a text of our own; the core acts on the kind and never shows it.
hardware::DemandError control_lost() {
  return hardware::DemandError{hardware::DemandError::Kind::Unsupported, "control of the trainer lost"};
}

}  // namespace

HeldTrainerControl::HeldTrainerControl(std::shared_ptr<hardware::FtmsTrainer> session, RideMark claim)
    : session_(std::move(session)), claim_(std::move(claim)) {}

runtime::BroadcastReceiver<hardware::TrainerReading> HeldTrainerControl::subscribe() { return session_->subscribe(); }

asio::awaitable<expected<void, hardware::DemandError>> HeldTrainerControl::apply(hardware::TrainerDemand demand) {
  // Published under the claim's lock: once the release has cleared riding,
  // no demand of this ride reaches the session any more.
  const bool sent = claim_ && claim_->with([&](const bool& riding) {
    if (riding) session_->send_demand(demand);
    return riding;
  });
  if (!sent) co_return unexpected(control_lost());
  co_return expected<void, hardware::DemandError>{};
}

std::uint8_t HeldTrainerControl::state() { return session_->shared_flag(); }

TrainerStatus HeldTrainerControl::status() { return trainer_status(session_->lock_shared()); }

TrainerCapabilities HeldTrainerControl::capabilities() const { return TrainerCapabilities::of(session_->lock_shared()); }

TrainerStatus trainer_status(const hardware::TrainerFacts& facts) {
  TrainerStatus out;
  if (const auto& range = facts.facts.inclination_range) {
    out.inclination_range = std::pair{range->minimum_pct, range->maximum_pct};
  }
  out.mass_kg = facts.facts.served_weight_kg;
  out.identity = facts.facts.identity;
  if (facts.controllability.kind == hardware::Controllability::Kind::NotControllable) {
    out.mode = TRAINER_MODE_NO_DEMAND;
  }
  if (facts.power_target_support == 2) out.control = TRAINER_CONTROL_NO_POWER;
  return out;
}

bool trainer_being_ridden(const TrainerSlot& slot) {
  const RideMark claim = slot.ride_mark->get();
  return claim && claim->get();
}

std::shared_ptr<hardware::FtmsTrainer> current_trainer_session(const TrainerSlot& slot) {
  return slot.connection->get();
}

TrainerSlot copy_trainer_slot(const TrainerSlot& slot) { return slot; }

std::uint64_t ride_tick_step(std::uint64_t first_tick, std::uint64_t tick) {
  return tick > first_tick ? (tick - first_tick) / 20 : 0;
}

RideTickFeeder::RideTickFeeder(std::shared_ptr<SimulatedMonitor> source) : source_(std::move(source)) {}

void RideTickFeeder::feed_tick(std::uint64_t tick) {
  std::lock_guard lock(mutex_);
  if (!first_tick_) first_tick_ = tick;
  source_->next_frame(ride_tick_step(*first_tick_, tick));
}

}  // namespace kestrun::client
