// A program started by a test: its output captured line by line, stopped by
// its process id (with everything it started) when the test is done.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrun::testing {

// The environment a child gets: this process's own with changes, or only the
// variables set here.
class Environment {
 public:
  static Environment inherit() { return Environment(true); }
  static Environment empty() { return Environment(false); }

  Environment& set(std::string name, std::string value);
  Environment& unset(std::string name);
  // Applies another environment's changes on top of these.
  Environment& merge(const Environment& other);

  std::vector<std::string> entries() const;

 private:
  explicit Environment(bool inherit) : inherit_(inherit) {}
  bool inherit_;
  std::map<std::string, std::optional<std::string>> changes_;
};

enum class Stream { Out, Err };

struct OutputLine {
  Stream stream;
  std::string text;
};

class ChildProcess {
 public:
  using Duration = std::chrono::milliseconds;

  // Starts argv[0] (looked up on PATH) in its own process group. Throws
  // std::runtime_error when the program cannot be started.
  static std::unique_ptr<ChildProcess> start(std::vector<std::string> argv,
                                             Environment env = Environment::inherit(),
                                             std::filesystem::path cwd = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::vector<std::string>& argv() const { return argv_; }

  // The first line (of stdout or stderr) containing `needle`, counting lines
  // already seen; nothing when the time runs out or the output ends first.
  std::optional<std::string> wait_for_line(std::string_view needle,
                                           Duration timeout = std::chrono::seconds(10));
  std::vector<OutputLine> lines() const;
  std::string output() const;  // every line so far, one per row

  bool running();
  // The exit status once the child has ended (its exit code, or 128 plus the
  // signal that ended it), with all of its output read.
  std::optional<int> wait(Duration timeout);
  // SIGTERM to the child's process group, SIGKILL after `grace`, and SIGKILL
  // to anything of the group still left; returns the child's status.
  int stop(Duration grace = std::chrono::seconds(5));

 private:
  ChildProcess() = default;
  void read_output(int out_fd, int err_fd);
  bool has_ended();
  void reap();
  void drain_output();

  pid_t pid_ = -1;
  std::vector<std::string> argv_;
  std::optional<int> status_;
  std::thread reader_;
  std::atomic<bool> quit_reader_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OutputLine> lines_;
  bool output_ended_ = false;
};

}  // namespace kestrun::testing
