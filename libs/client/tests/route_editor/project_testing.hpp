// Route projects for the tests: a data folder of its own, GoPro footage
// from the footage fixture, and a project made from it as a new route
// makes one (hashing record still there) or as the hashing pass leaves it.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "kestrun/fixtures/footage.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/footage_bake/route_projects.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client::testing {

inline std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One GoPro file of the fixture's ride, written as `name` into `dir`.
inline std::filesystem::path write_gopro(const std::filesystem::path& dir, const std::string& name,
                                         const kestrun::fixtures::footage::Ride& ride = {}) {
  std::filesystem::create_directories(dir);
  const auto written = kestrun::fixtures::footage::write_movie(kestrun::fixtures::footage::ride_movie(ride));
  const std::filesystem::path path = dir / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(written.file.data()), static_cast<std::streamsize>(written.file.size()));
  return path;
}

struct ProjectFolders {
  kestrun::testing::TempDir top{"route-project"};
  std::filesystem::path data = top / "data";
  std::filesystem::path footage = top / "footage" / "GX010042.MP4";

  ProjectFolders() {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(footage.parent_path());
    kestrun::fixtures::footage::write_scenario("good", footage.parent_path());
  }

  // A new route: the recipe without digests and its hashing record.
  footage_bake::NewRoute new_route() {
    auto made = footage_bake::create_route_from_footage(data / "routes", footage, "2026-05-01", 1440);
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }
  // The same once hashed: every part's digest, no record. The digest of the
  // first part is the project's footage key.
  footage_bake::NewRoute hashed_route() {
    footage_bake::NewRoute route = new_route();
    for (auto& part : route.recipe.footage.parts) part.sha256 = std::string(64, 'a');
    std::ofstream(route.recipe_path, std::ios::binary | std::ios::trunc) << footage::Recipe::to_json(route.recipe);
    std::filesystem::remove(std::filesystem::path(route.recipe_path).parent_path() / (route.name + ".hashing.json"));
    return route;
  }
};

}  // namespace kestrun::client::testing
