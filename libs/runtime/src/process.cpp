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

std::error_code system_error(int code) { return {code, std::system_category()}; }

// Owns the spawn attributes and file actions for the length of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actions_ready = false;
  bool attributes_ready = false;

  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }

  int prepare() {
    if (int e = posix_spawn_file_actions_init(&actions); e != 0) return e;
    actions_ready = true;
    if (int e = posix_spawnattr_init(&attributes); e != 0) return e;
    attributes_ready = true;
    if (int e = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0); e != 0) return e;
    if (int e = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO); e != 0) return e;
    // Sockets and files of ours without close-on-exec (a held port among
    // them) must not live on in the child.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1); e != 0) return e;
    // Our ignored SIGPIPE and blocked signals are not the child's business.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int e = posix_spawnattr_setsigdefault(&attributes, &all); e != 0) return e;
    if (int e = posix_spawnattr_setsigmask(&attributes, &none); e != 0) return e;
    return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
};

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFSIGNALED(status)) return signalled(WTERMSIG(status), WCOREDUMP(status) != 0);
  if (WIFSTOPPED(status)) return signalled(WSTOPSIG(status));
  return exited(WEXITSTATUS(status));
}

std::string ExitStatus::text() const {
  if (kind == Kind::Exited) return fmt::format("exit status: {}", value);
  std::string out = fmt::format("signal: {}", value);
  if (const char* name = sigabbrev_np(value); name != nullptr) out += fmt::format(" (SIG{})", name);
  if (core_dumped) out += " (core dumped)";
  return out;
}

expected<Process, SpawnError> Process::spawn(const std::filesystem::path& program,
                                             std::span<const std::string> args) {
  const std::string& path = program.native();
  // A NUL cannot travel in an argument; refuse rather than cut it short.
  if (path.find('\0') != std::string::npos) return unexpected(SpawnError{system_error(EINVAL)});
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos) return unexpected(SpawnError{system_error(EINVAL)});
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int e = setup.prepare(); e != 0) return unexpected(SpawnError{system_error(e)});
  pid_t pid = -1;
  if (int e = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ); e != 0) {
    return unexpected(SpawnError{system_error(e)});
  }
  return Process(pid);
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ended_(std::exchange(other.ended_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    ended_ = std::exchange(other.ended_, std::nullopt);
  }
  return *this;
}

Process::~Process() { kill_and_reap(); }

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

expected<void, std::error_code> Process::kill() {
  // Once reaped, the id may already belong to someone else.
  if (ended_ || pid_ < 0) return {};
  if (::kill(pid_, SIGKILL) != 0) return unexpected(system_error(errno));
  return {};
}

void Process::kill_and_reap() noexcept {
  if (pid_ < 0 || ended_) return;
  (void)kill();
  (void)wait();
}

}  // namespace kestrun::runtime
