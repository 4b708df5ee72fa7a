// The road check against the catalogue.
#include "kestrun/client/ride/road_check.hpp"

#include <cmath>
#include <variant>
#include <vector>

#include "kestrun/protocol/rider_numbers.hpp"

namespace kestrun::client {

namespace {

// NaN makes every comparison false, so it never counts as near.
bool near(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

}  // namespace

bool same_route_points(std::span<const protocol::RoutePointWire> a, std::span<const protocol::RoutePointWire> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!near(a[i].distance_m, b[i].distance_m, 0.001) || !near(a[i].elevation_m, b[i].elevation_m, 0.001) ||
        !near(a[i].lat, b[i].lat, 1e-9) || !near(a[i].lon, b[i].lon, 1e-9)) {
      return false;
    }
  }
  return true;
}

expected<void, RideStartError> resolve_ride_route(const Catalogue& catalogue, const protocol::RouteWire& route,
                                                  std::string_view ride_sha256) {
  if (protocol::parse_filmed_route_id(route.name).kind == protocol::FilmedRouteId::Kind::Filmed) return {};
  const CatalogueEntry* entry = catalogue.find(route.name);
  if (entry == nullptr) return unexpected(RideStartError::not_a_road(route.name));
  if (!std::holds_alternative<FootageScenery>(entry->scenery) && !catalogue.has_world(route.name)) {
    return unexpected(RideStartError::world_not_downloaded(route.name));
  }
  if (!ride_sha256.empty()) {
    if (ride_sha256 == entry->ride_sha256) return {};
    return unexpected(RideStartError::different_version(route.name));
  }
  // No digest: compare with the road's own route, built from its ride
  // profile (the world file is binary and holds no GPS track to read).
  auto own = catalogue.road_route(route.name);
  if (!own) return unexpected(RideStartError::catalogue(own.error().text()));
  if (!own->has_value()) return unexpected(RideStartError::world_not_downloaded(route.name));
  std::vector<protocol::RoutePointWire> points;
  points.reserve((*own)->points.size());
  for (const auto& p : (*own)->points) points.push_back({p.distance_m, p.elevation_m, p.lat, p.lon});
  if (same_route_points(points, route.points)) return {};
  return unexpected(RideStartError::different_version(route.name));
}

}  // namespace kestrun::client
