// Where a ride's route comes from before the ride starts: the built-in test
// route, the world catalogue or the routes imported in this session, and
// the check that a road workout is ridden on its own road.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/client/ride/world_catalogue.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/expected.hpp"

namespace kestrun::client {

// The built-in test route's id and display name.
inline constexpr std::string_view BUILTIN_ROUTE_ID = "scripted-loop";
inline constexpr std::string_view BUILTIN_ROUTE_NAME = "Scripted Loop";

// A route that the lookup found.
struct RouteFile {
  std::filesystem::path path;
  std::string name;
  // A catalogue route's "segments.json" beside its GPX file, when there.
  std::optional<std::filesystem::path> segments_json;
  // Reserved for a second file of a catalogue route; no entry names one yet.
  std::optional<std::filesystem::path> companion;

  friend bool operator==(const RouteFile&, const RouteFile&) = default;
};

// The GPX document of the built-in test route: 61 points, 5 m apart,
// straight north along the zero meridian, 9 m up and down again.
std::string builtin_route_gpx();

// The built-in route's file, written once into `folder` and reused after
// that. The file is created anew (never opened through an existing name or
// link); a failed write leaves the cell unset for the next call.
class BuiltinRouteFile {
 public:
  using Namer = std::function<std::string()>;
  // The name "kestrun-route-builtin-{pid}-{ns since the epoch}-{counter}.gpx".
  static std::string fresh_name();

  explicit BuiltinRouteFile(std::function<std::filesystem::path()> folder, Namer name = fresh_name)
      : folder_(std::move(folder)), name_(std::move(name)) {}
  // Removes the file it wrote: every run would otherwise leave one in the temporary folder.
  ~BuiltinRouteFile();
  BuiltinRouteFile(const BuiltinRouteFile&) = delete;
  BuiltinRouteFile& operator=(const BuiltinRouteFile&) = delete;

  expected<std::filesystem::path, std::string> path();
  // Whether the cell is set.
  bool written() const;

 private:
  std::function<std::filesystem::path()> folder_;
  Namer name_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> cell_;
};

// The process's built-in route file, in the system's temporary folder.
BuiltinRouteFile& builtin_route_file();

// A catalogue route's GPX file and display name (the entry's name, or the
// route id when no entry has it); nothing when the catalogue names no GPX
// file for it; the catalogue error's text.
struct CatalogueRouteFile {
  std::filesystem::path path;
  std::string name;

  friend bool operator==(const CatalogueRouteFile&, const CatalogueRouteFile&) = default;
};
expected<std::optional<CatalogueRouteFile>, std::string> catalogue_route_file(const Catalogue& catalogue,
                                                                              std::string_view route_id);

// The route of `route_id`: the built-in route, then the catalogue (an
// absent loader or no installed catalogue is passed over), then the
// session's imported routes. Fails with the catalogue's text, or
// 'unknown route id "{}" — select a route from list_routes'.
expected<RouteFile, std::string> lookup_ride_route(RideSessionState& session, std::string_view route_id,
                                                   const CatalogueLoader& load_catalogue,
                                                   BuiltinRouteFile& builtin = builtin_route_file());

// "{workout} is ridden on {road} and nowhere else" when `workout_id` names a
// road workout of another road than `road_id`; nothing otherwise.
std::optional<std::string> check_road_workout_road(const std::optional<std::string>& workout_id,
                                                   std::string_view road_id);

}  // namespace kestrun::client
