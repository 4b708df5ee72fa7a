// The application's rules for the page's asset scope.
#include "kestrun/client/app/asset_scope.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "kestrun/client/ride/catalogue.hpp"
#include "kestrun/client/route_editor/project.hpp"
#include "kestrun/footage_bake/config.hpp"

namespace kestrun::client {

namespace {

std::string refusal(const std::filesystem::path& path, std::string_view why) {
  return "the page may not read " + path.string() + ": " + std::string(why);
}

std::optional<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* entry = ::getpwuid(::getuid());
    home = entry != nullptr ? entry->pw_dir : nullptr;
  }
  if (home == nullptr || *home == '\0') return std::nullopt;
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
  if (resolved == resolved.root_path() || resolved == home_folder()) {
    return kestrun::unexpected(refusal(path, "it is the root or the home folder"));
  }
  return resolved;
}

}  // namespace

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
  if (!scope.inside_roots(*resolved)) {
    return kestrun::unexpected(
        refusal(path, "it is not inside the catalogue, the data folder or the bake output folder"));
  }
  auto allowed = scope.allow_directory(*resolved, recursive);
  if (!allowed) return kestrun::unexpected(refusal(path, allowed.error().text()));
  return {};
}

}  // namespace kestrun::client
