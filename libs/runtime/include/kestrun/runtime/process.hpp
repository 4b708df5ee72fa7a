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

#include "kestrun/expected.hpp"

namespace kestrun::runtime {

// How a child ended, in the form the platform reports it.
struct ExitStatus {
  enum class Kind : std::uint8_t { Exited, Signalled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the signal number
  bool core_dumped = false;

  static ExitStatus exited(int code) { return {Kind::Exited, code, false}; }
  static ExitStatus signalled(int signal, bool core_dumped = false) { return {Kind::Signalled, signal, core_dumped}; }
  // From a status word of waitpid().
  static ExitStatus from_wait_status(int status);

  bool success() const { return kind == Kind::Exited && value == 0; }
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string text() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A child could not be started: the system's error.
struct SpawnError {
  std::error_code code;
  std::string text() const { return code.message(); }
};

// The guard of one child. The child gets the arguments byte for byte, this
// process's environment and standard input, standard output and error on
// the null device, and no other descriptor of ours. Dropping the guard
// kills the child (SIGKILL) and waits for it, unless it was reaped already.
class Process {
 public:
  // Starts `program` (a path, not looked up on PATH) with argv[0] set to
  // the program's path and `args` after it.
  static expected<Process, SpawnError> spawn(const std::filesystem::path& program,
                                             std::span<const std::string> args);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t id() const { return pid_; }

  // The status once the child has ended (reaping it), none while it runs.
  // Asked again after the end, it answers the same status.
  expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Blocks until the child ends.
  expected<ExitStatus, std::error_code> wait();
  // SIGKILL; a child that has been reaped is left alone.
  expected<void, std::error_code> kill();
  // kill() and wait(), ignoring failures: a killed child ends at once.
  void kill_and_reap() noexcept;

 private:
  explicit Process(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;                  // -1 once moved from
  std::optional<ExitStatus> ended_;  // set once reaped
};

}  // namespace kestrun::runtime
