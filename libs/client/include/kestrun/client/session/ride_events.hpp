// The ride's payloads for the page: the "snapshot" event's RideSnapshot
// with its riders and workout part, and the two records each line of the
// per-tick ride trace carries. All are written only, never read back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>
#include <atomic>
#include <functional>

#include <asio/awaitable.hpp>

#include "kestrun/client/ride/core/core_gearing.hpp"
#include "kestrun/client/base/page_events.hpp"
#include "kestrun/client/ride/core/core_step.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/webshell/app.hpp"
#include "kestrun/progression/rarity.hpp"
#include "kestrun/protocol/messages.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/workout/ftp_test.hpp"
#include "kestrun/workout/player.hpp"
#include "kestrun/workout/summary.hpp"
#include "kestrun/workout/zwo.hpp"

namespace kestrun::client {

// The workout's own records, declared once with the workouts.
using SetPosition = workout::SetPosition;
using CadenceCue = workout::CadenceCue;
using CoachingCue = workout::CoachingCue;
using RampTestView = workout::RampTestView;
using ZoneName = workout::ZoneName;

// A map from a rider's id to a value; written as an object whose keys are
// the ids in decimal digits.
template <class T>
struct RiderMap : std::map<std::uint64_t, T> {
  using std::map<std::uint64_t, T>::map;
};

// Where the rider's power stands against the target.
enum class PowerBand : std::uint8_t { under, in, over };
constexpr auto json_words(PowerBand) { return wire::words("PowerBand", "under", "in", "over"); }

// ERG holds the target, the rider switched it off, or the trainer cannot.
enum class ErgShown : std::uint8_t { on, off, unavailable };
constexpr auto json_words(ErgShown) { return wire::words("ErgShown", "on", "off", "unavailable"); }

// One rider of the snapshot.
struct RiderView {
  std::uint64_t id = 0;
  double distance_m = 0.0;  // along the route's lap
  double speed_ms = 0.0;
  float gradient = 0.0F;  // percent
  std::uint16_t power_w = 0;
  std::uint8_t cadence_rpm = 0;
  float offset = 0.0F;  // across the road, a fraction of its width
  std::optional<std::string> country{};
  std::optional<double> w_per_kg{};
  std::optional<std::uint32_t> distance_ridden_m{};
  std::optional<progression::Rarity> set_mark{};

  static constexpr auto json = wire::record(
      "RiderView", wire::field("id", &RiderView::id), wire::field("distance_m", &RiderView::distance_m),
      wire::field("speed_ms", &RiderView::speed_ms), wire::field("gradient", &RiderView::gradient),
      wire::field("power_w", &RiderView::power_w), wire::field("cadence_rpm", &RiderView::cadence_rpm),
      wire::field("offset", &RiderView::offset), wire::field("country", &RiderView::country),
      wire::field("w_per_kg", &RiderView::w_per_kg), wire::field("distance_ridden_m", &RiderView::distance_ridden_m),
      wire::field("set_mark", &RiderView::set_mark));

  friend bool operator==(const RiderView&, const RiderView&) = default;
};

// The workout part of the snapshot; every key is always written.
struct WorkoutState {
  std::uint64_t clock_ticks = 0;
  std::optional<std::uint64_t> total_ticks{};
  std::uint64_t block_index = 0;
  std::uint32_t block_time_left_ticks = 0;
  std::optional<std::uint32_t> block_distance_left_m{};
  std::optional<std::uint16_t> target_w{};
  std::optional<ZoneName> zone{};
  std::optional<SetPosition> set_position{};
  std::optional<CadenceCue> cadence_cue{};
  std::optional<std::uint16_t> next_target_w{};
  std::optional<std::uint32_t> next_duration_ticks{};
  std::optional<std::uint32_t> next_distance_m{};
  std::optional<std::uint16_t> time_in_target_permille{};
  std::optional<PowerBand> band{};
  ErgShown erg = ErgShown::on;
  std::optional<std::uint16_t> commanded_watts{};
  bool held = false;
  std::uint16_t intensity_percent = 100;
  bool easier_offered = false;
  CoachingCue coaching = workout::cue::None{};
  bool complete = false;
  std::optional<RampTestView> ftp_test{};

  static constexpr auto json = wire::record(
      "WorkoutState", wire::field("clock_ticks", &WorkoutState::clock_ticks),
      wire::field("total_ticks", &WorkoutState::total_ticks), wire::field("block_index", &WorkoutState::block_index),
      wire::field("block_time_left_ticks", &WorkoutState::block_time_left_ticks),
      wire::field("block_distance_left_m", &WorkoutState::block_distance_left_m),
      wire::field("target_w", &WorkoutState::target_w), wire::field("zone", &WorkoutState::zone),
      wire::field("set_position", &WorkoutState::set_position),
      wire::field("cadence_cue", &WorkoutState::cadence_cue),
      wire::field("next_target_w", &WorkoutState::next_target_w),
      wire::field("next_duration_ticks", &WorkoutState::next_duration_ticks),
      wire::field("next_distance_m", &WorkoutState::next_distance_m),
      wire::field("time_in_target_permille", &WorkoutState::time_in_target_permille),
      wire::field("band", &WorkoutState::band), wire::field("erg", &WorkoutState::erg),
      wire::field("commanded_watts", &WorkoutState::commanded_watts), wire::field("held", &WorkoutState::held),
      wire::field("intensity_percent", &WorkoutState::intensity_percent),
      wire::field("easier_offered", &WorkoutState::easier_offered),
      wire::field("coaching", &WorkoutState::coaching), wire::field("complete", &WorkoutState::complete),
      wire::field("ftp_test", &WorkoutState::ftp_test));

  friend bool operator==(const WorkoutState&, const WorkoutState&) = default;
};

// Every value of the progress record is zero or false: the snapshot then
// leaves "ride_progress" out.
bool snapshot_flags_empty(const protocol::RideProgressWire& progress);

// The ride's earnings and tow state as the snapshot holds it; empty, and
// so left out, while nothing of it is set.
struct RideProgressShown {
  protocol::RideProgressWire progress{};

  bool empty() const { return snapshot_flags_empty(progress); }
  friend bool operator==(const RideProgressShown&, const RideProgressShown&) = default;
};

// The "snapshot" event's payload, one per ride-server snapshot.
struct RideSnapshot {
  double t = 0.0;  // ride time, seconds
  std::uint64_t tick = 0;
  std::uint64_t self_id = 0;
  double distance_ridden_m = 0.0;
  std::optional<std::uint16_t> average_power_w{};
  std::optional<std::uint8_t> draft_cut{};  // 255ths of the air resistance
  std::optional<std::uint16_t> draft_saved_w{};
  std::vector<RiderView> riders{};
  RiderMap<std::string> names{};
  RiderMap<std::uint16_t> ftps{};
  RiderMap<protocol::KitChoiceWire> kits{};
  RiderMap<ZoneName> zones{};
  std::optional<std::uint8_t> heart_rate_bpm{};
  bool heart_rate_monitor_paired = false;
  std::optional<WorkoutState> workout{};
  std::optional<float> trainer_limit_pct{};
  std::optional<GearsView> gears{};
  RideProgressShown ride_progress{};
  std::vector<std::uint64_t> ride_ons_received{};
  RiderMap<std::uint8_t> levels{};
  std::optional<std::uint8_t> rider_level_reached{};

  static constexpr auto json = wire::record(
      "RideSnapshot", wire::field("t", &RideSnapshot::t), wire::field("tick", &RideSnapshot::tick),
      wire::field("self_id", &RideSnapshot::self_id),
      wire::field("distance_ridden_m", &RideSnapshot::distance_ridden_m),
      wire::field("average_power_w", &RideSnapshot::average_power_w),
      wire::field("draft_cut", &RideSnapshot::draft_cut), wire::field("draft_saved_w", &RideSnapshot::draft_saved_w),
      wire::field("riders", &RideSnapshot::riders), wire::field("names", &RideSnapshot::names),
      wire::field("ftps", &RideSnapshot::ftps), wire::field("kits", &RideSnapshot::kits),
      wire::field("zones", &RideSnapshot::zones), wire::field("heart_rate_bpm", &RideSnapshot::heart_rate_bpm),
      wire::field("heart_rate_monitor_paired", &RideSnapshot::heart_rate_monitor_paired),
      wire::field("workout", &RideSnapshot::workout, wire::omit_absent),
      wire::field("trainer_limit_pct", &RideSnapshot::trainer_limit_pct, wire::omit_absent),
      wire::field("gears", &RideSnapshot::gears, wire::omit_absent),
      wire::field("ride_progress", &RideSnapshot::ride_progress, wire::omit_empty),
      wire::field("ride_ons_received", &RideSnapshot::ride_ons_received, wire::omit_empty),
      wire::field("levels", &RideSnapshot::levels, wire::omit_empty),
      wire::field("rider_level_reached", &RideSnapshot::rider_level_reached, wire::omit_absent));

  friend bool operator==(const RideSnapshot&, const RideSnapshot&) = default;
};

// The workout part of a ride trace line.
struct TraceWorkout {
  std::uint64_t block_index = 0;
  std::uint32_t block_time_left_ticks = 0;
  std::optional<std::uint16_t> target_w{};
  std::optional<ZoneName> zone{};
  std::optional<std::uint16_t> next_target_w{};
  std::optional<std::uint16_t> time_in_target_permille{};

  static constexpr auto json = wire::record(
      "TraceWorkout", wire::field("block_index", &TraceWorkout::block_index),
      wire::field("block_time_left_ticks", &TraceWorkout::block_time_left_ticks),
      wire::field("target_w", &TraceWorkout::target_w), wire::field("zone", &TraceWorkout::zone),
      wire::field("next_target_w", &TraceWorkout::next_target_w),
      wire::field("time_in_target_permille", &TraceWorkout::time_in_target_permille));

  friend bool operator==(const TraceWorkout&, const TraceWorkout&) = default;
};

// The pacer part of a ride trace line.
struct TraceRider {
  std::uint64_t id = 0;
  double distance_m = 0.0;
  double speed_ms = 0.0;

  static constexpr auto json =
      wire::record("TraceRider", wire::field("id", &TraceRider::id), wire::field("distance_m", &TraceRider::distance_m),
                   wire::field("speed_ms", &TraceRider::speed_ms));

  friend bool operator==(const TraceRider&, const TraceRider&) = default;
};

// ---- the ride's events

// The snapshot view of one ride view at ride time `t` seconds.
RideSnapshot build_snapshot_view(const RideView& view, double t);

// Emits "snapshot" with the view as payload; the emitter's error passes on.
expected<void, std::string> emit_snapshot(const PageEventSink& events, const RideSnapshot& snapshot);

// The ride's view callback: starts the ride clock at the first view after
// go with no tow left, and emits every view as "snapshot" (an emit error
// is dropped; the ride goes on).
ViewCallback forward_ride_view(PageEventSink events, RideClock clock, runtime::Clock& time);

// Emits "ride_ended" (null) once the ended watch turns true while the ride
// is still in the slot; nothing when it was finished first, when the
// sender goes without true, or with a poisoned slot.
asio::awaitable<void> ride_ended_listener(PageEventSink events, RideSessionState* state,
                                          runtime::WatchReceiver<bool> ended);
// Emits "ride_reconnecting" with every change of the watch until its
// sender goes.
asio::awaitable<void> ride_reconnecting_listener(PageEventSink events, runtime::WatchReceiver<bool> reconnecting);

// A page load with a ride running ends and records the ride, starts an
// upload pass and marks the page lost; with no ride it does nothing.
asio::awaitable<void> end_ride_on_reload(RideSessionState* state, std::atomic<bool>* page_lost, runtime::Clock& clock,
                                         std::function<void()> kick_upload);

}  // namespace kestrun::client

namespace kestrun::wire {

// Written only: the ids as decimal keys, in ascending order.
template <class T>
struct Codec<client::RiderMap<T>> {
  template <class Sink>
  static void write(Sink& sink, const client::RiderMap<T>& map) {
    sink.begin_object();
    bool first = true;
    for (const auto& [id, value] : map) {
      sink.number_key(id, first);
      first = false;
      Codec<T>::write(sink, value);
    }
    sink.end_object(map.empty());
  }
};

template <>
struct Codec<client::RideProgressShown> {
  template <class Sink>
  static void write(Sink& sink, const client::RideProgressShown& shown) {
    Codec<protocol::RideProgressWire>::write(sink, shown.progress);
  }
};

}  // namespace kestrun::wire
