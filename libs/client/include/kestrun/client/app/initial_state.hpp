// Managed objects that setup registers in their first form only: what the
// progression, route-making and worlds modules start from, and the
// map-picture folder.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kestrun/client/store/pending_deletes.hpp"
#include "kestrun/client/store/your_rides.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/runtime/locks.hpp"
#include "kestrun/webshell/paths.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

// Item id to what the rider bought it with; empty at start.
struct ItemPurchases {
  runtime::Poisonable<std::map<std::string, std::string>> purchases;
};

// What the last ride earned, as the directory told it; none until then.
struct RideEarnedState {
  runtime::Poisonable<std::optional<wire::Value>> earned;
};

// The route editor's working state: empty maps, no open world, both flags
// false.
struct EditorRecord {
  std::map<std::string, wire::Value> worlds;
  std::map<std::string, wire::Value> layers;
  std::optional<std::string> open_world;
  bool changed = false;
  bool busy = false;
};
struct EditorState {
  runtime::Poisonable<EditorRecord> record;
};

// A route preview's playback, shared with its thread; none while nothing plays.
struct RoutePreview {
  runtime::Poisonable<std::shared_ptr<void>> playing;
};

// Finds a world file by its route id.
using WorldLookup = std::function<std::optional<std::filesystem::path>(std::string_view route_id)>;

// The map-picture folder (not created here: the cache that writes it makes
// it private) and the world lookup the pictures are checked against.
struct MapPictureCache {
  std::filesystem::path folder;
  WorldLookup world_lookup;
};

// The default lookup: the world catalogue's file for the id. It finds
// nothing until the worlds module gives the catalogue.
WorldLookup default_world_lookup();

// The cache folder + "map-pictures"; when the cache folder is unknown,
// TMPDIR (or "/tmp" when it is unset or empty) + "dovozudi" + "map-pictures".
std::filesystem::path map_picture_folder(const kestrun::expected<std::filesystem::path, webshell::PathError>& cache_dir,
                                         const std::optional<std::string>& tmpdir);

}  // namespace kestrun::client
