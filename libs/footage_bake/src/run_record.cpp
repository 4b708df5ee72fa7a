/*
 * Keeps the state of a bake on disk and stamps its changes with wall-clock seconds; a save that
 * fails is printed and the bake goes on, so the file may lag behind the state in memory.
 */
#include "kestrun/footage_bake/run_record.hpp"

#include <fmt/format.h>

#include <chrono>

#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/runtime/stderr_lines.hpp"

namespace kestrun::footage_bake {

double now_unix_s(const runtime::SyncClock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // A clock at or before the epoch reads as 0, so callers get no negative time.
  if (since <= since.zero()) return 0;
  // Whole seconds and the nanoseconds apart, so the fraction keeps its digits.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

void save_bake_state(const BakeRun& run) {
  if (auto saved = write_json_atomically(run.path, run.state.to_json(), *run.ops); !saved) {
    runtime::print_line(fmt::format("bake runner: {}", saved.error()));
  }
}

footage::RunnerStatus fail_bake(BakeRun& run, footage::BakeStage stage, std::string reason) {
  const double now = now_unix_s(*run.clock);
  // The failure is saved before the status is built, and both carry the same time.
  run.state.fail_stage(stage, std::move(reason), now);
  save_bake_state(run);
  return run.state.status(true, now);
}

}  // namespace kestrun::footage_bake
