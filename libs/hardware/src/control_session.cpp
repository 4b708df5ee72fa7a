// The control session's phase machine, its counters and notes, and their log lines.
#include "kestrun/hardware/control_session.hpp"

#include "kestrun/runtime/log.hpp"
#include "kestrun/wire/display.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace kestrun::hardware {

namespace {

using namespace std::chrono_literals;
using wire::DebugStruct;

// An answer may take exactly this long; handle() gives up on the command only once the age is
// greater.
constexpr runtime::Duration answer_limit = 1s;
// Pause between a control request that got nowhere and the next attempt.
constexpr runtime::Duration retry_after = 5s;

using ResultKind = ControlResult::Kind;
using CommandKind = ControlCommand::Kind;

}  // namespace

std::string_view control_phase_name(ControlPhase phase) {
  switch (phase) {
    case ControlPhase::Idle: return "Idle";
    case ControlPhase::NeedControl: return "NeedControl";
    case ControlPhase::NeedStart: return "NeedStart";
    case ControlPhase::Ready: return "Ready";
    case ControlPhase::Waiting: return "Waiting";
  }
  return "Idle";
}

// The text doubles as the key by which log_control_note recognises repeats, so adding a time or a
// counter to it would make each note look new.
std::string ControlNote::text() const {
  switch (kind) {
    case Kind::Rejected: return fmt::format("{} rejected: {}", command.opcode(), result.text());
    case Kind::TimedOut: return fmt::format("{} timed out", command.opcode());
    case Kind::WriteFailed: return fmt::format("{} write failed", command.opcode());
    case Kind::UnexpectedAcknowledgement: return "unexpected acknowledgement";
  }
  return "unexpected acknowledgement";
}

std::string RejectionCounters::text() const {
  return DebugStruct("RejectionCounters")
      .field("op_code_not_supported", op_code_not_supported)
      .field("invalid_parameter", invalid_parameter)
      .field("operation_failed", operation_failed)
      .field("control_not_permitted", control_not_permitted)
      .field("unknown", unknown)
      .finish();
}

// Keeps a running mean without storing samples: a mean of 10 over 2 samples plus a new 40 gives
// (40 + 2 * 10) / 3 = 20. The count must grow last, because both the first-sample test and the
// mean use the old value.
void LatencySummary::add(double ms) {
  if (count == 0) {
    min_ms = max_ms = ms;
  } else {
    min_ms = std::min(min_ms, ms);
    max_ms = std::max(max_ms, ms);
  }
  mean_ms = (ms + static_cast<double>(count) * mean_ms) / static_cast<double>(count + 1);
  ++count;
}

std::string LatencySummary::text() const {
  return DebugStruct("LatencySummary")
      .field("count", count)
      .field("min_ms", min_ms)
      .field("max_ms", max_ms)
      .field("mean_ms", mean_ms)
      .finish();
}

std::string CommandCounters::text() const {
  return DebugStruct("CommandCounters")
      .field("written", written)
      .field("acknowledged", acknowledged)
      .field_raw("rejected", rejected.text())
      .field("write_failed", write_failed)
      .field("timed_out", timed_out)
      .field_raw("ack_latency", ack_latency.text())
      .finish();
}

// Reuses the const lookup so the mapping exists once. Casting the const away is valid because this
// overload runs on a non-const object.
CommandCounters& ControlCounters::of(CommandKind kind) {
  return const_cast<CommandCounters&>(std::as_const(*this).of(kind));
}

const CommandCounters& ControlCounters::of(CommandKind kind) const {
  switch (kind) {
    case CommandKind::RequestControl: return request_control;
    case CommandKind::StartOrResume: return start;
    case CommandKind::SetSimulation: return set_simulation;
    case CommandKind::SetTargetPower: return set_target_power;
  }
  return request_control;
}

std::string ControlCounters::text() const {
  return DebugStruct("ControlCounters")
      .field_raw("request_control", request_control.text())
      .field_raw("start", start.text())
      .field_raw("set_simulation", set_simulation.text())
      .field_raw("set_target_power", set_target_power.text())
      .field("unexpected_acknowledgements", unexpected_acknowledgements)
      .finish();
}

// Advances the session by one event and returns the command to write next, if there is one. A
// returned command is already counted as written and held in flight, so the caller has to send it
// and report back with Response or WriteFailed. On a normal start, Connected yields the control
// request, its success yields the start command, and the answer to that yields the pending demand.
std::optional<ControlCommand> ControlSession::handle(const ControlEvent& event, runtime::Instant now) {
  // Overdue commands are settled before the event is looked at. An answer arriving after 1.2 s
  // therefore finds nothing in flight and is counted as an unexpected acknowledgement.
  if (in_flight_ && now - in_flight_->written_at > answer_limit) settle_timed_out(now, true);

  switch (event.kind) {
    case ControlEvent::Kind::Connected:
      // A command from the previous connection is counted as timed out even if it is younger than
      // the limit. The phase is left alone because the next line sets it anyway.
      if (in_flight_) settle_timed_out(now, false);
      phase_ = ControlPhase::NeedControl;
      waiting_since_.reset();
      // The last demand outlives the connection and is sent again once the new one is Ready.
      demand_pending_ = demand_.has_value();
      break;
    case ControlEvent::Kind::Demand:
      // "No demand" never reaches the trainer; the task filters it too.
      if (event.demand.kind == DemandKind::None) break;
      // Only the newest demand is kept. Those arriving while a command is in flight, or before
      // Ready, replace one another instead of queueing.
      demand_ = event.demand;
      demand_pending_ = true;
      break;
    case ControlEvent::Kind::Response:
      settle_response(event.response, now);
      break;
    case ControlEvent::Kind::WriteFailed:
      // Without a command in flight, for example after the time limit has already settled it, the
      // failure report changes nothing.
      if (in_flight_) {
        auto command = in_flight_->command;
        ++counters_.of(command.kind).write_failed;
        notes_.push_back({ControlNote::Kind::WriteFailed, command, {}, {}});
        in_flight_.reset();
        // A failed control request is tried again after the pause, whereas a failed start is
        // passed over and the session goes on to Ready.
        if (command.kind == CommandKind::RequestControl && phase_ == ControlPhase::NeedControl) wait_from(now);
        if (command.kind == CommandKind::StartOrResume && phase_ == ControlPhase::NeedStart) phase_ = ControlPhase::Ready;
      }
      break;
    case ControlEvent::Kind::MachineStatus:
      // In the other phases the session is not connected yet or has still to obtain control, so
      // there is no started state to undo.
      if (phase_ != ControlPhase::NeedStart && phase_ != ControlPhase::Ready) break;
      switch (event.status) {
        case MachineStatusKind::Reset:
        case MachineStatusKind::ControlPermissionLost: restart_control(); break;
        case MachineStatusKind::StoppedOrPaused:
          // With nothing in flight, the start command goes out again from this same call.
          if (phase_ == ControlPhase::Ready) phase_ = ControlPhase::NeedStart;
          break;
        case MachineStatusKind::StartedOrResumed:
        case MachineStatusKind::Other: break;
      }
      break;
    case ControlEvent::Kind::Tick:
      break;
  }

  // At most one command is outstanding, which is what lets settle_response match an answer by op
  // code alone.
  if (in_flight_) return std::nullopt;
  return next_command(now);
}

// Tells the caller when a Tick is due: at the time limit of the command in flight, or at the end
// of the retry pause. With nullopt, time alone changes nothing.
std::optional<runtime::Instant> ControlSession::next_deadline() const {
  // Just past the strict limit, so the Tick finds the command overdue.
  if (in_flight_) return in_flight_->written_at + answer_limit + 1ns;
  // No extra nanosecond is needed here, since next_command accepts an age exactly equal to the
  // pause.
  if (phase_ == ControlPhase::Waiting && waiting_since_) return *waiting_since_ + retry_after;
  return std::nullopt;
}

// Handing the notes over empties the list, so each note is delivered once.
std::vector<ControlNote> ControlSession::take_notes() { return std::exchange(notes_, {}); }

// Needs a command in flight, as it reads one without checking. With moves_phase false it only does
// the counting and the note, which suits a reconnect that sets the phase itself.
void ControlSession::settle_timed_out(runtime::Instant now, bool moves_phase) {
  auto command = in_flight_->command;
  ++counters_.of(command.kind).timed_out;
  notes_.push_back({ControlNote::Kind::TimedOut, command, {}, {}});
  in_flight_.reset();
  // The phase tests below guard against a phase that moved on while the command was outstanding. A
  // start that got no answer is treated like an accepted one, so a silent trainer still receives
  // demands.
  if (!moves_phase) return;
  if (command.kind == CommandKind::RequestControl && phase_ == ControlPhase::NeedControl) wait_from(now);
  if (command.kind == CommandKind::StartOrResume && phase_ == ControlPhase::NeedStart) phase_ = ControlPhase::Ready;
}

// Settles the command in flight with its answer: counts it, notes a rejection, then moves the
// phase or the support state. An answer with another op code leaves the command in flight, so the
// right one can still arrive.
void ControlSession::settle_response(const ControlResponse& response, runtime::Instant now) {
  if (!in_flight_ || response.request_opcode != in_flight_->command.opcode()) {
    ++counters_.unexpected_acknowledgements;
    notes_.push_back({ControlNote::Kind::UnexpectedAcknowledgement, {}, {}, response});
    return;
  }
  // The binding copies the command and its time, so both remain usable after the reset on the next
  // line.
  auto [command, written_at] = *in_flight_;
  in_flight_.reset();
  auto& counters = counters_.of(command.kind);
  // Rejections count towards the latency as well as successes; timeouts do not, as they never get
  // here.
  counters.ack_latency.add(std::chrono::duration<double, std::milli>(now - written_at).count());

  const auto result = response.result.kind;
  switch (result) {
    case ResultKind::Success: ++counters.acknowledged; break;
    case ResultKind::OpCodeNotSupported: ++counters.rejected.op_code_not_supported; break;
    case ResultKind::InvalidParameter: ++counters.rejected.invalid_parameter; break;
    case ResultKind::OperationFailed: ++counters.rejected.operation_failed; break;
    case ResultKind::ControlNotPermitted: ++counters.rejected.control_not_permitted; break;
    case ResultKind::Unknown: ++counters.rejected.unknown; break;
  }
  if (result != ResultKind::Success) notes_.push_back({ControlNote::Kind::Rejected, command, response.result, {}});

  // Being refused permission after control was granted means control has been lost, so the whole
  // sequence starts over. A refused control request arrives in NeedControl, is not caught here,
  // and leads to the retry pause below.
  const bool started = phase_ == ControlPhase::NeedStart || phase_ == ControlPhase::Ready;
  if (result == ResultKind::ControlNotPermitted && started) {
    restart_control();
    return;
  }
  switch (command.kind) {
    case CommandKind::RequestControl:
      if (result == ResultKind::Success) {
        held_by_another_app_ = false;
        if (phase_ == ControlPhase::NeedControl) phase_ = ControlPhase::NeedStart;
      } else if (phase_ == ControlPhase::NeedControl) {
        // Only this result marks the trainer as held elsewhere; other refusals just wait. The
        // success branch above clears the mark.
        if (result == ResultKind::ControlNotPermitted) held_by_another_app_ = true;
        wait_from(now);
      }
      break;
    case CommandKind::StartOrResume:
      // A rejected start still leads to Ready, so demands are tried even on a trainer that refuses
      // the start command.
      if (phase_ == ControlPhase::NeedStart && result != ResultKind::ControlNotPermitted) phase_ = ControlPhase::Ready;
      break;
    case CommandKind::SetSimulation:
      // Success or an unsupported op code settles whether simulation works: 0 for not refused, 1
      // for refused. Other rejections, such as an invalid parameter, say nothing about support and
      // leave the state as it was.
      if (result == ResultKind::Success) simulation_state_ = 0;
      if (result == ResultKind::OpCodeNotSupported) simulation_state_ = 1;
      break;
    case CommandKind::SetTargetPower:
      // Here 1 stands for accepted and 2 for unsupported, unlike simulation_state_, where 1 means
      // refused.
      if (result == ResultKind::Success) erg_state_ = 1;
      if (result == ResultKind::OpCodeNotSupported) erg_state_ = 2;
      break;
  }
}

// Marks the last demand as pending again, so that it is repeated once control and start have been
// regained.
void ControlSession::restart_control() {
  phase_ = ControlPhase::NeedControl;
  waiting_since_.reset();
  if (demand_) demand_pending_ = true;
}

void ControlSession::wait_from(runtime::Instant now) {
  phase_ = ControlPhase::Waiting;
  waiting_since_ = now;
}

// Picks the command that the current phase calls for. It must run with nothing in flight, because
// write() overwrites that slot.
std::optional<ControlCommand> ControlSession::next_command(runtime::Instant now) {
  switch (phase_) {
    case ControlPhase::Idle: return std::nullopt;
    case ControlPhase::NeedControl: return write(ControlCommand::request_control(), now);
    case ControlPhase::NeedStart: return write(ControlCommand::start_or_resume(), now);
    case ControlPhase::Ready:
      // Once simulation was refused nothing more is written.
      if (!demand_pending_ || simulation_state_ == 1 || !demand_) return std::nullopt;
      // Cleared before the answer is known, so a demand goes out once; a new demand, a reconnect
      // or a loss of control sets it again.
      demand_pending_ = false;
      // A demand of kind None is never stored, so what is not power here is a grade.
      if (demand_->kind == DemandKind::Power) return write(ControlCommand::set_target_power(demand_->watts), now);
      return write(ControlCommand::set_simulation(demand_->grade), now);
    case ControlPhase::Waiting:
      // Waiting since second 10, a Tick at 14.9 gives nothing and one at 15 asks for control
      // again.
      if (!waiting_since_ || now - *waiting_since_ < retry_after) return std::nullopt;
      phase_ = ControlPhase::NeedControl;
      waiting_since_.reset();
      return write(ControlCommand::request_control(), now);
  }
  return std::nullopt;
}

// Sends nothing itself: it starts the answer clock, counts the command and hands it back for the
// caller to transmit.
ControlCommand ControlSession::write(ControlCommand command, runtime::Instant now) {
  in_flight_ = InFlight{command, now};
  ++counters_.of(command.kind).written;
  return command;
}

// Builds a plain snapshot of the session, merging what the trainer answered with what its feature
// flag promised.
ControlShared control_state_of(const ControlSession& session, std::uint8_t feature_flag) {
  ControlShared out;
  out.phase = session.phase();
  out.waiting_since = session.waiting_since();
  if (session.in_flight()) out.in_flight = session.in_flight()->command;
  out.counters = session.counters();
  out.simulation_refused = session.simulation_state() == 1 ? 1 : 0;
  out.held_by_another_app = session.held_by_another_app();
  // A refused simulation stops power commands too, as next_command then writes nothing more, so
  // power is reported as 2 whatever erg_state says.
  if (session.simulation_state() == 1) {
    out.power_target_support = 2;
  } else if (session.erg_state() != 0) {
    // An actual answer to a power command outranks the feature flag, which counts only while no
    // such answer has settled the matter.
    out.power_target_support = session.erg_state();
  } else {
    out.power_target_support = feature_flag == 1 ? 1 : 0;
  }
  out.simulation_state = session.simulation_state();
  return out;
}

void publish_control_state(ControlSharedCell& cell, const ControlSession& session, std::uint8_t feature_flag) {
  cell.store(control_state_of(session, feature_flag));
}

ControlShared read_control_state(const ControlSharedCell& cell) { return cell.load(); }

// The first occurrence of a text is a warning; repeats drop to debug level and are tallied for the
// summary at the end of the connection.
void log_control_note(NoteQuietener& quietener, const ControlNote& note) {
  std::string text = note.text();
  if (quietener.seen.contains(text)) {
    ++quietener.quietened;
    log::debug(ftms_target, "trainer control point", {{"note", text}});
  } else {
    quietener.seen.insert(text);
    log::warn(ftms_target, "trainer control point", {{"note", text}});
  }
}

void log_control_connection_ended(NoteQuietener& quietener, const ControlCounters& counters) {
  log::info(ftms_target, "trainer connection ended",
            {{"counters", counters.text()}, {"quietened", quietener.quietened}});
  // Forgetting the texts lets the next connection warn afresh. The tally is reset only after it
  // has been logged above.
  quietener.seen.clear();
  quietener.quietened = 0;
}

}  // namespace kestrun::hardware
