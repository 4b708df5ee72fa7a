// The executor that runs units on a remote machine over SSH: every remote
// step is one `ssh` with one `sh` script; the remote machine keeps only a
// folder tree (store, footage, running) under the executor's `work`.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/footage_bake/config.hpp"
#include "kestrun/footage_bake/executor.hpp"
#include "kestrun/runtime/process.hpp"
#include "kestrun/runtime/sync_clock.hpp"

namespace kestrun::footage_bake {

// The reconstruction proxy once one has been made and sent; empty at first.
struct ProxySlot {
  std::mutex mutex;
  std::string name;
};

// How the proxy is made here, for reconstruct units of a record that asks.
struct ProxyJob {
  FramekilnCommand framekiln;
  std::vector<std::string> heavy_args;
  std::shared_ptr<ProxySlot> slot;
};

// What one unit run over SSH works from.
struct SshRun {
  SshConfig config;
  std::filesystem::path store;
  std::vector<std::pair<std::filesystem::path, std::string>> parts;  // (footage file, its digest)
  footage::WorkUnit unit;
  std::string label;    // "framekiln <stage> <what> on <name>"
  std::string run_tag;  // digits and "-" only: the scripts use it unquoted
  std::optional<ProxyJob> proxy;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  runtime::SyncClock* clock = &runtime::system_sync_clock();
};

// A step ended by the stop flag (silent false) or by the silence limit.
struct Stopped {
  bool silent = false;
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
// A step that did not succeed: stopped, or the run's error text.
using StepFailure = std::variant<Stopped, std::string>;
template <class T>
using StepResult = expected<T, StepFailure>;

// "ssh", the configured options, the fixed ones, the host and
// "exec sh -c <script>"; the caller sets the streams.
runtime::Command ssh_command(const SshConfig& config, std::string_view script);

// One `sh` word standing for exactly `text`.
std::string shell_quote(std::string_view text);
// One `sh` word for a remote path; a leading "~" or "~/" is the home folder.
std::string remote_home_path(std::string_view path);

// `work` without its trailing "/".
std::string remote_root(const SshConfig& config);
std::string remote_store_path(const SshConfig& config, std::string_view name);
// "<R>/footage/<sha256>/<file name>" of footage part `index`.
std::string remote_footage_path(const SshRun& run, std::size_t index);

// Prints the index of every path that exists, one a line.
std::string remote_exists_script(std::span<const std::string> paths);
// The answer of that script for `count` paths: which indices it printed.
std::vector<bool> present_paths(std::string_view out, std::size_t count);

// The remote scripts of a run, line for line.
std::string send_footage_script(std::string_view temporary, std::string_view folder, std::uintmax_t size,
                                std::string_view path);
std::string receive_inputs_script(const SshConfig& config, std::string_view run_tag,
                                  std::span<const std::string> items);
std::string remote_unit_script(const SshRun& run, std::string_view proxy);
std::string kill_unit_script(const SshRun& run);
std::string send_outputs_script(const SshConfig& config, std::string_view run_tag,
                                std::span<const std::string> items);

// Waits in 50 ms rounds until every process has ended (their statuses, in
// order), the stop flag is seen, or, with a clock, nothing was printed for
// longer than the silence limit; the last two kill the processes.
expected<std::vector<runtime::ExitStatus>, Stopped> wait_for_children(const SshRun& run,
                                                                     std::span<runtime::Process* const> processes,
                                                                     const ActivityClock* clock = nullptr);

// The producer's output into the consumer, one a local `tar`, the other `ssh`.
StepResult<void> run_ssh_pipeline(const SshRun& run, runtime::Command producer, runtime::Command consumer,
                                  std::string_view step);

// Which of the remote paths exist, asked in one connection.
StepResult<std::vector<bool>> list_remote_store(const SshRun& run, std::span<const std::string> paths);

// "<label>: <step> failed (<status>): <last line of stderr with text>".
std::string ssh_step_failed(const SshRun& run, std::string_view step, const runtime::ExitStatus& status,
                            std::string_view err);

// Seconds in plain decimal, the shortest form that reads back the same.
std::string seconds_text(double seconds);

// One unit, start to end: footage or proxy, inputs, the remote run, outputs.
StepResult<UnitOutcome> run_unit_over_ssh(const SshRun& run);

class SshExecutor final : public Executor {
 public:
  // Runs one unit; the run thread calls it. Tests put a broken one in.
  using UnitRunner = std::function<StepResult<UnitOutcome>(const SshRun&)>;

  SshExecutor(SshConfig record, const BakeConfig& config, std::filesystem::path store,
              std::span<const std::filesystem::path> footage, std::span<const std::string> digests);

  const std::string& name() const override { return record_.name; }
  bool takes(footage::BakeStage stage) const override;
  expected<std::unique_ptr<RunningUnit>, std::string> start(const footage::WorkUnit& unit) override;

  const SshConfig& record() const { return record_; }
  const std::filesystem::path& store() const { return store_; }
  // (footage file, its digest), by part.
  const std::vector<std::pair<std::filesystem::path, std::string>>& parts() const { return parts_; }
  const FramekilnCommand& framekiln() const { return framekiln_; }
  const std::vector<std::string>& heavy_args() const { return heavy_args_; }

  void replace_runner(UnitRunner runner) { runner_ = std::move(runner); }

 private:
  SshConfig record_;
  std::filesystem::path store_;
  std::vector<std::pair<std::filesystem::path, std::string>> parts_;
  FramekilnCommand framekiln_;
  std::vector<std::string> heavy_args_;
  std::shared_ptr<ProxySlot> proxy_ = std::make_shared<ProxySlot>();
  UnitRunner runner_ = run_unit_over_ssh;
};

}  // namespace kestrun::footage_bake
