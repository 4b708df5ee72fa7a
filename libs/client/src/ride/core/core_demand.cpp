/*
 * Turns the rider's state, the workout target and the trainer's status into one demand, either a
 * power or a grade. A power target comes first, then virtual gears, then the plain gradient scaled
 * by difficulty. A grade is next cut to the range the trainer reports, and last it is settled
 * whether the demand can be sent and which limit to report. Nothing is kept between calls.
 */
#include "kestrun/client/ride/core/core_demand.hpp"

#include <cmath>

#include "kestrun/client/ride/core/core_workout.hpp"

namespace kestrun::client {

namespace {

constexpr double GRAVITY = 9.80665;
// Half a single-precision step beyond ±40: within them a grade rounds to
// a float of at most 40.
constexpr double GRADE_CEILING = 40.00000190734863;
constexpr float GRADE_LIMIT = 40.0F;

std::uint16_t target_kind(std::uint32_t target) { return static_cast<std::uint16_t>(target & 0xFFFFU); }
std::uint16_t target_value(std::uint32_t target) { return static_cast<std::uint16_t>(target >> 16U); }
// The upper 16 bits are read as signed hundredths of a percent, so a floor can point downhill:
// 0xFE0C is -500, which gives -5.0.
float min_grade_of(std::uint32_t target) {
  return static_cast<float>(static_cast<std::int16_t>(target_value(target))) / 100.0F;
}

struct GearedGrade {
  float grade;
  std::optional<GearsView::Limit> limit;
};

GearedGrade geared_grade(const DemandInputs& in, const GearingState& gearing) {
  // Speed is divided by k and force multiplied by it, which leaves power unchanged: with k = 2, 20
  // N at 10 m/s becomes 40 N at 5 m/s, 200 W both times before the drivetrain loss.
  const double k = gearing.current_ratio() / gearing.estimate;
  double grade = static_cast<double>(in.rider.gradient);
  if (target_kind(in.workout_target) == WORKOUT_TARGET_MIN_GRADE) {
    grade = std::fmax(grade, static_cast<double>(min_grade_of(in.workout_target)));
  }
  grade = sim::clamp_grade(grade).value_or(0.0);
  const double v = in.rider.speed_ms;
  const double v_t = v / k;
  const double draft = 1.0 - static_cast<double>(in.draft_cut) / 255.0;
  const double force = sim::resistive_force(in.ridden, grade, v, draft);
  const double trainer_force = k * force / in.ridden.drivetrain_eff;
  const double mass = in.status.mass_kg.value_or(in.rider_kg + in.bike_kg);
  const TrainerCoefficients c = trainer_coefficients(in.status);
  // Solves the trainer's own resistance model for the grade that yields trainer_force. With 40 N,
  // 5 m/s, 80 kg, cw 0.51 and crr 0.005: (40 - 12.75) / 784.5 - 0.005 = 0.0297, about 2.97 %.
  const double trainer_grade = 100.0 * ((trainer_force - c.cw * v_t * v_t) / (mass * GRAVITY) - c.crr);
  if (trainer_grade < -GRADE_CEILING) return {-GRADE_LIMIT, GearsView::Limit::NoEasier};
  if (trainer_grade > GRADE_CEILING) return {GRADE_LIMIT, GearsView::Limit::NoHarder};
  return {static_cast<float>(trainer_grade), std::nullopt};
}

}  // namespace

TrainerCoefficients trainer_coefficients(const TrainerStatus& status) {
  if (status.identity.manufacturer && *status.identity.manufacturer == "Wahoo Fitness") {
    return {static_cast<double>(0.2441F), 0.00575};
  }
  return {static_cast<double>(0.51F), static_cast<double>(0.005F)};
}

// True also promises a non-null pointer, and compute_demand dereferences it on that ground.
bool gearing_active(const GearingState* gearing, const TrainerStatus& status) {
  return gearing != nullptr && status.mode != TRAINER_MODE_NO_DEMAND;
}

DemandOutcome compute_demand(const DemandInputs& in) {
  DemandOutcome out;
  const bool geared = gearing_active(in.gearing, in.status);
  const bool power_target = target_kind(in.workout_target) == WORKOUT_TARGET_POWER;
  std::optional<GearsView::Limit> clamp_limit;

  if (power_target) {
    out.demand = hardware::TrainerDemand::of_power(target_value(in.workout_target));
  } else if (geared) {
    const GearedGrade asked = geared_grade(in, *in.gearing);
    out.demand = hardware::TrainerDemand::of_grade(asked.grade);
    clamp_limit = asked.limit;
  } else {
    float grade = in.rider.gradient * in.difficulty;
    if (target_kind(in.workout_target) == WORKOUT_TARGET_MIN_GRADE) {
      // The floor is applied after the scaling, so difficulty does not soften it: gradient 8 at
      // difficulty 0.5 is 4, and a floor of 5 lifts it to 5.
      grade = std::fmax(grade, min_grade_of(in.workout_target));
    }
    out.demand = hardware::TrainerDemand::of_grade(grade);
  }

  // Cut to the trainer's range; an inverted range counts as none.
  std::optional<GearsView::Limit> cut;
  if (out.demand.kind == hardware::DemandKind::Grade && in.status.inclination_range) {
    const float low = static_cast<float>(in.status.inclination_range->first);
    const float high = static_cast<float>(in.status.inclination_range->second);
    if (low <= high) {
      if (out.demand.grade < low) {
        out.demand.grade = low;
        cut = GearsView::Limit::NoEasier;
      } else if (out.demand.grade > high) {
        out.demand.grade = high;
        cut = GearsView::Limit::NoHarder;
      }
    }
  }

  out.deliverable = !(out.demand.kind == hardware::DemandKind::Power &&
                      in.status.control == TRAINER_CONTROL_NO_POWER);
  const bool takes_demands = in.status.mode != TRAINER_MODE_NO_DEMAND;
  out.send = out.deliverable && takes_demands;

  if (takes_demands && out.deliverable) {
    if (!geared) {
      if (cut) out.trainer_limit_pct = out.demand.grade;
    } else if (!power_target) {
      // The range cut was applied last, so it outranks the clamp noted by geared_grade.
      out.at_limit = cut ? cut : clamp_limit;
    }
  }
  return out;
}

}  // namespace kestrun::client
