/*
 * Tests ChildProcess with real commands: what it captures, the statuses it reports, how starting
 * fails and how stopping works. The stop tests also look in /proc, because the status of a child
 * says nothing about the processes it started. Time limits are far longer than the commands need,
 * so a slow machine does not fail them.
 */
#include "kestrun/testing/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::testing {
namespace {

using namespace std::chrono_literals;

// Alive means running: a killed grandchild may linger as a zombie until
// whoever adopted it reaps it.
bool process_exists(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The state letter stands two places after the last parenthesis: in "12 (sh) S" they are at 6
  // and 8. The search runs from the end because a program's name may hold parentheses too. For a
  // process that is gone the file cannot be read, the text is empty and the answer is false.
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

TEST(ChildProcess, CapturesBothStreamsWithItsEnvironmentAndFolder) {
  TempDir dir;
  auto env = Environment::inherit().set("KESTRUN_PROBE", "set here").unset("HOME");
  auto child = ChildProcess::start(
      {"sh", "-c", "echo \"probe=$KESTRUN_PROBE home=${HOME-none}\"; pwd; echo oops >&2; printf tail"},
      env, dir.path());
  ASSERT_EQ(child->wait(10s), 0);

  auto lines = child->lines();
  // Three lines on standard output and one on standard error; the last, tail, ends without a
  // newline and must still count.
  ASSERT_EQ(lines.size(), 4u) << child->output();
  std::vector<std::string> out;
  std::vector<std::string> err;
  // The streams are separate, so the order between them is not fixed and each is compared by
  // itself.
  for (const auto& line : lines) (line.stream == Stream::Out ? out : err).push_back(line.text);
  EXPECT_EQ(out, (std::vector<std::string>{"probe=set here home=none",
                                           std::filesystem::canonical(dir.path()).string(),
                                           "tail"}));
  EXPECT_EQ(err, std::vector<std::string>{"oops"});
  // The child has ended, so the line must be found among those already captured.
  EXPECT_EQ(child->wait_for_line("home="), "probe=set here home=none");
}

TEST(ChildProcess, AnEmptyEnvironmentHoldsOnlyWhatIsSet) {
  auto child = ChildProcess::start({"/usr/bin/env"}, Environment::empty().set("ONLY", "1"));
  ASSERT_EQ(child->wait(10s), 0);
  EXPECT_EQ(child->output(), "ONLY=1\n");
}

TEST(ChildProcess, ReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    int status;
  };
  // A death by signal is reported as a shell does it, 128 plus the number: SIGKILL is 9 and gives
  // 137, SIGTERM is 15 and gives 143.
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -KILL $$", 128 + SIGKILL},
                        Case{"kill -TERM $$", 128 + SIGTERM}}) {
    auto child = ChildProcess::start({"sh", "-c", c.script});
    EXPECT_EQ(child->wait(10s), c.status) << c.script;
    EXPECT_FALSE(child->running());
  }
}

TEST(ChildProcess, AProgramThatCannotStartIsAnError) {
  EXPECT_THROW(ChildProcess::start({"kestrun-no-such-program"}), std::runtime_error);
  // This file normally exists but is not executable, so the failure comes from running it and not
  // from finding it. The empty command below is a caller's mistake and has another exception type.
  EXPECT_THROW(ChildProcess::start({"/etc/hostname"}), std::runtime_error);
  EXPECT_THROW(ChildProcess::start({}), std::invalid_argument);
}

TEST(ChildProcess, WaitingForALineEndsWithTheOutput) {
  auto child = ChildProcess::start({"sh", "-c", "echo one"});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(child->wait_for_line("never", 30s), std::nullopt);
  // Coming back well before the 30 seconds shows that the end of the output ended the wait, not
  // the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(child->wait(10s), 0);
}

TEST(ChildProcess, StopEndsTheChildAndWhateverItStarted) {
  // The shell ignores SIGTERM, so stop has to escalate; the sleep it started
  // must not outlive it.
  auto child = ChildProcess::start(
      {"sh", "-c", "trap '' TERM; sleep 300 & echo \"started $!\"; while :; do sleep 1; done"});
  auto line = child->wait_for_line("started ");
  ASSERT_TRUE(line) << child->output();
  // "started " is 8 characters long; the rest of the line is the pid of the sleep.
  pid_t grandchild = std::stoi(line->substr(8));
  pid_t pid = child->pid();
  ASSERT_TRUE(process_exists(grandchild));

  // The shell outlasts the 200 ms it gets to react to SIGTERM, so the status must show SIGKILL.
  EXPECT_EQ(child->stop(200ms), 128 + SIGKILL);
  // The child must be gone as soon as stop returns, so this check has no waiting loop.
  EXPECT_FALSE(process_exists(pid));
  // SIGKILL is delivered when the grandchild next runs, which a loaded
  // machine can put off for a moment.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (process_exists(grandchild) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(process_exists(grandchild));
  EXPECT_EQ(child->stop(), 128 + SIGKILL);  // a second stop only reports
}

TEST(ChildProcess, AChildThatEndsOnTermIsReapedWithItsStatus) {
  auto child = ChildProcess::start({"sleep", "300"});
  pid_t pid = child->pid();
  EXPECT_TRUE(child->running());
  // sleep does not catch SIGTERM and dies of it, so the status is 143 and not the 137 of an
  // escalation.
  EXPECT_EQ(child->stop(), 128 + SIGTERM);
  EXPECT_FALSE(process_exists(pid));
}

}  // namespace
}  // namespace kestrun::testing
