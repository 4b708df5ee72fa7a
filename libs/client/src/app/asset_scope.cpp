// The application's rules for the page's asset scope.
#include "kestrun/client/app/asset_scope.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "kestrun/client/ride/world_catalogue.hpp"
#include "kestrun/client/route_editor/project.hpp"
#include "kestrun/client/route_editor/project_status.hpp"
#include "kestrun/footage_bake/config.hpp"
#include "kestrun/footage_bake/route_projects.hpp"

namespace kestrun::client {

namespace {

std::string refusal(const std::filesystem::path& path, std::string_view why) {
  return "the page may not read " + path.string() + ": " + std::string(why);
}

// HOME wins when it is set and not empty; otherwise the password entry of the real user id is
// used. The result is empty when neither names a folder or the path cannot be resolved.
std::optional<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* entry = ::getpwuid(::getuid());
    home = entry != nullptr ? entry->pw_dir : nullptr;
  }
  if (home == nullptr || *home == '\0') return std::nullopt;
  // Symlinks are followed here too, because resolved_for_page compares the result with a canonical
  // path: a HOME that is itself a link would otherwise never match. The weak form also accepts a
  // folder that does not exist.
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(home, error);
  return error ? std::nullopt : std::optional(resolved);
}

// The path with every symlink followed, refused when it is "/" or the
// home folder itself: opening either would open everything.
kestrun::expected<std::filesystem::path, std::string> resolved_for_page(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return kestrun::unexpected(refusal(path, error.message()));
  // Both sides are resolved, so with HOME=/home/rider a link /tmp/h to that folder is refused,
  // while /home/rider/video passes. An empty home_folder() equals no path, which leaves only the
  // root test.
  if (resolved == resolved.root_path() || resolved == home_folder()) {
    return kestrun::unexpected(refusal(path, "it is the root or the home folder"));
  }
  return resolved;
}

// canonical needs the path to exist, so a missing or unreachable one gives nothing. The checks
// below compare only paths that went through here, so two spellings of one file count as equal.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  std::error_code error;
  auto found = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return found;
}

kestrun::expected<void, std::string> not_chosen() { return kestrun::unexpected(std::string(NOT_CHOSEN_HERE)); }

// Footage places the data folder's projects record: what the core wrote
// there from paths it got itself.
bool recorded_footage(const std::filesystem::path& data, const std::filesystem::path& file) {
  // `file` must already be resolved, as only the recorded place is resolved here. A recorded place
  // that is gone gives an empty optional, which matches no file.
  auto same = [&file](const std::filesystem::path& place) { return resolved(place) == file; };
  for (const auto& [key, place] : load_route_editor_settings(data).footage) {
    if (same(place)) return true;
  }
  for (const auto& entry : list_route_projects(data / "routes")) {
    const std::string name = entry.filename().string();
    // A project's folder name is also its recipe's name: routes/alps holds alps.recipe.json. A
    // project whose hashing record cannot be read is passed over and the search goes on.
    const footage_bake::RouteFiles route{entry / (name + ".recipe.json"), entry, name};
    auto record = footage_bake::read_hashing_record(route);
    if (record && std::ranges::any_of(record->parts, same)) return true;
  }
  return false;
}

}  // namespace

// The roots added here are what allow_asset_directory later tests against, so they must be in
// place before a folder is asked for. Without a data folder only the catalogue's root is added,
// and no error is reported.
void add_asset_roots(const webshell::AppHandle& app) {
  auto& scope = app.asset_scope();
  if (auto worlds = worlds_dir()) scope.add_root(*worlds);
  auto data = app.paths().app_data_dir();
  if (!data) return;
  scope.add_root(*data);
  // The bake's output folder as its configuration names it; the default one
  // lies in the data directory already.
  if (auto config = footage_bake::load_bake_config(*data / BAKE_RUNNER_FILE_NAME)) scope.add_root(config->out);
}

// Unlike a directory, a single file need not lie inside a root. The scope gets the resolved path,
// while a refusal names the path as the caller gave it.
kestrun::expected<void, std::string> allow_asset_file(const webshell::AppHandle& app,
                                                      const std::filesystem::path& path) {
  auto resolved = resolved_for_page(path);
  if (!resolved) return kestrun::unexpected(resolved.error());
  auto allowed = app.asset_scope().allow_file(*resolved);
  if (!allowed) return kestrun::unexpected(refusal(path, allowed.error().text()));
  return {};
}

kestrun::expected<void, std::string> allow_asset_directory(const webshell::AppHandle& app,
                                                           const std::filesystem::path& path, bool recursive) {
  auto resolved = resolved_for_page(path);
  if (!resolved) return kestrun::unexpected(resolved.error());
  auto& scope = app.asset_scope();
  // The resolved path is tested, so a link inside a root that points elsewhere is judged by its
  // target.
  if (!scope.inside_roots(*resolved)) {
    return kestrun::unexpected(
        refusal(path, "it is not inside the catalogue, the data folder or the bake output folder"));
  }
  auto allowed = scope.allow_directory(*resolved, recursive);
  if (!allowed) return kestrun::unexpected(refusal(path, allowed.error().text()));
  return {};
}

kestrun::expected<void, std::string> check_chosen_file(const webshell::AssetScope& scope,
                                                       const std::filesystem::path& data,
                                                       const std::filesystem::path& path) {
  auto file = resolved(path);
  if (!file) return not_chosen();
  // The settings and project records are searched only when the scope does not know the file as
  // chosen. A missing file and one that was not chosen get the same answer.
  if (scope.chosen(*file) || recorded_footage(data, *file)) return {};
  return not_chosen();
}

kestrun::expected<void, std::string> check_project_recipe(const std::filesystem::path& data,
                                                          const std::filesystem::path& path) {
  auto recipe = resolved(path);
  auto routes = resolved(data / "routes");
  if (!recipe || !routes) return not_chosen();
  std::error_code error;
  if (!std::filesystem::is_regular_file(*recipe, error)) return not_chosen();
  const std::filesystem::path folder = recipe->parent_path();
  // The recipe must lie exactly one folder below routes: routes/alps/alps.recipe.json passes,
  // routes/alps/old/old.recipe.json does not, since its folder's parent is routes/alps.
  if (folder.parent_path() != *routes) return not_chosen();
  // The comparison is byte for byte, so routes/alps/Alps.recipe.json is refused.
  if (recipe->filename().native() != folder.filename().native() + ".recipe.json") return not_chosen();
  return {};
}

kestrun::expected<void, std::string> check_chosen_file(const webshell::AppHandle& app,
                                                       const std::filesystem::path& path) {
  auto data = app.paths().app_data_dir();
  // A data folder that cannot be found is reported with its own text, not as a file that was not
  // chosen.
  if (!data) return kestrun::unexpected(data.error().text());
  return check_chosen_file(app.asset_scope(), *data, path);
}

kestrun::expected<void, std::string> check_project_recipe(const webshell::AppHandle& app,
                                                          const std::filesystem::path& path) {
  auto data = app.paths().app_data_dir();
  if (!data) return kestrun::unexpected(data.error().text());
  return check_project_recipe(*data, path);
}

}  // namespace kestrun::client
