/*
 * Fits the workout library's player to the client's WorkoutPlayer interface. Each tick packs the
 * trainer's numbers into a reading, advances the player and encodes its demand as one 32-bit
 * target; controls arrive in wire form and are decoded before they reach the player. The player's
 * tallies and ramp test result are translated into the client's record types on request. The
 * factory holds one read-only plan and builds a separate player from it on each call.
 */
#include "kestrun/client/ride/workout_adapter.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "kestrun/workout/ftp_test.hpp"
#include "kestrun/workout/player.hpp"

namespace kestrun::client {
namespace {

// Turns the player's clock and tallies into whole seconds, rounding down: 50 ticks give 2 s. It
// has to agree with the rate at which the caller counts ticks.
constexpr std::uint64_t TICKS_PER_SECOND = 20;

// Values too large for 32 bits stop at the largest one instead of wrapping to a small, believable
// number.
std::uint32_t saturated_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

workout::Freshness freshness_of(std::uint8_t pedalling) {
  switch (pedalling) {
    case PEDALLING:
      return workout::Freshness::fresh;
    case READINGS_STOPPED:
      return workout::Freshness::silent;
    // Any other value, including one this code does not know, counts as having no live reading.
    default:
      return workout::Freshness::no_live_reading;
  }
}

std::uint32_t target_of(const workout::WorkoutDemand& demand) {
  switch (demand.kind) {
    case workout::WorkoutDemand::Kind::grade_floor:
      return workout_target(WORKOUT_TARGET_MIN_GRADE, static_cast<std::uint16_t>(demand.grade_floor));
    case workout::WorkoutDemand::Kind::erg_target:
      return workout_target(WORKOUT_TARGET_POWER, demand.erg_w);
    case workout::WorkoutDemand::Kind::none:
      break;
  }
  // A demand of kind none, or of an unlisted kind, is sent as an explicit "no target" with value
  // 0.
  return workout_target(WORKOUT_TARGET_NONE, 0);
}

std::optional<workout::WorkoutControl> control_of(WorkoutControlWire wire) {
  using Kind = workout::WorkoutControl::Kind;
  switch (wire.kind()) {
    case WORKOUT_CONTROL_TOGGLE_ERG:
      return workout::WorkoutControl{Kind::toggle_erg, 0};
    case WORKOUT_CONTROL_STEP_INTENSITY:
      // The step is signed, so an argument byte of 251 means -5.
      return workout::WorkoutControl{Kind::step_intensity, static_cast<std::int8_t>(wire.argument())};
    case WORKOUT_CONTROL_ACCEPT_EASIER:
      return workout::WorkoutControl{Kind::accept_easier, 0};
    case WORKOUT_CONTROL_DECLINE_EASIER:
      return workout::WorkoutControl{Kind::decline_easier, 0};
    case WORKOUT_CONTROL_SKIP_BLOCK:
      return workout::WorkoutControl{Kind::skip_block, 0};
    case WORKOUT_CONTROL_END_EFFORT:
      return workout::WorkoutControl{Kind::end_effort, 0};
    default:
      // An unknown control yields nothing, and apply_control then drops it without touching the
      // player.
      return std::nullopt;
  }
}

class AdaptedPlayer final : public WorkoutPlayer {
 public:
  explicit AdaptedPlayer(workout::WorkoutPlayer player) : player_(std::move(player)) {}

  std::uint32_t tick(WorkoutTickInput input, std::uint16_t power_w, std::uint8_t cadence_rpm,
                     std::uint8_t pedalling) override {
    const workout::PlayerReading reading{power_w, cadence_rpm, freshness_of(pedalling)};
    return target_of(player_.tick(reading, input.distance_ridden_m, input.ticks));
  }

  WorkoutView view() const override {
    workout::WorkoutState state = player_.view();
    WorkoutView shown;
    // The zone is read before the state is moved away on the next line.
    shown.zone = state.zone;
    shown.state = std::move(state);
    return shown;
  }

  void apply_control(WorkoutControlWire control) override {
    if (const auto known = control_of(control)) player_.apply_control(*known);
  }

  void set_control_state(std::uint8_t state) override {
    // This works both ways: any state other than CONTROL_STATE_NONE makes erg available again.
    player_.set_erg_unavailable(state == CONTROL_STATE_NONE);
  }

  std::size_t block_count() const override { return player_.tallies().size(); }

  std::vector<protocol::RideBlock> block_records() const override {
    const auto& tallies = player_.tallies();
    const auto& blocks = player_.workout().blocks;
    std::vector<protocol::RideBlock> rows;
    rows.reserve(tallies.size());
    for (std::size_t i = 0; i < tallies.size(); ++i) {
      const workout::BlockTally& tally = tallies[i];
      protocol::RideBlock row;
      row.block_index = saturated_u32(tally.block_index);
      row.started_t_s = saturated_u32(tally.clock_at_entry / TICKS_PER_SECOND);
      // A tally whose index lies beyond the plan keeps the row's default extent, so the block list
      // is never read out of range.
      if (tally.block_index < blocks.size()) {
        const workout::WorkoutBlock& block = blocks[tally.block_index];
        if (block.kind == workout::BlockKind::time) {
          // A timed block records its planned length, even if it was left early.
          row.extent_s = block.length;
        } else {
          const std::uint64_t until = i + 1 < tallies.size() ? tallies[i + 1].clock_at_entry : player_.clock_ticks();
          // Other blocks last until the next tally's entry, or until the clock's present value for
          // the last one. Each tick count is divided before the subtraction so that rows meet:
          // entry at 1210 and the next at 2405 give 120 - 60 = 60 s, and the start of 60 plus 60
          // is the next row's start. Dividing the difference would give 59.
          row.extent_s = saturated_u32(until / TICKS_PER_SECOND - tally.clock_at_entry / TICKS_PER_SECOND);
        }
      }
      row.pedalled_s = tally.ticks / TICKS_PER_SECOND;
      row.in_target_s = tally.in_target_ticks / TICKS_PER_SECOND;
      if (tally.ticks != 0) {
        const std::uint64_t ticks = tally.ticks;
        // Rounds to the nearest watt, halves upwards: a sum of 301 over 2 ticks gives 604 / 4 =
        // 151. The check for zero ticks above prevents a division by zero and leaves the average
        // at its default.
        const std::uint64_t average = (tally.power_sum * 2 + ticks) / (2 * ticks);
        row.average_power_w = static_cast<std::uint16_t>(std::min<std::uint64_t>(average, 0xFFFF));
      }
      row.target_from_w = tally.target_from_w;
      row.target_to_w = tally.target_to_w;
      row.intensity_pct = tally.intensity_percent;
      row.skipped = tally.skipped;
      row.resting = tally.resting;
      rows.push_back(row);
    }
    return rows;
  }

  // A valid result fills the numbers and the end word, an invalid one fills only the reason, and
  // any other outcome gives nothing. Callers tell the first two apart by invalid_reason.
  std::optional<RampTestOutcome> ramp_test_outcome() const override {
    const workout::RampOutcome outcome = workout::ramp_test_outcome(player_);
    if (const auto* valid = std::get_if<workout::RampValid>(&outcome)) {
      RampTestOutcome shown;
      shown.ftp_w = valid->ftp_w;
      shown.mean_w = valid->mean_w;
      shown.over_s = valid->over_s;
      shown.ramp_blocks = valid->ramp_blocks;
      shown.highest_target_w = valid->highest_target_w;
      shown.end = std::string(workout::ramp_end_word(valid->end));
      return shown;
    }
    if (const auto* invalid = std::get_if<workout::RampInvalid>(&outcome)) {
      RampTestOutcome shown;
      shown.invalid_reason = std::string(workout::ramp_invalid_reason_word(invalid->reason));
      return shown;
    }
    return std::nullopt;
  }

 private:
  workout::WorkoutPlayer player_;
};

}  // namespace

WorkoutFactory make_workout_factory(workout::Workout plan, bool ramp_test) {
  // Copies of the returned factory share this one plan, which stays alive as long as any of them
  // does.
  auto shared = std::make_shared<const workout::Workout>(std::move(plan));
  return [shared, ramp_test](std::uint16_t ftp_w, std::uint8_t erg_mode) -> std::unique_ptr<WorkoutPlayer> {
    return std::make_unique<AdaptedPlayer>(workout::WorkoutPlayer::create(*shared, ftp_w, erg_mode != 0, ramp_test));
  };
}

}  // namespace kestrun::client
