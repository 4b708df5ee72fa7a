/*
 * Lists, acts on and updates the routes the directory holds for a maker, and ties them to the
 * projects on this computer. The link is the route id in each project's upload side file:
 * uploaded_route_paths collects those ids with their recipe paths, and update_server_route reads
 * one to know which route to replace. The calls block until the directory has answered.
 */
#include "kestrun/client/route_editor/maker_routes.hpp"

#include <utility>

#include "kestrun/client/route_editor/project.hpp"
#include "kestrun/client/route_editor/project_status.hpp"
#include "kestrun/footage_bake/route_projects.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/text_file.hpp"

namespace kestrun::client {

namespace fs = std::filesystem;

std::map<std::string, std::string> uploaded_route_paths(const fs::path& data) {
  std::map<std::string, std::string> paths;
  for (const fs::path& entry : list_route_projects(data / "routes")) {
    // The recipe carries its folder's name: the folder "hill" holds "hill.recipe.json". Projects
    // without a route id are left out, and if two hold the same id, the later one in the list
    // wins.
    const fs::path recipe = entry / (entry.filename().native() + ".recipe.json");
    if (auto route_id = read_upload_state_summary(recipe)) paths[std::move(*route_id)] = wire::display_path(recipe);
  }
  return paths;
}

expected<RouteAction, std::string> route_action_of(std::string_view text) {
  if (text == "process") return RouteAction::process;
  if (text == "stop") return RouteAction::stop;
  if (text == "submit") return RouteAction::submit;
  return unexpected(std::string("malformed"));
}

expected<ServerRoutesView, std::string> list_server_routes(const fs::path& data, const DirectoryLink& link,
                                                           runtime::Runtime& runtime) {
  const std::map<std::string, std::string> paths = uploaded_route_paths(data);
  return runtime.block_on(list_directory_routes(link, paths));
}

expected<ServerRouteView, std::string> act_on_server_route(const DirectoryLink& link, std::string route_id,
                                                           RouteAction action, std::optional<std::string> path,
                                                           runtime::Runtime& runtime) {
  return runtime.block_on(act_on_directory_route(link, std::move(route_id), action, std::move(path)));
}

expected<ServerRouteView, std::string> update_server_route(const DirectoryLink& link, const fs::path& recipe,
                                                           runtime::Runtime& runtime) {
  // The path is checked before anything is read from it. The later failures are short codes, not
  // sentences: "unknown_route" for a project that has no uploaded route, "unreadable" for a recipe
  // that can't be read or turned into a value.
  auto checked = check_recipe_path(recipe);
  if (!checked) return unexpected(std::move(checked.error()));
  auto route_id = read_upload_state_summary(recipe);
  if (!route_id) return unexpected(std::string("unknown_route"));
  auto read = footage_bake::read_route_recipe(recipe);
  if (!read) return unexpected(std::string("unreadable"));
  auto value = wire::parse_value(footage::Recipe::to_json(read->recipe));
  if (!value) return unexpected(std::string("unreadable"));
  return runtime.block_on(
      update_directory_route(link, std::move(*route_id), std::move(*value), wire::display_path(recipe)));
}

}  // namespace kestrun::client
