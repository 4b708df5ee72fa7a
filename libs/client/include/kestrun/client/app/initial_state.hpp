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

#include "kestrun/client/online/progression.hpp"
#include "kestrun/client/route_editor/editor.hpp"
#include "kestrun/client/route_editor/preview.hpp"
#include "kestrun/client/store/pending_deletes.hpp"
#include "kestrun/client/store/your_rides.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/runtime/locks.hpp"
#include "kestrun/webshell/paths.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

// The purchases not yet settled by the directory; empty at start, never
// kept.
struct ItemPurchases {
  PendingPurchases purchases;
};

// What ride_earned knows of the last ride; nothing until the first call.
struct RideEarnedState {
  runtime::Mutex<RideEarnedRecord> record;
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
