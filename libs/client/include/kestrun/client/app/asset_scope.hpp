// What the page may read of this computer's files: the folders under which
// folders may be opened to it, and the opening of one file or one folder
// under the application's rules.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace kestrun::client
