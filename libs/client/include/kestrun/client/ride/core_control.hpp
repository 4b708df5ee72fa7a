// The messages of the ride core's command channel: workout controls,
// difficulty, ride-ons and shifts, from the command layer and the shifter
// relay, applied at the next snapshot.
#pragma once

#include <cstdint>

#include "kestrun/hardware/readings.hpp"

namespace kestrun::client {

// One workout control as the command layer passes it: its kind byte and
// one argument byte.
struct WorkoutControlWire {
  std::uint8_t kind = 0;
  std::uint8_t argument = 0;

  friend bool operator==(const WorkoutControlWire&, const WorkoutControlWire&) = default;
};

// The kind bytes, in the order of the command's control words.
inline constexpr std::uint8_t WORKOUT_CONTROL_TOGGLE_ERG = 0;
inline constexpr std::uint8_t WORKOUT_CONTROL_STEP_INTENSITY = 1;  // argument: signed steps
inline constexpr std::uint8_t WORKOUT_CONTROL_ACCEPT_EASIER = 2;
inline constexpr std::uint8_t WORKOUT_CONTROL_DECLINE_EASIER = 3;
inline constexpr std::uint8_t WORKOUT_CONTROL_SKIP_BLOCK = 4;
inline constexpr std::uint8_t WORKOUT_CONTROL_END_EFFORT = 5;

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
