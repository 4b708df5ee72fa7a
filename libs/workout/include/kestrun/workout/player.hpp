// The workout player: turns a workout's blocks into what the trainer must
// do on each ride tick, judges how well the rider follows, and describes
// its state for the ride view. A pure state machine counted in ride ticks
// (20 a second); it never fails and does no input or output.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/workout/ftp_test.hpp"
#include "kestrun/workout/reading.hpp"
#include "kestrun/workout/zwo.hpp"

namespace kestrun::workout {

// The grade floor of a max-effort block, hundredths of a percent.
inline constexpr std::int16_t MAX_EFFORT_GRADE_FLOOR = 300;

// What the trainer is asked for after a tick.
struct WorkoutDemand {
  enum class Kind : std::uint8_t {
    none,         // the course grade applies
    grade_floor,  // the larger of the course grade and grade_floor
    erg_target,   // hold erg_w
  };
  Kind kind = Kind::none;
  std::int16_t grade_floor = 0;  // hundredths of a percent
  std::uint16_t erg_w = 0;

  static WorkoutDemand none() { return {}; }
  static WorkoutDemand floor(std::int16_t hundredths) { return {Kind::grade_floor, hundredths, 0}; }
  static WorkoutDemand erg(std::uint16_t watts) { return {Kind::erg_target, 0, watts}; }

  friend bool operator==(const WorkoutDemand&, const WorkoutDemand&) = default;
};

// A rider's control during the ride.
struct WorkoutControl {
  enum class Kind : std::uint8_t { toggle_erg, step_intensity, accept_easier, decline_easier, skip_block, end_effort };
  Kind kind = Kind::toggle_erg;
  std::int8_t steps = 0;  // step_intensity: each step is 5 %

  friend bool operator==(const WorkoutControl&, const WorkoutControl&) = default;
};

// One block as ridden; one is appended each time a block is entered.
struct BlockTally {
  std::uint64_t block_index = 0;
  std::uint64_t clock_at_entry = 0;  // ticks
  std::uint64_t power_sum = 0;       // watts over the ticks played
  std::uint32_t ticks = 0;
  std::uint32_t judged_ticks = 0;     // power-range ticks outside settling
  std::uint32_t in_target_ticks = 0;  // judged ticks whose 3 s average was in the band
  std::uint16_t target_from_w = 0;    // at the player's FTP and 100 %
  std::uint16_t target_to_w = 0;
  std::uint16_t intensity_percent = 100;
  bool skipped = false;
  bool resting = false;

  friend bool operator==(const BlockTally&, const BlockTally&) = default;
};

// The rider's 3-second average against the band around the target.
enum class Band : std::uint8_t { below = 0, in = 1, above = 2, none = 255 };

enum class ErgState : std::uint8_t { in_force, off, unavailable };

// The coaching line's cues, in the order the ride view names them.
namespace cue {
struct SpiralReleaseEasing {
  std::uint16_t eased_w = 0;
  std::uint8_t recovery_rpm = 0;
  static constexpr auto json = wire::record(
      "CoachingCue::SpiralReleaseEasing",
      wire::field("eased_w", &SpiralReleaseEasing::eased_w),
      wire::field("recovery_rpm", &SpiralReleaseEasing::recovery_rpm));
  friend bool operator==(const SpiralReleaseEasing&, const SpiralReleaseEasing&) = default;
};
struct SpiralReleaseRampingBack {
  friend bool operator==(const SpiralReleaseRampingBack&, const SpiralReleaseRampingBack&) = default;
};
struct NearRelease {
  std::uint8_t trigger_rpm = 0;
  std::uint8_t cadence_rpm = 0;
  static constexpr auto json = wire::record(
      "CoachingCue::NearRelease",
      wire::field("trigger_rpm", &NearRelease::trigger_rpm),
      wire::field("cadence_rpm", &NearRelease::cadence_rpm));
  friend bool operator==(const NearRelease&, const NearRelease&) = default;
};
struct UnderTargetErgOff {
  std::uint16_t target_w = 0;
  static constexpr auto json = wire::record(
      "CoachingCue::UnderTargetErgOff",
      wire::field("target_w", &UnderTargetErgOff::target_w));
  friend bool operator==(const UnderTargetErgOff&, const UnderTargetErgOff&) = default;
};
struct Countdown {
  std::uint32_t seconds_left = 0;
  std::uint16_t next_watts = 0;
  static constexpr auto json = wire::record(
      "CoachingCue::Countdown",
      wire::field("seconds_left", &Countdown::seconds_left),
      wire::field("next_watts", &Countdown::next_watts));
  friend bool operator==(const Countdown&, const Countdown&) = default;
};
struct CadenceCueMissed {
  std::uint8_t low_rpm = 0;
  std::uint8_t high_rpm = 0;
  std::uint8_t cadence_rpm = 0;
  static constexpr auto json = wire::record(
      "CoachingCue::CadenceCueMissed",
      wire::field("low_rpm", &CadenceCueMissed::low_rpm),
      wire::field("high_rpm", &CadenceCueMissed::high_rpm),
      wire::field("cadence_rpm", &CadenceCueMissed::cadence_rpm));
  friend bool operator==(const CadenceCueMissed&, const CadenceCueMissed&) = default;
};
struct RampStartsIn {
  std::uint32_t seconds = 0;
  std::uint16_t first_w = 0;
  static constexpr auto json = wire::record(
      "CoachingCue::RampStartsIn",
      wire::field("seconds", &RampStartsIn::seconds),
      wire::field("first_w", &RampStartsIn::first_w));
  friend bool operator==(const RampStartsIn&, const RampStartsIn&) = default;
};
struct RampEnded {
  RampEnd end = RampEnd::done;
  static constexpr auto json = wire::record(
      "CoachingCue::RampEnded",
      wire::field("end", &RampEnded::end));
  friend bool operator==(const RampEnded&, const RampEnded&) = default;
};
struct BlockCue {
  std::string message;
  static constexpr auto json = wire::record(
      "CoachingCue::BlockCue",
      wire::field("message", &BlockCue::message));
  friend bool operator==(const BlockCue&, const BlockCue&) = default;
};
struct MaxEffort {
  friend bool operator==(const MaxEffort&, const MaxEffort&) = default;
};
struct FreeRide {
  friend bool operator==(const FreeRide&, const FreeRide&) = default;
};
struct Complete {
  friend bool operator==(const Complete&, const Complete&) = default;
};
struct None {
  friend bool operator==(const None&, const None&) = default;
};
}  // namespace cue

struct CoachingCue
    : std::variant<cue::SpiralReleaseEasing, cue::SpiralReleaseRampingBack, cue::NearRelease, cue::UnderTargetErgOff,
                   cue::Countdown, cue::CadenceCueMissed, cue::RampStartsIn, cue::RampEnded, cue::BlockCue,
                   cue::MaxEffort, cue::FreeRide, cue::Complete, cue::None> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged(
      "CoachingCue", "kind", "spiral_release_easing", "spiral_release_ramping_back", "near_release",
      "under_target_erg_off", "countdown", "cadence_cue_missed", "ramp_starts_in", "ramp_ended", "block_cue",
      "max_effort", "free_ride", "complete", "none");
};

// The player's state as the ride view shows it.
struct WorkoutState {
  std::uint64_t clock_ticks = 0;
  std::optional<std::uint64_t> total_ticks{};  // all time blocks, and not the ramp test
  std::uint64_t block_index = 0;
  std::uint32_t block_time_left_ticks = 0;
  std::optional<std::uint32_t> block_distance_left_m{};
  std::optional<std::uint16_t> target_w{};
  std::uint8_t zone = 255;  // of the current permille; 255 without a power target
  std::optional<SetPosition> set_position{};
  std::optional<CadenceCue> cadence_cue{};
  std::optional<std::uint16_t> next_target_w{};
  std::optional<std::uint32_t> next_duration_ticks{};
  std::optional<std::uint32_t> next_distance_m{};
  std::optional<std::uint16_t> time_in_target_permille{};
  Band band = Band::none;
  ErgState erg = ErgState::in_force;
  std::optional<std::uint16_t> commanded_watts{};
  bool held = false;
  std::uint16_t intensity_percent = 100;
  bool easier_offered = false;
  CoachingCue coaching = cue::None{};
  bool complete = false;
  std::optional<RampTestView> ftp_test{};

  friend bool operator==(const WorkoutState&, const WorkoutState&) = default;
};

class WorkoutPlayer {
 public:
  // The workout's own FTP, when it has one, replaces `ftp_w`. ERG is wanted
  // from the start; block 0 is entered, or an empty workout is complete.
  static WorkoutPlayer create(Workout workout, std::uint16_t ftp_w, bool erg_unavailable, bool ramp_test);

  // Plays up to 10 of `ticks` ride ticks with this reading; `distance_m` is
  // the distance ridden so far (ignored when negative or not finite).
  WorkoutDemand tick(const PlayerReading& reading, std::optional<double> distance_m, std::uint32_t ticks);
  WorkoutState view() const;
  void apply_control(WorkoutControl control);
  // Whether the held trainer can take a target power now; set before a tick.
  void set_erg_unavailable(bool unavailable) { erg_unavailable_ = unavailable; }

  const std::vector<BlockTally>& tallies() const { return tallies_; }
  const RampTracker* ramp_tracker() const { return ramp_ ? &*ramp_ : nullptr; }
  const Workout& workout() const { return workout_; }
  std::uint16_t ftp_w() const { return ftp_w_; }
  std::uint64_t clock_ticks() const { return clock_ticks_; }
  bool complete() const { return complete_; }

 private:
  struct PowerRun {
    std::uint16_t power_w;
    std::uint32_t count;
  };
  struct Target {
    std::uint16_t watts;
    std::uint32_t permille;
  };
  struct Thresholds {
    std::uint8_t collapse_rpm;
    std::uint8_t recovery_rpm;
  };

  WorkoutPlayer() = default;

  const WorkoutBlock& block() const { return workout_.blocks[index_]; }
  const WorkoutBlock* next_block() const;
  bool is_last_block() const { return index_ + 1 >= workout_.blocks.size(); }
  std::uint64_t length_units() const;
  std::uint64_t position() const;
  std::uint64_t units_left() const;
  bool erg_in_force() const { return erg_wanted_ && !erg_unavailable_; }
  bool on_ramp_block() const { return ramp_ && ramp_->is_ramp_block(index_); }
  bool power_time_block() const;
  std::optional<Target> target() const;
  std::uint16_t start_watts(const WorkoutBlock& block) const;
  Thresholds thresholds() const;

  void enter_block(std::uint64_t index);
  void play_one_tick(const PlayerReading& reading);
  void cadence_hold(std::uint8_t cadence_rpm);
  bool ramp_step(const PlayerReading& reading);
  void push_window(std::uint16_t power_w);
  Band window_band(std::uint16_t target_w) const;
  WorkoutDemand erg_demand() const;
  CoachingCue coaching() const;
  std::optional<CoachingCue> ramp_coaching() const;

  Workout workout_;
  std::optional<std::uint64_t> total_ticks_{};
  std::optional<std::uint64_t> last_distance_{};  // tenths of a metre
  std::optional<RampTracker> ramp_{};
  std::deque<PowerRun> window_{};
  std::uint32_t window_count_ = 0;
  std::uint64_t window_sum_ = 0;
  std::vector<BlockTally> tallies_{};
  std::uint64_t clock_ticks_ = 0;
  std::uint64_t index_ = 0;
  std::uint32_t low_cadence_run_ = 0;
  std::uint32_t ramp_back_count_ = 0;
  bool holding_ = false;
  bool ramping_back_ = false;
  PlayerReading last_reading_{};
  std::uint64_t ticks_in_block_ = 0;
  std::uint64_t tenths_in_block_ = 0;
  std::uint32_t settle_count_ = 0;
  std::uint32_t struggle_count_ = 0;
  std::uint32_t under_target_run_ = 0;
  std::uint16_t ftp_w_ = 0;
  std::uint16_t intensity_percent_ = 100;
  bool ramp_test_ = false;
  bool erg_wanted_ = true;
  bool erg_unavailable_ = false;
  bool complete_ = false;
  bool held_ = false;
  bool skip_next_cadence_check_ = false;
  bool easier_offered_ = false;
  bool offered_in_block_ = false;
  Band band_ = Band::none;
  std::uint8_t releases_in_block_ = 0;
};

}  // namespace kestrun::workout
