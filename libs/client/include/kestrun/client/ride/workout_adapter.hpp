// The workout player behind the ride core's WorkoutPlayer seam. Where the
// seam and the player see a ride differently, the player's rules hold and
// this adapter only translates:
// - tick: pedalling PEDALLING, STOPPED_PEDALLING and READINGS_STOPPED are
//   the freshness fresh, no_live_reading and silent (any other value counts
//   as no live reading); the answer is workout_target: nothing (kind 0), the
//   grade floor 300 hundredths (kind 1) or the ERG watts (kind 2).
// - ERG: mode 0 makes the player with ERG available, any other mode
//   without; set_control_state(2) makes ERG unavailable, any other byte
//   available again, from the next tick on. The rider's ERG wish is kept.
// - apply_control: the kind bytes of core_control.hpp; the argument of a
//   step is its signed number of 5 % steps; unknown kinds do nothing.
// - view: the zone of the current target (255 without one) and the player's
//   own workout::WorkoutState as the state.
// - block_records: one RideBlock per block tally: seconds are whole ticks
//   ÷ 20, the average power is rounded half up (absent without a tick), the
//   extent is the planned length of a time block, the length measured on
//   the player's clock for a distance block.
// - ramp_test_outcome: none outside a test that reached its ramp, else its
//   numbers and end word, or only its reason word.
#pragma once

#include "kestrun/client/ride/core/core_workout.hpp"
#include "kestrun/workout/zwo.hpp"

namespace kestrun::client {

// A maker of players for one ride's workout, run as the ramp test or not.
WorkoutFactory make_workout_factory(workout::Workout plan, bool ramp_test);

}  // namespace kestrun::client
