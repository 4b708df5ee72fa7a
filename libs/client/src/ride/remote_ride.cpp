/*
 * Parses the road's host and port into a server address and bundles it with the ticket, tow target
 * and pacer as a RemoteRide; an address that does not parse comes back as its error text.
 */
#include "kestrun/client/ride/remote_ride.hpp"

#include <fmt/format.h>

#include "kestrun/transport/server.hpp"

namespace kestrun::client {

expected<RemoteRide, std::string> connect_ride_server(const Road& road, std::string ticket,
                                                      std::optional<std::string> pacer_id,
                                                      std::optional<std::uint64_t> tow_to) {
  auto address = transport::parse_server_address(fmt::format("{}:{}", road.host, road.port));
  if (!address) return unexpected(std::move(address.error()));
  return RemoteRide{RemoteServer(std::move(*address), road.id, std::move(ticket), tow_to), std::move(pacer_id)};
}

}  // namespace kestrun::client
