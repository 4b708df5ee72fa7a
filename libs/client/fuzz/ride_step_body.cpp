/*
 * Drives the ride core with a stream of server frames and keeps two counts in step: the snapshots
 * that list the own rider and the Inputs that reach the sink. The first byte sets up the rig; the
 * loop then cuts frames from the rest, skips those that do not decode and hands the others to
 * handle_server_message on a clock that moves 50 ms a message. The counts are compared after each
 * handled message and once more with the final report.
 */
#include "ride_step_body.hpp"

#include <algorithm>
#include <variant>

#include "ride/core_doubles.hpp"
#include "kestrun/protocol/frame.hpp"
#include "kestrun/protocol_server/messages.hpp"

namespace kestrun::client::fuzzing {
namespace {

using namespace testing;

// Counts the Inputs and checks that each is the next in line.
class InputCounter final : public FrameSink {
 public:
  // Decodes the frame again to get at its tick. The first Input must carry tick 1, the next 2 and
  // so on; a gap, a repeat or an Input that does not decode sets out_of_line for good.
  void send(OutgoingFrame kind, std::vector<std::uint8_t> frame) override {
    if (kind != OutgoingFrame::Input) return;
    auto message = protocol_server::decode_client_frame(frame);
    const auto* input = message ? std::get_if<protocol::Input>(&*message) : nullptr;
    ++written;
    if (input == nullptr || input->tick != written) out_of_line = true;
  }
  std::uint64_t written = 0;
  bool out_of_line = false;
};

bool lists_own_rider(const protocol::ServerMessage& message) {
  const auto* snapshot = std::get_if<protocol::Snapshot>(&message);
  return snapshot != nullptr && std::any_of(snapshot->riders.begin(), snapshot->riders.end(),
                                            [](const RiderStateWire& r) { return r.id == OWN_ID; });
}

}  // namespace

bool ride_step_body(std::span<const std::uint8_t> data) {
  if (data.empty()) return true;
  const std::uint8_t options = data[0];
  StepOptions ride;
  ride.gearing = (options & 1) != 0;
  ride.go_at_start = (options & 2) == 0;  // else go comes after 8 messages with bit 64, or never
  ride.workout = (options & 4) != 0;
  ride.clock_from_first_move = (options & 8) != 0;
  ride.route = loop_route(1000.0, (options & 16) == 0);
  StepRig rig(ride);
  if ((options & 32) != 0) rig.trainer->answer = unexpected(hardware::DemandError::unsupported());
  TrainerReading reading;
  reading.power_w = 180;
  reading.cadence_rpm = 90;
  rig.reading(reading);

  InputCounter sink;
  std::uint64_t listed = 0;
  std::uint64_t handled = 0;
  auto rest = data.subspan(1);
  while (!rest.empty()) {
    // A frame is its 4-byte length and that many bytes; a short tail is one last, broken frame.
    std::size_t size = rest.size();
    if (rest.size() >= 4) {
      // The length is little-endian and cut to what is left: 5, 0, 0, 0 takes nine bytes if there
      // are as many. The sum is made in 64 bits, so a declared length near the 32-bit limit cannot
      // wrap.
      const std::uint64_t declared = std::uint64_t{rest[0]} | std::uint64_t{rest[1]} << 8 |
                                     std::uint64_t{rest[2]} << 16 | std::uint64_t{rest[3]} << 24;
      size = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), 4 + declared));
    }
    // The size is at least 1 here, so each pass shortens the rest and the loop ends.
    const auto frame = rest.first(size);
    rest = rest.subspan(size);

    auto message = protocol::decode_frame(frame);
    if (!message) {
      if (message.error().text().empty()) return false;
      continue;
    }
    // Looked up before the call below, which moves the message away.
    const bool own = lists_own_rider(*message);
    if (own) ++listed;
    // Frames that did not decode are not counted, and go is sent just before the eighth message is
    // handled.
    if (++handled == 8 && (options & 64) != 0) rig.go->send(true);
    rig.now += 50ms;
    const MessageOutcome outcome = handle_server_message(*rig.state, std::move(*message), rig.now, sink, rig.view);
    if (outcome.answer.listed != own || sink.written != listed) return false;
    if (outcome.answer.demand) {
      rig.trainer->applied.push_back(*outcome.answer.demand);
      // The trainer's preset answer goes back at once, so the core has it before the next message.
      note_trainer_answer(*rig.state, rig.trainer->answer);
    }
    // Keeps a long input from piling up views, which nothing here reads.
    if (rig.views.size() > 64) rig.views.clear();
    if (outcome.finished) break;  // the ride loop ends here
  }
  const RideCoreReport report = build_report(*rig.state);
  return !sink.out_of_line && sink.written == listed && report.inputs_sent == listed;
}

}  // namespace kestrun::client::fuzzing
