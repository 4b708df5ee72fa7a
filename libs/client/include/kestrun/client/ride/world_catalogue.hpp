// The world catalogue: the records of its manifest and of the route list,
// and the seam the ride runner and the road views see it through: its
// entries, where a road's world lies, a road's riding route and the pacers
// of its groups. A seam: the catalogue of installed worlds implements it,
// and tests implement it over a folder of their own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/camera_track.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/sim/route.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::client {

// The error of a catalogue operation, as its message. `not_found` marks the
// one error that means no catalogue is installed ("no world catalogue found;
// looked in …"), which several callers take as an empty catalogue.
struct CatalogueError {
  std::string message;
  bool not_found = false;

  const std::string& text() const { return message; }

  // The catalogue's own failures, each with its fixed wording.
  static CatalogueError not_found_in(std::span<const std::filesystem::path> searched);
  static CatalogueError manifest_unreadable(const std::filesystem::path& manifest, std::string_view reason);
  static CatalogueError world_missing(std::string_view route_id, std::string_view file);
  static CatalogueError checksum_mismatch(std::string_view file, std::string_view recorded, std::string_view found);
  static CatalogueError duplicate_pacer(std::string_view pacer);
  static CatalogueError unknown_pacer(std::string_view pacer);
  static CatalogueError pacer_without_roads(std::string_view pacer);
  static CatalogueError schedule_unusable(std::string_view reason);
  static CatalogueError ride_profile_unusable(std::string_view route_id, std::string_view reason);
  static CatalogueError camera_track_unusable(std::string_view route_id, std::string_view reason);
  friend bool operator==(const CatalogueError&, const CatalogueError&) = default;
};

// ---------------------------------------------------------------- the manifest

// A credit line of filmed footage; the route list writes it with the same
// keys in the same order.
struct FilmedCredit {
  std::string text;
  std::string licence_url;
  std::string dataset_url;

  static constexpr auto json =
      wire::record("FilmedCredit", wire::field("text", &FilmedCredit::text),
                   wire::field("licence_url", &FilmedCredit::licence_url),
                   wire::field("dataset_url", &FilmedCredit::dataset_url));

  friend bool operator==(const FilmedCredit&, const FilmedCredit&) = default;
};

// A baked 3D world: its file in the catalogue folder and what made it.
struct WorldScenery {
  std::string file;
  std::string sha256;
  std::uint32_t bake_version = 0;
  std::optional<std::string> layer_sha256;  // digest of the world's edit layer

  static constexpr auto json = wire::record(
      "WorldScenery", wire::field("file", &WorldScenery::file), wire::field("sha256", &WorldScenery::sha256),
      wire::field("bake_version", &WorldScenery::bake_version),
      wire::field("layer_sha256", &WorldScenery::layer_sha256, wire::omit_absent));

  friend bool operator==(const WorldScenery&, const WorldScenery&) = default;
};

// A filmed route: its camera track, still and videos. `video` and `layers`
// are local paths or paths under the video host.
struct FootageScenery {
  std::string camera_track;
  std::string camera_track_sha256;
  std::string still;
  std::string video;
  std::string layers;
  std::vector<std::uint32_t> levels;  // handed to the page with the video
  std::vector<FilmedCredit> credits;

  static constexpr auto json = wire::record(
      "FootageScenery", wire::field("camera_track", &FootageScenery::camera_track),
      wire::field("camera_track_sha256", &FootageScenery::camera_track_sha256),
      wire::field("still", &FootageScenery::still), wire::field("video", &FootageScenery::video),
      wire::field("layers", &FootageScenery::layers), wire::field("levels", &FootageScenery::levels),
      wire::field("credits", &FootageScenery::credits, wire::defaulted));

  friend bool operator==(const FootageScenery&, const FootageScenery&) = default;
};

// What a road shows with, tagged by "scenery" among the entry's own keys.
struct Scenery : std::variant<WorldScenery, FootageScenery> {
  using variant::variant;
  using World = WorldScenery;
  using Footage = FootageScenery;

  static constexpr auto json = wire::internally_tagged("Scenery", "scenery", "world", "footage");
};

// One road or filmed route of the catalogue. Keys the entry does not
// declare go to its scenery, which skips those it does not know either.
struct Entry {
  std::string route_id;
  std::string name;
  std::string ride;  // the ride file
  std::optional<std::string> gpx;
  double distance_m = 0.0;
  double elevation_gain_m = 0.0;
  // The digest of the road's ride, as the server names its ride (may be empty).
  std::string ride_sha256;
  std::optional<std::string> description;
  bool released = true;
  Scenery scenery;

  static constexpr auto json = wire::record(
      "Entry", wire::field("route_id", &Entry::route_id), wire::field("name", &Entry::name),
      wire::field("ride", &Entry::ride), wire::field("gpx", &Entry::gpx, wire::omit_absent),
      wire::field("distance_m", &Entry::distance_m), wire::field("elevation_gain_m", &Entry::elevation_gain_m),
      wire::field("ride_sha256", &Entry::ride_sha256, wire::defaulted),
      wire::field("description", &Entry::description, wire::omit_absent),
      wire::field("released", &Entry::released, wire::defaulted), wire::flatten(&Entry::scenery));

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The seam's name for an entry.
using CatalogueEntry = Entry;

// One pacer group: the roads it rides, one per turn, in turn order.
struct GroupEntry {
  std::string pacer;
  std::vector<std::string> roads;

  static constexpr auto json =
      wire::record("GroupEntry", wire::field("pacer", &GroupEntry::pacer), wire::field("roads", &GroupEntry::roads));

  friend bool operator==(const GroupEntry&, const GroupEntry&) = default;
};

// When each group rides which road: turns of `days_per_turn` days from the
// day `from` (a date like 1970-01-01). The catalogue's check refuses 0 days
// and a `from` that is no date.
struct Schedule {
  std::uint32_t days_per_turn = 1;
  std::string from = "1970-01-01";

  static constexpr auto json = wire::record("Schedule", wire::field("days_per_turn", &Schedule::days_per_turn),
                                            wire::field("from", &Schedule::from));

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// The catalogue folder's manifest.json.
struct Manifest {
  std::string download_url;
  std::vector<GroupEntry> groups;
  Schedule schedule;
  std::vector<Entry> worlds;  // in route-list order

  static constexpr auto json = wire::record(
      "Manifest", wire::field("download_url", &Manifest::download_url),
      wire::field("groups", &Manifest::groups, wire::defaulted),
      wire::field("schedule", &Manifest::schedule, wire::defaulted), wire::field("worlds", &Manifest::worlds));

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The manifest read from the text of the file at `path`; one bad entry
// spoils the whole manifest.
expected<Manifest, CatalogueError> read_manifest(std::string_view text, const std::filesystem::path& path);

// One entry of the route list for the page; written, never read.
struct RouteListItem {
  std::string id;
  std::string name;
  double distance_m = 0.0;
  bool has_world = false;  // a world whose file is present
  bool filmed = false;
  std::optional<std::string> still;  // a filmed entry's still
  std::vector<FilmedCredit> credits;
  double elevation_gain_m = 0.0;
  bool loops = false;
  std::uint64_t group_count = 0;            // pacers on this route this turn
  std::vector<std::array<float, 2>> plan;   // the outline in the unit square
  std::vector<float> profile;               // metres at the outline's points

  static constexpr auto json = wire::record(
      "RouteListItem", wire::field("id", &RouteListItem::id), wire::field("name", &RouteListItem::name),
      wire::field("distance_m", &RouteListItem::distance_m), wire::field("has_world", &RouteListItem::has_world),
      wire::field("filmed", &RouteListItem::filmed), wire::field("still", &RouteListItem::still),
      wire::field("credits", &RouteListItem::credits, wire::omit_empty),
      wire::field("elevation_gain_m", &RouteListItem::elevation_gain_m),
      wire::field("loops", &RouteListItem::loops), wire::field("group_count", &RouteListItem::group_count),
      wire::field("plan", &RouteListItem::plan), wire::field("profile", &RouteListItem::profile));

  // The entry's own part of its item: names, numbers and, for footage, the
  // still and credits. The rest comes from the road and the catalogue.
  static RouteListItem of(const Entry& entry);

  friend bool operator==(const RouteListItem&, const RouteListItem&) = default;
};

// ---------------------------------------------------------------- the seam

class Catalogue {
 public:
  virtual ~Catalogue() = default;

  // The folder the manifest's file names are joined onto.
  virtual const std::filesystem::path& folder() const = 0;
  // Every entry, in catalogue order.
  virtual std::span<const CatalogueEntry> entries() const = 0;
  // True when the entry has world scenery and its world file is a regular file.
  virtual bool has_world(std::string_view route_id) const = 0;
  // The world file's path; nothing for no entry or footage scenery; an
  // error when the file is not there.
  virtual expected<std::optional<std::filesystem::path>, CatalogueError> world_path(std::string_view route_id) const = 0;
  // The entry's GPX file (the catalogue folder joined with its `gpx`);
  // nothing for no entry or an entry that names none; an error when the
  // file is not there.
  virtual expected<std::optional<std::filesystem::path>, CatalogueError> gpx_path(std::string_view route_id) const = 0;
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

  // The world file's bytes, read whole and checked against the entry's
  // `sha256` (lower-case hex only); nothing for no entry or footage
  // scenery. Any read failure is the world missing.
  expected<std::optional<std::string>, CatalogueError> read_world_file(std::string_view route_id) const;

  // A filmed route's camera track, read whole, checked against the entry's
  // `camera_track_sha256` and read as a camera track; nothing for no entry
  // or world scenery. A read failure is the world missing.
  expected<std::optional<footage::CameraTrack>, CatalogueError> camera_track(std::string_view route_id) const;
};

using SharedCatalogue = std::shared_ptr<const Catalogue>;

// Loads the catalogue anew for every call (nothing is cached between calls).
using CatalogueLoader = std::function<expected<SharedCatalogue, CatalogueError>()>;

// ---------------------------------------------------------------- installed

// The catalogue folder found on disk: the folder and its checked manifest.
class InstalledCatalogue final : public Catalogue {
 public:
  InstalledCatalogue(std::filesystem::path folder, Manifest manifest)
      : folder_(std::move(folder)), manifest_(std::move(manifest)) {}

  const std::filesystem::path& folder() const override { return folder_; }
  const Manifest& manifest() const { return manifest_; }

  std::span<const CatalogueEntry> entries() const override { return manifest_.worlds; }
  bool has_world(std::string_view route_id) const override;
  expected<std::optional<std::filesystem::path>, CatalogueError> world_path(std::string_view route_id) const override;
  expected<std::optional<std::filesystem::path>, CatalogueError> gpx_path(std::string_view route_id) const override;
  expected<std::optional<sim::SimRoute>, CatalogueError> road_route(std::string_view route_id) const override;
  std::vector<std::string> pacer_group_roads() const override;
  std::vector<std::string> pacers_this_turn(std::string_view road, runtime::WallTime now) const override;

  // The pacer ids of every group that lists `road`, in pacer-table order.
  std::vector<std::string> pacers_on_road(std::string_view road) const;

 private:
  std::filesystem::path folder_;
  Manifest manifest_;
};

// Registers the catalogue folder for the process; the first call wins and
// later ones are ignored.
void set_worlds_dir(std::filesystem::path dir);
// The registered catalogue folder, if any.
std::optional<std::filesystem::path> worlds_dir();

// The candidates in order: the registered folder, then the executable's
// folder joined with "worlds" and with "../Resources/worlds" (left out
// without an executable path or its parent). Neighbours that are equal
// count once.
std::vector<std::filesystem::path> catalogue_search_dirs(const std::optional<std::filesystem::path>& registered,
                                                         const std::optional<std::filesystem::path>& executable);
// The same for this process.
std::vector<std::filesystem::path> catalogue_search_dirs();

// The first folder of `search` whose manifest.json is a regular file, with
// its manifest read and checked; later folders are never looked at, even
// when that one fails.
expected<std::shared_ptr<const InstalledCatalogue>, CatalogueError> load_catalogue_from(
    std::span<const std::filesystem::path> search);
// The same over this process's search list, read anew on every call.
expected<std::shared_ptr<const InstalledCatalogue>, CatalogueError> load_catalogue();
inline constexpr std::string_view NOTHING_TO_EDIT_TEXT = "no world catalogue is installed, so there is nothing to edit";
// The catalogue as the world editor loads it: NOTHING_TO_EDIT_TEXT when
// none is installed, else any failure's message.
expected<std::shared_ptr<const InstalledCatalogue>, std::string> editor_catalogue();
// load_catalogue as the seam's loader.
CatalogueLoader installed_catalogue_loader();

}  // namespace kestrun::client
