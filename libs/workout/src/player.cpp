/*
 * Plays a structured workout against the trainer's readings, one call per ride tick. Each call
 * first moves distance blocks by the distance ridden, then plays ticks of the clock if the reading
 * is fresh, and answers with what the trainer should do. Every block entered opens a tally at the
 * end of a list, and the ticks played are added to that last tally. In a ramp test a tracker sees
 * the same readings and can send the player straight to the cool-down. The view and the coaching
 * line are worked out from this state without changing it.
 */
#include "kestrun/workout/player.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kestrun/workout/power_zone.hpp"

namespace kestrun::workout {
namespace {

// Watts × permille × percent over a whole block's length needs more than 64 bits.
__extension__ typedef unsigned __int128 u128;

constexpr std::uint32_t TICKS_PER_SECOND = 20;
// Distance blocks are measured in tenths of a metre, so both kinds of block can share one integer
// position.
constexpr std::uint32_t TENTHS_PER_METRE = 10;
// Half a second: a caller that fell far behind cannot push the workout ahead by more in one call.
constexpr std::uint32_t MAX_TICKS_PER_CALL = 10;
constexpr std::uint32_t WINDOW_TICKS = 60;  // 3 s of power for the band
constexpr std::uint32_t SETTLE_MAX_TICKS = 100;
// With one count per tick below target, 20 s without relief reaches it.
constexpr std::uint32_t STRUGGLE_MAX = 400;
// 2 s of low cadence before ERG lets go.
constexpr std::uint32_t PLAYER_COLLAPSE_TICKS = 40;
constexpr std::uint32_t RAMP_BACK_TICKS = 100;
// 6 s under target with ERG switched off before the coaching line mentions it.
constexpr std::uint32_t UNDER_TARGET_CUE_TICKS = 120;
constexpr std::uint64_t CUE_SHOWN_TICKS = 100;
constexpr std::uint64_t CUE_SHOWN_TENTHS = 500;
constexpr std::uint16_t INTENSITY_MIN = 50;
constexpr std::uint16_t INTENSITY_MAX = 150;
constexpr std::uint16_t INTENSITY_STEP = 5;

std::uint16_t player_saturated_u16(u128 value) {
  return value > std::numeric_limits<std::uint16_t>::max() ? std::numeric_limits<std::uint16_t>::max()
                                                           : static_cast<std::uint16_t>(value);
}

std::uint32_t saturated_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

void add_one(std::uint32_t& count) {
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

// permille × FTP × percent / 100000, rounded half up.
std::uint16_t watts_of(std::uint32_t permille, std::uint16_t ftp_w, std::uint16_t intensity) {
  // 750 permille of 250 W at 105 % is 196.875 W, which gives 197.
  const u128 product = u128{permille} * ftp_w * intensity;
  return player_saturated_u16((product * 2 + 100000) / 200000);
}

std::uint64_t length_units_of(const WorkoutBlock& block) {
  return block.kind == BlockKind::time ? std::uint64_t{block.length} * TICKS_PER_SECOND
                                       : std::uint64_t{block.length} * TENTHS_PER_METRE;
}

bool is_power(const WorkoutBlock& block) { return std::holds_alternative<PowerRange>(block.target); }

}  // namespace

// An empty workout is complete from the start and enters no block, so it has no tally. Code that
// uses block() or the last tally has to rule that case out first.
WorkoutPlayer WorkoutPlayer::create(Workout workout, std::uint16_t ftp_w, bool erg_unavailable, bool ramp_test) {
  WorkoutPlayer player;
  player.ftp_w_ = workout.ftp_override_w.value_or(ftp_w);
  player.workout_ = std::move(workout);
  player.erg_unavailable_ = erg_unavailable;
  player.ramp_test_ = ramp_test;
  const auto& blocks = player.workout_.blocks;
  if (ramp_test) player.ramp_ = RampTracker::for_block_count(blocks.size());

  std::uint64_t seconds = 0;
  bool all_time = true;
  for (const auto& block : blocks) {
    all_time = all_time && block.kind == BlockKind::time;
    seconds += block.length;
  }
  // A total exists only when every block is a time block. The sum mixes seconds and metres
  // otherwise, and all_time keeps such a sum from being used.
  if (all_time && seconds <= std::numeric_limits<std::uint32_t>::max()) {
    player.total_ticks_ = seconds * TICKS_PER_SECOND;
  }

  if (blocks.empty()) {
    player.complete_ = true;
  } else {
    player.enter_block(0);
  }
  return player;
}

const WorkoutBlock* WorkoutPlayer::next_block() const {
  return index_ + 1 < workout_.blocks.size() ? &workout_.blocks[index_ + 1] : nullptr;
}

std::uint64_t WorkoutPlayer::length_units() const { return length_units_of(block()); }

// In ticks or tenths of a metre, the same unit as length_units(), so the two can be compared
// directly.
std::uint64_t WorkoutPlayer::position() const {
  return block().kind == BlockKind::time ? ticks_in_block_ : tenths_in_block_;
}

// Stops at 0 if the position has passed the block's end.
std::uint64_t WorkoutPlayer::units_left() const {
  const std::uint64_t length = length_units();
  const std::uint64_t at = position();
  return length > at ? length - at : 0;
}

// The blocks that ERG can hold. Checks for an empty workout itself, so callers need not.
bool WorkoutPlayer::power_time_block() const {
  return !workout_.blocks.empty() && block().kind == BlockKind::time && is_power(block());
}

// The target at the current position, at the player's FTP and intensity;
// a ramp moves linearly along the block.
std::optional<WorkoutPlayer::Target> WorkoutPlayer::target() const {
  if (workout_.blocks.empty()) return std::nullopt;
  const auto* range = std::get_if<PowerRange>(&block().target);
  if (range == nullptr) return std::nullopt;
  const std::uint64_t length = length_units();
  // A block of length 0 would divide by zero below; it counts as already at its end.
  if (length == 0) return Target{watts_of(range->to_permille, ftp_w_, intensity_percent_), range->to_permille};
  const std::uint64_t at = std::min(position(), length);
  // Halfway through a 600 s ramp from 500 to 1000 permille, 6000 of 12000 ticks have gone and the
  // blend works out at 750 permille, or 150 W at an FTP of 200. Multiplying everything before the
  // single division avoids rounding twice.
  const u128 blend = u128{range->from_permille} * (length - at) + u128{range->to_permille} * at;
  const u128 watts = (u128{length} * 100000 + 2 * blend * ftp_w_ * intensity_percent_) / (u128{length} * 200000);
  // Leaves the intensity out, so the zone shown stays that of the planned target when the rider
  // turns the intensity up or down.
  const u128 permille = (2 * blend + length) / (2 * u128{length});
  return Target{player_saturated_u16(watts), static_cast<std::uint32_t>(permille)};
}

std::uint16_t WorkoutPlayer::start_watts(const WorkoutBlock& next) const {
  const auto* range = std::get_if<PowerRange>(&next.target);
  return range ? watts_of(range->from_permille, ftp_w_, intensity_percent_) : 0;
}

// The cadence below which ERG lets go, and the one at which it starts to return. A cue from 60 rpm
// gives 45 and 55; one from 85 rpm is capped at the usual 50 and 70.
WorkoutPlayer::Thresholds WorkoutPlayer::thresholds() const {
  if (workout_.blocks.empty() || !block().cadence) return {50, 70};
  const int low = block().cadence->low_rpm;
  // Worked out in int, so a very low cue goes negative and is clamped to 0 instead of wrapping.
  return {static_cast<std::uint8_t>(std::clamp(low - 15, 0, 50)), static_cast<std::uint8_t>(std::clamp(low - 5, 0, 70))};
}

// Clears what is judged per block, including an offer of an easier intensity that was not
// answered. The hold, its ramp back and the settling count are left alone, so a release begun in
// one block carries on into the next.
void WorkoutPlayer::enter_block(std::uint64_t index) {
  index_ = index;
  ticks_in_block_ = 0;
  tenths_in_block_ = 0;
  window_.clear();
  window_count_ = 0;
  window_sum_ = 0;
  band_ = Band::none;
  releases_in_block_ = 0;
  struggle_count_ = 0;
  under_target_run_ = 0;
  easier_offered_ = false;
  offered_in_block_ = false;

  const WorkoutBlock& entered = block();
  BlockTally tally;
  tally.block_index = index;
  tally.clock_at_entry = clock_ticks_;
  if (const auto* range = std::get_if<PowerRange>(&entered.target)) {
    // Tallied at 100 %, with the intensity at entry kept beside it, so the planned watts stay
    // apart from the rider's adjustment.
    tally.target_from_w = watts_of(range->from_permille, ftp_w_, 100);
    tally.target_to_w = watts_of(range->to_permille, ftp_w_, 100);
  }
  tally.intensity_percent = intensity_percent_;
  tally.resting = entered.set && entered.set->part == SetPart::off;
  tallies_.push_back(tally);
}

// Distance is handled before the reading is judged, so the odometer is followed even while the
// workout is paused or complete. Returns no demand when there is nothing to play.
WorkoutDemand WorkoutPlayer::tick(const PlayerReading& reading, std::optional<double> distance_m, std::uint32_t ticks) {
  last_reading_ = reading;

  std::uint64_t advance = 0;
  if (distance_m && std::isfinite(*distance_m) && *distance_m >= 0.0) {
    const double tenths = std::round(*distance_m * TENTHS_PER_METRE);
    // 2^64: anything from there on saturates.
    const std::uint64_t d = tenths >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                              : static_cast<std::uint64_t>(tenths);
    // The first distance only sets the starting point. A smaller one later is ignored and does not
    // lower the mark, so distance that is reported twice is not credited twice.
    if (!last_distance_) {
      last_distance_ = d;
    } else if (d > *last_distance_) {
      advance = d - *last_distance_;
      last_distance_ = d;
    }
  }

  if (complete_) return WorkoutDemand::none();

  // Distance moves its blocks on every call, fresh reading or not.
  while (block().kind == BlockKind::distance) {
    const std::uint64_t length = length_units();
    const std::uint64_t left = length > tenths_in_block_ ? length - tenths_in_block_ : 0;
    // What one block does not use goes on to the next: with 30 tenths left and 50 ridden, a
    // following distance block starts at 20. If a time block follows, the rest is dropped.
    const std::uint64_t used = std::min(advance, left);
    tenths_in_block_ += used;
    if (tenths_in_block_ < length) break;
    if (is_last_block()) {
      complete_ = true;
      return WorkoutDemand::none();
    }
    advance -= used;
    enter_block(index_ + 1);
  }

  // Without a fresh reading nothing is judged and the clock stands still.
  if (reading.freshness != Freshness::fresh) {
    held_ = true;
    // The tracker must still see the bad reading, since this is how a frozen or silent trainer
    // ends the ramp.
    ramp_step(reading);
    return WorkoutDemand::none();
  }
  if (held_) {
    held_ = false;
    // Back from a pause, ERG returns from half the target.
    if (erg_in_force() && power_time_block()) {
      // Borrows the state of a cadence release that is already ramping back, so erg_demand needs
      // no separate case for a resumed ride.
      holding_ = true;
      ramping_back_ = true;
      low_cadence_run_ = 0;
      ramp_back_count_ = 0;
      // Keeps the first tick from advancing the ramp back, so that it starts at exactly half.
      skip_next_cadence_check_ = true;
    }
  }

  const std::uint32_t played = std::min(ticks, MAX_TICKS_PER_CALL);
  for (std::uint32_t i = 0; i < played && !complete_; ++i) play_one_tick(reading);
  return erg_demand();
}

// Plays a single tick in a fixed order: change block if due, handle the cadence hold, judge power,
// add to the tally, step the ramp, then move the clock. A tick is thus judged at the position
// where it starts.
void WorkoutPlayer::play_one_tick(const PlayerReading& reading) {
  // A finished block is left at the start of the following tick: a 60 s block plays 1200 ticks,
  // and the next tick opens its successor. The loop also passes any block that has no length left.
  while (position() >= length_units()) {
    if (is_last_block()) {
      complete_ = true;
      return;
    }
    enter_block(index_ + 1);
  }
  const WorkoutBlock& current = block();

  // On a ramp step low cadence is the tracker's business, where it ends the test; easing the power
  // there would spoil the measurement.
  if (erg_in_force() && power_time_block() && !on_ramp_block()) {
    if (skip_next_cadence_check_) {
      skip_next_cadence_check_ = false;
    } else {
      cadence_hold(reading.cadence_rpm);
    }
  }

  // A fifth of a time block, at most 5 s, and the ticks after a hold settle.
  const std::uint64_t settle_ticks =
      current.kind == BlockKind::time ? std::min<std::uint64_t>(std::uint64_t{current.length} * 4, SETTLE_MAX_TICKS)
                                      : SETTLE_MAX_TICKS;
  // A 10 s block settles for 40 ticks, and 25 s or longer for the full 100. Ticks are counted in
  // distance blocks too, for this check.
  const bool settling = ticks_in_block_ < settle_ticks || settle_count_ != 0;

  bool below = false;
  const bool power_block = is_power(current);
  if (!power_block) {
    band_ = Band::none;
  } else {
    const std::uint16_t target_w = target()->watts;
    push_window(reading.power_w);
    band_ = window_band(target_w);
    // In tenths of a watt a tenth of the target is the target's own number. For 200 W the limit is
    // 180 W; for 80 W the 10 W minimum makes it 70 W. This looks at the current power, while the
    // band looks at the last 3 s.
    const std::uint64_t margin = std::max<std::uint64_t>(target_w, 100);
    const std::uint64_t lower = std::uint64_t{target_w} * 10 > margin ? std::uint64_t{target_w} * 10 - margin : 0;
    below = std::uint64_t{reading.power_w} * 10 < lower;
    if (!settling && !holding_ && current.kind == BlockKind::time && !ramp_test_) {
      // Drains twice as fast as it fills, so brief dips do not add up to an offer. Taking at most
      // what is there keeps the count from wrapping below 0.
      struggle_count_ = below ? std::min(struggle_count_ + 1, STRUGGLE_MAX) : struggle_count_ - std::min(struggle_count_, 2U);
    }
    // One offer per block: offered_in_block_ stays set after the rider answers, while
    // easier_offered_ is cleared.
    if (struggle_count_ == STRUGGLE_MAX && !offered_in_block_) {
      easier_offered_ = true;
      offered_in_block_ = true;
    }
  }

  // Counts only when the rider has switched ERG off by choice, not when the trainer has none.
  if (below && !erg_wanted_ && !erg_unavailable_) {
    add_one(under_target_run_);
  } else {
    under_target_run_ = 0;
  }

  BlockTally& tally = tallies_.back();
  add_one(tally.ticks);
  tally.power_sum += reading.power_w;
  // Ticks spent settling still count towards time and power, but not towards the share of time in
  // target.
  if (power_block && !settling) {
    add_one(tally.judged_ticks);
    if (band_ == Band::in) add_one(tally.in_target_ticks);
  }

  // Must come after the tally is updated, so this tick's power belongs to the step being left.
  // Entering the cool-down appends a new tally, so the reference above is not used afterwards.
  if (ramp_step(reading)) {
    // The ramp is over and the cool-down has begun.
    ++clock_ticks_;
    return;
  }

  if (settle_count_ != 0) --settle_count_;
  ++ticks_in_block_;
  ++clock_ticks_;
  // Completes the workout on its final tick, instead of waiting for another tick to find the block
  // finished.
  if (is_last_block() && position() >= length_units()) complete_ = true;
}

// An ERG trainer holds its power while the cadence collapses; ease off
// until the rider spins up again, then ramp back.
void WorkoutPlayer::cadence_hold(std::uint8_t cadence_rpm) {
  const Thresholds limits = thresholds();
  if (!holding_) {
    // Any tick at or above the limit starts the count again, so only an unbroken run of 40 ticks
    // releases ERG.
    if (cadence_rpm >= limits.collapse_rpm) {
      low_cadence_run_ = 0;
      return;
    }
    add_one(low_cadence_run_);
    if (low_cadence_run_ < PLAYER_COLLAPSE_TICKS) return;
    holding_ = true;
    ramping_back_ = false;
    low_cadence_run_ = 0;
    ramp_back_count_ = 0;
    if (releases_in_block_ < 255) ++releases_in_block_;
    // The second release in a time block suggests that the target is too hard, so the easier
    // intensity is offered without waiting for the struggle count.
    if (releases_in_block_ >= 2 && block().kind == BlockKind::time && !ramp_test_ && !offered_in_block_) {
      easier_offered_ = true;
      offered_in_block_ = true;
    }
  } else if (!ramping_back_) {
    // The recovery limit lies above the collapse limit unless a very low cue brings both to 0,
    // which keeps ERG from switching back and forth around one cadence.
    if (cadence_rpm >= limits.recovery_rpm) {
      ramping_back_ = true;
      ramp_back_count_ = 0;
    }
  } else {
    ++ramp_back_count_;
    if (ramp_back_count_ >= RAMP_BACK_TICKS) {
      holding_ = false;
      ramping_back_ = false;
      ramp_back_count_ = 0;
      // Gives the rider 5 s at full target before ticks are judged again.
      settle_count_ = SETTLE_MAX_TICKS;
    }
  }
}

// Feeds the tracker and, when the ramp ends on this tick, jumps over the remaining steps. Returns
// true only if it changed the block, so the caller knows that its own block is no longer the
// current one.
bool WorkoutPlayer::ramp_step(const PlayerReading& reading) {
  if (!ramp_) return false;
  const auto at = target();
  // A block without a power target is reported to the tracker as 0 W.
  const RampSample sample{index_, at ? at->watts : std::uint16_t{0}, reading, erg_in_force()};
  const std::uint64_t cool_down = ramp_->cool_down_block();
  if (!ramp_->step(sample) || index_ == cool_down || cool_down >= workout_.blocks.size()) return false;
  enter_block(cool_down);
  return true;
}

// Stores equal powers in a row as one run with a count. The total count and sum stay exact, so the
// average is the same as with one entry per tick.
void WorkoutPlayer::push_window(std::uint16_t power_w) {
  if (!window_.empty() && window_.back().power_w == power_w) {
    ++window_.back().count;
  } else {
    window_.push_back({power_w, 1});
  }
  ++window_count_;
  window_sum_ += power_w;
  while (window_count_ > WINDOW_TICKS) {
    PowerRun& oldest = window_.front();
    --oldest.count;
    --window_count_;
    window_sum_ -= oldest.power_w;
    // An empty run has to go at once, or the next removal would count it down below 0.
    if (oldest.count == 0) window_.pop_front();
  }
}

// t ± max(t / 10, 10 W), in tenths of a watt.
Band WorkoutPlayer::window_band(std::uint16_t target_w) const {
  if (window_count_ == 0) return Band::none;
  const std::uint64_t margin = std::max<std::uint64_t>(target_w, 100);
  const std::uint64_t tenths = std::uint64_t{target_w} * 10;
  const std::uint64_t lower = tenths > margin ? tenths - margin : 0;
  const std::uint64_t upper = tenths + margin;
  const std::uint64_t sum = window_sum_ * 10;
  // Compares sums instead of averages, so no rounding can move a power across the edge of the
  // band.
  if (sum < window_count_ * lower) return Band::below;
  if (window_count_ * upper < sum) return Band::above;
  return Band::in;
}

WorkoutDemand WorkoutPlayer::erg_demand() const {
  if (complete_ || workout_.blocks.empty()) return WorkoutDemand::none();
  const WorkoutBlock& current = block();
  // Comes before the ERG checks, so a max effort block asks for its grade floor whether or not ERG
  // is available.
  if (std::holds_alternative<MaxEffort>(current.target)) return WorkoutDemand::floor(MAX_EFFORT_GRADE_FLOOR);
  if (!is_power(current) || !erg_in_force() || current.kind != BlockKind::time) return WorkoutDemand::none();
  const std::uint64_t full = target()->watts;
  // Half rounded up: 201 W gives 101 W.
  const std::uint64_t half = full - full / 2;
  if (ramping_back_) {
    const std::uint64_t g = std::min(ramp_back_count_, RAMP_BACK_TICKS);
    // Moves in a straight line from half to full over 100 ticks. With a target of 200 W, tick 25
    // asks for 125 W.
    return WorkoutDemand::erg(static_cast<std::uint16_t>(((half * (100 - g) + full * g) * 2 + 100) / 200));
  }
  return WorkoutDemand::erg(static_cast<std::uint16_t>(holding_ ? half : full));
}

// May be called at any time, also for an empty or completed workout. An empty workout leaves the
// block's fields at their defaults.
WorkoutState WorkoutPlayer::view() const {
  WorkoutState state;
  state.clock_ticks = clock_ticks_;
  // A ramp test lasts as long as the rider does, so no total is given; ramp_view supplies a length
  // to draw instead.
  if (!ramp_test_) state.total_ticks = total_ticks_;
  state.block_index = index_;
  state.held = held_;
  state.intensity_percent = intensity_percent_;
  state.easier_offered = easier_offered_;
  state.complete = complete_;
  state.band = band_;

  bool distance = false;
  if (!workout_.blocks.empty()) {
    const WorkoutBlock& current = block();
    distance = current.kind == BlockKind::distance;
    if (distance) {
      // Rounded up, so 9.5 m shows as 10 and 0 appears only at the very end.
      state.block_distance_left_m = complete_ ? 0 : saturated_u32((units_left() + TENTHS_PER_METRE - 1) / TENTHS_PER_METRE);
    } else {
      state.block_time_left_ticks = complete_ ? 0 : saturated_u32(units_left());
    }
    if (const auto at = target()) {
      state.target_w = at->watts;
      state.zone = zone_of_permille(at->permille);
    }
    state.set_position = current.set;
    state.cadence_cue = current.cadence;
    if (const WorkoutBlock* next = next_block()) {
      if (is_power(*next)) state.next_target_w = start_watts(*next);
      if (next->kind == BlockKind::time) {
        state.next_duration_ticks = saturated_u32(std::uint64_t{next->length} * TICKS_PER_SECOND);
      } else {
        state.next_distance_m = next->length;
      }
    }
    const BlockTally& tally = tallies_.back();
    if (tally.judged_ticks != 0) {
      const std::uint64_t judged = tally.judged_ticks;
      // Rounded half up: 2 ticks of 3 in target give 4003 / 6 = 667. Before any tick is judged the
      // field stays unset.
      state.time_in_target_permille =
          static_cast<std::uint16_t>((std::uint64_t{tally.in_target_ticks} * 2000 + judged) / (2 * judged));
    }
  }

  if (erg_unavailable_) {
    state.erg = ErgState::unavailable;
  } else if (!erg_wanted_ || distance) {
    // A distance block shows ERG as off even if the rider wants it, because erg_demand sends no
    // target there.
    state.erg = ErgState::off;
  } else {
    state.erg = ErgState::in_force;
  }
  const WorkoutDemand demand = erg_demand();
  // Can differ from target_w, for example at half of it during a cadence release.
  if (demand.kind == WorkoutDemand::Kind::erg_target) state.commanded_watts = demand.erg_w;
  if (ramp_) state.ftp_test = ramp_view(*ramp_, index_, workout_);
  state.coaching = coaching();
  return state;
}

// The first rule that applies gives the coaching line.
CoachingCue WorkoutPlayer::coaching() const {
  if (complete_ || workout_.blocks.empty()) return cue::Complete{};
  // Both hold lines come first, because the trainer is then not at the target that the later rules
  // talk about.
  if (holding_ && ramping_back_) return cue::SpiralReleaseRampingBack{};
  const auto at = target();
  const Thresholds limits = thresholds();
  if (holding_) {
    const std::uint16_t full = at ? at->watts : std::uint16_t{0};
    return cue::SpiralReleaseEasing{static_cast<std::uint16_t>(full - full / 2), limits.recovery_rpm};
  }
  const WorkoutBlock& current = block();
  const std::uint8_t cadence = last_reading_.cadence_rpm;
  // Warns while ERG still holds: with a limit of 50 rpm, from 50 to 60 rpm.
  if (erg_in_force() && power_time_block() && cadence >= limits.collapse_rpm && cadence <= limits.collapse_rpm + 10) {
    return cue::NearRelease{limits.collapse_rpm, cadence};
  }
  if (!erg_wanted_ && !erg_unavailable_ && under_target_run_ >= UNDER_TARGET_CUE_TICKS && at) {
    return cue::UnderTargetErgOff{at->watts};
  }
  if (ramp_) {
    // A ramp test falls through to the general rules when it has no line of its own.
    if (auto ramp_cue = ramp_coaching()) return *ramp_cue;
  }

  const std::uint64_t left = units_left();
  const WorkoutBlock* next = next_block();
  if (power_time_block() && left <= 100 && next != nullptr && is_power(*next)) {
    // The target surely exists here, because power_time_block() has just confirmed a power range.
    const std::uint64_t now = at->permille;
    const std::uint64_t then = std::get<PowerRange>(next->target).from_permille;
    const std::uint64_t apart = now > then ? now - then : then - now;
    // Counts down the last 5 s only if the power changes by at least a tenth: from 600 permille,
    // 660 qualifies and 650 does not. Taking at least 1 keeps two targets of 0 from passing as a
    // change.
    if (apart * 1000 >= std::max<std::uint64_t>(now, 1) * 100) {
      return cue::Countdown{saturated_u32(left / TICKS_PER_SECOND), start_watts(*next)};
    }
  }

  if (current.cadence) {
    const int low = current.cadence->low_rpm;
    const int high = current.cadence->high_rpm;
    // Allows 8 rpm on either side: for a cue of 85 to 95, both 77 and 103 are accepted. The 8 is
    // added rather than subtracted, so no side can go below 0.
    if (cadence + 8 < low || cadence > high + 8) return cue::CadenceCueMissed{current.cadence->low_rpm, current.cadence->high_rpm, cadence};
  }

  const bool time = current.kind == BlockKind::time;
  const std::uint64_t unit = time ? TICKS_PER_SECOND : TENTHS_PER_METRE;
  const std::uint64_t shown = time ? CUE_SHOWN_TICKS : CUE_SHOWN_TENTHS;
  const std::uint64_t at_position = position();
  for (const auto& text : current.cues) {
    const std::uint64_t due = std::uint64_t{text.offset} * unit;
    // Shown for 5 s or 50 m: an offset of 30 in a time block covers ticks 600 to 699. If two texts
    // overlap, the one listed first is shown.
    if (at_position >= due && at_position - due < shown) return cue::BlockCue{text.message};
  }

  if (is_power(current)) return cue::None{};
  if (std::holds_alternative<MaxEffort>(current.target)) return cue::MaxEffort{};
  return cue::FreeRide{};
}

// Gives nothing when no ramp line applies. The warm-up counts down its last 20 s and a step its
// last 5 s.
std::optional<CoachingCue> WorkoutPlayer::ramp_coaching() const {
  const WorkoutBlock& current = block();
  const std::uint64_t left = units_left();
  const WorkoutBlock* next = next_block();
  const bool next_power = next != nullptr && is_power(*next);
  const bool time = current.kind == BlockKind::time;
  if (index_ == 0 && time && left <= 400 && next_power) {
    return cue::RampStartsIn{saturated_u32(left / TICKS_PER_SECOND), start_watts(*next)};
  }
  // The last step has no countdown, since reaching the cool-down from there means the ramp ran
  // out.
  if (on_ramp_block() && index_ != ramp_->last_ramp_block() && time && left <= 100 && next_power) {
    return cue::Countdown{saturated_u32(left / TICKS_PER_SECOND), start_watts(*next)};
  }
  if (index_ == ramp_->cool_down_block()) {
    // An end that spoils the test gives no line here; the general rules then describe the
    // cool-down.
    if (const auto end = valid_ramp_end(ramp_->end_state())) return cue::RampEnded{*end};
  }
  return std::nullopt;
}

// Ignored once the workout is complete. A change takes effect in the demand of the next tick.
void WorkoutPlayer::apply_control(WorkoutControl control) {
  if (complete_) return;
  using Kind = WorkoutControl::Kind;
  auto skip = [this] {
    // Must be marked before enter_block appends the next block's tally, or the wrong block would
    // count as skipped.
    tallies_.back().skipped = true;
    if (is_last_block()) {
      complete_ = true;
    } else {
      enter_block(index_ + 1);
    }
  };
  if (ramp_test_) {
    // ERG and intensity are fixed for the test; the steps cannot be skipped.
    switch (control.kind) {
      case Kind::decline_easier:
        easier_offered_ = false;
        break;
      case Kind::skip_block:
        if (!on_ramp_block()) skip();
        break;
      case Kind::end_effort:
        // Only asks for the end. The tracker acts on it at its next step, and the player moves to
        // the cool-down from there.
        if (ramp_ && on_ramp_block() && ramp_->end_state() == RampEndState::running) ramp_->end_by_rider();
        break;
      default:
        break;
    }
    return;
  }
  switch (control.kind) {
    case Kind::toggle_erg:
      if (!erg_unavailable_) erg_wanted_ = !erg_wanted_;
      break;
    case Kind::step_intensity:
      // Three steps down from 100 % give 85 %. The sum is made in int and clamped before it is
      // narrowed, so negative steps cannot wrap.
      intensity_percent_ = static_cast<std::uint16_t>(
          std::clamp(int{intensity_percent_} + INTENSITY_STEP * int{control.steps}, int{INTENSITY_MIN}, int{INTENSITY_MAX}));
      break;
    case Kind::accept_easier:
      // Lowers the intensity for the rest of the workout, not just this block, since entering a
      // block does not reset it.
      intensity_percent_ = static_cast<std::uint16_t>(
          std::clamp(int{intensity_percent_} - INTENSITY_STEP, int{INTENSITY_MIN}, int{INTENSITY_MAX}));
      easier_offered_ = false;
      break;
    case Kind::decline_easier:
      easier_offered_ = false;
      break;
    case Kind::skip_block:
      skip();
      break;
    // Ending the effort has a meaning only in a ramp test.
    case Kind::end_effort:
      break;
  }
}

}  // namespace kestrun::workout
