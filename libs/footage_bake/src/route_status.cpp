/*
 * Answers questions about a route from the files around it: its bake status, its ride for a
 * preview, the estimate for a new route and the times at which two distances are reached. The
 * status gathers the bake state, the runner, the package's heavy key, the library's listing and
 * the presence of the footage, and leaves the verdict to library_route_status. The preview's
 * controls are shared values, which the setters change through the handles. Nothing here writes to
 * disk.
 */
#include "kestrun/footage_bake/route_status.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "kestrun/footage/camera_track.hpp"
#include "kestrun/footage/light_report.hpp"
#include "kestrun/footage/route_step.hpp"
#include "kestrun/footage_bake/bake_report.hpp"
#include "kestrun/footage_bake/run_record.hpp"
#include "kestrun/footage_bake/stage_loop.hpp"
#include "kestrun/sim/ride_file.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/text_file.hpp"

namespace kestrun::footage_bake {

namespace fs = std::filesystem;

namespace {

// The heavy key the package's light report was made from.
std::optional<std::string> package_heavy_key(const RouteFiles& route) {
  // A report that is missing or cannot be parsed gives no key, which callers cannot tell apart
  // from a package that was never made.
  auto text = wire::read_text_file(light_report_path(route));
  if (!text) return std::nullopt;
  auto light = footage::LightReport::from_json(*text);
  if (!light) return std::nullopt;
  return std::move(light->inputs.heavy_key);
}

// Whether the library's manifest lists the route by its exact name.
bool listed_in(const fs::path& library, std::string_view name) {
  // Looks for an entry such as {"route_id": "alps"} in the "worlds" array. A manifest of another
  // shape counts as not listing the route, and a malformed entry is passed over without ending the
  // search.
  auto text = wire::read_text_file(library / "manifest.json");
  if (!text) return false;
  auto manifest = wire::parse_value(*text);
  if (!manifest || !manifest->is_object()) return false;
  const wire::Value* worlds = manifest->find("worlds");
  if (worlds == nullptr || !worlds->is_array()) return false;
  for (const wire::Value& world : worlds->as_array()) {
    if (!world.is_object()) continue;
    const wire::Value* id = world.find("route_id");
    if (id != nullptr && id->is_string() && id->as_string() == name) return true;
  }
  return false;
}

// Every footage part beside the chosen file, found as a bake would find it;
// a part name that is not a bare file name counts as missing.
bool footage_present(const footage::Recipe& recipe, const fs::path& chosen) {
  auto paths = footage_paths(recipe, FootageInput{FootageInput::Kind::File, chosen});
  if (!paths) return false;
  std::error_code ec;
  // exists gives false on an error as well, so a part that cannot be looked up counts as missing.
  // One missing part is enough to make the answer false.
  return std::ranges::all_of(*paths, [&](const fs::path& path) { return fs::exists(path, ec); });
}

}  // namespace

footage::BakeStatus read_route_library(const footage::Recipe& recipe, const RouteFiles& route, const fs::path& library,
                                       const std::optional<fs::path>& footage) {
  BakeStateAndRunner bake = read_bake_state_and_runner(route);
  // Two layers are unwrapped: the read may have failed, or it may have found no state. Both give a
  // null pointer; otherwise it points into bake, which has to outlive the status call.
  const footage::BakeState* state = bake.state && *bake.state ? &**bake.state : nullptr;
  const std::optional<std::string> heavy_key = package_heavy_key(route);
  // A view into heavy_key, so that variable has to stay alive and unchanged until the call below
  // is done.
  const std::optional<std::string_view> key = heavy_key ? std::optional<std::string_view>(*heavy_key) : std::nullopt;
  // Without a chosen file the footage counts as absent, and the disk is not searched.
  const bool present = footage && footage_present(recipe, *footage);
  return footage::library_route_status(recipe, state, key, bake.runner_alive, now_unix_s(),
                                       listed_in(library, route.name), present);
}

expected<std::vector<PreviewPoint>, std::string> read_preview_ride(const std::array<fs::path, 3>& side_files) {
  // The ride profile's place in the array that route_side_files returns.
  const fs::path& ride = side_files[2];
  auto text = read_light_output(ride);
  if (!text) return unexpected(std::move(text.error()));
  auto profile = sim::RideProfile::from_json(*text);
  if (!profile) return unexpected(fmt::format("{}: {}", wire::display_path(ride), profile.error().text()));
  std::vector<PreviewPoint> points;
  points.reserve(profile->points.size());
  // Only distance and elevation are carried over, in the profile's order.
  for (const auto& point : profile->points) points.push_back({point.distance_m, point.elevation_m});
  return points;
}

// Each call makes fresh shared values, so two previews do not affect each other. Copies of one set
// of handles point to the same values, which is how a change made through one copy reaches the
// others. The seek position starts empty, meaning that no jump has been asked for.
PreviewHandles RoutePreview::start(double speed_kmh) {
  return {std::make_shared<Guarded<double>>(speed_kmh), std::make_shared<std::atomic<bool>>(false),
          std::make_shared<std::atomic<bool>>(false), std::make_shared<Guarded<std::optional<double>>>(std::nullopt)};
}

// Holds one position, not a queue: a second seek made before the first is picked up replaces it.
void RoutePreview::seek(const PreviewHandles& handles, double distance_m) { handles.seek_m->store(distance_m); }

void RoutePreview::set_speed(const PreviewHandles& handles, double speed_kmh) { handles.speed_kmh->store(speed_kmh); }

void RoutePreview::set_check(const PreviewHandles& handles, bool on) { handles.check->store(on); }

expected<footage::StopsEstimate, std::string> read_recipe_for_new_route(const wire::Value& recipe,
                                                                        const wire::Value& reading,
                                                                        std::uint32_t min_lines,
                                                                        const StageTimes& times) {
  // The check comes first, so a recipe that does not fit the video reading is refused with the
  // check's own message before any estimate is made.
  auto check = footage::new_route_video_check(recipe, reading, min_lines);
  if (!check) return unexpected(check.error().text());
  auto read = footage::Recipe::deserialize_value(recipe);
  if (!read) return unexpected(read.error().text());
  double estimate_s = 0;
  // The expected times of the stages are added up as if they ran one after another: stages of 60,
  // 120 and 30 seconds give 210.
  for (double stage_s : times.expected_seconds(kept_seconds(*read))) estimate_s += stage_s;
  check->estimate_s = estimate_s;
  return std::move(*check);
}

// The pair is ordered by distance and not by argument, so a selection dragged backwards gives the
// same result as one dragged forwards.
expected<std::pair<double, double>, std::string> read_recipe_with_camera(const std::array<fs::path, 3>& side_files,
                                                                         const wire::Value& recipe, double a_m,
                                                                         double b_m) {
  auto read = footage::Recipe::deserialize_value(recipe);
  if (!read) return unexpected(fmt::format("the recipe: {}", read.error().text()));
  // The camera track's place in the array that route_side_files returns.
  auto text = read_light_output(side_files[0]);
  if (!text) return unexpected(std::move(text.error()));
  auto track = footage::CameraTrack::load(*text);
  if (!track) return unexpected(track.error().text());
  // A NaN end takes the value of the other, so NaN and 200 become 200 and 200. This has to come
  // before the comparisons below, which are false for NaN. If both are NaN, they stay so.
  if (std::isnan(a_m)) a_m = b_m;
  if (std::isnan(b_m)) b_m = a_m;
  // Ends of 500 and 200 give lo 200 and hi 500.
  const double lo = a_m < b_m ? a_m : b_m;
  const double hi = a_m < b_m ? b_m : a_m;
  return std::pair{footage::time_at_distance(read->keep, *track, lo),
                   footage::time_at_distance(read->keep, *track, hi)};
}

}  // namespace kestrun::footage_bake
