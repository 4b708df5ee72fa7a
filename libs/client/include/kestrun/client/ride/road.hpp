// Road views drawn without loading a world: a road's outline with its
// height profile (for the route list), and the pacer board (where every
// scheduled pacer is on its road now), each with a process-wide cache of
// what is costly to build.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/ride/world_catalogue.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/locks.hpp"
#include "kestrun/sim/pacer.hpp"
#include "kestrun/sim/route.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

// Samples in a road outline.
inline constexpr std::size_t ROAD_OUTLINE_POINTS = 64;

// A road seen from above, centred and scaled so that its longer side spans
// 0..1 with its proportions kept, with the heights of the same samples.
// Empty `shape` and `heights` for a route of fewer than two points.
struct RoadOutline {
  std::vector<std::array<float, 2>> shape;  // (x, y); y grows northward
  std::vector<float> heights;               // metres
  bool loops = false;

  friend bool operator==(const RoadOutline&, const RoadOutline&) = default;
};

// Route id to outline; a road whose outline could not be built is kept as
// absent so it is not tried again. Entries are never removed.
using RoadCache = runtime::Poisonable<std::map<std::string, std::optional<RoadOutline>, std::less<>>>;

using PacerRoster = std::vector<sim::PacerRosterEntry>;
// Road id to the road's pacer roster, built once per run.
using PacerRosterCache = runtime::Poisonable<std::map<std::string, std::shared_ptr<const PacerRoster>, std::less<>>>;

// The 64 samples of the points: index round(i / 63 × (n − 1)), halves away
// from zero; points repeat when there are fewer than 64. None for no points.
std::vector<sim::ProfilePoint> collect_road_points(std::span<const sim::ProfilePoint> points);

// The outline of a route.
RoadOutline road_lookup(const sim::SimRoute& route);

// The road's outline from the cache, built on the first request from the
// catalogue's riding route of the road; absent when that fails. Throws
// std::logic_error "road cache poisoned" when a holder of the cache failed.
std::optional<RoadOutline> road_cache_get(RoadCache& cache, std::string_view route_id, const CatalogueEntry& entry,
                                          const Catalogue& catalogue);

// One scheduled pacer on one road.
struct PacerBoardLine {
  std::string pacer_id;
  std::string pacer_name;
  double w_per_kg = 0.0;
  std::string route_id;
  std::string route_name;
  double route_total_m = 0.0;
  double route_gain_m = 0.0;
  double lap_duration_s = 0.0;
  double distance_now_m = 0.0;

  static constexpr auto json = wire::record(
      "PacerBoardLine", wire::field("pacer_id", &PacerBoardLine::pacer_id),
      wire::field("pacer_name", &PacerBoardLine::pacer_name), wire::field("w_per_kg", &PacerBoardLine::w_per_kg),
      wire::field("route_id", &PacerBoardLine::route_id), wire::field("route_name", &PacerBoardLine::route_name),
      wire::field("route_total_m", &PacerBoardLine::route_total_m),
      wire::field("route_gain_m", &PacerBoardLine::route_gain_m),
      wire::field("lap_duration_s", &PacerBoardLine::lap_duration_s),
      wire::field("distance_now_m", &PacerBoardLine::distance_now_m));

  friend bool operator==(const PacerBoardLine&, const PacerBoardLine&) = default;
};

// The pacer board at `now`: this turn's pacers of every road the pacer
// groups ride whose world is on disk, each placed on its lap by the wall
// clock, sorted by W/kg and then road id. The roster cache is used even
// after a holder of its lock failed.
std::vector<PacerBoardLine> ride_road_world(const Catalogue& catalogue, PacerRosterCache& rosters,
                                            runtime::WallTime now);

}  // namespace kestrun::client
