/*
 * Carries out the page's recipe commands by passing them to the footage library and the project
 * functions. Drafting and editing work on JSON values alone and write nothing; only save_recipe
 * reaches the disk.
 */
#include "kestrun/client/route_editor/recipe_commands.hpp"

#include "kestrun/footage/edit.hpp"

namespace kestrun::client {

namespace {

// Turns the library's typed error into the plain text the other commands already answer with.
expected<footage::Recipe, std::string> as_text(expected<footage::Recipe, footage::FootageError> result) {
  if (!result) return unexpected(result.error().text());
  return std::move(*result);
}

}  // namespace

expected<footage::Recipe, std::string> draft_recipe(const wire::Value& reading) {
  return as_text(footage::draft_recipe_from_json(reading));
}

expected<footage::Recipe, std::string> edit_recipe(const wire::Value& recipe, const wire::Value& edit) {
  return as_text(footage::apply_recipe_edit_json(recipe, edit));
}

expected<footage::Recipe, std::string> save_recipe(const std::filesystem::path& path, const wire::Value& recipe) {
  return write_recipe(path, recipe);
}

expected<RouteProject, std::string> load_recipe(const std::filesystem::path& data, const std::filesystem::path& path,
                                                const AllowAssetFile& allow) {
  auto project = describe_route_project(data, path);
  if (!project) return project;
  // footage_file is set only when the footage is on disk. A refusal here fails the whole load, so
  // the page never receives a project whose video it may not open.
  if (project->footage_file) {
    if (auto allowed = allow(*project->footage_file); !allowed) {
      return unexpected(std::move(allowed.error()));
    }
  }
  return project;
}

}  // namespace kestrun::client
