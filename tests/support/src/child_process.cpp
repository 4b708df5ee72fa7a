/*
 * Runs programs as children of a test and gathers what they print. ChildProcess::start resolves
 * the program against the child's own environment, forks and execs it in a process group of its
 * own, and hands the output pipes to a reader thread. That thread fills lines_ under mutex_ and
 * signals changed_, on which wait_for_line and drain_output sleep. The child's end is first
 * noticed without reaping it, so that reap can still kill the whole group by its id; wait and stop
 * both end there.
 */
#include "kestrun/testing/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kestrun::testing {

Environment& Environment::set(std::string name, std::string value) {
  changes_[std::move(name)] = std::move(value);
  return *this;
}

Environment& Environment::unset(std::string name) {
  changes_[std::move(name)] = std::nullopt;
  return *this;
}

// The other's unsets are taken over along with its values, and win over changes made here before;
// whether it inherits is not.
Environment& Environment::merge(const Environment& other) {
  for (const auto& [name, value] : other.changes_) changes_[name] = value;
  return *this;
}

std::vector<std::string> Environment::entries() const {
  std::map<std::string, std::string> all;
  if (inherit_) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      auto equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      // emplace keeps the first of two entries with the same name.
      all.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  // Applied after the inherited entries, so an unset can remove a variable of ours and a set can
  // replace it.
  for (const auto& [name, value] : changes_) {
    if (value) {
      all[name] = *value;
    } else {
      all.erase(name);
    }
  }
  std::vector<std::string> result;
  result.reserve(all.size());
  for (const auto& [name, value] : all) result.push_back(name + "=" + value);
  return result;
}

namespace {

// The program file exec will run: PATH is taken from the child's environment,
// not ours, so a test can point a child at its own stand-ins.
std::string find_program(const std::string& name, const std::vector<std::string>& env) {
  // A name with a slash skips the search. If it is relative, execve resolves it after the chdir,
  // so against the child's folder and not ours.
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    // An empty element means the current folder: "/a::/b" tries /a, then ".", then /b. At the last
    // element colon is npos and substr takes the rest.
    std::string dir(rest.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

// Entries still at -1 were never opened, so this also serves when only some of the pipes could be
// made.
void close_both(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
  }
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(std::vector<std::string> argv, Environment env,
                                                  std::filesystem::path cwd) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess::start: empty argv");
  std::vector<std::string> entries = env.entries();
  std::string program = find_program(argv[0], entries);
  if (program.empty()) throw std::runtime_error("cannot start " + argv[0] + ": not found on PATH");

  // Built before the fork, because the child may not allocate: another thread could have held the
  // heap's lock at that moment. The pointers borrow from argv and entries, which must stay
  // unchanged until then.
  std::vector<char*> c_argv;
  for (auto& arg : argv) c_argv.push_back(arg.data());
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  for (auto& entry : entries) c_env.push_back(entry.data());
  c_env.push_back(nullptr);
  std::string c_cwd = cwd.string();

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Carries the errno of a failed start. Its write end closes by itself when exec succeeds, so the
  // parent reads either end of file or one int.
  int failure[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(failure, O_CLOEXEC) != 0) {
    int saved = errno;
    close_both(out);
    close_both(err);
    close_both(failure);
    throw std::runtime_error(std::string("cannot make pipes: ") + std::strerror(saved));
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int saved = errno;
    close_both(out);
    close_both(err);
    close_both(failure);
    throw std::runtime_error(std::string("cannot fork: ") + std::strerror(saved));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    // A blocked signal mask and an ignored SIGPIPE would both survive exec, so the child is given
    // the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // dup2 leaves close-on-exec off the copies, so descriptors 0 to 2 stay open in the program
    // while the original pipe ends close.
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 ||
        (!c_cwd.empty() && ::chdir(c_cwd.c_str()) != 0)) {
      int saved = errno;
      [[maybe_unused]] auto written = ::write(failure[1], &saved, sizeof saved);
      ::_exit(127);
    }
    ::execve(program.c_str(), c_argv.data(), c_env.data());
    int saved = errno;
    [[maybe_unused]] auto written = ::write(failure[1], &saved, sizeof saved);
    ::_exit(127);
  }

  ::setpgid(pid, pid);  // also here, so a signal sent right away reaches the group
  ::close(out[1]);
  ::close(err[1]);
  ::close(failure[1]);
  // Blocks until exec has happened or failed. Our own copy of the write end had to be closed
  // first, or end of file would never come.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(failure[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(failure[0]);
  if (got == sizeof child_errno) {
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(child_errno));
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->argv_ = std::move(argv);
  // The thread holds a bare pointer: the object stays at its heap address, and the destructor
  // joins the thread through stop before the members go.
  child->reader_ = std::thread([raw = child.get(), o = out[0], e = err[0]] { raw->read_output(o, e); });
  return child;
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::read_output(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string partial[2];
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    // The 100 ms limit lets the loop notice quit_reader_ even when the pipes stay silent but open.
    if (::poll(fds, 2, 100) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (quit_reader_.load()) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        // Last words without a newline still count as a line.
        if (!partial[i].empty()) {
          std::lock_guard lock(mutex_);
          lines_.push_back({i == 0 ? Stream::Out : Stream::Err, std::move(partial[i])});
          partial[i].clear();
          changed_.notify_all();
        }
        continue;
      }
      partial[i].append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      std::lock_guard lock(mutex_);
      // After "ab\ncd" the line "ab" is stored and "cd" waits in partial for the next read.
      while ((newline = partial[i].find('\n')) != std::string::npos) {
        lines_.push_back({i == 0 ? Stream::Out : Stream::Err, partial[i].substr(0, newline)});
        partial[i].erase(0, newline + 1);
      }
      changed_.notify_all();
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  std::lock_guard lock(mutex_);
  output_ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> ChildProcess::wait_for_line(std::string_view needle, Duration timeout) {
  std::unique_lock lock(mutex_);
  // Starts at the first line ever printed, so a line that came before the call is found too. The
  // index lives across wakeups, so no line is searched twice.
  std::size_t checked = 0;
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked].text.find(needle) != std::string::npos) {
        found = lines_[checked].text;
        return true;
      }
    }
    // Checked only after the new lines, so a match in the final output still wins; otherwise the
    // wait ends early with nothing.
    return output_ended_;
  });
  return found;
}

std::vector<OutputLine> ChildProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& line : lines_) {
    text += line.text;
    text += '\n';
  }
  return text;
}

bool ChildProcess::has_ended() {
  if (status_) return true;
  // WNOWAIT leaves the zombie in place for reap. The struct starts zeroed because WNOHANG reports
  // a child still running as success with si_pid 0.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

void ChildProcess::reap() {
  if (status_) return;
  // The leader is a zombie until reaped, so its process group id cannot be
  // taken by another process: whatever it left running is killed first.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) {
    status_ = -1;
  } else if (WIFEXITED(status)) {
    status_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // The shell's convention: a child killed by SIGKILL (9) gives 137.
    status_ = 128 + WTERMSIG(status);
  } else {
    status_ = -1;
  }
}

bool ChildProcess::running() { return !has_ended(); }

std::optional<int> ChildProcess::wait(Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!has_ended()) {
    // On a timeout the child is left running and unreaped, so the caller may wait again or stop
    // it.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reap();
  drain_output();
  return status_;
}

void ChildProcess::drain_output() {
  // Something outside the group may still hold the pipes open.
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(2), [&] { return output_ended_; });
}

// May be called repeatedly: later calls return the stored status. A group that outlasts the grace
// after SIGTERM gets SIGKILL from reap.
int ChildProcess::stop(Duration grace) {
  if (pid_ > 0 && !status_) {
    if (!has_ended()) {
      ::kill(-pid_, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + grace;
      while (!has_ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    reap();
  }
  if (reader_.joinable()) {
    // Drained before the quit flag is raised, so output still in the pipes is not lost.
    drain_output();
    quit_reader_ = true;
    reader_.join();
  }
  return status_.value_or(-1);
}

}  // namespace kestrun::testing
