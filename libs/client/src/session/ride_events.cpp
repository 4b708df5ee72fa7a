// The ride's events for the page: every ride view as "snapshot", the
// ride's end and reconnections, and a ride ended by a page reload.
#include "kestrun/client/session/ride_events.hpp"
#include "kestrun/client/base/page_events.hpp"

#include <any>
#include <chrono>
#include <string>
#include <utility>

#include "kestrun/client/session/ride_end.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/runtime/log.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kAppTarget = "kestrun_client::app";
constexpr std::uint8_t kZoneCount = 6;

// Codes 0 to 5 are zones. From 6 on the answer is empty, and build_snapshot_view leaves such a
// rider out of its zones table.
std::optional<ZoneName> zone_of_code(std::uint8_t code) {
  if (code >= kZoneCount) return std::nullopt;
  return static_cast<ZoneName>(code);
}

std::optional<PowerBand> band_of(workout::Band band) {
  switch (band) {
    case workout::Band::below: return PowerBand::under;
    case workout::Band::in: return PowerBand::in;
    case workout::Band::above: return PowerBand::over;
    case workout::Band::none: break;
  }
  return std::nullopt;
}

// Unavailable is also the answer for a value outside the enum, so the page is not told that erg is
// on by mistake.
ErgShown erg_of(workout::ErgState erg) {
  switch (erg) {
    case workout::ErgState::in_force: return ErgShown::on;
    case workout::ErgState::off: return ErgShown::off;
    case workout::ErgState::unavailable: break;
  }
  return ErgShown::unavailable;
}

// Most fields are copied as they are. The zone, the band and the erg state go through the helpers
// above, where an unknown zone code or Band::none becomes an empty value.
WorkoutState workout_view(const workout::WorkoutState& w) {
  WorkoutState out;
  out.clock_ticks = w.clock_ticks;
  out.total_ticks = w.total_ticks;
  out.block_index = w.block_index;
  out.block_time_left_ticks = w.block_time_left_ticks;
  out.block_distance_left_m = w.block_distance_left_m;
  out.target_w = w.target_w;
  out.zone = zone_of_code(w.zone);
  out.set_position = w.set_position;
  out.cadence_cue = w.cadence_cue;
  out.next_target_w = w.next_target_w;
  out.next_duration_ticks = w.next_duration_ticks;
  out.next_distance_m = w.next_distance_m;
  out.time_in_target_permille = w.time_in_target_permille;
  out.band = band_of(w.band);
  out.erg = erg_of(w.erg);
  out.commanded_watts = w.commanded_watts;
  out.held = w.held;
  out.intensity_percent = w.intensity_percent;
  out.easier_offered = w.easier_offered;
  out.coaching = w.coaching;
  out.complete = w.complete;
  out.ftp_test = w.ftp_test;
  return out;
}

// Two stored bytes as text; a byte that is not valid UTF-8 becomes U+FFFD.
std::string country_text(const std::array<std::uint8_t, 2>& bytes) {
  const auto b0 = bytes[0];
  const auto b1 = bytes[1];
  // A lead byte C2 to DF with a continuation byte 80 to BF is one two-byte character, so C3 A9
  // passes whole. Any other pair is judged byte by byte: 4E 4F gives "NO", and C3 41 gives U+FFFD
  // and then "A". C0 and C1 are left out because valid UTF-8 does not contain them.
  if (b0 >= 0xC2 && b0 <= 0xDF && b1 >= 0x80 && b1 <= 0xBF) return {static_cast<char>(b0), static_cast<char>(b1)};
  std::string out;
  for (const std::uint8_t b : bytes) {
    if (b < 0x80) out.push_back(static_cast<char>(b));
    else out += "\xEF\xBF\xBD";
  }
  return out;
}

// The tables of the view win over the rider record's own fields.
RiderView rider_entry_view(const protocol::RiderStateWire& rider, const RiderCaches& caches) {
  RiderView out{.id = rider.id,
                .distance_m = rider.distance_m,
                .speed_ms = rider.speed_ms,
                .gradient = rider.gradient,
                .power_w = rider.power_w,
                .cadence_rpm = rider.cadence_rpm,
                .offset = rider.offset};
  // A rider missing from one of these tables is no error; the field simply is not overwritten.
  if (auto c = caches.countries.find(rider.id); c != caches.countries.end()) {
    out.country = country_text(c->second);
  }
  if (auto n = caches.weights_and_distances.find(rider.id); n != caches.weights_and_distances.end()) {
    // The table holds tenths: a stored 42 becomes 4.2.
    out.w_per_kg = static_cast<double>(n->second.first) / 10.0;
    out.distance_ridden_m = n->second.second;
  }
  // The range is tested before the cast, so that a 0 or a 5 leaves the mark unset and does not
  // become a rarity outside 1 to 4.
  if (auto m = caches.marks.find(rider.id); m != caches.marks.end() && m->second >= 1 && m->second <= 4) {
    out.set_mark = static_cast<progression::Rarity>(m->second);
  }
  return out;
}

template <class T>
RiderMap<T> rider_map(const std::map<std::uint64_t, T>& from) {
  RiderMap<T> out;
  for (const auto& [id, value] : from) out.emplace(id, value);
  return out;
}

}  // namespace

// Joins the view with its caches in two forms. Country, weight ratio, ridden distance and mark are
// folded into each rider's entry, while names, FTPs, kits and levels stay separate tables keyed by
// rider id. The time t comes from the caller.
RideSnapshot build_snapshot_view(const RideView& view, double t) {
  RideSnapshot s;
  s.t = t;
  s.tick = view.tick;
  s.self_id = view.self_id;
  s.distance_ridden_m = view.distance_ridden_m;
  s.average_power_w = view.average_power_w;
  s.draft_cut = view.draft_cut;
  s.draft_saved_w = view.draft_saved_w;
  s.riders.reserve(view.riders.size());
  for (const auto& rider : view.riders) s.riders.push_back(rider_entry_view(rider, view.caches));
  s.names = rider_map(view.caches.names);
  s.ftps = rider_map(view.caches.ftps);
  s.kits = rider_map(view.caches.kits);
  for (const auto& [id, code] : view.zones) {
    if (auto zone = zone_of_code(code)) s.zones.emplace(id, *zone);
  }
  s.heart_rate_bpm = view.heart_rate_bpm;
  s.heart_rate_monitor_paired = view.heart_rate_monitor_paired;
  if (view.workout) {
    // The state is a std::any. The pointer form of any_cast gives null for another type, so a
    // state of a different kind leaves the snapshot without a workout and throws nothing.
    if (const auto* state = std::any_cast<workout::WorkoutState>(&view.workout->state)) s.workout = workout_view(*state);
  }
  s.trainer_limit_pct = view.trainer_limit_pct;
  s.gears = view.gears;
  s.ride_progress.progress = view.ride_progress;
  s.ride_ons_received.assign(view.ride_ons_received.begin(), view.ride_ons_received.end());
  s.levels = rider_map(view.caches.levels);
  s.rider_level_reached = view.rider_level_reached;
  return s;
}

// Without a sink the call succeeds and no text is built.
expected<void, std::string> emit_snapshot(const PageEventSink& events, const RideSnapshot& snapshot) {
  if (!events) return {};
  // One buffer per thread, kept: a thousand riders' text is past the size a
  // fresh allocation maps anew, and page-faults in, at every snapshot.
  thread_local std::string text;
  // Clearing a string keeps its capacity in practice, so the buffer grows to the largest snapshot
  // and stays there. The next call on this thread overwrites the text, so nothing may keep a
  // pointer into it after the sink returns.
  text.clear();
  wire::append_json_text(text, snapshot);
  return events("snapshot", text);
}

ViewCallback forward_ride_view(PageEventSink events, RideClock clock, runtime::Clock& time) {
  // The clock behind time is held by reference and has to outlive the returned callback.
  return [events = std::move(events), clock = std::move(clock), &time](const RideView& view) {
    // The ride's time starts with the first view that comes after went is set and has no tow left.
    // The test of started_at makes this happen once, so later views do not move the start. Until
    // then t is 0; with a start at 100.0 s, a view at 102.5 s gets t = 2.5.
    if (clock.went && clock.went->load() && view.ride_progress.tow_remaining_s == 0 && clock.started_at &&
        !clock.started_at->get()) {
      clock.started_at->set(time.now());
    }
    double t = 0.0;
    if (clock.started_at) {
      if (auto started = clock.started_at->get()) {
        t = std::chrono::duration<double>(time.now() - *started).count();
      }
    }
    (void)emit_snapshot(events, build_snapshot_view(view, t));
  };
}

asio::awaitable<void> ride_ended_listener(PageEventSink events, RideSessionState* state,
                                          runtime::WatchReceiver<bool> ended) {
  for (;;) {
    // The value is read before the first wait, so an end that came before this listener ran is not
    // missed.
    const bool now = *ended.borrow_and_update();
    if (now) break;
    auto waiting = ended.changed();
    auto changed = co_await std::move(waiting);
    if (!changed) {
      // The sender is gone, so its last value decides: true still counts as the end of the ride,
      // false leaves without an event.
      const bool last = *ended.borrow();
      if (!last) co_return;
    }
  }
  if (state == nullptr) co_return;
  bool running = false;
  {
    auto slot = ride_slot_lock(*state);
    if (!slot) co_return;
    // end_ride takes the handle out of the slot before it stops the core. A ride ended that way is
    // no longer found here and sends no event; a handle still in place means the ride stopped
    // without that call.
    running = (*slot)->handle.has_value();
  }
  if (running && events) (void)events("ride_ended", "null");
}

// Waits before it reads, so the value at the start is not sent, only what follows a change. The
// loop ends when the sender is gone.
asio::awaitable<void> ride_reconnecting_listener(PageEventSink events, runtime::WatchReceiver<bool> reconnecting) {
  for (;;) {
    auto waiting = reconnecting.changed();
    auto changed = co_await std::move(waiting);
    if (!changed) co_return;
    const bool now = *reconnecting.borrow_and_update();
    if (events) (void)events("ride_reconnecting", now ? "true" : "false");
  }
}

asio::awaitable<void> end_ride_on_reload(RideSessionState* state, std::atomic<bool>* page_lost, runtime::Clock& clock,
                                         std::function<void()> kick_upload) {
  if (state == nullptr) co_return;
  {
    // This look keeps a reload without a ride silent. The lock is dropped before end_ride, which
    // takes it again. If another call ends the ride in between, end_ride answers with an error,
    // and that is logged below.
    auto slot = ride_slot_lock(*state);
    if (!slot) {
      log::error(kAppTarget, "the page reloaded mid-ride, and its ride could not be ended",
                 {{"err", std::string(RIDE_SESSION_LOCK_POISONED)}});
      co_return;
    }
    if (!(*slot)->handle) co_return;
  }
  auto ending = end_ride(*state, clock);
  auto ended = co_await std::move(ending);
  if (!ended) {
    log::error(kAppTarget, "the page reloaded mid-ride, and its ride could not be ended", {{"err", ended.error()}});
    co_return;
  }
  log::warn(kAppTarget, "the page reloaded mid-ride; the ride was ended and recorded", {{"ride", ended->ride_id}});
  // Reached only once the ride is recorded. After a failure there is no upload, and page_lost
  // stays as it was.
  if (kick_upload) kick_upload();
  // The page asks for this once it has loaded, and tells the rider.
  if (page_lost != nullptr) page_lost->store(true);
}

// True when every field tested is zero or false; a single one, such as a tow with 3 seconds left,
// makes it false. A field added to the progress has no effect here until it joins this test.
bool snapshot_flags_empty(const protocol::RideProgressWire& progress) {
  return progress.ride_xp == 0 && progress.ride_cols == 0 && progress.boost_percent == 0 &&
         progress.boost_remaining_s == 0 && !progress.earning_paused && !progress.earning_capped &&
         progress.tow_remaining_s == 0;
}

}  // namespace kestrun::client
