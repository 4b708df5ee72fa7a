// The ride core's work for each server message, without sockets: the
// per-ride state, the snapshot step (ride clock, distance, heart rate,
// rider caches, commands, gears, workout, demand, ride view, sample), the
// frames it answers with, and the report built from it at the end.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrun/client/ride/core/core_control.hpp"
#include "kestrun/client/ride/core/core_demand.hpp"
#include "kestrun/client/ride/core/core_gearing.hpp"
#include "kestrun/client/ride/core/core_join.hpp"
#include "kestrun/client/ride/core/core_relays.hpp"
#include "kestrun/client/ride/core/core_trainer.hpp"
#include "kestrun/client/ride/core/core_workout.hpp"
#include "kestrun/client/store/summary.hpp"
#include "kestrun/hardware/demand.hpp"
#include "kestrun/hardware/readings.hpp"
#include "kestrun/protocol/messages.hpp"
#include "kestrun/protocol/stored_ride.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/sim/pacer.hpp"
#include "kestrun/transport/server.hpp"

namespace kestrun::client {

// Server ticks a second.
inline constexpr std::uint64_t TICKS_PER_SECOND = 20;

// The start request's values that the core reads.
struct RideSettings {
  JoinSettings join;
  double rider_kg = 75.0;
  double bike_kg = 10.0;
  float difficulty = 1.0F;  // a fraction 0..1
  bool gearing = false;
  bool shift_hint_done = false;
  std::uint16_t ftp_w = 0;
  std::optional<std::uint16_t> workout_ftp_w{};
  std::optional<std::string> workout_name{};
  // The ride clock starts at the rider's first movement.
  bool clock_from_first_move = false;
  // Remote rides only: with none there is no watchdog and no reclaim.
  std::optional<runtime::Duration> reclaim_window{};
};

// 1 to 4 are the set-mark codes; anything else is none (255).
std::uint8_t tier_code_from_index(std::uint8_t index);

// The last value seen of each optional rider field, by rider id.
struct RiderCaches {
  std::map<std::uint64_t, std::string> names;
  std::map<std::uint64_t, std::uint16_t> ftps;
  std::map<std::uint64_t, protocol::KitChoiceWire> kits;
  std::map<std::uint64_t, std::uint8_t> levels;
  std::map<std::uint64_t, std::array<std::uint8_t, 2>> countries;
  std::map<std::uint64_t, std::pair<std::uint8_t, std::uint32_t>> weights_and_distances;  // w/kg tenths, m
  std::map<std::uint64_t, std::uint8_t> marks;

  // Drops every rider not among `riders` from every cache.
  void forget_departed_riders(std::span<const protocol::RiderStateWire> riders);
  // Keeps the fields these records carry; later records win.
  void take(std::span<const protocol::RiderStateWire> riders);
};

// What the view callback borrows once per handled snapshot.
struct RideView {
  std::uint64_t tick;
  std::uint64_t self_id;
  double distance_ridden_m;
  std::optional<std::uint16_t> average_power_w;
  std::uint8_t draft_cut;
  std::uint16_t draft_saved_w;
  std::span<const protocol::RiderStateWire> riders;
  const RiderCaches& caches;
  const std::map<std::uint64_t, std::uint8_t>& zones;
  std::optional<std::uint8_t> heart_rate_bpm;
  bool heart_rate_monitor_paired;
  const std::optional<WorkoutView>& workout;
  std::optional<float> trainer_limit_pct;
  std::optional<GearsView> gears;
  const protocol::RideProgressWire& ride_progress;
  std::span<const std::uint64_t> ride_ons_received;
  std::optional<std::uint8_t> rider_level_reached;
  const TrainerStatus& trainer;
};

using ViewCallback = std::function<void(const RideView&)>;

// The frames a snapshot is answered with, in the order they go out.
enum class OutgoingFrame : std::uint8_t { Go, RideOn, Input };

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void send(OutgoingFrame kind, std::vector<std::uint8_t> frame) = 0;
};

// What the core reads without waiting at each snapshot, and the player.
struct CoreInputs {
  std::shared_ptr<TrainerControl> trainer;
  runtime::WatchReceiver<std::optional<hardware::TrainerReading>> latest_reading;
  std::optional<runtime::QueueReceiver<hardware::TrainerReading>> reading_queue;  // with gearing
  HeartRateReceivers heart_rate;
  runtime::QueueReceiver<RideControl> commands;
  runtime::WatchReceiver<bool> go;
  runtime::WatchSender<bool> linger;
  std::unique_ptr<WorkoutPlayer> player;
};

// The newest heart-rate reading, drained from the relay without waiting;
// a reading is kept 99 ticks after the tick that drained it.
std::optional<hardware::HeartRateReading> latest_heart_rate(
    runtime::BroadcastReceiver<hardware::HeartRateReading>& relay,
    std::optional<std::pair<hardware::HeartRateReading, std::uint64_t>>& latest, std::uint64_t tick);

// Everything one ride keeps between messages.
struct CoreState {
  CoreState(RideSettings settings, std::uint64_t own_id, const protocol::RouteWire& route, CoreInputs inputs,
            runtime::Instant now);

  RideSettings settings;
  std::uint64_t own_id;
  double route_length_m = 0.0;
  bool loops = false;
  sim::RiderPhysics ridden;
  CoreInputs in;

  // Loop.
  hardware::TrainerDemandThrottle throttle;
  runtime::Instant last_snapshot;
  std::uint64_t inputs_sent = 0;
  bool go_at_start = false;
  bool go_seen = false;
  std::uint64_t go_tick = 0;
  bool tow_seen = false;
  bool started = false;
  std::uint64_t start_tick = 0;
  bool go_sent = false;
  std::vector<std::uint64_t> ride_on_queue;
  std::vector<hardware::Shift> shift_queue;
  std::vector<std::uint64_t> ride_ons_received;
  std::optional<std::uint8_t> level_reached;
  std::vector<protocol::SegmentTimed> segments;
  std::vector<std::pair<double, std::uint64_t>> demands;
  std::vector<RideSample> samples;
  std::uint64_t sample_power_sum = 0;

  // Step.
  protocol::Snapshot world;
  float difficulty = 1.0F;
  std::uint8_t last_control_state = 255;
  bool reading_seen = false;
  hardware::TrainerReading reading;
  RiderCaches caches;
  std::map<std::uint64_t, std::uint8_t> zones;
  std::optional<GearingState> gearing;
  PedallingTracker workout_pedalling;
  std::optional<std::pair<hardware::HeartRateReading, std::uint64_t>> heart_rate;
  std::optional<std::uint64_t> previous_tick;
  std::uint64_t ride_ticks = 0;
  bool distance_origin_set = false;
  double distance_origin_m = 0.0;
  double distance_previous_m = 0.0;
  double laps_m = 0.0;
  double distance_ridden_m = 0.0;
  std::optional<std::uint64_t> clock_start_tick;  // clock mode
  std::optional<std::uint64_t> clock_ticks;       // this snapshot's ride clock
  std::optional<std::uint64_t> next_sample_tick;
  std::size_t block_records_seen = 0;
  std::vector<std::uint64_t> block_start_ticks;
  TrainerStatus status;
  std::optional<WorkoutView> workout_view;
};

struct SnapshotAnswer {
  bool listed = false;  // the snapshot listed the own rider
  // A demand the throttle passed: the caller hands it to the trainer.
  std::optional<hardware::TrainerDemand> demand;
};

// One snapshot: its world is kept; when it lists the own rider, the step
// runs, the view callback is called once and Go (until written), the
// queued ride-ons and one Input go to `sink`, and a sample is taken.
SnapshotAnswer answer_snapshot(CoreState& state, protocol::Snapshot snapshot, runtime::Instant now, FrameSink& sink,
                               const ViewCallback& view);

struct MessageOutcome {
  bool finished = false;  // the server finished the own rider's ride
  SnapshotAnswer answer;
};

// One decoded server message.
MessageOutcome handle_server_message(CoreState& state, protocol::ServerMessage message, runtime::Instant now,
                                     FrameSink& sink, const ViewCallback& view);

// A Go frame was written: no more are sent.
void note_go_written(CoreState& state);
// The trainer's answer to a demand: kind 3 leaves the player without control.
void note_trainer_answer(CoreState& state, const expected<void, hardware::DemandError>& answer);

// The core's result at its end.
struct RideCoreReport {
  TrainerStatus trainer;
  std::vector<std::pair<double, std::uint64_t>> demands;  // route distance, packed demand
  std::vector<RideSample> samples;
  std::vector<protocol::RideBlock> blocks;
  std::vector<protocol::SegmentTimed> segments;
  std::optional<std::string> workout_name;
  std::uint16_t workout_ftp_w = 0;
  double distance_ridden_m = 0.0;
  double elevation_gain_m = 0.0;
  double duration_s = 0.0;
  std::uint64_t inputs_sent = 0;
  std::optional<RampTestOutcome> ftp_test;
};

// Reads the trainer's status once more and sums the ride up.
RideCoreReport build_report(CoreState& state);

}  // namespace kestrun::client
