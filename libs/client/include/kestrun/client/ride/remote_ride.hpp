// A ride on a ride server that the directory offered, read from its road.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kestrun/client/online/online.hpp"
#include "kestrun/client/ride/runner.hpp"
#include "kestrun/expected.hpp"

namespace kestrun::client {

// A ride on a ride server the directory offered: where the runner connects
// and whom it joins as, and the pacer to ride with.
struct RemoteRide {
  RemoteServer server;
  std::optional<std::string> pacer_id;  // goes to RideRequest::pacer_id
};

// The road's "host:port" parsed as a ride-server address, with the other
// inputs carried unchanged; the parser's text when it is refused. Connects
// nothing.
expected<RemoteRide, std::string> connect_ride_server(const Road& road, std::string ticket,
                                                      std::optional<std::string> pacer_id,
                                                      std::optional<std::uint64_t> tow_to);

}  // namespace kestrun::client
