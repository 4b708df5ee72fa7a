// The snapshot step without sockets: the answer frames, rider caches,
// distance over laps, heart rate ageing, the sampling clock (plain,
// towed, first movement), commands, the workout's inputs and the demand
// through the throttle.
#include "kestrun/client/ride/core/core_step.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core_doubles.hpp"
#include "kestrun/runtime/log.hpp"

namespace kestrun::client {
namespace {

using namespace testing;

// Feeds the ride core one server snapshot at a time through StepRig and checks what comes out:
// frames in the sink, one view per answered snapshot, and the state that lives on between ticks.
// Readings, commands, heart rate and the go flag are set first and are taken up by the next
// snapshot, so a test arranges, calls at(), then looks at views.back(). The ride clock runs at 20
// ticks a second, which is how tick numbers turn into sample seconds and durations. Because state
// carries over, a test builds a second rig where it needs a fresh ride. build_report turns the
// same state into the final report.
std::vector<std::uint32_t> sample_seconds(const CoreState& state) {
  std::vector<std::uint32_t> out;
  for (const auto& sample : state.samples) out.push_back(sample.t_s);
  return out;
}

// The default cadence counts as pedalling; a test that wants a rider who has stopped passes a
// cadence of 0.
TrainerReading pedalling(std::uint16_t power_w, std::uint8_t cadence_rpm = 90) {
  TrainerReading reading;
  reading.power_w = power_w;
  reading.cadence_rpm = cadence_rpm;
  return reading;
}

TEST(SnapshotStep, AnswersGoUntilWrittenAndCountsInputs) {
  StepRig rig;
  rig.reading(pedalling(210, 88));
  rig.at(1);
  rig.at(2);
  note_go_written(*rig.state);
  rig.at(3);
  // Ticks 1 and 2 each carry a Go, and tick 3 does not because note_go_written came before it.
  // Inputs are not affected and go out on all three.
  EXPECT_EQ(rig.sink.count(OutgoingFrame::Go), 2U);
  EXPECT_EQ(rig.sink.input_ticks(), (std::vector<std::uint64_t>{1, 2, 3}));
  const auto& last = std::get<protocol::Input>(rig.sink.frames.back().second);
  EXPECT_EQ(last.power_w, 210);
  EXPECT_EQ(last.cadence_rpm, 88);
  EXPECT_EQ(rig.state->inputs_sent, 3U);
  EXPECT_EQ(rig.views.size(), 3U);
}

TEST(SnapshotStep, ASnapshotWithoutTheOwnRiderOnlyResetsTheWatchdog) {
  StepRig rig;
  rig.at(1);
  const auto frames = rig.sink.frames.size();
  const auto answer = rig.snapshot(snapshot_of(2, {rider_at(7, 10.0)}));
  EXPECT_FALSE(answer.listed);
  EXPECT_FALSE(answer.demand.has_value());
  EXPECT_EQ(rig.sink.frames.size(), frames);
  EXPECT_EQ(rig.views.size(), 1U);
  // The snapshot gets no frame, no view and no demand, yet it still proves that the server is
  // alive, so its time is recorded.
  EXPECT_EQ(rig.state->last_snapshot, rig.now);
}

TEST(SnapshotStep, NamesStayCachedUntilTheRiderIsAbsentOnce) {
  StepRig rig;
  auto named = rider_at(7, 10.0);
  named.name = "Bo";
  named.ftp_w = 200;
  named.power_w = 300;  // 1500 permille: zone 5
  rig.snapshot(snapshot_of(1, {rider_at(OWN_ID, 0.0), named}));
  // This time rider 7 comes without name, FTP or power. Name and FTP are filled in from the cache,
  // but power is taken from the snapshot, so the zone drops from 5 to 0.
  rig.snapshot(snapshot_of(2, {rider_at(OWN_ID, 0.0), rider_at(7, 11.0)}));
  EXPECT_EQ(rig.views.back().names.at(7), "Bo");
  EXPECT_EQ(rig.views.back().zones.at(7), 0) << "the cached FTP gives the zone of the power now (0 W)";
  rig.snapshot(snapshot_of(3, {rider_at(OWN_ID, 0.0)}));
  EXPECT_FALSE(rig.views.back().names.contains(7));
  rig.snapshot(snapshot_of(4, {rider_at(OWN_ID, 0.0), rider_at(7, 12.0)}));
  EXPECT_FALSE(rig.views.back().names.contains(7)) << "a returning rider starts with an empty cache";
  EXPECT_FALSE(rig.views.back().zones.contains(7)) << "no FTP, no zone";
  // Views are kept from the first tick on, so front() is still the one where rider 7 rode 300 W on
  // an FTP of 200 W.
  EXPECT_EQ(rig.views.front().zones.at(7), 5);
  // The own rider's zone comes from its power and the rider's FTP (250 W).
  EXPECT_EQ(rig.views.back().zones.at(OWN_ID), 0);
}

// The first position is only a baseline, and later ones add their difference to it. On a loop, a
// drop of more than half the length is taken as crossing the line: 990 to 10 is -980, plus 1000
// gives 20. A drop from 600 to 400 is only 200, so it counts as riding backwards.
TEST(SnapshotStep, DistanceRiddenCountsLapsOfALoop) {
  StepRig rig;
  rig.at(1, 980.0);
  rig.at(2, 990.0);
  EXPECT_DOUBLE_EQ(rig.views.back().distance_ridden_m, 10.0);
  rig.at(3, 10.0);
  EXPECT_DOUBLE_EQ(rig.views.back().distance_ridden_m, 30.0) << "990 to 10 m on 1000 m adds 20 m";

  StepRig back;
  back.at(1, 600.0);
  back.at(2, 400.0);
  EXPECT_DOUBLE_EQ(back.views.back().distance_ridden_m, -200.0) << "a drop under half the loop is no lap";

  StepRig open({.route = loop_route(1000.0, false)});
  open.at(1, 990.0);
  open.at(2, 10.0);
  // The same jump as on the loop, but an open route has no line to cross, so the plain difference
  // of -980 m stands.
  EXPECT_DOUBLE_EQ(open.views.back().distance_ridden_m, -980.0);

  StepRig waiting({.go_at_start = false});
  waiting.at(1, 500.0);
  EXPECT_DOUBLE_EQ(waiting.views.back().distance_ridden_m, 0.0) << "nothing is ridden before the start";
}

TEST(SnapshotStep, HeartRateIsShownFor99TicksAndOnlyWithAMonitor) {
  StepRig rig;
  rig.heart_rate.monitor.send(1);
  rig.heart_rate.readings.send(hardware::HeartRateReading{142});
  // The age of a reading counts from the tick that takes it up, here 100, not from tick 0. It is
  // still shown at 199, 99 ticks later, and gone at 200, which is 5 s.
  rig.at(100);
  EXPECT_EQ(rig.views.back().heart_rate_bpm, 142);
  EXPECT_TRUE(rig.views.back().heart_rate_monitor_paired);
  rig.at(199);
  EXPECT_EQ(rig.views.back().heart_rate_bpm, 142);
  rig.at(200);
  EXPECT_EQ(rig.views.back().heart_rate_bpm, std::nullopt);
  // Tick 200 is a whole second and so takes a sample, which must not carry the expired rate
  // either.
  EXPECT_EQ(rig.state->samples.back().heart_rate_bpm, std::nullopt);

  // Readings that arrive without a paired monitor are not shown.
  rig.heart_rate.monitor.send(NO_HEART_RATE_MONITOR);
  rig.heart_rate.readings.send(hardware::HeartRateReading{150});
  rig.at(201);
  EXPECT_EQ(rig.views.back().heart_rate_bpm, std::nullopt);
  EXPECT_FALSE(rig.views.back().heart_rate_monitor_paired);

  // An empty reading replaces the rate with none.
  rig.heart_rate.monitor.send(1);
  rig.heart_rate.readings.send(hardware::HeartRateReading{std::nullopt});
  rig.at(202);
  EXPECT_EQ(rig.views.back().heart_rate_bpm, std::nullopt);
}

TEST(SnapshotStep, SamplesFallOnWholeSecondsOfTheRideClock) {
  StepRig rig;
  rig.reading(pedalling(200));
  for (std::uint64_t tick : {19, 20, 39, 61, 79, 80}) rig.at(tick, static_cast<double>(tick));
  // A sample is taken when a snapshot reaches or passes a whole second, 20 ticks apart. 19 is too
  // early, 20 gives second 1, 39 is still in it, 61 has passed 60 and gives 3, 79 adds nothing and
  // 80 gives 4. Second 2 had no snapshot and is left out, not filled in.
  EXPECT_EQ(sample_seconds(*rig.state), (std::vector<std::uint32_t>{1, 3, 4}));
  EXPECT_EQ(rig.state->samples.front().power_w, 200);
  EXPECT_DOUBLE_EQ(rig.state->samples.front().route_distance_m, 20.0);
  EXPECT_EQ(rig.views.back().average_power_w, 200);

  // The average of the samples is rounded half away from zero.
  StepRig mixed;
  mixed.reading(pedalling(100));
  mixed.at(0);
  mixed.reading(pedalling(101));
  mixed.at(20);
  EXPECT_EQ(mixed.views.back().average_power_w, 100) << "a snapshot's sample comes after its view";
  mixed.at(21);
  // Tick 21 takes no sample of its own; its view is the first to include the one from tick 20.
  // (100 + 101) / 2 is 100.5, shown as 101.
  EXPECT_EQ(mixed.views.back().average_power_w, 101);
  StepRig none;
  none.at(5);
  // Tick 5 reaches no whole second, so there is no sample and the average is absent instead of 0.
  EXPECT_EQ(none.views.back().average_power_w, std::nullopt);
}

TEST(SnapshotStep, ATowedStartSamplesFromGoWhileTheDurationCountsFromTheTowsEnd) {
  StepRig rig({.go_at_start = false});
  // Go is not yet given at tick 0, so this snapshot must not start the sampling clock.
  rig.snapshot(snapshot_of(0, {rider_at(OWN_ID, 0.0)}, 10));
  rig.go->send(true);
  for (std::uint64_t tick = 5; tick < 205; ++tick) rig.snapshot(snapshot_of(tick, {rider_at(OWN_ID, 0.0)}, 1));
  // Go has been seen since tick 5, but the last argument of snapshot_of is still above 0, and the
  // ride starts only once it reaches 0.
  EXPECT_FALSE(rig.state->started);
  for (std::uint64_t tick = 205; tick <= 305; ++tick) rig.snapshot(snapshot_of(tick, {rider_at(OWN_ID, 0.0)}, 0));
  const auto seconds = sample_seconds(*rig.state);
  ASSERT_FALSE(seconds.empty());
  EXPECT_EQ(seconds.front(), 0U);
  // Two clocks run from different ticks: samples count from go, (305 - 5) / 20 = 15, and the
  // duration from the start, (305 - 205) / 20 = 5.
  EXPECT_EQ(seconds.back(), 15U);
  EXPECT_EQ(rig.state->go_tick, 5U);
  EXPECT_EQ(rig.state->start_tick, 205U);
  EXPECT_EQ(build_report(*rig.state).duration_s, 5.0);
}

TEST(SnapshotStep, ClockModeStartsAtTheFirstMovement) {
  StepRig rig({.clock_from_first_move = true});
  rig.at(10, 0.0);
  rig.at(30, 0.0);
  EXPECT_TRUE(rig.state->samples.empty());
  rig.at(47, 0.5);
  rig.at(66, 2.0);
  rig.at(67, 2.0);
  // The first move, at tick 47, is second 0, and the standing ticks 10 and 30 leave no samples.
  // Tick 66 is 19 ticks on and too early; tick 67 is 20 ticks on and gives second 1.
  EXPECT_EQ(sample_seconds(*rig.state), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(rig.state->samples[1].distance_m, 2.0);
}

TEST(SnapshotStep, AGoFlagSetBeforeTheCoreStartedCountsFromTickZero) {
  StepRig early;  // go already true
  early.at(400);
  EXPECT_EQ(early.state->start_tick, 0U);
  // With the start at tick 0, the first snapshot at tick 400 is already 400 / 20 = 20 s into the
  // ride.
  EXPECT_EQ(sample_seconds(*early.state), (std::vector<std::uint32_t>{20}));

  StepRig late({.go_at_start = false});
  late.at(300);
  EXPECT_EQ(late.sink.count(OutgoingFrame::Go), 0U) << "no Go before the rider starts";
  late.go->send(true);
  late.at(400);
  // Here the flag was still false at tick 300, so the ride starts at the tick that first sees it
  // true and the samples begin at second 0.
  EXPECT_EQ(late.state->start_tick, 400U);
  EXPECT_EQ(late.sink.count(OutgoingFrame::Go), 1U);
  EXPECT_EQ(sample_seconds(*late.state), (std::vector<std::uint32_t>{0}));
}

TEST(SnapshotStep, CommandsTakeEffectAtTheNextSnapshot) {
  StepRig rig({.gearing = true});
  rig.at(1, 0.0, 6.0F);
  rig.commands->send(RideControl::ride_on(7));
  rig.commands->send(RideControl::ride_on(9));
  rig.commands->send(RideControl::shift_gear(hardware::Shift::Harder));
  rig.at(2, 0.0, 6.0F);
  ASSERT_GE(rig.sink.frames.size(), 3U);
  // Queued commands are handled before the input goes out, so the last three frames are the two
  // ride-ons in the order sent, then this tick's input.
  const auto n = rig.sink.frames.size();
  EXPECT_EQ(std::get<protocol::RideOn>(rig.sink.frames[n - 3].second).target, 7U);
  EXPECT_EQ(std::get<protocol::RideOn>(rig.sink.frames[n - 2].second).target, 9U);
  EXPECT_TRUE(std::holds_alternative<protocol::Input>(rig.sink.frames[n - 1].second));
  ASSERT_TRUE(rig.views.back().gears.has_value());
  // One shift up from the starting gear, 12.
  EXPECT_EQ(rig.views.back().gears->gear, 13);

  // Without gearing the difficulty counts and shifts are dropped.
  StepRig plain;
  plain.commands->send(RideControl::set_difficulty(0.5F));
  plain.commands->send(RideControl::shift_gear(hardware::Shift::Harder));
  plain.commands->send(RideControl::workout_control(StepIntensityControl{2}));  // no player: ignored
  const auto answer = plain.at(1, 0.0, 6.0F);
  ASSERT_TRUE(answer.demand.has_value());
  // A difficulty of 0.5 halves the road's 6 % to 3 %.
  EXPECT_FLOAT_EQ(answer.demand->grade, 3.0F);
  EXPECT_FALSE(plain.views.back().gears.has_value());
  // The shift is thrown away, not kept for a time when gearing might be on.
  EXPECT_TRUE(plain.state->shift_queue.empty());
}

TEST(SnapshotStep, NoticesReachOneViewEach) {
  StepRig rig;
  auto notice = [&](protocol::ServerMessage message) {
    return handle_server_message(*rig.state, std::move(message), rig.now, rig.sink, rig.view);
  };
  notice(protocol::RideOnReceived{7});
  notice(protocol::RideOnReceived{8});
  notice(protocol::RiderLevelReached{5});
  notice(protocol::RiderLevelReached{3});
  notice(protocol::SegmentTimed{"climb-0", "The Wall", 61'000});
  rig.at(1);
  EXPECT_EQ(rig.views.back().ride_ons_received, (std::vector<std::uint64_t>{7, 8}));
  // Level 3 arrived after level 5 but does not replace it.
  EXPECT_EQ(rig.views.back().rider_level_reached, 5);
  rig.at(2);
  EXPECT_TRUE(rig.views.back().ride_ons_received.empty());
  EXPECT_EQ(rig.views.back().rider_level_reached, std::nullopt);

  log::Capture capture(log::Level::Warn);
  // Finished ends the ride only when it names the own rider. Rider 7 finishing changes nothing and
  // logs nothing, which is why a single record is expected below.
  EXPECT_FALSE(notice(protocol::Finished{7}).finished);
  EXPECT_FALSE(notice(protocol::ServerError{"tick overrun", std::nullopt}).finished);
  EXPECT_TRUE(notice(protocol::Finished{OWN_ID}).finished);
  ASSERT_EQ(capture.records().size(), 1U);
  EXPECT_EQ(capture.records()[0].message, "server reported an error");
  EXPECT_EQ(capture.records()[0].field_text("message"), "tick overrun");

  const auto report = build_report(*rig.state);
  // Ride-ons and the level are cleared once a view has shown them, while segment times stay in the
  // state for the report.
  ASSERT_EQ(report.segments.size(), 1U);
  EXPECT_EQ(report.segments[0].elapsed_ms, 61'000U);
}

TEST(SnapshotStep, TheThrottleSendsARepeatedDemandOnceThenAfterTwoSecondsHeld) {
  StepRig rig;
  std::vector<std::size_t> sent;
  for (std::size_t k = 0; k < 60; ++k) {
    if (rig.at(k + 1, 0.0, 2.0F).demand) sent.push_back(k);
  }
  // Every 50 ms: the first goes at once, the next is held from 50 ms on and
  // goes 2 s later.
  EXPECT_EQ(sent, (std::vector<std::size_t>{0, 41}));
  // Only demands that passed the throttle are recorded, 2 out of 60 snapshots.
  EXPECT_EQ(rig.state->demands.size(), 2U);
  EXPECT_EQ(hardware::TrainerDemand::unpack(rig.state->demands[0].second), hardware::TrainerDemand::of_grade(2.0F));
}

TEST(SnapshotStep, TheTrainersLimitAndModeShapeTheDemand) {
  StepRig rig;
  rig.trainer->current.inclination_range = std::pair{-10.0, 20.0};
  const auto answer = rig.at(1, 0.0, 25.0F);
  // The road's 25 % is cut to the upper end of the trainer's range.
  EXPECT_FLOAT_EQ(answer.demand->grade, 20.0F);
  EXPECT_EQ(rig.views.back().trainer_limit_pct, 20.0F);
  EXPECT_EQ(rig.state->demands.back().first, 0.0);

  StepRig quiet({.gearing = true});
  quiet.trainer->current.mode = TRAINER_MODE_NO_DEMAND;
  quiet.commands->send(RideControl::shift_gear(hardware::Shift::Harder));
  EXPECT_FALSE(quiet.at(1, 0.0, 5.0F).demand.has_value());
  // This mode switches gearing off as well, although the rig has it, so the view shows no gears.
  EXPECT_FALSE(quiet.views.back().gears.has_value());
  EXPECT_EQ(quiet.state->gearing->gear, 12) << "shifts are dropped while gearing is off";
}

TEST(SnapshotStep, TheWorkoutTicksAfterTheStartOnceAReadingArrived) {
  StepRig rig({.workout = true});
  rig.at(1);
  EXPECT_TRUE(rig.workout->ticks.empty());
  ASSERT_TRUE(rig.views.back().has_workout);
  EXPECT_TRUE(rig.views.back().workout_awaiting_reading);

  rig.reading(pedalling(180, 90));
  rig.at(2);
  rig.at(17);  // 15 ticks later: a step of at most 10
  rig.at(18);
  ASSERT_EQ(rig.workout->ticks.size(), 3U);
  // Steps count from the previous snapshot, even one that did not tick the workout: 2 - 1 = 1.
  // From 2 to 17 would be 15 and is capped at 10. The 5 ticks cut off are not made up later, as 18
  // gives 1 again.
  EXPECT_EQ(rig.workout->ticks[0].input.ticks, 1U);
  EXPECT_EQ(rig.workout->ticks[1].input.ticks, 10U);
  EXPECT_EQ(rig.workout->ticks[2].input.ticks, 1U);
  EXPECT_EQ(rig.workout->ticks[0].power_w, 180);
  EXPECT_EQ(rig.workout->ticks[0].pedalling, PEDALLING);
  EXPECT_FALSE(rig.views.back().workout_awaiting_reading);
  EXPECT_EQ(rig.views.back().zones.at(OWN_ID), 3) << "the own zone is the workout's";
  EXPECT_EQ(rig.workout->control_states, (std::vector<std::uint8_t>{0}));

  // Readings that stop give state 2; a reading of no cadence, state 1.
  rig.at(69);
  // No reading has come since the one taken up at tick 2, 67 ticks ago.
  EXPECT_EQ(rig.workout->ticks.back().pedalling, READINGS_STOPPED);
  rig.reading(pedalling(0, 0));
  rig.at(80);
  // A fresh reading with no cadence means that the rider stopped, which the workout is told apart
  // from a trainer that fell silent.
  EXPECT_EQ(rig.workout->ticks.back().pedalling, STOPPED_PEDALLING);
}

TEST(SnapshotStep, TheWorkoutIsToldTheControlStateAndWhenControlWasLost) {
  StepRig rig({.workout = true});
  rig.reading(pedalling(150));
  rig.at(1);
  rig.at(2);
  rig.trainer->current.mode = TRAINER_MODE_NO_DEMAND;
  rig.at(3);
  rig.trainer->current.mode = 0;
  rig.trainer->current.control = TRAINER_CONTROL_NO_POWER;
  rig.at(4);
  rig.trainer->current.control = 0;
  rig.at(5);
  // Handed over only when it changes: control byte 2 after mode 1 is no change.
  EXPECT_EQ(rig.workout->control_states, (std::vector<std::uint8_t>{0, 2, 0}));

  note_trainer_answer(*rig.state, unexpected(hardware::DemandError::not_connected()));
  // A trainer that is not connected leaves the control state alone; one that answers unsupported
  // changes it at once, without waiting for a snapshot.
  EXPECT_EQ(rig.workout->control_states.size(), 3U);
  note_trainer_answer(*rig.state, unexpected(hardware::DemandError::unsupported()));
  EXPECT_EQ(rig.workout->control_states.back(), CONTROL_STATE_NONE);
  EXPECT_EQ(rig.workout->control_states.size(), 4U);

  rig.commands->send(RideControl::workout_control(EndEffortControl{}));
  rig.at(6);
  EXPECT_EQ(rig.workout->controls, (std::vector<WorkoutControlWire>{EndEffortControl{}}));
}

TEST(SnapshotStep, WorkoutTargetsReplaceOrRaiseTheGrade) {
  StepRig rig({.workout = true});
  rig.reading(pedalling(150));
  rig.workout->target = workout_target(WORKOUT_TARGET_POWER, 220);
  const auto erg = rig.at(1, 0.0, 4.0F);
  ASSERT_TRUE(erg.demand.has_value());
  // The workout's 220 W takes the place of the road's 4 % grade instead of going out beside it.
  EXPECT_EQ(*erg.demand, hardware::TrainerDemand::of_power(220));

  // A trainer that cannot hold a power gets no power demand.
  StepRig weak({.workout = true});
  weak.trainer->current.control = TRAINER_CONTROL_NO_POWER;
  weak.reading(pedalling(150));
  weak.workout->target = workout_target(WORKOUT_TARGET_POWER, 220);
  EXPECT_FALSE(weak.at(1, 0.0, 4.0F).demand.has_value());
  // The grade is not sent as a substitute either, so nothing at all is recorded.
  EXPECT_TRUE(weak.state->demands.empty());
}

TEST(SnapshotStep, BlockStartsAreNotedOnTheRideClock) {
  StepRig rig({.workout = true});
  // Keyed by the workout's own tick count, not the ride clock: the second block shows up after its
  // 3rd tick and the third after its 4th.
  rig.workout->blocks_after_tick = {{3, 2}, {4, 3}};
  rig.reading(pedalling(150));
  rig.at(40);   // tick 1: block 0 seen at clock 40
  rig.at(60);   // tick 2
  rig.at(100);  // tick 3: block 1 at clock 100
  rig.at(140);  // tick 4: block 2 at clock 140
  EXPECT_EQ(rig.state->block_start_ticks, (std::vector<std::uint64_t>{40, 100, 140}));
  rig.workout->ramp = RampTestOutcome{.ftp_w = 240, .mean_w = 320, .over_s = 60, .end = "done"};
  const auto report = build_report(*rig.state);
  ASSERT_EQ(report.blocks.size(), 3U);
  // Ticks on the ride clock become seconds by dividing by 20: 40, 100 and 140 give 2, 5 and 7.
  EXPECT_EQ(report.blocks[0].started_t_s, 2U);
  EXPECT_EQ(report.blocks[1].started_t_s, 5U);
  EXPECT_EQ(report.blocks[2].started_t_s, 7U);
  ASSERT_TRUE(report.ftp_test.has_value());
  EXPECT_EQ(report.ftp_test->ftp_w, 240);
  // The FTP the workout was ridden with, not the 240 W that the test has just found.
  EXPECT_EQ(report.workout_ftp_w, 250);

  StepRig plain;
  plain.at(1);
  EXPECT_TRUE(build_report(*plain.state).blocks.empty());
  EXPECT_FALSE(build_report(*plain.state).ftp_test.has_value());
}

TEST(SnapshotStep, TheReportReadsTheTrainerOnceMore) {
  StepRig rig;
  rig.reading(pedalling(200));
  rig.at(0, 0.0);
  rig.at(20, 8.0);
  // Set after the last snapshot, so the report can show it only by reading the status itself.
  rig.trainer->current.identity.model = "KICKR";
  const int reads = rig.trainer->status_reads;
  const auto report = build_report(*rig.state);
  EXPECT_EQ(rig.trainer->status_reads, reads + 1);
  EXPECT_EQ(report.trainer.identity.model, "KICKR");
  EXPECT_EQ(report.samples.size(), 2U);
  EXPECT_DOUBLE_EQ(report.distance_ridden_m, 8.0);
  EXPECT_EQ(report.duration_s, 1.0);
  EXPECT_EQ(report.inputs_sent, 2U);
}

}  // namespace
}  // namespace kestrun::client
