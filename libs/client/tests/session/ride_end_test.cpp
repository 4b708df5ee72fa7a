// The end of a ride on a scripted ride handle and a virtual clock: what is
// recorded, the answers of the failures, what every end leaves behind, the
// block table, the six ride controls, and the ride's events: snapshots on
// the ride clock, the end and reconnection listeners and a page reload.
#include "kestrun/client/session/ride_end.hpp"
#include "kestrun/client/base/page_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../devices/device_fakes.hpp"
#include "kestrun/client/devices/devices.hpp"
#include "kestrun/client/session/preconditions.hpp"
#include "kestrun/client/session/ride_controls.hpp"
#include "kestrun/client/session/ride_events.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/client/devices/device_host.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using device_fakes::VirtualRuntime;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A second of riding at `w` watts.
RideSample second(std::uint32_t t, std::uint16_t w) {
  RideSample s;
  s.t_s = t;
  s.power_w = w;
  s.cadence_rpm = 90;
  s.speed_ms = 8.0;
  // The distance is the one reached at the end of the second: 8 m for second 0, 16 m for second 1.
  s.distance_m = 8.0 * (t + 1);
  return s;
}

std::vector<RideSample> steady(std::uint32_t seconds, std::uint16_t w) {
  std::vector<RideSample> out;
  // The seconds run from 0 to seconds - 1, so 120 samples span 119 seconds from the first to the
  // last.
  for (std::uint32_t t = 0; t < seconds; ++t) out.push_back(second(t, w));
  return out;
}

protocol::RideBlock record(std::uint32_t index, std::uint32_t start_s) {
  // The other members keep their defaults, so such a block has no pedalled seconds and no average
  // power until a test sets them.
  protocol::RideBlock r;
  r.block_index = index;
  r.started_t_s = start_s;
  return r;
}

// How the scripted core ends once it is told to stop.
enum class CoreEnding { report, error_with_report, throws };

class RideEnd : public ::testing::Test {
 protected:
  RideEnd() {
    auto db = open_ride_store(dir.path() / "rides.sqlite");
    // The session maker is empty, as the tests put their ride and their trainer into the state by
    // hand.
    state = std::make_unique<RideSessionState>(make_ride_store(std::move(*db)), dir.path() / "kestrun-server",
                                               dir.path() / "workouts", DeviceSessionMaker{});
  }
  ~RideEnd() override {
    // Dropping the state drops the stop sender of a ride still in the slot. The core's wait then
    // fails and it leaves its loop, and settling lets such tasks finish while the runtime is still
    // there.
    state.reset();
    vt.settle();
  }

  // A ride in the slot whose core answers `report` when stopped; its row
  // is entered and its id kept, its trainer held.
  void put_ride(RideCoreReport report, CoreEnding ending = CoreEnding::report, bool has_workout = true,
                std::optional<asio::any_io_executor> executor = std::nullopt) {
    auto [stop_tx, stop_rx] = runtime::Watch<bool>::channel(false);
    auto [done_tx, done_rx] = runtime::Watch<bool>::channel(false);
    auto [go_tx, go_rx] = runtime::Watch<bool>::channel(false);
    auto [commands_tx, commands_rx] = runtime::Queue<RideControl>::channel();
    // The receiving ends stay with the fixture. The scripted core never reads commands, so a test
    // can take them out of the queue itself, or drop the receiver to act as a core that has
    // stopped listening.
    commands = std::make_shared<runtime::QueueReceiver<RideControl>>(std::move(commands_rx));
    go = std::make_shared<runtime::WatchReceiver<bool>>(go_rx);
    RideHandle handle;
    handle.stop = std::move(stop_tx);
    handle.done = done_rx;
    handle.go = std::move(go_tx);
    handle.commands = std::move(commands_tx);
    handle.has_workout = has_workout;
    // The core runs on the test's virtual runtime unless an executor is given. The exit test needs
    // that, because nothing drives the virtual one there.
    handle.task = runtime::spawn(executor.value_or(vt.io.get_executor()), core(std::move(stop_rx), std::move(report), ending));
    {
      auto slot = ride_slot_lock(*state);
      (*slot)->handle = std::move(handle);
      (*slot)->running = true;
    }
    // The running state is kept in two places, the slot and this watch, and an end must turn both
    // off.
    state->ride_running.send(true);
    {
      auto db = state->store->lock();
      // The row exists before the end and is not finished yet. Each call makes a new one, so the
      // rides of one test are earlier and later rides to each other.
      ride_id = insert_ride(**db, "Harbour", 1'700'000'000, std::nullopt).value();
    }
    **state->ride_id.lock() = ride_id;
    **state->lease.lock() = "lease-1";
    hold_trainer();
  }

  // The parameters are taken by value because the coroutine outlives the call that starts it;
  // references to put_ride's locals would dangle.
  static asio::awaitable<RideCoreResult> core(runtime::WatchReceiver<bool> stop, RideCoreReport report,
                                              CoreEnding ending) {
    for (;;) {
      // Reading marks the value as seen, so a stop sent before the wait below begins still wakes
      // it and is not lost.
      const bool stopped = *stop.borrow_and_update();
      if (stopped) break;
      auto waiting = stop.changed();
      auto changed = co_await std::move(waiting);
      // A sender that is gone counts as a stop, so the core cannot wait for ever on a dropped
      // handle.
      if (!changed) break;
    }
    if (ending == CoreEnding::throws) throw std::runtime_error("the core fell over");
    RideCoreResult result = std::move(report);
    // The report is moved into the error before the assignment replaces the result. An error that
    // still carries its report is what lets the ride be recorded as far as it got.
    if (ending == CoreEnding::error_with_report) result = unexpected(RideCoreError{JoinError::closed_early(), std::move(*result)});
    co_return result;
  }

  void hold_trainer() {
    // A grade other than 0 is set on purpose, so that the return to 0 at the end of the ride can
    // be seen.
    trainer->send_demand(hardware::TrainerDemand::of_grade(4.0F));
    claim = std::make_shared<Cell<bool>>(true);
    // The slot holds the same mark as `claim`. An end must do two things, set the mark to false
    // and empty the slot, and each is checked by itself.
    claim_slot = std::make_shared<Cell<RideMark>>(claim);
    **state->ride_trainer_hold.lock() = std::make_shared<TrainerHold>(TrainerHold{trainer, claim, claim_slot});
  }

  // Runs the end of the ride to completion on the virtual runtime, without the presence and the
  // follow-up services that finish_ride_flow is given.
  expected<EndedRide, std::string> end() { return vt.run(end_ride(*state, vt.clock)); }

  // What every end leaves, whatever its answer.
  void expect_ride_taken_out() {
    auto slot = ride_slot_lock(*state);
    EXPECT_FALSE((*slot)->handle);
    EXPECT_FALSE((*slot)->running);
    // The watch must agree with the slot, because other parts follow the ride through it without
    // taking the slot's lock.
    EXPECT_FALSE(*state->ride_running.subscribe().borrow());
    EXPECT_TRUE(**state->ride_ended_at.lock());
    EXPECT_FALSE(claim->get());
    EXPECT_EQ(claim_slot->get(), nullptr);
    // The trainer was held at a grade of 4; leaving it there would keep the resistance on after
    // the ride.
    EXPECT_EQ(trainer->current_demand(), hardware::TrainerDemand::of_grade(0.0F));
  }

  RideRecord row() {
    auto db = state->store->lock();
    // The outer value is the success of the read, the inner one the row itself. The id is the
    // fixture's own, so this works even when a test has cleared the id in the state.
    return select_ride_by_id(**db, ride_id).value().value();
  }
  std::size_t child_rows() {
    auto db = state->store->lock();
    // Samples, blocks and power bests are added into one number. A recorded ride of 120 seconds
    // without blocks gives 120 + 0 + 6.
    return select_samples(**db, ride_id)->size() + select_blocks(**db, ride_id)->size() +
           select_power_bests(**db, ride_id)->size();
  }

  // Declared first and so destroyed last: the tasks and the state's members use this runtime until
  // they are gone.
  VirtualRuntime vt;
  // Comes before the state, so the store is closed before its folder is removed.
  kestrun::testing::TempDir dir{"ride-end"};
  std::unique_ptr<RideSessionState> state;
  std::shared_ptr<hardware::FtmsTrainer> trainer = device_fakes::fake_trainer(hardware::LinkState::Connected);
  RideMark claim;
  SharedCell<RideMark> claim_slot;
  std::shared_ptr<runtime::QueueReceiver<RideControl>> commands;
  std::shared_ptr<runtime::WatchReceiver<bool>> go;
  std::int64_t ride_id = 0;
};

TEST_F(RideEnd, FinishRecordsTheRideAndAnswersTheSummaryWithBestsAgainstEarlierRides) {
  RideCoreReport report;
  report.samples = steady(120, 200);
  report.segments = {protocol::SegmentTimed{"s1", "Harbour sprint", 41'250}};
  put_ride(report);
  std::vector<std::optional<OwnRide>> presences;
  int kicks = 0;
  // The two callbacks stand for the presence change and the wake-up of the follow-up work. Each
  // must be called once for a finished ride.
  FinishServices services{[&](std::optional<OwnRide> p) { presences.push_back(p); }, [&] { ++kicks; }};

  auto finished = vt.run(finish_ride_flow(*state, vt.clock, services));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(presences.size(), 1u);
  // An empty presence means that the rider is no longer on a ride.
  EXPECT_FALSE(presences[0]);
  EXPECT_EQ(kicks, 1);
  expect_ride_taken_out();

  EXPECT_EQ(finished->ride_id, ride_id);
  EXPECT_EQ(finished->summary.duration_s, 119u) << "from the first second to the last";
  EXPECT_EQ(finished->summary.average_power_w, 200);
  EXPECT_EQ(finished->samples.size(), 120u);
  EXPECT_FALSE(finished->ftp_test);
  ASSERT_EQ(finished->segment_times.size(), 1u);
  EXPECT_EQ(finished->segment_times[0].name, "Harbour sprint");
  // There are six bests whatever the length of the ride. These 120 seconds fill the first three;
  // the fourth already has no best.
  ASSERT_EQ(finished->power_bests.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(finished->power_bests[i].power_w, 200) << i;
    EXPECT_EQ(finished->power_bests[i].outcome, PowerBestOutcome::first_record) << i;
  }
  EXPECT_EQ(finished->power_bests[3].outcome, PowerBestOutcome::no_best);
  const std::string json = wire::to_json_text(*finished);
  EXPECT_THAT(json, HasSubstr(R"("ftp_test":null)"));

  const RideRecord stored = row();
  EXPECT_TRUE(stored.finished);
  // The bests without a value are stored as rows too, hence 6 and not 3.
  EXPECT_EQ(child_rows(), 120u + 6u);

  // The follow-up reads the kept lease with the end instant.
  auto earned = ride_earned_snapshot(*state);
  ASSERT_TRUE(earned);
  EXPECT_EQ(earned->first, "lease-1");

  // A second ride below the first is under its record.
  report.samples = steady(120, 150);
  // The new ride has its own row and id, so the first one now counts as an earlier ride to compare
  // with.
  put_ride(report);
  // Empty services are allowed: with no callbacks given, the ride is still recorded.
  auto second_ride = vt.run(finish_ride_flow(*state, vt.clock, {}));
  ASSERT_TRUE(second_ride) << second_ride.error();
  EXPECT_EQ(second_ride->power_bests[0].outcome, PowerBestOutcome::under_record);
  // The answer carries the record to beat, 200 W from the first ride, beside this ride's 150 W.
  EXPECT_EQ(second_ride->power_bests[0].record_before_w, 200);

  // Nothing runs now; nothing changes.
  auto again = vt.run(finish_ride_flow(*state, vt.clock, {}));
  // The finish before this one emptied the slot, so a repeated finish gets an error and writes
  // nothing.
  EXPECT_EQ(again.error(), "no ride is running");
}

TEST_F(RideEnd, TheEndWritesOnlyTheSamplesNoCheckpointKept) {
  RideCoreReport report;
  report.samples = steady(150, 210);
  put_ride(report);
  // The keeper writes samples while the ride still runs. It is attached to the ride's row first,
  // so that its samples have a ride to belong to.
  auto keeper = std::make_shared<SampleKeeper>(state->store);
  keeper->attach(ride_id);
  // Two checkpoints went by while the ride ran.
  keeper->offer(std::span(report.samples).first(60));
  // Each offer is the whole ride so far, not the part since the last one. The keeper must skip the
  // 60 samples it already has, which is why 120 rows are counted below and not 180.
  keeper->offer(std::span(report.samples).first(120));
  // Flushing makes sure that the offered samples are in the store before the rows are counted.
  keeper->flush();
  EXPECT_EQ(child_rows(), 120u);
  (*ride_slot_lock(*state))->handle->keeper = keeper;

  auto ended = end();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->samples.size(), 150u);
  EXPECT_TRUE(row().finished);
  // The totals cover all 150 samples, not just the last 30 that the end still had to write.
  EXPECT_EQ(row().summary, summarise_ride(report.samples));
  // 120 rows were kept by the checkpoints and 30 are added at the end. Writing an earlier second
  // again would fail, as the case with two samples of one second shows.
  EXPECT_EQ(child_rows(), 150u + 6u);
}

TEST_F(RideEnd, FailuresAnswerTheirTextAndStillTakeTheRideOut) {
  struct Case {
    std::string name;
    CoreEnding ending;
    // Changes the state, the report or neither. It runs both before and after the ride is put in
    // the slot, as the two changes take hold at different moments.
    std::function<void(RideSessionState&, RideCoreReport&)> change;
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {"the task failed", CoreEnding::throws, [](auto&, auto&) {}, "the ride task ended unexpectedly: "},
      {"no ride id", CoreEnding::report, [](RideSessionState& s, auto&) { **s.ride_id.lock() = std::nullopt; },
       "internal error: no ride id was recorded for this ride"},
      {"two samples of one second", CoreEnding::report,
       [](auto&, RideCoreReport& r) { r.samples.push_back(r.samples.back()); }, "could not record a sample: database error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RideCoreReport report;
    report.samples = steady(10, 180);
    report.blocks = {record(0, 0)};
    // The doubled sample must be in the report now, because put_ride hands the core a copy. An id
    // cleared here is set again by put_ride.
    c.change(*state, report);
    put_ride(report, c.ending);
    // This second call clears the ride's id for good. For the doubled sample it alters the local
    // report alone, which the core no longer sees.
    c.change(*state, report);
    auto ended = end();
    ASSERT_FALSE(ended);
    EXPECT_THAT(ended.error(), StartsWith(c.starts_with));
    // The slot, the trainer and the claim are given back even when nothing could be recorded;
    // otherwise a failed end would block the next ride.
    expect_ride_taken_out();
    EXPECT_FALSE(row().finished);
    // With the doubled sample, ten good ones come before the one that fails. None of them may
    // stay, so the recording is kept whole or not at all.
    EXPECT_EQ(child_rows(), 0u);
  }
}

TEST_F(RideEnd, AStoppedHandleIsAlreadyFinished) {
  put_ride({});
  {
    auto slot = ride_slot_lock(*state);
    (*slot)->handle->stop.reset();
  }
  auto ended = end();
  // The handle is still in the slot but its stop sender is spent, so the text differs from "no
  // ride is running". The end clears the slot all the same.
  EXPECT_EQ(ended.error(), "the ride has already finished");
  expect_ride_taken_out();
}

TEST_F(RideEnd, ACoreEndingOnAnErrorIsRecordedAsFarAsItGot) {
  RideCoreReport report;
  report.samples = steady(30, 210);
  // Unlike a task that throws, this core fails but hands over its 30 seconds, so the end answers
  // with a ride and not with an error.
  put_ride(report, CoreEnding::error_with_report);
  auto ended = end();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->samples.size(), 30u);
  EXPECT_TRUE(row().finished);
}

TEST_F(RideEnd, ARideWithoutSamplesHasZeroTotalsAndItsDistanceBlockNoExtent) {
  workout::Workout plan;
  plan.blocks = {workout::WorkoutBlock{.kind = workout::BlockKind::distance, .length = 2000}};
  RideCoreReport report;
  report.blocks = {record(0, 0)};
  put_ride(report);
  **state->ride_workout.lock() = WorkoutChoice{std::nullopt, std::make_shared<const workout::Workout>(plan)};
  auto ended = end();
  ASSERT_TRUE(ended) << ended.error();
  // A ride without samples is finished with the summary of an empty list; it is neither refused
  // nor left unfinished.
  EXPECT_EQ(ended->summary, summarise_ride({}));
  EXPECT_EQ(ended->summary.duration_s, 0u);
  ASSERT_EQ(ended->blocks.size(), 1u);
  // The distance block starts at second 0 and the ride has no later second, so the block measures
  // nothing.
  EXPECT_EQ(ended->blocks[0].extent_s, 0);
  EXPECT_TRUE(row().finished);
  // The chosen workout is taken out with the ride, so that it does not carry over to the next one.
  EXPECT_FALSE(**state->ride_workout.lock());
}

TEST(RideBlocks, LengthsExtentsAndAveragesFromTheRecords) {
  workout::Workout plan;
  plan.blocks = {workout::WorkoutBlock{.kind = workout::BlockKind::time, .length = 300},
                 workout::WorkoutBlock{.kind = workout::BlockKind::distance, .length = 1000}};
  // The third record has index 5, while the plan has blocks 0 and 1 only. It must be answered
  // without reading past the plan.
  std::vector<protocol::RideBlock> records = {record(0, 0), record(1, 290), record(5, 400)};
  records[0].pedalled_s = 290;
  records[0].average_power_w = 201;
  records[1].target_from_w = 180;
  records[1].target_to_w = 220;
  records[1].intensity_pct = 95;
  records[1].skipped = true;

  // The time block keeps its planned 300 seconds although the next block starts at 290. The
  // distance block has no planned time, so it runs from 290 to the next start at 400, which is 110
  // seconds. The 450 is the end of the ride and bounds a block that has none after it.
  const auto blocks = ride_blocks(records, 450, &plan);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].extent_s, 300) << "a time block: its planned length";
  EXPECT_EQ(blocks[0].average_power_w, 201);
  EXPECT_EQ(blocks[1].extent_s, 110) << "a distance block: up to the next block";
  EXPECT_FALSE(blocks[1].average_power_w) << "no pedalled second";
  EXPECT_EQ(blocks[1].started_t_s, 290);
  EXPECT_EQ(blocks[1].target_to_w, 220);
  EXPECT_EQ(blocks[1].intensity_pct, 95);
  EXPECT_TRUE(blocks[1].skipped);
  EXPECT_EQ(blocks[2].extent_s, 0) << "past the plan";

  // Without a workout nothing has an extent; a distance block ending
  // before it starts measures 0.
  for (const auto& b : ride_blocks(records, 450, nullptr)) EXPECT_EQ(b.extent_s, 0);
  // The distance block starts at 290 and the ride ends at 0. The difference of -290 is cut to 0,
  // so an extent is never negative.
  EXPECT_EQ(ride_blocks(std::span(records).subspan(1, 1), 0, &plan)[0].extent_s, 0);
}

TEST_F(RideEnd, ARampTestIsRecordedValidOrWithItsReason) {
  struct Case {
    RampTestOutcome outcome;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {RampTestOutcome{.invalid_reason = "too_short"}, R"({"kind":"invalid","protocol":"ramp","reason":"too_short"})"},
      {RampTestOutcome{.ftp_w = 241, .mean_w = 321, .over_s = 60, .ramp_blocks = 9, .highest_target_w = 340,
                       .end = "cadence_collapse"},
       R"("ftp_w":241,"effort":{"mean_w":321,"over_s":60})"},
  };
  for (const auto& c : cases) {
    RideCoreReport report;
    report.samples = steady(20, 250);
    report.ftp_test = c.outcome;
    put_ride(report);
    // The outcome comes with the core's report; finishing the ride both stores it in the row and
    // puts it into the answer.
    auto finished = vt.run(finish_ride_flow(*state, vt.clock, {}));
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_THAT(wire::to_json_text(*finished), HasSubstr(c.answer));
    const RideRecord stored = row();
    EXPECT_EQ(stored.ftp_test_protocol, "ramp");
    EXPECT_EQ(stored.ftp_test_invalid, c.outcome.invalid_reason);
    // An FTP value is stored exactly when there is no reason for the test being invalid.
    EXPECT_EQ(stored.ftp_test_ftp_w.has_value(), !c.outcome.invalid_reason);
    // An offer only for a valid result; the last answer stays.
    auto kept = record_ftp_offer(*state, ride_id, workout::FtpOfferWire::kept);
    if (c.outcome.invalid_reason) {
      // An invalid test has no value that could be offered, so recording an answer to an offer is
      // refused with the ride's id in the text.
      EXPECT_EQ(kept.error(), "ride " + std::to_string(ride_id) + " has no valid FTP test result to record an offer for");
    } else {
      ASSERT_TRUE(kept) << kept.error();
      // A second answer replaces the first: "kept" was recorded just before, and the row must now
      // say "used".
      ASSERT_TRUE(record_ftp_offer(*state, ride_id, workout::FtpOfferWire::used));
      EXPECT_EQ(row().ftp_offer, "used");
    }
  }
}

TEST(RecordErrorText, EachStepHasItsSentence) {
  // The same store error goes through each step, so the sentences differ by the step alone.
  // Beginning, writing the summary and committing share one sentence.
  const StoreError db = StoreError::database("disk I/O error");
  const std::vector<std::pair<RecordStep, std::string>> cases = {
      {RecordStep::begin, "could not persist the finished ride: database error: disk I/O error"},
      {RecordStep::sample, "could not record a sample: database error: disk I/O error"},
      {RecordStep::block, "could not record a block: database error: disk I/O error"},
      {RecordStep::power_bests, "could not record the ride's power bests: database error: disk I/O error"},
      {RecordStep::summary, "could not persist the finished ride: database error: disk I/O error"},
      {RecordStep::ftp_test_result, "could not persist the FTP test result: database error: disk I/O error"},
      {RecordStep::commit, "could not persist the finished ride: database error: disk I/O error"},
  };
  for (const auto& [step, text] : cases) EXPECT_EQ(record_error_text(RecordError{step, db}), text);
}

TEST_F(RideEnd, AnOrderlyExitRecordsTheRunningRideFirst) {
  // A real runtime is needed here. The call below returns a plain bool and not an awaitable, so
  // the core must make progress while this thread is held in it.
  runtime::Runtime& rt = runtime::Runtime::shared();
  RideCoreReport report;
  report.samples = steady(30, 200);
  put_ride(report, CoreEnding::report, true, rt.executor());
  std::vector<std::optional<OwnRide>> presences;
  auto presence = [&](std::optional<OwnRide> p) { presences.push_back(p); };
  // True means that there was a ride to end; the call after it finds the slot empty and answers
  // false.
  EXPECT_TRUE(end_ride_before_exit(*state, rt.clock(), rt.executor(), presence, 5s));
  EXPECT_TRUE(row().finished);
  EXPECT_EQ(child_rows(), 30u + 6u);
  ASSERT_EQ(presences.size(), 1u);
  EXPECT_FALSE(presences[0]);
  // Nothing running: nothing to do, no presence change.
  EXPECT_FALSE(end_ride_before_exit(*state, rt.clock(), rt.executor(), presence, 5s));
  EXPECT_EQ(presences.size(), 1u);
}

// ---- the controls

TEST_F(RideEnd, ControlsWithoutARide) {
  const std::string none = "no ride is running";
  EXPECT_EQ(ride_go(*state).error(), none);
  EXPECT_EQ(shift(*state, hardware::Shift::Harder).error(), none);
  EXPECT_EQ(ride_on(*state, 7).error(), none);
  // The missing ride is told before a missing workout; with a ride in the slot the text would be a
  // different one.
  EXPECT_EQ(workout_control(*state, WorkoutControlWire(ToggleErgControl{})).error(), none);
  // The difficulty can be set without a ride. It is limited to the range from 0 to 1: 7.0 becomes
  // 1.0 and -0.5 becomes 0.0.
  const std::vector<std::pair<float, float>> clamped = {{0.4F, 0.4F}, {7.0F, 1.0F}, {-0.5F, 0.0F}};
  for (const auto& [given, answered] : clamped) EXPECT_EQ(set_difficulty(*state, given).value(), answered) << given;
  // Infinity is refused and not cut to 1, and NaN, which no comparison could limit, gets the same
  // answer.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(set_difficulty(*state, bad).error(), "difficulty must be a finite number");
  }
}

TEST_F(RideEnd, ControlsReachTheCoreInOrderUntilItStops) {
  put_ride({}, CoreEnding::report, /*has_workout=*/false);
  // The clock's flag is shared between the state and this test, so the go can be seen from outside
  // the ride.
  const RideClock clock = new_shared_flag();
  **state->ride_cells.lock() = clock;

  ASSERT_TRUE(ride_go(*state));
  ASSERT_TRUE(ride_go(*state)) << "go twice is fine";
  // The go travels by its own watch and by the clock's flag, not by the command queue, which is
  // why the list below has no entry for it.
  EXPECT_TRUE(*go->borrow());
  EXPECT_TRUE(clock.went->load());
  ASSERT_TRUE(shift(*state, hardware::Shift::Easier));
  ASSERT_TRUE(ride_on(*state, 42));
  EXPECT_EQ(set_difficulty(*state, 0.25F).value(), 0.25F);
  // The refusal comes before anything is sent, so the skipped block leaves no command in the
  // queue.
  EXPECT_EQ(workout_control(*state, WorkoutControlWire(SkipBlockControl{})).error(), "this ride has no workout");
  std::vector<RideControl> got;
  while (auto c = commands->try_recv()) got.push_back(*c);
  // The commands arrive in the order of the calls. The queue holds shift, ride-on and difficulty
  // and nothing for the go or the refused control.
  EXPECT_EQ(got, (std::vector<RideControl>{RideControl::shift_gear(hardware::Shift::Easier), RideControl::ride_on(42),
                                           RideControl::set_difficulty(0.25F)}));

  // The core stopped receiving; the ride is still in the slot.
  commands.reset();
  EXPECT_EQ(shift(*state, hardware::Shift::Harder).error(), "the ride has already ended");
  // Without a ride the same call succeeds. With a ride in the slot the value has to reach the
  // core, so a closed queue makes it fail.
  EXPECT_EQ(set_difficulty(*state, 0.5F).error(), "the ride has already ended");
}

// ---- the events

// Every event emitted, as (name, JSON).
struct SeenEvents {
  std::vector<std::pair<std::string, std::string>> events;
  // The sink keeps a pointer to this object, so the object must stay where it is and outlive
  // whatever holds the sink.
  PageEventSink sink() {
    return [this](std::string_view name, std::string_view json) -> expected<void, std::string> {
      events.emplace_back(name, json);
      return {};
    };
  }
};

// A ride view over tables that the test fills.
struct ViewParts {
  RiderCaches caches;
  std::map<std::uint64_t, std::uint8_t> zones;
  std::optional<WorkoutView> workout;
  protocol::RideProgressWire progress;
  TrainerStatus trainer;
  std::vector<protocol::RiderStateWire> riders;
  std::vector<std::uint64_t> ride_ons;

  RideView view(std::uint64_t tick) const {
    // The values are given by position and must follow the order of RideView's members. The 1 is
    // the rider's own id and 120.5 the distance, as the JSON checked below shows.
    return RideView{tick,     1,        120.5,        std::nullopt, 0,     0,         riders,
                    caches,   zones,    std::nullopt, false,        workout, std::nullopt, std::nullopt,
                    progress, ride_ons, std::nullopt, trainer};
  }
};

TEST(SnapshotView, TheTablesOfTheViewWinOverTheRiderRecords) {
  ViewParts parts;
  protocol::RiderStateWire own;
  own.id = 1;
  own.power_w = 200;
  own.country = std::array<std::uint8_t, 2>{'F', 'R'};  // the record's own: not used
  own.w_per_kg_tenths = 40;
  protocol::RiderStateWire other;
  other.id = 2;
  parts.riders = {own, other};
  // 0xFF is not valid UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, while the good letter L
  // is kept.
  parts.caches.countries[2] = {0xFF, 'L'};
  // Tenths of a watt per kilogram and metres: 31 becomes 3.1, and 15234 stays as it is.
  parts.caches.weights_and_distances[2] = {31, 15234};
  parts.caches.marks[2] = 3;
  parts.caches.names[1] = "Ada";
  // Zone 3 is named threshold. The 255 has no name, so rider 2 is missing from the zones
  // altogether.
  parts.zones = {{1, 3}, {2, 255}};

  const RideSnapshot s = build_snapshot_view(parts.view(40), 0.0);
  ASSERT_EQ(s.riders.size(), 2u);
  EXPECT_EQ(s.riders[0].power_w, 200);
  // Rider 1 has no entry in the tables for these three. The country and the weight ratio in the
  // rider's own record must not be used in their place.
  EXPECT_FALSE(s.riders[0].country);
  EXPECT_FALSE(s.riders[0].w_per_kg);
  EXPECT_FALSE(s.riders[0].distance_ridden_m);
  EXPECT_EQ(s.riders[1].country, "\xEF\xBF\xBDL");
  EXPECT_DOUBLE_EQ(*s.riders[1].w_per_kg, 3.1);
  EXPECT_EQ(s.riders[1].distance_ridden_m, 15234u);
  EXPECT_EQ(s.riders[1].set_mark, progression::Rarity::grand_tour);
  EXPECT_EQ(s.zones, (RiderMap<ZoneName>{{1, ZoneName::threshold}}));
  // No workout, no progress, no ride-ons, no levels: their keys are left out.
  const std::string json = wire::to_json_text(s);
  EXPECT_THAT(json, StartsWith(R"({"t":0.0,"tick":40,"self_id":1,"distance_ridden_m":120.5,)"));
  // The key is searched with its quotes, so that a longer word containing it does not count as a
  // match.
  for (const char* key : {"workout", "ride_progress", "ride_ons_received", "levels", "gears"}) {
    EXPECT_THAT(json, Not(HasSubstr(std::string("\"") + key + "\""))) << key;
  }
}

TEST(SnapshotView, TheRideClockStartsAtTheFirstViewAfterGoWithNoTowLeft) {
  VirtualRuntime vt;
  runtime::VirtualClock& time = vt.clock;
  SeenEvents seen;
  const RideClock clock = new_shared_flag();
  const ViewCallback forward = forward_ride_view(seen.sink(), clock, time);
  ViewParts parts;
  // Reads the ride time from the JSON of the newest event, which is the form in which the page
  // gets it.
  auto t_of_last = [&] { return wire::parse_value(seen.events.back().second)->find("t")->as_f64(); };

  forward(parts.view(1));
  time.advance(5s);
  EXPECT_EQ(t_of_last(), 0.0) << "before go";
  clock.went->store(true);
  // Go has been given and 5 seconds have passed, but while tow time is left the ride clock does
  // not start.
  parts.progress.tow_remaining_s = 3;
  forward(parts.view(2));
  EXPECT_EQ(t_of_last(), 0.0) << "towed";
  parts.progress.tow_remaining_s = 0;
  // This view sets the zero point. The 5 seconds before it are not counted, so 1.5 seconds later
  // the time is 1.5 and not 6.5.
  forward(parts.view(3));
  EXPECT_EQ(t_of_last(), 0.0) << "the first view of the ride";
  time.advance(1500ms);
  forward(parts.view(4));
  EXPECT_DOUBLE_EQ(t_of_last(), 1.5);
  ASSERT_EQ(seen.events.size(), 4u);
  EXPECT_EQ(seen.events[0].first, "snapshot");
}

TEST_F(RideEnd, TheEndedListenerTellsOnlyOfARideStillInTheSlot) {
  struct Case {
    std::string name;
    bool ride_in_slot;
    bool turn_true;
    std::size_t events;
  };
  for (const Case& c : {Case{"ended by itself", true, true, 1}, Case{"finished first", false, true, 0},
                        Case{"sender gone without an end", true, false, 0}}) {
    SCOPED_TRACE(c.name);
    if (c.ride_in_slot) put_ride({});
    SeenEvents seen;
    auto [ended_tx, ended_rx] = runtime::Watch<bool>::channel(false);
    auto listener = runtime::spawn(vt.io.get_executor(), ride_ended_listener(seen.sink(), state.get(), ended_rx));
    // Lets the listener start and wait on the watch before the value changes.
    vt.settle();
    if (c.turn_true) ended_tx.send(true);
    { auto gone = std::move(ended_tx); }
    vt.settle();
    // The listener must end in all three cases, also when the sender goes away without having sent
    // an end.
    EXPECT_TRUE(listener.is_finished());
    ASSERT_EQ(seen.events.size(), c.events);
    if (c.events == 1) {
      // The event carries no data, so its JSON is the word null.
      EXPECT_EQ(seen.events[0], (std::pair<std::string, std::string>{"ride_ended", "null"}));
    }
    if (c.ride_in_slot) {
      // Empties the slot for the next case. The second case needs it without a ride, or the
      // listener would tell of the one left here.
      ASSERT_TRUE(end());
    }
  }
}

TEST_F(RideEnd, TheReconnectingListenerTellsEveryChange) {
  SeenEvents seen;
  auto [tx, rx] = runtime::Watch<bool>::channel(false);
  auto listener = runtime::spawn(vt.io.get_executor(), ride_reconnecting_listener(seen.sink(), rx));
  for (const bool v : {true, false, true}) {
    tx.send(v);
    // Settling after each send gives the listener time to read the value before the next one
    // replaces it.
    vt.settle();
  }
  { auto gone = std::move(tx); }
  vt.settle();
  EXPECT_TRUE(listener.is_finished());
  std::vector<std::string> values;
  for (const auto& [name, json] : seen.events) values.push_back(name + " " + json);
  EXPECT_EQ(values, (std::vector<std::string>{"ride_reconnecting true", "ride_reconnecting false", "ride_reconnecting true"}));
}

TEST_F(RideEnd, APageReloadEndsAndRecordsARunningRideOnce) {
  log::Capture logs;
  std::atomic<bool> lost{false};
  int kicks = 0;
  auto kick = [&] { ++kicks; };

  // The first load: no ride, nothing happens.
  vt.run(end_ride_on_reload(state.get(), &lost, vt.clock, kick));
  // The first page load runs the same code as a reload. Without a ride it must not mark one as
  // lost, start the follow-up or write to the log.
  EXPECT_FALSE(lost.load());
  EXPECT_EQ(kicks, 0);
  EXPECT_TRUE(logs.records().empty());

  // A reload while riding, with the rider's finish at the same moment.
  RideCoreReport report;
  report.samples = steady(15, 190);
  put_ride(report);
  // The reload is spawned ahead of the finish, so it takes the ride from the slot first. The
  // finish then finds no ride, and the ride is recorded once.
  auto reload = runtime::spawn(vt.io.get_executor(), end_ride_on_reload(state.get(), &lost, vt.clock, kick));
  auto finish = vt.run(finish_ride_flow(*state, vt.clock, {}));
  // The finish may return while the reload is still recording, so the rest of its work is run
  // before the checks.
  vt.settle();
  ASSERT_TRUE(reload.is_finished());
  EXPECT_EQ(finish.error(), "no ride is running");
  EXPECT_TRUE(row().finished);
  EXPECT_EQ(child_rows(), 15u + 6u) << "samples and six bests";
  EXPECT_EQ(kicks, 1);
  // Reading the flag also clears it, so a page that asks twice is told of the lost ride once.
  EXPECT_TRUE(lost.exchange(false));
  EXPECT_FALSE(lost.exchange(false));
  bool warned = false;
  for (const auto& r : logs.records()) {
    // The warning is found by its text, and its level, target and ride number are then checked
    // together. Other log lines are passed over.
    if (r.message == "the page reloaded mid-ride; the ride was ended and recorded") {
      warned = r.level == log::Level::Warn && r.target == "kestrun_client::app" &&
               r.field_text("ride") == std::to_string(ride_id);
    }
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace kestrun::client
