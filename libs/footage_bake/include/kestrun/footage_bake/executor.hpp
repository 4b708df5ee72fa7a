// The external video tool's command lines and its plan step, the reader
// threads for every child's output, and the executors as the unit
// scheduler sees them, with the one that runs units on this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage_bake/config.hpp"
#include "kestrun/footage_bake/run_record.hpp"
#include "kestrun/runtime/process.hpp"
#include "kestrun/runtime/sync_clock.hpp"

namespace kestrun::footage_bake {

// How the tool is started on this machine: its program and leading words,
// and the folder it runs in (ours when none).
struct FramekilnCommand {
  std::vector<std::string> argv;  // at least one word; callers refuse an empty list first
  std::optional<std::filesystem::path> workdir;
};

FramekilnCommand framekiln_of(const BakeConfig& config);

// The program (looked up on PATH when it has no "/"), then the leading
// words, the subcommand and the arguments; the caller adds the streams and
// the environment.
runtime::Command framekiln_command(const FramekilnCommand& framekiln, std::string_view subcommand,
                                   std::span<const std::string> args);

// "--footage" and every path as text, in order.
std::vector<std::string> footage_args(std::span<const std::filesystem::path> footage);

// The detail of a failed child: the last line of standard output holding
// more than white space, else of standard error, else the empty text;
// without its line break, otherwise untrimmed.
std::string last_output_line(std::string_view out, std::string_view err);

// A monotonic time under a lock: when a reader last saw a line.
class ActivityClock {
 public:
  explicit ActivityClock(runtime::SyncClock& clock = runtime::system_sync_clock());
  void touch();
  runtime::SyncClock::Instant last() const;

 private:
  runtime::SyncClock* clock_;
  mutable std::mutex mutex_;
  runtime::SyncClock::Instant at_;
};

// The result of a reader thread. The thread runs on by itself until its
// pipe ends; waiting on it is the owner's choice, and may be bounded.
template <class T>
class ReaderThread {
 public:
  ReaderThread() = default;
  explicit ReaderThread(std::future<T> result) : result_(std::move(result)) {}

  bool valid() const { return result_.valid(); }
  // The result once the reader has ended within `bound`; none when it reads on.
  std::optional<T> take_within(std::chrono::steady_clock::duration bound) {
    if (!result_.valid() || result_.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return take();
  }
  // Waits for the end; a reader that failed read nothing.
  T join() {
    if (!result_.valid()) return T{};
    return take();
  }

 private:
  T take() {
    try {
      return result_.get();
    } catch (...) {
      return T{};
    }
  }
  std::future<T> result_;
};

// Reads the pipe line by line through an 8192-byte buffer; every line goes
// to standard error behind the prefix as one whole line, touches the
// activity clock when there is one, and is kept with a line feed. A line
// that is not UTF-8, or a read error, ends the reading with what came before.
ReaderThread<std::string> read_unit_output(runtime::OwnedFd pipe, std::string prefix,
                                           std::shared_ptr<ActivityClock> activity = nullptr);

// Everything the pipe gives, up to its end or a read error. As text, bytes
// that are not UTF-8 give the empty text.
enum class PipeForm : std::uint8_t { bytes, text };
ReaderThread<std::string> read_pipe_bytes(runtime::OwnedFd pipe, PipeForm form);

// The plan step: starts `framekiln plan`, keeps the bake state's heartbeat
// fresh while it runs, and reads its output as a plan of the bake's heavy key.
expected<footage::HeavyPlan, std::string> run_plan(BakeRun& run, const std::filesystem::path& recipe,
                                                   const BakeConfig& config,
                                                   std::span<const std::filesystem::path> footage);

// The plan, or the failure when its heavy key is not byte for byte ours.
expected<footage::HeavyPlan, std::string> heavy_key_mismatch(std::string_view heavy_key, footage::HeavyPlan plan);

// How a unit ended.
struct UnitOutcome {
  enum class Kind : std::uint8_t { Done, Failed, Refused };
  Kind kind = Kind::Done;
  std::string text;  // empty when Done

  static UnitOutcome done() { return {Kind::Done, {}}; }
  static UnitOutcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static UnitOutcome refused(std::string text) { return {Kind::Refused, std::move(text)}; }
  friend bool operator==(const UnitOutcome&, const UnitOutcome&) = default;
};

// A child's end as an outcome: 0 is Done, exit code 2 Refused, anything
// else Failed, with the last output line as the detail.
UnitOutcome unit_outcome_message(std::string_view label, const runtime::ExitStatus& status, std::string_view out,
                                 std::string_view err);

// The lower-case stage word: "fuse".
std::string_view stage_word(footage::BakeStage stage);
// "framekiln <stage> <what>": a unit's name in messages.
std::string unit_label(const footage::WorkUnit& unit);

// One started unit, owned by the scheduler; every call comes from its thread.
class RunningUnit {
 public:
  virtual ~RunningUnit() = default;
  // None while the unit runs, without waiting for it; after an outcome the
  // handle is finished.
  virtual std::optional<UnitOutcome> poll() = 0;
  // Ends the unit and returns once it has ended.
  virtual void stop() = 0;
};

// A machine that runs units, one at a time.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual const std::string& name() const = 0;
  virtual bool takes(footage::BakeStage stage) const = 0;
  // Returns at once with the unit running, or the reason it could not start.
  virtual expected<std::unique_ptr<RunningUnit>, std::string> start(const footage::WorkUnit& unit) = 0;
};

// Runs `framekiln unit` as a child of this process.
class LocalExecutor final : public Executor {
 public:
  LocalExecutor(const LocalConfig& record, const BakeConfig& config, std::filesystem::path store,
                std::vector<std::filesystem::path> footage);

  const std::string& name() const override { return name_; }
  bool takes(footage::BakeStage stage) const override;
  expected<std::unique_ptr<RunningUnit>, std::string> start(const footage::WorkUnit& unit) override;

 private:
  std::string name_;
  std::vector<footage::BakeStage> takes_;
  std::optional<std::uint32_t> cpus_;
  FramekilnCommand framekiln_;
  std::vector<std::string> heavy_args_;
  std::vector<std::string> light_args_;
  std::filesystem::path store_;
  std::vector<std::filesystem::path> footage_;
};

// One executor per record, in record order; footage and digests are paired
// by position for SSH executors, as many pairs as the shorter list has.
std::vector<std::unique_ptr<Executor>> build_executors(std::span<const ExecutorConfig> records,
                                                       const BakeConfig& config, const std::filesystem::path& store,
                                                       std::span<const std::filesystem::path> footage,
                                                       std::span<const std::string> digests);

}  // namespace kestrun::footage_bake
