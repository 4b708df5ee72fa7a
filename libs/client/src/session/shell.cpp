// The start_ride flow: three ways to a ride server, one start step, and
// the answer in the rider's words.
#include "kestrun/client/session/shell.hpp"
#include "kestrun/client/base/page_events.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "kestrun/client/base/app_events.hpp"
#include "kestrun/client/online/directory.hpp"
#include "kestrun/client/online/directory_services.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/online/identity_commands.hpp"
#include "kestrun/client/online/social_feed.hpp"
#include "kestrun/client/ride/library_workouts.hpp"
#include "kestrun/client/session/ride_events.hpp"
#include "kestrun/client/worlds/route_lookup.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/protocol/rider_numbers.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/workout/summary.hpp"

namespace kestrun::client {

// Calls that take a value are made before they are awaited: g++ 12 may
// destroy a temporary made inside a co_await expression twice.

namespace {

constexpr std::string_view kShellTarget = "kestrun_client::shell";

// A route id that does not parse as a filmed one gives nullopt, and the callers read that as a
// road route, not as an error.
std::optional<std::string_view> filmed_slug(std::string_view route_id) {
  const auto id = protocol::parse_filmed_route_id(route_id);
  if (id.kind != protocol::FilmedRouteId::Kind::Filmed) return std::nullopt;
  return id.slug_text;
}

// Guards the slot for reading in current_seams and for writing in set_ride_start_seams.
std::mutex seams_mutex;
// Takes no lock itself, so a caller must hold seams_mutex for as long as it uses the reference.
RideStartSeams& shell_seams_slot() {
  static RideStartSeams seams;
  return seams;
}
// The copy is made under the lock, so a later set_ride_start_seams cannot change services that are
// already being built.
RideStartSeams current_seams() {
  std::lock_guard lock(seams_mutex);
  return shell_seams_slot();
}

// A started ride and where it runs, for the social feed.
struct Started {
  StartedRide ride;
  // Holds the road's host and id for a road ride and for a friend's ride. A filmed ride leaves it
  // nullopt.
  std::optional<OwnRide> place;
};

// Steps 2 to 4: the way that the route id and the friend choose.
asio::awaitable<expected<Started, ErrorSentence>> start_on_its_way(RideSessionState& state, const StartRideArgs& args,
                                                                   ViewCallback view,
                                                                   const RideStartServices& services) {
  // The filmed check comes before the friend check, so a filmed id together with a friend is
  // refused below instead of following the friend.
  const std::optional<std::string_view> slug = filmed_slug(args.route_id);
  // 2. A filmed route: the filmed-route service names the instance.
  if (slug) {
    if (args.join_friend) co_return unexpected(start_failure(ROAD_NOT_OPEN));
    // An owned copy, because the slug is needed again after both awaits to word a refusal.
    const std::string slug_text(*slug);
    auto loading = services.load_route_for_riding(slug_text);
    auto grant = co_await std::move(loading);
    if (!grant) co_return unexpected(std::move(grant.error()));
    // The road comes from the grant, not from the route id. args is copied into the plan because
    // start_ride_flow_part moves fields out of its plan. The view can be moved, since each of the
    // three ways ends in its own co_return.
    auto starting = start_ride_flow_part(
        state, StartPlan{std::nullopt, grant->ticket, grant->lease, grant->road, std::move(view), args}, services);
    auto started = co_await std::move(starting);
    if (!started) co_return unexpected(refusal_user_text(started.error(), slug_text));
    co_return Started{std::move(*started), std::nullopt};
  }
  // 3. A friend's ride: the directory names the friend's road.
  if (args.join_friend) {
    // From here the friend's road decides where the ride runs, and the route id the rider sent is
    // not compared with it.
    auto asking = services.join_friend(*args.join_friend);
    auto granted = co_await std::move(asking);
    // Two failures are told apart: a call that failed gets the offline wording, while an answer
    // without a friend's ride is reported as a road that is not open.
    if (!granted) co_return unexpected(offline_user_text(granted.error()));
    if (!granted->join_friend) co_return unexpected(start_failure(ROAD_NOT_OPEN));
    const Road road = granted->join_friend->road;
    auto starting = start_ride_flow_part(
        state, StartPlan{granted->join_friend->rider_id, granted->ticket, granted->lease, road, std::move(view), args},
        services);
    auto started = co_await std::move(starting);
    if (!started) co_return unexpected(start_failure(started.error()));
    co_return Started{std::move(*started), OwnRide{road.host, road.id}};
  }
  // 4. A road the session grant opens.
  auto granted = co_await services.open_session();
  if (!granted) co_return unexpected(offline_user_text(granted.error()));
  // Points into the grant's own list, and the first road with the wanted id wins. It stays null
  // when the grant does not open that road, which ends the start before a ride server is involved.
  const Road* chosen = nullptr;
  for (const Road& road : granted->roads) {
    if (road.id == args.route_id) {
      chosen = &road;
      break;
    }
  }
  if (chosen == nullptr) co_return unexpected(join_failure_user_text(ROAD_NOT_OPEN));
  const Road road = *chosen;
  auto starting = start_ride_flow_part(
      state, StartPlan{std::nullopt, granted->ticket, granted->lease, road, std::move(view), args}, services);
  auto started = co_await std::move(starting);
  if (!started) co_return unexpected(start_failure(started.error()));
  co_return Started{std::move(*started), OwnRide{road.host, road.id}};
}

}  // namespace

// The state and the caller get the same new clock. start_ride_flow calls this before its first
// await, so the view callback it builds belongs to this start and not to an earlier one.
RideClock renew_ride_clock(RideSessionState& state) {
  RideClock fresh = new_shared_flag();
  *lock_anyway(state.ride_cells) = fresh;
  return fresh;
}

// A lock that cannot be had counts as no ride, the same as a missing handle. The receiver is
// copied out while the lock is held, so the caller can wait on it without holding the ride.
std::optional<runtime::WatchReceiver<bool>> ended_receiver(RideSessionState& state) {
  auto slot = state.ride.lock();
  if (!slot || !(*slot)->handle) return std::nullopt;
  return (*slot)->handle->done;
}

// Follows the same rules as ended_receiver, for the handle's other receiver.
std::optional<runtime::WatchReceiver<bool>> reconnecting_receiver(RideSessionState& state) {
  auto slot = state.ride.lock();
  if (!slot || !(*slot)->handle) return std::nullopt;
  return (*slot)->handle->linger;
}

RideStart ride_start_answer(const StartedRide& started) {
  RideStart answer{started.route, started.pacers, std::nullopt, started.admin};
  // The item is held behind a type-erased pointer and the cast is unchecked, so whoever fills it
  // must store a WorkoutListItem. A ride without a workout, or with one that has no item, answers
  // without one.
  if (started.workout && started.workout->item) {
    answer.workout = *std::static_pointer_cast<const workout::WorkoutListItem>(started.workout->item);
  }
  return answer;
}

// The start step that all three ways share. It returns plain error strings, and each way turns
// them into the rider's words. state and services are held by reference across the await, so both
// must outlive it.
asio::awaitable<expected<StartedRide, std::string>> start_ride_flow_part(RideSessionState& state, StartPlan plan,
                                                                         const RideStartServices& services) {
  // An alias into the plan, whose fields are moved into the request further down. Checks that read
  // the workout id must therefore stay above that point.
  StartRideArgs& args = plan.args;
  // 1 and 2.
  if (args.pacer_id && args.workout_id) co_return unexpected(std::string(WORKOUT_WITH_PACER));
  // The helper answers with a value when something is wrong, so an empty result means that the
  // workout may be ridden on this road.
  if (auto wrong_road = check_road_workout_road(args.workout_id, plan.road.id)) co_return unexpected(*wrong_road);

  // 3. The route's display name.
  std::string route_name = plan.road.name;
  // A filmed road keeps the name that came with its grant. Other roads take their name from the
  // catalogue, and a failed lookup there ends the start.
  if (!filmed_slug(plan.road.id)) {
    auto route = lookup_ride_route(state, plan.road.id, services.load_catalogue);
    if (!route) co_return unexpected(std::move(route.error()));
    route_name = std::move(route->name);
  }

  // 4. Where the ride runs.
  auto target = connect_ride_server(plan.road, plan.ticket, args.pacer_id, plan.tow_to);
  if (!target) co_return unexpected(std::move(target.error()));

  // 5.
  const GearsSetting gears = args.gears.value_or(GearsSetting{});
  RideStartRequest request{
      .target = std::move(*target),
      .trainer_id = std::move(args.trainer_id),
      .rider_name = std::move(args.rider_name),
      .pacers = {},
      .route_name = std::move(route_name),
      .workout_id = std::move(args.workout_id),
      .difficulty = args.difficulty,
      .gears = gears,
      .view = std::move(plan.view),
      .rider_mass_kg = args.rider_mass_kg,
      .bike_mass_kg = args.bike_mass_kg,
      .cda = args.cda,
      .ftp_w = args.ftp_w,
      .kit = args.kit,
      .ftp_set_by_rider = args.ftp_set_by_rider,
  };
  auto checking = start_ride_preconditions(state, std::move(request), services.run, services.executor);
  auto started = co_await std::move(checking);
  if (!started) co_return unexpected(std::move(started.error()));

  // 6. The lease, kept and stored with the ride's row.
  const std::optional<std::int64_t> ride_id = *lock_anyway(state.ride_id);
  // The lease goes to the store before it is moved into the state, since the move empties the
  // plan's copy. The state is assigned even when this ride has no lease, which clears one left by
  // an earlier ride.
  if (plan.lease && ride_id) {
    auto db = lock_anyway(*state.store);
    // A failed write is just logged: the ride has already started, and the lease is still kept in
    // memory.
    if (auto stored = set_lease(*db, *ride_id, *plan.lease); !stored) {
      log::warn(kShellTarget, "the ride's lease could not be kept", {{"err", stored.error().text()}});
    }
  }
  *lock_anyway(state.lease) = std::move(plan.lease);
  co_return started;
}

// Drives the whole start in a fixed order: the preview stops, the clock is renewed, one way is
// followed, and then either the refusal is reported or presence and listeners are set up. args is
// taken by value so that it lives in this coroutine while start_on_its_way refers to it.
asio::awaitable<expected<RideStart, ErrorSentence>> start_ride_flow(RideSessionState& state, StartRideArgs args,
                                                                    const RideStartServices& services) {
  // Hooks tested before use may be left empty. The ones that ask for a grant are called without a
  // test, so they must be set for the way that is taken.
  if (services.stop_preview) services.stop_preview();
  // 1.
  const RideClock clock = renew_ride_clock(state);
  ViewCallback view = services.view_callback ? services.view_callback(clock) : ViewCallback{};

  auto starting = start_on_its_way(state, args, std::move(view), services);
  auto outcome = co_await std::move(starting);

  // 6. A refusal of this build waiting from the runner goes to the page once.
  if (!outcome) {
    // Taking the note also clears it, so the next failed start does not send it again. The inner
    // scope drops the lock before the page hook runs.
    std::optional<std::string> note;
    {
      auto waiting = lock_anyway(state.update_required_text);
      note = std::exchange(*waiting, std::nullopt);
    }
    if (note && services.emit_update_required) services.emit_update_required(UpdateRequired{std::move(*note)});
    co_return unexpected(std::move(outcome.error()));
  }

  // 5.
  if (services.set_presence) services.set_presence(outcome->place);
  // The receivers can be fetched at this point because the start has succeeded. Either may still
  // be nullopt, and the listener for it is then not spawned.
  if (services.spawn_listeners) services.spawn_listeners(ended_receiver(state), reconnecting_receiver(state));
  co_return ride_start_answer(outcome->ride);
}

// Affects services built after this call; those built earlier keep the copies they took.
void set_ride_start_seams(RideStartSeams seams) {
  std::lock_guard lock(seams_mutex);
  shell_seams_slot() = std::move(seams);
}

// Builds the real services, with an installed seam taking the place of its default. The lambdas
// keep a reference to identity and raw pointers to the clock, the ride state and the feed, so
// these must outlive the services.
RideStartServices application_ride_start_services(const webshell::AppHandle& app, IdentityState& identity) {
  RideStartSeams seams = current_seams();
  runtime::Runtime& rt = runtime::Runtime::shared();
  runtime::Clock* clock = seams.clock != nullptr ? seams.clock : &rt.clock();
  RideStartServices services;
  services.executor = rt.executor();
  // The same loader serves the route name lookup and the runner.
  services.load_catalogue = seams.load_catalogue ? seams.load_catalogue : installed_catalogue_loader();
  services.open_session = [&identity]() { return open_directory_session(identity, session_url()); };
  services.join_friend = [&identity](std::string join_friend) {
    return join_friend_session(identity, identity.http(), std::move(join_friend));
  };
  services.load_route_for_riding = seams.load_route_for_riding;
  if (!services.load_route_for_riding) {
    services.load_route_for_riding = [&identity](std::string slug) {
      return load_route_for_riding(identity, session_url(), std::move(slug));
    };
  }
  // This lambda is a coroutine, and its captures live in the closure rather than in the
  // coroutine's frame, so the closure must stay alive until the start finishes. workouts is a
  // local that lasts until run_ride has answered.
  services.run = [load = services.load_catalogue, clock, executor = services.executor](
                     RideSessionState& ride, RideRequest request) -> asio::awaitable<expected<StartedRide, std::string>> {
    LibraryRideWorkouts workouts(ride.workouts_dir);
    auto running = run_ride(ride, std::move(request), RunnerServices{executor, *clock, load, workouts});
    co_return co_await std::move(running);
  };
  const PageEventSink events = seams.events ? seams.events : application_event_sink(app);
  services.view_callback = seams.view_callback;
  if (!services.view_callback) {
    services.view_callback = [events, clock](const RideClock& ride_clock) {
      return forward_ride_view(events, ride_clock, *clock);
    };
  }
  services.spawn_listeners = seams.spawn_listeners;
  if (!services.spawn_listeners) {
    services.spawn_listeners = [events, ride = app.state().try_get<RideSessionState>(), executor = services.executor](
                                   std::optional<runtime::WatchReceiver<bool>> ended,
                                   std::optional<runtime::WatchReceiver<bool>> reconnecting) {
      // Detached, because the listeners go on after the start has answered. Each takes over its
      // own receiver.
      if (ended) runtime::spawn(executor, ride_ended_listener(events, ride, std::move(*ended))).detach();
      if (reconnecting) runtime::spawn(executor, ride_reconnecting_listener(events, std::move(*reconnecting))).detach();
    };
  }
  // Without a social feed the hook stays empty, and start_ride_flow skips the presence step.
  if (auto* feed = app.state().try_get<SocialFeed>()) {
    services.set_presence = [feed](std::optional<OwnRide> place) { feed->set_presence(std::move(place)); };
  }
  // The sink's result is dropped on purpose: the start has already failed, and the rider gets that
  // error either way.
  services.emit_update_required = [sink = events](
                                       const UpdateRequired& note) {
    (void)sink("update_required", wire::to_json_text(note));
  };
  return services;
}

}  // namespace kestrun::client
