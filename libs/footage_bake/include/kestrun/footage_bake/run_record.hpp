// The record of a running bake: its bake state and the file beside the
// recipe it is saved to, the one way a stage is failed, and the time
// stamps of the bake.
#pragma once

#include <filesystem>
#include <string>

#include "kestrun/footage/bake_state.hpp"
#include "kestrun/runtime/sync_clock.hpp"
#include "kestrun/wire/state_file.hpp"

namespace kestrun::footage_bake {

// Changed and saved only on the bake tool's main thread.
struct BakeRun {
  footage::BakeState state;
  std::filesystem::path path;  // <name>.bake.json beside the recipe
  // Where the run's stamps come from and its waits sleep.
  runtime::SyncClock* clock = &runtime::system_sync_clock();
  // What its saves write through; tests count or fail them.
  wire::FileOps* ops = &wire::system_file_ops();
};

// Seconds since the Unix epoch with their fraction; 0 for a clock set
// before the epoch.
double now_unix_s(const runtime::SyncClock& clock = runtime::system_sync_clock());

// Replaces the file with the state. A failure is printed as one line
// "bake runner: <error>" and the bake goes on; the next save carries every
// change.
void save_bake_state(const BakeRun& run);

// Fails the stage with the reason (running stages stop), saves, and answers
// the status of the state in memory: Failed for the first failed stage.
footage::RunnerStatus fail_bake(BakeRun& run, footage::BakeStage stage, std::string reason);

}  // namespace kestrun::footage_bake
