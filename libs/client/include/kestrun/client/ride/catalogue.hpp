// The world catalogue as the ride runner and the road views see it: its
// entries, where a road's world lies, a road's riding route and the pacers
// of its groups. A seam: the catalogue of installed worlds implements it,
// and tests implement it over a folder of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/sim/route.hpp"

namespace kestrun::client {

// The error of a catalogue operation, as its message.
struct CatalogueError {
  std::string message;

  const std::string& text() const { return message; }
  friend bool operator==(const CatalogueError&, const CatalogueError&) = default;
};

// What a road shows with: a baked world, or filmed footage.
enum class Scenery : std::uint8_t { World, Footage };

// One road or filmed route of the catalogue, as far as rides use it.
struct CatalogueEntry {
  std::string route_id;
  std::string name;
  Scenery scenery = Scenery::World;
  // The digest of the road's ride, as the server names its ride (may be empty).
  std::string ride_sha256;
  double distance_m = 0.0;
  double elevation_gain_m = 0.0;

  friend bool operator==(const CatalogueEntry&, const CatalogueEntry&) = default;
};

class Catalogue {
 public:
  virtual ~Catalogue() = default;

  // Every entry, in catalogue order.
  virtual std::span<const CatalogueEntry> entries() const = 0;
  // True when the entry has world scenery and its world file is a regular file.
  virtual bool has_world(std::string_view route_id) const = 0;
  // The world file's path; nothing for no entry or footage scenery; an
  // error when the file is not there.
  virtual expected<std::optional<std::filesystem::path>, CatalogueError> world_path(std::string_view route_id) const = 0;
  // The road's riding route, built from its ride profile under the route
  // id; nothing for no entry or a world road whose world file is missing.
  virtual expected<std::optional<sim::SimRoute>, CatalogueError> road_route(std::string_view route_id) const = 0;
  // The road ids that the pacer groups ride, as the catalogue keeps them
  // (repeats possible, any order).
  virtual std::vector<std::string> pacer_group_roads() const = 0;
  // The pacer ids riding `road` in the turn of `now`, in pacer-table order.
  virtual std::vector<std::string> pacers_this_turn(std::string_view road, runtime::WallTime now) const = 0;

  // The first entry whose id equals `route_id` byte for byte.
  const CatalogueEntry* find(std::string_view route_id) const;
};

using SharedCatalogue = std::shared_ptr<const Catalogue>;

// Loads the catalogue anew for every call (nothing is cached between calls).
using CatalogueLoader = std::function<expected<SharedCatalogue, CatalogueError>()>;

}  // namespace kestrun::client
