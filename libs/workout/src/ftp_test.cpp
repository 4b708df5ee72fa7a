/*
 * Judges a ramp test from its block layout to the FTP it yields. A workout is first checked for
 * the expected shape: a warm-up, then one-minute steps, then a cool-down. During the ride a
 * tracker is fed one sample per tick, watches for whatever ends the ramp and keeps the best
 * average over a sliding window of power. Its outcome can be asked for at any time and gives an
 * FTP or a reason for having none. The remaining functions turn tracker and workout into the
 * views, plans and results shown to the rider.
 */
#include "kestrun/workout/ftp_test.hpp"

#include <algorithm>
#include <limits>

#include "kestrun/workout/player.hpp"

namespace kestrun::workout {
namespace {

constexpr std::uint32_t STEP_S = 60;
// Signed, so that a step down compares as a negative difference and fails.
constexpr std::int32_t STEP_PERMILLE = 60;
constexpr std::uint8_t COLLAPSE_RPM = 50;
// At 20 ticks a second this is 3 s of low cadence without a break.
constexpr std::uint32_t COLLAPSE_TICKS = 60;
// A plan ends with the first step above 133 % of FTP.
constexpr std::uint16_t PLAN_LAST_PERMILLE = 1333;

RampTestError error_at(RampTestError::Kind kind, std::uint64_t index) { return RampTestError{kind, index}; }

// Power is checked before length, so a free-ride block of the wrong length is reported as
// NotSteadyPower. The caller must pass an index inside the workout.
std::optional<RampTestError> steady_minute(const Workout& workout, std::uint64_t index) {
  const auto& block = workout.blocks[index];
  const auto* range = std::get_if<PowerRange>(&block.target);
  if (range == nullptr || range->from_permille != range->to_permille) {
    return error_at(RampTestError::Kind::NotSteadyPower, index);
  }
  if (block.kind != BlockKind::time || block.length != STEP_S) {
    return error_at(RampTestError::Kind::WrongDuration, index);
  }
  return std::nullopt;
}

// Throws on a block without a power range, so steady_minute has to have passed for the block
// first.
std::int32_t steady_permille(const WorkoutBlock& block) { return std::get<PowerRange>(block.target).from_permille; }

// A missing block and a distance block both count as 0 s, so callers can add up blocks without
// checking that they exist.
std::uint64_t seconds_of(const Workout& workout, std::uint64_t index) {
  if (index >= workout.blocks.size()) return 0;
  const auto& block = workout.blocks[index];
  return block.kind == BlockKind::time ? block.length : 0;
}

std::uint16_t saturated_u16(std::uint64_t value) {
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace

std::string RampTestError::text() const {
  switch (kind) {
    case Kind::FtpOverridePresent:
      return "FtpOverridePresent";
    case Kind::NoRampBlocks:
      return "NoRampBlocks";
    case Kind::NotSteadyPower:
      return "NotSteadyPower { block_index: " + std::to_string(block_index) + " }";
    case Kind::WrongDuration:
      return "WrongDuration { block_index: " + std::to_string(block_index) + " }";
    case Kind::WrongStep:
      return "WrongStep { block_index: " + std::to_string(block_index) + " }";
  }
  return "NoRampBlocks";
}

// Blocks 1 to n - 2 are the steps; the form of the warm-up and cool-down is left open. Steps of
// 500, 560 and 620 permille pass, while 500 followed by 550 gives WrongStep at index 2.
expected<void, RampTestError> check_ramp_test(const Workout& workout) {
  if (workout.ftp_override_w) return unexpected(error_at(RampTestError::Kind::FtpOverridePresent, 0));
  const std::uint64_t n = workout.blocks.size();
  // Besides requiring at least one step, this keeps n - 2 below from wrapping around.
  if (n < 3) return unexpected(error_at(RampTestError::Kind::NoRampBlocks, 0));
  for (std::uint64_t i = 1; i <= n - 2; ++i) {
    if (auto error = steady_minute(workout, i)) return unexpected(*error);
    // The first step has no step before it to compare with. By the time a pair is compared,
    // steady_minute has passed for both blocks.
    if (i >= 2 && steady_permille(workout.blocks[i]) - steady_permille(workout.blocks[i - 1]) != STEP_PERMILLE) {
      return unexpected(error_at(RampTestError::Kind::WrongStep, i));
    }
  }
  return {};
}

// The enum value is the index into the word list, so the words must stay in the order of the
// enumerators.
std::string_view ramp_end_word(RampEnd end) { return json_words(end).words[static_cast<std::size_t>(end)]; }

std::string_view ramp_invalid_reason_word(RampInvalidReason reason) {
  return json_words(reason).words[static_cast<std::size_t>(reason)];
}

// The ends that still allow a result. A running ramp and the ends that spoil the test give none;
// outcome() handles those itself before it relies on this.
std::optional<RampEnd> valid_ramp_end(RampEndState state) {
  switch (state) {
    case RampEndState::rider_ended:
      return RampEnd::done;
    case RampEndState::cadence_collapse:
      return RampEnd::cadence_collapse;
    case RampEndState::readings_froze:
      return RampEnd::stopped;
    default:
      return std::nullopt;
  }
}

// For 20 blocks the steps are 1 to 18 and the cool-down is 19. With fewer than three blocks the
// last step is 0, below the first, so the range of steps is empty.
RampTracker RampTracker::for_block_count(std::uint64_t block_count) {
  RampTracker tracker;
  tracker.first_ramp_ = 1;
  tracker.last_ramp_ = block_count >= 2 ? block_count - 2 : 0;
  tracker.cool_down_ = block_count >= 1 ? block_count - 1 : 0;
  return tracker;
}

// Returns true just on the tick that ends the ramp, which tells the player to move to the
// cool-down. That tick adds nothing to the power window. The order of the checks decides which end
// is recorded when several apply at once: lost ERG comes first, then the rider's own ending, then
// the readings, then cadence.
bool RampTracker::step(const RampSample& sample) {
  if (!last_block_ || *last_block_ != sample.block_index) {
    // The step being left counts only while the ramp still runs.
    if (last_block_ && is_ramp_block(*last_block_) && end_state_ == RampEndState::running && steps_done_ < 0xFFFF) {
      // A step cut short by an end is not counted, because the state has already left running when
      // the cool-down's first sample arrives.
      ++steps_done_;
    }
    last_block_ = sample.block_index;
  }
  if (end_state_ != RampEndState::running) return false;

  if (is_ramp_block(sample.block_index)) {
    entered_ = true;
    highest_target_w_ = std::max(highest_target_w_, sample.target_w);
    auto end = [this](RampEndState state) {
      end_state_ = state;
      return true;
    };
    if (!sample.erg) return end(RampEndState::erg_lost);
    if (ended_by_rider_) return end(RampEndState::rider_ended);
    if (sample.reading.freshness == Freshness::no_live_reading) return end(RampEndState::readings_froze);
    if (sample.reading.freshness == Freshness::silent) return end(RampEndState::trainer_silent);
    if (sample.reading.cadence_rpm < COLLAPSE_RPM) {
      if (low_cadence_run_ < std::numeric_limits<std::uint32_t>::max()) ++low_cadence_run_;
      if (low_cadence_run_ >= COLLAPSE_TICKS) return end(RampEndState::cadence_collapse);
    } else {
      // One tick at 50 rpm or more starts the count again, so the low ticks must be consecutive.
      low_cadence_run_ = 0;
    }
    if (ramp_ticks_ < std::numeric_limits<std::uint32_t>::max()) ++ramp_ticks_;
    push_power(sample.reading.power_w);
    return false;
  }
  // The rider outlasted the last step. The player has already reached the cool-down by itself, so
  // no jump is asked for.
  if (entered_ && sample.block_index > last_ramp_) end_state_ = RampEndState::ran_out;
  return false;
}

// A ring buffer with a running sum. Once it is full, window_next_ points at the oldest power,
// which must leave the sum before it is overwritten. The best sum is taken from full windows only,
// so a short burst cannot count as a whole minute.
void RampTracker::push_power(std::uint16_t power_w) {
  if (window_size_ == WINDOW) {
    window_sum_ -= window_[window_next_];
  } else {
    ++window_size_;
  }
  window_[window_next_] = power_w;
  window_sum_ += power_w;
  window_next_ = (window_next_ + 1) % WINDOW;
  if (window_size_ == WINDOW) best_sum_ = std::max(best_sum_.value_or(0), window_sum_);
}

// Does not change the tracker, so it can be asked during the ride. An empty result means that no
// step was ever entered.
RampOutcome RampTracker::outcome() const {
  if (!entered_) return std::monostate{};
  RampEnd end = RampEnd::ride_ended;
  switch (end_state_) {
    case RampEndState::trainer_silent:
      return RampInvalid{RampInvalidReason::trainer_silent};
    case RampEndState::erg_lost:
      return RampInvalid{RampInvalidReason::erg_lost};
    case RampEndState::ran_out:
      return RampInvalid{RampInvalidReason::ran_out};
    case RampEndState::running:
      end = RampEnd::ride_ended;
      break;
    default:
      // The dereference relies on the cases above catching each state for which valid_ramp_end
      // gives nothing. A new end state has to be added with both switches in mind.
      end = *valid_ramp_end(end_state_);
      break;
  }
  if (ramp_ticks_ < WINDOW) return RampInvalid{RampInvalidReason::too_short};
  // The best one-minute average, rounded half up.
  const std::uint64_t best = best_sum_ ? (*best_sum_ * 2 + WINDOW) / (2 * WINDOW) : 0;
  const std::uint64_t highest = highest_target_w_;
  // Both limits must be passed, so low targets get more room. At a highest target of 100 W the
  // average may reach 115 W, at 300 W it may reach 330 W.
  if (best * 100 > highest * 110 && best > highest + 15) return RampInvalid{RampInvalidReason::power_spike};
  // Three quarters of it, rounded half up.
  const std::uint64_t ftp = (6 * best + 4) / 8;
  // An average of 250 W gives 1504 / 8 = 188 W. The bounds admit averages from 66 W (FTP 50) to
  // 1333 W (FTP 1000).
  if (ftp < 50 || ftp > 1000) return RampInvalid{RampInvalidReason::out_of_range};
  return RampValid{
      .ftp_w = static_cast<std::uint16_t>(ftp),
      .mean_w = static_cast<std::uint16_t>(best),
      .over_s = 60,
      .ramp_blocks = steps_done_,
      .highest_target_w = highest_target_w_,
      .end = end,
  };
}

RampTestView ramp_view(const RampTracker& tracker, std::uint64_t block_index, const Workout& workout) {
  RampTestView view;
  const bool on_ramp = tracker.is_ramp_block(block_index);
  if (on_ramp) {
    view.ramp_block = saturated_u16(block_index - tracker.first_ramp_block() + 1);
    // Always shows at least three steps beyond the current one: 14 up to step 11, then 15 on step
    // 12.
    view.shown_ramp_blocks = std::max<std::uint16_t>(14, saturated_u16(std::uint64_t{*view.ramp_block} + 3));
  }
  const std::uint64_t seconds = seconds_of(workout, 0) + seconds_of(workout, tracker.cool_down_block()) +
                                seconds_of(workout, tracker.first_ramp_block()) * view.shown_ramp_blocks;
  // Ticks at 20 a second. A 300 s warm-up, a 300 s cool-down and 14 steps of 60 s make 1440 s, or
  // 28800 ticks.
  view.shown_ticks = seconds * 20;
  view.can_skip = !on_ramp;
  view.can_end = on_ramp;
  view.ended = valid_ramp_end(tracker.end_state());
  return view;
}

RampOutcome ramp_test_outcome(const WorkoutPlayer& player) {
  const RampTracker* tracker = player.ramp_tracker();
  return tracker ? tracker->outcome() : RampOutcome{std::monostate{}};
}

// Shortens the ramp to what a ride is likely to use. With steps at 1300, 1360 and 1420 permille,
// the 1360 one is the last kept, followed by the cool-down.
std::vector<WorkoutBlock> ramp_plan_blocks(const Workout& workout) {
  const auto& blocks = workout.blocks;
  const std::size_t n = blocks.size();
  // With fewer than three blocks there are no steps; a single block is
  // both warm-up and cool-down and is planned once.
  if (n <= 2) return blocks;
  std::size_t last = n - 2;
  for (std::size_t i = 1; i <= n - 2; ++i) {
    const auto* range = std::get_if<PowerRange>(&blocks[i].target);
    if (range != nullptr && range->from_permille > PLAN_LAST_PERMILLE) {
      last = i;
      break;
    }
  }
  std::vector<WorkoutBlock> plan(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  plan.push_back(blocks[n - 1]);
  return plan;
}

WorkoutSummary ramp_test_plan(const Workout& workout) {
  Workout planned;
  planned.ftp_override_w = workout.ftp_override_w;
  planned.category = workout.category;
  planned.blocks = ramp_plan_blocks(workout);
  WorkoutSummary summary = workout_summary(planned);
  // Set whatever the estimate says, since the ride's real length depends on when the ramp ends.
  summary.partial = true;
  return summary;
}

// An outcome that is neither valid nor invalid means the ramp was never entered, and gives no test
// result.
std::optional<FtpTestOutcome> ftp_test_outcome(const RampOutcome& outcome) {
  if (const auto* valid = std::get_if<RampValid>(&outcome)) {
    return FtpTestValid{.protocol = FtpTestProtocol::ramp,
                        .ftp_w = valid->ftp_w,
                        .effort = {valid->mean_w, valid->over_s},
                        .detail = RampDetail{valid->ramp_blocks, valid->highest_target_w, valid->end}};
  }
  if (const auto* invalid = std::get_if<RampInvalid>(&outcome)) {
    return FtpTestInvalid{FtpTestProtocol::ramp, invalid->reason};
  }
  return std::nullopt;
}

}  // namespace kestrun::workout
