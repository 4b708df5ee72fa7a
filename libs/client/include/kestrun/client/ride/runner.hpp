// The ride runner: turns one accepted ride request into a running ride. It
// starts the local ride server (or reaches a remote one), joins, checks the
// road, starts the core and the shifter relay, records the ride and
// publishes it in the ride session.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrun/client/ride/world_catalogue.hpp"
#include "kestrun/client/ride/core/core.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/ride/server_process.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/protocol/messages.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/transport/resolver.hpp"
#include "kestrun/transport/server.hpp"

namespace kestrun::client {

// The route name of the server's own road.
inline constexpr std::string_view DEFAULT_LOOP_ROUTE = "default-loop";
// How long a remote server has to be reached, and to answer Join.
inline constexpr runtime::Duration REMOTE_CONNECT_DEADLINE = std::chrono::seconds(60);
inline constexpr runtime::Duration REMOTE_JOIN_WAIT = std::chrono::seconds(30);
// How long a remote ride's rider is reclaimed for after a lost connection.
inline constexpr runtime::Duration REMOTE_RECLAIM_WINDOW = std::chrono::seconds(60);

// The ride's workout as the workout library builds it.
struct RideWorkout {
  std::string name;
  // The plan (its list of blocks) as compact JSON, or why it cannot be written.
  expected<std::string, std::string> plan_json;
  // Makes the core's player.
  WorkoutFactory player;
  // The library's own record of the workout, for the start's answer.
  std::shared_ptr<const void> item;
};

// The workout library's part in a ride start.
class RideWorkouts {
 public:
  virtual ~RideWorkouts() = default;
  // Whether the workout of this id is the built-in FTP ramp test.
  virtual bool has_builtin_workouts(const std::optional<std::string>& workout_id) = 0;
  // The ride's workout: the ramp test when `ramp_test`, else the choice.
  virtual RideWorkout workout_for_ride(const std::string& workout_id, const WorkoutChoice& choice,
                                       std::uint16_t ftp_w, bool ramp_test) = 0;
};

// What the runner needs besides the session and the request: every
// deadline and sleep runs on `clock`.
struct RunnerServices {
  asio::any_io_executor executor;  // where the ride's tasks run
  runtime::Clock& clock;
  CatalogueLoader load_catalogue;
  RideWorkouts& workouts;
  transport::Resolver& resolver = transport::system_resolver();
};

// A ride on a server started for it on this machine.
struct LocalServer {
  LocalServer(RouteSource route, bool check_road) : route(std::move(route)), check_road(check_road) {}
  RouteSource route;
  bool check_road;
};

// A ride on a server that the directory offered, reached with its ticket.
struct RemoteServer {
  RemoteServer(transport::ServerAddress address, std::string route_id, std::string ticket,
               std::optional<std::uint64_t> tow_to = std::nullopt)
      : address(std::move(address)), route_id(std::move(route_id)), ticket(std::move(ticket)), tow_to(tow_to) {}
  transport::ServerAddress address;
  std::string route_id;
  std::string ticket;  // passed to Join unread
  std::optional<std::uint64_t> tow_to;
};

struct RideWorkoutRequest {
  std::optional<std::string> id;
  std::optional<WorkoutChoice> choice;
  std::uint16_t ftp_w = 0;  // the FTP the workout is built for
};

struct RideRequest {
  explicit RideRequest(std::variant<LocalServer, RemoteServer> server) : server(std::move(server)) {}

  protocol::RiderProfileWire rider;  // goes into Join
  std::uint16_t ftp_w = 0;           // the rider's FTP for zones and the workout
  float difficulty = 1.0F;
  bool gearing = false;
  bool shift_hint_shown = false;  // the rider has seen the gears hint before
  // The ride clock starts at the rider's first movement.
  bool clock_from_first_move = false;
  std::vector<std::string> pacers;  // what a local server runs
  std::optional<std::string> pacer_id;  // the pacer to ride with
  RideWorkoutRequest workout;
  std::optional<std::string> ride_name;
  std::variant<LocalServer, RemoteServer> server;
  // The held trainer's control, and the observer of every ride view.
  std::shared_ptr<TrainerControl> trainer;
  ViewCallback observer;
};

struct StartedRide {
  protocol::RouteWire route;
  std::vector<protocol::PacerRosterEntryWire> pacers;
  std::optional<RideWorkout> workout;
  bool admin = false;
  runtime::WatchReceiver<bool> done;
};

// Wraps a ride's observer: every view first steps the session's simulated
// heart-rate source, when one is held, by this ride's own feeder for it.
// The ride counts as stepping the source for as long as the wrapper lives.
ViewCallback ride_view_observer(RideSessionState& state, ViewCallback inner);

// Runs one ride start to the running ride, or to the one text that says
// why it could not start. Dropped while it waits, it closes the start lock,
// kills and reaps a server it started and drops the connection.
asio::awaitable<expected<StartedRide, std::string>> run_ride(RideSessionState& state, RideRequest request,
                                                             RunnerServices services);

}  // namespace kestrun::client
