/*
 * Runs the light stage of a bake and gathers a finished route into a package folder. Work units
 * are written as manifests into the unit store and handed to the scheduler; the light report found
 * afterwards beside the recipe supplies the inputs kept in the bake state. Packaging is a separate
 * path: one function pairs each package name with its source file and checks that the sources
 * exist, and another links or copies them. It needs the outputs of the heavy and light work on
 * disk, so it comes after the stages have run.
 */
#include "kestrun/footage_bake/light_stage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

#include "kestrun/footage/heavy_key.hpp"
#include "kestrun/footage/light_report.hpp"
#include "kestrun/footage_bake/executor.hpp"
#include "kestrun/footage_bake/scheduler.hpp"
#include "kestrun/runtime/os_error.hpp"
#include "kestrun/wire/text_file.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::footage_bake {

namespace {

namespace fs = std::filesystem;
using footage::BakeStage;

std::string os_text(std::error_code error) { return runtime::os_error_text(error); }

// The path's components as Rust compares them: empty ones (a trailing or
// doubled "/") and inner "." ones do not count.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    // "./a//b/./" gives ".", "a" and "b": a leading "." is kept, as it is the first component, and
    // the later ones are dropped.
    if (text.empty() || (text == "." && !parts.empty())) continue;
    parts.push_back(text);
  }
  return parts;
}

// Compares whole components, not characters, so "/out/heavy2/x" is not under "/out/heavy". Nothing
// is resolved on disk: ".." and symbolic links are taken as written. The size test has to come
// first, because std::equal with three iterators would read past the end of a shorter path.
bool starts_with_path(const fs::path& path, const fs::path& root) {
  const auto whole = components(path);
  const auto prefix = components(root);
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// stat follows symbolic links, so a link to a regular file counts, and a dangling link or a failed
// stat gives false.
bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool folder_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names of the folder's entries that pass `keep`, in byte order;
// entries that cannot be read are passed over.
expected<std::vector<std::string>, std::error_code> sorted_entries(const fs::path& folder,
                                                                   bool (*keep)(const fs::path&)) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // A folder that cannot be opened is an error for the caller, unlike an empty folder, which gives
  // an empty list.
  if (error) return unexpected(error);
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (keep(it->path())) names.push_back(it->path().filename().native());
  }
  // Directory order is unspecified, so sorting makes the result repeatable. Byte order is not
  // numeric order: "1080p" comes before "720p".
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the light report the light unit left; the texts are the stage's.
expected<footage::LightInputs, std::string> read_light_inputs(const RouteFiles& route) {
  auto bytes = wire::read_file(light_report_path(route));
  if (!bytes) return unexpected(os_text(bytes.error()));
  // Checked before parsing, so that bad encoding gets its own message rather than a JSON error.
  if (!wire::is_utf8(*bytes)) return unexpected(std::string(wire::NOT_UTF8_TEXT));
  auto report = footage::LightReport::from_json(*bytes);
  if (!report) return unexpected(fmt::format("the light report: {}", report.error().text()));
  return std::move(report->inputs);
}

}  // namespace

// Builds one unit and stores its manifest before returning, so a unit that reaches the scheduler
// already has its file. A failed write returns the store's message and no unit.
expected<footage::WorkUnit, std::string> make_light_unit(const LightUnitInputs& inputs, std::string_view kind,
                                                         std::string_view what, std::vector<std::string> needs,
                                                         wire::Value extras) {
  wire::Value named = wire::Value::object();
  // The key is a digest of these three values, so the same recipe bytes and heavy key give the
  // same key and manifest name again. The kind is part of it to keep the package and review units
  // of one route apart. The extras and the paths do not enter the key, so changing them alone
  // rewrites the same manifest.
  named.insert("stage", wire::Value(kind));
  named.insert("recipe_sha256", wire::Value(inputs.recipe_sha256));
  named.insert("heavy", wire::Value(inputs.heavy_key));
  const std::string key = footage::canonical_digest(named);

  wire::Value manifest = extras.is_object() ? std::move(extras) : wire::Value::object();
  manifest.insert("version", wire::Value(1));
  manifest.insert("kind", wire::Value(kind));
  manifest.insert("key", wire::Value(key));
  manifest.insert("what", wire::Value(what));
  manifest.insert("recipe", wire::Value(wire::display_path(inputs.route.recipe)));
  manifest.insert("heavy", wire::Value(inputs.heavy_root));
  manifest.insert("package", wire::Value(wire::display_path(inputs.route.folder)));
  manifest.insert("route", wire::Value(inputs.route.name));

  const std::string relative = fmt::format("units/{}.json", key);
  if (auto written = inputs.store.write(relative, wire::to_json_text(manifest, wire::Layout::file)); !written) {
    return unexpected(std::move(written.error()));
  }
  footage::WorkUnit unit;
  // The review unit is scheduled under the light stage too; the kind text differs only in the key
  // and the manifest.
  unit.kind = BakeStage::light;
  unit.key = key;
  unit.what = std::string(what);
  unit.manifest = relative;
  unit.needs = std::move(needs);
  return unit;
}

// Success and failure both end with a light entry saved in the bake state, and only then is the
// status returned.
footage::RunnerStatus run_light_package_review(BakeRun& run, const RouteFiles& route, const BakeConfig& config,
                                               const std::string& heavy_root, std::span<const fs::path> footage) {
  const UnitStore store(config.out);
  const auto executors =
      build_executors(config.executors, config, config.out, footage, run.state.footage_sha256s);

  // The steps sit in a lambda so that each early return reaches the one place below that records
  // the failure.
  auto light = [&]() -> expected<footage::LightInputs, std::string> {
    auto recipe = wire::read_file(route.recipe);
    if (!recipe) {
      return unexpected(fmt::format("reading {}: {}", wire::display_path(route.recipe), os_text(recipe.error())));
    }
    // Hashes the bytes just read, so a change to the recipe file, even in white space, gives the
    // units new keys.
    const std::string digest = sha256_hex(*recipe);
    const LightUnitInputs inputs{digest, run.state.heavy_key, route, heavy_root, store};
    // The catalogue is a path the tool opens: a lossy form would name another file.
    const fs::path catalogue = route.folder / "manifest.json";
    if (!wire::is_utf8(catalogue.native())) return unexpected(std::string("path contains invalid UTF-8 characters"));
    wire::Value extras = wire::Value::object();
    extras.insert("catalogue", wire::Value(catalogue.native()));
    extras.insert("footage_verified", wire::Value(true));

    std::vector<footage::WorkUnit> units;
    auto package = make_light_unit(inputs, "light", "the package", {}, std::move(extras));
    if (!package) return unexpected(std::move(package.error()));
    units.push_back(std::move(*package));
    if (config.review) {
      // The review unit needs the package's key, so it waits for that unit. The key is taken from
      // the list because the package result has been moved from by now.
      auto review = make_light_unit(inputs, "review", "the review sheet", {units.front().key}, wire::Value::object());
      if (!review) return unexpected(std::move(review.error()));
      units.push_back(std::move(*review));
    }
    constexpr BakeStage stages[] = {BakeStage::light};
    if (auto scheduled = schedule_units(run, stages, units, executors, store, config.retries); !scheduled) {
      return unexpected(std::move(scheduled.error().message));
    }
    // Read after the scheduler has succeeded, since the light unit writes this report while it
    // runs.
    return read_light_inputs(route);
  }();

  const double now = now_unix_s(*run.clock);
  if (!light) {
    // The state takes a copy of the message, because the original is moved into fail_bake two
    // steps later.
    run.state.light = footage::LightRun{now, std::nullopt, light.error()};
    save_bake_state(run);
    return fail_bake(run, BakeStage::light, std::move(light.error()));
  }
  run.state.light = footage::LightRun{now, std::move(*light), std::nullopt};
  save_bake_state(run);
  return footage::RunnerStatus{footage::runner_status::Done{}};
}

// Pairs each name in the package with the file it comes from. The side files come from the route's
// folder, the video and layers from the heavy outputs.
expected<std::vector<PackageFile>, std::string> package_outputs(const RouteFiles& route, const fs::path& heavy_root) {
  std::vector<PackageFile> files;
  for (const char* suffix : {".ride.json", ".light.json", ".camera.json", ".bake.json", ".blurs.json", ".line.json",
                             ".still.jpg"}) {
    const std::string name = route.name + suffix;
    files.push_back({name, route.folder / name});
  }
  const fs::path video = heavy_root / "video";
  files.push_back({route.name + "/hls/master.m3u8", video / "master.m3u8"});

  // The folder filter leaves out master.m3u8, which lies in the same folder and was listed above.
  auto renditions = sorted_entries(video, folder_at);
  if (!renditions) {
    return unexpected(
        fmt::format("the heavy outputs' video {}: {}", wire::display_path(video), os_text(renditions.error())));
  }
  for (const std::string& rendition : *renditions) {
    const fs::path folder = video / rendition;
    auto names = sorted_entries(folder, regular_file_at);
    if (!names) return unexpected(fmt::format("{}: {}", wire::display_path(folder), os_text(names.error())));
    for (const std::string& name : *names) {
      // The package name is made valid UTF-8, while the source keeps its raw bytes so that the
      // file can still be opened.
      files.push_back({fmt::format("{}/hls/{}/{}", route.name, wire::lossy_utf8(rendition), wire::lossy_utf8(name)),
                       folder / name});
    }
  }
  files.push_back({route.name + "/layers.mp4", heavy_root / "layers.mp4"});

  // One check over the full list, so a caller gets either a list whose files were all present or
  // the first missing path.
  for (const PackageFile& file : files) {
    if (!regular_file_at(file.source)) {
      return unexpected(fmt::format("the package has no {}: the bake is not done", wire::display_path(file.source)));
    }
  }
  return files;
}

// An empty error code means linked. errno is read straight after the failed call, before anything
// else can change it.
std::error_code hard_link(const fs::path& source, const fs::path& target) {
  if (::link(source.c_str(), target.c_str()) == 0) return {};
  return {errno, std::system_category()};
}

expected<std::vector<std::string>, std::string> copy_package(const RouteFiles& route, const fs::path& heavy_root,
                                                             const fs::path& package_folder, const LinkFile& link) {
  // Comes before anything is removed, so an unfinished bake leaves an earlier package as it was.
  auto files = package_outputs(route, heavy_root);
  if (!files) return unexpected(std::move(files.error()));

  const fs::path own = package_folder / route.name;
  std::error_code error;
  // Cleared whole, because an earlier package may hold renditions or segments that this one lacks.
  // symlink_status looks at the entry itself, so a dangling link is found too.
  if (fs::symlink_status(own, error).type() != fs::file_type::not_found && !error) {
    fs::remove_all(own, error);
    if (error) return unexpected(fmt::format("clearing {}: {}", wire::display_path(own), os_text(error)));
  }

  std::vector<std::string> names;
  for (const PackageFile& file : *files) {
    const fs::path target = package_folder / file.name;
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
      fs::create_directories(parent, error);
      if (error) return unexpected(fmt::format("making {}: {}", wire::display_path(parent), os_text(error)));
    }
    ::unlink(target.c_str());
    // The copy is skipped only when the source lies under the heavy outputs and the link
    // succeeded, as an empty error code is false. Side files are therefore copied, and a link that
    // fails, for instance across file systems, falls back to a copy. The unlink just before
    // matters to both ways: link fails on an existing name, and copying over an old hard link
    // would write into the file it shares.
    if (!(starts_with_path(file.source, heavy_root) && !link(file.source, target))) {
      fs::copy_file(file.source, target, fs::copy_options::overwrite_existing, error);
      if (error) {
        return unexpected(fmt::format("copying {} to {}: {}", wire::display_path(file.source),
                                      wire::display_path(target), os_text(error)));
      }
    }
    names.push_back(file.name);
  }
  return names;
}

}  // namespace kestrun::footage_bake
