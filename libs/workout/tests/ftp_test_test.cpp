// The ramp test's shape check, its tracker and outcome, its view inside the
// player and its plan.
#include "kestrun/workout/ftp_test.hpp"

#include <gtest/gtest.h>

#include "block_fixtures.hpp"
#include "kestrun/testing/record_cases.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/workout/player.hpp"

namespace kestrun::workout {
namespace {

using namespace fixtures;

// Exercises the ramp test at three levels: the shape check and plan on a plain Workout, the
// tracker fed with hand-made samples, and a whole WorkoutPlayer ridden tick by tick. The ride
// tests create a player at 250 W FTP, bring it to a chosen step, feed it readings, and then
// compare view() and ramp_test_outcome(). That outcome is what ftp_test_outcome() turns into the
// JSON checked near the end.
constexpr std::uint64_t WARM_UP_TICKS = 6000;
// Twenty ticks make a second, so a 60 s step is 1200 ticks and the 300 s warm-up is 6000.
constexpr std::uint64_t STEP_TICKS = 1200;
// A block index, not a time: the warm-up is block 0, the steps are blocks 1 to 40, and the
// cool-down follows.
constexpr std::uint64_t COOL_DOWN = 41;

PlayerReading fresh(std::uint16_t power_w, std::uint8_t cadence_rpm = 90) {
  return {power_w, cadence_rpm, Freshness::fresh};
}

WorkoutPlayer ramp_player(bool erg_unavailable = false) {
  // At 250 W FTP a rise of 60 permille is 15 W, so the steps run 140 W, 155 W, 170 W and so on.
  // The last argument makes this an FTP test; with false the same workout gives no ramp outcome.
  return WorkoutPlayer::create(ramp_test_workout(), 250, erg_unavailable, true);
}

// Rides `ticks` ticks one at a time, holding the target as ERG would.
void ride_on_target(WorkoutPlayer& player, std::uint64_t ticks, std::uint8_t cadence_rpm = 90) {
  // The target is read before each tick, so the ticks cannot be batched. It also means the first
  // tick of a new step is still ridden at the previous step's power, which shows up in the
  // expected means below.
  for (std::uint64_t i = 0; i < ticks; ++i) {
    player.tick(fresh(player.view().target_w.value_or(0), cadence_rpm), std::nullopt, 1);
  }
}

void ride(WorkoutPlayer& player, std::uint64_t ticks, PlayerReading reading) {
  // The reading is constant, so ticks go in tens and the remainder in one call. The count is
  // unsigned, and stopping below 10 keeps the subtraction from wrapping.
  for (; ticks >= 10; ticks -= 10) player.tick(reading, std::nullopt, 10);
  if (ticks > 0) player.tick(reading, std::nullopt, static_cast<std::uint32_t>(ticks));
}

void skip_warm_up(WorkoutPlayer& player) {
  // The skip takes effect at once, without a tick. The assertion leaves only this helper when it
  // fails, not the test that called it.
  player.apply_control({WorkoutControl::Kind::skip_block, 0});
  ASSERT_EQ(player.view().block_index, 1U);
}

RampSample sample(std::uint64_t block, std::uint16_t target_w, std::uint16_t power_w) {
  return {block, target_w, fresh(power_w), true};
}

// One minute on block 1 at `power_w` against `target_w`, then the ride ends.
RampOutcome one_minute(std::uint16_t target_w, std::uint16_t power_w) {
  auto tracker = RampTracker::for_block_count(42);
  // 1200 samples fill exactly one 60 s window, the least that gives a best minute. No sample may
  // make step() report anything on the way.
  for (int i = 0; i < 1200; ++i) EXPECT_FALSE(tracker.step(sample(1, target_w, power_w)));
  return tracker.outcome();
}

TEST(CheckRampTest, TheShippedShapePasses) {
  EXPECT_TRUE(check_ramp_test(ramp_test_workout()));
  // The end blocks here are a 10 s free ride and a 5 s maximum effort, so the check leaves their
  // length and target open and judges the blocks between them.
  EXPECT_TRUE(check_ramp_test(workout_of({free_ride(10), steady(60, 500), max_effort(5)})));
}

TEST(CheckRampTest, TheFirstFailureInBlockOrderWins) {
  using Kind = RampTestError::Kind;
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(Workout&);
    RampTestError error;
  };
  const Case cases[] = {
      {"an FTP override", [](Workout& w) { w.ftp_override_w = 250; }, {Kind::FtpOverridePresent, 0}},
      {"two blocks", [](Workout& w) { w.blocks.resize(2); }, {Kind::NoRampBlocks, 0}},
      {"a 61 s step", [](Workout& w) { w.blocks[5].length = 61; }, {Kind::WrongDuration, 5}},
      {"a ramping step", [](Workout& w) { w.blocks[1] = power_block(60, 560, 600); }, {Kind::NotSteadyPower, 1}},
      {"a free step", [](Workout& w) { w.blocks[3] = free_ride(60); }, {Kind::NotSteadyPower, 3}},
      {"a step by distance", [](Workout& w) { w.blocks[4].kind = BlockKind::distance; }, {Kind::WrongDuration, 4}},
      {"a step 61 higher", [](Workout& w) { w.blocks[7] = steady(60, 921); }, {Kind::WrongStep, 7}},
      {"a step lower", [](Workout& w) { w.blocks[2] = steady(60, 500); }, {Kind::WrongStep, 2}},
      {"the override before the steps",
       [](Workout& w) {
         // Two faults at once: the override is reported, not the 30 s step, so the workout-wide
         // check comes before the steps.
         w.ftp_override_w = 200;
         w.blocks[1].length = 30;
       },
       {Kind::FtpOverridePresent, 0}},
  };
  for (const auto& c : cases) {
    // Each case starts from an unchanged ramp, because change() edits the workout in place. For
    // example, block 7 should hold 500 + 60 * 7 = 920 permille, so 921 is a rise of 61 from block
    // 6.
    Workout workout = ramp_test_workout();
    c.change(workout);
    const auto checked = check_ramp_test(workout);
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error(), c.error) << c.what;
  }
}

TEST(CheckRampTest, ErrorsNameTheVariantAndBlock) {
  using Kind = RampTestError::Kind;
  EXPECT_EQ((RampTestError{Kind::FtpOverridePresent, 0}).text(), "FtpOverridePresent");
  EXPECT_EQ((RampTestError{Kind::NoRampBlocks, 0}).text(), "NoRampBlocks");
  EXPECT_EQ((RampTestError{Kind::NotSteadyPower, 3}).text(), "NotSteadyPower { block_index: 3 }");
  EXPECT_EQ((RampTestError{Kind::WrongDuration, 5}).text(), "WrongDuration { block_index: 5 }");
  EXPECT_EQ((RampTestError{Kind::WrongStep, 40}).text(), "WrongStep { block_index: 40 }");
}

TEST(RampTestPlan, ThePlanEndsWithTheFirstStepAbove133Percent) {
  const auto plan = ramp_plan_blocks(ramp_test_workout());
  // Step 13 is 1280 permille and step 14 is 1340, the first above 1330. The plan is therefore the
  // warm-up, 14 steps and the cool-down, which last 300 + 14 * 60 + 300 = 1440 s.
  ASSERT_EQ(plan.size(), 16U);
  EXPECT_EQ(plan.front(), power_block(300, 400, 500));
  EXPECT_EQ(plan[14], steady(60, 1340));
  EXPECT_EQ(plan.back(), power_block(300, 500, 350));
  EXPECT_EQ(ramp_test_plan(ramp_test_workout()), (WorkoutSummary{1440, 903, 33, true}));
}

TEST(RampTestPlan, ShortAndLowWorkouts) {
  // No step here passes 1330 permille, so nothing is cut and the plan equals the workout.
  const auto low = workout_of({steady(300, 500), steady(60, 600), steady(60, 660), steady(300, 400)});
  EXPECT_EQ(ramp_plan_blocks(low), low.blocks);
  const auto two = workout_of({steady(300, 500), steady(300, 400)});
  EXPECT_EQ(ramp_plan_blocks(two), two.blocks);
  // A lone block is both ends of the plan and counts once.
  const auto one = workout_of({steady(300, 500)});
  EXPECT_EQ(ramp_plan_blocks(one), one.blocks);
  EXPECT_EQ(ramp_test_plan(one).duration_s, 300U);
  EXPECT_TRUE(ramp_plan_blocks(workout_of({})).empty());
  EXPECT_EQ(ramp_test_plan(workout_of({})), (WorkoutSummary{0, 0, 0, true}));
}

TEST(RampOutcome, FtpIsThreeQuartersOfTheBestMinuteRoundedHalfUp) {
  // The first value is 0.75 times the second: 300 W gives 225, and 301 W gives 225.75, which
  // rounds to 226. The step count is 0 because the ride ends before block 1 has been left for
  // another.
  EXPECT_EQ(one_minute(300, 300), (RampOutcome{RampValid{225, 300, 60, 0, 300, RampEnd::ride_ended}}));
  EXPECT_EQ(one_minute(301, 301), (RampOutcome{RampValid{226, 301, 60, 0, 301, RampEnd::ride_ended}}));
}

TEST(RampOutcome, ABestMinuteFarAboveTheHighestTargetIsAPowerSpike) {
  // 280 W is 30 W and 12 % over the target, which is a spike. 270 W is 20 W over but only 8 %, so
  // it stands, and 202.5 rounds up to 203.
  EXPECT_EQ(one_minute(250, 280), (RampOutcome{RampInvalid{RampInvalidReason::power_spike}}));
  EXPECT_EQ(one_minute(250, 270), (RampOutcome{RampValid{203, 270, 60, 0, 250, RampEnd::ride_ended}}));
  // Both tests must fail: 16 W over a 100 W target is 116 %, but not 15 W over.
  EXPECT_EQ(one_minute(100, 115), (RampOutcome{RampValid{86, 115, 60, 0, 100, RampEnd::ride_ended}}));
  EXPECT_EQ(one_minute(100, 116), (RampOutcome{RampInvalid{RampInvalidReason::power_spike}}));
}

TEST(RampOutcome, AnFtpOutside50To1000WIsOutOfRange) {
  // The limits apply to the rounded FTP: 65 W gives 49 and fails, while 66 W gives 49.5, rounds to
  // 50 and passes. At the top, 1333 W gives 1000 and 1334 W gives 1001. The targets lie above the
  // ridden power so that the spike check stays out of the way.
  EXPECT_EQ(one_minute(70, 65), (RampOutcome{RampInvalid{RampInvalidReason::out_of_range}}));
  EXPECT_EQ(one_minute(70, 66), (RampOutcome{RampValid{50, 66, 60, 0, 70, RampEnd::ride_ended}}));
  EXPECT_EQ(one_minute(1400, 1333), (RampOutcome{RampValid{1000, 1333, 60, 0, 1400, RampEnd::ride_ended}}));
  EXPECT_EQ(one_minute(1400, 1334), (RampOutcome{RampInvalid{RampInvalidReason::out_of_range}}));
}

TEST(RampOutcome, TheBestMinuteIsTheHighestOfAllFullWindows) {
  auto tracker = RampTracker::for_block_count(42);
  for (int i = 0; i < 1200; ++i) tracker.step(sample(1, 300, 300));
  for (int i = 0; i < 600; ++i) tracker.step(sample(1, 300, 100));
  // The sum is in watts times ticks: 1200 * 300 = 360000. After the 600 weaker ticks the latest
  // window holds only 240000, and the best one must not drop with it.
  EXPECT_EQ(tracker.best_sum(), 360000U);
  EXPECT_EQ(tracker.ramp_ticks(), 1800U);
}

TEST(RampOutcome, NothingWithoutTheRamp) {
  auto tracker = RampTracker::for_block_count(42);
  // Block 0 is the warm-up, so its samples do not count as ramp.
  tracker.step(sample(0, 100, 100));
  EXPECT_EQ(tracker.outcome(), RampOutcome{});
  auto player = WorkoutPlayer::create(ramp_test_workout(), 250, false, false);
  EXPECT_EQ(ramp_test_outcome(player), RampOutcome{});
  auto ramp = ramp_player();
  ride_on_target(ramp, 100);
  EXPECT_EQ(ramp_test_outcome(ramp), RampOutcome{});
}

TEST(RampOutcome, StoppingDuringStep12EndsTheRampWith11Steps) {
  auto player = ramp_player();
  // This stops halfway through step 12, with 11 steps completed.
  ride_on_target(player, WARM_UP_TICKS + 11 * STEP_TICKS + 600);
  ASSERT_EQ(player.view().block_index, 12U);
  ASSERT_EQ(player.view().ftp_test->ramp_block, 12);

  // Losing the live reading ends the ramp on this very tick: the player asks the trainer for
  // nothing and moves straight to the cool-down.
  EXPECT_EQ(player.tick({0, 0, Freshness::no_live_reading}, std::nullopt, 1), WorkoutDemand::none());
  const WorkoutState state = player.view();
  EXPECT_EQ(state.block_index, COOL_DOWN);
  EXPECT_EQ(state.coaching, CoachingCue{cue::RampEnded{RampEnd::stopped}});
  EXPECT_EQ(state.ftp_test->ended, RampEnd::stopped);
  // The best minute: 601 ticks at step 11's 290 W (the first tick of step
  // 12 still rode it) and 599 at step 12's 305 W.
  const RampOutcome stopped{RampValid{223, 297, 60, 11, 305, RampEnd::stopped}};
  EXPECT_EQ(ramp_test_outcome(player), stopped);
  // Riding on through the cool-down must not change an outcome once the ramp has ended.
  ride_on_target(player, 100);
  EXPECT_EQ(ramp_test_outcome(player), stopped);
}

TEST(RampOutcome, FiftyNineSecondsOfRampIsTooShortWhateverThePower) {
  auto player = ramp_player();
  skip_warm_up(player);
  // 1180 ticks are 59 s. 400 W is far above the first step's 140 W target, yet the result is
  // too_short and not a spike.
  ride(player, 1180, fresh(400));
  player.apply_control({WorkoutControl::Kind::end_effort, 0});
  // end_effort is acted on at the next tick, so one more is needed before the block changes.
  ride(player, 1, fresh(400));
  EXPECT_EQ(player.view().block_index, COOL_DOWN);
  EXPECT_EQ(player.view().ftp_test->ended, RampEnd::done);
  EXPECT_EQ(ramp_test_outcome(player), RampOutcome{RampInvalid{RampInvalidReason::too_short}});
}

TEST(RampOutcome, PassingTheLastStepRunsOut) {
  auto player = ramp_player();
  ride(player, WARM_UP_TICKS + 40 * STEP_TICKS + 1, fresh(200));
  EXPECT_EQ(player.view().block_index, COOL_DOWN);
  // Running out of steps is an end state of the tracker but has no RampEnd value, so the view
  // still shows no end.
  EXPECT_EQ(player.ramp_tracker()->end_state(), RampEndState::ran_out);
  EXPECT_EQ(player.view().ftp_test->ended, std::nullopt);
  EXPECT_EQ(ramp_test_outcome(player), RampOutcome{RampInvalid{RampInvalidReason::ran_out}});
}

TEST(RampOutcome, TheWaysARampEnds) {
  struct Case {
    const char* what;
    void (*end)(WorkoutPlayer&);
    RampOutcome outcome;
  };
  const Case cases[] = {
      {"a trainer that cannot hold a power",
       [](WorkoutPlayer& p) {
         // Like end_effort, the lost ERG shows in the ramp only at the next tick.
         p.set_erg_unavailable(true);
         ride(p, 1, fresh(150));
       },
       RampInvalid{RampInvalidReason::erg_lost}},
      {"a silent trainer",
       [](WorkoutPlayer& p) {
         // More than a full minute has been ridden by now, but a silent trainer still makes the
         // result invalid.
         ride_on_target(p, 1300);
         p.tick({150, 90, Freshness::silent}, std::nullopt, 1);
       },
       RampInvalid{RampInvalidReason::trainer_silent}},
      {"a cadence below 50 for 60 ticks",
       [](WorkoutPlayer& p) {
         ride_on_target(p, 1200);
         // 59 low ticks leave the rider on step 2 and the 60th ends the ramp. The best minute
         // mixes about 1140 ticks at 140 W with the rest at 155 W, a mean of 141 W, and 0.75 of
         // that rounds to 106.
         ride_on_target(p, 59, 49);
         EXPECT_EQ(p.view().block_index, 2U);
         ride_on_target(p, 1, 49);
       },
       RampValid{106, 141, 60, 1, 155, RampEnd::cadence_collapse}},
      {"the rider's end",
       [](WorkoutPlayer& p) {
         ride_on_target(p, 1300);
         p.apply_control({WorkoutControl::Kind::end_effort, 0});
         ride_on_target(p, 1);
       },
       RampValid{106, 141, 60, 1, 155, RampEnd::done}},
  };
  for (const auto& c : cases) {
    auto player = ramp_player();
    skip_warm_up(player);
    c.end(player);
    // Every case, valid or not, must lead to the cool-down.
    EXPECT_EQ(player.view().block_index, COOL_DOWN) << c.what;
    EXPECT_EQ(ramp_test_outcome(player), c.outcome) << c.what;
  }
}

TEST(RampOutcome, ARideEndingDuringStep20IsValid) {
  auto player = ramp_player();
  skip_warm_up(player);
  ride_on_target(player, 19 * STEP_TICKS + 300);
  ASSERT_EQ(player.view().block_index, 20U);
  // The ramp is still running here. Asking for the outcome mid-ramp answers as if the ride ended
  // now, while the view goes on showing no end.
  const auto outcome = ramp_test_outcome(player);
  ASSERT_TRUE(std::holds_alternative<RampValid>(outcome));
  EXPECT_EQ(std::get<RampValid>(outcome).end, RampEnd::ride_ended);
  EXPECT_EQ(std::get<RampValid>(outcome).ramp_blocks, 19);
  EXPECT_EQ(std::get<RampValid>(outcome).highest_target_w, 425);  // 1700 permille
  EXPECT_EQ(player.view().ftp_test->ended, std::nullopt);
}

TEST(RampTestView, ShowsFourteenStepsOrTheCurrentPlusThree) {
  auto player = ramp_player();
  WorkoutState state = player.view();
  EXPECT_EQ(state.total_ticks, std::nullopt);
  ASSERT_TRUE(state.ftp_test);
  // 28800 ticks are the 1440 s of the 14-step plan.
  EXPECT_EQ(*state.ftp_test, (RampTestView{std::nullopt, 14, 28800, true, false, std::nullopt}));

  skip_warm_up(player);
  ride_on_target(player, 10 * STEP_TICKS + 1);
  // On step 11 the current step plus three is 14, no more than the planned count. Step 12 raises
  // it to 15, which adds a minute: 300 + 15 * 60 + 300 = 1500 s, or 30000 ticks.
  EXPECT_EQ(*player.view().ftp_test, (RampTestView{11, 14, 28800, false, true, std::nullopt}));
  ride_on_target(player, STEP_TICKS);
  EXPECT_EQ(*player.view().ftp_test, (RampTestView{12, 15, 30000, false, true, std::nullopt}));
}

TEST(RampTestView, CoachingBeforeAndDuringTheRamp) {
  auto player = ramp_player();
  // 401 ticks before the ramp is one tick too early for the cue. At 400 ticks, 20 s are left and
  // the cue names the first step's 140 W.
  ride_on_target(player, WARM_UP_TICKS - 401);
  EXPECT_EQ(player.view().coaching, CoachingCue{cue::None{}});
  ride_on_target(player, 1);
  EXPECT_EQ(player.view().coaching, CoachingCue{(cue::RampStartsIn{20, 140})});
  // This lands 100 ticks before the end of step 1, so the countdown shows 5 s and the next step's
  // 155 W.
  ride_on_target(player, 400 + STEP_TICKS - 100);
  EXPECT_EQ(player.view().block_index, 1U);
  EXPECT_EQ(player.view().coaching, CoachingCue{(cue::Countdown{5, 155})});
}

TEST(RampTestView, ErgAndIntensityAreFixedAndStepsCannotBeSkipped) {
  using Kind = WorkoutControl::Kind;
  auto player = ramp_player();
  ride_on_target(player, 10);
  player.apply_control({Kind::end_effort, 0});  // not in the ramp: nothing
  for (const auto kind : {Kind::toggle_erg, Kind::step_intensity, Kind::accept_easier}) {
    player.apply_control({kind, 4});
  }
  EXPECT_EQ(player.view().erg, ErgState::in_force);
  EXPECT_EQ(player.view().intensity_percent, 100);
  skip_warm_up(player);
  player.apply_control({Kind::skip_block, 0});
  EXPECT_EQ(player.view().block_index, 1U);
  // 1300 ticks from the start of step 1 end 100 ticks into step 2. A remembered end_effort would
  // have led to the cool-down instead.
  ride_on_target(player, 1300);
  EXPECT_EQ(player.view().block_index, 2U);  // the early end_effort was not kept

  // No cadence hold on a step: ERG keeps the target.
  EXPECT_EQ(player.tick(fresh(155, 40), std::nullopt, 10), WorkoutDemand::erg(155));
  // With the tick call above this makes 50 ticks at 40 rpm, short of the 60 that would end the
  // ramp.
  for (int i = 0; i < 4; ++i) player.tick(fresh(155, 40), std::nullopt, 10);
  EXPECT_EQ(player.tick(fresh(155, 90), std::nullopt, 1), WorkoutDemand::erg(155));
  EXPECT_FALSE(player.view().easier_offered);
}

TEST(FtpTestOutcome, WritesTheTagFirstAndOnlyItsVariantsKeys) {
  const RampOutcome valid = RampValid{263, 350, 60, 17, 375, RampEnd::cadence_collapse};
  const RampOutcome invalid = RampInvalid{RampInvalidReason::power_spike};
  EXPECT_EQ(wire::to_json_text(ftp_test_outcome(valid)),
            R"({"kind":"valid","protocol":"ramp","ftp_w":263,"effort":{"mean_w":350,"over_s":60},)"
            R"("detail":{"kind":"ramp","ramp_blocks":17,"highest_target_w":375,"end":"cadence_collapse"}})");
  EXPECT_EQ(wire::to_json_text(ftp_test_outcome(invalid)),
            R"({"kind":"invalid","protocol":"ramp","reason":"power_spike"})");
  // Without a ramp there is no outcome to send, and the empty optional is written as JSON null.
  EXPECT_EQ(ftp_test_outcome(RampOutcome{}), std::nullopt);
  EXPECT_EQ(wire::to_json_text(ftp_test_outcome(RampOutcome{})), "null");
}

TEST(FtpTestOutcome, WordsOfEndsAndReasons) {
  EXPECT_EQ(ramp_end_word(RampEnd::ride_ended), "ride_ended");
  EXPECT_EQ(ramp_invalid_reason_word(RampInvalidReason::out_of_range), "out_of_range");
  EXPECT_EQ(ramp_invalid_reason_word(RampInvalidReason::too_short), "too_short");
}

TEST(FtpOfferWire, ReadsAWordOrAOneKeyObject) {
  // Each pair holds the input and then either the value as written back or the error text. The
  // object form with null reads as the same value as the bare word and is written back as the
  // word.
  kestrun::testing::expect_reads<FtpOfferWire>({
      {R"("used")", R"("used")"},
      {R"({"kept":null})", R"("kept")"},
      {R"("Used")", "unknown variant `Used`, expected `used` or `kept`"},
      {R"({"used":null,"kept":null})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"kept":1})", "invalid type: integer `1`, expected unit"},
      {"true", "invalid type: boolean `true`, expected string or map"},
  });
}

}  // namespace
}  // namespace kestrun::workout
