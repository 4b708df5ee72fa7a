// The route list, the pacer board and the world bytes over a freshly
// loaded catalogue and the session's caches.
#include "kestrun/client/worlds/route_catalogue.hpp"

namespace kestrun::client {
namespace {

// The catalogue, none when none is installed, or the failure's text.
expected<SharedCatalogue, std::string> loaded(const CatalogueLoader& load) {
  // An empty loader and a not_found error both give a null catalogue rather than an error, so
  // callers check for the error first and then for null.
  if (!load) return SharedCatalogue{};
  auto catalogue = load();
  if (!catalogue) {
    if (catalogue.error().not_found) return SharedCatalogue{};
    return unexpected(catalogue.error().text());
  }
  return std::move(*catalogue);
}

}  // namespace

// Builds one item per rideable entry, in catalogue order. A missing catalogue gives an empty list;
// only a failed load is an error.
expected<std::vector<RouteListItem>, std::string> list_routes(RideSessionState& state, const CatalogueLoader& load,
                                                              runtime::WallTime now) {
  auto catalogue = loaded(load);
  if (!catalogue) return unexpected(std::move(catalogue.error()));
  std::vector<RouteListItem> items;
  if (!*catalogue) return items;
  const Catalogue& cat = **catalogue;

  for (const auto& entry : cat.entries()) {
    const bool filmed = std::holds_alternative<FootageScenery>(entry.scenery);
    // Without a GPX file or footage there is nothing to ride, so the entry is left out.
    if (!entry.gpx && !filmed) continue;
    // The outline may be missing. The route is still listed then, but with `loops` false and its
    // plan and profile not filled in.
    const auto outline = road_cache_get(state.road_views, entry.route_id, entry, cat);
    RouteListItem item = RouteListItem::of(entry);
    item.has_world = cat.has_world(entry.route_id);
    item.loops = outline && outline->loops;
    // Pacers are counted only for a looping route that has a world; for the others group_count
    // stays as RouteListItem::of left it.
    if (item.loops && item.has_world) item.group_count = cat.pacers_this_turn(entry.route_id, now).size();
    if (outline) {
      item.plan = outline->shape;
      item.profile = outline->heights;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// As in list_routes, no catalogue means an empty board. The rosters are handed over from the
// session state, so they outlast this call.
expected<std::vector<PacerBoardLine>, std::string> group_board(RideSessionState& state, const CatalogueLoader& load,
                                                               runtime::WallTime now) {
  auto catalogue = loaded(load);
  if (!catalogue) return unexpected(std::move(catalogue.error()));
  if (!*catalogue) return std::vector<PacerBoardLine>{};
  return ride_road_world(**catalogue, state.pacer_rosters, now);
}

// An empty optional means that no catalogue is installed, while a failed read comes back as the
// error's text.
expected<std::optional<std::string>, std::string> load_world(const CatalogueLoader& load, std::string_view route_id) {
  auto catalogue = loaded(load);
  if (!catalogue) return unexpected(std::move(catalogue.error()));
  if (!*catalogue) return std::optional<std::string>{};
  // Both forms of an id are taken: "gpx:abc" and "abc" read the same world file.
  if (route_id.starts_with("gpx:")) route_id.remove_prefix(4);
  auto bytes = (*catalogue)->read_world_file(route_id);
  if (!bytes) return unexpected(bytes.error().text());
  return std::move(*bytes);
}

}  // namespace kestrun::client
