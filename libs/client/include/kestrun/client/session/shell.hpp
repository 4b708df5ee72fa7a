// The start_ride command's flow: from the page's arguments to a ride on a
// ride server that the directory names (a filmed route's instance, a
// friend's road, or a granted road), answered as the started ride or as a
// sentence for the rider.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kestrun/client/online/directory_error.hpp"
#include "kestrun/client/base/page_events.hpp"
#include "kestrun/client/online/online.hpp"
#include "kestrun/client/online/social.hpp"
#include "kestrun/client/session/preconditions.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/ride/ride_start.hpp"
#include "kestrun/client/ride/start_failure.hpp"
#include "kestrun/client/worlds/route_loading.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/protocol/messages.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/webshell/app.hpp"

namespace kestrun::client {

class IdentityState;

inline constexpr std::string_view ROAD_NOT_OPEN = "This road isn't open for live riding right now.";
inline constexpr std::string_view WORKOUT_WITH_PACER = "a workout cannot be ridden with a pacer";

// The arguments of start_ride, as the page sends them.
struct StartRideArgs {
  std::string route_id;
  float difficulty = 1.0F;
  std::optional<GearsSetting> gears;  // none: both false
  std::string trainer_id;
  std::string rider_name;
  double rider_mass_kg = 0.0;
  double bike_mass_kg = 0.0;
  double cda = 0.0;
  std::uint16_t ftp_w = 0;
  bool ftp_set_by_rider = false;
  protocol::KitChoiceWire kit;
  std::optional<std::string> pacer_id;
  std::optional<std::string> workout_id;
  std::optional<std::string> join_friend;
};

// What the flow reaches beyond the ride session; the application's are
// made by application_ride_start_services, tests give doubles.
struct RideStartServices {
  // The session grant of the signed-in rider.
  std::function<asio::awaitable<expected<Granted, DirectoryError>>()> open_session;
  // The grant for riding beside this friend.
  std::function<asio::awaitable<expected<Granted, DirectoryError>>(std::string)> join_friend;
  // The filmed route of this slug; its failure is the answer as it is.
  std::function<asio::awaitable<expected<FilmedRideGrant, ErrorSentence>>(std::string slug)> load_route_for_riding;
  RideRunner run;
  CatalogueLoader load_catalogue;  // for the route's display name
  // The ride's view callback, built on the ride's own clock.
  std::function<ViewCallback(const RideClock&)> view_callback;
  // The social feed's presence; empty when no feed is managed.
  std::function<void(std::optional<OwnRide>)> set_presence;
  // Carries the running ride's end and reconnections to the page.
  std::function<void(std::optional<runtime::WatchReceiver<bool>> ended,
                     std::optional<runtime::WatchReceiver<bool>> reconnecting)>
      spawn_listeners;
  // The page's update_required event; a failure to emit is dropped.
  std::function<void(const UpdateRequired&)> emit_update_required;
  asio::any_io_executor executor;  // where the hold's watch runs
  // Ends the route editor's preview first: its snapshots would mix into the ride's.
  std::function<void()> stop_preview;
};

// A new ride clock in the session's cells, in place of the last one (a
// poisoned lock is taken over); the answer shares it.
RideClock renew_ride_clock(RideSessionState& state);
// Copies of the running ride's ended and reconnecting receivers; none with
// no ride or a poisoned slot.
std::optional<runtime::WatchReceiver<bool>> ended_receiver(RideSessionState& state);
std::optional<runtime::WatchReceiver<bool>> reconnecting_receiver(RideSessionState& state);

// The start step: checks, names the route, builds the remote ride and
// hands it on; on success keeps the plan's lease.
struct StartPlan {
  std::optional<std::uint64_t> tow_to;
  std::string ticket;
  std::optional<std::string> lease;
  Road road;
  ViewCallback view;
  StartRideArgs args;
};
asio::awaitable<expected<StartedRide, std::string>> start_ride_flow_part(RideSessionState& state, StartPlan plan,
                                                                         const RideStartServices& services);

// The started ride as the page gets it.
RideStart ride_start_answer(const StartedRide& started);

asio::awaitable<expected<RideStart, ErrorSentence>> start_ride_flow(RideSessionState& state, StartRideArgs args,
                                                                    const RideStartServices& services);

// What the application's flow uses that tests replace: the catalogue, the
// filmed-route service, the ride's view callback, the listeners and the
// runner's clock. Empty members keep the application's own.
struct RideStartSeams {
  CatalogueLoader load_catalogue;
  std::function<asio::awaitable<expected<FilmedRideGrant, ErrorSentence>>(std::string slug)> load_route_for_riding;
  std::function<ViewCallback(const RideClock&)> view_callback;
  std::function<void(std::optional<runtime::WatchReceiver<bool>>, std::optional<runtime::WatchReceiver<bool>>)>
      spawn_listeners;
  runtime::Clock* clock = nullptr;
  // Where update_required goes instead of the application's pages.
  PageEventSink events;
};
void set_ride_start_seams(RideStartSeams seams);

// The application's services over the managed states of `app`.
RideStartServices application_ride_start_services(const webshell::AppHandle& app, IdentityState& identity);

}  // namespace kestrun::client
