/*
 * Works out a workout's planned duration, intensity and training stress, and prepares its blocks,
 * zones and categories for display. workout_summary first totals the time blocks, then takes the
 * mean fourth power of the planned permille: second by second through SmoothedFourthPowers for
 * ordinary plans, or from one integral per block for very long ones. The fourth root of that mean
 * is the intensity, from which the stress follows. Distance blocks have no planned seconds, so
 * they add nothing to these figures and only mark the summary as partial.
 */
#include "kestrun/workout/summary.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kestrun/workout/power_zone.hpp"

namespace kestrun::workout {
namespace {

constexpr std::size_t SMOOTHING_S = 30;
// Beyond this many planned seconds (eleven days) the 30-second smoothing
// changes nothing visible, and a per-second walk would let a crafted file
// with huge durations stall every workout list: such plans are summed in
// closed form, block by block.
constexpr std::uint64_t WALKED_SECONDS_MAX = 1'000'000;

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // Compares with the room left before adding, because the unsigned sum itself would wrap around.
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// The planned permille of one second of a block without a power range.
double constant_permille(const BlockTarget& target) {
  if (const auto* free = std::get_if<FreeRide>(&target)) return free->ftp_test ? 1000.0 : 500.0;
  return 1500.0;  // max effort
}

double permille_at(const WorkoutBlock& block, std::uint32_t second) {
  if (const auto* range = std::get_if<PowerRange>(&block.target)) {
    const double from = range->from_permille;
    const double to = range->to_permille;
    // The last second stops one step short of the end value: 100 s from 500 to 700 gives 500 at
    // second 0 and 698 at second 99. The length is not zero here, as the caller's loop would not
    // run.
    return from + static_cast<double>(second) / static_cast<double>(block.length) * (to - from);
  }
  return constant_permille(block.target);
}

double fourth(double x) {
  const double square = x * x;
  return square * square;
}

// Mean of the fourth powers of the 30-second averages, one value a second.
class SmoothedFourthPowers {
 public:
  // The window is a ring: once full, next_ points at the oldest value, which leaves the sum before
  // it is overwritten. Until then the average is over the seconds seen so far, so a first second
  // at 1000 permille counts as a full 1.0.
  void add(double permille) {
    if (filled_ == SMOOTHING_S) {
      sum_ -= window_[next_];
    } else {
      ++filled_;
    }
    window_[next_] = permille;
    sum_ += permille;
    next_ = (next_ + 1) % SMOOTHING_S;
    total_ += fourth(sum_ / static_cast<double>(filled_) / 1000.0);
    ++count_;
  }
  double mean() const { return count_ == 0 ? 0.0 : total_ / static_cast<double>(count_); }

 private:
  std::array<double, SMOOTHING_S> window_{};
  std::size_t filled_ = 0;
  std::size_t next_ = 0;
  double sum_ = 0.0;
  double total_ = 0.0;
  std::uint64_t count_ = 0;
};

double walked_mean(const Workout& workout) {
  // One series spans all time blocks, so the smoothing carries over from each block into the next.
  SmoothedFourthPowers series;
  for (const auto& block : workout.blocks) {
    if (block.kind != BlockKind::time) continue;
    for (std::uint32_t second = 0; second < block.length; ++second) series.add(permille_at(block, second));
  }
  return series.mean();
}

// The mean of (permille / 1000)^4 over the plan, each block integrated whole.
double closed_form_mean(const Workout& workout, std::uint64_t seconds) {
  double total = 0.0;
  for (const auto& block : workout.blocks) {
    if (block.kind != BlockKind::time) continue;
    const double length = block.length;
    if (const auto* range = std::get_if<PowerRange>(&block.target)) {
      const double a = range->from_permille / 1000.0;
      const double b = range->to_permille / 1000.0;
      // The mean of x^4 along a straight line from a to b.
      const double mean = a == b ? fourth(a) : (fourth(b) * b - fourth(a) * a) / (5.0 * (b - a));
      // Weighted by seconds, so long blocks count for more. A ramp from 0.5 to 1.0 has the mean (1
      // - 0.03125) / 2.5 = 0.3875. A flat range skips that formula, which would divide by zero.
      total += mean * length;
    } else {
      total += fourth(constant_permille(block.target) / 1000.0) * length;
    }
  }
  return total / static_cast<double>(seconds);
}

std::uint16_t rounded_u16(double value) {
  const double r = std::round(value);
  // Written as a negation so that NaN also gives 0. Both limits are applied before the cast, since
  // converting a double outside the target's range is undefined.
  if (!(r > 0.0)) return 0;
  return r >= 65535.0 ? 65535 : static_cast<std::uint16_t>(r);
}

}  // namespace

WorkoutSummary workout_summary(const Workout& workout) {
  WorkoutSummary summary;
  std::uint32_t untargeted_s = 0;
  bool distance = false;
  // Kept in 64 bits beside the saturating duration_s, so the choice of method and the closed
  // form's divisor use the true total.
  std::uint64_t seconds = 0;
  for (const auto& block : workout.blocks) {
    if (block.kind == BlockKind::distance) {
      distance = true;
      continue;
    }
    summary.duration_s = saturating_add(summary.duration_s, block.length);
    seconds += block.length;
    if (!std::holds_alternative<PowerRange>(block.target)) untargeted_s = saturating_add(untargeted_s, block.length);
  }
  // 300 seconds without a power range are still tolerated; 301, or a single distance block, make
  // the summary partial.
  summary.partial = untargeted_s >= 301 || distance;
  // Without timed seconds there is no mean to take; partial is already set by now.
  if (seconds == 0) return summary;

  const double mean = seconds <= WALKED_SECONDS_MAX ? walked_mean(workout) : closed_form_mean(workout, seconds);
  const double intensity = std::sqrt(std::sqrt(mean));
  summary.intensity_factor_permille = rounded_u16(1000.0 * intensity);
  // An hour at intensity 1.0 scores 100; 1800 s at 0.8 scores 0.5 × 0.64 × 100 = 32.
  summary.training_stress =
      rounded_u16(static_cast<double>(summary.duration_s) / 3600.0 * intensity * intensity * 100.0);
  return summary;
}

ZoneName zone_name_of_permille(std::uint32_t permille) {
  // Relies on the enumerators of ZoneName following the zone indexes 0 to 5.
  return static_cast<ZoneName>(zone_of_permille(permille));
}

std::string_view block_view_kind_word(BlockViewKind kind) {
  // The enumerator's value is the index, so the word list must keep the enum's order.
  return json_words(kind).words[static_cast<std::size_t>(kind)];
}

std::string_view zone_word(ZoneName zone) { return json_words(zone).words[static_cast<std::size_t>(zone)]; }

std::vector<WorkoutBlockView> block_view(std::span<const WorkoutBlock> blocks) {
  std::vector<WorkoutBlockView> views;
  views.reserve(blocks.size());
  for (const auto& block : blocks) {
    WorkoutBlockView view;
    if (block.kind == BlockKind::time) {
      view.duration_s = block.length;
    } else {
      view.distance_m = block.length;
    }
    if (const auto* range = std::get_if<PowerRange>(&block.target)) {
      view.kind = BlockViewKind::power;
      view.from_permille = range->from_permille;
      view.to_permille = range->to_permille;
      // A ramp is shown in the zone it ends in: 500 to 950 permille gives zone index 3.
      view.zone = zone_name_of_permille(range->to_permille);
    } else {
      view.kind = std::holds_alternative<MaxEffort>(block.target) ? BlockViewKind::max_effort : BlockViewKind::free;
    }
    view.set_position = block.set;
    view.cadence_cue = block.cadence;
    views.push_back(view);
  }
  return views;
}

std::optional<WorkoutCategory> workout_category(std::uint8_t code) {
  // The word list's size is the limit, so a code without a word is never cast to the enum.
  if (code >= json_words(WorkoutCategory{}).words.size()) return std::nullopt;
  return static_cast<WorkoutCategory>(code);
}

WorkoutLength workout_length(std::uint32_t duration_s) {
  // Each limit is inclusive: 1800 s is still up_to_30, 1801 s is up_to_45.
  if (duration_s <= 1800) return WorkoutLength::up_to_30;
  if (duration_s <= 2700) return WorkoutLength::up_to_45;
  if (duration_s <= 3600) return WorkoutLength::up_to_60;
  return WorkoutLength::over_60;
}

}  // namespace kestrun::workout
