// What the trainer is asked at each snapshot: the road's grade times the
// difficulty, or with virtual gearing the grade the trainer's own model
// needs to give the simulated resistance, replaced or raised by a workout's
// target, then cut to the trainer's inclination range.
#pragma once

#include <cstdint>
#include <optional>

#include "kestrun/client/ride/core/core_gearing.hpp"
#include "kestrun/client/ride/core/core_trainer.hpp"
#include "kestrun/hardware/demand.hpp"
#include "kestrun/protocol/messages.hpp"
#include "kestrun/sim/pacer.hpp"

namespace kestrun::client {

// The wind and rolling coefficients of a trainer's own resistance model.
struct TrainerCoefficients {
  double cw = 0.0;
  double crr = 0.0;
};

// Wahoo's for a manufacturer of exactly "Wahoo Fitness", else the defaults.
TrainerCoefficients trainer_coefficients(const TrainerStatus& status);

struct DemandInputs {
  const protocol::RiderStateWire& rider;  // the own rider's record
  std::uint8_t draft_cut = 0;
  float difficulty = 1.0F;
  std::uint32_t workout_target = 0xFFFF;  // NO_WORKOUT_TARGET without a tick
  const GearingState* gearing = nullptr;  // when gearing is chosen
  const sim::RiderPhysics& ridden;
  double rider_kg = 0.0;
  double bike_kg = 0.0;
  const TrainerStatus& status;
};

struct DemandOutcome {
  hardware::TrainerDemand demand;
  // False for a power demand the trainer cannot hold.
  bool deliverable = true;
  // Whether it goes to the throttle: deliverable and the trainer takes demands.
  bool send = true;
  // Without gearing: the grade asked when it was cut to the trainer's range.
  std::optional<float> trainer_limit_pct;
  // With gearing: the limit the gears view shows.
  std::optional<GearsView::Limit> at_limit;
};

// Whether gearing runs: chosen, and the trainer takes demands.
bool gearing_active(const GearingState* gearing, const TrainerStatus& status);

DemandOutcome compute_demand(const DemandInputs& inputs);

}  // namespace kestrun::client
