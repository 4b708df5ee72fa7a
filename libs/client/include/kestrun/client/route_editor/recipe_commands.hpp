// The recipe commands' work: a first recipe from a video reading, one edit
// applied, a recipe saved to its project, and a project opened with its
// footage let through to the page. The route-maker gate comes before.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "kestrun/client/route_editor/project.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

// Lets the page read one file where it lies; the error is the scope's text.
using AllowAssetFile = std::function<expected<void, std::string>(const std::filesystem::path&)>;

// Each failure is the footage code's text, unchanged.
expected<footage::Recipe, std::string> draft_recipe(const wire::Value& reading);
// Nothing is written.
expected<footage::Recipe, std::string> edit_recipe(const wire::Value& recipe, const wire::Value& edit);
// The recipe as written; a path not ending in ".recipe.json" writes nothing.
expected<footage::Recipe, std::string> save_recipe(const std::filesystem::path& path, const wire::Value& recipe);
// The project, its footage file allowed first; nothing is answered when
// the allow fails.
expected<RouteProject, std::string> load_recipe(const std::filesystem::path& data, const std::filesystem::path& path,
                                                const AllowAssetFile& allow);

}  // namespace kestrun::client
