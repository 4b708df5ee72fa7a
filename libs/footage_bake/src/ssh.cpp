/*
 * Runs work units on another machine through the ssh program. Each started unit gets its own
 * thread, which brings over the footage or a proxy made here, then the missing inputs, runs the
 * unit there and fetches what it wrote. The scheduler sees only a handle: it polls a shared slot
 * for the outcome and can raise a stop flag that the waiting loops check. Remote work is done by
 * small generated shell scripts, in which paths are quoted and transfers end with a size check or
 * a marker file. The run tag keeps the temporary names of different runs apart.
 */
#include "kestrun/footage_bake/ssh.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/runtime/os_error.hpp"
#include "kestrun/runtime/stderr_lines.hpp"
#include "kestrun/wire/display.hpp"
#include "kestrun/wire/text_file.hpp"
#include "kestrun/wire/utf8.hpp"

namespace kestrun::footage_bake {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::Command;
using runtime::ExitStatus;
using runtime::Process;
using runtime::Stdio;

namespace {

// How long a waiting step sleeps between looks at its children, the stop flag and the silence
// limit.
constexpr auto round_span = 50ms;
// Once every process of a step has ended, its pipes close; a reader still
// reading after this has a stray holder and is given up on.
constexpr auto reader_bound = 5s;

// A reader that is given up on counts as empty text: a failure message may then lack its reason,
// but the run does not hang.
std::string joined(ReaderThread<std::string>& reader) { return reader.take_within(reader_bound).value_or(""); }

// The silence limit as a duration. Past about 146 years (half of what a
// duration holds, well clear of rounding) it is never reached.
runtime::SyncClock::Duration silence_limit(double seconds) {
  using Duration = runtime::SyncClock::Duration;
  const double most = std::chrono::duration<double>(Duration::max()).count() / 2;
  // Written as a negated comparison so that NaN, which compares false with everything, also means
  // no limit. A huge value such as 1e300 takes this way out too instead of overflowing the cast
  // below.
  if (!(seconds < most)) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

std::string counted(std::size_t count, std::string_view word) {
  return fmt::format("{} {}{}", count, word, count == 1 ? "" : "s");
}

std::string ssh_os_text(const std::error_code& ec) { return runtime::os_error_text(ec); }

bool exists_locally(const fs::path& path) {
  std::error_code ec;
  // Looks at the link itself and not at its target, so a dangling symbolic link counts as
  // existing.
  return fs::exists(fs::symlink_status(path, ec));
}

// A regular file, or a folder holding only folders and regular files.
bool plain_item(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return false;
  if (fs::is_regular_file(status)) return true;
  if (!fs::is_directory(status)) return false;
  // An error while opening or stepping leaves ec set, which ends the loop and makes the result
  // false: a folder that could not be read to its end is not accepted.
  fs::recursive_directory_iterator it(path, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // The status of the entry itself, so a symbolic link inside the folder is rejected even when
    // it leads to a regular file.
    const fs::file_status inner = it->symlink_status(ec);
    if (ec || !(fs::is_regular_file(inner) || fs::is_directory(inner))) return false;
  }
  return !ec;
}

// A manifest the remote store can hold: relative, without "..".
bool inside_store(std::string_view manifest) {
  const fs::path path(manifest);
  if (path.is_absolute()) return false;
  // Compared part by part, so "a/../b" is rejected while a name such as "a..b" passes.
  return std::ranges::none_of(path, [](const fs::path& part) { return part == ".."; });
}

std::string stopped_text(const SshRun& run, const Stopped& stopped) {
  if (stopped.silent) {
    return fmt::format("{} was silent for {} s, so it was stopped there", run.label,
                       seconds_text(run.config.silent_after_s));
  }
  return fmt::format("{} was stopped", run.label);
}

UnitOutcome outcome_of(const SshRun& run, StepResult<UnitOutcome> result) {
  if (result) {
    // The scheduler ends the whole bake on a refusal. A refusal from one remote machine is turned
    // into a failure here, so the unit can be tried again, elsewhere if another executor takes its
    // stage.
    if (result->kind == UnitOutcome::Kind::Refused) return UnitOutcome::failed(std::move(result->text));
    return std::move(*result);
  }
  if (auto* stopped = std::get_if<Stopped>(&result.error())) return UnitOutcome::failed(stopped_text(run, *stopped));
  return UnitOutcome::failed(std::move(std::get<std::string>(result.error())));
}

StepFailure error_text(std::string text) { return StepFailure(std::in_place_type<std::string>, std::move(text)); }

std::string random_digits() {
  try {
    std::random_device device;
    return std::to_string(device());
  } catch (...) {
    // random_device may throw when the system has no source to offer; the steady clock's count
    // then takes its place in the tag.
    return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

std::string next_run_tag() {
  // Shared by all threads of the process, so two units started at the same moment still get
  // different tags. The process id and the random part tell apart runs of different processes and
  // machines that work on the same store.
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1);
  return fmt::format("{}-{}-{}", ::getpid(), n, random_digits());
}

// Starts `command` with only its standard error piped; the collector reads it.
struct OneStep {
  Process process;
  ReaderThread<std::string> err;
};

expected<OneStep, std::string> start_with_stderr(const SshRun& run, Command command, std::string_view what) {
  command.err = Stdio::pipe();
  auto process = Process::spawn(command);
  if (!process) return unexpected(fmt::format("{}: {}: {}", run.label, what, ssh_os_text(process.error().code)));
  OneStep step{std::move(*process), {}};
  // Reading starts right away, before anyone waits for the process, because a child that fills the
  // pipe with nobody reading would block and never end.
  step.err = read_pipe_bytes(step.process.take_stderr(), PipeForm::bytes);
  return step;
}

// One process waited for without a clock; success, stopped or the failure.
StepResult<void> finish_step(const SshRun& run, OneStep& step, std::string_view step_name) {
  // With no activity clock the silence limit does not apply: a long transfer prints nothing and
  // must not be stopped for it. The stop flag still works.
  Process* processes[] = {&step.process};
  auto statuses = wait_for_children(run, processes);
  if (!statuses) return unexpected(StepFailure(statuses.error()));
  // Collected after the process has ended, when its pipe closes and the reader can finish.
  const std::string err = joined(step.err);
  if (!statuses->front().success()) return unexpected(error_text(ssh_step_failed(run, step_name, statuses->front(), err)));
  return {};
}

// Step 1a: every footage part the remote machine lacks, one connection each.
StepResult<void> send_footage(const SshRun& run) {
  std::vector<std::string> remote;
  for (std::size_t i = 0; i < run.parts.size(); ++i) remote.push_back(remote_footage_path(run, i));
  auto present = list_remote_store(run, remote);
  if (!present) return unexpected(present.error());
  for (std::size_t i = 0; i < run.parts.size(); ++i) {
    // The remote path contains the part's digest, so a file found there is taken to have the same
    // content and is not sent again.
    if ((*present)[i]) continue;
    const fs::path& local = run.parts[i].first;
    const std::string shown = wire::display_path(local);
    auto reading_failed = [&](const std::error_code& ec) {
      return unexpected(error_text(fmt::format("{}: reading {}: {}", run.label, shown, ssh_os_text(ec))));
    };
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(local, ec);
    if (ec) return reading_failed(ec);
    // Sent under a temporary name next to its final place and renamed at the end, so a transfer
    // that breaks off leaves nothing that a later run would take for the finished file.
    const std::string temporary = remote[i] + ".sending-" + run.run_tag;
    const std::size_t slash = remote[i].rfind('/');
    // A relative path without a slash lies in the remote working folder.
    const std::string folder = slash == std::string::npos ? "." : remote[i].substr(0, slash);
    const std::string script = send_footage_script(temporary, folder, size, remote[i]);
    runtime::print_line(
        fmt::format("{}: sending {} ({:.1f} MB)", run.config.name, shown, static_cast<double>(size) / 1e6));
    // The descriptor becomes the standard input of ssh and closes at the end of this round, after
    // finish_step has waited for the process.
    const runtime::OwnedFd file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return reading_failed(std::error_code(errno, std::system_category()));
    Command command = ssh_command(run.config, script);
    command.in = Stdio::descriptor(file.get());
    command.out = Stdio::empty();
    auto step = start_with_stderr(run, std::move(command), "ssh");
    if (!step) return unexpected(error_text(std::move(step.error())));
    if (auto sent = finish_step(run, *step, fmt::format("sending {}", shown)); !sent) return sent;
  }
  return {};
}

// Step 1b: the proxy's store name, made here by the first run that needs it.
StepResult<std::string> make_proxy(const SshRun& run, const ProxyJob& job) {
  // Held while the proxy is being made, so a second run that needs it waits here and then finds
  // the name instead of making it again.
  std::lock_guard lock(job.slot->mutex);
  if (!job.slot->name.empty()) return job.slot->name;
  runtime::print_line(fmt::format("{}: making the reconstruction proxy here", run.config.name));
  std::vector<std::string> args{wire::display_path(run.store / run.unit.manifest), "--store",
                                wire::display_path(run.store)};
  std::vector<fs::path> locals;
  for (const auto& part : run.parts) locals.push_back(part.first);
  for (std::string& arg : footage_args(locals)) args.push_back(std::move(arg));
  args.insert(args.end(), job.heavy_args.begin(), job.heavy_args.end());
  Command command = framekiln_command(job.framekiln, "proxy", args);
  command.in = Stdio::empty();
  command.out = Stdio::pipe();
  command.err = Stdio::pipe();
  auto process = Process::spawn(command);
  if (!process) {
    return unexpected(error_text(fmt::format("{}: framekiln proxy: {}", run.label, ssh_os_text(process.error().code))));
  }
  ReaderThread<std::string> out = read_pipe_bytes(process->take_stdout(), PipeForm::text);
  // Standard error goes through the unit output reader, while standard output is kept whole,
  // because its last line carries the result.
  ReaderThread<std::string> err = read_unit_output(process->take_stderr(), "");
  Process* processes[] = {&*process};
  auto statuses = wait_for_children(run, processes);
  if (!statuses) return unexpected(StepFailure(statuses.error()));
  const std::string out_text = joined(out);
  const std::string err_text = joined(err);
  if (!statuses->front().success()) {
    return unexpected(
        error_text(ssh_step_failed(run, "making the reconstruction proxy", statuses->front(), err_text)));
  }
  const std::string name(wire::trim_white_space(last_output_line(out_text, "")));
  // The name goes into a tar of the store: it must lie inside it.
  if (!name.starts_with("proxy/") || !footage::is_plain_plan_path(name) || !exists_locally(run.store / name)) {
    return unexpected(error_text(fmt::format("{}: {} named no proxy in the store: {}", run.label,
                                             "making the reconstruction proxy", wire::debug_text(name))));
  }
  // Set only after the checks have passed; after a failure the slot stays empty and the next run
  // tries again.
  job.slot->name = name;
  return name;
}

// Which of the store items the remote store has.
StepResult<std::vector<bool>> list_remote_items(const SshRun& run, const std::vector<std::string>& names) {
  std::vector<std::string> remote;
  for (const std::string& name : names) remote.push_back(remote_store_path(run.config, name));
  return list_remote_store(run, remote);
}

// Step 2: the store items the unit needs and the remote store lacks.
StepResult<void> send_inputs(const SshRun& run, const std::string& proxy) {
  std::vector<std::string> kept;
  auto keep = [&](const std::string& name) {
    // A name the local store lacks is dropped without an error, as there is nothing to send.
    if (exists_locally(run.store / name)) kept.push_back(name);
  };
  keep(run.unit.manifest);
  for (const std::string& input : run.unit.inputs) keep(input);
  if (!proxy.empty()) keep(proxy);
  auto present = list_remote_items(run, kept);
  if (!present) return unexpected(present.error());
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!(*present)[i]) missing.push_back(kept[i]);
  }
  // When everything is already there, the marker, the tar and the connection are all spared.
  if (missing.empty()) return {};
  runtime::print_line(
      fmt::format("{}: sending {} for {}", run.config.name, counted(missing.size(), "input"), run.unit.what));
  // An empty file that goes into the tar as its last entry. If it arrives, everything before it
  // arrived too; the receiving script checks for it before it moves anything into the store.
  const std::string marker_name = ".sending-" + run.run_tag;
  const fs::path marker = run.store / marker_name;
  {
    std::ofstream file(marker, std::ios::binary | std::ios::trunc);
    if (!file) {
      return unexpected(error_text(fmt::format("{}: {}: {}", run.label, wire::display_path(marker),
                                               runtime::os_error_text(errno))));
    }
  }
  Command producer;
  producer.program = "tar";
  producer.args = {"--no-xattrs", "-cf", "-", "-C", wire::display_path(run.store)};
  producer.args.insert(producer.args.end(), missing.begin(), missing.end());
  producer.args.push_back(marker_name);
  // Keeps the tar of macOS from adding "._" companion files to the archive.
  producer.env.emplace_back("COPYFILE_DISABLE", "1");
  producer.in = Stdio::empty();
  Command consumer = ssh_command(run.config, receive_inputs_script(run.config, run.run_tag, missing));
  auto sent = run_ssh_pipeline(run, std::move(producer), std::move(consumer), "sending the inputs");
  std::error_code ignored;
  // Removed whether or not the transfer worked. The result of the transfer is what counts, so an
  // error here is ignored.
  fs::remove(marker, ignored);
  return sent;
}

// Step 3: the unit itself, under the remote watchdog.
StepResult<UnitOutcome> run_remote_unit(const SshRun& run, const std::string& proxy) {
  Command command = ssh_command(run.config, remote_unit_script(run, proxy));
  command.in = Stdio::pipe();
  command.out = Stdio::pipe();
  command.err = Stdio::pipe();
  auto process = Process::spawn(command);
  if (!process) return unexpected(error_text(fmt::format("{}: ssh: {}", run.label, ssh_os_text(process.error().code))));
  // Never written: while it is open the remote watchdog waits.
  runtime::OwnedFd held_open = process->take_stdin();
  // Shared by both readers, so output on either stream counts as a sign of life for the silence
  // limit.
  auto activity = std::make_shared<ActivityClock>(*run.clock);
  const std::string prefix = run.config.name + ": ";
  ReaderThread<std::string> out = read_unit_output(process->take_stdout(), prefix, activity);
  ReaderThread<std::string> err = read_unit_output(process->take_stderr(), prefix, activity);
  Process* processes[] = {&*process};
  auto statuses = wait_for_children(run, processes, activity.get());
  held_open.reset();
  const std::string out_text = joined(out);
  const std::string err_text = joined(err);
  if (!statuses) {
    if (statuses.error().silent) {
      runtime::print_line(fmt::format("{}: {} silent for {} s: stopping it", run.config.name, run.unit.what,
                                      seconds_text(run.config.silent_after_s)));
    }
    // Ending the local ssh does not by itself prove that the remote processes are gone, so a
    // second connection kills their process group through the pid file. It has no pipes, and its
    // own result is ignored because the unit is already being given up.
    Command kill = ssh_command(run.config, kill_unit_script(run));
    kill.in = Stdio::empty();
    kill.out = Stdio::empty();
    kill.err = Stdio::empty();
    if (auto killer = Process::spawn(kill)) (void)killer->wait();
    return unexpected(StepFailure(statuses.error()));
  }
  UnitOutcome outcome = unit_outcome_message(run.label, statuses->front(), out_text, err_text);
  // Everything but a finished unit becomes a failure, including a refusal, so the scheduler can
  // try it again.
  if (outcome.kind != UnitOutcome::Kind::Done) return UnitOutcome::failed(std::move(outcome.text));
  return outcome;
}

// Puts one fetched item into the store, unless the store has it by now.
StepResult<void> place(const SshRun& run, const fs::path& fetching, const std::string& item) {
  const fs::path target = run.store / item;
  // What is already in the store wins; the fetched copy is left for the caller to delete with its
  // folder.
  if (exists_locally(target)) return {};
  const fs::path fetched = fetching / item;
  // Checked before the rename, so a symbolic link or special file from the remote tar never gets
  // into the store.
  if (!plain_item(fetched)) {
    return unexpected(error_text(fmt::format("{}: placing {}: not a plain file or folder", run.label, item)));
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) {
    return unexpected(
        error_text(fmt::format("{}: {}: {}", run.label, wire::display_path(target.parent_path()), ssh_os_text(ec))));
  }
  fs::rename(fetched, target, ec);
  // Another run may have placed the same item between the check above and the rename. If the
  // target exists now, the failed rename does not matter.
  if (ec && !exists_locally(target)) {
    return unexpected(error_text(fmt::format("{}: placing {}: {}", run.label, item, ssh_os_text(ec))));
  }
  return {};
}

StepResult<void> fetch_into(const SshRun& run, const fs::path& fetching, const std::vector<std::string>& items) {
  Command producer = ssh_command(run.config, send_outputs_script(run.config, run.run_tag, items));
  Command consumer;
  consumer.program = "tar";
  consumer.args = {"-xf", "-", "-C", wire::display_path(fetching)};
  if (auto fetched = run_ssh_pipeline(run, std::move(producer), std::move(consumer), "bringing back the outputs");
      !fetched) {
    return fetched;
  }
  // The sender packs this marker last, so its absence means that the stream ended early even if
  // both processes reported success. Nothing has been placed in the store at this point.
  if (!exists_locally(fetching / (".sending-" + run.run_tag))) {
    return unexpected(error_text(fmt::format("{}: the outputs came back cut short", run.label)));
  }
  for (const std::string& item : items) {
    if (auto placed = place(run, fetching, item); !placed) return placed;
  }
  return {};
}

// Step 4: the outputs, the record and any inputs the store lacks.
StepResult<UnitOutcome> fetch_outputs(const SshRun& run) {
  std::vector<std::string> kept;
  auto keep = [&](const std::string& name) {
    // The reverse of sending: only what the local store lacks is asked for.
    if (!exists_locally(run.store / name)) kept.push_back(name);
  };
  for (const std::string& output : run.unit.outputs) keep(output);
  for (const std::string& input : run.unit.inputs) keep(input);
  keep(footage::unit_record_path(run.unit.key));
  auto present = list_remote_items(run, kept);
  if (!present) return unexpected(present.error());
  std::vector<std::string> fetch;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if ((*present)[i]) {
      fetch.push_back(kept[i]);
    } else if (std::ranges::find(run.unit.outputs, kept[i]) != run.unit.outputs.end()) {
      // An output that exists neither here nor there fails the unit even though it ended well. A
      // missing input or record is simply not fetched.
      return unexpected(error_text(fmt::format("{} ended without writing {} there", run.label, kept[i])));
    }
  }
  if (fetch.empty()) return UnitOutcome::done();
  runtime::print_line(fmt::format("{}: bringing back {} of {}", run.config.name, counted(fetch.size(), "output"),
                                  run.unit.what));
  // Lies inside the store so that placing an item is a rename within one folder tree; the run tag
  // keeps it apart from other fetches.
  const fs::path fetching = run.store / (".fetching-" + run.run_tag);
  std::error_code ec;
  fs::create_directories(fetching, ec);
  if (ec) return unexpected(error_text(fmt::format("{}: {}: {}", run.label, wire::display_path(fetching), ssh_os_text(ec))));
  auto fetched = fetch_into(run, fetching, fetch);
  // Cleared after success and failure alike, before the result is looked at, so no partly unpacked
  // items stay behind.
  fs::remove_all(fetching, ec);
  if (!fetched) return unexpected(fetched.error());
  return UnitOutcome::done();
}

// The outcome slot and the stop flag, shared by the handle and the run thread.
struct SharedRun {
  std::mutex mutex;
  std::optional<UnitOutcome> outcome;
  // The run holds the same flag, so raising it here is seen by the waiting loops in the run's
  // thread.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

void run_thread(const std::shared_ptr<SharedRun>& shared, const SshRun& run, const SshExecutor::UnitRunner& runner) {
  std::string name = "ssh " + run.config.name;
  // Linux takes at most 15 bytes for a thread name and rejects a longer one, so the name is cut;
  // "ssh " leaves 11 bytes for the configured name.
  name.resize(std::min<std::size_t>(name.size(), 15));
  (void)::pthread_setname_np(::pthread_self(), name.c_str());
  UnitOutcome outcome;
  // A run that breaks still ends with an outcome: the scheduler sees only the slot.
  try {
    outcome = outcome_of(run, runner(run));
  } catch (const std::exception& e) {
    outcome = UnitOutcome::failed(fmt::format("{}: {}", run.label, e.what()));
  } catch (...) {
    outcome = UnitOutcome::failed(fmt::format("{}: the run ended abnormally", run.label));
  }
  std::lock_guard lock(shared->mutex);
  shared->outcome = std::move(outcome);
}

// The handle the scheduler holds for one remote unit. It owns the thread, and since destroying it
// stops and joins, the thread cannot outlive the handle.
class SshUnit final : public RunningUnit {
 public:
  SshUnit(std::shared_ptr<SharedRun> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  ~SshUnit() override { stop(); }

  std::optional<UnitOutcome> poll() override {
    std::lock_guard lock(shared_->mutex);
    // Takes the outcome out of the slot, so it is handed over once; later calls find the slot
    // empty, as they do while the unit is still running.
    return std::exchange(shared_->outcome, std::nullopt);
  }

  void stop() override {
    shared_->stop->store(true);
    // Waits until the run has noticed the flag and cleaned up, including the remote kill. A second
    // call, such as the one from the destructor, finds nothing left to join.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<SharedRun> shared_;
  std::thread thread_;
};

}  // namespace

Command ssh_command(const SshConfig& config, std::string_view script) {
  Command command;
  command.program = "ssh";
  command.args = config.ssh_options;
  // These follow the configured options, and ssh uses the first value it gets for an option, so
  // the configuration can override them. BatchMode makes ssh fail instead of asking for a password
  // nobody would type; the last two drop a dead connection after about 4 x 15 = 60 s.
  for (const char* fixed : {"-o", "BatchMode=yes", "-o", "ConnectTimeout=15", "-o", "ServerAliveInterval=15", "-o",
                            "ServerAliveCountMax=4"}) {
    command.args.emplace_back(fixed);
  }
  command.args.push_back(config.host);
  // The login shell on the other side may not be a POSIX shell, so it only has to pass one quoted
  // word to sh. With exec, sh takes over its process id.
  command.args.push_back("exec sh -c " + shell_quote(script));
  return command;
}

// Wraps the text in single quotes, where the shell expands nothing. A single quote inside closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// A quoted tilde would not be expanded, so a leading one is replaced by the HOME variable in
// double quotes and the rest is quoted as usual: ~/my bake becomes "$HOME"'/my bake'. A form such
// as ~name/x is taken literally.
std::string remote_home_path(std::string_view path) {
  constexpr std::string_view home = "\"$HOME\"";
  if (path == "~") return std::string(home);
  if (path.starts_with("~/")) return std::string(home) + shell_quote(path.substr(1));
  return shell_quote(path);
}

// Drops trailing slashes, as callers append "/store" and the like: "~/bake//" gives "~/bake", and
// "/" gives an empty root, so the store is "/store".
std::string remote_root(const SshConfig& config) {
  std::string_view work = config.work;
  while (work.ends_with('/')) work.remove_suffix(1);
  return std::string(work);
}

std::string remote_store_path(const SshConfig& config, std::string_view name) {
  return fmt::format("{}/store/{}", remote_root(config), name);
}

// Parts with the same file name stay apart through the digest folder, and the original name is
// kept below it. An index past the parts throws.
std::string remote_footage_path(const SshRun& run, std::size_t index) {
  const auto& [local, digest] = run.parts.at(index);
  return fmt::format("{}/footage/{}/{}", remote_root(run.config), digest, wire::display_path(local.filename()));
}

std::string remote_exists_script(std::span<const std::string> paths) {
  std::string script;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Prints the index and not the path, so no file name can confuse the parser. The if form also
    // matters: a missing last path still leaves the exit status at 0, which finish_step requires.
    script += fmt::format("if [ -e {} ]; then echo {}; fi\n", remote_home_path(paths[i]), i);
  }
  return script;
}

// Reads the indexes that remote_exists_script prints. Other lines, such as a greeting from the
// login shell, are skipped, and so is a number that is too large. For a count of 3, "Welcome", "0"
// and "2" give true, false, true.
std::vector<bool> present_paths(std::string_view out, std::size_t count) {
  std::vector<bool> present(count, false);
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    std::string_view line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
    line = wire::trim_white_space(line);
    if (line.starts_with('+')) line.remove_prefix(1);
    if (line.empty() || !std::ranges::all_of(line, [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::uint64_t index = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), index);
    if (ec == std::errc{} && ptr == line.data() + line.size() && index < count) present[index] = true;
  }
  return present;
}

std::string send_footage_script(std::string_view temporary, std::string_view folder, std::uintmax_t size,
                                std::string_view path) {
  // cat cannot tell a broken connection from the end of the file, so the byte count is compared
  // before the rename; set -e turns a mismatch into a failure, and the trap deletes the temporary
  // file. The arithmetic around wc strips the blanks that some versions print before the number.
  return fmt::format(
      "set -e\n"
      "t={0}\n"
      "trap 'rm -f \"$t\"' EXIT\n"
      "mkdir -p {1}\n"
      "cat > \"$t\"\n"
      "[ $(($(wc -c < \"$t\"))) -eq {2} ]\n"
      "mv \"$t\" {3}\n",
      remote_home_path(temporary), remote_home_path(folder), size, remote_home_path(path));
}

std::string receive_inputs_script(const SshConfig& config, std::string_view run_tag,
                                  std::span<const std::string> items) {
  const std::string root = remote_root(config);
  // Unpacks into a folder of its own and looks for the marker before the store is touched. A
  // stream that was cut short therefore ends the script through set -e, and the trap removes the
  // folder.
  std::string script = fmt::format(
      "set -e\n"
      "i={0}\n"
      "trap 'rm -rf \"$i\"' EXIT\n"
      "mkdir -p \"$i\"\n"
      "tar -xf - -C \"$i\"\n"
      "[ -e \"$i\"/{1} ]\n"
      "cd {2}\n",
      remote_home_path(fmt::format("{}/store/.incoming-{}", root, run_tag)), fmt::format(".sending-{}", run_tag),
      remote_home_path(root + "/store"));
  // An item that is there by now, perhaps from another run, is left as it is, and the unpacked
  // copy goes away with the folder.
  for (const std::string& item : items) {
    script += fmt::format(
        "mkdir -p \"$(dirname {0})\"\n"
        "[ -e {0} ] || mv \"$i\"/{0} {0}\n",
        shell_quote(item));
  }
  return script;
}

std::string remote_unit_script(const SshRun& run, std::string_view proxy) {
  const SshConfig& config = run.config;
  const std::string root = remote_root(config);
  std::vector<std::string> words;
  for (const std::string& word : config.framekiln) words.push_back(shell_quote(word));
  words.emplace_back("unit");
  words.push_back(remote_home_path(remote_store_path(config, run.unit.manifest)));
  words.emplace_back("--store");
  words.push_back(remote_home_path(root + "/store"));
  // A unit gets either the footage or the proxy made from it, never both; with a proxy the footage
  // was not sent.
  if (proxy.empty()) {
    words.emplace_back("--footage");
    for (std::size_t i = 0; i < run.parts.size(); ++i) words.push_back(remote_home_path(remote_footage_path(run, i)));
  } else {
    words.emplace_back("--proxy");
    words.push_back(remote_home_path(remote_store_path(config, proxy)));
  }
  for (const std::string& arg : config.args) words.push_back(shell_quote(arg));
  // Joined with && so that the unit does not run in the wrong folder when the change of folder
  // fails.
  const std::string prefix = config.workdir ? fmt::format("cd {} && ", remote_home_path(*config.workdir)) : "";
  // "kill -s KILL --" rather than "kill -9 --": dash's kill takes no "--"
  // after a signal number, and Debian's sh is dash.
  const std::string export_line = config.cpus ? fmt::format("export FRAMEKILN_CPUS={}\n", *config.cpus) : "";
  // Descriptor 3 keeps the ssh input for the watchdog, since sh gives background commands an empty
  // input. The watchdog reads until that input closes, which happens when the local side goes
  // away, and then kills the whole process group. Its output is discarded so that it does not hold
  // the ssh pipes open. The unit runs in the background too, so that wait can return its status;
  // that status is saved before the watchdog is ended and the pid file removed, then used as the
  // exit status.
  return fmt::format(
      "exec 3<&0\n"
      "mkdir -p {0} && echo $$ > {1} && rm -f {2} || exit 1\n"
      "{{ while read -r _; do :; done; kill -s KILL -- -$$; }} <&3 >/dev/null 2>&1 &\n"
      "w=$!\n"
      "exec 3<&-\n"
      "{3}{4}{5} </dev/null &\n"
      "wait $!\n"
      "s=$?\n"
      "kill $w 2>/dev/null\n"
      "rm -f {1}\n"
      "exit $s\n",
      remote_home_path(root + "/running"),
      remote_home_path(fmt::format("{}/running/{}-{}.pid", root, run.unit.key, run.run_tag)),
      remote_home_path(remote_store_path(config, footage::unit_record_path(run.unit.key))), export_line, prefix,
      fmt::join(words, " "));
}

std::string kill_unit_script(const SshRun& run) {
  const std::string pid_file =
      remote_home_path(fmt::format("{}/running/{}-{}.pid", remote_root(run.config), run.unit.key, run.run_tag));
  // The minus before the number addresses the whole process group. The pid file carries the unit
  // key and run tag, so only this run is hit. If the unit has already ended, the file is gone, cat
  // fails and no kill is sent.
  return fmt::format(
      "p=$(cat {0} 2>/dev/null) && kill -s KILL -- -\"$p\"\n"
      "rm -f {0}\n",
      pid_file);
}

std::string send_outputs_script(const SshConfig& config, std::string_view run_tag,
                                std::span<const std::string> items) {
  std::vector<std::string> quoted;
  for (const std::string& item : items) quoted.push_back(shell_quote(item));
  // The marker is created first but packed last, so that it proves to fetch_into that the items
  // before it arrived. The status of tar is saved, as the rm that follows would otherwise replace
  // it.
  return fmt::format(
      "cd {0} || exit 1\n"
      ": > {1}\n"
      "COPYFILE_DISABLE=1 tar -cf - {2} {1}\n"
      "s=$?\n"
      "rm -f {1}\n"
      "exit $s\n",
      remote_home_path(remote_root(config) + "/store"), fmt::format(".sending-{}", run_tag), fmt::join(quoted, " "));
}

// Waits for all the processes and returns their statuses in the order given. A raised stop flag,
// or silence past the limit when a clock is passed, kills and reaps them all and returns which of
// the two it was.
expected<std::vector<ExitStatus>, Stopped> wait_for_children(const SshRun& run,
                                                             std::span<Process* const> processes,
                                                             const ActivityClock* clock) {
  const auto limit = silence_limit(run.config.silent_after_s);
  std::vector<std::optional<ExitStatus>> ended(processes.size());
  auto stop_all = [&] {
    for (Process* process : processes) {
      (void)process->kill();
      (void)process->wait();
    }
  };
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < processes.size(); ++i) {
      if (ended[i]) continue;
      auto looked = processes[i]->try_wait();
      if (looked && *looked) {
        ended[i] = **looked;
      } else if (!looked) {
        // If asking without blocking fails, a blocking wait is tried for this process.
        if (auto waited = processes[i]->wait()) ended[i] = *waited;
      }
      all = all && ended[i].has_value();
    }
    // Looked at before the stop flag, so processes that have all ended report their statuses even
    // if a stop was asked for meanwhile.
    if (all) {
      std::vector<ExitStatus> statuses;
      for (const auto& status : ended) statuses.push_back(*status);
      return statuses;
    }
    if (run.stop->load()) {
      stop_all();
      return unexpected(Stopped{false});
    }
    if (clock != nullptr && run.clock->now() - clock->last() > limit) {
      stop_all();
      return unexpected(Stopped{true});
    }
    run.clock->sleep_for(round_span);
  }
}

StepResult<void> run_ssh_pipeline(const SshRun& run, Command producer, Command consumer, std::string_view step) {
  producer.out = Stdio::pipe();
  auto first = start_with_stderr(run, std::move(producer), step);
  if (!first) return unexpected(error_text(std::move(first.error())));
  runtime::OwnedFd between = first->process.take_stdout();
  // Lends the read end to the consumer, so the descriptor must stay open until that process has
  // been started.
  consumer.in = Stdio::descriptor(between.get());
  consumer.out = Stdio::empty();
  auto second = start_with_stderr(run, std::move(consumer), step);
  // Only the two children hold the pipe now, so either end sees the other go.
  between.reset();
  if (!second) {
    // With no consumer nobody would read the pipe, so the producer is ended and reaped before the
    // error goes back.
    first->process.kill_and_reap();
    return unexpected(error_text(std::move(second.error())));
  }
  Process* processes[] = {&first->process, &second->process};
  auto statuses = wait_for_children(run, processes);
  if (!statuses) return unexpected(StepFailure(statuses.error()));
  // When both sides failed, the producer's error is the one reported.
  if (!(*statuses)[0].success()) {
    return unexpected(error_text(ssh_step_failed(run, step, (*statuses)[0], joined(first->err))));
  }
  if (!(*statuses)[1].success()) {
    return unexpected(error_text(ssh_step_failed(run, step, (*statuses)[1], joined(second->err))));
  }
  return {};
}

StepResult<std::vector<bool>> list_remote_store(const SshRun& run, std::span<const std::string> paths) {
  // Nothing to ask, so no connection is made.
  if (paths.empty()) return std::vector<bool>{};
  Command command = ssh_command(run.config, remote_exists_script(paths));
  command.in = Stdio::empty();
  command.out = Stdio::pipe();
  auto step = start_with_stderr(run, std::move(command), "ssh");
  if (!step) return unexpected(error_text(std::move(step.error())));
  // Started before waiting, so a long list of indexes cannot fill the pipe and block the remote
  // script.
  ReaderThread<std::string> out = read_pipe_bytes(step->process.take_stdout(), PipeForm::bytes);
  if (auto asked = finish_step(run, *step, "looking for what is there"); !asked) return unexpected(asked.error());
  return present_paths(joined(out), paths.size());
}

// Only the last line of the standard error makes it into the message, which keeps it to one line.
std::string ssh_step_failed(const SshRun& run, std::string_view step, const ExitStatus& status,
                            std::string_view err) {
  return fmt::format("{}: {} failed ({}): {}", run.label, step, status.text(), last_output_line("", err));
}

std::string seconds_text(double seconds) {
  // Fixed notation writes the largest double with 309 digits and the smallest with over 320
  // characters, so 400 hold them all. The shortest exact form is used: 90.0 gives "90" and 2.5
  // gives "2.5".
  char digits[400];
  const auto end = std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed).ptr;
  return std::string(digits, end);
}

// The steps depend on each other: the unit can only start once footage or proxy and inputs are
// there, and outputs exist only after it ends. The first failure ends the run; a later attempt
// skips what has already reached the remote store.
StepResult<UnitOutcome> run_unit_over_ssh(const SshRun& run) {
  std::string proxy;
  if (run.proxy) {
    auto made = make_proxy(run, *run.proxy);
    if (!made) return unexpected(made.error());
    proxy = std::move(*made);
  } else if (auto sent = send_footage(run); !sent) {
    return unexpected(sent.error());
  }
  if (auto sent = send_inputs(run, proxy); !sent) return unexpected(sent.error());
  auto outcome = run_remote_unit(run, proxy);
  if (!outcome || outcome->kind != UnitOutcome::Kind::Done) return outcome;
  return fetch_outputs(run);
}

SshExecutor::SshExecutor(SshConfig record, const BakeConfig& config, std::filesystem::path store,
                         std::span<const std::filesystem::path> footage, std::span<const std::string> digests)
    : record_(std::move(record)),
      store_(std::move(store)),
      framekiln_(framekiln_of(config)),
      heavy_args_(config.heavy_args) {
  // Footage and digests are paired by position. A part without a digest has no remote path, so
  // anything beyond the shorter list is left out.
  const std::size_t pairs = std::min(footage.size(), digests.size());
  parts_.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) parts_.emplace_back(footage[i], digests[i]);
}

bool SshExecutor::takes(footage::BakeStage stage) const {
  return std::ranges::find(record_.takes, stage) != record_.takes.end();
}

// Returns as soon as the thread runs; later trouble arrives through poll as an outcome. An error
// returned from here weighs more, since the scheduler ends the whole bake on it without a retry.
expected<std::unique_ptr<RunningUnit>, std::string> SshExecutor::start(const footage::WorkUnit& unit) {
  auto shared = std::make_shared<SharedRun>();
  SshRun run{.config = record_,
             .store = store_,
             .parts = parts_,
             .unit = unit,
             .label = fmt::format("{} on {}", unit_label(unit), record_.name),
             .run_tag = {},
             .proxy = std::nullopt,
             .stop = shared->stop};
  // Whatever the plan check let through, the remote store is only ever
  // reached below its own folder.
  if (!inside_store(unit.manifest)) {
    return unexpected(fmt::format("{}: its manifest {} is not a path inside the store, which a unit run over SSH needs",
                                  run.label, unit.manifest));
  }
  // Only the reconstruct stage uses the proxy, and only if configured; in other cases
  // run_unit_over_ssh sends the footage.
  if (record_.reconstruction_proxy && unit.kind == footage::BakeStage::reconstruct) {
    run.proxy = ProxyJob{framekiln_, heavy_args_, proxy_};
  }
  // A new tag for every start, so a retry does not run into temporary files or a pid file left by
  // the attempt before it.
  run.run_tag = next_run_tag();
  try {
    // The runner is copied into the thread along with the run, so the thread does not reach back
    // into the executor for it.
    std::thread thread([shared, run = std::move(run), runner = runner_] { run_thread(shared, run, runner); });
    return std::make_unique<SshUnit>(std::move(shared), std::move(thread));
  } catch (const std::system_error& e) {
    return unexpected(fmt::format("could not start a unit on {}: {}", record_.name, runtime::os_error_text(e.code())));
  }
}

}  // namespace kestrun::footage_bake
