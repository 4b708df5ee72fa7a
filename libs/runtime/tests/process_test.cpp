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

#include "kestrun/runtime/os_error.hpp"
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

// Everything from our end of a pipe until the child closes its end.
std::string read_all(const OwnedFd& fd) { return read_whole(fd.get()).value_or(std::string()); }

Process start(const Command& command) {
  auto child = Process::spawn(command);
  if (!child) throw std::runtime_error("could not start " + command.program.string() + ": " + child.error().text());
  return std::move(*child);
}

Command shell_command(const std::string& script) {
  Command command;
  command.program = kShell;
  command.args = {"-c", script};
  return command;
}

// Gone, or a zombie that only waits for its new parent's reap.
bool ended_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The line looks like 123 (sleep) Z 1, and the name may itself hold spaces or parentheses.
  // Searching from the right finds the one that ends the name; the state letter is two characters
  // on.
  const auto paren = text.rfind(')');
  return paren == std::string::npos || text.substr(paren + 2, 1) == "Z";
}

// For processes that are not our children, where waitpid cannot be used. The state is looked at
// before the clock, so even a limit of zero gets one look.
bool ends_within(pid_t pid, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended_or_zombie(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Polls the end check until the child has ended, for at most `limit`.
std::optional<ExitStatus> ended_within(Process& child, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = child.try_wait();
    // The outer layer is empty when the check itself failed, the inner one while the child still
    // runs. A failed check and a timeout both come back as nullopt.
    if (!status) return std::nullopt;
    if (*status) return **status;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

Process spawn_shell(const std::string& script, std::vector<std::string> extra = {}) {
  // With sh -c, the first word after the script becomes $0. The fixed sh fills that place, so
  // extra[0] is $1 in the script.
  std::vector<std::string> args = {"-c", script, "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto child = Process::spawn(kShell, args);
  if (!child) throw std::runtime_error("could not start sh: " + child.error().text());
  return std::move(*child);
}

// The statuses are built by hand in Linux's layout: exit code in bits 8 to 15, ending signal in
// the low seven bits, 0x80 for a core dump. So SIGSEGV | 0x80 is signal 11 with a dump. A low byte
// of 0x7f means stopped, with the signal in the next byte. 0x1ff has the low byte 0xff, which fits
// none of these, and is printed as 511.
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
      {34, "signal: 34", false},
      {(SIGSTOP << 8) | 0x7f, "stopped (not terminated) by signal: 19 (SIGSTOP)", false},
      {0xffff, "continued (WIFCONTINUED)", false},
      {0x1ff, "unrecognised wait status: 511 0x1ff", false},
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

// A program that cannot be executed has to come back as an error from spawn, not as a child that
// starts and then exits with some code.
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
  // The length 3 is given because the literal would otherwise end at its NUL. Arguments reach a
  // program as C strings, so spawn must refuse this one rather than cut it to a.
  const std::vector<std::string> with_nul = {std::string("a\0b", 3)};
  auto refused = Process::spawn(kShell, with_nul);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code.value(), EINVAL);
}

// The list includes what a shell would split, expand or drop. The script ends each argument with a
// NUL, the one byte an argument cannot hold, so neighbours stay apart and the empty one still
// shows as a lone NUL.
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
  // dup2 does not copy the close-on-exec flag, so 57 would pass through an exec unless spawn takes
  // care of it.
  const int leaked = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(leaked, 57);
  // $$ stays the main shell's id inside the $(...) subshells, so the links are the child's own and
  // not the pipes of the substitutions. ls prints nothing when descriptor 57 is absent, which
  // leaves the fourth line empty.
  auto child = spawn_shell(
      // Read in subshells, so that the shell's own descriptors are untouched.
      R"(i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2);)"
      R"(l=$(ls /proc/$$/fd/$2 2>/dev/null); printf '%s\n' "$i" "$o" "$e" "$l" > "$1")",
      {out.string(), std::to_string(leaked)});
  auto status = ended_within(child);
  ::close(leaked);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->success()) << status->text();

  // What the test itself was started with decides the expected first line, so it is read from our
  // own descriptor 0. readlink adds no NUL, hence the explicit length.
  std::vector<char> own(4096);
  const ssize_t n = ::readlink("/proc/self/fd/0", own.data(), own.size());
  ASSERT_GT(n, 0);
  EXPECT_EQ(read_file(out), std::string(own.data(), static_cast<std::size_t>(n)) + "\n/dev/null\n/dev/null\n\n");
}

TEST(ProcessTest, TheEndCheckNeverBlocksAndKeepsTheStatus) {
  // The read meets end of file at once, so the first check may find the shell running or already
  // ended; both are accepted.
  auto child = spawn_shell("read -r line < /dev/null; exit 3");
  // Whatever the first answer is, it comes back at once.
  auto first = child.try_wait();
  ASSERT_TRUE(first.has_value());
  auto status = ended_within(child);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->text(), "exit status: 3");
  // The system gives out a child's status once, and the check above has already reaped it. These
  // later answers must come from the status kept in the Process.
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
    // Signal 0 sends nothing and only tests that the id exists. It also succeeds for a zombie, so
    // the ESRCH below shows that the child was reaped as well as killed.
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
  // Assigning over a guard must end the child it held, or the sleeper would live on with nobody to
  // reap it. The child moved in was reaped before.
  moved = std::move(child);  // the sleeper's guard goes here
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(CommandTest, EightMegabytesPassThroughPipesWhileTheChildRuns) {
  Command command;
  command.program = "cat";  // on PATH
  command.in = Stdio::pipe();
  command.out = Stdio::pipe();
  auto child = start(command);
  OwnedFd in = child.take_stdin();
  const OwnedFd out = child.take_stdout();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(child.take_stdout());  // taken once
  // 8 << 20 is 8,388,608 bytes, far more than a pipe holds by default. cat stops reading once its
  // output pipe is full, so one thread that wrote everything before reading would block for good.
  const std::string sent(8 << 20, 'k');
  std::thread writer([&] {
    (void)write_all(in.get(), sent);
    // Closing our end gives cat its end of file. Without it cat would keep waiting for input and
    // read_all would not return.
    in.reset();
  });
  const std::string got = read_all(out);
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(got, sent);
  EXPECT_EQ(child.wait()->text(), "exit status: 0");
}

TEST(CommandTest, StandardInputFromAFileAndEachStreamAsAsked) {
  kestrun::testing::TempDir dir;
  const int file = ::open(dir.write("input.txt", "from the file\n").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const OwnedFd held(file);
  Command command = shell_command("cat; echo to-stderr >&2; echo done");
  command.in = Stdio::descriptor(file);
  command.out = Stdio::pipe();
  command.err = Stdio::pipe();
  auto child = start(command);
  const OwnedFd out = child.take_stdout();
  const OwnedFd err = child.take_stderr();
  EXPECT_FALSE(child.take_stdin());  // not a pipe
  // Reading one stream to its end before the other works because both outputs are tiny. A child
  // that filled the stderr pipe meanwhile would block, and stdout would not end.
  EXPECT_EQ(read_all(out), "from the file\ndone\n");
  EXPECT_EQ(read_all(err), "to-stderr\n");
  EXPECT_TRUE(child.wait()->success());

  // One child's output as another's input.
  Command first = shell_command("printf 'a\\nb\\nc\\n'");
  first.out = Stdio::pipe();
  auto producer = start(first);
  OwnedFd between = producer.take_stdout();
  Command second;
  second.program = "wc";
  second.args = {"-l"};
  second.in = Stdio::descriptor(between.get());
  second.out = Stdio::pipe();
  auto consumer = start(second);
  between.reset();  // the consumer holds the only reading end now
  EXPECT_EQ(read_all(consumer.take_stdout()), "3\n");
  EXPECT_TRUE(producer.wait()->success());
  EXPECT_TRUE(consumer.wait()->success());

  // Empty: nothing to read, output discarded.
  Command empty = shell_command("cat; echo lost; echo also-lost >&2");
  empty.in = Stdio::empty();
  empty.out = Stdio::empty();
  empty.err = Stdio::empty();
  auto quiet = start(empty);
  EXPECT_TRUE(quiet.wait()->success());
}

TEST(CommandTest, AWorkingFolderAndAddedVariablesReachTheChild) {
  kestrun::testing::TempDir dir;
  Command command = shell_command(R"(pwd; printf '%s|%s\n' "$KESTRUN_PROBE" "$HOME")");
  command.folder = dir.path();
  // KESTRUN_PROBE is given twice and the later value wins; HOME replaces the inherited one.
  command.env = {{"KESTRUN_PROBE", "first"}, {"HOME", "/replaced"}, {"KESTRUN_PROBE", "a value with spaces"}};
  command.out = Stdio::pipe();
  auto child = start(command);
  const OwnedFd out = child.take_stdout();
  EXPECT_EQ(read_all(out), std::filesystem::canonical(dir.path()).string() + "\na value with spaces|/replaced\n");
  EXPECT_TRUE(child.wait()->success());

  Command bad = shell_command("true");
  // Environment entries have the form name=value, so this pair would read as the name A with the
  // value B=x. Spawn has to refuse it.
  bad.env = {{"A=B", "x"}};
  ASSERT_FALSE(Process::spawn(bad).has_value());
  EXPECT_EQ(Process::spawn(bad).error().code.value(), EINVAL);
  Command nowhere = shell_command("true");
  nowhere.folder = dir / "missing";
  ASSERT_FALSE(Process::spawn(nowhere).has_value());
  EXPECT_EQ(os_error_text(Process::spawn(nowhere).error().code), "No such file or directory (os error 2)");
}

TEST(CommandTest, ABareNameIsLookedUpOnThePath) {
  Command found;
  found.program = "sh";
  found.args = {"-c", "exit 4"};
  auto child = start(found);
  EXPECT_EQ(child.wait()->text(), "exit status: 4");

  Command missing;
  missing.program = "kestrun-no-such-program";
  auto refused = Process::spawn(missing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(os_error_text(refused.error().code), "No such file or directory (os error 2)");
  // The shorthand never searches: a bare name is a file here.
  EXPECT_EQ(Process::spawn(std::filesystem::path("sh"), {}).error().code.value(), ENOENT);
}

TEST(CommandTest, AKilledGroupLeavesNoMemberAForkedOneIncluded) {
  for (const bool by_drop : {false, true}) {
    SCOPED_TRACE(by_drop ? "dropped guard" : "kill_group");
    // The shell starts one sleep in the background, prints its id with echo $!, then becomes the
    // second sleep through exec. Both are in the new group, but only the second is our child.
    Command command = shell_command("sleep 60 & echo $!; exec sleep 60");
    command.out = Stdio::pipe();
    command.own_group = true;
    std::optional<Process> child = start(command);
    EXPECT_TRUE(child->leads_group());
    EXPECT_EQ(::getpgid(child->id()), child->id());
    const OwnedFd out = child->take_stdout();
    // Read byte by byte up to the newline: the background sleep has inherited the writing end, so
    // waiting for end of file would take its full minute.
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    const pid_t forked = std::stoi(line);
    ASSERT_FALSE(ended_or_zombie(forked));
    if (by_drop) {
      child.reset();
    } else {
      ASSERT_TRUE(child->kill_group().has_value());
      EXPECT_EQ(child->wait()->text(), "signal: 9 (SIGKILL)");
    }
    // The forked sleep is not ours to reap, so its state is polled through /proc and a zombie
    // counts as ended.
    EXPECT_TRUE(ends_within(forked));
  }
}

TEST(CommandTest, TheEndIsSeenWithoutReapingTheChild) {
  auto child = start(shell_command("read -r line; exit 5"));
  auto running = child.peek_end();
  ASSERT_TRUE(running.has_value());
  const pid_t pid = child.id();
  std::optional<ExitStatus> seen;
  for (int i = 0; i < 10000 && !seen; ++i) {
    auto look = child.peek_end();
    ASSERT_TRUE(look.has_value());
    seen = *look;
    if (!seen) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->text(), "exit status: 5");
  // Still ours to reap: a zombie, its id not free.
  EXPECT_TRUE(ended_or_zombie(pid));
  // ended_or_zombie is also true for a process that is gone; its folder in /proc still being there
  // leaves only the zombie.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  EXPECT_EQ(*child.peek_end(), seen);
  // This reaps the child. Its /proc folder then goes, and peek_end has to answer from the kept
  // status.
  EXPECT_EQ(**child.try_wait(), ExitStatus::exited(5));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  EXPECT_EQ(**child.peek_end(), ExitStatus::exited(5));
}

}  // namespace
}  // namespace kestrun::runtime
