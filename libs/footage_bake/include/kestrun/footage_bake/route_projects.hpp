// Route projects of the route editor: a route folder made from the footage
// the route maker picked (recipe, hashing record, empty catalogue), its
// recipe read with the hashing record, and the editor's recipe saved over
// it under the one route lock that the footage hashing pass takes too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"
#include "kestrun/footage/error.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::footage_bake {

// The route catalogue a new route folder starts with, byte for byte.
inline constexpr std::string_view empty_route_catalogue = "{\n  \"download_url\": \"\",\n  \"worlds\": []\n}\n";

struct NewRoute {
  footage::Recipe recipe;
  std::string recipe_path;  // as text, U+FFFD for bytes that are not UTF-8
  std::string name;
};

// A new route folder under `routes`, named after the footage's first part
// and `date` (YYYY-MM-DD), "-2", "-3" … added while the name is taken.
// Footage with a refusal (one lower than `needed_lines` among them) makes
// no folder. Files written before a failure stay.
expected<NewRoute, std::string> create_route_from_footage(const std::filesystem::path& routes,
                                                          const std::filesystem::path& footage, std::string_view date,
                                                          std::uint32_t needed_lines);

struct RouteRecipe {
  footage::Recipe recipe;
  std::optional<HashingRecord> hashing;
};

// The recipe, and the hashing record when the footage is still being
// hashed; without one every part must carry its digest.
expected<RouteRecipe, std::string> read_route_recipe(const std::filesystem::path& recipe);

// The record beside the recipe; a missing, unreadable or malformed one is none.
std::optional<HashingRecord> read_hashing_record(const RouteFiles& route);

// The process-wide lock of recipe writers: the editor's save and the
// footage hashing pass. Not re-entrant.
std::unique_lock<std::mutex> route_tasks_lock();

// Saves the editor's whole recipe: held to the saved recipe's footage
// names, its missing digests taken from there, every part hashed unless a
// hashing record is present. A refused recipe leaves the file as it was.
expected<footage::Recipe, std::string> apply_route_edit(const std::filesystem::path& recipe, const wire::Value& edited);

std::string footage_error_text(footage::FootageError error);

}  // namespace kestrun::footage_bake
