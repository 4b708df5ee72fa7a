/*
 * Reads and writes the files around a route project: the recipe, its upload record, the bake
 * configuration and the editor settings that remember where footage lies. describe_route_project
 * joins them into one view by reading the recipe, finding its footage through the settings and
 * adding the uploaded route's id. Missing or malformed settings and upload records count as empty,
 * while a recipe that cannot be read is an error. Changes to the settings go through one
 * process-wide lock.
 */
#include "kestrun/client/route_editor/project.hpp"

#include <mutex>
#include <system_error>

#include "kestrun/footage_bake/config.hpp"
#include "kestrun/footage_bake/footage_reading.hpp"
#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/footage_bake/route_projects.hpp"
#include "kestrun/webshell/asset.hpp"
#include "kestrun/wire/text_file.hpp"

namespace kestrun::client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view RECIPE_SUFFIX = ".recipe.json";

// Every read-modify-write of route-editor.json holds it.
std::mutex& settings_lock() {
  static std::mutex lock;
  return lock;
}

bool something_at(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

// Looks at the ending of the name only, with case counted, and never at the disk; a path that
// passes may still name no file.
expected<fs::path, std::string> check_recipe_path(const fs::path& path) {
  if (!std::string_view(path.native()).ends_with(RECIPE_SUFFIX)) {
    return unexpected("\"" + wire::display_path(path) + "\" is not a recipe: a recipe file's name ends in " +
                      std::string(RECIPE_SUFFIX));
  }
  return path;
}

expected<void, std::string> write_json_file(const fs::path& target, std::string_view bytes) {
  fs::path temporary = target;
  // The temporary lies in the target's folder: "route-editor.json" is written by way of
  // "route-editor.json.saving". The name is the same for each write of a target, so writers of one
  // target must take turns.
  temporary.replace_extension(".json.saving");
  return footage_bake::replace_through(target, temporary, bytes);
}

expected<fs::path, std::string> write_bake_runner_config(const fs::path& data) {
  const fs::path target = data / BAKE_RUNNER_FILE_NAME;
  std::error_code error;
  // Whatever is at the target is kept, so a configuration edited by hand is not overwritten by the
  // defaults. symlink_status does not follow links, so even a link that leads nowhere counts as
  // present.
  if (fs::symlink_status(target, error).type() != fs::file_type::not_found && !error) return target;
  fs::create_directories(data, error);
  if (error) return unexpected(error.message());
  auto text = footage_bake::BakeConfig::default_for_app(data / "footage-bake").serialize();
  if (!text) return unexpected(std::move(text.error()));
  if (auto written = write_json_file(target, *text); !written) return unexpected(std::move(written.error()));
  return target;
}

// Takes no lock itself; remember_footage calls it while holding settings_lock, which is not
// recursive, so locking here would block that call on itself.
RouteEditorSettings load_route_editor_settings(const fs::path& data) {
  auto text = wire::read_file_bytes(data / ROUTE_EDITOR_FILE_NAME);
  if (!text) return {};
  auto settings = wire::from_json_text<RouteEditorSettings>(*text);
  return settings ? std::move(*settings) : RouteEditorSettings{};
}

expected<FileLink, std::string> remember_footage(const fs::path& data, std::string_view key, const fs::path& video) {
  if (!something_at(video)) return unexpected("\"" + wire::display_path(video) + "\" is not a file");
  {
    // Held from the load to the write. Otherwise two calls could load the same settings, and the
    // later write would drop the entry the other had added.
    std::lock_guard held(settings_lock());
    RouteEditorSettings settings = load_route_editor_settings(data);
    settings.footage[std::string(key)] = wire::display_path(video);
    auto written = write_json_file(data / ROUTE_EDITOR_FILE_NAME, wire::to_json_text(settings, wire::Layout::file));
    if (!written) return unexpected(std::move(written.error()));
  }
  return asset_path_url(video);
}

std::string asset_url(const fs::path& path) { return webshell::asset_url(path); }

FileLink asset_path_url(const fs::path& path) { return FileLink{wire::display_path(path), asset_url(path)}; }

// "a/loop.recipe.json" gives "a/loop.upload.json". A name without the recipe suffix is kept whole,
// so "a/loop" gives that same path.
fs::path upload_state_path(const fs::path& recipe) {
  std::string text = wire::display_path(recipe);
  if (text.ends_with(RECIPE_SUFFIX)) text.resize(text.size() - RECIPE_SUFFIX.size());
  return fs::path(text + ".upload.json");
}

// An absent file and one that does not parse give the same answer, so callers cannot tell a route
// never uploaded from a damaged record.
std::optional<UploadState> read_upload_state(const fs::path& sidecar) {
  auto text = wire::read_file_bytes(sidecar);
  if (!text) return std::nullopt;
  auto state = wire::from_json_text<UploadState>(*text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::optional<std::string> read_upload_state_summary(const fs::path& recipe) {
  auto state = read_upload_state(upload_state_path(recipe));
  if (!state) return std::nullopt;
  return std::move(state->route_id);
}

// Finds the first part's file only. While the recipe is still hashing, the path comes from the
// recipe itself; afterwards it is looked up in the settings by the part's sha256, so
// remember_footage must have been given that hash as its key. The path is not checked for
// existence.
std::optional<fs::path> project_footage(const footage_bake::RouteRecipe& read, const RouteEditorSettings& settings) {
  if (read.hashing) {
    if (read.hashing->parts.empty()) return std::nullopt;
    return read.hashing->parts.front();
  }
  const auto& parts = read.recipe.footage.parts;
  if (parts.empty() || parts.front().sha256.empty()) return std::nullopt;
  auto found = settings.footage.find(parts.front().sha256);
  if (found == settings.footage.end()) return std::nullopt;
  return fs::path(found->second);
}

expected<RouteProject, std::string> describe_route_project(const fs::path& data, const fs::path& recipe) {
  auto checked = check_recipe_path(recipe);
  if (!checked) return unexpected(std::move(checked.error()));
  auto read = footage_bake::read_route_recipe(recipe);
  if (!read) return unexpected(wire::display_path(recipe) + ": " + read.error());

  RouteProject project;
  project.path = wire::display_path(recipe);
  project.hashing = read->hashing.has_value();
  const std::optional<fs::path> footage = project_footage(*read, load_route_editor_settings(data));
  // Footage that has moved or been deleted leaves the video, link and file fields unset, and the
  // project is still returned.
  if (footage && is_file(*footage)) {
    project.video = footage_bake::read_footage_video(*footage, 0);
    project.footage = asset_path_url(*footage);
    project.footage_file = *footage;
  }
  project.route_id = read_upload_state_summary(recipe);
  // Moved out last, because project_footage above reads the recipe's parts.
  project.recipe = std::move(read->recipe);
  return project;
}

// A project that cannot be read and one without footage on disk both give nothing; the reason is
// dropped.
std::optional<std::string> route_footage_path(const fs::path& data, const fs::path& recipe) {
  auto project = describe_route_project(data, recipe);
  if (!project || !project->footage) return std::nullopt;
  return std::move(project->footage->path);
}

// The name is checked first, so an edit can never be applied to a file that is not named as a
// recipe.
expected<footage::Recipe, std::string> write_recipe(const fs::path& recipe, const wire::Value& value) {
  auto checked = check_recipe_path(recipe);
  if (!checked) return unexpected(std::move(checked.error()));
  return footage_bake::apply_route_edit(recipe, value);
}

}  // namespace kestrun::client
