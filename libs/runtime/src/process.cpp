// Child processes over posix_spawn: the exec failure comes back as the
// spawn's own error, and the child starts with default signal handling and
// no inherited descriptors beyond the three standard ones.
#include "kestrun/runtime/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

extern char** environ;

namespace kestrun::runtime {

namespace {

// Takes an errno value, or the code that the posix_spawn family returns directly in place of
// setting errno.
std::error_code system_error(int code) { return {code, std::system_category()}; }

// Linux's names of the classic signals; the real-time ones go without.
const char* signal_name(int signal) {
  // The position is the signal's number, so the order must stay as it is: entry 9 is SIGKILL,
  // entry 31 is SIGSYS. Number 0 is no signal and holds null.
  static constexpr const char* names[] = {
      nullptr,   "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",  "SIGTRAP", "SIGABRT", "SIGBUS",
      "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM",
      "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU", "SIGURG",
      "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO", "SIGPWR",  "SIGSYS"};
  if (signal < 1 || signal > 31) return nullptr;
  return names[signal];
}

// Signal 9 gives "9 (SIGKILL)"; 34 lies outside the table and gives just "34".
std::string signal_text(int signal) {
  const char* name = signal_name(signal);
  return name == nullptr ? fmt::format("{}", signal) : fmt::format("{} ({})", signal, name);
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Our environment with the command's variables set over it.
expected<std::vector<std::string>, int> child_environment(
    const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> entries;
  // Entries travel as NUL-terminated "name=value" text. A '=' in a name would move the split point
  // and a NUL would cut the entry off, so both are refused before anything is built. A '=' in a
  // value is fine.
  for (const auto& [name, value] : added) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return unexpected(EINVAL);
    }
  }
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Without a '=' the find gives npos and the whole entry counts as the name. Whole names are
    // compared, so setting PATH leaves PATHX alone.
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& change : added) replaced = replaced || change.first == name;
    if (!replaced) entries.emplace_back(text);
  }
  // A name given twice: the later value holds.
  for (std::size_t i = 0; i < added.size(); ++i) {
    // For A=1, B=2, A=3 the first A finds a later one and is skipped, which leaves B=2 and A=3.
    bool later = false;
    for (std::size_t j = i + 1; j < added.size(); ++j) later = later || added[j].first == added[i].first;
    if (!later) entries.push_back(added[i].first + "=" + added[i].second);
  }
  return entries;
}

// Owns the spawn attributes and file actions for the length of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  // Set only after the matching init succeeded, so that the destructor never destroys an object
  // that was not initialised when prepare() returned early.
  bool actions_ready = false;
  bool attributes_ready = false;

  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }

  // Must succeed before actions are added. Returns 0 or an error number, as the calls it makes do.
  int prepare(bool own_group) {
    if (int e = posix_spawn_file_actions_init(&actions); e != 0) return e;
    actions_ready = true;
    if (int e = posix_spawnattr_init(&attributes); e != 0) return e;
    attributes_ready = true;
    // Our ignored SIGPIPE and blocked signals are not the child's business.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int e = posix_spawnattr_setsigdefault(&attributes, &all); e != 0) return e;
    if (int e = posix_spawnattr_setsigmask(&attributes, &none); e != 0) return e;
    // The values set above count for nothing until their flags are set as well.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group) {
      // Group 0 means a new group whose id is the child's own pid; kill_group() relies on that
      // when it passes pid_ to killpg.
      if (int e = posix_spawnattr_setpgroup(&attributes, 0); e != 0) return e;
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    return posix_spawnattr_setflags(&attributes, flags);
  }

  // Sockets and files of ours without close-on-exec (a held port among
  // them) must not live on in the child: the last action.
  int close_the_rest() { return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1); }
};

// The child's side of one standard stream; a pipe's ends are kept until the
// spawn is done, ours then goes to the guard.
struct StreamSetup {
  OwnedFd ours;
  // The child's end has to stay open here until the spawn has run its dup2.
  OwnedFd theirs;

  // Records what the child does to descriptor `target` and returns 0 or an error number. Nothing
  // happens to our own descriptors of that number; the actions run in the child, in the order they
  // were added.
  int add(SpawnSetup& setup, const Stdio& stdio, int target) {
    switch (stdio.kind) {
      case Stdio::Kind::Inherit: return 0;
      case Stdio::Kind::Empty:
        return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
      case Stdio::Kind::Descriptor:
        // A negative descriptor is reported here, before any child exists.
        if (stdio.fd < 0) return EBADF;
        return posix_spawn_file_actions_adddup2(&setup.actions, stdio.fd, target);
      case Stdio::Kind::Pipe: {
        int ends[2] = {-1, -1};
        // With O_CLOEXEC neither end leaks into a program that another thread starts meanwhile.
        // The copy that dup2 makes in the child does not carry the flag, so it survives the exec.
        if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
        // ends[0] is the reading end and ends[1] the writing end. The child reads its stdin, so
        // there we keep the writing end; for stdout and stderr it is the other way round.
        const bool reading = target == STDIN_FILENO;
        ours = OwnedFd(reading ? ends[1] : ends[0]);
        theirs = OwnedFd(reading ? ends[0] : ends[1]);
        return posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), target);
      }
    }
    // Reached only by a kind outside the enumerators above.
    return EINVAL;
  }
};

// waitid already splits the result: si_code says what happened and si_status holds the bare exit
// code or signal number, so the W* macros of from_wait_status() must not be applied here.
ExitStatus from_child_info(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return ExitStatus::exited(info.si_status);
    case CLD_KILLED: return ExitStatus::signalled(info.si_status);
    case CLD_DUMPED: return ExitStatus::signalled(info.si_status, true);
    case CLD_STOPPED:
    case CLD_TRAPPED: return ExitStatus::stopped(info.si_status);
    case CLD_CONTINUED: return ExitStatus::continued();
    default: return ExitStatus::unrecognised(info.si_status);
  }
}

}  // namespace

// Takes the packed status of waitpid. On Linux a child that exits with 3 arrives as 0x300 and
// becomes exited(3), while a plain 9 is a death by SIGKILL.
ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFEXITED(status)) return exited(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return signalled(WTERMSIG(status), WCOREDUMP(status) != 0);
  if (WIFSTOPPED(status)) return stopped(WSTOPSIG(status));
  if (WIFCONTINUED(status)) return continued();
  return unrecognised(status);
}

// A crash with a core reads "signal: 11 (SIGSEGV) (core dumped)". An unrecognised status leaves
// the switch and is shown in decimal and hex, 255 as "255 0xff".
std::string ExitStatus::text() const {
  switch (kind) {
    case Kind::Exited: return fmt::format("exit status: {}", value);
    case Kind::Signalled: return fmt::format("signal: {}{}", signal_text(value), core_dumped ? " (core dumped)" : "");
    case Kind::Stopped: return fmt::format("stopped (not terminated) by signal: {}", signal_text(value));
    case Kind::Continued: return "continued (WIFCONTINUED)";
    case Kind::Unrecognised: break;
  }
  return fmt::format("unrecognised wait status: {} {:#x}", value, static_cast<unsigned>(value));
}

expected<Process, SpawnError> Process::spawn(const std::filesystem::path& program,
                                             std::span<const std::string> args) {
  Command command;
  command.program = program;
  command.args.assign(args.begin(), args.end());
  // Output is discarded unless the caller uses the Command form; stdin keeps the default of
  // Command.
  command.out = Stdio::empty();
  command.err = Stdio::empty();
  // A bare name is the file in our folder here, as it always was.
  return start(command, false);
}

expected<Process, SpawnError> Process::spawn(const Command& command) {
  // As in a shell, "tool" is looked up along PATH, while "./tool" or "bin/tool" is taken as a
  // path.
  return start(command, command.program.native().find('/') == std::string::npos);
}

// Checks the input, builds argv and the environment, records the child's file actions and only
// then spawns. Every failure before or in the spawn comes back as a SpawnError with no Process
// made.
expected<Process, SpawnError> Process::start(const Command& command, bool search) {
  auto refuse = [](int e) { return unexpected(SpawnError{system_error(e)}); };
  const std::string& path = command.program.native();
  // A NUL cannot travel in an argument; refuse rather than cut it short.
  if (path.empty() || has_nul(path)) return refuse(path.empty() ? ENOENT : EINVAL);
  for (const auto& arg : command.args) {
    if (has_nul(arg)) return refuse(EINVAL);
  }
  if (command.folder && has_nul(command.folder->native())) return refuse(EINVAL);
  std::vector<char*> argv;
  // Two more than the arguments: the program's name in front and the closing null.
  argv.reserve(command.args.size() + 2);
  // The pointers borrow from `command`, which outlives the call. The cast only meets the signature
  // of posix_spawn, which does not write through them.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  // With no variables to set, the child gets our environment as it stands.
  char** child_env = environ;
  if (!command.env.empty()) {
    auto entries = child_environment(command.env);
    if (!entries) return refuse(entries.error());
    // envp points into these strings, so they must outlive this block and stay unchanged until the
    // spawn; `entries` itself ends with the block.
    env_entries = std::move(*entries);
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  SpawnSetup setup;
  if (int e = setup.prepare(command.own_group); e != 0) return refuse(e);
  StreamSetup in, out, err;
  if (int e = in.add(setup, command.in, STDIN_FILENO); e != 0) return refuse(e);
  if (int e = out.add(setup, command.out, STDOUT_FILENO); e != 0) return refuse(e);
  if (int e = err.add(setup, command.err, STDERR_FILENO); e != 0) return refuse(e);
  // The change of folder comes before the exec, so a relative program path with a slash is
  // resolved from the new folder.
  if (command.folder) {
    if (int e = posix_spawn_file_actions_addchdir_np(&setup.actions, command.folder->c_str()); e != 0) return refuse(e);
  }
  // Actions run in the order added. A Descriptor 7 meant for stdout must be duplicated onto 1
  // before everything from 3 upwards is closed.
  if (int e = setup.close_the_rest(); e != 0) return refuse(e);

  pid_t pid = -1;
  const int e = search ? posix_spawnp(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), child_env)
                       : posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), child_env);
  if (e != 0) return refuse(e);
  // From here the guard owns the child. Only our pipe ends move into it; the child's ends stay in
  // the StreamSetups, since a writing end kept open by us would hide the end of output from our
  // reader.
  Process child(pid, command.own_group);
  child.stdin_ = std::move(in.ours);
  child.stdout_ = std::move(out.ours);
  child.stderr_ = std::move(err.ours);
  return child;
}

// The source is left with pid -1, so its destructor has no child to kill and the pid has a single
// owner.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(std::exchange(other.own_group_, false)),
      ended_(std::exchange(other.ended_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended before its pid is overwritten; afterwards nobody could reap
    // it. The check above keeps a self-move from killing its own child.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = std::exchange(other.own_group_, false);
    ended_ = std::exchange(other.ended_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

// A child still running is killed here, so call wait() first if it should finish.
Process::~Process() { kill_and_reap(); }

// Reaps the child if it has ended and remembers the status; later calls answer from ended_, as
// waitpid can report an end just once. An empty optional means it still runs, ECHILD that this
// object holds no child.
expected<std::optional<ExitStatus>, std::error_code> Process::try_wait() {
  if (ended_) return ended_;
  if (pid_ < 0) return unexpected(system_error(ECHILD));
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return unexpected(system_error(errno));
  if (got == 0) return std::optional<ExitStatus>{};
  ended_ = ExitStatus::from_wait_status(status);
  return ended_;
}

// Reports an end without reaping. WNOWAIT keeps the child waitable and ended_ is left unset, so
// the pid stays reserved, kill_group() can still reach the rest of the group, and a later wait()
// collects the status.
expected<std::optional<ExitStatus>, std::error_code> Process::peek_end() {
  if (ended_) return ended_;
  if (pid_ < 0) return unexpected(system_error(ECHILD));
  // Zeroed so that the si_pid test below can tell "nothing yet" from a reported child.
  siginfo_t info{};
  int rc = -1;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return unexpected(system_error(errno));
  // WNOHANG with nothing to report leaves si_pid zero.
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  return std::optional<ExitStatus>{from_child_info(info)};
}

// Blocks until the child ends and leaves the pipes as they are: a child that reads stdin to its
// end will not finish while our writing end is open.
expected<ExitStatus, std::error_code> Process::wait() {
  if (ended_) return *ended_;
  if (pid_ < 0) return unexpected(system_error(ECHILD));
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return unexpected(system_error(errno));
  ended_ = ExitStatus::from_wait_status(status);
  return *ended_;
}

// Sends the signal without reaping; the status still has to be collected by wait() or try_wait().
// Without a live child it succeeds and does nothing.
expected<void, std::error_code> Process::kill() {
  // Once reaped, the id may already belong to someone else.
  if (ended_ || pid_ < 0) return {};
  if (::kill(pid_, SIGKILL) != 0) return unexpected(system_error(errno));
  return {};
}

expected<void, std::error_code> Process::kill_group() {
  // Without a group of its own the child's pid names no group, so just the child is signalled.
  if (!own_group_) return kill();
  // Unreaped, the leader keeps its id and so the group's from being reused.
  if (ended_ || pid_ < 0) return {};
  if (::killpg(pid_, SIGKILL) != 0) return unexpected(system_error(errno));
  return {};
}

// The order matters: the group is signalled while the leader is unreaped, as after wait() has set
// ended_ kill_group() does nothing. The wait then leaves no zombie. A child already reaped only
// has its pipes released.
void Process::kill_and_reap() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ < 0 || ended_) return;
  (void)kill_group();
  (void)wait();
}

}  // namespace kestrun::runtime
