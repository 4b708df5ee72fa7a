// What the ride core's tests share: a scripted trainer control and
// workout player, a sink that reads back the frames the core answers with,
// builders of snapshots and settings, and the rig that runs the snapshot
// step without sockets.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/client/ride/core/core_step.hpp"
#include "kestrun/protocol/frame.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/wire/record.hpp"
#include "coroutine_body.hpp"

namespace kestrun::client::testing {

using namespace std::chrono_literals;
using hardware::TrainerDemand;
using hardware::TrainerReading;
using protocol::ClientMessage;
using protocol::RiderStateWire;
using protocol::ServerMessage;
using protocol::Snapshot;

// The body is taken by value and moved into co(), so the caller's lambda object is not referenced
// once this returns. Whatever the lambda itself captured by reference must still outlive the task.
template <class F>
auto start(const asio::any_io_executor& executor, F body) {
  return runtime::spawn(executor, co(std::move(body)));
}

// ------------------------------------------------------------ trainer

// Records every demand, answers what the test sets, and can hold each
// answer until the test lets it go.
class ScriptedTrainer final : public TrainerControl {
 public:
  // Only the sending half of the channel is kept. Each reader obtains its own receiver through
  // subscribe().
  ScriptedTrainer() : readings_(runtime::Broadcast<TrainerReading>::channel(64).first) {}

  runtime::BroadcastReceiver<TrainerReading> subscribe() override { return readings_.subscribe(); }

  // The demand is recorded before the wait, so a test can inspect `applied` while the answer is
  // still held back.
  asio::awaitable<expected<void, hardware::DemandError>> apply(TrainerDemand demand) override {
    applied.push_back(demand);
    if (gate_) {
      // Each held demand takes its own receiver and looks at the current value before waiting. A
      // demand that arrives after release() finds true and passes straight through.
      auto gate = gate_->subscribe();
      while (!*gate.borrow()) {
        // When changed() reports failure the loop ends instead of spinning, and the demand still
        // gets its answer.
        if (!co_await gate.changed()) break;
      }
    }
    // `answer` is read only here, after the gate, so a test may change it between the demand and
    // release().
    co_return answer;
  }

  std::uint8_t state() override { return state_byte; }
  TrainerStatus status() override {
    ++status_reads;
    return current;
  }

  void send(const TrainerReading& reading) { readings_.send(reading); }
  // From now on each demand waits until release().
  void hold() { gate_.emplace(runtime::Watch<bool>::channel(false).first); }
  // Without an earlier hold() this does nothing. Afterwards the gate stays in place with the value
  // true, so later demands are not held until hold() installs a new gate.
  void release() {
    if (gate_) gate_->send(true);
  }

  std::vector<TrainerDemand> applied;
  // Default-constructed, so demands succeed until a test stores an error here.
  expected<void, hardware::DemandError> answer;
  TrainerStatus current;
  std::uint8_t state_byte = 0;
  int status_reads = 0;

 private:
  runtime::BroadcastSender<TrainerReading> readings_;
  // Empty until the first hold(), which is how apply() knows to answer at once.
  std::optional<runtime::WatchSender<bool>> gate_;
};

// ------------------------------------------------------------ workout

struct TickCall {
  WorkoutTickInput input;
  std::uint16_t power_w;
  std::uint8_t cadence_rpm;
  std::uint8_t pedalling;
};

// Answers a set target, grows its block list when told, records the rest.
class ScriptedWorkout final : public WorkoutPlayer {
 public:
  std::uint32_t tick(WorkoutTickInput input, std::uint16_t power_w, std::uint8_t cadence_rpm,
                     std::uint8_t pedalling) override {
    // The call is stored first, so ticks.size() below is the one-based number of this very tick.
    // With blocks_after_tick = {{3, 2}}, the third call sets `blocks` to 2 and it stays there
    // until another entry applies. The contains() check matters because operator[] alone would
    // insert a zero and empty the block list.
    ticks.push_back({input, power_w, cadence_rpm, pedalling});
    if (blocks_after_tick.contains(ticks.size())) blocks = blocks_after_tick[ticks.size()];
    return target;
  }
  WorkoutView view() const override {
    WorkoutView shown;
    shown.zone = zone;
    shown.state = std::string("scripted");
    return shown;
  }
  void apply_control(WorkoutControlWire control) override { controls.push_back(control); }
  void set_control_state(std::uint8_t state) override { control_states.push_back(state); }
  std::size_t block_count() const override { return blocks; }
  std::vector<protocol::RideBlock> block_records() const override {
    // The rows are made up on each call from the current `blocks`, so their number always agrees
    // with block_count(). They share one fixed start value and are told apart by their index.
    std::vector<protocol::RideBlock> rows(blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
      rows[i].block_index = static_cast<std::uint32_t>(i);
      rows[i].started_t_s = 999;
    }
    return rows;
  }
  std::optional<RampTestOutcome> ramp_test_outcome() const override { return ramp; }

  std::uint32_t target = workout_target(WORKOUT_TARGET_NONE, 0);
  std::uint8_t zone = 3;
  std::size_t blocks = 1;
  // After the n-th tick the block list holds this many records.
  std::map<std::size_t, std::size_t> blocks_after_tick;
  std::optional<RampTestOutcome> ramp;
  std::vector<TickCall> ticks;
  std::vector<WorkoutControlWire> controls;
  std::vector<std::uint8_t> control_states;
};

// ------------------------------------------------------------ frames

inline ClientMessage client_message_of(std::span<const std::uint8_t> frame) {
  // Both decoding failures throw instead of returning an empty message, so a malformed frame
  // surfaces at the send that produced it.
  auto split = protocol::split_frame(frame);
  if (!split) throw std::runtime_error("not a frame: " + split.error().text());
  // This is a view over the payload, not a copy, so the parsing has to happen while the caller's
  // frame bytes are still alive.
  const std::string_view text(reinterpret_cast<const char*>(split->payload.data()), split->payload.size());
  auto message = wire::from_json_text<ClientMessage>(text);
  if (!message) throw std::runtime_error("not a client message: " + message.error().text());
  return std::move(*message);
}

// The counterpart of client_message_of for the other direction: the message becomes JSON text,
// which is then wrapped as a Json frame. The span borrows from the local string, which lives until
// encode_frame has returned.
inline std::vector<std::uint8_t> server_frame(const ServerMessage& message) {
  const std::string json = wire::to_json_text(message);
  return protocol::encode_frame(static_cast<std::uint8_t>(protocol::FrameKind::Json),
                                std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// The frames of the answers, read back.
class MemorySink final : public FrameSink {
 public:
  void send(OutgoingFrame kind, std::vector<std::uint8_t> frame) override {
    // Decoding happens at the moment of sending, so `frames` holds typed messages in sending
    // order, each beside the kind the core declared for it.
    frames.emplace_back(kind, client_message_of(frame));
  }
  // Messages other than Input are skipped, so the result lists just the ticks that were answered
  // with an input, in sending order and with repeats kept.
  std::vector<std::uint64_t> input_ticks() const {
    std::vector<std::uint64_t> out;
    for (const auto& [kind, message] : frames) {
      if (auto* input = std::get_if<protocol::Input>(&message)) out.push_back(input->tick);
    }
    return out;
  }
  // Counts by the kind passed to send(), not by the type of the decoded message.
  std::size_t count(OutgoingFrame kind) const {
    std::size_t n = 0;
    for (const auto& frame : frames) n += frame.first == kind ? 1 : 0;
    return n;
  }
  std::vector<std::pair<OutgoingFrame, ClientMessage>> frames;
};

// ------------------------------------------------------------ builders

inline constexpr std::uint64_t OWN_ID = 100;

// Only these four fields are set; the rest of the rider state keeps its defaults.
inline RiderStateWire rider_at(std::uint64_t id, double distance_m, float gradient = 0.0F, double speed_ms = 0.0) {
  RiderStateWire rider;
  rider.id = id;
  rider.distance_m = distance_m;
  rider.gradient = gradient;
  rider.speed_ms = speed_ms;
  return rider;
}

inline Snapshot snapshot_of(std::uint64_t tick, std::vector<RiderStateWire> riders, std::uint8_t tow_s = 0) {
  Snapshot snapshot;
  snapshot.tick = tick;
  snapshot.riders = std::move(riders);
  snapshot.progress.tow_remaining_s = tow_s;
  return snapshot;
}

// The single rider carries OWN_ID, the same id StepRig gives to its CoreState, so the core finds
// itself in the snapshot.
inline Snapshot own_snapshot(std::uint64_t tick, double distance_m = 0.0, float gradient = 0.0F) {
  return snapshot_of(tick, {rider_at(OWN_ID, distance_m, gradient)});
}

// Gives equal values on every call. The join tests rely on that when they compare the profile the
// server received with a fresh one.
inline protocol::RiderProfileWire test_rider() {
  protocol::RiderProfileWire rider;
  rider.name = "Ada";
  rider.rider_kg = 75.0;
  rider.bike_kg = 10.0;
  rider.cda = 0.32;
  rider.crr = 0.005;
  rider.drivetrain_eff = 0.97;
  rider.ftp_w = 250;
  return rider;
}

// The 250 W repeats ftp_w from test_rider(), and "loop" is the name loop_route() gives its route.
// Keep these pairs equal when changing either side.
inline RideSettings test_settings(transport::ServerAddress address) {
  RideSettings settings{.join = JoinSettings{std::move(address), test_rider(), "loop", std::nullopt}};
  settings.ftp_w = 250;
  return settings;
}

inline transport::ServerAddress loopback_address(std::uint16_t port) {
  return transport::ServerAddress(
      transport::ServerAddress::Socket{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port)});
}

inline protocol::RouteWire loop_route(double length_m, bool loops = true) {
  protocol::RouteWire route;
  route.name = "loop";
  route.loops = loops;
  // The start point keeps its defaults and the end differs from it only in distance, so the route
  // is described by its length alone.
  protocol::RoutePointWire start;
  protocol::RoutePointWire end;
  end.distance_m = length_m;
  route.points = {start, end};
  return route;
}

// ------------------------------------------------------------ step rig

// What a test keeps of one ride view.
struct SeenView {
  std::uint64_t tick = 0;
  double distance_ridden_m = 0.0;
  std::optional<std::uint16_t> average_power_w;
  std::map<std::uint64_t, std::string> names;
  std::map<std::uint64_t, std::uint8_t> zones;
  std::optional<std::uint8_t> heart_rate_bpm;
  bool heart_rate_monitor_paired = false;
  bool has_workout = false;
  bool workout_awaiting_reading = false;
  std::optional<float> trainer_limit_pct;
  std::optional<GearsView> gears;
  std::vector<std::uint64_t> ride_ons_received;
  std::optional<std::uint8_t> rider_level_reached;
};

// The result is kept after the view callback has returned, so everything is copied into containers
// that SeenView owns. The workout is reduced to two flags.
inline SeenView seen(const RideView& view) {
  SeenView out;
  out.tick = view.tick;
  out.distance_ridden_m = view.distance_ridden_m;
  out.average_power_w = view.average_power_w;
  out.names = view.caches.names;
  out.zones = view.zones;
  out.heart_rate_bpm = view.heart_rate_bpm;
  out.heart_rate_monitor_paired = view.heart_rate_monitor_paired;
  out.has_workout = view.workout.has_value();
  // The presence test comes first because the workout is optional. False can therefore mean no
  // workout at all; has_workout tells the two apart.
  out.workout_awaiting_reading = view.workout && view.workout->awaiting_reading;
  out.trainer_limit_pct = view.trainer_limit_pct;
  out.gears = view.gears;
  out.ride_ons_received.assign(view.ride_ons_received.begin(), view.ride_ons_received.end());
  out.rider_level_reached = view.rider_level_reached;
  return out;
}

struct StepOptions {
  bool gearing = false;
  bool workout = false;
  // The initial value of the go channel. With false, the test gives the go itself by sending on
  // StepRig::go.
  bool go_at_start = true;
  bool clock_from_first_move = false;
  protocol::RouteWire route = loop_route(1000.0);
};

// A core's state fed by hand: readings, heart rate, commands and go are
// the test's to send; every view and frame is kept.
struct StepRig {
  // For each channel the rig keeps the end a test works with and hands the other to the core. The
  // member initialisers below have already run here, so the trainer, the heart rate relay and the
  // start time are ready to use.
  explicit StepRig(StepOptions options = {}) {
    // The address only fills the settings; the rig opens no connection to it.
    RideSettings settings = test_settings(loopback_address(1));
    settings.gearing = options.gearing;
    settings.clock_from_first_move = options.clock_from_first_move;
    auto [latest_sender, latest_receiver] = runtime::Watch<std::optional<TrainerReading>>::channel(std::nullopt);
    latest.emplace(std::move(latest_sender));
    std::optional<runtime::QueueReceiver<TrainerReading>> queue_receiver;
    // The reading queue exists only with gearing. Otherwise both ends stay empty, and reading()
    // skips the queue.
    if (options.gearing) {
      auto [sender, receiver] = runtime::Queue<TrainerReading>::channel();
      queue.emplace(std::move(sender));
      queue_receiver.emplace(std::move(receiver));
    }
    auto [command_sender, command_receiver] = runtime::Queue<RideControl>::channel();
    commands.emplace(std::move(command_sender));
    auto [go_sender, go_receiver] = runtime::Watch<bool>::channel(options.go_at_start);
    go.emplace(std::move(go_sender));
    // This channel runs the other way from the rest: the core gets the sender and the test watches
    // the receiver.
    auto [linger_sender, linger_receiver] = runtime::Watch<bool>::channel(false);
    linger.emplace(std::move(linger_receiver));
    std::unique_ptr<WorkoutPlayer> player;
    if (options.workout) {
      auto scripted = std::make_unique<ScriptedWorkout>();
      // The raw pointer is taken before ownership moves to the core. It lets a test script the
      // player, is valid only as long as the core keeps that player, and stays null when no
      // workout was asked for.
      workout = scripted.get();
      player = std::move(scripted);
    }
    // The trainer pointer is copied, not moved, so the rig and the core share one ScriptedTrainer,
    // and a test can read `applied` while the core uses it.
    CoreInputs inputs{
        .trainer = trainer,
        .latest_reading = std::move(latest_receiver),
        .reading_queue = std::move(queue_receiver),
        .heart_rate = HeartRateReceivers::of(heart_rate),
        .commands = std::move(command_receiver),
        .go = std::move(go_receiver),
        .linger = std::move(linger_sender),
        .player = std::move(player),
    };
    state.emplace(std::move(settings), OWN_ID, options.route, std::move(inputs), now);
  }

  SnapshotAnswer snapshot(Snapshot snapshot) {
    // Time moves 50 ms per call whatever the snapshot's tick says. The first snapshot is answered
    // 50 ms after the state was built, and a jump from tick 0 to tick 100 still takes only 50 ms.
    now += 50ms;
    return answer_snapshot(*state, std::move(snapshot), now, sink, view);
  }
  // The own rider alone at `tick`.
  SnapshotAnswer at(std::uint64_t tick, double distance_m = 0.0, float gradient = 0.0F) {
    return snapshot(own_snapshot(tick, distance_m, gradient));
  }
  void reading(const TrainerReading& value) {
    // The watch holds just the newest reading, while the queue passes on each one, so with gearing
    // the core receives the value by both routes.
    latest->send(value);
    if (queue) (void)queue->send(value);
  }

  std::shared_ptr<ScriptedTrainer> trainer = std::make_shared<ScriptedTrainer>();
  HeartRateRelay heart_rate = heart_rate_relay();
  std::optional<runtime::WatchSender<std::optional<TrainerReading>>> latest;
  std::optional<runtime::QueueSender<TrainerReading>> queue;
  std::optional<runtime::QueueSender<RideControl>> commands;
  std::optional<runtime::WatchSender<bool>> go;
  std::optional<runtime::WatchReceiver<bool>> linger;
  ScriptedWorkout* workout = nullptr;
  // Starts an hour after the clock's zero, so it cannot be confused with a default-constructed
  // Instant.
  runtime::Instant now = runtime::Instant{} + 1h;
  std::vector<SeenView> views;
  // The callback captures `this`, so a copied or moved rig would still append to the views of the
  // original. Build the rig where it is used.
  ViewCallback view = [this](const RideView& shown) { views.push_back(seen(shown)); };
  MemorySink sink;
  // Optional because its inputs are only put together in the constructor body. As the last member
  // it is destroyed first, while the trainer, the channel ends and the sink still exist.
  std::optional<CoreState> state;
};

}  // namespace kestrun::client::testing
