// The control session by scripts of events at chosen instants, what it
// publishes, and the logging of its notes.
#include "kestrun/hardware/control_session.hpp"

#include "kestrun/runtime/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrun::hardware {
namespace {

using namespace std::chrono_literals;
using Cmd = ControlCommand;
using Kind = ControlResult::Kind;

// Pairs the opcode being answered with a raw result code. As the tests below use them, 1 accepts,
// 2 is unsupported, 3 is an invalid parameter and 5 is control not permitted.
ControlResponse answer(std::uint8_t opcode, std::uint8_t code) { return {opcode, ControlResult::from_code(code)}; }

// Drives one session purely through handle(), with the time passed in, so timeouts are tested
// without sleeping. GoogleTest builds a new fixture for each test, so phase, counters and notes
// start afresh.
class Script : public ::testing::Test {
 protected:
  // Feeds an event at t0 + `at`.
  std::optional<Cmd> at(runtime::Duration offset, const ControlEvent& event) {
    // The offset counts from t0, not from the previous event, so a script has to list its offsets
    // in rising order to keep time moving forward.
    now = t0 + offset;
    return session.handle(event, now);
  }
  std::optional<Cmd> connected(runtime::Duration offset) { return at(offset, ControlEvent::connected()); }
  std::optional<Cmd> answered(runtime::Duration offset, std::uint8_t opcode, std::uint8_t code) {
    return at(offset, ControlEvent::answered(answer(opcode, code)));
  }
  std::optional<Cmd> tick(runtime::Duration offset) { return at(offset, ControlEvent::tick()); }
  std::optional<Cmd> grade(runtime::Duration offset, float g) {
    return at(offset, ControlEvent::demanded(TrainerDemand::of_grade(g)));
  }
  std::optional<Cmd> power(runtime::Duration offset, std::uint16_t w) {
    return at(offset, ControlEvent::demanded(TrainerDemand::of_power(w)));
  }
  // Connected, control granted and started, all answered at once.
  void take_control(runtime::Duration offset) {
    // A failed ASSERT leaves only this helper, not the calling test, so a test can run on after a
    // failed handshake and report further failures that merely follow from it.
    ASSERT_EQ(connected(offset), Cmd::request_control());
    ASSERT_EQ(answered(offset, 0x00, 1), Cmd::start_or_resume());
    auto next = answered(offset, 0x07, 1);
    ASSERT_EQ(session.phase(), ControlPhase::Ready);
    pending = next;
  }
  std::vector<std::string> note_texts() {
    std::vector<std::string> out;
    for (const auto& note : session.take_notes()) out.push_back(note.text());
    return out;
  }

  // Declared before now, because members are initialised in declaration order and now copies t0.
  const runtime::Instant t0 = runtime::Instant{} + 1h;
  runtime::Instant now = t0;
  ControlSession session;
  std::optional<Cmd> pending;
};

TEST_F(Script, IdleWritesNothingUntilALinkThenRunsControlStartAndTheDemand) {
  EXPECT_EQ(grade(0ms, 2.0F), std::nullopt);
  EXPECT_EQ(session.phase(), ControlPhase::Idle);
  // With no link there is neither an answer to wait for nor a retry to make, so no deadline is
  // given even though a demand is held.
  EXPECT_EQ(session.next_deadline(), std::nullopt);

  EXPECT_EQ(connected(10ms), Cmd::request_control());
  // The deadline is the first instant strictly past the one-second limit, hence the extra
  // nanosecond: written at 10 ms, late at 1010 ms + 1 ns.
  EXPECT_EQ(session.next_deadline(), t0 + 10ms + 1s + 1ns);
  EXPECT_EQ(answered(40ms, 0x00, 1), Cmd::start_or_resume());
  EXPECT_EQ(session.phase(), ControlPhase::NeedStart);
  // The grade given at 0 ms, before the link, was kept and leaves with the answer to the start
  // command.
  EXPECT_EQ(answered(70ms, 0x07, 1), Cmd::set_simulation(2.0F));
  EXPECT_EQ(session.phase(), ControlPhase::Ready);
  // A demand stops being pending once its command is handed out, not when the trainer acknowledges
  // it.
  EXPECT_FALSE(session.demand_pending());

  // A demand while SetSimulation is in flight goes out with its answer.
  EXPECT_EQ(grade(80ms, 3.0F), std::nullopt);
  // This answer belongs to the 2.0 command, in flight since 70 ms. Only one command is outstanding
  // at a time, so 3.0 had to wait for it.
  EXPECT_EQ(answered(100ms, 0x11, 1), Cmd::set_simulation(3.0F));
  // Here 0 means simulation was accepted. Later tests show 1 for unsupported and 2 while neither
  // has been established.
  EXPECT_EQ(session.simulation_state(), 0);
  EXPECT_EQ(answered(120ms, 0x11, 1), std::nullopt);
  EXPECT_EQ(session.next_deadline(), std::nullopt);

  const auto& counters = session.counters();
  EXPECT_EQ(counters.request_control.written, 1u);
  EXPECT_EQ(counters.start.acknowledged, 1u);
  EXPECT_EQ(counters.set_simulation.written, 2u);
  EXPECT_EQ(counters.set_simulation.acknowledged, 2u);
  EXPECT_THAT(note_texts(), ::testing::IsEmpty());
}

TEST_F(Script, RefusedControlWaitsFiveSecondsAndMarksTheTrainerHeld) {
  ASSERT_EQ(connected(0ms), Cmd::request_control());
  EXPECT_EQ(answered(30ms, 0x00, 5), std::nullopt);  // 80 00 05
  EXPECT_EQ(session.phase(), ControlPhase::Waiting);
  EXPECT_TRUE(session.held_by_another_app());
  // The five seconds run from the refusal at 30 ms, not from the write at 0 ms.
  EXPECT_EQ(session.next_deadline(), t0 + 30ms + 5s);
  // A demand made during the wait neither goes out nor shortens the wait.
  EXPECT_EQ(grade(1s, 1.0F), std::nullopt);
  // The retry falls due exactly at its deadline, so one nanosecond earlier must still give
  // nothing.
  EXPECT_EQ(tick(5030ms - 1ns), std::nullopt);
  EXPECT_EQ(tick(5030ms), Cmd::request_control());
  EXPECT_EQ(answered(5060ms, 0x00, 1), Cmd::start_or_resume());
  EXPECT_FALSE(session.held_by_another_app());
  EXPECT_THAT(note_texts(), ::testing::ElementsAre("0 rejected: ControlNotPermitted"));

  // Other refusals of RequestControl wait too, without the mark.
  ControlSession other;
  // A second session is used so that the mark and counters of the first cannot influence the
  // result.
  ASSERT_TRUE(other.handle(ControlEvent::connected(), t0));
  EXPECT_EQ(other.handle(ControlEvent::answered(answer(0x00, 4)), t0 + 10ms), std::nullopt);
  EXPECT_EQ(other.phase(), ControlPhase::Waiting);
  EXPECT_FALSE(other.held_by_another_app());
}

TEST_F(Script, AStrayAnswerIsUnexpectedAndTheCommandTimesOutJustPastOneSecond) {
  ASSERT_EQ(connected(0ms), Cmd::request_control());
  ASSERT_EQ(answered(20ms, 0x00, 1), Cmd::start_or_resume());
  EXPECT_EQ(answered(40ms, 0x05, 1), std::nullopt);  // 80 05 01 while 07 is in flight
  EXPECT_EQ(session.counters().unexpected_acknowledgements, 1u);
  ASSERT_TRUE(session.in_flight());
  EXPECT_EQ(session.in_flight()->command, Cmd::start_or_resume());
  // The stray answer neither completes the start command nor extends its time: the deadline still
  // counts from the write at 20 ms.
  EXPECT_EQ(session.next_deadline(), t0 + 20ms + 1s + 1ns);

  EXPECT_EQ(tick(1020ms), std::nullopt);  // exactly 1 s is not late yet
  EXPECT_TRUE(session.in_flight());
  EXPECT_EQ(tick(1020ms + 1ns), std::nullopt);
  EXPECT_FALSE(session.in_flight());
  // An unanswered start does not block the session, which goes on to Ready. An unanswered request
  // for control goes to Waiting instead, as the next test shows.
  EXPECT_EQ(session.phase(), ControlPhase::Ready);
  EXPECT_EQ(session.counters().start.timed_out, 1u);
  // Notes give the opcode in decimal, so 0x07 reads as 7 and 0x11 as 17.
  EXPECT_THAT(note_texts(), ::testing::ElementsAre("unexpected acknowledgement", "7 timed out"));
}

TEST_F(Script, ASilentTrainerTimesEachCommandOutAndIsAskedForControlAgainFiveSecondsLater) {
  ASSERT_EQ(connected(0ms), Cmd::request_control());
  EXPECT_EQ(tick(1s + 1ns), std::nullopt);
  EXPECT_EQ(session.phase(), ControlPhase::Waiting);
  // The wait is added to the instant the timeout was noticed: 1 s + 1 ns + 5 s, which is the 6 s +
  // 1 ns of the next tick.
  EXPECT_EQ(session.next_deadline(), t0 + 1s + 1ns + 5s);
  EXPECT_EQ(tick(6s + 1ns), Cmd::request_control());
  // The second request was written at 6 s + 1 ns, so 7 s + 1 ns would be exactly one second and
  // not yet late. This tick is the first late instant.
  EXPECT_EQ(tick(7s + 2ns), std::nullopt);
  EXPECT_EQ(session.counters().request_control.timed_out, 2u);
  EXPECT_EQ(session.counters().request_control.written, 2u);
}

TEST_F(Script, FailedWritesMoveOnAsTimeOutsDo) {
  ASSERT_EQ(connected(0ms), Cmd::request_control());
  EXPECT_EQ(at(5ms, ControlEvent::write_failed()), std::nullopt);
  EXPECT_EQ(session.phase(), ControlPhase::Waiting);
  // A failed write starts the five-second wait at once, without using up the answer timeout: 5 ms
  // + 5 s is 5005 ms.
  ASSERT_EQ(tick(5005ms), Cmd::request_control());
  ASSERT_EQ(answered(5010ms, 0x00, 1), Cmd::start_or_resume());
  // Nothing is returned because no demand is held. The phase still advances to Ready, as it does
  // when a start times out.
  EXPECT_EQ(at(5015ms, ControlEvent::write_failed()), std::nullopt);
  EXPECT_EQ(session.phase(), ControlPhase::Ready);
  EXPECT_EQ(at(5020ms, ControlEvent::write_failed()), std::nullopt);  // nothing in flight: nothing
  EXPECT_EQ(session.counters().request_control.write_failed, 1u);
  EXPECT_EQ(session.counters().start.write_failed, 1u);
  EXPECT_THAT(note_texts(), ::testing::ElementsAre("0 write failed", "7 write failed"));
}

TEST_F(Script, ANewLinkCountsTheOldCommandAsTimedOutAndStartsOverKeepingTheDemand) {
  take_control(0ms);
  ASSERT_EQ(power(10ms, 250), Cmd::set_target_power(250));
  EXPECT_EQ(connected(20ms), Cmd::request_control());
  // The power command was only 10 ms old, far from its limit. The new link ends it, and the
  // timed_out counter records that.
  EXPECT_EQ(session.counters().set_target_power.timed_out, 1u);
  ASSERT_EQ(answered(30ms, 0x00, 1), Cmd::start_or_resume());
  // The 250 W had already been written on the old link without an answer, so it is sent again once
  // control and start are through.
  EXPECT_EQ(answered(40ms, 0x07, 1), Cmd::set_target_power(250));
}

TEST_F(Script, PowerRefusedAsUnsupportedIsRememberedButDemandsGoOn) {
  take_control(0ms);
  ASSERT_EQ(power(10ms, 250), Cmd::set_target_power(250));
  EXPECT_EQ(answered(30ms, 0x05, 2), std::nullopt);
  // The two state numbers differ in meaning: unsupported is 2 here but 1 in simulation_state.
  EXPECT_EQ(session.erg_state(), 2);
  EXPECT_EQ(session.phase(), ControlPhase::Ready);
  EXPECT_EQ(grade(40ms, 1.0F), Cmd::set_simulation(1.0F));
  EXPECT_EQ(answered(50ms, 0x11, 1), std::nullopt);
  // The remembered refusal does not filter later demands, so 200 W is still written. Compare the
  // next test, where refused simulation blocks both kinds.
  EXPECT_EQ(power(60ms, 200), Cmd::set_target_power(200));
  // The trainer's own refusal outranks the feature value 1 passed in, which alone would have given
  // 1.
  EXPECT_EQ(control_state_of(session, 1).power_target_support, 2);
}

TEST_F(Script, SimulationRefusedAsUnsupportedStopsEveryDemandForGood) {
  take_control(0ms);
  ASSERT_EQ(grade(10ms, 1.0F), Cmd::set_simulation(1.0F));
  EXPECT_EQ(answered(30ms, 0x11, 2), std::nullopt);
  EXPECT_EQ(session.simulation_state(), 1);
  EXPECT_EQ(power(40ms, 250), std::nullopt);
  EXPECT_EQ(grade(50ms, 2.0F), std::nullopt);
  // The blocked demand is kept rather than dropped, so demand_pending() stays true although
  // nothing will be written for it.
  EXPECT_TRUE(session.demand_pending());
  // Even a new link keeps the refusal.
  ASSERT_EQ(connected(60ms), Cmd::request_control());
  ASSERT_EQ(answered(70ms, 0x00, 1), Cmd::start_or_resume());
  // Control and start run as usual on the new link, but the held 2.0 grade is not sent after them.
  EXPECT_EQ(answered(80ms, 0x07, 1), std::nullopt);

  auto shared = control_state_of(session, 1);
  EXPECT_EQ(shared.simulation_refused, 1);
  EXPECT_EQ(shared.simulation_state, 1);
  EXPECT_EQ(shared.power_target_support, 2);  // never to be sent a target power
}

TEST_F(Script, OtherRefusalsOfADemandChangeNothingButCount) {
  take_control(0ms);
  ASSERT_EQ(grade(10ms, 1.0F), Cmd::set_simulation(1.0F));
  // The refused grade is not retried: the answer releases no further command.
  EXPECT_EQ(answered(30ms, 0x11, 3), std::nullopt);
  // An invalid parameter says nothing about whether simulation is supported, so the state stays at
  // 2 and later demands are not blocked by it.
  EXPECT_EQ(session.simulation_state(), 2);
  EXPECT_EQ(session.counters().set_simulation.rejected.invalid_parameter, 1u);
  EXPECT_THAT(note_texts(), ::testing::ElementsAre("17 rejected: InvalidParameter"));
}

TEST_F(Script, LostPermissionRestartsControlAndResendsTheDemand) {
  take_control(0ms);
  ASSERT_EQ(grade(10ms, 4.0F), Cmd::set_simulation(4.0F));
  ASSERT_EQ(answered(20ms, 0x11, 1), std::nullopt);

  // Control is requested again at once, without the five-second wait. The 4.0 grade was already
  // acknowledged, yet it is sent again after the restart.
  EXPECT_EQ(at(30ms, ControlEvent::machine_status(MachineStatusKind::ControlPermissionLost)), Cmd::request_control());
  EXPECT_EQ(answered(40ms, 0x00, 1), Cmd::start_or_resume());
  EXPECT_EQ(answered(50ms, 0x07, 1), Cmd::set_simulation(4.0F));
  ASSERT_EQ(answered(60ms, 0x11, 1), std::nullopt);

  // ControlNotPermitted to a demand does the same.
  ASSERT_EQ(grade(70ms, 5.0F), Cmd::set_simulation(5.0F));
  // The same code 5 has two effects: on a demand it leads straight to a new request, while on
  // RequestControl itself it leads to the five-second wait.
  EXPECT_EQ(answered(80ms, 0x11, 5), Cmd::request_control());
  EXPECT_EQ(answered(90ms, 0x00, 1), Cmd::start_or_resume());
  EXPECT_EQ(answered(100ms, 0x07, 1), Cmd::set_simulation(5.0F));
}

TEST_F(Script, MachineStatusMovesOnlyAStartedSession) {
  take_control(0ms);
  // A stop or pause leaves control in place, so only the start command is repeated, not the
  // request for control.
  EXPECT_EQ(at(10ms, ControlEvent::machine_status(MachineStatusKind::StoppedOrPaused)), Cmd::start_or_resume());
  EXPECT_EQ(session.phase(), ControlPhase::NeedStart);
  ASSERT_EQ(answered(20ms, 0x07, 1), std::nullopt);
  for (auto kind : {MachineStatusKind::StartedOrResumed, MachineStatusKind::Other}) {
    EXPECT_EQ(at(30ms, ControlEvent::machine_status(kind)), std::nullopt);
    EXPECT_EQ(session.phase(), ControlPhase::Ready);
  }

  // Before any link even a Reset status must not write a command or change the phase.
  ControlSession idle;
  EXPECT_EQ(idle.handle(ControlEvent::machine_status(MachineStatusKind::Reset), t0), std::nullopt);
  EXPECT_EQ(idle.phase(), ControlPhase::Idle);
}

TEST_F(Script, AnswerLatenciesAreSummarised) {
  ASSERT_EQ(connected(0ms), Cmd::request_control());
  ASSERT_EQ(answered(40ms, 0x00, 1), Cmd::start_or_resume());
  ASSERT_EQ(answered(40ms, 0x07, 1), std::nullopt);
  // A new link restarts the handshake but keeps the counters, so this second request adds to the
  // same latency summary.
  ASSERT_EQ(connected(100ms), Cmd::request_control());
  ASSERT_EQ(answered(160ms, 0x00, 2), std::nullopt);  // a refusal counts its latency too
  const auto& latency = session.counters().request_control.ack_latency;
  EXPECT_EQ(latency.count, 2u);
  // Each latency runs from the write to its answer: 40 - 0 = 40 ms and 160 - 100 = 60 ms, with a
  // mean of 50 ms.
  EXPECT_DOUBLE_EQ(latency.min_ms, 40.0);
  EXPECT_DOUBLE_EQ(latency.max_ms, 60.0);
  EXPECT_DOUBLE_EQ(latency.mean_ms, 50.0);
  EXPECT_EQ(session.counters().start.ack_latency.count, 1u);
  // An answer in the same instant as the write is a real sample of 0 ms, so the count is 1.
  EXPECT_DOUBLE_EQ(session.counters().start.ack_latency.min_ms, 0.0);
}

TEST_F(Script, CountersPrintEveryFieldInOrder) {
  ASSERT_EQ(connected(0ms), Cmd::request_control());
  ASSERT_EQ(answered(30ms, 0x00, 1), Cmd::start_or_resume());
  // The whole text is compared, so renaming, reordering or reformatting a field breaks this test.
  // Latencies keep a decimal place (30.0), while counts are whole numbers.
  EXPECT_EQ(session.counters().request_control.text(),
            "CommandCounters { written: 1, acknowledged: 1, rejected: RejectionCounters { op_code_not_supported: 0, "
            "invalid_parameter: 0, operation_failed: 0, control_not_permitted: 0, unknown: 0 }, write_failed: 0, "
            "timed_out: 0, ack_latency: LatencySummary { count: 1, min_ms: 30.0, max_ms: 30.0, mean_ms: 30.0 } }");
  EXPECT_THAT(session.counters().text(),
              ::testing::AllOf(::testing::StartsWith("ControlCounters { request_control: CommandCounters { written: 1"),
                               ::testing::HasSubstr(", start: CommandCounters { written: 1, acknowledged: 0"),
                               ::testing::HasSubstr(", set_simulation: CommandCounters {"),
                               ::testing::HasSubstr(", set_target_power: CommandCounters {"),
                               ::testing::EndsWith(", unexpected_acknowledgements: 0 }")));
}

TEST_F(Script, PublishedPowerTargetSupportFollowsTheAnswerThenTheFeature) {
  take_control(0ms);
  // Before any power command is answered, only a feature value of 1 is published as support; both
  // 0 and 2 come out as 0, unknown.
  EXPECT_EQ(control_state_of(session, 2).power_target_support, 0);
  EXPECT_EQ(control_state_of(session, 0).power_target_support, 0);
  EXPECT_EQ(control_state_of(session, 1).power_target_support, 1);
  ASSERT_EQ(power(10ms, 200), Cmd::set_target_power(200));
  auto in_flight = control_state_of(session, 2);
  EXPECT_EQ(in_flight.in_flight, Cmd::set_target_power(200));
  EXPECT_EQ(in_flight.phase, ControlPhase::Ready);
  ASSERT_EQ(answered(20ms, 0x05, 1), std::nullopt);
  // The accepted command now proves support, so the result is 1 even with a feature value of 0.
  EXPECT_EQ(control_state_of(session, 0).power_target_support, 1);

  ControlSharedCell cell;
  // A cell nobody has published to reads as an idle session with simulation support undecided, so
  // a reader needs no separate check for a first publication.
  EXPECT_EQ(read_control_state(cell).simulation_state, 2);
  EXPECT_EQ(read_control_state(cell).phase, ControlPhase::Idle);
  publish_control_state(cell, session, 0);
  EXPECT_EQ(read_control_state(cell).counters, session.counters());
}

TEST(NoteLogging, RepeatsOnAConnectionAreQuietenedUntilItEnds) {
  log::Capture capture;
  NoteQuietener quietener;
  ControlNote note{ControlNote::Kind::Rejected, Cmd::set_simulation(1.0F), ControlResult::from_code(3), {}};
  // The first note logs at Warn and the two repeats at Debug, which makes the quietened count 2.
  for (int i = 0; i < 3; ++i) log_control_note(quietener, note);
  ControlCounters counters;
  counters.set_simulation.written = 3;
  log_control_connection_ended(quietener, counters);
  // The connection's end has reset the quietener, so the same note counts as new and logs at Warn
  // again.
  log_control_note(quietener, note);

  auto records = capture.records();
  ASSERT_EQ(records.size(), 5u);
  std::vector<log::Level> levels;
  for (const auto& r : records) levels.push_back(r.level);
  EXPECT_THAT(levels, ::testing::ElementsAre(log::Level::Warn, log::Level::Debug, log::Level::Debug, log::Level::Info,
                                             log::Level::Warn));
  EXPECT_EQ(records[0].target, "kestrun_hardware::ftms_trainer");
  EXPECT_EQ(records[0].message, "trainer control point");
  EXPECT_EQ(records[0].field_text("note"), "17 rejected: InvalidParameter");
  EXPECT_EQ(records[3].message, "trainer connection ended");
  EXPECT_EQ(records[3].field_text("quietened"), "2");
  EXPECT_EQ(records[3].field_text("counters"), counters.text());
  // Zero because the end of the connection cleared the count and the note after it was a first
  // occurrence, not a repeat.
  EXPECT_EQ(quietener.quietened, 0u);
}

}  // namespace
}  // namespace kestrun::hardware
