/*
 * Runs the framekiln tool as child processes, for the plan and for single work units, and turns
 * how they end into plans and outcomes. Each child gets a process group of its own and two
 * detached reader threads, one for each output pipe, whose text comes back through futures. The
 * order at the end matters: see that the child ended, collect its readers, kill its group if they
 * hang, and only then reap it. run_plan waits for its child in place, while LocalExecutor hands
 * back a LocalUnit for the caller to poll or stop. build_executors turns the configured records
 * into local and ssh executors.
 */
#include "kestrun/footage_bake/executor.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>
#include <variant>

#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/footage_bake/ssh.hpp"
#include "kestrun/runtime/os_error.hpp"
#include "kestrun/runtime/stderr_lines.hpp"
#include "kestrun/wire/text_file.hpp"
#include "kestrun/wire/utf8.hpp"

namespace kestrun::footage_bake {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A child that ended may leave a process of its own holding its pipes; its
// readers get this long before what is left of its group is killed.
constexpr auto ended_reader_bound = 5s;
// After a kill the pipes close at once, unless a process outside the group
// holds them: then the readers are given up on.
constexpr auto killed_reader_bound = 2s;

// The line without its "\n" or "\r\n".
std::string_view without_break(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  // Tested even when no "\n" was cut, so a lone "\r" at the end goes too.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The last line of the text holding more than white space.
std::optional<std::string_view> last_filled_line(std::string_view text) {
  // Works backwards, cutting one line off the end per turn. For "a\nb\n \n" the first turn finds "
  // ", which is blank, and cuts the text to "a\nb\n"; the second finds "b" and returns it.
  while (!text.empty()) {
    const std::size_t end = text.ends_with('\n') ? text.size() - 1 : text.size();
    // The search starts before the closing "\n", so that the line's own break isn't found. With
    // `end` at 0, as for the text "\n", end - 1 would wrap round, hence the test.
    const std::size_t before = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t from = before == std::string_view::npos ? 0 : before + 1;
    const std::string_view line = without_break(text.substr(from));
    if (!wire::trim_white_space(line).empty()) return line;
    text = text.substr(0, from);
  }
  return std::nullopt;
}

// Runs `body` on a thread of its own, its result through the future. The
// thread is never joined: it ends with its pipe. Should no thread start,
// the reader read nothing.
template <class Body>
ReaderThread<std::string> start_reader(Body body) {
  std::promise<std::string> promise;
  ReaderThread<std::string> reader(promise.get_future());
  try {
    // The thread owns the body and, through it, the pipe, so nothing here has to outlive the
    // caller. The lambda is mutable because setting the promise changes it.
    std::thread([promise = std::move(promise), body = std::move(body)]() mutable {
      try {
        promise.set_value(body());
      } catch (...) {
        // An exception leaving the thread would end the whole process. A body that threw gives an
        // empty text, so the waiting side still gets an answer.
        try {
          promise.set_value({});
        } catch (...) {
        }
      }
    }).detach();
  } catch (...) {
    return ReaderThread<std::string>{};
  }
  return reader;
}

// One read through the buffer: its bytes, none at the end, or a failure.
expected<std::size_t, int> read_some(int fd, std::array<char, 8192>& buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal can interrupt a read before any byte came; that is no failure, and the read is
    // tried again.
    if (errno != EINTR) return unexpected(errno);
  }
}

// `path` as the tool sees it: absolute when it runs in a folder of its own.
fs::path for_tool(const fs::path& path, bool own_folder) {
  // The tool would resolve a relative path against its own folder, not the runner's: with the
  // runner in /work, "out" becomes "/work/out". Where no absolute form can be had the path goes as
  // it is.
  if (!own_folder || path.is_absolute()) return path;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute;
}

std::vector<fs::path> for_tool(std::span<const fs::path> paths, bool own_folder) {
  std::vector<fs::path> out;
  out.reserve(paths.size());
  for (const fs::path& p : paths) out.push_back(for_tool(p, own_folder));
  return out;
}

// A started child of the tool with its two readers.
struct ToolChild {
  runtime::Process process;
  ReaderThread<std::string> out;
  ReaderThread<std::string> err;
};

// The empty input keeps the tool from waiting on the runner's own. The group of its own lets
// kill_group reach processes the tool started without touching the runner.
runtime::Command piped(runtime::Command command) {
  command.in = runtime::Stdio::empty();
  command.out = runtime::Stdio::pipe();
  command.err = runtime::Stdio::pipe();
  command.own_group = true;
  return command;
}

expected<ToolChild, std::string> start_tool(const runtime::Command& command, std::string_view what) {
  auto process = runtime::Process::spawn(piped(command));
  if (!process)
    return unexpected(fmt::format("could not start {}: {}", what, runtime::os_error_text(process.error().code)));
  ToolChild child{std::move(*process), {}, {}};
  // Both pipes are read from the start: a child that fills a pipe nobody reads blocks on its next
  // write and would never end.
  child.out = read_unit_output(child.process.take_stdout(), "");
  child.err = read_unit_output(child.process.take_stderr(), "");
  return child;
}

// What the two readers read; none for a reader still reading.
struct Texts {
  std::optional<std::string> out;
  std::optional<std::string> err;
  bool complete() const { return out && err; }
};

// Waits for the readers until the deadline; one still reading then is given
// up on (it runs on by itself).
void wait_readers(ToolChild& child, Texts& texts, std::chrono::steady_clock::time_point deadline) {
  auto left = [&] {
    // Both readers share one deadline. If the first used it up, the time left is held at zero
    // rather than going negative, and the second is still asked once.
    return std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
  };
  // Text already held isn't asked for again, which lets collect_ended call this a second time for
  // just the reader that is missing.
  if (!texts.out) texts.out = child.out.take_within(left());
  if (!texts.err) texts.err = child.err.take_within(left());
}

// What the readers of a child that has ended (unreaped) read. A process of
// its own that still holds the pipes gets the bound, then the group is
// killed; the child is reaped in any case.
Texts collect_ended(ToolChild& child) {
  // The child stays unreaped until the readers are done, since its process id can't be given to
  // another process before then and kill_group hits the right group. The two bounds add up to at
  // most about 5 + 2 = 7 seconds of waiting.
  Texts texts;
  wait_readers(child, texts, std::chrono::steady_clock::now() + ended_reader_bound);
  if (!texts.complete()) {
    (void)child.process.kill_group();
    wait_readers(child, texts, std::chrono::steady_clock::now() + killed_reader_bound);
  }
  (void)child.process.wait();
  return texts;
}

// A unit running in a child of this process.
class LocalUnit final : public RunningUnit {
 public:
  LocalUnit(std::string label, ToolChild child) : label_(std::move(label)), child_(std::move(child)) {}

  // None means still running. The call that sees the end also collects the output and reaps the
  // child, which can block for the bounds of collect_ended. Output that never arrived counts as
  // empty.
  std::optional<UnitOutcome> poll() override {
    auto ended = child_.process.peek_end();
    if (!ended) return UnitOutcome::failed(fmt::format("{}: {}", label_, runtime::os_error_text(ended.error())));
    if (!*ended) return std::nullopt;
    const runtime::ExitStatus status = **ended;
    const Texts texts = collect_ended(child_);
    return unit_outcome_message(label_, status, texts.out.value_or(""), texts.err.value_or(""));
  }

  void stop() override {
    // The kill comes first because the readers end only when the pipes close. Their text is
    // dropped; the wait just gives them the chance to finish.
    child_.process.kill_and_reap();
    Texts ignored;
    wait_readers(child_, ignored, std::chrono::steady_clock::now() + killed_reader_bound);
  }

 private:
  std::string label_;
  ToolChild child_;
};

}  // namespace

FramekilnCommand framekiln_of(const BakeConfig& config) { return {config.framekiln, config.workdir}; }

// The configured command may carry arguments of its own, which stay ahead of the subcommand:
// {"nice", "framekiln"} with "plan" runs nice with framekiln, plan and then `args`.
runtime::Command framekiln_command(const FramekilnCommand& framekiln, std::string_view subcommand,
                                   std::span<const std::string> args) {
  runtime::Command command;
  // An empty list is every caller's to refuse; left empty, the start fails.
  if (!framekiln.argv.empty()) {
    command.program = framekiln.argv.front();
    command.args.assign(framekiln.argv.begin() + 1, framekiln.argv.end());
  }
  command.args.emplace_back(subcommand);
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.folder = framekiln.workdir;
  return command;
}

// One option is followed by all the parts: a.mp4 and b.mp4 give --footage a.mp4 b.mp4.
std::vector<std::string> footage_args(std::span<const fs::path> footage) {
  std::vector<std::string> args{"--footage"};
  for (const fs::path& part : footage) args.push_back(wire::display_path(part));
  return args;
}

// Standard output wins whenever it has a line that isn't blank; standard error is looked at only
// after that. With both blank the result is empty.
std::string last_output_line(std::string_view out, std::string_view err) {
  if (auto line = last_filled_line(out)) return std::string(*line);
  if (auto line = last_filled_line(err)) return std::string(*line);
  return {};
}

// Keeps a pointer to the clock, so the clock must outlive this object, which a detached reader may
// still be holding.
ActivityClock::ActivityClock(runtime::SyncClock& clock) : clock_(&clock), at_(clock.now()) {}

void ActivityClock::touch() {
  // The clock is read before the lock is taken, so the mutex guards nothing but `at_`, which
  // reader threads set and other threads read.
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  at_ = now;
}

runtime::SyncClock::Instant ActivityClock::last() const {
  std::lock_guard lock(mutex_);
  return at_;
}

// Prints each line as it arrives, with the prefix, and returns the lines without it, each ended by
// "\n" whatever break it had. With an activity clock, each accepted line marks the time. A line
// that is not UTF-8 ends the reading, and the lines before it are kept.
ReaderThread<std::string> read_unit_output(runtime::OwnedFd pipe, std::string prefix,
                                           std::shared_ptr<ActivityClock> activity) {
  return start_reader([pipe = std::move(pipe), prefix = std::move(prefix), activity = std::move(activity)] {
    std::string captured;
    std::string pending;
    std::array<char, 8192> buffer{};
    // false ends the reading: the line is not UTF-8.
    auto take_line = [&](std::string_view line) {
      line = without_break(line);
      // Checked on whole lines because a read may stop in the middle of a character.
      if (!wire::is_utf8(line)) return false;
      if (activity) activity->touch();
      runtime::print_line(fmt::format("{}{}", prefix, line));
      captured.append(line);
      captured += '\n';
      return true;
    };
    for (;;) {
      auto got = read_some(pipe.get(), buffer);
      if (!got) break;
      if (*got == 0) {
        // The last line may come without a break; it still counts.
        if (!pending.empty()) take_line(pending);
        break;
      }
      // Only the new bytes are searched: a long line is not scanned again.
      std::size_t at = pending.size();
      pending.append(buffer.data(), *got);
      std::size_t from = 0;
      bool reading = true;
      while (reading && (at = pending.find('\n', at)) != std::string::npos) {
        // With "ab" pending and "c\nde\nf" read, the search starts at 2 and finds breaks at 3 and
        // 6, giving "abc" and "de"; the first 7 bytes are then erased and "f" waits for more.
        reading = take_line(std::string_view(pending).substr(from, at + 1 - from));
        from = ++at;
      }
      if (!reading) break;
      pending.erase(0, from);
    }
    return captured;
  });
}

// Unlike read_unit_output this prints nothing and keeps the bytes as they came. In text form the
// check is on the whole, so one bad byte leaves an empty result.
ReaderThread<std::string> read_pipe_bytes(runtime::OwnedFd pipe, PipeForm form) {
  return start_reader([pipe = std::move(pipe), form] {
    std::string bytes;
    std::array<char, 8192> buffer{};
    for (;;) {
      auto got = read_some(pipe.get(), buffer);
      if (!got || *got == 0) break;
      bytes.append(buffer.data(), *got);
    }
    if (form == PipeForm::text && !wire::is_utf8(bytes)) return std::string{};
    return bytes;
  });
}

// Blocks until the tool has ended. The plan is read from the whole of standard output, so the tool
// must print nothing there but the JSON and white space around it.
expected<footage::HeavyPlan, std::string> run_plan(BakeRun& run, const fs::path& recipe, const BakeConfig& config,
                                                   std::span<const fs::path> footage) {
  const bool own_folder = config.workdir.has_value();
  std::vector<std::string> args{"--recipe", wire::display_path(for_tool(recipe, own_folder)), "--out",
                                wire::display_path(for_tool(config.out, own_folder))};
  if (config.settings) {
    args.emplace_back("--settings");
    args.push_back(wire::display_path(for_tool(*config.settings, own_folder)));
  }
  // The loop keeps the temporary list alive, so its strings can be moved out.
  for (std::string& arg : footage_args(for_tool(footage, own_folder))) args.push_back(std::move(arg));
  args.insert(args.end(), config.heavy_args.begin(), config.heavy_args.end());

  auto child = start_tool(framekiln_command(framekiln_of(config), "plan", args), "framekiln plan");
  if (!child) return unexpected(child.error());

  runtime::ExitStatus status;
  for (;;) {
    auto ended = child->process.peek_end();
    if (!ended) return unexpected(fmt::format("framekiln plan: {}", runtime::os_error_text(ended.error())));
    if (*ended) {
      status = **ended;
      break;
    }
    run.clock->sleep_for(500ms);
    // Each half second the state is stamped and saved, so that whoever reads it sees the runner at
    // work during a long plan.
    const double now = now_unix_s(*run.clock);
    run.state.updated_at_s = now;
    if (run.state.runner) run.state.runner->at_s = now;
    save_bake_state(run);
  }
  const Texts texts = collect_ended(*child);
  const std::string out = texts.out.value_or("");
  if (!status.success()) {
    return unexpected(
        fmt::format("framekiln plan failed ({}): {}", status.text(), last_output_line(out, texts.err.value_or(""))));
  }
  auto plan = footage::HeavyPlan::from_json(wire::trim_white_space(out));
  if (!plan) return unexpected(fmt::format("framekiln plan: {}", plan.error().text()));
  return heavy_key_mismatch(run.state.heavy_key, std::move(*plan));
}

// Hands the plan through when its key equals the expected one; otherwise the error names both
// keys, the tool's first.
expected<footage::HeavyPlan, std::string> heavy_key_mismatch(std::string_view heavy_key, footage::HeavyPlan plan) {
  if (plan.heavy_key == heavy_key) return plan;
  return unexpected(fmt::format(
      "the framekiln keys these heavy outputs {}, and this build {}: they disagree about what the heavy key is",
      plan.heavy_key, heavy_key));
}

UnitOutcome unit_outcome_message(std::string_view label, const runtime::ExitStatus& status, std::string_view out,
                                 std::string_view err) {
  if (status.success()) return UnitOutcome::done();
  std::string detail = last_output_line(out, err);
  // Exit code 2 is the tool's refusal, kept apart from a failure. The tool's own "refused: " is
  // cut so the word isn't said twice: "refused: no sky" under the label "framekiln fuse a" becomes
  // "framekiln fuse a refused: no sky".
  if (status == runtime::ExitStatus::exited(2)) {
    constexpr std::string_view refused = "refused: ";
    if (detail.size() > 8 && detail.starts_with(refused)) detail.erase(0, refused.size());
    return UnitOutcome::refused(fmt::format("{} refused: {}", label, detail));
  }
  return UnitOutcome::failed(fmt::format("{} failed ({}): {}", label, status.text(), detail));
}

std::string_view stage_word(footage::BakeStage stage) {
  // Takes the stage's JSON word by its number, so the word list must follow the order of the enum.
  return json_words(footage::BakeStage{}).words[static_cast<std::size_t>(stage)];
}

std::string unit_label(const footage::WorkUnit& unit) {
  return fmt::format("framekiln {} {}", stage_word(unit.kind), unit.what);
}

LocalExecutor::LocalExecutor(const LocalConfig& record, const BakeConfig& config, fs::path store,
                             std::vector<fs::path> footage)
    : name_(record.name),
      takes_(record.takes),
      cpus_(record.cpus),
      framekiln_(framekiln_of(config)),
      heavy_args_(config.heavy_args),
      light_args_(config.light_args),
      store_(std::move(store)),
      footage_(std::move(footage)) {}

bool LocalExecutor::takes(footage::BakeStage stage) const { return std::ranges::find(takes_, stage) != takes_.end(); }

expected<std::unique_ptr<RunningUnit>, std::string> LocalExecutor::start(const footage::WorkUnit& unit) {
  const bool own_folder = framekiln_.workdir.has_value();
  const fs::path store = for_tool(store_, own_folder);
  // The unit names its manifest relative to the store, so the two are joined before the path is
  // made absolute.
  const fs::path manifest = for_tool(store_ / unit.manifest, own_folder);
  std::vector<std::string> args{wire::display_path(manifest), "--store", wire::display_path(store)};
  for (std::string& arg : footage_args(for_tool(footage_, own_folder))) args.push_back(std::move(arg));
  // Light units get the light arguments, all other kinds the heavy ones that run_plan also passes.
  // They go last, after the footage.
  const auto& extra = unit.kind == footage::BakeStage::light ? light_args_ : heavy_args_;
  args.insert(args.end(), extra.begin(), extra.end());

  runtime::Command command = framekiln_command(framekiln_, "unit", args);
  // Set only when the record gives a count; otherwise nothing is added to the environment here.
  if (cpus_) command.env.emplace_back("FRAMEKILN_CPUS", std::to_string(*cpus_));
  std::string label = unit_label(unit);
  auto child = start_tool(command, label);
  if (!child) return unexpected(child.error());
  return std::make_unique<LocalUnit>(std::move(label), std::move(*child));
}

// Executors come back in the order of the records, one for each, so an index into one list fits
// the other. Only the ssh ones are given the digests.
std::vector<std::unique_ptr<Executor>> build_executors(std::span<const ExecutorConfig> records,
                                                       const BakeConfig& config, const fs::path& store,
                                                       std::span<const fs::path> footage,
                                                       std::span<const std::string> digests) {
  std::vector<std::unique_ptr<Executor>> executors;
  executors.reserve(records.size());
  for (const ExecutorConfig& record : records) {
    if (const auto* local = std::get_if<LocalConfig>(&record)) {
      executors.push_back(std::make_unique<LocalExecutor>(*local, config, store,
                                                          std::vector<fs::path>(footage.begin(), footage.end())));
    } else {
      executors.push_back(std::make_unique<SshExecutor>(std::get<SshConfig>(record), config, store, footage, digests));
    }
  }
  return executors;
}

}  // namespace kestrun::footage_bake
