/*
 * Advances the ride by one step for each server snapshot that lists the own rider. answer_snapshot
 * settles go, tow and start, then run_step updates distance and clock, drains the relays and
 * commands, ticks the workout, computes the trainer demand and shows the view. After that the
 * demand passes the throttle, ride-ons and one input frame go to the sink, and a sample may be
 * taken. Everything shares one CoreState without a lock, so calls must not overlap. build_report
 * moves results out of that state and therefore belongs at the end of the ride.
 */
#include "kestrun/client/ride/core/core_step.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

#include "kestrun/client/ride/core/core_join.hpp"
#include "kestrun/protocol/frame.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/workout/power_zone.hpp"

namespace kestrun::client {

namespace {

// Caps the step given to the workout after a gap in the snapshots: going from tick 100 to tick 250
// counts as 10, not 150.
constexpr std::uint64_t MAX_TICK_STEP = 10;
// The limit is inclusive: a reading taken at tick 200 is still used at tick 299 and gone at tick
// 300.
constexpr std::uint64_t HEART_RATE_KEPT_TICKS = 99;

// Returns 0 when the tick has gone backwards, where the unsigned subtraction would wrap to a huge
// number.
std::uint64_t ticks_since(std::uint64_t earlier, std::uint64_t now) { return now > earlier ? now - earlier : 0; }

template <class Map>
void keep_only(Map& map, const std::vector<std::uint64_t>& ids) {
  // The binary search needs ids in ascending order; forget_departed_riders sorts them first.
  std::erase_if(map, [&](const auto& entry) { return !std::binary_search(ids.begin(), ids.end(), entry.first); });
}

std::vector<std::uint8_t> frame_of(protocol::ClientMessage message) { return protocol::encode_message_frame(message); }

// The ride clock of this snapshot: from the first movement in clock mode,
// from go on a towed start, else the ride ticks once started.
std::optional<std::uint64_t> ride_clock(CoreState& s, const protocol::RiderStateWire& me) {
  const std::uint64_t tick = s.world.tick;
  if (s.settings.clock_from_first_move) {
    if (s.started && !s.clock_start_tick && me.distance_m > 0.0) s.clock_start_tick = tick;
    if (!s.clock_start_tick) return std::nullopt;
    return ticks_since(*s.clock_start_tick, tick);
  }
  // The clock of a towed start runs from go, although the ride itself starts only when the tow
  // ends. With go at tick 400 and the tow over at tick 600, the clock reads 200 while ride_ticks
  // is still 0.
  if (s.tow_seen) {
    if (!s.go_seen) return std::nullopt;
    return ticks_since(s.go_tick, tick);
  }
  if (!s.started) return std::nullopt;
  return s.ride_ticks;
}

void update_distance(CoreState& s, const protocol::RiderStateWire& me) {
  if (!s.started) {
    s.distance_ridden_m = 0.0;
    return;
  }
  const double current = me.distance_m;
  // The first snapshot after the start sets the origin, so the ridden distance begins at 0
  // wherever the rider stands on the route. It also skips the lap test, which needs a previous
  // position.
  if (!s.distance_origin_set) {
    s.distance_origin_set = true;
    s.distance_origin_m = current;
  } else if (s.loops && s.route_length_m > 0.0 && s.distance_previous_m - current > s.route_length_m / 2.0) {
    // Over the loop's end: a lap more.
    s.laps_m += s.route_length_m;
  }
  s.distance_previous_m = current;
  // On a 5000 m loop with the origin at 4800 m, going from 4990 m to 20 m is a drop of 4970 m,
  // more than half the route, so a lap is added: 20 - 4800 + 5000 = 220 m. A smaller step back
  // adds no lap and lowers the distance.
  s.distance_ridden_m = current - s.distance_origin_m + s.laps_m;
}

void drain_commands(CoreState& s) {
  for (;;) {
    // Empties the queue in one go. Workout controls and difficulty take effect at once, the last
    // difficulty winning, while ride-ons and shifts are only collected for later steps of the same
    // snapshot.
    auto control = s.in.commands.try_recv();
    if (!control) return;
    switch (control->tag) {
      case RideControl::Tag::WorkoutControl:
        if (s.in.player) s.in.player->apply_control(control->workout);
        break;
      case RideControl::Tag::Difficulty: s.difficulty = control->difficulty; break;
      case RideControl::Tag::RideOn: s.ride_on_queue.push_back(control->target); break;
      case RideControl::Tag::Shift: s.shift_queue.push_back(control->shift); break;
    }
  }
}

std::optional<std::uint16_t> average_power(const CoreState& s) {
  if (s.samples.empty()) return std::nullopt;
  const std::uint64_t n = s.samples.size();
  // Rounds the mean half up in integers: a sum of 401 over 2 samples gives (802 + 2) / 4 = 201.
  const std::uint64_t mean = (2 * s.sample_power_sum + n) / (2 * n);
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(mean, 0xFFFF));
}

void fill_zones(CoreState& s) {
  s.zones.clear();
  for (const auto& rider : s.world.riders) {
    if (rider.id == s.own_id) {
      // The own zone follows the workout view when there is one, so the view has to be refreshed
      // before this runs. Other riders get an entry only once their FTP is cached.
      s.zones[rider.id] = s.workout_view ? s.workout_view->zone : workout::power_zone(rider.power_w, s.settings.ftp_w);
    } else if (auto ftp = s.caches.ftps.find(rider.id); ftp != s.caches.ftps.end()) {
      s.zones[rider.id] = workout::power_zone(rider.power_w, ftp->second);
    }
  }
}

// Steps 1 to 14 of a snapshot that lists the own rider.
DemandOutcome run_step(CoreState& s, const protocol::RiderStateWire& me, std::optional<std::uint8_t>& bpm,
                       const ViewCallback& view) {
  const std::uint64_t tick = s.world.tick;

  // ride_clock returns ride_ticks in its plain mode, so this has to be set before it is called.
  s.ride_ticks = s.started ? ticks_since(s.start_tick, tick) : 0;
  update_distance(s, me);
  s.clock_ticks = ride_clock(s, me);

  const bool paired = read_watch_flag(s.in.heart_rate.monitor) != NO_HEART_RATE_MONITOR;
  // The relay is drained even with no monitor paired, so old readings do not pile up. The flag
  // then hides the value at once instead of after the kept ticks run out.
  const auto heart = latest_heart_rate(s.in.heart_rate.readings, s.heart_rate, tick);
  bpm = paired && heart ? heart->bpm : std::nullopt;

  s.caches.forget_departed_riders(s.world.riders);
  s.caches.take(s.world.riders);

  const std::uint32_t tick_step =
      s.previous_tick ? static_cast<std::uint32_t>(std::min(ticks_since(*s.previous_tick, tick), MAX_TICK_STEP)) : 0;
  s.previous_tick = tick;

  bool new_reading = false;
  // The change has to be asked for before borrow_and_update below marks the value as seen. An
  // error from has_changed counts as no new reading, and the last one stays in use.
  if (auto changed = s.in.latest_reading.has_changed(); changed && *changed) {
    new_reading = true;
    s.reading_seen = true;
  }
  {
    auto latest = s.in.latest_reading.borrow_and_update();
    if (latest->has_value()) s.reading = **latest;
  }

  drain_commands(s);

  // Read once per step, so that gearing, workout, demand and view all judge the same trainer
  // status.
  s.status = s.in.trainer->status();

  GearingState* gearing = s.gearing ? &*s.gearing : nullptr;
  const bool geared = gearing_active(gearing, s.status);
  if (gearing) {
    if (geared) {
      for (auto direction : s.shift_queue) gearing->shift(direction);
    }
    // Queued readings feed the ratio estimate even while gearing is inactive, all under the tick
    // of this snapshot.
    if (s.in.reading_queue) {
      while (auto queued = s.in.reading_queue->try_recv()) gearing->estimate_drive_ratio(tick, *queued);
    }
  }
  // Cleared even when gearing is inactive, so shifts made then are not saved up and applied later.
  s.shift_queue.clear();

  std::uint32_t target = NO_WORKOUT_TARGET;
  if (s.in.player) {
    if (new_reading) s.workout_pedalling.note(tick, s.reading);
    // The workout does not advance before the start or before a first trainer reading; until then
    // the target stays at NO_WORKOUT_TARGET.
    if (s.started && s.reading_seen) {
      const std::uint8_t control =
          s.status.mode == TRAINER_MODE_NO_DEMAND ? CONTROL_STATE_NONE : s.status.control;
      // The player hears of a control state only when it changes, not on each tick.
      if (control != s.last_control_state) {
        s.in.player->set_control_state(control);
        s.last_control_state = control;
      }
      const WorkoutTickInput input{s.distance_ridden_m, tick_step};
      target = s.in.player->tick(input, s.reading.power_w, s.reading.cadence_rpm, s.workout_pedalling.state(tick));
      // Notes one clock tick for each block that has appeared since the last step, so index i here
      // matches row i in core_rows_with_overrides. A block that begins before the clock runs is
      // noted at 0.
      for (const std::size_t count = s.in.player->block_count(); s.block_records_seen < count; ++s.block_records_seen) {
        s.block_start_ticks.push_back(s.clock_ticks.value_or(0));
      }
    }
    s.workout_view = s.in.player->view();
    s.workout_view->awaiting_reading = !s.reading_seen;
  }

  const DemandInputs inputs{me,       s.world.draft_cut, s.difficulty,    target,  gearing,
                            s.ridden, s.settings.rider_kg, s.settings.bike_kg, s.status};
  DemandOutcome demand = compute_demand(inputs);
  std::optional<GearsView> gears;
  if (geared) {
    GearsView shown;
    shown.gear = gearing->gear;
    shown.erg = demand.demand.kind == hardware::DemandKind::Power;
    shown.hint = gearing->update_hint(s.started, s.reading.cadence_rpm, me.gradient, tick);
    shown.at_limit = demand.at_limit;
    gears = shown;
  }

  fill_zones(s);
  const RideView shown{
      .tick = tick,
      .self_id = s.own_id,
      .distance_ridden_m = s.distance_ridden_m,
      .average_power_w = average_power(s),
      .draft_cut = s.world.draft_cut,
      .draft_saved_w = s.world.draft_saved_w,
      .riders = s.world.riders,
      .caches = s.caches,
      .zones = s.zones,
      .heart_rate_bpm = bpm,
      .heart_rate_monitor_paired = paired,
      .workout = s.workout_view,
      .trainer_limit_pct = demand.trainer_limit_pct,
      .gears = gears,
      .ride_progress = s.world.progress,
      .ride_ons_received = s.ride_ons_received,
      .rider_level_reached = s.level_reached,
      .trainer = s.status,
  };
  if (view) view(shown);
  // Cleared after the view so that each event is shown once. Events that arrive between snapshots
  // wait here, also across snapshots that do not list the own rider, since those never reach this
  // step.
  s.ride_ons_received.clear();
  s.level_reached.reset();
  return demand;
}

void take_sample(CoreState& s, const protocol::RiderStateWire& me, std::optional<std::uint8_t> bpm) {
  if (!s.clock_ticks) return;
  const std::uint64_t clock = *s.clock_ticks;
  // The first sample waits for a whole second: at 20 ticks a second, a clock first seen at 45
  // gives (45 + 19) / 20 * 20 = 60.
  if (!s.next_sample_tick) s.next_sample_tick = (clock + TICKS_PER_SECOND - 1) / TICKS_PER_SECOND * TICKS_PER_SECOND;
  if (clock < *s.next_sample_tick) return;
  const std::uint64_t second = clock / TICKS_PER_SECOND;
  RideSample sample;
  sample.t_s = static_cast<std::uint32_t>(std::min<std::uint64_t>(second, std::numeric_limits<std::uint32_t>::max()));
  sample.power_w = s.reading.power_w;
  sample.cadence_rpm = s.reading.cadence_rpm;
  sample.speed_ms = me.speed_ms;
  sample.distance_m = s.distance_ridden_m;
  sample.route_distance_m = me.distance_m;
  sample.elevation_m = me.elevation_m;
  sample.heart_rate_bpm = bpm;
  s.samples.push_back(sample);
  // average_power divides this sum by the sample count, so the two must grow together.
  s.sample_power_sum += sample.power_w;
  // Counted from the second just sampled, not from the planned one. If the clock jumps to 87 while
  // 60 was due, the sample gets second 4, the next is due at 100, and second 3 stays without a
  // sample.
  s.next_sample_tick = (second + 1) * TICKS_PER_SECOND;
}

}  // namespace

// 255 stands for no tier; RiderCaches::take then leaves the rider's earlier mark in place.
std::uint8_t tier_code_from_index(std::uint8_t index) { return index >= 1 && index <= 4 ? index : 255; }

void RiderCaches::forget_departed_riders(std::span<const protocol::RiderStateWire> riders) {
  std::vector<std::uint64_t> ids;
  ids.reserve(riders.size());
  for (const auto& rider : riders) ids.push_back(rider.id);
  std::sort(ids.begin(), ids.end());
  keep_only(names, ids);
  keep_only(ftps, ids);
  keep_only(kits, ids);
  keep_only(levels, ids);
  keep_only(countries, ids);
  keep_only(weights_and_distances, ids);
  keep_only(marks, ids);
}

// A field that a snapshot leaves out keeps its cached value, so these maps hold the last known
// details until the rider departs. Weight and distance are stored only when both are present.
void RiderCaches::take(std::span<const protocol::RiderStateWire> riders) {
  for (const auto& rider : riders) {
    if (rider.name) names[rider.id] = *rider.name;
    if (rider.ftp_w) ftps[rider.id] = *rider.ftp_w;
    if (rider.kit) kits[rider.id] = *rider.kit;
    if (rider.rider_level) levels[rider.id] = *rider.rider_level;
    if (rider.country) countries[rider.id] = *rider.country;
    if (rider.w_per_kg_tenths && rider.distance_ridden_m) {
      weights_and_distances[rider.id] = {*rider.w_per_kg_tenths, *rider.distance_ridden_m};
    }
    if (rider.set_mark) {
      if (const std::uint8_t code = tier_code_from_index(*rider.set_mark); code != 255) marks[rider.id] = code;
    }
  }
}

std::optional<hardware::HeartRateReading> latest_heart_rate(
    runtime::BroadcastReceiver<hardware::HeartRateReading>& relay,
    std::optional<std::pair<hardware::HeartRateReading, std::uint64_t>>& latest, std::uint64_t tick) {
  for (;;) {
    auto reading = relay.try_recv();
    if (reading) {
      // Stamped with the tick of the snapshot that drains it, so its age counts from there. A lag
      // is passed over, and any other error ends the loop.
      latest = std::pair{*reading, tick};
    } else if (!reading.error().is_lagged()) {
      break;
    }
  }
  if (latest && ticks_since(latest->second, tick) <= HEART_RATE_KEPT_TICKS) return latest->first;
  return std::nullopt;
}

// The parameters are moved from in the initialiser list, so later initialisers and the body read
// the members instead. This needs settings to be declared before ridden.
CoreState::CoreState(RideSettings ride_settings, std::uint64_t own, const protocol::RouteWire& route, CoreInputs inputs,
                     runtime::Instant now)
    : settings(std::move(ride_settings)),
      own_id(own),
      route_length_m(route.points.empty() ? 0.0 : route.points.back().distance_m),
      loops(route.loops),
      ridden(sim::RiderPhysics::from_masses(settings.rider_kg, settings.bike_kg)),
      in(std::move(inputs)),
      last_snapshot(now) {
  // Remembers whether go was already given before the first snapshot; answer_snapshot picks the
  // start tick by it.
  go_at_start = *in.go.borrow();
  difficulty = settings.difficulty;
  if (settings.gearing) gearing = GearingState::start(settings.shift_hint_done);
}

SnapshotAnswer answer_snapshot(CoreState& s, protocol::Snapshot snapshot, runtime::Instant now, FrameSink& sink,
                               const ViewCallback& view) {
  s.world = std::move(snapshot);
  s.last_snapshot = now;
  if (*s.in.linger.borrow()) s.in.linger.send(false);

  const auto own = std::find_if(s.world.riders.begin(), s.world.riders.end(),
                                [&](const protocol::RiderStateWire& rider) { return rider.id == s.own_id; });
  // Without the own rider only the world, the snapshot time and the linger flag are updated; no
  // frame is sent and no sample taken.
  if (own == s.world.riders.end()) return {};
  const protocol::RiderStateWire& me = *own;
  const std::uint64_t tick = s.world.tick;

  const std::uint8_t tow_s = s.world.progress.tow_remaining_s;
  if (tow_s > 0) s.tow_seen = true;
  if (!s.go_seen && *s.in.go.borrow()) {
    s.go_seen = true;
    s.go_tick = tick;
  }
  if (s.go_seen) {
    if (tow_s == 0 && !s.started) {
      s.started = true;
      // If go was set from the beginning and no tow was seen, the ride counts from server tick 0,
      // so a first snapshot at tick 1200 gives 1200 ride ticks. Otherwise it counts from this
      // snapshot.
      s.start_tick = s.go_at_start && !s.tow_seen ? 0 : tick;
    }
    // Go is repeated with each snapshot that lists the rider until note_go_written confirms it.
    if (!s.go_sent) sink.send(OutgoingFrame::Go, frame_of(protocol::ClientMessage(protocol::Go{})));
  }

  std::optional<std::uint8_t> bpm;
  const DemandOutcome demand = run_step(s, me, bpm, view);

  SnapshotAnswer answer;
  answer.listed = true;
  if (demand.send) {
    // Only demands that pass the throttle are recorded for the report and handed back to the
    // caller.
    if (auto passed = s.throttle.offer(demand.demand, now)) {
      s.demands.emplace_back(me.distance_m, passed->pack());
      answer.demand = passed;
    }
  }

  // run_step collects these targets through drain_commands, so this loop must come after it.
  for (const std::uint64_t target : s.ride_on_queue) {
    protocol::RideOn ride_on;
    ride_on.target = target;
    sink.send(OutgoingFrame::RideOn, frame_of(protocol::ClientMessage(ride_on)));
  }
  s.ride_on_queue.clear();

  // The input's tick is a running count that starts at 1, not the server's tick.
  ++s.inputs_sent;
  protocol::Input input;
  input.power_w = s.reading.power_w;
  input.cadence_rpm = s.reading.cadence_rpm;
  input.tick = s.inputs_sent;
  sink.send(OutgoingFrame::Input, frame_of(protocol::ClientMessage(input)));

  take_sample(s, me, bpm);
  return answer;
}

MessageOutcome handle_server_message(CoreState& s, protocol::ServerMessage message, runtime::Instant now,
                                     FrameSink& sink, const ViewCallback& view) {
  MessageOutcome outcome;
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, protocol::Snapshot>) {
          outcome.answer = answer_snapshot(s, std::move(m), now, sink, view);
        } else if constexpr (std::is_same_v<M, protocol::Finished>) {
          outcome.finished = m.rider_id == s.own_id;
        } else if constexpr (std::is_same_v<M, protocol::RideOnReceived>) {
          s.ride_ons_received.push_back(m.from);
        } else if constexpr (std::is_same_v<M, protocol::RiderLevelReached>) {
          // Several levels reached between two views collapse into the highest.
          s.level_reached = s.level_reached ? std::max(*s.level_reached, m.level) : m.level;
        } else if constexpr (std::is_same_v<M, protocol::SegmentTimed>) {
          s.segments.push_back(std::move(m));
        } else if constexpr (std::is_same_v<M, protocol::ServerError>) {
          log::warn(core_target, "server reported an error", {{"message", m.message}});
        }
        // Joined: nothing to do during a ride.
      },
      static_cast<protocol::ServerMessage::variant&>(message));
  return outcome;
}

void note_go_written(CoreState& state) { state.go_sent = true; }

void note_trainer_answer(CoreState& state, const expected<void, hardware::DemandError>& answer) {
  // Other errors leave the player as it is. last_control_state is not touched here, so run_step
  // speaks to the player again only when the trainer's control state changes.
  if (answer || answer.error().kind != hardware::DemandError::Kind::Unsupported) return;
  if (state.in.player) state.in.player->set_control_state(CONTROL_STATE_NONE);
}

RideCoreReport build_report(CoreState& s) {
  RideCoreReport report;
  report.trainer = s.in.trainer->status();
  report.demands = std::move(s.demands);
  report.blocks = core_rows_with_overrides(s.in.player.get(), s.block_start_ticks);
  report.segments = std::move(s.segments);
  report.workout_name = s.settings.workout_name;
  report.workout_ftp_w = s.settings.workout_ftp_w.value_or(s.settings.ftp_w);
  report.distance_ridden_m = s.distance_ridden_m;
  // The summary reads the samples, so it has to run before the next line moves them out.
  report.elevation_gain_m = summarise_ride(s.samples).elevation_gain_m;
  report.samples = std::move(s.samples);
  // The duration comes from the ticks since the start, which can differ from the ride clock that
  // stamps the samples.
  report.duration_s = static_cast<double>(s.ride_ticks) / static_cast<double>(TICKS_PER_SECOND);
  report.inputs_sent = s.inputs_sent;
  if (s.in.player) report.ftp_test = s.in.player->ramp_test_outcome();
  return report;
}

}  // namespace kestrun::client
