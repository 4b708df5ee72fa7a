// The blocking side's helpers: whole lines on standard error from many
// threads, their capture, the stepping clock and the system error text.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrun/runtime/os_error.hpp"
#include "kestrun/runtime/stderr_lines.hpp"
#include "kestrun/runtime/sync_clock.hpp"

namespace kestrun::runtime {
namespace {

using namespace std::chrono_literals;

// Standard error is swapped for a pipe, four threads print 500 lines each, and the bytes read back
// are split at newlines and counted.
TEST(LinesTest, LinesOfManyThreadsReachStandardErrorWhole) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Keeps the real standard error open so that it can be put back afterwards.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_EQ(::dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
  ::close(ends[1]);
  std::string got;
  // Must drain while the writers run: about 446,000 bytes are written, more than a pipe holds by
  // default on Linux, so the writers would block without a reader.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 500; ++i) print_line("bake runner: thread " + std::to_string(t) + " " + std::string(200, 'x'));
    });
  }
  // The writers must finish before standard error is restored. That restore closes the pipe's last
  // write end, which gives the reader its end of file; joining the reader any earlier would hang.
  for (auto& w : writers) w.join();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  reader.join();
  ::close(ends[0]);

  // A multiset, since the threads' lines may interleave in any order and only their counts are
  // fixed.
  std::multiset<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.insert(got.substr(start, end - start));
  }
  // Nothing may follow the last newline, so no line was left unfinished.
  EXPECT_EQ(start, got.size());
  ASSERT_EQ(lines.size(), 2000u);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(lines.count("bake runner: thread " + std::to_string(t) + " " + std::string(200, 'x')), 500u);
  }
}

// Captures nest: the inner one takes "two" away from the outer one, which resumes when the inner
// scope ends.
TEST(LinesTest, ACaptureTakesTheLinesWhileItLives) {
  CapturedLines outer;
  print_line("one");
  {
    CapturedLines inner;
    print_line("two");
    EXPECT_EQ(inner.lines(), std::vector<std::string>{"two"});
  }
  print_line("three");
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"one", "three"}));
}

TEST(SteppingClockTest, TimeMovesOnlyBySleepsAndSteps) {
  SteppingClock clock(SyncClock::WallTime{} + 100s);
  const auto start = clock.now();
  EXPECT_EQ(clock.now(), start);
  clock.sleep_for(500ms);
  clock.step(2s);
  clock.step(-5s);  // never backwards
  // 0.5 s slept plus 2 s stepped; the negative step adds nothing. The wall clock moves along, from
  // 100 s to 102.5 s.
  EXPECT_EQ(clock.now() - start, 2500ms);
  EXPECT_EQ(clock.wall_now(), SyncClock::WallTime{} + 102500ms);
  // Setting the wall clock, even to before the epoch, leaves `now()` where it was.
  clock.set_wall(SyncClock::WallTime{} - 1s);
  EXPECT_EQ(clock.wall_now().time_since_epoch(), -1s);
  EXPECT_EQ(clock.now() - start, 2500ms);
}

TEST(OsErrorTest, TheSystemsMessageAndTheNumber) {
  // Takes a raw errno value; the second check goes through a `std::error_code` and expects the
  // same format.
  EXPECT_EQ(os_error_text(21), "Is a directory (os error 21)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrun::runtime
