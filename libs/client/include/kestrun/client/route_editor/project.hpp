// A route project on this computer: its recipe path checked, the route
// maker's footage locations in "route-editor.json", the default bake runner
// configuration, the addresses by which the page reaches local files, the
// upload side file's route id, and the project described as the editor
// opens it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/route_editor/records.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/footage/video.hpp"
#include "kestrun/footage_bake/route_projects.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

inline constexpr std::string_view ROUTE_EDITOR_FILE_NAME = "route-editor.json";
inline constexpr std::string_view BAKE_RUNNER_FILE_NAME = "bake-runner.json";

// The path itself when its text ends in ".recipe.json"; otherwise
// "\"{path}\" is not a recipe: a recipe file's name ends in .recipe.json".
expected<std::filesystem::path, std::string> check_recipe_path(const std::filesystem::path& path);

// Replaces `target` through "<target without its extension>.json.saving",
// flushed before the rename: "writing {temporary}: {error}" or
// "replacing {target}: {error}" (the temporary file then stays).
expected<void, std::string> write_json_file(const std::filesystem::path& target, std::string_view bytes);

// `data/bake-runner.json`, written with the default configuration (its
// output folder `data/footage-bake`) only when nothing is there; an
// existing file is never read or rewritten.
expected<std::filesystem::path, std::string> write_bake_runner_config(const std::filesystem::path& data);

// "route-editor.json": where each project's footage lies, by the digest of
// its first footage part. Written sorted by key, pretty, no final line feed.
struct RouteEditorSettings {
  std::map<std::string, std::string> footage;
  friend bool operator==(const RouteEditorSettings&, const RouteEditorSettings&) = default;
  static constexpr auto json = wire::record(
      "RouteEditorSettings", wire::field("footage", &RouteEditorSettings::footage, wire::defaulted));
};

// Empty when the file is missing, unreadable or broken.
RouteEditorSettings load_route_editor_settings(const std::filesystem::path& data);

// Records that the project of `key` has its footage at `video`, replacing
// an earlier place; every change of the file runs under one process-wide
// lock, so two at once both stay. "\"{path}\" is not a file" when nothing is
// there.
expected<FileLink, std::string> remember_footage(const std::filesystem::path& data, std::string_view key,
                                                 const std::filesystem::path& video);

// "asset://localhost/" and the path's text percent-encoded.
std::string asset_url(const std::filesystem::path& path);
// The path as text with its asset address.
FileLink asset_path_url(const std::filesystem::path& path);

// The upload side file `<name>.upload.json` beside the recipe.
struct UploadState {
  std::string route_id;
  std::uint64_t piece_bytes = 0;
  std::vector<PartState> parts;
  friend bool operator==(const UploadState&, const UploadState&) = default;
  static constexpr auto json =
      wire::record("UploadState", wire::field("route_id", &UploadState::route_id),
                   wire::field("piece_bytes", &UploadState::piece_bytes), wire::field("parts", &UploadState::parts));
};

// The recipe path without ".recipe.json", then ".upload.json" (the name as
// text, bytes that are not UTF-8 replaced).
std::filesystem::path upload_state_path(const std::filesystem::path& recipe);
// None when the file is missing, unreadable or not of this shape.
std::optional<UploadState> read_upload_state(const std::filesystem::path& sidecar);
// The route id the recipe's upload records, or none.
std::optional<std::string> read_upload_state_summary(const std::filesystem::path& recipe);

// Where the project's footage lies, whether or not a file is there: the
// hashing record's first part, else the place remembered for the digest of
// the first footage part.
std::optional<std::filesystem::path> project_footage(const footage_bake::RouteRecipe& read,
                                                     const RouteEditorSettings& settings);

// A route project as the editor opens it; written with its keys in this
// order, absent members as null.
struct RouteProject {
  std::string path;
  footage::Recipe recipe;
  std::optional<FileLink> footage;  // only when the footage file exists
  std::optional<footage::VideoReading> video;
  bool hashing = false;  // the footage's hashing record exists
  std::optional<std::string> route_id;
  // The footage's own path, not always UTF-8, for the asset scope; not written.
  std::optional<std::filesystem::path> footage_file;
  friend bool operator==(const RouteProject&, const RouteProject&) = default;
  using S = RouteProject;
  static constexpr auto json = wire::record("RouteProject",                       //
                                            wire::field("path", &S::path),          //
                                            wire::field("recipe", &S::recipe),      //
                                            wire::field("footage", &S::footage),    //
                                            wire::field("video", &S::video),        //
                                            wire::field("hashing", &S::hashing),    //
                                            wire::field("route_id", &S::route_id));
};

// The recipe (read with its hashing record), the footage found for it (the
// hashing record's first part, else the remembered place) re-read with no
// height needed, and the upload's route id. "{recipe}: {reader's text}"
// when the recipe does not read.
expected<RouteProject, std::string> describe_route_project(const std::filesystem::path& data,
                                                           const std::filesystem::path& recipe);
// The project's footage file, or none on any failure.
std::optional<std::string> route_footage_path(const std::filesystem::path& data, const std::filesystem::path& recipe);

// Checks the path, then saves the recipe over the project's under the
// route-tasks lock; the recipe as written.
expected<footage::Recipe, std::string> write_recipe(const std::filesystem::path& recipe, const wire::Value& value);

}  // namespace kestrun::client
