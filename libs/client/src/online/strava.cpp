/*
 * Reads and changes the Strava link through the shared service calls. The overloads taking an
 * IdentityState build a link for one call and pass it to those taking a ServiceLink.
 */
#include "kestrun/client/online/strava.hpp"

namespace kestrun::client {

asio::awaitable<StravaStatus> strava_status(ServiceLink& service) {
  auto reply = co_await service.status();
  // A failed call gives the default status instead of an error.
  if (!reply) co_return StravaStatus{};
  StravaStatus status{true, reply_connected(*reply), std::nullopt};
  const wire::Value* name = reply->find("athlete_name");
  // An empty name is left out, so a name that is present always has text.
  if (name != nullptr && name->is_string() && !name->as_string().empty()) status.athlete_name = name->as_string();
  co_return status;
}

asio::awaitable<expected<void, std::string>> connect_strava(ServiceLink& service, const LinkOpener& open) {
  co_return co_await connect_service(service, open);
}

asio::awaitable<expected<void, std::string>> disconnect_strava(ServiceLink& service) {
  co_return co_await disconnect_service(service);
}

asio::awaitable<StravaStatus> strava_status(IdentityState& state) {
  // The link lives in this coroutine's frame, so it lasts until the awaited call ends.
  StravaLink link({state, session_url(), state.http()});
  co_return co_await strava_status(link);
}

asio::awaitable<expected<void, std::string>> connect_strava(IdentityState& state) {
  StravaLink link({state, session_url(), state.http()});
  co_return co_await connect_strava(link);
}

asio::awaitable<expected<void, std::string>> disconnect_strava(IdentityState& state) {
  StravaLink link({state, session_url(), state.http()});
  co_return co_await disconnect_strava(link);
}

}  // namespace kestrun::client
