// Child processes: start failures, arguments byte for byte, the child's
// descriptors, the non-blocking end check, and the guard's kill and reap.
#include "kestrun/runtime/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::runtime {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kShell = "/bin/sh";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Polls the end check until the child has ended, for at most `limit`.
std::optional<ExitStatus> ended_within(Process& child, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = child.try_wait();
    if (!status) return std::nullopt;
    if (*status) return **status;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

Process spawn_shell(const std::string& script, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-c", script, "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto child = Process::spawn(kShell, args);
  if (!child) throw std::runtime_error("could not start sh: " + child.error().text());
  return std::move(*child);
}

TEST(ExitStatusTest, TextsAsThePlatformShowsThem) {
  struct Case {
    int wait_status;
    std::string text;
    bool success;
  };
  const std::vector<Case> cases = {
      {0, "exit status: 0", true},
      {3 << 8, "exit status: 3", false},
      {255 << 8, "exit status: 255", false},
      {SIGKILL, "signal: 9 (SIGKILL)", false},
      {SIGTERM, "signal: 15 (SIGTERM)", false},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExitStatus status = ExitStatus::from_wait_status(c.wait_status);
    EXPECT_EQ(status.text(), c.text);
    EXPECT_EQ(status.success(), c.success);
  }
  // A number the system has no name for is shown bare.
  EXPECT_EQ(ExitStatus::signalled(200).text(), "signal: 200");
}

TEST(ProcessTest, AProgramThatCannotRunFailsTheSpawnWithTheSystemsError) {
  kestrun::testing::TempDir dir;
  const auto not_executable = dir.write("plain.txt", "not a program");
  struct Case {
    std::filesystem::path program;
    int code;
  };
  const std::vector<Case> cases = {
      {dir / "missing-server", ENOENT},
      {not_executable, EACCES},
      {dir.path(), EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    auto child = Process::spawn(c.program, {});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().code.value(), c.code);
    EXPECT_EQ(child.error().text(), std::error_code(c.code, std::system_category()).message());
  }
  const std::vector<std::string> with_nul = {std::string("a\0b", 3)};
  auto refused = Process::spawn(kShell, with_nul);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code.value(), EINVAL);
}

TEST(ProcessTest, ArgumentsArriveByteForByteWithoutAShell) {
  kestrun::testing::TempDir dir;
  const auto out = dir / "args";
  const std::vector<std::string> args = {
      "plain", "two words", "$HOME", "`id`", "'quoted'", "a;b|c", "", std::string("\xff\xfe-not-utf8"), "*"};
  // Each argument after the script, NUL-terminated, into the file.
  auto child = spawn_shell(R"(out="$1"; shift; for a; do printf '%s\0' "$a"; done > "$out")",
                           [&] {
                             std::vector<std::string> all = {out.string()};
                             all.insert(all.end(), args.begin(), args.end());
                             return all;
                           }());
  auto status = ended_within(child);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->text(), "exit status: 0");
  std::string expected;
  for (const auto& arg : args) expected += arg + '\0';
  EXPECT_EQ(read_file(out), expected);
}

TEST(ProcessTest, TheChildKeepsStandardInputAndWritesOutputToTheNullDevice) {
  kestrun::testing::TempDir dir;
  const auto out = dir / "fds";
  // A descriptor of ours left open across exec on purpose.
  // (a high number: the shell's own pipes take the low ones).
  const int opened = ::open(dir.write("held", "x").c_str(), O_RDONLY);
  ASSERT_GE(opened, 3);
  const int leaked = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(leaked, 57);
  auto child = spawn_shell(
      // Read in subshells, so that the shell's own descriptors are untouched.
      R"(i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2);)"
      R"(l=$(ls /proc/$$/fd/$2 2>/dev/null); printf '%s\n' "$i" "$o" "$e" "$l" > "$1")",
      {out.string(), std::to_string(leaked)});
  auto status = ended_within(child);
  ::close(leaked);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->success()) << status->text();

  std::vector<char> own(4096);
  const ssize_t n = ::readlink("/proc/self/fd/0", own.data(), own.size());
  ASSERT_GT(n, 0);
  EXPECT_EQ(read_file(out), std::string(own.data(), static_cast<std::size_t>(n)) + "\n/dev/null\n/dev/null\n\n");
}

TEST(ProcessTest, TheEndCheckNeverBlocksAndKeepsTheStatus) {
  auto child = spawn_shell("read -r line < /dev/null; exit 3");
  // Whatever the first answer is, it comes back at once.
  auto first = child.try_wait();
  ASSERT_TRUE(first.has_value());
  auto status = ended_within(child);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->text(), "exit status: 3");
  auto again = child.try_wait();
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(**again, ExitStatus::exited(3));
  EXPECT_EQ(*child.wait(), ExitStatus::exited(3));

  auto sleeper = spawn_shell("exec sleep 60");
  auto running = sleeper.try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(sleeper.kill().has_value());
  auto killed = sleeper.wait();
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->text(), "signal: 9 (SIGKILL)");
}

TEST(ProcessTest, DroppingTheGuardKillsAndReapsTheChild) {
  pid_t pid = -1;
  {
    auto child = spawn_shell("exec sleep 60");
    pid = child.id();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // Not running and not a zombie: the id is gone.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
}

TEST(ProcessTest, AGuardMovedFromOrAlreadyReapedDoesNothing) {
  auto child = spawn_shell("exit 0");
  ASSERT_TRUE(ended_within(child).has_value());
  // Reaped: kill() must not reach whoever has the id now.
  EXPECT_TRUE(child.kill().has_value());

  auto sleeper = spawn_shell("exec sleep 60");
  const pid_t pid = sleeper.id();
  Process moved = std::move(sleeper);
  EXPECT_EQ(moved.id(), pid);
  EXPECT_EQ(::kill(pid, 0), 0);
  moved = std::move(child);  // the sleeper's guard goes here
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace kestrun::runtime
