// What the route picker and the world loader read from the catalogue: the
// list of roads with their outlines, the board of this turn's pacers, and
// the bytes of a road's world file. None of them writes anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/ride/world_catalogue.hpp"
#include "kestrun/client/ride/road.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/runtime/clock.hpp"

namespace kestrun::client {

// Every entry with a GPX file or footage, in catalogue order, with its road
// outline from the session's road cache and, for a looping road with its
// world, the number of pacers riding it at `now`. No catalogue: none. Any
// other catalogue failure: its text.
expected<std::vector<RouteListItem>, std::string> list_routes(RideSessionState& state, const CatalogueLoader& load,
                                                              runtime::WallTime now);

// This turn's pacers on their roads at `now`, each road's roster built once
// for the session. No catalogue: none.
expected<std::vector<PacerBoardLine>, std::string> group_board(RideSessionState& state, const CatalogueLoader& load,
                                                               runtime::WallTime now);

// The world file of `route_id` (a leading "gpx:" dropped), checked against
// its recorded checksum; nothing for no catalogue, an unknown id or a
// filmed route.
expected<std::optional<std::string>, std::string> load_world(const CatalogueLoader& load, std::string_view route_id);

}  // namespace kestrun::client
