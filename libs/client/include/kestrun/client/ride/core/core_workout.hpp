// The workout player as the ride core drives it: a tick per snapshot that
// answers the trainer target, the view shown in the ride, controls, the
// block records and the ramp test's outcome. The player itself lives with
// the workouts; the core sees only this.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrun/client/ride/core/core_control.hpp"
#include "kestrun/protocol/stored_ride.hpp"

namespace kestrun::client {

// The kinds of a tick's trainer target (its low 16 bits; the value is the
// high 16 bits). NO_WORKOUT_TARGET stands for a snapshot without a tick.
inline constexpr std::uint16_t WORKOUT_TARGET_NONE = 0;
inline constexpr std::uint16_t WORKOUT_TARGET_MIN_GRADE = 1;  // value: i16 hundredths of a percent
inline constexpr std::uint16_t WORKOUT_TARGET_POWER = 2;      // value: watts
inline constexpr std::uint16_t NO_WORKOUT_TARGET = 0xFFFF;

constexpr std::uint32_t workout_target(std::uint16_t kind, std::uint16_t value) {
  return static_cast<std::uint32_t>(kind) | (static_cast<std::uint32_t>(value) << 16U);
}

// Pedalling states handed to a tick.
inline constexpr std::uint8_t PEDALLING = 0;
inline constexpr std::uint8_t STOPPED_PEDALLING = 1;
inline constexpr std::uint8_t READINGS_STOPPED = 2;

// The control state the core hands over when the trainer holds no demand.
inline constexpr std::uint8_t CONTROL_STATE_NONE = 2;

struct WorkoutTickInput {
  double distance_ridden_m = 0.0;
  std::uint32_t ticks = 0;  // since the previous snapshot, at most 10
};

// The workout part of the ride view.
struct WorkoutView {
  // The zone of the current target, the own rider's zone while it runs.
  std::uint8_t zone = 255;
  // Set by the core while no trainer reading has arrived.
  bool awaiting_reading = false;
  // The player's own state record, for the command layer to show.
  std::any state;
};

// What a ramp test came to: a valid test has its numbers and end word, an
// invalid one only its reason word.
struct RampTestOutcome {
  std::optional<std::string> invalid_reason{};
  std::uint16_t ftp_w = 0;
  std::uint16_t mean_w = 0;
  std::uint16_t over_s = 0;
  std::uint16_t ramp_blocks = 0;
  std::uint16_t highest_target_w = 0;
  std::string end{};  // "done", "cadence_collapse", "stopped", "ride_ended"

  friend bool operator==(const RampTestOutcome&, const RampTestOutcome&) = default;
};

class WorkoutPlayer {
 public:
  virtual ~WorkoutPlayer() = default;

  // Plays the ticks since the last snapshot; answers the trainer target
  // (see workout_target).
  virtual std::uint32_t tick(WorkoutTickInput input, std::uint16_t power_w, std::uint8_t cadence_rpm,
                             std::uint8_t pedalling) = 0;
  virtual WorkoutView view() const = 0;
  virtual void apply_control(WorkoutControlWire control) = 0;
  // The trainer's control byte as the player shows it (2: no control).
  virtual void set_control_state(std::uint8_t state) = 0;
  // One record per block entered; it grows when a block starts.
  virtual std::size_t block_count() const = 0;
  virtual std::vector<protocol::RideBlock> block_records() const = 0;
  virtual std::optional<RampTestOutcome> ramp_test_outcome() const = 0;
};

// Makes the ride's player from its FTP and ERG mode (0: ERG available,
// 2: no ERG). Empty for a ride without a workout.
using WorkoutFactory = std::function<std::unique_ptr<WorkoutPlayer>(std::uint16_t ftp_w, std::uint8_t erg_mode)>;

// The player's block records with each record's start replaced by the ride
// clock (ticks) the core noted for it, where it noted one; none without a
// player.
std::vector<protocol::RideBlock> core_rows_with_overrides(const WorkoutPlayer* player,
                                                          std::span<const std::uint64_t> start_ticks);

}  // namespace kestrun::client
