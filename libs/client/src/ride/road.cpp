// Road outlines and the pacer board, with their two caches.
#include "kestrun/client/ride/road.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace kestrun::client {

// Condenses a road into a normalised outline with heights, and assembles the sorted board of
// pacers riding at a given moment. An outline comes from thinning the route to a fixed number of
// points, projecting them and scaling them; a board line joins a road's catalogue entry with a
// pacer and its current lap position. Outlines and pacer rosters are kept in locked maps by road
// id, filled on first use, so later calls skip building them.
std::vector<sim::ProfilePoint> collect_road_points(std::span<const sim::ProfilePoint> points) {
  std::vector<sim::ProfilePoint> samples;
  if (points.empty()) return samples;
  const std::size_t last = points.size() - 1;
  samples.reserve(ROAD_OUTLINE_POINTS);
  for (std::size_t i = 0; i < ROAD_OUTLINE_POINTS; ++i) {
    // Picks evenly by index, not by distance, from the first point to the last. If the outline had
    // 9 points and the route 5, i = 3 would give 3/8 * 4 = 1.5, rounded to index 2; a short route
    // therefore repeats points.
    const double at = static_cast<double>(i) / static_cast<double>(ROAD_OUTLINE_POINTS - 1) * static_cast<double>(last);
    const auto index = std::min(static_cast<std::size_t>(std::round(at)), last);
    samples.push_back(points[index]);
  }
  return samples;
}

RoadOutline road_lookup(const sim::SimRoute& route) {
  RoadOutline outline;
  outline.loops = route.loops;
  // With fewer than two points there is no line to draw: only loops is set, and shape and heights
  // stay empty.
  if (route.points.size() < 2) return outline;
  const auto samples = collect_road_points(route.points);

  double lat_sum = 0.0;
  for (const auto& p : samples) lat_sum += p.lat;
  // A degree of longitude covers less ground away from the equator, so it is shrunk by the cosine
  // of the mean latitude. At 60 degrees k is 0.5, and 0.02 degrees of longitude count as much as
  // 0.01 of latitude.
  const double k = std::cos(lat_sum / static_cast<double>(samples.size()) * std::numbers::pi / 180.0);

  std::vector<std::array<double, 2>> projected;
  projected.reserve(samples.size());
  double x_min = std::numeric_limits<double>::infinity();
  double x_max = -x_min;
  double y_min = x_min;
  double y_max = -x_min;
  for (const auto& p : samples) {
    const double x = p.lon * k;
    const double y = p.lat;
    projected.push_back({x, y});
    x_min = std::min(x_min, x);
    x_max = std::max(x_max, x);
    y_min = std::min(y_min, y);
    y_max = std::max(y_max, y);
  }
  const double centre_x = (x_min + x_max) / 2.0;
  const double centre_y = (y_min + y_max) / 2.0;
  // A road of no extent still divides by something.
  const double span = std::max({x_max - x_min, y_max - y_min, std::numeric_limits<double>::min()});

  outline.shape.reserve(samples.size());
  outline.heights.reserve(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // One span for both axes keeps the road's proportions: the longer side fills 0 to 1 and the
    // shorter is centred on 0.5. An extent of 4 by 2 gives x from 0 to 1 and y from 0.25 to 0.75.
    outline.shape.push_back({static_cast<float>((projected[i][0] - centre_x) / span + 0.5),
                             static_cast<float>((projected[i][1] - centre_y) / span + 0.5)});
    outline.heights.push_back(static_cast<float>(samples[i].elevation_m));
  }
  return outline;
}

// The map is keyed by route_id but filled through entry.route_id, so both must name the same road.
std::optional<RoadOutline> road_cache_get(RoadCache& cache, std::string_view route_id, const CatalogueEntry& entry,
                                          const Catalogue& catalogue) {
  auto locked = cache.lock();
  if (!locked) throw std::logic_error("road cache poisoned");
  auto& outlines = **locked;
  if (auto found = outlines.find(route_id); found != outlines.end()) return found->second;

  // Filmed or baked, a road's points come from its ride profile; the world
  // file is binary and never read for them.
  std::optional<RoadOutline> outline;
  if (auto route = catalogue.road_route(entry.route_id); route && route->has_value()) {
    outline = road_lookup(**route);
  }
  // An empty result is stored too, so a road without a readable route is not looked up again while
  // it stays in the cache.
  outlines.emplace(std::string(route_id), outline);
  return outline;
}

namespace {

double unix_seconds(runtime::WallTime now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0.0;
  return std::chrono::duration<double>(since).count();
}

// Built under the lock, so each road's roster is made once; the shared pointer lets the caller go
// on reading it after the lock is released.
std::shared_ptr<const PacerRoster> roster_of(PacerRosterCache& rosters, const std::string& road,
                                             const sim::SimRoute& route) {
  // A holder that failed left nothing half-made: the map is used regardless.
  auto locked = rosters.lock();
  auto guard = locked ? std::move(*locked) : std::move(locked.error()).take_over();
  auto& cache = *guard;
  if (auto found = cache.find(road); found != cache.end()) return found->second;
  auto roster = std::make_shared<const PacerRoster>(sim::pacer_roster(route));
  cache.emplace(road, roster);
  return roster;
}

// W/kg, then road id; W/kg that do not compare (NaN) count as equal.
bool board_before(const PacerBoardLine& a, const PacerBoardLine& b) {
  if (a.w_per_kg < b.w_per_kg) return true;
  if (b.w_per_kg < a.w_per_kg) return false;
  return a.route_id < b.route_id;
}

}  // namespace

std::vector<PacerBoardLine> ride_road_world(const Catalogue& catalogue, PacerRosterCache& rosters,
                                            runtime::WallTime now) {
  const double now_s = unix_seconds(now);
  std::vector<std::string> roads = catalogue.pacer_group_roads();
  std::sort(roads.begin(), roads.end());
  // unique drops only neighbouring duplicates, hence the sort before it; a road listed twice would
  // put its pacers on the board twice.
  roads.erase(std::unique(roads.begin(), roads.end()), roads.end());

  std::vector<PacerBoardLine> lines;
  for (const auto& road : roads) {
    if (!catalogue.has_world(road)) continue;
    auto route = catalogue.road_route(road);
    if (!route || !route->has_value()) continue;
    const CatalogueEntry* entry = catalogue.find(road);
    if (entry == nullptr) continue;

    const auto roster = roster_of(rosters, road, **route);
    for (const auto& pacer_id : catalogue.pacers_this_turn(road, now)) {
      auto pacer = std::find_if(roster->begin(), roster->end(), [&](const auto& e) { return e.id == pacer_id; });
      if (pacer == roster->end()) continue;
      lines.push_back(PacerBoardLine{pacer->id, pacer->name, pacer->w_per_kg, road, entry->name, entry->distance_m,
                                     entry->elevation_gain_m, pacer->lap_duration_s, pacer->lap.position_at(now_s)});
    }
  }
  // A stable insertion sort: sound with the NaN rule, and the board is short.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    for (std::size_t j = i; j > 0 && board_before(lines[j], lines[j - 1]); --j) std::swap(lines[j], lines[j - 1]);
  }
  return lines;
}

}  // namespace kestrun::client
