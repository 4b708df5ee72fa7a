// Workouts built block by block for the player, ramp-test and summary tests.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kestrun/workout/zwo.hpp"

namespace kestrun::workout::fixtures {

// Builds single blocks and whole workouts, setting the fields a test cares about and leaving the
// rest at their defaults. power_block makes the timed block that steady and distance_block start
// from, while with_cadence and in_set take a block by value and return the changed copy, so calls
// can be nested. workout_of wraps a list of blocks, and ramp_test_workout assembles the full ramp
// from these pieces.
inline WorkoutBlock power_block(std::uint32_t seconds, std::uint16_t from, std::uint16_t to) {
  WorkoutBlock block;
  block.kind = BlockKind::time;
  block.length = seconds;
  block.target = PowerRange{from, to};
  return block;
}

inline WorkoutBlock steady(std::uint32_t seconds, std::uint16_t permille) {
  return power_block(seconds, permille, permille);
}

inline WorkoutBlock free_ride(std::uint32_t seconds, bool ftp_test = false) {
  WorkoutBlock block;
  block.length = seconds;
  block.target = FreeRide{ftp_test};
  return block;
}

inline WorkoutBlock max_effort(std::uint32_t seconds) {
  WorkoutBlock block;
  block.length = seconds;
  block.target = MaxEffort{};
  return block;
}

inline WorkoutBlock distance_block(std::uint32_t metres, std::uint16_t from, std::uint16_t to) {
  // The length holds metres here. power_block marks its result as timed, so the kind has to be
  // changed afterwards.
  WorkoutBlock block = power_block(metres, from, to);
  block.kind = BlockKind::distance;
  return block;
}

inline WorkoutBlock with_cadence(WorkoutBlock block, std::uint8_t low, std::uint8_t high) {
  block.cadence = CadenceCue{low, high};
  return block;
}

inline WorkoutBlock in_set(WorkoutBlock block, std::uint16_t repetition, std::uint16_t repetitions, bool on) {
  block.set = SetPosition{repetition, repetitions, on ? SetPart::on : SetPart::off};
  return block;
}

inline Workout workout_of(std::vector<WorkoutBlock> blocks) {
  Workout workout;
  workout.name = "test";
  workout.blocks = std::move(blocks);
  return workout;
}

// The ramp test as it ships: a 300 s warm-up from 400 to 500, forty
// one-minute steps from 560 up by 60, a 300 s cool-down from 500 to 350.
inline Workout ramp_test_workout() {
  std::vector<WorkoutBlock> blocks{power_block(300, 400, 500)};
  // Block n, counting the warm-up as 0, holds 500 + 60 * n permille: block 1 is 560 and block 40
  // is 2900, which fits 16 bits.
  for (std::uint16_t step = 0; step < 40; ++step) blocks.push_back(steady(60, static_cast<std::uint16_t>(560 + 60 * step)));
  blocks.push_back(power_block(300, 500, 350));
  return workout_of(std::move(blocks));
}

}  // namespace kestrun::workout::fixtures
