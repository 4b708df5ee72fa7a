/*
 * Builds the rows of the route list and the view of a route's finishing steps. route_rows loads
 * the settings once, walks the routes folder and describes each project from its recipe, footage
 * and bake status; route_picture_urls then adds the addresses the page may load. The finish view
 * is made in two steps: read_finish_state leaves the still's address empty, and allow_finish_still
 * fills it once the file is allowed. A file is given an address only after the allow callback has
 * accepted it.
 */
#include "kestrun/client/route_editor/project_status.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

#include "kestrun/footage_bake/bake_report.hpp"
#include "kestrun/footage_bake/config.hpp"
#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/footage_bake/route_projects.hpp"
#include "kestrun/footage_bake/route_status.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/wire/text_file.hpp"

namespace kestrun::client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjectStatusTarget = "kestrun_client::route_editor";

bool project_status_is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Empty text counts as blank too. The characters are taken as unsigned because isspace is
// undefined for negative values, which bytes of UTF-8 text can be where char is signed.
bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

// The path allowed and its address, or null with the refusal logged.
std::optional<std::string> allowed_url(const std::optional<std::string>& path, const AllowAsset& allow) {
  if (!path) return std::nullopt;
  // A refusal costs the row only this address; the row itself is still shown.
  if (auto allowed = allow(fs::path(*path)); !allowed) {
    log::warn(kProjectStatusTarget, "a route project's file is not shown to the page", {{"path", *path}, {"error", allowed.error()}});
    return std::nullopt;
  }
  return asset_url(fs::path(*path));
}

}  // namespace

std::vector<fs::path> list_route_projects(const fs::path& routes) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(routes, ec);
  // A routes folder that does not exist yet gives an empty list, not an error.
  if (ec) return entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // Directory listings come in no fixed order, so the entries are sorted by the bytes of their
  // names, capitals before small letters.
  std::ranges::sort(entries, [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return entries;
}

// Gives no row when the entry is not a project, and a row with only its basic fields and `refused`
// set when the recipe is there but cannot be read, so that a broken project stays visible in the
// list.
std::optional<RouteBakeStatus> describe_route_row(const fs::path& data, const RouteEditorSettings& settings,
                                                  const fs::path& entry) {
  const std::string folder = wire::display_path(entry.filename());
  // The recipe must carry its folder's name: for "routes/loop" only "routes/loop/loop.recipe.json"
  // is looked for.
  const fs::path recipe_path = entry / (entry.filename().native() + ".recipe.json");
  if (!project_status_is_file(recipe_path)) return std::nullopt;
  auto route = footage_bake::recipe_stem(recipe_path);
  if (!route) return std::nullopt;

  RouteBakeStatus row;
  row.route = folder;
  row.path = wire::display_path(recipe_path);
  // The folder's name stands in until the recipe is read, and stays if the recipe's own name is
  // blank.
  row.name = folder;
  if (const fs::path still = route->folder / (route->name + ".still.jpg"); project_status_is_file(still)) {
    row.still = wire::display_path(still);
  }
  auto read = footage_bake::read_route_recipe(recipe_path);
  if (!read) {
    row.refused = std::move(read.error());
    return row;
  }
  const std::optional<fs::path> footage = project_footage(*read, settings);
  footage::BakeStatus status = footage_bake::read_route_library(read->recipe, *route, data / "routes", footage);
  // `processing` points into `status`, so the fraction has to be copied before `status` is moved
  // into the row below.
  if (const auto* processing = std::get_if<footage::bake_status::Processing>(&status)) {
    row.progress = processing->fraction;
  }
  // project_footage may answer a path with no file behind it; the row carries the path only when
  // the status does not say the video is missing.
  if (footage && !std::holds_alternative<footage::bake_status::VideoMissing>(status)) {
    row.footage = wire::display_path(*footage);
  }
  row.status = std::move(status);
  row.duration_s = footage_bake::kept_seconds(read->recipe);
  if (!read->recipe.footage.parts.empty()) row.video = read->recipe.footage.parts.front().file_name;
  if (!blank(read->recipe.name)) row.name = read->recipe.name;
  return row;
}

std::vector<RouteBakeStatus> route_rows(const fs::path& data) {
  const RouteEditorSettings settings = load_route_editor_settings(data);
  std::vector<RouteBakeStatus> rows;
  for (const fs::path& entry : list_route_projects(data / "routes")) {
    if (auto row = describe_route_row(data, settings, entry)) rows.push_back(std::move(*row));
  }
  // The entries were sorted by their native names, while this compares the displayed text; being
  // stable, it keeps the earlier order where two names display alike.
  std::ranges::stable_sort(rows, [](const RouteBakeStatus& a, const RouteBakeStatus& b) { return a.route < b.route; });
  return rows;
}

std::vector<RoutePictureUrls> route_picture_urls(std::vector<RouteBakeStatus> rows, const AllowAsset& allow) {
  std::vector<RoutePictureUrls> out;
  out.reserve(rows.size());
  for (RouteBakeStatus& row : rows) {
    RoutePictureUrls urls;
    // Both addresses are made before the row is moved into `project`, which would leave its paths
    // empty.
    urls.still_url = allowed_url(row.still, allow);
    urls.footage_url = allowed_url(row.footage, allow);
    urls.project = std::move(row);
    out.push_back(std::move(urls));
  }
  return out;
}

// Needs the runner configuration for its expected values, so the first call on a new data folder
// also writes the default one.
expected<footage::StopsEstimate, std::string> process_check(const fs::path& data, const wire::Value& recipe,
                                                            const wire::Value& reading) {
  auto config_path = write_bake_runner_config(data);
  if (!config_path) return unexpected(std::move(config_path.error()));
  auto config = footage_bake::load_bake_config(*config_path);
  if (!config) return unexpected(std::move(config.error()));
  return footage_bake::read_recipe_for_new_route(recipe, reading, PROCESS_NEEDED_LINES, config->expected);
}

expected<FinishStateView, std::string> read_finish_state(const fs::path& data, const fs::path& recipe) {
  auto checked = check_recipe_path(recipe);
  if (!checked) return unexpected(std::move(checked.error()));
  // A project without footage on disk is still reported on: the bake report is then read with no
  // footage path.
  const std::optional<std::string> footage = route_footage_path(data, recipe);
  auto report = footage_bake::read_bake_report(
      recipe, footage ? std::optional<fs::path>(fs::path(*footage)) : std::nullopt);
  if (!report) return unexpected(std::move(report.error()));
  footage_bake::RouteChecklist& checklist = report->checklist;
  // The values are given by position, so their order must follow the fields of FinishSummary. The
  // name, items and still are moved out of the checklist, which must not be read for them
  // afterwards.
  FinishSummary summary{std::move(checklist.name), std::move(checklist.items), checklist.all_done,
                        checklist.distance_m,      checklist.ascent_m,         checklist.segments,
                        std::move(checklist.still)};
  return FinishStateView{std::move(report->status), std::move(report->steps), FinishSummaryView{std::move(summary), {}}};
}

// No still is a success with nothing to do. A refused one returns the error and leaves still_url
// unset, unlike allowed_url, which logs the refusal and goes on.
expected<void, std::string> allow_finish_still(FinishStateView& view, const AllowAsset& allow) {
  const auto& still = view.summary.summary.still;
  if (!still) return {};
  if (auto allowed = allow(*still); !allowed) return unexpected(std::move(allowed.error()));
  view.summary.still_url = asset_url(*still);
  return {};
}

}  // namespace kestrun::client
