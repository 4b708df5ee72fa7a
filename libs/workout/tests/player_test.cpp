// The player's targets, holds, judging, tallies, controls and view.
#include "kestrun/workout/player.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "block_fixtures.hpp"

namespace kestrun::workout {
namespace {

using namespace fixtures;

// The tests build a WorkoutPlayer from fixture blocks, feed it readings through tick, steer it
// through apply_control, and compare the returned demand, view() and tallies() with worked
// numbers. The player carries its state from call to call, so the tick counts inside a test add
// up, and changing one call shifts the numbers after it. Twenty ticks make a second: a 60 s block
// lasts 1200 ticks. The clock moves only on fresh readings, so this helper marks its reading
// fresh, with 90 rpm unless a test is about cadence.
PlayerReading player_fresh(std::uint16_t power_w, std::uint8_t cadence_rpm = 90) {
  return {power_w, cadence_rpm, Freshness::fresh};
}

// A reading that puts the player on hold: in a power block tick then answers with no demand and
// the clock stands still, for no_live_reading and silent alike.
PlayerReading not_fresh(Freshness freshness = Freshness::no_live_reading) { return {0, 0, freshness}; }

// Plays `ticks` ticks, ten to a call; answers the last demand.
WorkoutDemand play(WorkoutPlayer& player, std::uint64_t ticks, PlayerReading reading) {
  // The zero-tick call plays no time, but it gives a demand to return when `ticks` is 0, as at the
  // start of the ramp test.
  WorkoutDemand demand = player.tick(reading, std::nullopt, 0);
  while (ticks > 0) {
    // The player plays at most ten ticks a call and drops the rest, so a larger step would lose
    // time. 25 ticks go in as 10, 10 and 5.
    const auto step = static_cast<std::uint32_t>(std::min<std::uint64_t>(ticks, 10));
    demand = player.tick(reading, std::nullopt, step);
    ticks -= step;
  }
  return demand;
}

// The first of the two flags says that ERG is unavailable; false lets power targets come out as
// ERG demands. With the default FTP, 1000 permille is 200 W and 500 permille is 100 W, the figures
// used in most of the tests.
WorkoutPlayer player_of(std::vector<WorkoutBlock> blocks, std::uint16_t ftp_w = 200) {
  return WorkoutPlayer::create(workout_of(std::move(blocks)), ftp_w, false, false);
}

// `steps` matters to step_intensity, where one step is 5 percentage points; the other kinds leave
// it at 0.
WorkoutControl control(WorkoutControl::Kind kind, std::int8_t steps = 0) { return {kind, steps}; }

TEST(WorkoutPlayer, ErgTargetIsFtpTimesPermilleTimesIntensityRoundedHalfUp) {
  struct Case {
    std::uint16_t ftp_w;
    std::uint16_t permille;
    std::int8_t intensity_steps;
    std::uint16_t watts;
  };
  // Worked through: 250 W × 0.880 is 220 W, and one step up makes it 220 × 1.05 = 231 W. The last
  // row would come to about 6.4 million watts, so the product needs an integer wider than 32 bits
  // before it is divided and limited to 65535.
  const Case cases[] = {
      {250, 880, 0, 220},
      {250, 880, 1, 231},   // 105 %
      {250, 880, -10, 110}, // 50 %
      {250, 2, 0, 1},       // 0.5 W rounds up
      {250, 1, 0, 0},       // 0.25 W rounds down
      {65535, 65535, 10, 65535},  // saturates, no overflow
  };
  for (const auto& c : cases) {
    auto player = player_of({steady(600, c.permille)}, c.ftp_w);
    if (c.intensity_steps != 0) player.apply_control(control(WorkoutControl::Kind::step_intensity, c.intensity_steps));
    // Zero ticks are enough to get the demand for the start of the block, and the clock stays at
    // 0.
    EXPECT_EQ(player.tick(player_fresh(100), std::nullopt, 0), WorkoutDemand::erg(c.watts))
        << c.permille << " permille at FTP " << c.ftp_w;
    EXPECT_EQ(player.view().target_w, c.watts);
  }
}

// The same 1000 permille would give 250 W with the rider's FTP, so the 300 W demand shows that the
// override reaches the targets and not just ftp_w().
TEST(WorkoutPlayer, TheWorkoutsOwnFtpReplacesTheRiders) {
  Workout workout = workout_of({steady(600, 1000)});
  workout.ftp_override_w = 300;
  auto player = WorkoutPlayer::create(workout, 250, false, false);
  EXPECT_EQ(player.ftp_w(), 300);
  EXPECT_EQ(player.tick(player_fresh(100), std::nullopt, 0), WorkoutDemand::erg(300));
}

// At an FTP of 200 W the ramp runs from 100 W to 140 W over 1200 ticks. Half way it stands at 120
// W; after 1199 ticks it is at 139.97 W, which rounds to 140 W.
TEST(WorkoutPlayer, ARampMovesLinearlyAlongItsTicks) {
  auto player = player_of({power_block(60, 500, 700)}, 200);
  EXPECT_EQ(play(player, 0, player_fresh(100)), WorkoutDemand::erg(100));
  EXPECT_EQ(play(player, 600, player_fresh(120)), WorkoutDemand::erg(120));
  EXPECT_EQ(player.view().zone, 1);  // 600 permille
  EXPECT_EQ(play(player, 599, player_fresh(140)), WorkoutDemand::erg(140));
  EXPECT_EQ(player.view().block_time_left_ticks, 1U);
  EXPECT_FALSE(player.view().complete);
  play(player, 1, player_fresh(140));
  EXPECT_TRUE(player.view().complete);
  // Once complete, the player still accepts ticks but asks for nothing, and its clock stays at the
  // workout's 1200 ticks.
  EXPECT_EQ(player.tick(player_fresh(140), std::nullopt, 10), WorkoutDemand::none());
  EXPECT_EQ(player.clock_ticks(), 1200U);
}

TEST(WorkoutPlayer, ACallPlaysAtMostTenTicks) {
  auto player = player_of({steady(600, 500)});
  player.tick(player_fresh(100), std::nullopt, 0);
  EXPECT_EQ(player.clock_ticks(), 0U);
  // Of the 25 ticks asked for, 10 are played; clock and tally agree, and the other 15 are not
  // saved for a later call.
  player.tick(player_fresh(100), std::nullopt, 25);
  EXPECT_EQ(player.clock_ticks(), 10U);
  EXPECT_EQ(player.tallies().back().ticks, 10U);
}

TEST(WorkoutPlayer, ZeroLengthBlocksAndEmptyWorkouts) {
  // A zero-length block is passed over without a tick spent on it.
  auto player = player_of({steady(0, 800), steady(0, 900), steady(60, 500), steady(0, 700)});
  EXPECT_EQ(play(player, 1, player_fresh(100)), WorkoutDemand::erg(100));
  EXPECT_EQ(player.clock_ticks(), 1U);
  EXPECT_EQ(player.view().block_index, 2U);
  // The two blocks passed over still get a tally each, with 0 ticks, so a tally's position keeps
  // matching its block's index.
  ASSERT_EQ(player.tallies().size(), 3U);
  EXPECT_EQ(player.tallies()[0].ticks, 0U);
  EXPECT_EQ(player.tallies()[2].ticks, 1U);
  // A zero-length last block completes the workout on the next tick.
  play(player, 1199, player_fresh(100));
  // The clock has reached 1200, the end of the 60 s block, but the zero-length block behind it
  // keeps the workout open. The next tick closes it without adding to the clock.
  EXPECT_FALSE(player.view().complete);
  play(player, 1, player_fresh(100));
  EXPECT_TRUE(player.view().complete);
  EXPECT_EQ(player.clock_ticks(), 1200U);

  // With no blocks the player is complete from the start. Ticks and skips must then do nothing,
  // since there is no block to enter or tally, and the total is a known 0, not an absent value.
  auto empty = player_of({});
  EXPECT_TRUE(empty.view().complete);
  EXPECT_EQ(empty.view().coaching, CoachingCue{cue::Complete{}});
  EXPECT_EQ(empty.tick(player_fresh(100), 10.0, 10), WorkoutDemand::none());
  empty.apply_control(control(WorkoutControl::Kind::skip_block));
  EXPECT_TRUE(empty.tallies().empty());
  EXPECT_EQ(empty.view().total_ticks, 0U);
}

// A hold freezes the block, and the first fresh reading starts a ramp from half the target back to
// the whole. Both kinds of missing reading must behave the same.
TEST(WorkoutPlayer, WithoutAFreshReadingItHoldsThenReturnsFromHalfTheTarget) {
  for (const auto freshness : {Freshness::no_live_reading, Freshness::silent}) {
    auto player = player_of({steady(600, 1000)}, 200);
    play(player, 200, player_fresh(200));
    // Ten ticks are offered without a fresh reading, yet clock and tally both stay at 200.
    EXPECT_EQ(player.tick(not_fresh(freshness), std::nullopt, 10), WorkoutDemand::none());
    EXPECT_EQ(player.clock_ticks(), 200U);
    EXPECT_TRUE(player.view().held);
    EXPECT_EQ(player.tallies().back().ticks, 200U);

    // Call n gives 100 + (n - 1) W, and the full 200 W from call 101 on.
    for (int call = 1; call <= 101; ++call) {
      const WorkoutDemand demand = player.tick(player_fresh(150), std::nullopt, 1);
      // The ramp closes the gap from 100 W to 200 W in 100 ticks: call 1 gives 100 W, call 51
      // gives 150 W and call 101 the full 200 W.
      const std::uint16_t expected = call == 101 ? 200 : static_cast<std::uint16_t>(100 + call - 1);
      ASSERT_EQ(demand, WorkoutDemand::erg(expected)) << "call " << call;
      if (call == 1) {
        EXPECT_FALSE(player.view().held);
        EXPECT_EQ(player.view().coaching, CoachingCue{cue::SpiralReleaseRampingBack{}});
      }
    }
    // The ramp is ordinary riding time: 200 ticks before the hold and 101 after it make 301.
    EXPECT_EQ(player.clock_ticks(), 301U);
  }
}

// Half of 201 W is 100.5 W, so the ramp back begins at 101 W.
TEST(WorkoutPlayer, AnOddTargetIsHalvedRoundingUp) {
  auto player = player_of({steady(600, 1005)}, 200);  // 201 W
  play(player, 10, player_fresh(200));
  player.tick(not_fresh(), std::nullopt, 1);
  EXPECT_EQ(player.tick(player_fresh(200), std::nullopt, 1), WorkoutDemand::erg(101));
}

// The hold ends while ERG is off, so no ramp is started and none is left waiting. When ERG comes
// back, the demand is the full 200 W at once, not 100 W.
TEST(WorkoutPlayer, NoRampBackWhenErgIsNotInForce) {
  auto player = player_of({steady(600, 1000)}, 200);
  player.apply_control(control(WorkoutControl::Kind::toggle_erg));
  play(player, 10, player_fresh(200));
  player.tick(not_fresh(), std::nullopt, 1);
  EXPECT_EQ(player.tick(player_fresh(200), std::nullopt, 1), WorkoutDemand::none());
  player.apply_control(control(WorkoutControl::Kind::toggle_erg));
  EXPECT_EQ(player.tick(player_fresh(200), std::nullopt, 1), WorkoutDemand::erg(200));
}

// The cadence release runs in stages: a warning near the threshold, 40 ticks below it, the halved
// target until recovery, then the same ramp back as after a lost reading.
TEST(WorkoutPlayer, ACollapsingCadenceHalvesTheTargetUntilTheRiderSpinsUp) {
  auto player = player_of({with_cadence(steady(1200, 1000), 60, 70)}, 200);
  play(player, 100, player_fresh(200, 90));
  // Collapse threshold 60 - 15 = 45, recovery 60 - 5 = 55.
  player.tick(player_fresh(200, 50), std::nullopt, 1);
  // 50 rpm is still above the threshold of 45, so this is only the warning, which carries the
  // threshold and the current cadence. The tick does not count towards the 40 needed for a
  // release.
  EXPECT_EQ(player.view().coaching, CoachingCue{(cue::NearRelease{45, 50})});
  // 39 ticks at 44 rpm leave the target alone; the 40th, two seconds in all, halves it.
  EXPECT_EQ(play(player, 39, player_fresh(200, 44)), WorkoutDemand::erg(200));
  EXPECT_EQ(play(player, 1, player_fresh(200, 44)), WorkoutDemand::erg(100));
  EXPECT_EQ(player.view().coaching, CoachingCue{(cue::SpiralReleaseEasing{100, 55})});
  // 54 rpm is one short of recovery, so the eased target stays however long it lasts. The next
  // tick, at 55 rpm, starts the ramp, whose first value is still 100 W.
  EXPECT_EQ(play(player, 10, player_fresh(200, 54)), WorkoutDemand::erg(100));

  EXPECT_EQ(play(player, 1, player_fresh(200, 55)), WorkoutDemand::erg(100));
  EXPECT_EQ(player.view().coaching, CoachingCue{cue::SpiralReleaseRampingBack{}});
  // The ramp back counts whatever the cadence.
  EXPECT_EQ(play(player, 1, player_fresh(200, 30)), WorkoutDemand::erg(101));
  // The ramp has shown 100 W and 101 W so far; 98 more ticks bring it to 199 W, and one more ends
  // it at the full target.
  EXPECT_EQ(play(player, 98, player_fresh(200, 90)), WorkoutDemand::erg(199));
  EXPECT_EQ(play(player, 1, player_fresh(200, 90)), WorkoutDemand::erg(200));
  EXPECT_FALSE(player.view().easier_offered);

  // The second hold in the block offers an easier workout.
  EXPECT_EQ(play(player, 40, player_fresh(200, 44)), WorkoutDemand::erg(100));
  EXPECT_TRUE(player.view().easier_offered);
  player.apply_control(control(WorkoutControl::Kind::decline_easier));
  EXPECT_FALSE(player.view().easier_offered);
}

TEST(WorkoutPlayer, CadenceThresholdsFollowTheCueOrFallBackTo50And70) {
  struct Case {
    std::optional<std::uint8_t> low_rpm;
    std::uint8_t collapse_rpm;
    std::uint8_t recovery_rpm;
  };
  // The thresholds lie 15 and 5 rpm under the low end of the cue: 60 gives 45 and 55, and 18 gives
  // 3 and 13. A low end of 100 would give 85 and 95, but the fallback values of 50 and 70 hold
  // there too.
  const Case cases[] = {{std::nullopt, 50, 70}, {60, 45, 55}, {100, 50, 70}, {18, 3, 13}};
  for (const auto& c : cases) {
    WorkoutBlock block = steady(600, 1000);
    if (c.low_rpm) block = with_cadence(block, *c.low_rpm, static_cast<std::uint8_t>(*c.low_rpm + 10));
    auto at_threshold = player_of({block});
    // Riding exactly at the collapse threshold never releases, even over 100 ticks; only a cadence
    // strictly below it counts.
    EXPECT_EQ(play(at_threshold, 100, player_fresh(200, c.collapse_rpm)), WorkoutDemand::erg(200));

    auto below = player_of({block});
    EXPECT_EQ(play(below, 40, player_fresh(200, static_cast<std::uint8_t>(c.collapse_rpm - 1))), WorkoutDemand::erg(100));
    EXPECT_EQ(below.view().coaching, CoachingCue{(cue::SpiralReleaseEasing{100, c.recovery_rpm})});
    // Recovery works the other way round: one rpm short keeps easing, and reaching the figure
    // exactly is enough to start the ramp.
    play(below, 5, player_fresh(200, static_cast<std::uint8_t>(c.recovery_rpm - 1)));
    EXPECT_EQ(below.view().coaching, CoachingCue{(cue::SpiralReleaseEasing{100, c.recovery_rpm})});
    play(below, 1, player_fresh(200, c.recovery_rpm));
    EXPECT_EQ(below.view().coaching, CoachingCue{cue::SpiralReleaseRampingBack{}});
  }
}

// A max effort has no wattage to hold, so its demand does not depend on ERG: the floor is the same
// with ERG in force, switched off or unavailable. A free ride has no demand at all.
TEST(WorkoutPlayer, MaxEffortAsksAGradeFloorEvenWithErgOffAndFreeRideAsksNothing) {
  auto max = player_of({max_effort(60)});
  EXPECT_EQ(play(max, 1, player_fresh(500)), WorkoutDemand::floor(300));
  max.apply_control(control(WorkoutControl::Kind::toggle_erg));
  EXPECT_EQ(play(max, 1, player_fresh(500)), WorkoutDemand::floor(300));
  EXPECT_EQ(max.view().zone, 255);
  EXPECT_EQ(max.view().target_w, std::nullopt);
  EXPECT_EQ(max.view().coaching, CoachingCue{cue::MaxEffort{}});

  auto unavailable = WorkoutPlayer::create(workout_of({max_effort(60)}), 200, true, false);
  EXPECT_EQ(play(unavailable, 1, player_fresh(500)), WorkoutDemand::floor(300));

  auto free = player_of({free_ride(60)});
  EXPECT_EQ(play(free, 1, player_fresh(150)), WorkoutDemand::none());
  EXPECT_EQ(free.view().band, Band::none);
  EXPECT_EQ(free.view().coaching, CoachingCue{cue::FreeRide{}});
}

TEST(WorkoutPlayer, TheBandIsTheTargetPlusOrMinusATenthButAtLeast10W) {
  struct Case {
    std::uint16_t ftp_w;  // at 1000 permille the target is the FTP
    std::uint16_t power_w;
    Band band;
  };
  // A tenth of 90 W is 9 W, so the minimum of 10 W applies and the band is 80 to 100 W. At 300 W
  // the tenth is 30 W, giving 270 to 330 W. Both edges belong to the band.
  const Case cases[] = {
      {90, 80, Band::in},     {90, 79, Band::below},  {90, 100, Band::in},   {90, 101, Band::above},
      {300, 270, Band::in},   {300, 269, Band::below}, {300, 330, Band::in}, {300, 331, Band::above},
      {5, 0, Band::in},  // the lower edge stops at 0
  };
  for (const auto& c : cases) {
    auto player = player_of({steady(600, 1000)}, c.ftp_w);
    // 100 ticks at one power fill the three-second average, so the band is judged on exactly that
    // figure.
    play(player, 100, player_fresh(c.power_w));
    EXPECT_EQ(player.view().band, c.band) << c.power_w << " W against " << c.ftp_w;
  }
}

TEST(WorkoutPlayer, TheBandJudgesTheLastThreeSeconds) {
  auto player = player_of({steady(600, 1000)}, 300);
  play(player, 100, player_fresh(200));
  EXPECT_EQ(player.view().band, Band::below);
  // The window is 60 ticks. The average of 270 W lies exactly on the lower edge for 300 W and so
  // counts as in; 30 ticks later the window holds only 340 W, above the upper edge of 330 W.
  play(player, 30, player_fresh(340));  // average of 30 × 200 and 30 × 340 = 270
  EXPECT_EQ(player.view().band, Band::in);
  play(player, 30, player_fresh(340));
  EXPECT_EQ(player.view().band, Band::above);
}

TEST(WorkoutPlayer, IntensityStepsStayBetween50And150Percent) {
  using Kind = WorkoutControl::Kind;
  auto player = player_of({steady(600, 1000)}, 200);
  // 30 steps would lead to 250 %, so the value stops at 150 %. The next control uses the lowest
  // value an int8 can hold, and the sum must stop at 50 % without wrapping.
  player.apply_control(control(Kind::step_intensity, 30));
  EXPECT_EQ(player.view().intensity_percent, 150);
  EXPECT_EQ(player.tick(player_fresh(100), std::nullopt, 0), WorkoutDemand::erg(300));
  player.apply_control(control(Kind::step_intensity, -128));
  EXPECT_EQ(player.view().intensity_percent, 50);
  // Accepting an easier workout takes off 5 points but obeys the same lower limit. From 50 %
  // nothing changes; from 60 %, after two steps up, it gives 55 %.
  player.apply_control(control(Kind::accept_easier));
  EXPECT_EQ(player.view().intensity_percent, 50);
  player.apply_control(control(Kind::step_intensity, 2));
  player.apply_control(control(Kind::accept_easier));
  EXPECT_EQ(player.view().intensity_percent, 55);
  player.apply_control(control(Kind::end_effort));
  EXPECT_EQ(player.view().intensity_percent, 55);
}

TEST(WorkoutPlayer, ErgTogglesOnlyWhileTheTrainerCanHoldAPower) {
  auto player = WorkoutPlayer::create(workout_of({steady(600, 1000)}), 200, true, false);
  EXPECT_EQ(player.view().erg, ErgState::unavailable);
  EXPECT_EQ(play(player, 1, player_fresh(100)), WorkoutDemand::none());
  EXPECT_EQ(player.view().commanded_watts, std::nullopt);
  // Had this toggle been remembered, ERG would be off once the trainer can hold a power again. It
  // comes back in force instead.
  player.apply_control(control(WorkoutControl::Kind::toggle_erg));  // ignored
  player.set_erg_unavailable(false);
  EXPECT_EQ(player.view().erg, ErgState::in_force);
  EXPECT_EQ(play(player, 1, player_fresh(100)), WorkoutDemand::erg(200));
  EXPECT_EQ(player.view().commanded_watts, 200);
  player.apply_control(control(WorkoutControl::Kind::toggle_erg));
  EXPECT_EQ(player.view().erg, ErgState::off);
  EXPECT_EQ(play(player, 1, player_fresh(100)), WorkoutDemand::none());
}

// A tally is opened when its block is entered, not when the one before it runs out: after exactly
// 200 ticks there is still one, and tick 201 opens the second.
TEST(WorkoutPlayer, TalliesRecordEachBlockEntered) {
  auto player = player_of({in_set(steady(10, 1000), 1, 2, true), in_set(steady(10, 500), 1, 2, false),
                           steady(10, 500)},
                          200);
  play(player, 200, player_fresh(200));
  ASSERT_EQ(player.tallies().size(), 1U);
  play(player, 1, player_fresh(100));
  ASSERT_EQ(player.tallies().size(), 2U);

  const BlockTally& first = player.tallies()[0];
  EXPECT_EQ(first.block_index, 0U);
  EXPECT_EQ(first.clock_at_entry, 0U);
  // 200 ticks at 200 W add up to 40000; dividing by the ticks gives the average power.
  EXPECT_EQ(first.power_sum, 40000U);
  EXPECT_EQ(first.ticks, 200U);
  EXPECT_EQ(first.judged_ticks, 160U);  // a fifth of the block settles
  EXPECT_EQ(first.in_target_ticks, 160U);
  EXPECT_EQ(first.target_from_w, 200);
  EXPECT_EQ(first.target_to_w, 200);
  EXPECT_FALSE(first.skipped);
  EXPECT_FALSE(first.resting);

  player.apply_control(control(WorkoutControl::Kind::step_intensity, 2));
  // The skip enters the next block at once, without a tick. The block left behind keeps its one
  // tick and is marked as skipped.
  player.apply_control(control(WorkoutControl::Kind::skip_block));
  ASSERT_EQ(player.tallies().size(), 3U);
  const BlockTally& rest = player.tallies()[1];
  EXPECT_EQ(rest.clock_at_entry, 200U);
  EXPECT_EQ(rest.ticks, 1U);
  EXPECT_TRUE(rest.resting);
  EXPECT_TRUE(rest.skipped);
  // Targets are kept at 100 %; the intensity beside them.
  const BlockTally& last = player.tallies()[2];
  // 500 permille of 200 W is 100 W, and the view shows 100 × 1.10 = 110 W. The tally holds the two
  // apart, so the demanded power has to be worked out from both.
  EXPECT_EQ(last.target_from_w, 100);
  EXPECT_EQ(last.intensity_percent, 110);
  EXPECT_EQ(player.view().target_w, 110);

  player.apply_control(control(WorkoutControl::Kind::skip_block));
  EXPECT_TRUE(player.view().complete);
  EXPECT_TRUE(player.tallies()[2].skipped);
  player.apply_control(control(WorkoutControl::Kind::step_intensity, 2));
  EXPECT_EQ(player.view().intensity_percent, 110);  // controls end with the workout
}

TEST(WorkoutPlayer, FreeAndMaxEffortBlocksHaveNoTargetAndAreNotJudged) {
  auto player = player_of({free_ride(10), max_effort(10)});
  // 300 ticks cover the 200 of the free ride and 100 of the max effort, so the second power sum is
  // 100 × 250 = 25000. Power is summed even where nothing is judged, and a missing target is
  // recorded as 0 W.
  play(player, 300, player_fresh(250));
  ASSERT_EQ(player.tallies().size(), 2U);
  EXPECT_EQ(player.tallies()[0].ticks, 200U);
  EXPECT_EQ(player.tallies()[0].judged_ticks, 0U);
  EXPECT_EQ(player.tallies()[0].target_to_w, 0);
  EXPECT_EQ(player.tallies()[1].power_sum, 25000U);
}

TEST(WorkoutPlayer, DistanceBlocksMoveWithTheDistanceRidden) {
  auto player = player_of({distance_block(100, 500, 700), steady(60, 1000)}, 200);
  EXPECT_EQ(player.tick(player_fresh(100), 0.0, 1), WorkoutDemand::none());  // no ERG on a distance block
  EXPECT_EQ(player.view().erg, ErgState::off);
  EXPECT_EQ(player.view().block_distance_left_m, 100U);
  // A single distance block makes the length in time unknown, so there is no total even though the
  // second block is timed.
  EXPECT_EQ(player.view().total_ticks, std::nullopt);

  // Distance counts without a fresh reading, the clock does not.
  player.tick(not_fresh(), 50.0, 1);
  EXPECT_EQ(player.view().target_w, 120);  // half way: 600 permille
  EXPECT_EQ(player.view().block_distance_left_m, 50U);
  EXPECT_EQ(player.clock_ticks(), 1U);

  // The distance is a running total. A value behind the last one (30 after 50), a negative one,
  // NaN or infinity must leave the position alone.
  for (const double ignored : {30.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    player.tick(player_fresh(100), ignored, 0);
    EXPECT_EQ(player.view().block_distance_left_m, 50U) << ignored;
  }
  // 99.96 m is 999.6 tenths of a metre and rounds to 1000, which ends the 100 m block. No tick is
  // needed: distance alone moves the player to the next block.
  player.tick(player_fresh(100), 99.96, 0);  // rounds to 1000 tenths
  EXPECT_EQ(player.view().block_index, 1U);
  EXPECT_EQ(player.view().block_distance_left_m, std::nullopt);
  // What is left over goes nowhere when a time block follows.
  player.tick(player_fresh(100), 140.0, 1);
  EXPECT_EQ(player.view().block_time_left_ticks, 1199U);
}

TEST(WorkoutPlayer, ALastDistanceBlockCompletesTheWorkout) {
  auto player = player_of({distance_block(10, 500, 500)});
  // The first distance given is the starting point, not progress: the block runs from 5.0 to 15.0.
  // At 14.0, 9 of the 10 metres are ridden and the workout is still open.
  player.tick(player_fresh(100), 5.0, 1);
  player.tick(player_fresh(100), 14.0, 1);
  EXPECT_FALSE(player.view().complete);
  EXPECT_EQ(player.view().block_distance_left_m, 1U);  // 0.1 m rounds up to a metre
  EXPECT_EQ(player.tick(player_fresh(100), 15.0, 1), WorkoutDemand::none());
  EXPECT_TRUE(player.view().complete);
  EXPECT_EQ(player.view().block_distance_left_m, 0U);
}

TEST(WorkoutPlayer, StrugglingBelowTheTargetOffersAnEasierWorkoutOncePerBlock) {
  auto player = player_of({steady(120, 1000), steady(60, 1000)}, 200);
  play(player, 100, player_fresh(200));  // settling
  // The offer needs 400 ticks, or 20 s, under the target. They are counted from the reading
  // itself: the first weak tick counts, although the three-second average stays at 180 W or more
  // for 12 ticks.
  play(player, 399, player_fresh(100));
  EXPECT_FALSE(player.view().easier_offered);
  play(player, 1, player_fresh(100));
  EXPECT_TRUE(player.view().easier_offered);
  player.apply_control(control(WorkoutControl::Kind::accept_easier));
  EXPECT_FALSE(player.view().easier_offered);
  EXPECT_EQ(player.view().intensity_percent, 95);
  // Another 400 weak ticks in the same block bring no second offer once the first is answered; the
  // block is 2400 ticks long, so it has not ended.
  play(player, 400, player_fresh(50));
  EXPECT_FALSE(player.view().easier_offered);
}

// 300 weak ticks less 2 × 100 leave 100, so 300 more are needed to reach 400. The offer is absent
// at 399 and present at 400.
TEST(WorkoutPlayer, RidingOnTargetWinsBackTwoTicksOfStruggleEach) {
  auto player = player_of({steady(600, 1000)}, 200);
  play(player, 100, player_fresh(200));
  play(player, 300, player_fresh(100));
  play(player, 100, player_fresh(200));  // back to 100
  play(player, 299, player_fresh(100));
  EXPECT_FALSE(player.view().easier_offered);
  play(player, 1, player_fresh(100));
  EXPECT_TRUE(player.view().easier_offered);
}

TEST(WorkoutPlayer, CoachingCuesInOrder) {
  WorkoutBlock first = with_cadence(steady(30, 500), 85, 95);
  first.cues.push_back({"Spin up", 2});
  auto player = player_of({first, steady(30, 1000), steady(30, 1020)}, 200);
  player.tick(player_fresh(100, 90), std::nullopt, 0);
  EXPECT_EQ(player.view().coaching, CoachingCue{cue::None{}});
  // Cadence may stray up to 8 rpm from the 85 to 95 range before the cue counts as missed: 103
  // passes, while 104 and 76, each 9 outside, do not.
  player.tick(player_fresh(100, 76), std::nullopt, 0);
  EXPECT_EQ(player.view().coaching, CoachingCue{(cue::CadenceCueMissed{85, 95, 76})});
  player.tick(player_fresh(100, 104), std::nullopt, 0);
  EXPECT_EQ(player.view().coaching, CoachingCue{(cue::CadenceCueMissed{85, 95, 104})});
  player.tick(player_fresh(100, 103), std::nullopt, 0);
  EXPECT_EQ(player.view().coaching, CoachingCue{cue::None{}});

  // The text starts at 2 s, which is tick 40, and shows for 100 ticks: it is still there at tick
  // 139 and gone at 140.
  play(player, 40, player_fresh(100, 90));
  EXPECT_EQ(player.view().coaching, CoachingCue{cue::BlockCue{"Spin up"}});
  play(player, 99, player_fresh(100, 90));
  EXPECT_EQ(player.view().coaching, CoachingCue{cue::BlockCue{"Spin up"}});
  play(player, 1, player_fresh(100, 90));
  EXPECT_EQ(player.view().coaching, CoachingCue{cue::None{}});

  // The next block is twice as hard: a countdown for the last 5 s.
  play(player, 359, player_fresh(100, 90));
  EXPECT_EQ(player.view().coaching, CoachingCue{cue::None{}});
  play(player, 1, player_fresh(100, 90));
  EXPECT_EQ(player.view().coaching, CoachingCue{(cue::Countdown{5, 200})});
  play(player, 81, player_fresh(100, 90));
  EXPECT_EQ(player.view().coaching, CoachingCue{(cue::Countdown{0, 200})});

  // 1000 to 1020 is no change worth counting down to.
  play(player, 19 + 500, player_fresh(200, 90));
  EXPECT_EQ(player.view().block_index, 1U);
  EXPECT_EQ(player.view().block_time_left_ticks, 100U);
  EXPECT_EQ(player.view().coaching, CoachingCue{cue::None{}});
}

TEST(WorkoutPlayer, CuesOfADistanceBlockShowFor50Metres) {
  WorkoutBlock block = distance_block(500, 600, 600);
  block.cues.push_back({"Bridge ahead", 100});
  auto player = player_of({block});
  player.tick(player_fresh(100), 0.0, 1);
  // Shown from 100 m, the text is still there at 149.9 m and gone at 150 m, so the end of the 50 m
  // is not included.
  player.tick(player_fresh(100), 100.0, 1);
  EXPECT_EQ(player.view().coaching, CoachingCue{cue::BlockCue{"Bridge ahead"}});
  player.tick(player_fresh(100), 149.9, 1);
  EXPECT_EQ(player.view().coaching, CoachingCue{cue::BlockCue{"Bridge ahead"}});
  player.tick(player_fresh(100), 150.0, 1);
  EXPECT_EQ(player.view().coaching, CoachingCue{cue::None{}});
}

TEST(WorkoutPlayer, UnderTheTargetWithErgOffForSixSeconds) {
  auto player = player_of({steady(600, 1000)}, 200);
  player.apply_control(control(WorkoutControl::Kind::toggle_erg));
  play(player, 119, player_fresh(100));
  EXPECT_EQ(player.view().coaching, CoachingCue{cue::None{}});
  // The 120th tick in a row brings the message. A single tick at 200 W clears it, although the
  // three-second average is still near 100 W.
  play(player, 1, player_fresh(100));
  EXPECT_EQ(player.view().coaching, CoachingCue{cue::UnderTargetErgOff{200}});
  play(player, 1, player_fresh(200));
  EXPECT_EQ(player.view().coaching, CoachingCue{cue::None{}});
}

TEST(WorkoutPlayer, TheViewDescribesTheBlockAndTheNext) {
  auto player =
      player_of({in_set(with_cadence(steady(60, 500), 85, 95), 1, 3, true), steady(30, 1000), distance_block(800, 500, 500)},
                200);
  // The view is filled before the first tick, commanded watts included. Time in target has no
  // value until a tick has been judged, which keeps it apart from a real 0.
  WorkoutState state = player.view();
  EXPECT_EQ(state.total_ticks, std::nullopt);  // a distance block
  EXPECT_EQ(state.block_time_left_ticks, 1200U);
  EXPECT_EQ(state.target_w, 100);
  EXPECT_EQ(state.zone, 0);
  EXPECT_EQ(state.set_position, (SetPosition{1, 3, SetPart::on}));
  EXPECT_EQ(state.cadence_cue, (CadenceCue{85, 95}));
  EXPECT_EQ(state.next_target_w, 200);
  EXPECT_EQ(state.next_duration_ticks, 600U);
  EXPECT_EQ(state.next_distance_m, std::nullopt);
  EXPECT_EQ(state.time_in_target_permille, std::nullopt);
  EXPECT_EQ(state.erg, ErgState::in_force);
  EXPECT_EQ(state.commanded_watts, 100);
  EXPECT_EQ(state.ftp_test, std::nullopt);

  play(player, 100, player_fresh(100));  // a fifth of the block, at most 5 s, settles
  // After k of these ticks the average is 100 − 1.5k W, so it is 91 W at k = 6 and 89.5 W at k =
  // 7. 6 of 60 judged ticks make 100 permille.
  play(player, 60, player_fresh(10));
  state = player.view();
  // Only the first 6 ticks at 10 W keep the 3 s average at 90 W or more.
  EXPECT_EQ(player.tallies().back().judged_ticks, 60U);
  EXPECT_EQ(player.tallies().back().in_target_ticks, 6U);
  EXPECT_EQ(state.time_in_target_permille, 100);
  EXPECT_EQ(state.band, Band::below);

  // 160 ticks are played, so 1040 would only finish the first block; the extra one enters the
  // second and moves the "next" fields on to the distance block.
  play(player, 1041, player_fresh(100));
  state = player.view();
  EXPECT_EQ(state.block_index, 1U);
  EXPECT_EQ(state.next_distance_m, 800U);
  EXPECT_EQ(state.next_duration_ticks, std::nullopt);
  EXPECT_EQ(state.next_target_w, 100);

  auto timed = player_of({steady(60, 500), free_ride(30)});
  EXPECT_EQ(timed.view().total_ticks, 1800U);
  EXPECT_EQ(timed.view().next_target_w, std::nullopt);
}

}  // namespace
}  // namespace kestrun::workout
