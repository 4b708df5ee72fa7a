// The manifest's reading, the route list's entry, the lookup every
// catalogue shares, and the catalogue installed beside the program: its
// search list, its load and its queries.
#include "kestrun/client/ride/world_catalogue.hpp"


#include <fmt/format.h>
#include <mutex>
#include <system_error>

#include "kestrun/wire/text_file.hpp"
#include "kestrun/client/ride/pacer_schedule.hpp"
#include "kestrun/client/ride/ride_route.hpp"
#include "kestrun/wire/digest.hpp"

namespace kestrun::client {

namespace {

// The error_code form does not throw for a path that can't be examined; such a path simply counts
// as no file.
bool regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The registered worlds folder and the mutex that guards it. set_worlds_dir and worlds_dir both
// lock the mutex around each use of dir.
struct WorldsSlot {
  std::mutex mutex;
  std::optional<std::filesystem::path> dir;
};
// A static inside the function is built on first use, and that construction is thread-safe, so a
// folder can be registered at any point in start-up.
WorldsSlot& worlds_slot() {
  static WorldsSlot slot;
  return slot;
}

}  // namespace

// ---------------------------------------------------------------- errors

CatalogueError CatalogueError::not_found_in(std::span<const std::filesystem::path> searched) {
  std::string list;
  for (const auto& dir : searched) {
    if (!list.empty()) list += ", ";
    list += dir.string();
  }
  // The second value sets not_found, which editor_catalogue uses to tell "nothing installed" from
  // a broken catalogue. The other makers here leave it at its default. start_failure.cpp looks for
  // the opening words of this message, so rewording it changes the sentence a player sees.
  return CatalogueError{"no world catalogue found; looked in " + list, true};
}
CatalogueError CatalogueError::manifest_unreadable(const std::filesystem::path& manifest, std::string_view reason) {
  // The words "catalogue manifest at" are also a fragment in start_failure.cpp, and must change
  // there too if they change here.
  return {fmt::format("the catalogue manifest at {} could not be read: {}", manifest.string(), reason)};
}
// Also used for missing route files and camera tracks, so the file named is not always a world.
CatalogueError CatalogueError::world_missing(std::string_view route_id, std::string_view file) {
  return {fmt::format("the catalogue names a world for {}, but {} is not there", route_id, file)};
}
CatalogueError CatalogueError::checksum_mismatch(std::string_view file, std::string_view recorded,
                                                 std::string_view found) {
  return {fmt::format("{} does not match the checksum the catalogue records for it (expected {}, found {}); the "
                      "download is damaged or the package is stale",
                      file, recorded, found)};
}
// The three pacer messages hold none of the fragments in start_failure.cpp, so by themselves they
// lead to its default sentence.
CatalogueError CatalogueError::duplicate_pacer(std::string_view pacer) {
  return {fmt::format("the manifest assigns pacer \"{}\" to more than one road", pacer)};
}
CatalogueError CatalogueError::unknown_pacer(std::string_view pacer) {
  return {fmt::format("the manifest assigns an unknown pacer id: \"{}\"", pacer)};
}
CatalogueError CatalogueError::pacer_without_roads(std::string_view pacer) {
  return {fmt::format("the manifest gives pacer \"{}\" no roads", pacer)};
}
CatalogueError CatalogueError::schedule_unusable(std::string_view reason) {
  return {fmt::format("the manifest's pacer schedule is not usable: {}", reason)};
}
CatalogueError CatalogueError::camera_track_unusable(std::string_view route_id, std::string_view reason) {
  return {fmt::format("the camera track for {} is not usable: {}", route_id, reason)};
}
CatalogueError CatalogueError::ride_profile_unusable(std::string_view route_id, std::string_view reason) {
  return {fmt::format("the ride profile for {} is not usable: {}", route_id, reason)};
}

// ---------------------------------------------------------------- records

expected<Manifest, CatalogueError> read_manifest(std::string_view text, const std::filesystem::path& path) {
  auto manifest = wire::from_json_text<Manifest>(text);
  // The path is used only for the error message; the text to parse was already read by the caller.
  if (!manifest) return unexpected(CatalogueError::manifest_unreadable(path, manifest.error().text()));
  return std::move(*manifest);
}

RouteListItem RouteListItem::of(const Entry& entry) {
  RouteListItem item;
  item.id = entry.route_id;
  item.name = entry.name;
  item.distance_m = entry.distance_m;
  item.elevation_gain_m = entry.elevation_gain_m;
  // Only a filmed road sets these three fields. For other scenery they keep their defaults.
  if (const auto* footage = std::get_if<FootageScenery>(&entry.scenery)) {
    item.filmed = true;
    item.still = footage->still;
    item.credits = footage->credits;
  }
  return item;
}

// ---------------------------------------------------------------- the seam

const CatalogueEntry* Catalogue::find(std::string_view route_id) const {
  // The first entry with the id wins if there are duplicates. The pointer returned leads into the
  // list that entries() gives, so it must not outlive the catalogue.
  for (const auto& entry : entries()) {
    if (entry.route_id == route_id) return &entry;
  }
  return nullptr;
}

// There are three outcomes. An empty optional means there is no world to read: the route is
// unknown, its scenery is not a world, or world_path gives no path. An error means the file is
// missing or does not match its record. Bytes come back only after their checksum has matched.
expected<std::optional<std::string>, CatalogueError> Catalogue::read_world_file(std::string_view route_id) const {
  const CatalogueEntry* entry = find(route_id);
  const auto* world = entry != nullptr ? std::get_if<WorldScenery>(&entry->scenery) : nullptr;
  if (world == nullptr) return std::optional<std::string>{};
  auto path = world_path(route_id);
  if (!path) return unexpected(std::move(path.error()));
  if (!*path) return std::optional<std::string>{};
  auto bytes = wire::read_file_bytes(**path);
  // Any failure to read is reported as a missing file, even if the file exists but can't be
  // opened.
  if (!bytes) return unexpected(CatalogueError::world_missing(route_id, world->file));
  // Only the exact lower-case text matches: an upper-case record never does.
  auto found = wire::sha256_hex(*bytes);
  if (found != world->sha256) return unexpected(CatalogueError::checksum_mismatch(world->file, world->sha256, found));
  return std::optional<std::string>(std::move(*bytes));
}

// Follows the same pattern as read_world_file, but for filmed roads: an unknown route, or one
// without footage, gives an empty optional rather than an error.
expected<std::optional<footage::CameraTrack>, CatalogueError> Catalogue::camera_track(
    std::string_view route_id) const {
  const CatalogueEntry* entry = find(route_id);
  const auto* footage = entry != nullptr ? std::get_if<FootageScenery>(&entry->scenery) : nullptr;
  if (footage == nullptr) return std::optional<footage::CameraTrack>{};
  auto bytes = wire::read_file_bytes(folder() / footage->camera_track);
  if (!bytes) return unexpected(CatalogueError::world_missing(route_id, footage->camera_track));
  auto found = wire::sha256_hex(*bytes);
  // The checksum comes before any parsing, so a damaged download is reported as damaged and not as
  // a badly written track.
  if (found != footage->camera_track_sha256) {
    return unexpected(CatalogueError::checksum_mismatch(footage->camera_track, footage->camera_track_sha256, found));
  }
  // The loader is given the bytes only once they are known to be valid UTF-8.
  if (auto bad = wire::utf8_error_text(*bytes)) return unexpected(CatalogueError::camera_track_unusable(route_id, *bad));
  auto track = footage::CameraTrack::load(*bytes);
  if (!track) return unexpected(CatalogueError::camera_track_unusable(route_id, track.error().text()));
  return std::optional<footage::CameraTrack>(std::move(*track));
}

// ---------------------------------------------------------------- installed

bool InstalledCatalogue::has_world(std::string_view route_id) const {
  const CatalogueEntry* entry = find(route_id);
  const auto* world = entry != nullptr ? std::get_if<WorldScenery>(&entry->scenery) : nullptr;
  // A missing file is a plain false here, while world_path reports it as an error.
  return world != nullptr && regular_file(folder_ / world->file);
}

expected<std::optional<std::filesystem::path>, CatalogueError> InstalledCatalogue::world_path(
    std::string_view route_id) const {
  const CatalogueEntry* entry = find(route_id);
  const auto* world = entry != nullptr ? std::get_if<WorldScenery>(&entry->scenery) : nullptr;
  if (world == nullptr) return std::optional<std::filesystem::path>{};
  auto path = folder_ / world->file;
  // The file was promised by the manifest, so its absence is an error. The empty optional above is
  // kept for routes that have no world at all.
  if (!regular_file(path)) return unexpected(CatalogueError::world_missing(route_id, world->file));
  return std::optional<std::filesystem::path>(std::move(path));
}

expected<std::optional<std::filesystem::path>, CatalogueError> InstalledCatalogue::gpx_path(
    std::string_view route_id) const {
  const CatalogueEntry* entry = find(route_id);
  // A route without a recorded gpx file is normal and gives an empty optional; a recorded file
  // that is absent is an error.
  if (entry == nullptr || !entry->gpx) return std::optional<std::filesystem::path>{};
  auto path = folder_ / *entry->gpx;
  if (!regular_file(path)) return unexpected(CatalogueError::world_missing(route_id, *entry->gpx));
  return std::optional<std::filesystem::path>(std::move(path));
}

expected<std::optional<sim::SimRoute>, CatalogueError> InstalledCatalogue::road_route(std::string_view route_id) const {
  const CatalogueEntry* entry = find(route_id);
  if (entry == nullptr) return std::optional<sim::SimRoute>{};
  // A road whose world is not on disk counts as unavailable, not broken, so the caller gets an
  // empty optional. Filmed roads skip this check and go straight to their ride profile.
  if (std::holds_alternative<WorldScenery>(entry->scenery) && !has_world(route_id)) {
    return std::optional<sim::SimRoute>{};
  }
  auto profile = route_file_reader(folder_ / entry->ride);
  if (!profile) return unexpected(CatalogueError::ride_profile_unusable(route_id, profile.error().text()));
  std::vector<sim::ProfilePoint> points;
  points.reserve(profile->points.size());
  // The file's points and the simulator's are separate types, so the four values are copied across
  // in the order ProfilePoint expects: distance, elevation, latitude, longitude.
  for (const auto& p : profile->points) points.push_back({p.distance_m, p.elevation_m, p.lat, p.lon});
  auto route = sim::route_from_profile(std::string(route_id), points, profile->loops);
  // A profile that can be read but not built into a route is reported under the same error as one
  // that can't be read; the reason text tells them apart.
  if (!route) return unexpected(CatalogueError::ride_profile_unusable(route_id, route.error().text()));
  return std::optional<sim::SimRoute>(std::move(*route));
}

std::vector<std::string> InstalledCatalogue::pacer_group_roads() const {
  std::vector<std::string> roads;
  // Roads follow the manifest's group order. Repeats are not removed, so a road listed in two
  // groups appears twice.
  for (const auto& group : manifest_.groups) roads.insert(roads.end(), group.roads.begin(), group.roads.end());
  return roads;
}

std::vector<std::string> InstalledCatalogue::pacers_this_turn(std::string_view road, runtime::WallTime now) const {
  // The namespace must be written out: the bare name would find this member function, which hides
  // the free function of the same name.
  return client::pacers_this_turn(manifest_, road, now);
}

std::vector<std::string> InstalledCatalogue::pacers_on_road(std::string_view road) const {
  return client::pacers_on_road(manifest_, road);
}

void set_worlds_dir(std::filesystem::path dir) {
  auto& slot = worlds_slot();
  std::lock_guard lock(slot.mutex);
  // The first folder registered stays for the life of the process, and later calls change nothing.
  if (!slot.dir) slot.dir = std::move(dir);
}

std::optional<std::filesystem::path> worlds_dir() {
  auto& slot = worlds_slot();
  std::lock_guard lock(slot.mutex);
  // Returns a copy made under the lock, so the caller never reads the shared value without it.
  return slot.dir;
}

// Builds the list in order of preference: the registered folder, then the two places relative to
// the program. For a program at /opt/game/bin/ride these are /opt/game/bin/worlds and
// /opt/game/bin/../Resources/worlds.
std::vector<std::filesystem::path> catalogue_search_dirs(const std::optional<std::filesystem::path>& registered,
                                                         const std::optional<std::filesystem::path>& executable) {
  std::vector<std::filesystem::path> dirs;
  auto add = [&](std::filesystem::path dir) {
    // Each folder is compared only with the one added just before it. This drops the repeat when
    // the registered folder is also the one beside the program.
    if (dirs.empty() || dirs.back() != dir) dirs.push_back(std::move(dir));
  };
  if (registered) add(*registered);
  if (executable && executable->has_parent_path()) {
    const auto parent = executable->parent_path();
    add(parent / "worlds");
    add(parent / "../Resources/worlds");
  }
  return dirs;
}

std::vector<std::filesystem::path> catalogue_search_dirs() {
  std::error_code error;
  // On Linux this link leads to the running program. Where it can't be read, the error code is set
  // instead of an exception being thrown, and only the registered folder is searched.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return catalogue_search_dirs(worlds_dir(), error ? std::nullopt : std::optional(std::move(exe)));
}

// The first folder that holds a manifest.json decides the result. If that manifest can't be read,
// parsed or validated, its error is returned and later folders are not tried, so a broken
// catalogue is not hidden behind another one. World files are not looked at here; they are checked
// when a route is asked for.
expected<std::shared_ptr<const InstalledCatalogue>, CatalogueError> load_catalogue_from(
    std::span<const std::filesystem::path> search) {
  for (const auto& dir : search) {
    const auto manifest_path = dir / "manifest.json";
    if (!regular_file(manifest_path)) continue;
    auto bytes = wire::read_file_bytes(manifest_path);
    if (!bytes) return unexpected(CatalogueError::manifest_unreadable(manifest_path, bytes.error()));
    auto manifest = read_manifest(*bytes, manifest_path);
    if (!manifest) return unexpected(std::move(manifest.error()));
    // The pacer assignments are checked before the catalogue is built, so no InstalledCatalogue
    // comes from here with a manifest that failed the check.
    if (auto checked = validate_manifest_pacers(*manifest); !checked) return unexpected(std::move(checked.error()));
    return std::make_shared<const InstalledCatalogue>(dir, std::move(*manifest));
  }
  // Reached only when none of the folders had a manifest, including when the list was empty.
  return unexpected(CatalogueError::not_found_in(search));
}

expected<std::shared_ptr<const InstalledCatalogue>, CatalogueError> load_catalogue() {
  const auto search = catalogue_search_dirs();
  return load_catalogue_from(search);
}

expected<std::shared_ptr<const InstalledCatalogue>, std::string> editor_catalogue() {
  auto loaded = load_catalogue();
  if (loaded) return std::move(*loaded);
  // Having no catalogue is an ordinary case for the editor and gets its own text. Any other
  // failure keeps its full message, so the damaged file can be found.
  if (loaded.error().not_found) return unexpected(std::string(NOTHING_TO_EDIT_TEXT));
  return unexpected(std::move(loaded.error().message));
}

// Nothing is remembered between calls: each one searches the folders and reads the manifest again,
// so a catalogue installed later is picked up by the next call.
CatalogueLoader installed_catalogue_loader() {
  return []() -> expected<SharedCatalogue, CatalogueError> {
    auto loaded = load_catalogue();
    if (!loaded) return unexpected(std::move(loaded.error()));
    return SharedCatalogue(std::move(*loaded));
  };
}

}  // namespace kestrun::client
