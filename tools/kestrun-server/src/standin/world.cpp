/*
 * Moves pacers and clients along one route in fixed ticks and turns the result into rider states
 * and notices. make_pacers works out each pacer's lap beforehand, so a pacer's place is looked up
 * from the tick, while a client is towed, carried beside a group pacer or ridden by physics. Each
 * step raises the tick, places the pacers and then moves the clients, which read the pacers'
 * latest step. Pacers and clients share one id space, with pacers at the bottom. Audience builds
 * snapshots from these states and adds the descriptive fields only on some ticks.
 */
#include "standin/world.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kestrun/runtime/log.hpp"

namespace kestrun::standin {

namespace {

// NaN, infinity, zero and negatives all give the fallback, so masses used as divisors later are
// never zero.
double usable(double value, double fallback) { return std::isfinite(value) && value > 0.0 ? value : fallback; }

// The longest prefix of `name` that fits a snapshot and ends on a whole
// UTF-8 character.
std::string snapshot_name(const std::string& name) {
  if (name.size() <= protocol::MAX_NAME_BYTES) return name;
  // name[end] is the first byte cut off. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves back. The size check above keeps this index inside the string.
  std::size_t end = protocol::MAX_NAME_BYTES;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0U) == 0x80U) --end;
  return name.substr(0, end);
}

std::uint8_t tenths_per_kg(std::uint16_t power_w, double mass_kg) {
  // For example 250 W at 75 kg is 3.33 W/kg, or 33 tenths. Anything over 25.5 W/kg is held at 255.
  const double tenths = std::round(static_cast<double>(power_w) / mass_kg * 10.0);
  return static_cast<std::uint8_t>(std::clamp(tenths, 0.0, 255.0));
}

std::uint32_t whole_metres(double metres) {
  // The clamp comes before the cast because converting an out-of-range double to an integer is
  // undefined.
  return static_cast<std::uint32_t>(std::clamp(std::floor(metres), 0.0, 4294967295.0));
}

// Whether moving from `from` to `to` passes `mark` (within a lap of
// `length` on a loop): a start mark counts when left or passed
// ([from, to)), an end mark when reached or passed ((from, to]).
bool passes(double from, double to, double mark, double length, bool loops, bool is_start) {
  if (!(to > from)) return false;
  if (!loops || length <= 0.0) return is_start ? (from <= mark && mark < to) : (from < mark && mark <= to);
  // Counts laps relative to the mark, so a step over the lap line needs no special case. With a
  // 1000 m lap and a mark at 0, going from 990 to 1005 gives 0.99 and 1.005: the floor rises from
  // 0 to 1 and the ceiling from 1 to 2, so either kind of mark counts. Distances must therefore
  // keep growing across laps rather than wrap.
  const double a = (from - mark) / length;
  const double b = (to - mark) / length;
  return is_start ? std::ceil(b) > std::ceil(a) : std::floor(b) > std::floor(a);
}

}  // namespace

// Keeps the order of ids, which later fixes the pacers' rider ids. Unknown ids are skipped
// silently, and a pacer whose lap cannot be worked out is skipped with a warning, so the result
// may be shorter than ids.
std::vector<Pacer> make_pacers(const sim::SimRoute& route, std::span<const std::string> ids) {
  std::vector<Pacer> out;
  const sim::RiderPhysics body = sim::default_pacer_profile();
  for (const std::string& id : ids) {
    const auto built_in = std::find_if(sim::built_in_pacers.begin(), sim::built_in_pacers.end(),
                                       [&](const sim::BuiltInPacer& pacer) { return pacer.id == id; });
    if (built_in == sim::built_in_pacers.end()) continue;
    const std::uint16_t power = sim::pacer_power_w(*built_in);
    if (route.loops) {
      auto solved = sim::solve_lap(route, power, body);
      if (!solved) {
        log::warn("kestrun_server", "pacer left out: it cannot ride this road at its power", {{"pacer", id}});
        continue;
      }
      out.push_back({std::string(built_in->id), std::string(built_in->name), built_in->w_per_kg, power,
                     std::move(solved->lap), solved->lap_duration_s});
    } else {
      auto ridden = sim::simulate_lap(route, power, body, 0.0);
      // A failed simulation is turned into a timeline error so that one check covers both
      // failures. Past that check ridden holds a value, which the lap time below relies on.
      auto lap = ridden ? sim::LapTimeline::create(ridden->points, false)
                        : kestrun::expected<sim::LapTimeline, sim::TimelineError>(
                              kestrun::unexpected(sim::TimelineError::Empty));
      if (!lap) {
        log::warn("kestrun_server", "pacer left out: it cannot ride this road at its power", {{"pacer", id}});
        continue;
      }
      out.push_back({std::string(built_in->id), std::string(built_in->name), built_in->w_per_kg, power,
                     std::move(*lap), ridden->lap_time_s});
    }
  }
  return out;
}

// length_m_ is measured from route_ after the move, so route_ must be declared before it in the
// class.
World::World(sim::SimRoute route, std::vector<TimedSegment> segments, std::vector<Pacer> pacers,
             double start_distance_m, std::uint8_t tow_s)
    : route_(std::move(route)),
      length_m_(route_length_m(route_)),
      segments_(std::move(segments)),
      start_distance_m_(start_distance_m),
      tow_s_(tow_s) {
  pacers_.reserve(pacers.size());
  for (Pacer& pacer : pacers) pacers_.push_back(PacerState{std::move(pacer)});
  place_pacers();
  // Tick 0 has no step behind it: a pacer's speed there is that of its
  // first step.
  for (PacerState& pacer : pacers_) {
    // Looks one tick ahead without moving the pacer. The values set here replace those
    // place_pacers derived from a step that never happened.
    const double ahead = pacer.setup.lap.position_at(1.0 / static_cast<double>(TICKS_PER_SECOND));
    double moved = ahead - pacer.position_m;
    if (route_.loops && moved < 0.0) moved += length_m_;
    pacer.speed_ms = moved / 0.05;
    pacer.ridden_m = pacer.position_m;
    pacer.step_m = 0.0;
  }
}

// Positions come from the tick count rather than from adding up steps, so rounding errors do not
// build up. ridden_m is a running sum, so this must run once per tick.
void World::place_pacers() {
  const double t_s = static_cast<double>(tick_) / static_cast<double>(TICKS_PER_SECOND);
  for (PacerState& pacer : pacers_) {
    const double before = pacer.position_m;
    pacer.position_m = pacer.setup.lap.position_at(t_s);
    double moved = pacer.position_m - before;
    // A loop's lap starts over at 0 m.
    if (route_.loops && moved < 0.0) moved += length_m_;
    pacer.step_m = moved;
    pacer.ridden_m += moved;
    // The divisor is the tick's length in seconds and must agree with TICKS_PER_SECOND.
    pacer.speed_ms = moved / 0.05;
    // A pacer at the end of an open road has stopped pedalling.
    const bool at_end = !route_.loops && t_s >= pacer.setup.lap_duration_s;
    pacer.power_w = at_end ? 0 : pacer.setup.power_w;
    pacer.cadence_rpm = at_end ? 0 : PACER_CADENCE_RPM;
  }
}

// Adds the client even when its tow is refused; it then begins at the start distance. A tow to a
// valid pacer while tow_s_ is 0 is not refused either, it simply has no effect.
World::Added World::add_rider(const protocol::RiderProfileWire& profile, std::optional<std::uint64_t> tow_to) {
  const sim::RiderPhysics fallback = sim::default_pacer_profile();
  Client client;
  auto physics = sim::RiderPhysics::create(
      snapshot_name(profile.name), usable(profile.rider_kg, fallback.rider_kg),
      usable(profile.bike_kg, fallback.bike_kg), usable(profile.cda, fallback.cda),
      usable(profile.crr, fallback.crr), usable(profile.drivetrain_eff, fallback.drivetrain_eff), std::nullopt);
  // Every value was made finite and positive just above.
  client.physics = physics ? std::move(*physics) : fallback;
  client.ftp_w = profile.ftp_w;
  client.kit = profile.kit;
  client.distance_m = start_distance_m_;

  Added added{next_id_++, std::nullopt};
  if (tow_to) {
    // Pacer ids are their index plus one, so 0 is no pacer and falls through to the refusals.
    if (*tow_to >= 1 && *tow_to <= pacers_.size()) {
      if (tow_s_ > 0) {
        const PacerState& pacer = pacers_[*tow_to - 1];
        client.tow_pacer = static_cast<std::size_t>(*tow_to - 1);
        client.tow_ticks_left = static_cast<std::uint32_t>(tow_s_) * TICKS_PER_SECOND;
        client.distance_m = pacer.position_m;
        client.speed_ms = pacer.speed_ms;
      }
    } else if (clients_.contains(*tow_to)) {
      added.tow_refused = protocol::TowRefusal::NotARider;
    } else {
      added.tow_refused = protocol::TowRefusal::Gone;
    }
  }
  clients_.emplace(added.id, std::move(client));
  return added;
}

void World::set_input(std::uint64_t id, std::uint16_t power_w, std::uint8_t cadence_rpm) {
  if (auto it = clients_.find(id); it != clients_.end()) {
    it->second.power_w = power_w;
    it->second.cadence_rpm = cadence_rpm;
  }
}

// Puts a rider that has not started at the pacer's current place and speed; move_client then keeps
// it there until go. An unknown catalogue id changes nothing.
void World::ride_with(std::uint64_t id, std::string_view catalogue_id) {
  auto it = clients_.find(id);
  if (it == clients_.end() || it->second.started) return;
  for (std::size_t i = 0; i < pacers_.size(); ++i) {
    if (pacers_[i].setup.catalogue_id != catalogue_id) continue;
    it->second.group_pacer = i;
    it->second.distance_m = pacers_[i].position_m;
    it->second.speed_ms = pacers_[i].speed_ms;
  }
}

void World::go(std::uint64_t id) {
  if (auto it = clients_.find(id); it != clients_.end()) it->second.started = true;
}

// The client stays in the world, coasting without power, until rejoin clears the mark or expire
// removes it.
void World::drop(std::uint64_t id, runtime::Instant at) {
  if (auto it = clients_.find(id); it != clients_.end()) {
    it->second.dropped = true;
    it->second.dropped_at = at;
    it->second.power_w = 0;
    it->second.cadence_rpm = 0;
  }
}

// Power and cadence stay as they are until the next set_input.
void World::rejoin(std::uint64_t id) {
  if (auto it = clients_.find(id); it != clients_.end()) it->second.dropped = false;
}

void World::remove(std::uint64_t id) { clients_.erase(id); }

std::vector<std::uint64_t> World::expire(runtime::Instant now, runtime::Duration linger) {
  std::vector<std::uint64_t> gone;
  for (auto it = clients_.begin(); it != clients_.end();) {
    // A client goes as soon as the linger is reached, not only once it is passed. The returned ids
    // let the caller clear what it holds for them.
    if (it->second.dropped && now - it->second.dropped_at >= linger) {
      gone.push_back(it->first);
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

// Pacers are placed before clients move, because towed and grouped clients add the pacer's step_m
// for this same tick.
std::vector<Notice> World::step() {
  ++tick_;
  place_pacers();
  std::vector<Notice> notices;
  for (auto& [id, client] : clients_) move_client(id, client, notices);
  return notices;
}

void World::move_client(std::uint64_t id, Client& client, std::vector<Notice>& notices) {
  const double before = client.distance_m;
  bool moving = false;
  // A tow comes first, whether or not the rider has started, and counts as riding. Adding the
  // pacer's step instead of copying its position keeps the client's distance growing across laps.
  if (client.tow_ticks_left > 0) {
    const PacerState& pacer = pacers_[client.tow_pacer];
    client.distance_m += pacer.step_m;
    client.speed_ms = pacer.speed_ms;
    --client.tow_ticks_left;
    moving = true;
    // After the tow a rider that has not started waits where it was left.
    if (client.tow_ticks_left == 0 && !client.started) client.speed_ms = 0.0;
  } else if (!client.started && client.group_pacer) {
    // Beside its group while its view loads: carried with the pacer, nothing ridden yet.
    const PacerState& pacer = pacers_[*client.group_pacer];
    client.distance_m += pacer.step_m;
    client.speed_ms = pacer.speed_ms;
  } else if (client.started && !client.finished) {
    // Input that arrives while the client is dropped is ignored here, so it coasts.
    const std::uint16_t power = client.dropped ? 0 : client.power_w;
    const auto next = sim::advance_rider(client.physics, power, TICK_SPAN, client.distance_m, client.speed_ms,
                                         sim::grade_at(route_, client.distance_m), 1.0);
    client.distance_m = next.distance_m;
    client.speed_ms = next.speed_ms;
    moving = true;
  } else {
    client.speed_ms = 0.0;
  }
  // Carried, waiting and finished riders gain no ridden distance and trigger no segment marks.
  if (!moving || client.finished) return;

  // The finishing step is cut to the road's end but still runs on below, so a segment ending
  // exactly there is timed.
  if (!route_.loops && client.distance_m >= length_m_) {
    client.distance_m = length_m_;
    client.speed_ms = 0.0;
    client.finished = true;
    client.tow_ticks_left = 0;
    notices.push_back({id, protocol::Finished{id}});
  }
  client.ridden_m += std::max(0.0, client.distance_m - before);

  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const TimedSegment& segment = segments_[i];
    if (passes(before, client.distance_m, segment.from_m, length_m_, route_.loops, true)) {
      client.entered[i] = tick_;
    }
    // An end mark counts only after its start was passed, so a rider placed midway through a
    // segment gets no time for it. Erasing the entry makes the next timing need a new start. Times
    // are whole ticks: entering at tick 100 and leaving at 300 gives 200 ticks.
    auto entered = client.entered.find(i);
    if (entered != client.entered.end() &&
        passes(before, client.distance_m, segment.to_m, length_m_, route_.loops, false)) {
      const std::uint64_t ms = (tick_ - entered->second) * static_cast<std::uint64_t>(TICK_SPAN.count());
      notices.push_back({id, protocol::SegmentTimed{segment.id, segment.name, ms}});
      client.entered.erase(entered);
    }
  }
}

double World::shown_distance(double distance_m) const {
  // Clients' distances run on over laps, so 2300 m on a 1000 m loop is shown as 300 m.
  if (route_.loops && length_m_ > 0.0) return std::fmod(distance_m, length_m_);
  return std::min(distance_m, length_m_);
}

protocol::RiderStateWire World::state_at(std::uint64_t id, double distance_m, double speed_ms,
                                         std::uint16_t power_w, std::uint8_t cadence_rpm, bool dropped) const {
  protocol::RiderStateWire state;
  state.id = id;
  state.distance_m = shown_distance(distance_m);
  // Speed and elevation are rounded to float precision though held as doubles; distance keeps full
  // precision.
  state.speed_ms = static_cast<double>(static_cast<float>(speed_ms));
  state.elevation_m = static_cast<double>(static_cast<float>(sim::elevation_at(route_.points, state.distance_m)));
  state.gradient = static_cast<float>(sim::grade_at(route_, state.distance_m));
  state.power_w = power_w;
  state.cadence_rpm = cadence_rpm;
  state.dropped = dropped;
  return state;
}

// Leaves out name, kit and the other fields that describe fills in.
std::vector<protocol::RiderStateWire> World::riders() const {
  std::vector<protocol::RiderStateWire> out;
  out.reserve(pacers_.size() + clients_.size());
  for (std::size_t i = 0; i < pacers_.size(); ++i) {
    const PacerState& p = pacers_[i];
    out.push_back(state_at(i + 1, p.position_m, p.speed_ms, p.power_w, p.cadence_rpm, false));
  }
  for (const auto& [id, c] : clients_) {
    out.push_back(state_at(id, c.distance_m, c.speed_ms, c.power_w, c.cadence_rpm, c.dropped));
  }
  return out;
}

// The pacer range is tested first, so a client id must lie above it to be found. An unknown id
// leaves the state untouched.
void World::describe(protocol::RiderStateWire& state) const {
  if (state.id >= 1 && state.id <= pacers_.size()) {
    const PacerState& p = pacers_[state.id - 1];
    const sim::RiderPhysics body = sim::default_pacer_profile();
    state.name = p.setup.name;
    state.ftp_w = body.ftp_w;
    state.kit = protocol::KitChoiceWire{};
    state.w_per_kg_tenths = tenths_per_kg(p.power_w, body.rider_kg);
    state.distance_ridden_m = whole_metres(p.ridden_m);
    return;
  }
  auto it = clients_.find(state.id);
  if (it == clients_.end()) return;
  const Client& c = it->second;
  state.name = c.physics.name;
  state.ftp_w = c.ftp_w;
  state.kit = c.kit;
  state.w_per_kg_tenths = tenths_per_kg(c.power_w, c.physics.rider_kg);
  state.distance_ridden_m = whole_metres(c.ridden_m);
}

std::uint8_t World::tow_remaining_s(std::uint64_t id) const {
  auto it = clients_.find(id);
  if (it == clients_.end()) return 0;
  const std::uint32_t ticks = it->second.tow_ticks_left;
  // Rounds up, so the last part of a second still shows 1 and 0 means the tow is over. At 20 ticks
  // a second, 21 ticks left show as 2.
  return static_cast<std::uint8_t>((ticks + TICKS_PER_SECOND - 1) / TICKS_PER_SECOND);
}

std::uint32_t World::rider_count() const { return static_cast<std::uint32_t>(pacers_.size() + clients_.size()); }

// These ids match those in riders and are what add_rider accepts as tow_to.
std::vector<protocol::PacerRosterEntryWire> World::roster() const {
  std::vector<protocol::PacerRosterEntryWire> out;
  for (std::size_t i = 0; i < pacers_.size(); ++i) {
    const Pacer& p = pacers_[i].setup;
    out.push_back({i + 1, p.catalogue_id, p.name, p.w_per_kg, p.lap_duration_s});
  }
  return out;
}

// Remembers which riders it has described, so each receiver needs an Audience of its own.
protocol::Snapshot Audience::snapshot(const World& world, std::optional<std::uint64_t> own, bool omit_own,
                                      std::uint8_t draft_cut) {
  protocol::Snapshot snapshot;
  snapshot.tick = world.tick();
  snapshot.draft_cut = draft_cut;
  snapshot.riders = world.riders();
  if (own && omit_own) {
    std::erase_if(snapshot.riders, [&](const protocol::RiderStateWire& r) { return r.id == *own; });
  }
  const bool everyone = world.tick() % DESCRIBE_EVERY_TICKS == 0;
  for (auto& rider : snapshot.riders) {
    // The insert must stay on the left: if everyone were tested first, riders first seen on such a
    // tick would not be recorded.
    if (described_.insert(rider.id).second || everyone) world.describe(rider);
  }
  if (own) snapshot.progress.tow_remaining_s = world.tow_remaining_s(*own);
  return snapshot;
}

}  // namespace kestrun::standin
