// The ride runner's steps, from the workout to the published ride. Each
// step that can fail ends the run with its text after its own clean-up;
// the locals that own the start lock, the server and the connection clean
// up the rest, also when the run is dropped while it waits.
#include "kestrun/client/ride/runner.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <cassert>
#include <chrono>
#include <mutex>
#include <utility>

#include "kestrun/client/ride/core/core_join.hpp"
#include "kestrun/client/ride/ride_route.hpp"
#include "kestrun/client/ride/road_check.hpp"
#include "kestrun/protocol/frame.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/wire/text_file.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kRunnerTarget = "kestrun_client::runner";

// How long a local server that was sent Leave gets to take it in before it
// is killed.
constexpr runtime::Duration kLeaveDrain = std::chrono::seconds(2);

std::string poisoned() { return std::string(RIDE_SESSION_LOCK_POISONED); }

// A run that was dropped while it waited goes no further, whatever the
// wait answered: the locals it owns (lock, server, connection) go with it.
asio::awaitable<void> stop_if_dropped() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(make_error_code(asio::error::operation_aborted));
  }
}

// The route name a local server rides under, checking its file first.
expected<std::string, RideStartError> local_route_name(const RouteSource& route) {
  return std::visit(
      [](const auto& source) -> expected<std::string, RideStartError> {
        using S = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<S, RouteSource::DefaultLoop>) {
          return std::string(DEFAULT_LOOP_ROUTE);
        } else if constexpr (std::is_same_v<S, RouteSource::RouteFile>) {
          auto route = sim_route_for_ride(source.path);
          if (!route) {
            return unexpected(RideStartError::invalid_route_file(wire::display_path(source.path), route.error().text()));
          }
          return std::move(route->name);
        } else if constexpr (std::is_same_v<S, RouteSource::DraftRideFile>) {
          return load_draft_ride_file(source.path);
        } else {
          if (!source.route_name) return load_ride_file(source.path);
          if (auto read = check_ride_file(source.path); !read) return unexpected(std::move(read.error()));
          return *source.route_name;
        }
      },
      route.value);
}

// The running local server, started on a free port while the start lock
// is held; the lock is closed when this returns, whatever the outcome.
asio::awaitable<expected<std::pair<ServerProcess, asio::ip::tcp::endpoint>, RideStartError>> start_local_server(
    const RideSessionState& state, const RouteSource& route, double time_scale, const std::vector<std::string>& pacers,
    runtime::Clock& clock) {
  auto lock = co_await take_start_lock(clock);
  if (!lock) co_return unexpected(std::move(lock.error()));
  auto port = allocate_local_port();
  if (!port) co_return unexpected(std::move(port.error()));
  auto server = server_command_line(state.server_binary, *port, time_scale, route, pacers);
  if (!server) co_return unexpected(std::move(server.error()));
  const asio::ip::tcp::endpoint address(asio::ip::address_v4::loopback(), *port);
  auto listening = co_await wait_until_listening(address, *server, clock);
  if (!listening) co_return unexpected(std::move(listening.error()));
  log::info(kRunnerTarget, "ride server listening", {{"port", *port}});
  co_return std::pair<ServerProcess, asio::ip::tcp::endpoint>(std::move(*server), address);
}

// Reads on until the server closes its side (frames are passed over).
asio::awaitable<void> drain_until_closed(transport::Connection& connection) {
  for (;;) {
    auto frame = co_await connection.receive_frame();
    if (!frame) co_return;
  }
}

// The polite end of a ride that will not go on: Leave, written whole. A
// local server is given a moment to take it in before it is killed.
asio::awaitable<void> leave(transport::Connection& connection, bool local, runtime::Clock& clock) {
  const protocol::ClientMessage message = protocol::Leave{};
  const auto frame = protocol::encode_message_frame(message);
  if (auto written = co_await connection.write_all(frame); !written) {
    log::warn(kRunnerTarget, "could not send Leave", {{"error", written.error().text()}});
    co_return;
  }
  if (local) co_await clock.timeout(kLeaveDrain, drain_until_closed(connection));
}

std::int64_t runner_unix_seconds(runtime::WallTime now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// Step 12: the request's name, the catalogue's name of the road, or the
// route name itself.
std::string ride_name(const RideRequest& request, const std::string& route, const CatalogueLoader& load) {
  if (request.ride_name) return *request.ride_name;
  if (load) {
    if (auto catalogue = load(); catalogue && *catalogue) {
      if (const auto* entry = (*catalogue)->find(route)) return entry->name;
    }
  }
  return route;
}

}  // namespace

ViewCallback ride_view_observer(RideSessionState& state, ViewCallback inner) {
  struct Feed {
    Feed(RideSessionState& state, ViewCallback inner)
        : state(&state), inner(std::move(inner)), pause(state.simulated_beat_pause) {
      pause->fetch_add(1);
    }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;
    ~Feed() { pause->fetch_sub(1); }

    RideSessionState* state;
    ViewCallback inner;
    std::shared_ptr<std::atomic<int>> pause;
    // The source last fed and this ride's feeder for it; held across a
    // feed, so two views are never fed at once.
    std::mutex mutex;
    std::shared_ptr<SimulatedHeartRateSource> fed;
    std::unique_ptr<SimulatedHeartRateFeeder> feeder;
  };
  auto feed = std::make_shared<Feed>(state, std::move(inner));
  return [feed](const RideView& view) {
    std::shared_ptr<SimulatedHeartRateSource> current;
    if (auto slot = feed->state->simulated_source->lock()) current = **slot;
    {
      std::lock_guard lock(feed->mutex);
      // A source that replaced the one fed so far starts from this view.
      if (current != feed->fed) {
        feed->fed = current;
        feed->feeder = current ? current->new_feeder() : nullptr;
      }
      if (feed->feeder) feed->feeder->feed(view);
    }
    if (feed->inner) feed->inner(view);
  };
}

asio::awaitable<expected<StartedRide, std::string>> run_ride(RideSessionState& state, RideRequest request,
                                                             RunnerServices services) {
  assert(request.trainer && "a ride starts only with a held trainer");
  runtime::Clock& clock = services.clock;
  const bool remote = std::holds_alternative<RemoteServer>(request.server);

  // 1. The workout.
  const bool ramp_test = services.workouts.has_builtin_workouts(request.workout.id);
  std::optional<RideWorkout> workout;
  std::optional<std::uint16_t> workout_ftp_w;
  if (request.workout.choice) {
    workout = services.workouts.workout_for_ride(request.workout.id.value_or(std::string()), *request.workout.choice,
                                                 request.workout.ftp_w, ramp_test);
    workout_ftp_w = request.workout.choice->ftp_w.value_or(request.workout.ftp_w);
  }

  // 2. The time scale.
  double time_scale = 1.0;
  {
    auto scale = state.time_scale.lock();
    if (!scale) co_return unexpected(poisoned());
    time_scale = (*scale)->value_or(1.0);
  }

  // 3 to 6. The route name and, for a local ride, the server.
  std::string route_name;
  std::optional<ServerProcess> server;
  std::optional<transport::ServerAddress> address;
  if (const auto* local = std::get_if<LocalServer>(&request.server)) {
    auto name = local_route_name(local->route);
    if (!name) co_return unexpected(name.error().text());
    route_name = std::move(*name);
    auto started = co_await start_local_server(state, local->route, time_scale, request.pacers, clock);
    co_await stop_if_dropped();
    if (!started) co_return unexpected(started.error().text());
    server.emplace(std::move(started->first));
    address.emplace(transport::ServerAddress::Socket{started->second});
  } else {
    const auto& offer = std::get<RemoteServer>(request.server);
    route_name = offer.route_id;
    address.emplace(offer.address);
  }

  // 7. The ride's hub and the trainer control the core gets.
  auto trainer = std::make_shared<RideTrainerControl>(request.trainer, RideHub::create(), services.executor);

  // 8. Join.
  JoinContent content;
  content.rider = request.rider;
  content.route = route_name;
  content.pacer_id = request.pacer_id;
  if (remote) {
    const auto& offer = std::get<RemoteServer>(request.server);
    content.ticket = offer.ticket;
    content.tow_to = offer.tow_to;
  }
  JoinRequest join(*address, std::move(content));
  if (remote) {
    join.deadline = REMOTE_CONNECT_DEADLINE;
    join.join_wait = REMOTE_JOIN_WAIT;
  }
  auto joined = co_await connect_and_join(std::move(join), clock, services.resolver);
  co_await stop_if_dropped();
  if (!joined) {
    if (joined.error().kind() == JoinError::Kind::Incompatible) {
      if (auto slot = state.update_required_text.lock()) **slot = joined.error().message();
    }
    co_return unexpected(RideStartError::ride_client(joined.error().text()).text());
  }

  // 9. The road check, always for a remote server.
  const bool check_road = remote || std::get<LocalServer>(request.server).check_road;
  if (check_road) {
    std::optional<RideStartError> failed;
    expected<SharedCatalogue, CatalogueError> catalogue = unexpected(CatalogueError{"no world catalogue is installed"});
    if (services.load_catalogue) catalogue = services.load_catalogue();
    if (!catalogue) {
      failed = RideStartError::catalogue(catalogue.error().text());
    } else if (auto checked = resolve_ride_route(**catalogue, joined->joined.route, joined->joined.ride_sha256);
               !checked) {
      failed = std::move(checked.error());
    }
    if (failed) {
      co_await leave(joined->connection, server.has_value(), clock);
      co_return unexpected(failed->text());
    }
  }

  // 10. The core and its task.
  const protocol::RouteWire joined_route = joined->joined.route;
  const std::vector<protocol::PacerRosterEntryWire> pacers = joined->joined.pacers;
  const bool admin = joined->joined.admin;
  const std::string ride_sha256 = joined->joined.ride_sha256;

  RideSettings settings{
      .join = JoinSettings{*address, request.rider, route_name, request.pacer_id},
      .rider_kg = request.rider.rider_kg,
      .bike_kg = request.rider.bike_kg,
      .difficulty = request.difficulty,
      .gearing = request.gearing,
      .shift_hint_done = request.shift_hint_shown,
      .ftp_w = request.ftp_w,
      .workout_ftp_w = workout_ftp_w,
      .workout_name = workout ? std::optional<std::string>(workout->name) : std::nullopt,
      .clock_from_first_move = request.clock_from_first_move,
      // Only a remote ride has a watchdog and reclaims its rider.
      .reclaim_window = remote ? std::optional<runtime::Duration>(REMOTE_RECLAIM_WINDOW) : std::nullopt,
  };

  const WorkoutFactory no_workout;
  RideCore core = RideCore::create(std::move(settings), std::move(*joined), trainer,
                                   HeartRateReceivers::of(state.heart_rate_relay), workout ? workout->player : no_workout,
                                   clock, services.resolver);
  RideHandle handle;
  handle.keeper = std::make_shared<SampleKeeper>(state.store);
  core.keep_samples_with(handle.keeper);
  handle.go = renew_ride_watch(core);
  handle.commands = core.command_sender();
  handle.has_workout = core.has_workout();
  handle.linger = core.subscribe_linger();
  auto [stop_tx, stop_rx] = runtime::Watch<bool>::channel(false);
  auto [done_tx, done_rx] = runtime::Watch<bool>::channel(false);
  handle.stop = std::move(stop_tx);
  handle.done = done_rx;
  handle.server = std::move(server);
  handle.task = runtime::spawn(services.executor, ride_core_task(std::move(core), ride_view_observer(state, request.observer),
                                                                 std::move(stop_rx), std::move(done_tx)));

  // 11. The shifter relay.
  spawn_shifter_relay(handle.shifter_relay, *handle.commands, state.shifter_relay.subscribe(), services.executor);

  // 12 and 13. The ride's row; a failure drops the handle, and with it the
  // core and the server.
  const std::string name = ride_name(request, joined_route.name, services.load_catalogue);
  std::int64_t ride_id = 0;
  {
    auto db = state.store->lock();
    if (!db) co_return unexpected(poisoned());
    std::optional<std::pair<std::string, std::uint16_t>> recorded_workout;
    if (workout) recorded_workout.emplace(workout->name, workout_ftp_w.value_or(request.workout.ftp_w));
    auto row = insert_ride(**db, name, runner_unix_seconds(clock.wall_now()), recorded_workout);
    if (!row) co_return unexpected(fmt::format("could not start recording the ride: {}", row.error().text()));
    ride_id = *row;
    handle.keeper->attach(ride_id);
    if (auto numbers = set_ride_rider_numbers(**db, ride_id, request.rider.ftp_w, request.rider.rider_kg); !numbers) {
      co_return unexpected(fmt::format("could not record the ride's numbers: {}", numbers.error().text()));
    }
    if (!ride_sha256.empty()) {
      if (auto road = set_ride_sha256(**db, ride_id, ride_sha256); !road) {
        co_return unexpected(fmt::format("could not record the ride's road: {}", road.error().text()));
      }
    }
    if (workout) {
      if (!workout->plan_json) {
        log::warn(kRunnerTarget, "the workout plan could not be written; the ride goes on without it",
                  {{"error", workout->plan_json.error()}});
      } else if (auto plan = set_workout_plan(**db, ride_id, *workout->plan_json); !plan) {
        co_return unexpected(fmt::format("could not record the ride's workout plan: {}", plan.error().text()));
      }
    }
  }

  // 14. Publish, one lock at a time. A lock found poisoned half-way takes
  // back the id (and workout) published before it, so that no stale ride
  // is left behind; each lock is let go before the next is taken.
  auto unpublish = [&state] {
    if (auto id = state.ride_id.lock()) **id = std::nullopt;
    if (auto kept = state.ride_workout.lock()) **kept = std::nullopt;
  };
  bool published = false;
  if (auto id = state.ride_id.lock()) {
    **id = ride_id;
    published = true;
  }
  if (!published) co_return unexpected(poisoned());
  published = false;
  if (auto kept = state.ride_workout.lock()) {
    **kept = request.workout.choice;
    published = true;
  }
  if (!published) {
    unpublish();
    co_return unexpected(poisoned());
  }
  published = false;
  if (auto slot = ride_slot_lock(state)) {
    (*slot)->handle = std::move(handle);
    published = true;
  }
  if (!published) {
    unpublish();
    co_return unexpected(poisoned());
  }
  state.ride_running.send(true);
  {
    auto slot = ride_slot_lock(state);
    if (!slot) co_return unexpected(std::move(slot.error()));
    (*slot)->running = true;
  }
  log::info(kRunnerTarget, "ride started", {{"route", joined_route.name}, {"ride_id", ride_id}});

  // 15.
  StartedRide started{joined_route, pacers, std::move(workout), admin, std::move(done_rx)};
  co_return started;
}

}  // namespace kestrun::client
