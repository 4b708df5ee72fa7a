/*
 * Runs one bake of a route, from its recipe and footage to a runner status. The recipe and the
 * footage paths are worked out first, then the route's lock is taken, and after that a new state
 * is built and saved. Failures before that first save come back as plain error text, and later
 * ones go to fail_bake with the stage they belong to. The plan gives the heavy root and the units
 * for the scheduler, and the light, package and review part ends the run. A light-only run skips
 * the plan and the heavy units and works from the heavy root of the earlier state.
 */
#include "kestrun/footage_bake/stage_loop.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <array>

#include "kestrun/footage/error.hpp"
#include "kestrun/footage/heavy_key.hpp"
#include "kestrun/footage_bake/executor.hpp"
#include "kestrun/footage_bake/light_stage.hpp"
#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/footage_bake/scheduler.hpp"
#include "kestrun/runtime/os_error.hpp"
#include "kestrun/wire/text_file.hpp"

namespace kestrun::footage_bake {

namespace {

namespace fs = std::filesystem;
using footage::BakeStage;
using footage::RunnerStatus;

// The stages handed to the scheduler, and the filter heavy_units applies to the plan. The plan
// stage is absent because run_bake_stages carries it out itself. heavy_stages_unfinished spells
// out its own list with plan added, so a new heavy stage has to be entered in both.
constexpr std::array kHeavyStages = {BakeStage::reconstruct, BakeStage::fuse, BakeStage::layers, BakeStage::privacy,
                                     BakeStage::encode};

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// The whole file as UTF-8 text, its failure in the system's words.
expected<std::string, std::string> read_text(const fs::path& path) {
  auto bytes = wire::read_file(path);
  if (!bytes) return unexpected(runtime::os_error_text(bytes.error()));
  if (!wire::is_utf8(*bytes)) return unexpected(std::string(wire::NOT_UTF8_TEXT));
  return std::move(*bytes);
}

// The folder of a path as written, as Rust's Path::parent sees it: ""
// for a bare name, "." when there is no parent at all ("/", "").
fs::path folder_of(const fs::path& file) {
  std::string text = file.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty() || text == "/") return ".";
  const auto slash = text.rfind('/');
  // Joining an empty path with a name gives the bare name, so sibling parts are then looked for in
  // the working directory.
  if (slash == std::string::npos) return {};
  // A run of slashes counts as one separator: "a//b" has its last slash at 2, end moves back to 1
  // and the folder is "a". For "/b" end is 0, which stands for the root.
  std::size_t end = slash;
  while (end > 0 && text[end - 1] == '/') --end;
  return end == 0 ? fs::path("/") : fs::path(text.substr(0, end));
}

// The lock is released on every way out once it is taken.
struct LockRelease {
  // Only a reference is held, so the route has to outlive this object. A copy would release the
  // lock a second time.
  const RouteFiles& route;
  ~LockRelease() { release_bake_lock(route); }
};

// A state that is absent, unreadable or not parsable gives nullopt alike, so a damaged file does
// not stop a full bake, while a light-only run treats it as a route never processed.
std::optional<footage::BakeState> previous_state(const RouteFiles& route) {
  auto text = wire::read_text_file(bake_state_path(route));
  if (!text) return std::nullopt;
  auto state = footage::BakeState::from_json(*text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

constexpr std::string_view kNoFramekiln = "the bake runner's configuration names no framekiln command";

// Every check comes before the run is built and returns plain text instead of calling fail_bake,
// so a refused update leaves the saved state as it was.
expected<RunnerStatus, std::string> light_only(const RouteFiles& route, const expected<BakeConfig, std::string>& config,
                                               std::optional<footage::BakeState> previous,
                                               std::span<const fs::path> footage) {
  if (!config) return unexpected(config.error());
  // The order matters: previous is tested before it is dereferenced, and heavy_root is tested here
  // because it is dereferenced below.
  if (!previous || heavy_stages_unfinished(*previous) || !previous->heavy_root) {
    return unexpected(fmt::format("{} has not been processed yet, so there is nothing to update: process it first",
                                  route.name));
  }
  if (config->framekiln.empty()) return unexpected(std::string(kNoFramekiln));
  BakeRun run{std::move(*previous), bake_state_path(route)};
  // The state was loaded from an earlier run, so its heartbeat has to be replaced by one that
  // names this process.
  run.state.runner = footage::Heartbeat{own_pid(), now_unix_s(*run.clock)};
  const std::string heavy_root = *run.state.heavy_root;
  return run_light_package_review(run, route, *config, heavy_root, footage);
}

}  // namespace

expected<footage::Recipe, std::string> read_recipe_file(const fs::path& recipe) {
  auto text = read_text(recipe);
  if (!text) return unexpected(fmt::format("reading {}: {}", wire::display_path(recipe), text.error()));
  auto parsed = footage::Recipe::from_json_hashed(*text);
  if (!parsed) return unexpected(parsed.error().text());
  return std::move(*parsed);
}

// Gives one path per part, in the recipe's order, without looking whether the files exist. A
// single file for a single part is taken whatever its name. With parts a.mp4 and b.mp4, the file
// /v/a.mp4 gives /v/a.mp4 and /v/b.mp4. In a folder input the parts are named by their sha256
// instead.
expected<std::vector<fs::path>, std::string> footage_paths(const footage::Recipe& recipe, const FootageInput& footage) {
  const auto& parts = recipe.footage.parts;
  std::vector<fs::path> paths;
  if (footage.kind == FootageInput::Kind::File && parts.size() == 1) {
    paths.push_back(footage.path);
    return paths;
  }
  const fs::path folder = footage.kind == FootageInput::Kind::Dir ? footage.path : folder_of(footage.path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = footage.kind == FootageInput::Kind::Dir ? parts[i].sha256 : parts[i].file_name;
    // The recipe's own check, again where a name meets a folder.
    if (!footage::is_plain_file_name(name)) {
      return unexpected(footage::FootageError{footage::errors::PartFileName{i, name}}.text());
    }
    paths.push_back(folder / name);
  }
  return paths;
}

// Defaults apply only when no settings file is configured; a configured file that fails to read or
// parse is an error.
expected<footage::BakeSettings, std::string> load_bake_settings(const BakeConfig& config) {
  if (!config.settings) return footage::BakeSettings::default_settings();
  const fs::path& path = *config.settings;
  auto text = read_text(path);
  if (!text) return unexpected(fmt::format("the bake settings {}: {}", wire::display_path(path), text.error()));
  auto settings = footage::BakeSettings::from_json(*text);
  if (!settings) {
    return unexpected(fmt::format("the bake settings {}: {}", wire::display_path(path), settings.error().text()));
  }
  return std::move(*settings);
}

// The heavy root and the finished plan go into the same save, since a later light-only run needs
// both.
void finish_plan(BakeRun& run, std::string heavy_root) {
  run.state.heavy_root = std::move(heavy_root);
  run.state.finish_stage(BakeStage::plan, now_unix_s(*run.clock));
  save_bake_state(run);
}

std::vector<footage::WorkUnit> heavy_units(const footage::HeavyPlan& plan) {
  std::vector<footage::WorkUnit> units;
  for (const auto& unit : plan.units) {
    if (std::find(kHeavyStages.begin(), kHeavyStages.end(), unit.kind) != kHeavyStages.end()) units.push_back(unit);
  }
  return units;
}

// Anything but Done counts as unfinished, so a failed or still running stage also blocks a
// light-only run.
bool heavy_stages_unfinished(const footage::BakeState& state) {
  for (const BakeStage stage : {BakeStage::plan, BakeStage::reconstruct, BakeStage::fuse, BakeStage::layers,
                                BakeStage::privacy, BakeStage::encode}) {
    if (!std::holds_alternative<footage::progress::Done>(state.stage(stage).state)) return true;
  }
  return false;
}

expected<RunnerStatus, std::string> run_bake_stages(const BakeArgs& args) {
  auto route = recipe_stem(args.recipe);
  if (!route) return unexpected(std::move(route.error()));
  auto recipe = read_recipe_file(args.recipe);
  if (!recipe) return unexpected(std::move(recipe.error()));
  auto footage = footage_paths(*recipe, args.footage);
  if (!footage) return unexpected(std::move(footage.error()));

  // Looking for a live holder and writing our id are one step, so that two
  // bakes started together never both go on.
  auto lock = take_bake_lock(*route);
  if (!lock) return unexpected(std::move(lock.error()));
  if (!lock->taken()) {
    return unexpected(fmt::format("a bake of {} is already running (process {})", route->name, *lock->held_by));
  }
  // Built only after the lock is known to be ours, so the return above leaves another process's
  // lock in place.
  const LockRelease release{*route};

  // A failed config is not returned yet: a full bake reports it through fail_bake, which needs a
  // run, so default times fill in until then.
  const auto config = load_bake_config(args.config);
  const StageTimes times = config ? config->expected : StageTimes::default_times();
  const std::array<double, 7> expected_s = times.expected_seconds(kept_seconds(*recipe));
  // Has to be read before save_bake_state below writes the new state to the same path.
  std::optional<footage::BakeState> previous = previous_state(*route);
  if (args.light_only) return light_only(*route, config, std::move(previous), *footage);

  const auto settings = config ? load_bake_settings(*config) : unexpected(config.error());
  // Defaults fill in for settings that failed to load, so that a key and a state can still be
  // made; the checks below stop the bake before any work uses them.
  const footage::BakeSettings used = settings ? *settings : footage::BakeSettings::default_settings();
  const std::string key = footage::heavy_key(*recipe, used);
  const double now = now_unix_s();
  BakeRun run{footage::BakeState::create(footage::Recipe::footage_digests(recipe->footage), key, used, now,
                                         expected_s, previous ? &*previous : nullptr, own_pid()),
              bake_state_path(*route)};
  save_bake_state(run);

  // The postponed failures are raised now that a state is saved. The config comes first because
  // the next line dereferences it.
  if (!config) return fail_bake(run, BakeStage::plan, config.error());
  if (config->framekiln.empty()) return fail_bake(run, BakeStage::plan, std::string(kNoFramekiln));
  if (!settings) return fail_bake(run, BakeStage::plan, settings.error());

  run.state.start_stage(BakeStage::plan, now_unix_s(*run.clock));
  save_bake_state(run);
  // The plan step checks the plan's heavy key against the state's, which is `key`.
  auto plan = run_plan(run, args.recipe, *config, *footage);
  if (!plan) return fail_bake(run, BakeStage::plan, std::move(plan.error()));

  const std::string heavy_root = wire::display_path(config->out / plan->heavy);
  finish_plan(run, heavy_root);

  const auto executors = build_executors(config->executors, *config, config->out, *footage, plan->footage_sha256s);
  const auto units = heavy_units(*plan);
  const UnitStore store(config->out);
  if (auto scheduled = schedule_units(run, kHeavyStages, units, executors, store, config->retries); !scheduled) {
    // The scheduler's error carries its own stage, so the failure is charged to that stage and not
    // to the plan.
    return fail_bake(run, scheduled.error().stage, std::move(scheduled.error().message));
  }
  return run_light_package_review(run, *route, *config, heavy_root, *footage);
}

}  // namespace kestrun::footage_bake
