// The road check of a joined ride: the road a server rides must be one this
// installation has, with its world on disk when it needs one, in the same
// version as the server's.
#pragma once

#include <span>
#include <string_view>

#include "kestrun/client/ride/world_catalogue.hpp"
#include "kestrun/client/ride/ride_start_error.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/protocol/messages.hpp"

namespace kestrun::client {

// Passes a filmed route id unchecked; otherwise the road must be in the
// catalogue (NotARoad), have its world unless filmed (WorldNotDownloaded),
// and match the server's digest byte for byte, or with no digest match the
// catalogue's own route point for point (DifferentVersion; a catalogue
// failure on the way is Catalogue). Reads the catalogue, changes nothing.
expected<void, RideStartError> resolve_ride_route(const Catalogue& catalogue, const protocol::RouteWire& route,
                                                  std::string_view ride_sha256);

// The same length and, index by index, distance and elevation within
// 0.001 m and latitude and longitude within 1e-9°; a NaN differs.
bool same_route_points(std::span<const protocol::RoutePointWire> a, std::span<const protocol::RoutePointWire> b);

}  // namespace kestrun::client
