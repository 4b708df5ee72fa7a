/*
 * Plays a rider on a smart trainer, turning elapsed ride time and road grade into power and
 * cadence readings. spawn_simulated_rider makes one shared rider and two handles to it: a trainer
 * that subscribes to readings and passes demands on, and an observer whose wrapped callback steps
 * the rider with each view. A step that finds the rider's own state and a usable grade runs
 * next_effort over the stored effort state, lets a power demand replace the modelled power, and
 * broadcasts the result. One mutex guards what the two handles share.
 */
#include "kestrun/client/ride/simulated_rider.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kestrun/sim/pacer.hpp"

namespace kestrun::client {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The model's sums may pass 16 bits for a huge base power; they stop there
// rather than wrap to a small number.
std::uint16_t watts(std::uint32_t value) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(value, std::numeric_limits<std::uint16_t>::max()));
}

// The result can pass 16 bits (65535 gives 104856), so callers put it through watts(). A base of
// 200 gives 320.
std::uint32_t steady_w(std::uint16_t base_w) { return 16U * base_w / 10U; }

// A tick earlier than the start counts as no time, because the unsigned subtraction would
// otherwise wrap to a huge span.
double seconds_between(std::uint64_t from, std::uint64_t to) {
  return to >= from ? static_cast<double>(to - from) / static_cast<double>(TICKS_PER_SECOND) : 0.0;
}

// The whole revolutions as a 16-bit counter; beyond u64 the count is u64's largest.
std::uint16_t crank_counter(double total) {
  constexpr double kPastU64 = 18446744073709551616.0;  // 2^64
  // Converting a double of 2^64 or more to u64 is undefined, so the size is tested before the
  // cast.
  const std::uint64_t whole =
      total >= kPastU64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(std::floor(total));
  return static_cast<std::uint16_t>(whole % 65536U);
}

class SimulatedTrainer final : public TrainerControl {
 public:
  explicit SimulatedTrainer(std::shared_ptr<SimulatedRider> rider) : rider_(std::move(rider)) {}

  runtime::BroadcastReceiver<hardware::TrainerReading> subscribe() override { return rider_->subscribe(); }

  asio::awaitable<expected<void, hardware::DemandError>> apply(hardware::TrainerDemand demand) override {
    rider_->take_demand(demand);
    co_return expected<void, hardware::DemandError>{};
  }

  // A connected trainer.
  std::uint8_t state() override { return 2; }

  TrainerStatus status() override { return {}; }

 private:
  std::shared_ptr<SimulatedRider> rider_;
};

}  // namespace

SimulatedEffort next_effort(EffortState& s, std::uint16_t base_w, double t, double g) {
  const bool was_climbing = s.climbing;
  // Two thresholds stop the state flickering: a climb starts at 4 and holds until the grade drops
  // below 2, so 3 continues a climb but never starts one.
  s.climbing = was_climbing ? g >= 2.0 : g >= 4.0;
  if (s.climbing && !was_climbing) s.next_surge_s = t + 120.0;
  if (!s.climbing) {
    s.next_surge_s = kInfinity;
    s.surging = false;
  }

  s.descending = s.descending ? g <= -2.0 : g <= -4.0;
  if (s.descending) {
    s.attacking = false;
    // Attack and recovery times are kept on a descent, so an attack that fell due meanwhile starts
    // once the descent is over, unless a climb blocks it.
    return {0, 0};
  }

  bool attack_now = false;
  bool blocked = s.climbing;
  if (s.attacking) {
    if (t < s.attack_start_s + 10.0) {
      attack_now = true;
      blocked = true;
    } else {
      s.attacking = false;
      // Both times count from the attack's start: one begun at 100 s ends at 110, recovers until
      // 130, and the next is due at 280.
      s.recovery_end_s = s.attack_start_s + 30.0;
    }
  }
  if (!blocked && t >= s.next_attack_s) {
    s.attacking = true;
    s.attack_start_s = t;
    s.next_attack_s = t + 180.0;
    attack_now = true;
  }

  bool surge_now = false;
  if (s.surging) {
    if (t < s.surge_start_s + 20.0) {
      surge_now = true;
    } else {
      s.surging = false;
      s.next_surge_s = s.surge_start_s + 140.0;
    }
  }
  if (!s.surging && t >= s.next_surge_s) {
    s.surging = true;
    s.surge_start_s = t;
    surge_now = true;
  }

  const std::uint8_t cruise_rpm = s.climbing ? 88 : 85;
  if (attack_now) return {watts(26U * base_w / 10U), 105};
  // The inner cap keeps the product within 32 bits. With a base of 200, steady is 320, a surge 480
  // and an attack 520.
  if (surge_now) return {watts(15U * watts(steady_w(base_w)) / 10U), 65};
  if (t < s.recovery_end_s) return {base_w, cruise_rpm};
  return {watts(steady_w(base_w)), cruise_rpm};
}

SimulatedRider::SimulatedRider(std::uint16_t base_w)
    : base_w_(base_w),
      readings_(std::move(runtime::Broadcast<hardware::TrainerReading>::channel(SIMULATED_READINGS_CAPACITY).first)) {}

void SimulatedRider::step(const RideView& view) {
  const auto me = std::find_if(view.riders.begin(), view.riders.end(),
                               [&](const protocol::RiderStateWire& r) { return r.id == view.self_id; });
  if (me == view.riders.end()) return;
  const auto grade = sim::clamp_grade(static_cast<double>(me->gradient));
  if (!grade) return;

  std::lock_guard lock(mutex_);
  if (!first_tick_) first_tick_ = view.tick;
  const double t = seconds_between(*first_tick_, view.tick);
  const double dt = previous_tick_ ? seconds_between(*previous_tick_, view.tick) : 0.0;
  previous_tick_ = view.tick;

  SimulatedEffort effort = next_effort(effort_, base_w_, t, *grade);
  // Zero cadence means coasting downhill, where a power target must not produce watts from still
  // cranks.
  if (erg_target_w_ && effort.cadence_rpm != 0) effort.power_w = *erg_target_w_;
  crank_revolutions_ += dt * effort.cadence_rpm / 60.0;

  hardware::TrainerReading reading;
  reading.crank_revolutions = crank_counter(crank_revolutions_);
  reading.power_w = effort.power_w;
  reading.cadence_rpm = effort.cadence_rpm;
  readings_.send(reading);
}

runtime::BroadcastReceiver<hardware::TrainerReading> SimulatedRider::subscribe() {
  std::lock_guard lock(mutex_);
  // The receiver is made before the send so that the opening reading reaches it.
  auto receiver = readings_.subscribe();
  hardware::TrainerReading reading;
  reading.power_w = watts(steady_w(base_w_));
  reading.cadence_rpm = 85;
  readings_.send(reading);
  return receiver;
}

void SimulatedRider::take_demand(const hardware::TrainerDemand& demand) {
  std::lock_guard lock(mutex_);
  if (demand.kind == hardware::DemandKind::Power) {
    erg_target_w_ = demand.watts;
  } else {
    erg_target_w_.reset();
  }
}

ViewCallback SimulatedRiderObserver::wrap(ViewCallback inner) const {
  return [rider = rider_, inner = std::move(inner)](const RideView& view) {
    // The rider steps first, so its reading is already sent when the inner callback, which may be
    // empty, sees the view.
    rider->step(view);
    if (inner) inner(view);
  };
}

SimulatedRiderHalves spawn_simulated_rider(std::uint16_t base_w) {
  auto rider = std::make_shared<SimulatedRider>(base_w);
  return SimulatedRiderHalves{std::make_shared<SimulatedTrainer>(rider), SimulatedRiderObserver(rider)};
}

}  // namespace kestrun::client
