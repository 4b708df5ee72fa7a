// What the page may read of this computer's files: the folders under which
// folders may be opened to it, the opening of one file or one folder under
// the application's rules, and which paths the page names a command may open.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"
#include "kestrun/webshell/app.hpp"

namespace kestrun::client {

// Adds the catalogue folder (once registered), the application data
// directory and the output folder of its bake runner configuration (when
// one reads) to the roots kept with the page's asset scope.
void add_asset_roots(const webshell::AppHandle& app);

// Lets the page read one file where it lies. The error is one of
// "the page may not read {path}: it is the root or the home folder" and
// "the page may not read {path}: {system error}".
kestrun::expected<void, std::string> allow_asset_file(const webshell::AppHandle& app,
                                                      const std::filesystem::path& path);

// Lets the page read the files of a folder, and with `recursive` all below
// it. Only a folder inside one of the roots may be opened; the errors are
// those of allow_asset_file and "the page may not read {path}: it is not
// inside the catalogue, the data folder or the bake output folder".
kestrun::expected<void, std::string> allow_asset_directory(const webshell::AppHandle& app,
                                                           const std::filesystem::path& path, bool recursive);

// The answer to a path the page names that the core never got itself.
inline constexpr std::string_view NOT_CHOSEN_HERE = "That file wasn't chosen here: choose it again.";

// A file the page names may be read only when the core got its path itself:
// the shell's file dialog answered it or it was dropped on the window
// (`scope`'s chosen files), or a route project of the data folder records it
// as footage ("route-editor.json", a hashing record). Paths are compared
// resolved, so neither a symlink nor ".." reaches another file. Anything
// else is NOT_CHOSEN_HERE.
kestrun::expected<void, std::string> check_chosen_file(const webshell::AssetScope& scope,
                                                       const std::filesystem::path& data,
                                                       const std::filesystem::path& path);

// A recipe the page names must be a route project's of the data folder,
// `<data>/routes/<name>/<name>.recipe.json`, resolved; NOT_CHOSEN_HERE
// otherwise.
kestrun::expected<void, std::string> check_project_recipe(const std::filesystem::path& data,
                                                          const std::filesystem::path& path);

// Both for the running application, with its asset scope and data folder;
// the path resolver's text when it has no data folder.
kestrun::expected<void, std::string> check_chosen_file(const webshell::AppHandle& app,
                                                       const std::filesystem::path& path);
kestrun::expected<void, std::string> check_project_recipe(const webshell::AppHandle& app,
                                                          const std::filesystem::path& path);

}  // namespace kestrun::client
