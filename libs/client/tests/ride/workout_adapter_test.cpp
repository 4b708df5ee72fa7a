// The workout player as the ride core sees it: targets, pedalling states,
// ERG state, control bytes, block records and the ramp outcome.
#include "kestrun/client/ride/workout_adapter.hpp"

#include <gtest/gtest.h>

#include <any>
#include <vector>

#include "kestrun/workout/player.hpp"

namespace kestrun::client {
namespace {

using workout::BlockKind;
using workout::WorkoutBlock;

// Both ends of the range are equal, so the block asks for a single power. It is given in permille
// of the rider's FTP: 880 at an FTP of 250 W comes to 220 W.
WorkoutBlock steady(std::uint32_t seconds, std::uint16_t permille) {
  WorkoutBlock block;
  block.length = seconds;
  block.target = workout::PowerRange{permille, permille};
  return block;
}

// Works on its own copy of the block and changes only the set position, so length and target stay
// as the caller gave them.
WorkoutBlock resting(WorkoutBlock block) {
  block.set = workout::SetPosition{1, 2, workout::SetPart::off};
  return block;
}

// Both kinds of block share the length field: `steady` stores the metres as if they were seconds,
// and the kind set afterwards makes the player measure them as distance.
WorkoutBlock by_distance(std::uint32_t metres, std::uint16_t permille) {
  WorkoutBlock block = steady(metres, permille);
  block.kind = BlockKind::distance;
  return block;
}

workout::Workout plan_of(std::vector<WorkoutBlock> blocks) {
  workout::Workout plan;
  plan.name = "plan";
  plan.blocks = std::move(blocks);
  return plan;
}

// The ramp test: a 300 s warm-up, forty steps from 560 permille up by 60, a
// 300 s cool-down.
workout::Workout ramp_plan() {
  std::vector<WorkoutBlock> blocks{steady(300, 450)};
  // Block 0 is the warm-up, blocks 1 to 40 are the steps and block 41 is the cool-down; the
  // outcome test below relies on these indexes. The last step asks 560 + 60 * 39 = 2900 permille.
  // The sum is an int, hence the cast back to 16 bits.
  for (std::uint16_t step = 0; step < 40; ++step) blocks.push_back(steady(60, static_cast<std::uint16_t>(560 + 60 * step)));
  blocks.push_back(steady(300, 400));
  return plan_of(std::move(blocks));
}

workout::WorkoutState state_of(const WorkoutPlayer& player) {
  // The view must outlive the pointer taken into its `std::any`, so it is held in a local rather
  // than used as a temporary.
  const WorkoutView view = player.view();
  const auto* state = std::any_cast<workout::WorkoutState>(&view.state);
  // ASSERT cannot be used in a function that returns a value. On a wrong type the test is marked
  // failed and a default state is returned, so nothing reads through null.
  EXPECT_NE(state, nullptr);
  return state ? *state : workout::WorkoutState{};
}

// Rides at a steady power with the distance standing at 0 and returns the target of the last call.
// Twenty ticks make a second: 200 of them fill a 10 s block. The opening call passes no time, so
// even `ticks` of 0 yields a target.
std::uint32_t ride(WorkoutPlayer& player, std::uint32_t ticks, std::uint16_t power_w, std::uint8_t pedalling = PEDALLING) {
  std::uint32_t target = player.tick({0.0, 0}, power_w, 90, pedalling);
  // One call counts ten ticks at most, so a longer ride is cut up: 25 ticks go in as 10, 10 and 5.
  for (; ticks > 0; ticks -= std::min(ticks, 10U)) target = player.tick({0.0, std::min(ticks, 10U)}, power_w, 90, pedalling);
  return target;
}

TEST(WorkoutAdapter, TheFactoryMakesPlayersOfItsPlanAtTheRidersFtp) {
  const WorkoutFactory factory = make_workout_factory(plan_of({steady(600, 880), steady(60, 500)}), false);
  auto player = factory(250, 0);
  EXPECT_EQ(ride(*player, 1, 220), workout_target(WORKOUT_TARGET_POWER, 220));
  // The count covers the blocks reached so far, the current one included, not the two blocks of
  // the plan.
  EXPECT_EQ(player->block_count(), 1U);
  EXPECT_EQ(player->ramp_test_outcome(), std::nullopt);

  // Every player starts afresh.
  player->apply_control(SkipBlockControl{});
  // The first player has just skipped to its second block; this one must still begin at block 0.
  // Its FTP of 200 W turns the same 880 permille into 176 W.
  auto other = factory(200, 0);
  EXPECT_EQ(state_of(*other).block_index, 0U);
  EXPECT_EQ(ride(*other, 1, 176), workout_target(WORKOUT_TARGET_POWER, 176));

  // The factory's second argument is the control state at the start: 2 means no ERG, so a steady
  // block asks nothing of the trainer.
  auto without_erg = factory(250, 2);
  EXPECT_EQ(ride(*without_erg, 1, 220), workout_target(WORKOUT_TARGET_NONE, 0));
  EXPECT_EQ(state_of(*without_erg).erg, workout::ErgState::unavailable);
}

TEST(WorkoutAdapter, MaxEffortAsksTheGradeFloorAndFreeRideNothing) {
  WorkoutBlock max;
  max.length = 60;
  max.target = workout::MaxEffort{};
  WorkoutBlock free;
  free.length = 60;
  // Control state 2 shows that the grade floor of a max effort is asked for even where ERG is
  // unavailable.
  auto player = make_workout_factory(plan_of({max, free}), false)(250, 2);
  EXPECT_EQ(ride(*player, 1, 400), workout_target(WORKOUT_TARGET_MIN_GRADE, 300));
  player->apply_control(SkipBlockControl{});
  EXPECT_EQ(ride(*player, 1, 150), workout_target(WORKOUT_TARGET_NONE, 0));
  // A free ride has no target to place in a zone, and 255 stands for that.
  EXPECT_EQ(player->view().zone, 255);
}

TEST(WorkoutAdapter, TheViewCarriesTheZoneAndThePlayersState) {
  auto player = make_workout_factory(plan_of({steady(600, 1000)}), false)(200, 0);
  player->tick({0.0, 25}, 200, 90, PEDALLING);
  const WorkoutView view = player->view();
  EXPECT_EQ(view.zone, 3);
  EXPECT_FALSE(view.awaiting_reading);
  const workout::WorkoutState state = state_of(*player);
  EXPECT_EQ(state.clock_ticks, 10U);  // at most ten ticks a call
  EXPECT_EQ(state.target_w, 200);
}

TEST(WorkoutAdapter, ControlStateTwoMeansNoErgUntilAnotherComes) {
  auto player = make_workout_factory(plan_of({steady(600, 1000)}), false)(200, 0);
  player->set_control_state(CONTROL_STATE_NONE);
  EXPECT_EQ(ride(*player, 1, 200), workout_target(WORKOUT_TARGET_NONE, 0));
  EXPECT_EQ(state_of(*player).erg, workout::ErgState::unavailable);
  player->set_control_state(1);
  EXPECT_EQ(ride(*player, 1, 200), workout_target(WORKOUT_TARGET_POWER, 200));
  // No tick follows, so this checks that a 0 does not take away the ERG that the 1 gave back.
  player->set_control_state(0);
  EXPECT_EQ(state_of(*player).erg, workout::ErgState::in_force);
}

TEST(WorkoutAdapter, PedallingStatesAreTheReadingsFreshness) {
  // The 9 is a byte with no meaning of its own: the player must treat it as not pedalling, like
  // the two named states.
  for (const std::uint8_t pedalling : {STOPPED_PEDALLING, READINGS_STOPPED, std::uint8_t{9}}) {
    auto player = make_workout_factory(plan_of({steady(600, 1000)}), false)(200, 0);
    ride(*player, 100, 200);
    EXPECT_EQ(player->tick({0.0, 10}, 0, 0, pedalling), workout_target(WORKOUT_TARGET_NONE, 0)) << int{pedalling};
    EXPECT_TRUE(state_of(*player).held) << int{pedalling};
    // The ten ticks passed while held are not counted; the clock stays at the 100 ridden before.
    EXPECT_EQ(state_of(*player).clock_ticks, 100U);
    // Back from the pause at half the target.
    EXPECT_EQ(player->tick({0.0, 1}, 200, 90, PEDALLING), workout_target(WORKOUT_TARGET_POWER, 100));
    EXPECT_FALSE(state_of(*player).held);
  }
}

TEST(WorkoutAdapter, ControlsMapOntoThePlayersControls) {
  struct Case {
    WorkoutControlWire control;
    std::uint16_t intensity_percent;
    workout::ErgState erg;
    std::uint64_t block_index;
  };
  using workout::ErgState;
  // One intensity step is 5 percent, so two steps from 100 give 110 or 90, and accepting the
  // easier offer gives 95. Ending an effort changes nothing here, as the current block is a steady
  // one.
  const Case cases[] = {
      {ToggleErgControl{}, 100, ErgState::off, 0},
      {StepIntensityControl{2}, 110, ErgState::in_force, 0},
      {StepIntensityControl{-2}, 90, ErgState::in_force, 0},
      {AcceptEasierControl{}, 95, ErgState::in_force, 0},
      {DeclineEasierControl{}, 100, ErgState::in_force, 0},
      {SkipBlockControl{}, 100, ErgState::in_force, 1},
      {EndEffortControl{}, 100, ErgState::in_force, 0},
  };
  // Each case gets a fresh player so that no control adds to the one before. The state is read
  // without a tick, so a control must take effect at once.
  for (const auto& c : cases) {
    auto player = make_workout_factory(plan_of({steady(600, 1000), steady(600, 500)}), false)(200, 0);
    player->apply_control(c.control);
    const workout::WorkoutState state = state_of(*player);
    EXPECT_EQ(state.intensity_percent, c.intensity_percent) << int{c.control.kind()} << "/" << int{c.control.argument()};
    EXPECT_EQ(state.erg, c.erg) << int{c.control.kind()};
    EXPECT_EQ(state.block_index, c.block_index) << int{c.control.kind()};
  }
}

TEST(WorkoutAdapter, BlockRecordsComeFromTheTallies) {
  auto player = make_workout_factory(plan_of({steady(10, 1000), resting(steady(10, 500)), by_distance(100, 500)}), false)(200, 0);
  EXPECT_EQ(player->block_count(), 1U);
  ride(*player, 200, 210);
  // These 100 ticks are 5 s, half of the resting block. Less its 40 settling ticks, 60 remain on
  // target, the 3 s in the second row.
  ride(*player, 100, 100);
  EXPECT_EQ(player->block_count(), 2U);
  player->apply_control(SkipBlockControl{});
  EXPECT_EQ(player->block_count(), 3U);
  // Six calls at 0, 20, 40, 60, 80 and 100 m; reaching 100 m completes the block and with it the
  // plan.
  for (int metres = 0; metres <= 100; metres += 20) player->tick({static_cast<double>(metres), 10}, 150, 90, PEDALLING);
  EXPECT_TRUE(state_of(*player).complete);

  const auto rows = player->block_records();
  ASSERT_EQ(rows.size(), 3U);
  // A fifth of each 10 s block settles: 160 judged ticks, all on target.
  EXPECT_EQ(rows[0], (protocol::RideBlock{0, 0, 10, 10, 8, 210, 200, 200, 100, false, false}));
  EXPECT_EQ(rows[1], (protocol::RideBlock{1, 10, 10, 5, 3, 100, 100, 100, 100, true, true}));
  // 50 ticks on the distance block before the last 20 m completed it.
  EXPECT_EQ(rows[2], (protocol::RideBlock{2, 15, 2, 2, 0, 150, 100, 100, 100, false, false}));
}

TEST(WorkoutAdapter, ABlockWithoutATickHasNoAveragePower) {
  auto player = make_workout_factory(plan_of({steady(10, 1000), steady(10, 1000)}), false)(200, 0);
  // The skip comes before any tick, so an average would divide by no samples; the record leaves it
  // empty instead of giving 0 W.
  player->apply_control(SkipBlockControl{});
  const auto rows = player->block_records();
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].average_power_w, std::nullopt);
  EXPECT_TRUE(rows[0].skipped);
}

TEST(WorkoutAdapter, TheRampOutcomeInTheCoresWords) {
  struct Case {
    std::uint8_t pedalling;
    RampTestOutcome outcome;
  };
  // After 65 s on the ramp the 60 s mean is 150 W, and three quarters of it, 112.5, rounds to 113.
  // One step is complete; the second, at 620 permille of 250 W, gives the highest target of 155 W.
  RampTestOutcome stopped;
  stopped.ftp_w = 113;
  stopped.mean_w = 150;
  stopped.over_s = 60;
  stopped.ramp_blocks = 1;
  stopped.highest_target_w = 155;
  stopped.end = "stopped";
  RampTestOutcome silent;
  silent.invalid_reason = "trainer_silent";
  const Case cases[] = {{STOPPED_PEDALLING, stopped}, {READINGS_STOPPED, silent}};
  for (const auto& c : cases) {
    auto player = make_workout_factory(ramp_plan(), true)(250, 0);
    EXPECT_EQ(player->ramp_test_outcome(), std::nullopt);  // the ramp not reached yet
    player->apply_control(SkipBlockControl{});
    // 1300 ticks are 65 s: the whole first step and 5 s of the second.
    ride(*player, 1300, 150);
    // A single tick without pedalling ends the ramp and jumps to the cool-down, block 41. The byte
    // decides whether the same ride counts as a result or as invalid.
    player->tick({0.0, 1}, 0, 0, c.pedalling);
    EXPECT_EQ(state_of(*player).block_index, 41U);
    EXPECT_EQ(player->ramp_test_outcome(), c.outcome) << int{c.pedalling};
  }

  // Without ERG the ramp cannot hold its targets, so the outcome is invalid after its first tick.
  auto without_erg = make_workout_factory(ramp_plan(), true)(250, 2);
  without_erg->apply_control(SkipBlockControl{});
  ride(*without_erg, 1, 150);
  RampTestOutcome lost;
  lost.invalid_reason = "erg_lost";
  EXPECT_EQ(without_erg->ramp_test_outcome(), lost);
}

}  // namespace
}  // namespace kestrun::client
