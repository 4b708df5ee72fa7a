/*
 * Keeps the virtual gears of a ride: the gear chosen, an estimate of the bike's real drive ratio,
 * whether the rider is pedalling, and a hint about shifting. Each trainer reading goes through
 * estimate_drive_ratio, which updates the pedalling tracker first and then feeds the estimator.
 * The estimator gives one result in its lifetime, and the gear is then chosen again to suit it.
 * Times are tick counts passed in by the caller.
 */
#include "kestrun/client/ride/core/core_gearing.hpp"

#include <algorithm>
#include <cmath>

namespace kestrun::client {

namespace {

constexpr std::uint64_t PEDALLING_TICKS = 50;
constexpr std::uint8_t CADENCE_LOW_RPM = 50;
constexpr std::uint8_t CADENCE_HIGH_RPM = 120;
constexpr std::uint64_t SPEED_METHOD_TICKS = 300;
constexpr std::uint64_t REVOLUTION_METHOD_TICKS = 400;
constexpr std::uint64_t REVOLUTION_METHOD_CRANKS = 5;
constexpr double WHEEL_CIRCUMFERENCE_M = 2.096;
constexpr double QUARTILE_AGREEMENT = 0.1;
constexpr double LOWEST_RATIO = 1.0;
constexpr double HIGHEST_RATIO = 6.0;

constexpr std::uint8_t HINT_CADENCE_BELOW_RPM = 60;
constexpr float HINT_GRADIENT_PCT = 6.0F;
constexpr std::uint64_t HINT_AFTER_TICKS = 100;
constexpr std::uint64_t HINT_SHOWS_TICKS = 199;

// A later tick that is not after the earlier one counts as no time passed; plain unsigned
// subtraction would wrap to a huge span.
std::uint64_t ticks_between(std::uint64_t earlier, std::uint64_t later) {
  return later > earlier ? later - earlier : 0;
}

}  // namespace

double gear_ratio(std::uint8_t gear) {
  // Gears count from 1. Gear 0 is taken as the first and anything above GEAR_COUNT as the last, so
  // the index stays inside the table.
  const std::size_t index = gear == 0 ? 0 : std::min<std::size_t>(gear, GEAR_COUNT) - 1;
  return GEAR_RATIOS[index];
}

std::uint8_t nearest_gear(double ratio) {
  std::uint8_t best = 1;
  double best_distance = std::fabs(GEAR_RATIOS[0] - ratio);
  for (std::uint8_t gear = 2; gear <= GEAR_COUNT; ++gear) {
    const double distance = std::fabs(GEAR_RATIOS[gear - 1] - ratio);
    // Strictly nearer only: a tie keeps the lower gear.
    if (distance < best_distance) {
      best = gear;
      best_distance = distance;
    }
  }
  return best;
}

void PedallingTracker::note(std::uint64_t tick, const hardware::TrainerReading& reading) {
  bool turned = false;
  if (reading.crank_revolutions) {
    // The first crank count seen has nothing to be compared with and is taken as a turn.
    turned = !last_crank_count || *last_crank_count != *reading.crank_revolutions;
    last_crank_count = reading.crank_revolutions;
  } else {
    turned = reading.cadence_rpm > 0;
  }
  if (turned) last_turn_tick = tick;
  last_reading_tick = tick;
  last_turned = turned;
}

bool PedallingTracker::pedalling(std::uint64_t tick) const {
  // The bound is inclusive: a turn at tick 100 counts as pedalling through tick 150 and no longer
  // at 151.
  return last_turn_tick && ticks_between(*last_turn_tick, tick) <= PEDALLING_TICKS;
}

std::uint8_t PedallingTracker::state(std::uint64_t tick) const {
  if (pedalling(tick)) return 0;
  // 2 means the readings themselves dried up after one that showed turning; 1 means no turn was
  // seen yet or the cranks were reported still.
  if (last_turned && last_reading_tick && ticks_between(*last_reading_tick, tick) > PEDALLING_TICKS) return 2;
  return 1;
}

std::pair<bool, double> DriveRatio::accept(std::span<const double> samples, double tolerance) {
  if (samples.empty()) return {false, 0.0};
  std::vector<double> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  // Only the middle of the sorted samples must agree. With 8 samples, indices 2, 4 and 6 are
  // compared, so a wild value at either end does no harm.
  const double median = sorted[n / 2];
  const double lower = sorted[n / 4];
  const double upper = sorted[3 * n / 4];
  const double allowed = tolerance * median;
  const bool agreed = std::fabs(lower - median) <= allowed && std::fabs(upper - median) <= allowed;
  return {agreed, median};
}

// Starts the measuring window again. The revolution sums are left alone because the next first
// reading zeroes them; done and revolution_data_seen survive on purpose of the caller's logic.
void DriveRatioEstimator::reset() {
  first_sample_tick.reset();
  samples.clear();
  first_revolution_tick.reset();
}

std::optional<double> DriveRatioEstimator::median_ratio(std::uint64_t tick, const hardware::TrainerReading& reading,
                                                        bool pedalling) {
  if (done) return std::nullopt;
  if (!pedalling || reading.cadence_rpm < CADENCE_LOW_RPM || reading.cadence_rpm > CADENCE_HIGH_RPM) {
    reset();
    return std::nullopt;
  }
  std::optional<std::pair<bool, double>> result;
  if (reading.wheel_revolutions && reading.crank_revolutions && reading.crank_event_time) {
    revolution_data_seen = true;
    const auto& wheel = *reading.wheel_revolutions;
    if (!first_revolution_tick) {
      first_revolution_tick = tick;
      wheel_revolutions_sum = wheel_time_sum = crank_revolutions_sum = crank_time_sum = 0;
    } else {
      // The casts keep each difference right when a counter wraps: a 16-bit crank count going from
      // 65534 to 2 adds 4.
      wheel_revolutions_sum += static_cast<std::uint32_t>(wheel.cumulative - wheel_revolutions);
      wheel_time_sum += static_cast<std::uint16_t>(wheel.last_event_time - wheel_time);
      crank_revolutions_sum += static_cast<std::uint16_t>(*reading.crank_revolutions - crank_revolutions);
      crank_time_sum += static_cast<std::uint16_t>(*reading.crank_event_time - crank_time);
    }
    wheel_revolutions = wheel.cumulative;
    wheel_time = wheel.last_event_time;
    crank_revolutions = *reading.crank_revolutions;
    crank_time = *reading.crank_event_time;
    if (ticks_between(*first_revolution_tick, tick) >= REVOLUTION_METHOD_TICKS &&
        crank_revolutions_sum >= REVOLUTION_METHOD_CRANKS && wheel_time_sum != 0 && crank_revolutions_sum != 0 &&
        crank_time_sum != 0) {
      // Wheel event times are in 1/2048 s and crank event times in 1/1024 s. 200 wheel turns over
      // 81920 units are 5 per second, 80 crank turns over 40960 units are 2 per second, so the
      // ratio is 2.5.
      const double wheel_rate =
          static_cast<double>(wheel_revolutions_sum) / (static_cast<double>(wheel_time_sum) / 2048.0);
      const double crank_rate =
          static_cast<double>(crank_revolutions_sum) / (static_cast<double>(crank_time_sum) / 1024.0);
      result = std::pair{true, wheel_rate / crank_rate};
    }
  } else if (!revolution_data_seen && reading.speed_mps) {
    // Wheel turns per crank turn: 7.86 m/s at 90 rpm is 5.24 m per crank turn, or 2.5 wheel turns.
    // The cadence check above keeps the divisor from being zero.
    samples.push_back(*reading.speed_mps / (reading.cadence_rpm / 60.0) / WHEEL_CIRCUMFERENCE_M);
    if (!first_sample_tick) first_sample_tick = tick;
    if (ticks_between(*first_sample_tick, tick) >= SPEED_METHOD_TICKS) {
      result = DriveRatio::accept(samples, QUARTILE_AGREEMENT);
    }
  }
  if (!result) return std::nullopt;
  done = true;
  samples.clear();
  samples.shrink_to_fit();
  const auto [agreed, ratio] = *result;
  if (agreed && ratio >= LOWEST_RATIO && ratio <= HIGHEST_RATIO) return ratio;
  // Samples that disagree are not gathered again: done is already set, so the fallback stands.
  return FALLBACK_DRIVE_RATIO;
}

const char* limit_word(GearsView::Limit limit) {
  return limit == GearsView::Limit::NoEasier ? "no_easier" : "no_harder";
}

GearingState GearingState::start(bool hint_done) {
  GearingState state;
  if (hint_done) state.hint = Hint::Done;
  return state;
}

void GearingState::shift(hardware::Shift direction) {
  if (direction == hardware::Shift::Easier) {
    if (gear >= 2) --gear;
  } else if (gear < GEAR_COUNT) {
    ++gear;
  }
  // Set even when the gear was already at its end: the attempt shows the rider knows how to shift.
  shifted = true;
  hint = Hint::Done;
}

void GearingState::estimate_drive_ratio(std::uint64_t tick, const hardware::TrainerReading& reading) {
  pedalling.note(tick, reading);
  const auto finished = estimator.median_ratio(tick, reading, pedalling.pedalling(tick));
  if (!finished) return;
  // Keeps the ratio between gear and estimate, and so the feel, nearly steady. Gear ratio 2.4 on
  // estimate 2.0 is 1.2; a finished 2.5 asks for 3.0, again 1.2. It must be worked out before
  // estimate is overwritten.
  const double target = current_ratio() * *finished / estimate;
  gear = nearest_gear(target);
  estimate = *finished;
}

bool GearingState::update_hint(bool started, std::uint8_t cadence_rpm, float gradient_pct, std::uint64_t tick) {
  if (!started || shifted || hint == Hint::Done) return false;
  if (hint == Hint::Watching) {
    if (cadence_rpm >= 1 && cadence_rpm < HINT_CADENCE_BELOW_RPM) {
      if (!low_cadence_since) {
        // The gradient is looked at only once the slow spell is long enough, so a flat stretch
        // does not restart the timer; a cadence of 0 or of 60 and more does.
        low_cadence_since = tick;
      } else if (gradient_pct >= HINT_GRADIENT_PCT && ticks_between(*low_cadence_since, tick) >= HINT_AFTER_TICKS) {
        hint = Hint::Showing;
        hint_shown_at = tick;
        return true;
      }
    } else {
      low_cadence_since.reset();
    }
    return false;
  }
  // Showing.
  if (ticks_between(hint_shown_at, tick) <= HINT_SHOWS_TICKS) return true;
  hint = Hint::Done;
  return false;
}

}  // namespace kestrun::client
