// The control-point task: the control session fed from the control
// channel, the demand watch and its own deadline, and the writes it asks for.
#include "kestrun/hardware/control_session.hpp"
#include "kestrun/hardware/ftms.hpp"
#include "kestrun/hardware/ftms_trainer.hpp"

#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/select.hpp"

#include <chrono>
#include <utility>
#include <variant>

namespace kestrun::hardware {

namespace {

using namespace std::chrono_literals;

// Runs the loop that owns the control session and carries out the writes it asks for. Each turn
// waits for a control message, a changed demand or the session's deadline, makes an event of it,
// and writes the command the session answers with. The link and the trainer's limits also arrive
// through the control queue, so that state belongs to this task alone and needs no lock. Others
// see only what is published to the shared cell.
constexpr runtime::Duration write_limit = 1s;

// What woke the task.
struct Wake {
  enum class Kind : std::uint8_t { Message, Demand, Deadline };
  Kind kind = Kind::Deadline;
  std::optional<ControlMessage> message;  // none: the channel closed
  bool demand_closed = false;
};

asio::awaitable<Wake> next_wake(ControlReceiver& control, runtime::WatchReceiver<TrainerDemand>& demand,
                                std::optional<runtime::Instant> deadline, runtime::Clock& clock) {
  Wake wake;
  // The index of the result follows the order of the arguments to select. Without a deadline there
  // is nothing to sleep for, so only the two other sources are awaited.
  if (deadline) {
    auto waiting = runtime::select(control.recv(), demand.changed(), clock.sleep_until(*deadline));
    auto woken = co_await std::move(waiting);
    switch (woken.index()) {
      case 0:
        wake.kind = Wake::Kind::Message;
        wake.message = std::move(std::get<0>(woken));
        break;
      case 1:
        wake.kind = Wake::Kind::Demand;
        wake.demand_closed = !std::get<1>(woken).has_value();
        break;
      default: wake.kind = Wake::Kind::Deadline; break;
    }
  } else {
    auto waiting = runtime::select(control.recv(), demand.changed());
    auto woken = co_await std::move(waiting);
    if (woken.index() == 0) {
      wake.kind = Wake::Kind::Message;
      wake.message = std::move(std::get<0>(woken));
    } else {
      wake.kind = Wake::Kind::Demand;
      wake.demand_closed = !std::get<1>(woken).has_value();
    }
  }
  co_return wake;
}

// Only a power target depends on the trainer's range; the rest is encoded as it is. The command
// itself is not altered, so the logs show the watts asked for, not the snapped ones.
Bytes command_bytes(const ControlCommand& command, const std::optional<PowerRange>& range) {
  if (command.kind != ControlCommand::Kind::SetTargetPower) return encode_control_point(command);
  std::uint16_t watts = clamp_to_power_range(command.watts, range);
  return encode_control_point(ControlCommand::set_target_power(watts));
}

// Lives as long as the task, across reconnections. The range and feature flag of one link stay in
// force until the next capabilities message replaces them.
struct TaskState {
  ControlSession session;
  NoteQuietener quietener;
  SharedTrainerLink link;
  std::optional<PowerRange> range;
  std::uint8_t feature_flag = 2;  // unknown until the trainer's features are read
  std::shared_ptr<ControlSharedCell> shared;

  void publish() const { publish_control_state(*shared, session, feature_flag); }
};

// Writes `command` and whatever a failed write leads to next.
asio::awaitable<void> write_commands(TaskState& state, std::optional<ControlCommand> command, runtime::Clock& clock) {
  // Only a failed write goes round again, with whatever command the session gives in return. The
  // loop ends when a write succeeds or times out, when there is no link, or when the session has
  // nothing more to send.
  while (command) {
    // Published before the write, so the command shows as in flight during the up to one second
    // the write may take.
    state.publish();
    // Without a link the command stays in flight and times out.
    if (!state.link) co_return;
    auto link = state.link;
    auto writing = clock.timeout(write_limit, link->write_control_point(command_bytes(*command, state.range)));
    // Two layers: the outer one is empty when the time limit passed, the inner one is the result
    // of the write itself.
    auto outcome = co_await std::move(writing);
    const std::string text = command->text();
    if (!outcome) {
      // The session's own time-out settles the command.
      log::debug(ftms_target, "control point write did not return", {{"command", text}});
      co_return;
    }
    if (*outcome) co_return;
    log::debug(ftms_target, "control point write failed", {{"command", text}, {"error", outcome->error().text()}});
    command = state.session.handle(ControlEvent::write_failed(), clock.now());
  }
}

// The event a control message stands for, if any.
std::optional<ControlEvent> on_message(TaskState& state, ControlMessage message) {
  switch (message.kind) {
    case ControlMessage::Kind::LinkAttached:
      // The link is stored before the event is returned, since the session's answer to it may be a
      // command that is written at once.
      state.link = std::move(message.link);
      return ControlEvent::connected();
    case ControlMessage::Kind::LinkDetached:
      // The session gets no event for this. Commands it still issues find no link in
      // write_commands and are not written.
      state.link.reset();
      log_control_connection_ended(state.quietener, state.session.counters());
      return std::nullopt;
    case ControlMessage::Kind::Indication:
      if (auto response = decode_control_indication(message.bytes)) return ControlEvent::answered(*response);
      log::debug(ftms_target, "undecodable control point indication", {{"bytes", bytes_text(message.bytes)}});
      return std::nullopt;
    case ControlMessage::Kind::MachineStatus: {
      // Only the first byte is used, and it has to exist before front() may be called.
      if (message.bytes.empty()) return std::nullopt;
      const std::uint8_t opcode = message.bytes.front();
      log::debug(ftms_target, "fitness machine status", {{"status", machine_status_text(opcode)}});
      return ControlEvent::machine_status(machine_status_kind(opcode));
    }
    case ControlMessage::Kind::Capabilities:
      state.range = message.power_range;
      state.feature_flag = message.power_target_support;
      state.publish();
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Ends when the control queue or the demand watch closes.
asio::awaitable<void> ftms_control_point_task(ControlReceiver control, runtime::WatchReceiver<TrainerDemand> demand,
                                              std::shared_ptr<ControlSharedCell> shared, runtime::Clock& clock) {
  TaskState state;
  state.shared = std::move(shared);
  // Fills the shared cell before the first wait, so its state does not depend on something having
  // woken the task.
  state.publish();
  for (;;) {
    auto waking = next_wake(control, demand, state.session.next_deadline(), clock);
    Wake wake = co_await std::move(waking);

    std::optional<ControlEvent> event;
    switch (wake.kind) {
      case Wake::Kind::Message:
        if (!wake.message) co_return;
        event = on_message(state, std::move(*wake.message));
        break;
      case Wake::Kind::Demand: {
        if (wake.demand_closed) co_return;
        const TrainerDemand current = *demand.borrow_and_update();
        // A demand of kind None raises no event, so nothing is written because of it.
        if (current.kind != DemandKind::None) event = ControlEvent::demanded(current);
        break;
      }
      case Wake::Kind::Deadline: event = ControlEvent::tick(); break;
    }

    if (event) {
      auto command = state.session.handle(*event, clock.now());
      co_await write_commands(state, command, clock);
    }
    // Taken after the writes, so that notes from handling a failed write are logged in the same
    // turn.
    for (const auto& note : state.session.take_notes()) log_control_note(state.quietener, note);
    state.publish();
  }
}

}  // namespace kestrun::hardware
