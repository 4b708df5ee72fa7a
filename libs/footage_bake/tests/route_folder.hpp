// A route folder made by hand for the route editor's readers: a checked
// recipe, and on request the light stage's documents (the framekiln
// stand-in's fixtures), a bake state with its heavy outputs, a review
// sheet and a bake log.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "kestrun/footage/bake_settings.hpp"
#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage/heavy_key.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/runtime/process.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/digest.hpp"

namespace kestrun::footage_bake::testing {

namespace fs = std::filesystem;

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

inline std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// The id of a process that has ended and been reaped.
inline std::uint32_t dead_pid() {
  auto child = runtime::Process::spawn(fs::path("/bin/true"), {});
  if (!child) throw std::runtime_error(child.error().text());
  (void)child->wait();
  return static_cast<std::uint32_t>(child->id());
}

inline std::string fixture(std::string_view name) {
  return file_text(kestrun::testing::source_dir() / "tools/framekiln/fixtures" / name);
}

// The text with the first `from` made `to`; the test fails without one.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

inline std::string sha256_of(std::string_view bytes) { return wire::sha256_hex(bytes); }

// A recipe that passes every check, its one part hashed.
inline footage::Recipe checked_recipe() {
  footage::Recipe r;
  r.footage = {
      "GX010042.MP4", {{"GX010042.MP4", std::string(64, 'c')}}, "CC BY 4.0", "Ana", footage::Projection::rectilinear};
  r.keep = {{10, 100}};
  r.road = {{0, 0, 3}};
  r.lighting = {{0, 180, 30, 2.6, 0.5, 5500, 1.4}};
  r.draw_range = {{0, 60, 8}};
  r.segments = {{10, "Start"}, {50, "Climb"}};
  r.name = "Col";
  return r;
}

struct RouteFolder {
  kestrun::testing::TempDir dir{"route-folder"};
  footage::Recipe recipe_value = checked_recipe();
  RouteFiles route;

  explicit RouteFolder(std::string name = "col") {
    route = {dir / "routes" / name / (name + ".recipe.json"), dir / "routes" / name, name};
    write_recipe(footage::Recipe::to_json(recipe_value));
  }

  const fs::path& recipe() const { return route.recipe; }
  fs::path side(std::string_view suffix) const { return route.folder / (route.name + std::string(suffix)); }

  fs::path write(const fs::path& path, std::string_view bytes) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  void write_recipe(std::string_view bytes) const { write(route.recipe, bytes); }

  // The light stage's package: camera track, light report, ride profile, still.
  void light_stage() const {
    for (const char* suffix : {".camera.json", ".light.json", ".ride.json", ".still.jpg"}) {
      write(side(suffix), fixture(std::string("route") + suffix));
    }
  }
  void review_sheet(std::string_view text) const {
    write(route.folder / (route.name + ".review") / "review.json", text);
  }

  // A bake state of this recipe, every stage done, its runner `pid`.
  footage::BakeState bake_state(std::uint32_t pid, std::optional<std::string> heavy_root = std::nullopt) const {
    const auto settings = footage::BakeSettings::default_settings();
    auto state = footage::BakeState::create(footage::Recipe::footage_digests(recipe_value.footage),
                                            footage::heavy_key(recipe_value, settings), settings, 100,
                                            {1, 1, 1, 1, 1, 1, 1}, nullptr, pid);
    for (footage::BakeStage stage : footage::bake_stages()) state.finish_stage(stage, 101);
    state.heavy_root = std::move(heavy_root);
    return state;
  }
  void save(const footage::BakeState& state) const { write(bake_state_path(route), state.to_json()); }
};

}  // namespace kestrun::footage_bake::testing
