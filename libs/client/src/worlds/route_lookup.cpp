// The three places a route id is looked up in, and the built-in route.
#include "kestrun/client/worlds/route_lookup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <system_error>

#include "kestrun/runtime/file_io.hpp"
#include "kestrun/sim/ride_file.hpp"
#include "kestrun/workout/road.hpp"

namespace kestrun::client {
namespace {

// Shared by the whole process, so that two names made in the same clock reading still differ.
std::atomic<std::uint64_t> name_counter{0};

std::string system_error_text(int error) { return std::generic_category().message(error); }

// Creates `path` anew and writes `text` into it. O_EXCL|O_NOFOLLOW: in a
// folder that others may write, a name planted beforehand (a link above
// all) is refused rather than written through.
expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected(system_error_text(errno));
  const auto written = runtime::write_all(fd, text);
  int error = written ? 0 : written.error().value();
  // Closing can report a write failure that came late, so it counts too, but it must not replace
  // an earlier error.
  if (::close(fd) != 0 && error == 0) error = errno;
  // A partly written file is removed, so a failure leaves nothing at `path`. The error is already
  // held in a local, out of reach of the errno that unlink may set.
  if (error != 0) {
    ::unlink(path.c_str());
    return unexpected(system_error_text(error));
  }
  return {};
}

}  // namespace

// Draws a straight 300 m road north from the equator: 61 points 5 m apart, rising 0.3 m per point
// to 9 m at point 30 and falling back to 0 at point 60. That is a 6% climb followed by a 6%
// descent.
std::string builtin_route_gpx() {
  constexpr double kMetresPerDegree = 6371000.0 * std::numbers::pi / 180.0;
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"kestrun-e2e-ride\">\n"
      "  <trk>\n"
      "    <name>e2e-ride</name>\n"
      "    <trkseg>\n";
  for (int i = 0; i <= 60; ++i) {
    // One degree is about 111195 m here, so point 1 lies at 0.00004497. Eight decimals resolve
    // about a millimetre, which keeps the 5 m spacing even.
    const double lat = i * 5.0 / kMetresPerDegree;
    const double ele = 0.3 * std::min(i, 60 - i);
    out += fmt::format("      <trkpt lat=\"{:.8f}\" lon=\"0.00000000\"><ele>{:.3f}</ele></trkpt>\n", lat, ele);
  }
  out +=
      "    </trkseg>\n"
      "  </trk>\n"
      "</gpx>\n";
  return out;
}

// The process id separates processes running at once, the counter separates calls within one. A
// clock set before 1970 is held at 0, so the number has no minus sign.
std::string BuiltinRouteFile::fresh_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return fmt::format("kestrun-route-builtin-{}-{}-{}.gpx", ::getpid(), ns, name_counter.fetch_add(1));
}

// Writes the file on the first successful call and returns that same path from then on. A failure
// leaves `cell_` empty, so the next call asks for a name and tries again.
expected<std::filesystem::path, std::string> BuiltinRouteFile::path() {
  {
    std::lock_guard lock(mutex_);
    if (cell_) return *cell_;
  }
  // Written outside the lock; a lookup that raced us and set the cell first wins.
  const std::filesystem::path file = folder_() / name_();
  if (auto written = write_new_file(file, builtin_route_gpx()); !written) {
    return unexpected(fmt::format("could not save the route to a temp file: {}", written.error()));
  }
  std::lock_guard lock(mutex_);
  if (!cell_) cell_ = file;
  return *cell_;
}

// Takes no lock: no other thread may still be using the object when it is destroyed. The path
// returned by path() stops being valid here.
BuiltinRouteFile::~BuiltinRouteFile() {
  if (cell_) ::unlink(cell_->c_str());
}

bool BuiltinRouteFile::written() const {
  std::lock_guard lock(mutex_);
  return cell_.has_value();
}

// One instance for the process, made on the first call; its file is written only when path() is
// first asked for and removed at normal exit. If the system names no temporary folder, /tmp is
// used.
BuiltinRouteFile& builtin_route_file() {
  static BuiltinRouteFile file([] {
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : folder;
  });
  return file;
}

// Tells a failure from a plain miss: an error when the path cannot be had, an empty optional when
// the catalogue has no GPX for the id. An entry that cannot be found leaves the id itself as the
// name.
expected<std::optional<CatalogueRouteFile>, std::string> catalogue_route_file(const Catalogue& catalogue,
                                                                              std::string_view route_id) {
  auto gpx = catalogue.gpx_path(route_id);
  if (!gpx) return unexpected(gpx.error().text());
  if (!*gpx) return std::optional<CatalogueRouteFile>{};
  const auto* entry = catalogue.find(route_id);
  return std::optional<CatalogueRouteFile>(
      CatalogueRouteFile{std::move(**gpx), entry != nullptr ? entry->name : std::string(route_id)});
}

// Looks in the built-in route, then the catalogue, then the imported routes, so a catalogue route
// hides an imported one with the same id. An absent catalogue, or one without the id, passes the
// search on; any other load failure ends it, even if the id was imported.
expected<RouteFile, std::string> lookup_ride_route(RideSessionState& session, std::string_view route_id,
                                                   const CatalogueLoader& load_catalogue, BuiltinRouteFile& builtin) {
  if (route_id == BUILTIN_ROUTE_ID) {
    auto path = builtin.path();
    if (!path) return unexpected(std::move(path.error()));
    return RouteFile{std::move(*path), std::string(BUILTIN_ROUTE_NAME), std::nullopt, std::nullopt};
  }

  if (load_catalogue) {
    auto catalogue = load_catalogue();
    if (!catalogue && !catalogue.error().not_found) return unexpected(catalogue.error().text());
    if (catalogue && *catalogue) {
      auto found = catalogue_route_file(**catalogue, route_id);
      if (!found) return unexpected(std::move(found.error()));
      if (*found) {
        RouteFile route{std::move((*found)->path), std::move((*found)->name), std::nullopt, std::nullopt};
        // This form of is_regular_file reports through `error` instead of throwing. A missing or
        // unreadable segments file leaves segments_json empty and the route can still be ridden.
        std::error_code error;
        auto segments = sim::segments_json_path(route.path.parent_path());
        if (std::filesystem::is_regular_file(segments, error)) route.segments_json = std::move(segments);
        return route;
      }
    }
  }

  // `it` points into the guarded map, so the guard has to stay alive until the path and name are
  // copied into the result.
  auto routes = session.imported_routes.lock();
  if (!routes) return unexpected(std::string(RIDE_SESSION_LOCK_POISONED));
  if (const auto it = (*routes)->find(route_id); it != (*routes)->end()) {
    return RouteFile{it->second.path, it->second.name, std::nullopt, std::nullopt};
  }
  return unexpected(fmt::format("unknown route id \"{}\" \u2014 select a route from list_routes", route_id));
}

// Returns nothing when the pairing is allowed, otherwise the sentence that refuses it. A workout
// that road_workout_by_id does not know is tied to no road and passes.
std::optional<std::string> check_road_workout_road(const std::optional<std::string>& workout_id,
                                                   std::string_view road_id) {
  if (!workout_id) return std::nullopt;
  const auto road_workout = workout::road_workout_by_id(*workout_id);
  if (!road_workout || road_workout->road_id == road_id) return std::nullopt;
  return fmt::format("{} is ridden on {} and nowhere else", road_workout->workout.name, road_workout->road_id);
}

}  // namespace kestrun::client
