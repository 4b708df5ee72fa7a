/*
 * Runs a bake from its command line arguments. footage_bake_main parses them, run_bake runs the
 * stages and, if asked, copies the finished package, and the result becomes the exit code.
 * Failures travel up as text in `expected` and are printed once, at the top; a runner status other
 * than Done is printed in its debug form. Packaging finds the heavy outputs through the bake state
 * beside the recipe, so it comes after the stages have ended Done.
 */
#include "kestrun/footage_bake/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "kestrun/footage_bake/light_stage.hpp"
#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/footage_bake/stage_loop.hpp"
#include "kestrun/runtime/stderr_lines.hpp"
#include "kestrun/wire/display.hpp"
#include "kestrun/wire/text_file.hpp"

namespace kestrun::footage_bake {

namespace {

using footage::BakeStage;
using footage::RunnerStatus;
namespace status = footage::runner_status;

// The value after the option's first occurrence; an option given last has none.
std::optional<std::string> value_of(std::span<const std::string> args, std::string_view option) {
  const auto at = std::find(args.begin(), args.end(), option);
  if (at == args.end() || at + 1 == args.end()) return std::nullopt;
  return *(at + 1);
}

std::string_view stage_name(BakeStage stage) {
  // Indexed by the stage's number, with no range check: the names must stay in the order of
  // BakeStage, and a new stage needs its name here.
  static constexpr std::string_view names[] = {"Plan", "Reconstruct", "Fuse", "Layers", "Privacy", "Encode", "Light"};
  return names[static_cast<std::size_t>(stage)];
}

std::string_view stall_name(footage::StallWhy why) {
  switch (why) {
    case footage::StallWhy::RunnerGone: return "RunnerGone";
    case footage::StallWhy::NoHeartbeat: return "NoHeartbeat";
    case footage::StallWhy::PastExpectedTime: return "PastExpectedTime";
  }
  // Reached only by a value that no case above names.
  return "RunnerGone";
}

// Holds one overload for each status. std::visit calls for all of them, so a new status without an
// overload here fails to compile.
struct DebugForm {
  std::string operator()(const status::Running& s) const {
    return wire::DebugStruct("Running")
        .field_raw("stage", stage_name(s.stage))
        .field("fraction", s.fraction)
        .field("time_left_s", s.time_left_s)
        .finish();
  }
  std::string operator()(const status::Stalled& s) const {
    return wire::DebugStruct("Stalled").field_raw("stage", stage_name(s.stage)).field_raw("why", stall_name(s.why)).finish();
  }
  std::string operator()(const status::Failed& s) const {
    return wire::DebugStruct("Failed").field_raw("stage", stage_name(s.stage)).field("reason", s.reason).finish();
  }
  std::string operator()(const status::Done&) const { return "Done"; }
};

void print_failure(std::string_view text) { runtime::print_line(fmt::format("kestrun-footage-bake: {}", text)); }

}  // namespace

std::string debug_text(const RunnerStatus& s) { return std::visit(DebugForm{}, static_cast<const RunnerStatus::variant&>(s)); }

expected<BakeArgs, std::string> parse_bake_args(std::span<const std::string> args) {
  const auto file = value_of(args, "--footage");
  const auto dir = value_of(args, "--footage-dir");
  // Equal means both were given or neither was, and both are refused. An option standing last has
  // no value and counts as not given.
  if (file.has_value() == dir.has_value()) return unexpected(std::string("one of --footage and --footage-dir is required"));
  BakeArgs parsed;
  parsed.footage = file ? FootageInput{FootageInput::Kind::File, *file} : FootageInput{FootageInput::Kind::Dir, *dir};
  // Each option is paired with the field it fills, so the two required paths share one check; with
  // both absent, --recipe is the one reported.
  for (const auto& [option, field] : {std::pair{"--recipe", &parsed.recipe}, std::pair{"--config", &parsed.config}}) {
    const auto value = value_of(args, option);
    if (!value) return unexpected(fmt::format("{} is required", option));
    *field = *value;
  }
  parsed.light_only = std::find(args.begin(), args.end(), "--light-only") != args.end();
  if (auto to = value_of(args, "--package-to")) parsed.package_to = *to;
  return parsed;
}

// A failure, a status other than Done, or a bake with no package folder asked for is returned as
// the stages left it. A failed copy turns a finished bake into an error.
expected<RunnerStatus, std::string> run_bake(const BakeArgs& args) {
  auto result = run_bake_stages(args);
  if (!result) return result;
  if (!std::holds_alternative<status::Done>(*result) || !args.package_to) return result;

  auto route = recipe_stem(args.recipe);
  if (!route) return unexpected(std::move(route.error()));
  auto state = read_bake_state_beside_recipe(*route);
  if (!state) return unexpected(std::move(state.error()));
  // Reading the state can succeed and still find none, and a state can lack a heavy root; either
  // way there is nothing to copy.
  if (!state->has_value() || !(*state)->heavy_root) {
    return unexpected(std::string("the bake state names no heavy outputs to package"));
  }
  auto copied = copy_package(*route, *(*state)->heavy_root, *args.package_to, hard_link);
  if (!copied) return unexpected(std::move(copied.error()));
  runtime::print_line(fmt::format("bake runner: {} files of the package copied to {}", copied->size(),
                                  wire::display_path(*args.package_to)));
  return RunnerStatus{status::Done{}};
}

// Exit codes: 2 for arguments that can't be used, 1 for a bake that failed or ended in any status
// but Done, 0 for Done.
int footage_bake_main(std::vector<std::string> args) {
  auto parsed = parse_bake_args(args);
  if (!parsed) {
    print_failure(parsed.error());
    return 2;
  }
  auto result = run_bake(*parsed);
  if (!result) {
    print_failure(result.error());
    return 1;
  }
  if (std::holds_alternative<status::Done>(*result)) return 0;
  print_failure(debug_text(*result));
  return 1;
}

}  // namespace kestrun::footage_bake
