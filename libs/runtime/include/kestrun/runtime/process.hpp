// Child processes: started straight from an argument list (no shell), asked
// without blocking whether they have ended, and killed and reaped by their
// guard so that none outlives its owner or lingers as a zombie.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/runtime/file_io.hpp"

namespace kestrun::runtime {

// How a child ended (or paused), in the form the platform reports it.
struct ExitStatus {
  enum class Kind : std::uint8_t { Exited, Signalled, Stopped, Continued, Unrecognised };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, the signal number, or the raw status word
  bool core_dumped = false;

  static ExitStatus exited(int code) { return {Kind::Exited, code, false}; }
  static ExitStatus signalled(int signal, bool core_dumped = false) { return {Kind::Signalled, signal, core_dumped}; }
  static ExitStatus stopped(int signal) { return {Kind::Stopped, signal, false}; }
  static ExitStatus continued() { return {Kind::Continued, 0, false}; }
  static ExitStatus unrecognised(int status) { return {Kind::Unrecognised, status, false}; }
  // From a status word of waitpid().
  static ExitStatus from_wait_status(int status);

  bool success() const { return kind == Kind::Exited && value == 0; }
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)",
  // "stopped (not terminated) by signal: 19 (SIGSTOP)", "continued (WIFCONTINUED)",
  // "unrecognised wait status: 511 0x1ff"; signals past 31 go without a name.
  std::string text() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A child could not be started: the system's error.
struct SpawnError {
  std::error_code code;
  std::string text() const { return code.message(); }
};

// What one standard stream of a child is.
struct Stdio {
  enum class Kind : std::uint8_t {
    Inherit,     // ours
    Empty,       // the null device: nothing to read, output discarded
    Pipe,        // a new pipe; our end, close-on-exec, is the guard's to take
    Descriptor,  // a descriptor of the caller's (a file, another child's pipe end); it stays the caller's
  };
  Kind kind = Kind::Inherit;
  int fd = -1;

  static Stdio inherit() { return {Kind::Inherit, -1}; }
  static Stdio empty() { return {Kind::Empty, -1}; }
  static Stdio pipe() { return {Kind::Pipe, -1}; }
  static Stdio descriptor(int fd) { return {Kind::Descriptor, fd}; }
};

// Everything a child is started with.
struct Command {
  // With a "/" in it, that path; without, looked up on this process's PATH.
  std::filesystem::path program;
  // After argv[0], which is `program` as given.
  std::vector<std::string> args;
  // The child's working folder; none: ours. A relative program path is then
  // taken from that folder.
  std::optional<std::filesystem::path> folder;
  // Set in the child on top of our environment, replacing a variable of the
  // same name.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio in = Stdio::inherit();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
  // The child leads a process group of its own, which kill_group() ends.
  bool own_group = false;
};

// The guard of one child. The child gets the arguments byte for byte, the
// environment and streams its command says, and no other descriptor of
// ours. Dropping the guard kills the child (SIGKILL; its whole group when
// it leads one) and waits for it, unless it was reaped already.
class Process {
 public:
  // Starts `program` (a path, not looked up on PATH) with argv[0] set to
  // the program's path and `args` after it, our environment and standard
  // input, standard output and error on the null device.
  static expected<Process, SpawnError> spawn(const std::filesystem::path& program,
                                             std::span<const std::string> args);
  static expected<Process, SpawnError> spawn(const Command& command);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t id() const { return pid_; }
  bool leads_group() const { return own_group_; }

  // Our ends of the pipes the command asked for (empty when none, or
  // taken already).
  OwnedFd take_stdin() { return std::move(stdin_); }
  OwnedFd take_stdout() { return std::move(stdout_); }
  OwnedFd take_stderr() { return std::move(stderr_); }

  // The status once the child has ended (reaping it), none while it runs.
  // Asked again after the end, it answers the same status.
  expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // The same look, but an ended child stays unreaped: its id, and so its
  // group, cannot be taken by another process until try_wait() or wait().
  expected<std::optional<ExitStatus>, std::error_code> peek_end();
  // Blocks until the child ends.
  expected<ExitStatus, std::error_code> wait();
  // SIGKILL; a child that has been reaped is left alone.
  expected<void, std::error_code> kill();
  // SIGKILL to every member of the child's group (kill() when it leads
  // none); after a reap the group is left alone.
  expected<void, std::error_code> kill_group();
  // kill_group() and wait(), ignoring failures: a killed child ends at once.
  void kill_and_reap() noexcept;

 private:
  explicit Process(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}
  static expected<Process, SpawnError> start(const Command& command, bool search);

  pid_t pid_ = -1;                  // -1 once moved from
  bool own_group_ = false;
  std::optional<ExitStatus> ended_;  // set once reaped
  OwnedFd stdin_;
  OwnedFd stdout_;
  OwnedFd stderr_;
};

}  // namespace kestrun::runtime
