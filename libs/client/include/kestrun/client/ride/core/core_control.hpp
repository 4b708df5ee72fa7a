// The messages of the ride core's command channel: workout controls,
// difficulty, ride-ons and shifts, from the command layer and the shifter
// relay, applied at the next snapshot.
#pragma once

#include <cstdint>
#include <variant>

#include "kestrun/hardware/readings.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::client {

// The workout controls; only a step carries a value.
struct ToggleErgControl {
  friend bool operator==(const ToggleErgControl&, const ToggleErgControl&) = default;
};
struct StepIntensityControl {
  std::int8_t steps = 0;  // -1 one step easier, 1 one step harder

  static constexpr auto json =
      wire::record("WorkoutControlWire::StepIntensity", wire::field("steps", &StepIntensityControl::steps));

  friend bool operator==(const StepIntensityControl&, const StepIntensityControl&) = default;
};
struct AcceptEasierControl {
  friend bool operator==(const AcceptEasierControl&, const AcceptEasierControl&) = default;
};
struct DeclineEasierControl {
  friend bool operator==(const DeclineEasierControl&, const DeclineEasierControl&) = default;
};
struct SkipBlockControl {
  friend bool operator==(const SkipBlockControl&, const SkipBlockControl&) = default;
};
struct EndEffortControl {
  friend bool operator==(const EndEffortControl&, const EndEffortControl&) = default;
};

// One workout control, the `control` argument tagged by "kind". The core
// hands it on as a kind byte (the variant's position) and one argument
// byte (the steps of a step, else 0).
struct WorkoutControlWire : std::variant<ToggleErgControl, StepIntensityControl, AcceptEasierControl,
                                         DeclineEasierControl, SkipBlockControl, EndEffortControl> {
  using variant::variant;
  using ToggleErg = ToggleErgControl;
  using StepIntensity = StepIntensityControl;
  using AcceptEasier = AcceptEasierControl;
  using DeclineEasier = DeclineEasierControl;
  using SkipBlock = SkipBlockControl;
  using EndEffort = EndEffortControl;

  static constexpr auto json = wire::internally_tagged("WorkoutControlWire", "kind", "toggle_erg", "step_intensity",
                                                       "accept_easier", "decline_easier", "skip_block", "end_effort");

  constexpr std::uint8_t kind() const noexcept { return static_cast<std::uint8_t>(index()); }
  constexpr std::uint8_t argument() const noexcept {
    const auto* step = std::get_if<StepIntensityControl>(this);
    return step == nullptr ? 0 : static_cast<std::uint8_t>(step->steps);
  }
};

// The kind bytes, in the order of the command's control words.
inline constexpr std::uint8_t WORKOUT_CONTROL_TOGGLE_ERG = 0;
inline constexpr std::uint8_t WORKOUT_CONTROL_STEP_INTENSITY = 1;  // argument: signed steps
inline constexpr std::uint8_t WORKOUT_CONTROL_ACCEPT_EASIER = 2;
inline constexpr std::uint8_t WORKOUT_CONTROL_DECLINE_EASIER = 3;
inline constexpr std::uint8_t WORKOUT_CONTROL_SKIP_BLOCK = 4;
inline constexpr std::uint8_t WORKOUT_CONTROL_END_EFFORT = 5;
static_assert(WorkoutControlWire(StepIntensityControl{}).kind() == WORKOUT_CONTROL_STEP_INTENSITY);
static_assert(WorkoutControlWire(EndEffortControl{}).kind() == WORKOUT_CONTROL_END_EFFORT);

struct RideControl {
  enum class Tag : std::uint8_t { WorkoutControl = 0, Difficulty = 1, RideOn = 2, Shift = 3 };

  Tag tag = Tag::Difficulty;
  WorkoutControlWire workout;                     // WorkoutControl
  float difficulty = 0.0F;                        // Difficulty: a fraction 0..1
  std::uint64_t target = 0;                       // RideOn: the rider's id
  hardware::Shift shift = hardware::Shift::Easier;  // Shift

  static RideControl workout_control(WorkoutControlWire control) {
    RideControl message;
    message.tag = Tag::WorkoutControl;
    message.workout = control;
    return message;
  }
  static RideControl set_difficulty(float fraction) {
    RideControl message;
    message.tag = Tag::Difficulty;
    message.difficulty = fraction;
    return message;
  }
  static RideControl ride_on(std::uint64_t rider_id) {
    RideControl message;
    message.tag = Tag::RideOn;
    message.target = rider_id;
    return message;
  }
  static RideControl shift_gear(hardware::Shift direction) {
    RideControl message;
    message.tag = Tag::Shift;
    message.shift = direction;
    return message;
  }

  friend bool operator==(const RideControl&, const RideControl&) = default;
};

}  // namespace kestrun::client
