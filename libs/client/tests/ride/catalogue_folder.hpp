// A world catalogue folder written for a test: manifest.json built from the
// roads added, each road's ride profile, and world files as plain bytes.
#pragma once

#include <string>
#include <vector>

#include "ride_fixtures.hpp"

namespace kestrun::client::testing {

class CatalogueFolder {
 public:
  explicit CatalogueFolder(std::string_view prefix = "kestrun-worlds") : dir_(prefix) {}

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }
  void write(std::string_view name, std::string_view bytes) const { dir_.write(name, bytes); }

  // A baked road "<id>.ksw" whose recorded digest is that of `world`, with
  // a GPX file named unless `gpx` is false.
  void add_world(const std::string& id, const std::string& ride_json, const std::string& world = "KSW1 world bytes",
                 bool gpx = true) {
    write(id + ".ride.json", ride_json);
    write(id + ".ksw", world);
    entries_.push_back(fmt::format(
        R"({{"route_id":"{0}","name":"Road {0}","ride":"{0}.ride.json",{1}"distance_m":1200,"elevation_gain_m":12.5,)"
        R"("scenery":"world","file":"{0}.ksw","sha256":"{2}","bake_version":1}})",
        id, gpx ? fmt::format(R"("gpx":"{}.gpx",)", id) : "", sha256_hex(world)));
  }
  void add_filmed(const std::string& id, const std::string& ride_json) {
    write(id + ".ride.json", ride_json);
    entries_.push_back(fmt::format(
        R"({{"route_id":"{0}","name":"Film {0}","ride":"{0}.ride.json","distance_m":900,"elevation_gain_m":3,)"
        R"("scenery":"footage","camera_track":"{0}.track.json","camera_track_sha256":"00","still":"{0}.jpg",)"
        R"("video":"v.m3u8","layers":"l.m3u8","levels":[720],)"
        R"("credits":[{{"text":"Filmed by A","licence_url":"https://l","dataset_url":"https://d"}}]}})",
        id));
  }
  // An entry written as given.
  void add_entry(std::string json) { entries_.push_back(std::move(json)); }
  void add_group(const std::string& json) { groups_.push_back(json); }
  void set_schedule(std::string json) { schedule_ = std::move(json); }

  // Writes manifest.json from what was added.
  void publish() const {
    std::string worlds;
    for (const auto& e : entries_) worlds += (worlds.empty() ? "" : ",") + e;
    std::string groups;
    for (const auto& g : groups_) groups += (groups.empty() ? "" : ",") + g;
    write("manifest.json", fmt::format(R"({{"download_url":"https://example.org/w","groups":[{}],{}"worlds":[{}]}})",
                                       groups, schedule_.empty() ? "" : "\"schedule\":" + schedule_ + ",", worlds));
  }

  // A loader over this folder alone.
  CatalogueLoader loader() const {
    return [dir = path()]() -> expected<SharedCatalogue, CatalogueError> {
      const std::filesystem::path search[] = {dir};
      auto loaded = load_catalogue_from(search);
      if (!loaded) return unexpected(std::move(loaded.error()));
      return SharedCatalogue(std::move(*loaded));
    };
  }

 private:
  kestrun::testing::TempDir dir_;
  std::vector<std::string> entries_;
  std::vector<std::string> groups_;
  std::string schedule_;
};

}  // namespace kestrun::client::testing
