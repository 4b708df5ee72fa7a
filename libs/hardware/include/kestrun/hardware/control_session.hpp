// The control-point bookkeeping of one trainer handle: which command to
// write next (one at a time), matching answers, time-outs, what the trainer
// refused, per-command counters and notes for the log; the record the
// control task publishes, and the logging of notes with repeats quietened.
// No input or output: every step takes the current instant.
#pragma once

#include "kestrun/hardware/demand.hpp"
#include "kestrun/hardware/ftms.hpp"
#include "kestrun/runtime/clock.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrun::hardware {

enum class ControlPhase : std::uint8_t { Idle, NeedControl, NeedStart, Ready, Waiting };

// "Idle", "NeedControl", "NeedStart", "Ready", "Waiting".
std::string_view control_phase_name(ControlPhase phase);

struct ControlEvent {
  enum class Kind : std::uint8_t { Connected, Demand, Response, WriteFailed, MachineStatus, Tick };
  Kind kind = Kind::Tick;
  TrainerDemand demand;
  ControlResponse response;
  MachineStatusKind status = MachineStatusKind::Other;

  static ControlEvent connected() { return ControlEvent{Kind::Connected, {}, {}, {}}; }
  static ControlEvent demanded(TrainerDemand d) { return ControlEvent{Kind::Demand, d, {}, {}}; }
  static ControlEvent answered(ControlResponse r) { return ControlEvent{Kind::Response, {}, r, {}}; }
  static ControlEvent write_failed() { return ControlEvent{Kind::WriteFailed, {}, {}, {}}; }
  static ControlEvent machine_status(MachineStatusKind s) { return ControlEvent{Kind::MachineStatus, {}, {}, s}; }
  static ControlEvent tick() { return ControlEvent{Kind::Tick, {}, {}, {}}; }
};

// Something for the log.
struct ControlNote {
  enum class Kind : std::uint8_t { Rejected, TimedOut, WriteFailed, UnexpectedAcknowledgement };
  Kind kind = Kind::TimedOut;
  ControlCommand command;    // all but UnexpectedAcknowledgement
  ControlResult result;      // Rejected
  ControlResponse response;  // UnexpectedAcknowledgement

  // "17 rejected: InvalidParameter", "0 timed out", "7 write failed",
  // "unexpected acknowledgement".
  std::string text() const;
};

struct RejectionCounters {
  std::uint64_t op_code_not_supported = 0;
  std::uint64_t invalid_parameter = 0;
  std::uint64_t operation_failed = 0;
  std::uint64_t control_not_permitted = 0;
  std::uint64_t unknown = 0;

  std::string text() const;
  friend bool operator==(const RejectionCounters&, const RejectionCounters&) = default;
};

// Time from a write to its matching answer, whatever the answer said.
struct LatencySummary {
  std::uint64_t count = 0;
  double min_ms = 0;
  double max_ms = 0;
  double mean_ms = 0;

  void add(double ms);
  std::string text() const;
  friend bool operator==(const LatencySummary&, const LatencySummary&) = default;
};

struct CommandCounters {
  std::uint64_t written = 0;
  std::uint64_t acknowledged = 0;
  RejectionCounters rejected;
  std::uint64_t write_failed = 0;
  std::uint64_t timed_out = 0;
  LatencySummary ack_latency;

  std::string text() const;
  friend bool operator==(const CommandCounters&, const CommandCounters&) = default;
};

// Over the handle's whole life; never reset.
struct ControlCounters {
  CommandCounters request_control;
  CommandCounters start;
  CommandCounters set_simulation;
  CommandCounters set_target_power;
  std::uint64_t unexpected_acknowledgements = 0;

  CommandCounters& of(ControlCommand::Kind kind);
  const CommandCounters& of(ControlCommand::Kind kind) const;
  // "ControlCounters { request_control: CommandCounters { written: 1, … }, … }".
  std::string text() const;
  friend bool operator==(const ControlCounters&, const ControlCounters&) = default;
};

class ControlSession {
 public:
  struct InFlight {
    ControlCommand command;
    runtime::Instant written_at;
  };

  // Feeds one event; answers the command to write now, already counted as
  // written and in flight, or none.
  std::optional<ControlCommand> handle(const ControlEvent& event, runtime::Instant now);
  // When the caller must deliver a Tick, if ever.
  std::optional<runtime::Instant> next_deadline() const;
  // The notes since the last call.
  std::vector<ControlNote> take_notes();

  ControlPhase phase() const { return phase_; }
  // Waiting only: since when.
  std::optional<runtime::Instant> waiting_since() const { return waiting_since_; }
  const std::optional<InFlight>& in_flight() const { return in_flight_; }
  const std::optional<TrainerDemand>& demand() const { return demand_; }
  bool demand_pending() const { return demand_pending_; }
  const ControlCounters& counters() const { return counters_; }
  bool held_by_another_app() const { return held_by_another_app_; }
  // SetSimulation: 2 not yet answered, 0 accepted, 1 refused as unsupported.
  std::uint8_t simulation_state() const { return simulation_state_; }
  // SetTargetPower: 0 not yet answered, 1 accepted, 2 refused as unsupported.
  std::uint8_t erg_state() const { return erg_state_; }

 private:
  void settle_timed_out(runtime::Instant now, bool moves_phase);
  void settle_response(const ControlResponse& response, runtime::Instant now);
  void restart_control();
  void wait_from(runtime::Instant now);
  std::optional<ControlCommand> next_command(runtime::Instant now);
  ControlCommand write(ControlCommand command, runtime::Instant now);

  std::vector<ControlNote> notes_;
  std::optional<InFlight> in_flight_;
  ControlPhase phase_ = ControlPhase::Idle;
  std::optional<runtime::Instant> waiting_since_;
  std::optional<TrainerDemand> demand_;
  bool demand_pending_ = false;
  ControlCounters counters_;
  bool held_by_another_app_ = false;
  std::uint8_t simulation_state_ = 2;
  std::uint8_t erg_state_ = 0;
};

// What the control task publishes for readers after every step.
struct ControlShared {
  ControlPhase phase = ControlPhase::Idle;
  std::optional<runtime::Instant> waiting_since;
  std::optional<ControlCommand> in_flight;
  ControlCounters counters;
  std::uint8_t simulation_refused = 0;
  bool held_by_another_app = false;
  // 0 unknown, 1 yes, 2 no.
  std::uint8_t power_target_support = 0;
  std::uint8_t simulation_state = 2;
};

// `session`'s state as readers see it. `feature_flag` is the trainer's
// power-target feature (0 no, 1 yes, 2 unknown). A trainer that refused
// SetSimulation is never sent a target power, so it shows 2 ("no").
ControlShared control_state_of(const ControlSession& session, std::uint8_t feature_flag);

// The published record behind its own mutex, held only to copy.
class ControlSharedCell {
 public:
  void store(ControlShared state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  ControlShared load() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  ControlShared state_;
};

void publish_control_state(ControlSharedCell& cell, const ControlSession& session, std::uint8_t feature_flag);
ControlShared read_control_state(const ControlSharedCell& cell);

// The note texts already logged as warnings on this connection.
struct NoteQuietener {
  std::set<std::string> seen;
  std::uint64_t quietened = 0;
};

// "trainer control point" with `note`: a warning the first time its text
// comes on a connection, debug (and counted) after that.
void log_control_note(NoteQuietener& quietener, const ControlNote& note);
// "trainer connection ended" with `counters` and `quietened`; then forgets
// the texts seen.
void log_control_connection_ended(NoteQuietener& quietener, const ControlCounters& counters);

}  // namespace kestrun::hardware
