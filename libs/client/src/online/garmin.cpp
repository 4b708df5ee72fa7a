/*
 * Reads, makes and ends the rider's Garmin connection. The ServiceLink overloads do the work over
 * any link; the IdentityState overloads build a GarminLink from the session address and HTTP
 * runtime and pass it to them.
 */
#include "kestrun/client/online/garmin.hpp"

namespace kestrun::client {

asio::awaitable<GarminStatus> garmin_status(ServiceLink& service) {
  auto reply = co_await service.status();
  // A failed status call gives the default GarminStatus, not an error, so callers get no reason
  // for the failure.
  if (!reply) co_return GarminStatus{};
  co_return GarminStatus{true, reply_connected(*reply)};
}

asio::awaitable<expected<void, std::string>> connect_garmin(ServiceLink& service, const LinkOpener& open) {
  co_return co_await connect_service(service, open);
}

asio::awaitable<expected<void, std::string>> disconnect_garmin(ServiceLink& service) {
  co_return co_await disconnect_service(service);
}

asio::awaitable<GarminStatus> garmin_status(IdentityState& state) {
  GarminLink link({state, session_url(), state.http()});
  co_return co_await garmin_status(link);
}

asio::awaitable<expected<void, std::string>> connect_garmin(IdentityState& state) {
  GarminLink link({state, session_url(), state.http()});
  co_return co_await connect_garmin(link);
}

asio::awaitable<expected<void, std::string>> disconnect_garmin(IdentityState& state) {
  GarminLink link({state, session_url(), state.http()});
  co_return co_await disconnect_garmin(link);
}

}  // namespace kestrun::client
