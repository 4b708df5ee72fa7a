// A rider made of code, for rides on the simulated trainer: on every ride
// view it picks an effort from the road's gradient and the ride's own time,
// and publishes it as trainer readings. Its two halves are a held trainer
// (readings, demands, state, status) and an observer wrapped around the
// ride's view callback. Time comes only from the views' server ticks, so
// the effort is the same on every run of the same road.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "kestrun/client/ride/core/core_step.hpp"
#include "kestrun/client/ride/core/core_trainer.hpp"
#include "kestrun/hardware/readings.hpp"
#include "kestrun/runtime/channels.hpp"

namespace kestrun::client {

// Readings kept for a slow receiver of the simulated rider.
inline constexpr std::size_t SIMULATED_READINGS_CAPACITY = 64;

// One effort: what the rider pushes and how fast it pedals.
struct SimulatedEffort {
  std::uint16_t power_w = 0;
  std::uint8_t cadence_rpm = 0;

  friend bool operator==(const SimulatedEffort&, const SimulatedEffort&) = default;
};

// The effort model's memory between views. Times are seconds since the
// first tick the rider saw.
struct EffortState {
  bool attacking = false;
  double attack_start_s = 0.0;
  bool surging = false;
  double surge_start_s = 0.0;
  double next_attack_s = 180.0;
  double recovery_end_s = -std::numeric_limits<double>::infinity();
  double next_surge_s = std::numeric_limits<double>::infinity();
  bool climbing = false;
  bool descending = false;
};

// The effort at `t_s` on a gradient of `grade_pct` (already within ±40 %),
// for a rider of base power `base_w`. Results above 65535 W stay at 65535.
SimulatedEffort next_effort(EffortState& state, std::uint16_t base_w, double t_s, double grade_pct);

class SimulatedRider {
 public:
  explicit SimulatedRider(std::uint16_t base_w);

  // One ride view: time from its tick, effort from the own rider's
  // gradient, one reading sent. A view without the own rider, or whose
  // gradient is not a number, changes nothing.
  void step(const RideView& view);

  // A new receiver of the readings; one reading at the rider's steady
  // effort then goes out at once (every receiver sees it).
  runtime::BroadcastReceiver<hardware::TrainerReading> subscribe();
  // A target power sets the ERG target; any other demand clears it.
  void take_demand(const hardware::TrainerDemand& demand);

 private:
  const std::uint16_t base_w_;
  std::mutex mutex_;
  std::optional<std::uint16_t> erg_target_w_;
  std::optional<std::uint64_t> first_tick_;
  std::optional<std::uint64_t> previous_tick_;
  double crank_revolutions_ = 0.0;
  EffortState effort_;
  runtime::BroadcastSender<hardware::TrainerReading> readings_;
};

// The observer half: runs the rider's step on every view before the
// observer it wraps sees the same view.
class SimulatedRiderObserver {
 public:
  explicit SimulatedRiderObserver(std::shared_ptr<SimulatedRider> rider) : rider_(std::move(rider)) {}

  ViewCallback wrap(ViewCallback inner) const;

 private:
  std::shared_ptr<SimulatedRider> rider_;
};

struct SimulatedRiderHalves {
  std::shared_ptr<TrainerControl> control;  // the ride's held trainer
  SimulatedRiderObserver observer;
};

// A new rider of base power `base_w`, as its two halves.
SimulatedRiderHalves spawn_simulated_rider(std::uint16_t base_w);

}  // namespace kestrun::client
