/*
 * Gathers what a bake has left beside a recipe and turns it into answers about the route. One
 * path, route_bake_status, insists on the files of the light stage and fails without them, then
 * adds the video files of the heavy stages where they exist. The other, read_bake_report, needs
 * only a readable recipe: read_route_documents loads the rest as optional, and the checklist,
 * package status and section states are worked out from that one set of documents. Nothing is kept
 * between calls, so each answer reflects the files as they were read.
 */
#include "kestrun/footage_bake/bake_report.hpp"


#include <algorithm>
#include <charconv>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "kestrun/footage/track_report.hpp"
#include "kestrun/footage_bake/footage_reading.hpp"
#include "kestrun/footage_bake/route_projects.hpp"
#include "kestrun/runtime/os_error.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/text_file.hpp"
#include "kestrun/wire/digest.hpp"

namespace kestrun::footage_bake {

namespace fs = std::filesystem;
using footage::BakeState;
using footage::LightReport;

namespace {

// Missing, unreadable and malformed files all come out as none, so callers cannot tell a broken
// state from a bake that never ran.
std::optional<BakeState> optional_bake_state(const RouteFiles& route) {
  auto text = wire::read_text_file(bake_state_path(route));
  if (!text) return std::nullopt;
  auto state = BakeState::from_json(*text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::optional<LightReport> optional_light_report(const RouteFiles& route) {
  auto text = wire::read_text_file(light_report_path(route));
  if (!text) return std::nullopt;
  auto light = LightReport::from_json(*text);
  if (!light) return std::nullopt;
  return std::move(*light);
}

std::optional<fs::path> regular_file(fs::path path) {
  std::error_code ec;
  // With the error code overload a failed lookup counts as no file instead of throwing.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

// The number of elements of the ride profile's `segments` array; 0 for a
// file that is missing, broken or has no such array.
std::uint64_t ride_segments(const RouteFiles& route) {
  auto text = wire::read_text_file(ride_profile_path(route));
  if (!text) return 0;
  auto value = wire::parse_value(*text);
  if (!value || !value->is_object()) return 0;
  const wire::Value* segments = value->find("segments");
  if (segments == nullptr || !segments->is_array()) return 0;
  return segments->as_array().size();
}

}  // namespace

// None means there is nothing to judge: no light report, or one whose track report does not parse.
// Otherwise true asks for a look at the track.
std::optional<bool> route_review_flag(const RouteDocuments& documents) {
  if (!documents.light) return std::nullopt;
  auto track = footage::TrackReport::from_json(documents.light->track_report);
  if (!track) return std::nullopt;
  const auto sheet = read_review_sheet(documents.route);
  // Without a readable review sheet the road check is unknown, so the flag is raised even when the
  // track has no gaps or disagreements.
  if (!sheet) return true;
  return !track->gaps.empty() || !track->disagreements.empty() || sheet->road_check.off_frames > 0;
}

expected<std::string, std::string> read_light_output(const fs::path& path) {
  auto fail = [&](std::string_view why) {
    return unexpected(
        fmt::format("{}: {}; the light stage has not made the package yet", wire::display_path(path), why));
  };
  auto bytes = wire::read_file(path);
  if (!bytes) return fail(runtime::os_error_text(bytes.error()));
  if (!wire::is_utf8(*bytes)) return fail(wire::NOT_UTF8_TEXT);
  return std::move(*bytes);
}

// The files are read in the order recipe, camera track, light report, and the first failure is the
// one reported. The camera text is used twice: once checked together with the recipe and light
// report, once loaded as the track the package carries.
expected<RoutePackage, std::string> read_route_package(const fs::path& recipe, const fs::path& camera_track,
                                                       const fs::path& light_report) {
  auto recipe_text = read_light_output(recipe);
  if (!recipe_text) return unexpected(std::move(recipe_text.error()));
  auto recipe_value = wire::parse_value(*recipe_text);
  if (!recipe_value) {
    return unexpected(fmt::format("{}: {}", wire::display_path(recipe), recipe_value.error().text()));
  }
  auto camera_text = read_light_output(camera_track);
  if (!camera_text) return unexpected(std::move(camera_text.error()));
  auto light_text = read_light_output(light_report);
  if (!light_text) return unexpected(std::move(light_text.error()));
  auto step = footage::read_light_and_camera(*recipe_value, *camera_text, *light_text);
  if (!step) return unexpected(step.error().text());
  auto track = footage::CameraTrack::load(*camera_text);
  if (!track) return unexpected(footage_error_text(std::move(track.error())));
  return RoutePackage{std::move(*step), std::move(*track)};
}

// Picture heights named in a playlist, highest first and each once. For "RESOLUTION=1280x720,..."
// the part after the key starts "1280x720", the text after the x starts "720", and its three
// leading digits give 720. The width is not looked at.
std::vector<std::uint32_t> read_hls_resolution(std::string_view playlist) {
  static constexpr std::string_view kKey = "RESOLUTION=";
  std::vector<std::uint32_t> heights;
  std::size_t at = playlist.find(kKey);
  while (at != std::string_view::npos) {
    const std::size_t start = at + kKey.size();
    const std::size_t next = playlist.find(kKey, start);
    const std::string_view part = playlist.substr(start, next == std::string_view::npos ? next : next - start);
    // Moved on before the checks below, since each of their continue statements would otherwise
    // meet the same entry again without end.
    at = next;
    const std::size_t x = part.find('x');
    if (x == std::string_view::npos) continue;
    const std::string_view rest = part.substr(x + 1);
    // When the digits run to the end of the text the search gives npos, which min cuts down to the
    // length.
    const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
    if (digits == 0) continue;
    std::uint32_t height = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + digits, height);
    // A number too large for 32 bits, such as 4294967296, is an error here and its entry is
    // skipped.
    if (error != std::errc() || end != rest.data() + digits) continue;
    heights.push_back(height);
  }
  std::sort(heights.begin(), heights.end(), std::greater<>());
  // unique drops only equal neighbours, so the sort must come first: 720, 1080, 720 becomes 1080,
  // 720, 720 and then 1080, 720.
  heights.erase(std::unique(heights.begin(), heights.end()), heights.end());
  return heights;
}

expected<RouteBakeFiles, std::string> route_bake_status(const fs::path& recipe) {
  auto route = recipe_stem(recipe);
  if (!route) return unexpected(std::move(route.error()));
  const auto side = route_side_files(*route);
  auto package = read_route_package(recipe, side[0], side[1]);
  if (!package) return unexpected(std::move(package.error()));
  RouteBakeFiles files{std::move(*package), {}, std::nullopt, std::nullopt};
  const auto bake = optional_bake_state(*route);
  // Still a success: the package stands on its own, and without a recorded heavy root there is no
  // folder to look for video in.
  if (!bake || !bake->heavy_root) return files;
  const fs::path heavy_root(*bake->heavy_root);
  files.master = regular_file(heavy_root / "video" / "master.m3u8");
  if (files.master) {
    // A playlist that cannot be read leaves the heights empty while the master path stays set.
    if (auto playlist = wire::read_text_file(*files.master)) files.heights = read_hls_resolution(*playlist);
  }
  files.layers = regular_file(heavy_root / "layers.mp4");
  return files;
}

expected<RouteDocuments, std::string> read_route_documents(const fs::path& recipe) {
  auto route = recipe_stem(recipe);
  if (!route) return unexpected(std::move(route.error()));
  auto bytes = wire::read_file(recipe);
  if (!bytes) {
    return unexpected(fmt::format("reading {}: {}", wire::display_path(recipe), runtime::os_error_text(bytes.error())));
  }
  if (auto not_text = wire::utf8_error_text(*bytes)) return unexpected(std::move(*not_text));
  auto parsed = footage::Recipe::from_json_hashed(*bytes);
  if (!parsed) return unexpected(fmt::format("the recipe: {}", parsed.error().text()));
  // The digest is taken from the same bytes that were parsed, so it belongs to exactly this recipe
  // even if the file is replaced meanwhile.
  RouteDocuments documents{std::move(*parsed), optional_bake_state(*route), *route, wire::sha256_hex(*bytes),
                           optional_light_report(*route)};
  return documents;
}

RouteChecklist route_review_checklist(const RouteDocuments& documents, const std::optional<fs::path>& footage) {
  footage::ReviewInputs inputs{.picture_height = std::nullopt,
                               .recipe = documents.recipe,
                               .recipe_sha256 = documents.recipe_sha256,
                               .bake = documents.bake,
                               .light = documents.light,
                               .stops = std::nullopt};
  if (footage) {
    footage::VideoReading reading = read_footage_video(*footage, 0);
    // A height of 0 counts as no reading, and then neither the picture height nor the stops are
    // passed on.
    if (reading.height != 0) {
      inputs.picture_height = reading.height;
      inputs.stops = std::move(reading.stops);
    }
  }
  RouteChecklist checklist;
  checklist.items = footage::review_checklist(inputs);
  checklist.all_done = footage::all_done(checklist.items);
  // Counted in the ride profile, not in the recipe; read_bake_report passes the recipe's own
  // segment count to the section states.
  checklist.segments = ride_segments(documents.route);
  checklist.still = regular_file(documents.route.folder / (documents.route.name + ".still.jpg"));
  checklist.name = documents.route.name;
  if (documents.light) {
    checklist.distance_m = documents.light->distance_m;
    checklist.ascent_m = documents.light->ascent_m;
  }
  return checklist;
}

std::optional<footage::ReviewSheet> read_review_sheet(const RouteFiles& route) {
  auto text = wire::read_text_file(review_marker_path(route) / "review.json");
  if (!text) return std::nullopt;
  auto sheet = footage::ReviewSheet::from_json(*text);
  if (!sheet) return std::nullopt;
  return std::move(*sheet);
}

expected<BakeReport, std::string> read_bake_report(const fs::path& recipe, const std::optional<fs::path>& footage) {
  auto documents = read_route_documents(recipe);
  if (!documents) return unexpected(std::move(documents.error()));
  RouteChecklist checklist = route_review_checklist(*documents, footage);
  const std::string log =
      wire::read_text_file(documents->route.folder / (documents->route.name + ".bake.log")).value_or("");
  const bool baking = read_bake_lock(documents->route).has_value();
  // These point into documents, which therefore has to outlive their use; null stands for an
  // absent file.
  const BakeState* bake = documents->bake ? &*documents->bake : nullptr;
  const LightReport* light = documents->light ? &*documents->light : nullptr;
  footage::PackageStatus status = footage::package_status(documents->recipe_sha256, log, bake, light, baking);
  std::optional<footage::CheckVerdict> track;
  // The condition tests whether there is a flag, not its value: a false flag still enters and
  // gives ok, while no flag leaves the verdict unset.
  if (const auto flag = route_review_flag(*documents)) {
    track = *flag ? footage::CheckVerdict::warning : footage::CheckVerdict::ok;
  }
  // Has to run before the return below, which moves the checklist and the status away.
  auto steps = footage::section_states(checklist.items, status, documents->recipe.segments.size(), track);
  return BakeReport{std::move(checklist), std::move(steps), std::move(status)};
}

// The order is read, look at the process, read again. If the first read names runner 4321 and that
// process saves its last state and exits before the look, the first copy is stale, and only a read
// made after the process was found gone shows the end. A first read that failed or names no runner
// takes the same second read, whose result, error included, is what the caller gets.
BakeStateAndRunner read_bake_state_and_runner(const RouteFiles& route) {
  auto first = read_bake_state_beside_recipe(route);
  if (first && *first && (*first)->runner && process_is_alive((*first)->runner->pid)) {
    return {std::move(first), true};
  }
  // The runner may have finished between the two looks; its last save wins.
  return {read_bake_state_beside_recipe(route), false};
}

}  // namespace kestrun::footage_bake
