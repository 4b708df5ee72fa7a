// One bake of one route from its command line to its status: the recipe and
// footage, the lock, the configuration and settings, the fresh bake state,
// the plan, the heavy units, the light stage; or, light only, the light
// stage again on a route whose heavy stages are done.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/bake_settings.hpp"
#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/footage_bake/config.hpp"
#include "kestrun/footage_bake/driver.hpp"
#include "kestrun/footage_bake/run_record.hpp"

namespace kestrun::footage_bake {

// An error text for what fails before the lock is taken and for the
// light-only refusals; every later failure is a failed stage.
expected<footage::RunnerStatus, std::string> run_bake_stages(const BakeArgs& args);

// The recipe file read and checked; every footage part must carry its digest.
expected<footage::Recipe, std::string> read_recipe_file(const std::filesystem::path& recipe);

// One path per footage part, in recipe order. A part's name is joined onto
// a folder only when it is a bare file name.
expected<std::vector<std::filesystem::path>, std::string> footage_paths(const footage::Recipe& recipe,
                                                                        const FootageInput& footage);

// The configuration's settings file, or the built-in settings when it names none.
expected<footage::BakeSettings, std::string> load_bake_settings(const BakeConfig& config);

// Records the heavy root and finishes the plan stage, saved.
void finish_plan(BakeRun& run, std::string heavy_root);

// The plan's units of the heavy stages, in plan order.
std::vector<footage::WorkUnit> heavy_units(const footage::HeavyPlan& plan);

// Whether any stage from plan to encode is not done.
bool heavy_stages_unfinished(const footage::BakeState& state);

}  // namespace kestrun::footage_bake
