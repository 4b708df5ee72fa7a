// Clock: virtual time, sleeps in deadline order, timeout.
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/clock.hpp"
#include "task_helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrun::runtime {
namespace {

using namespace std::chrono_literals;
using testing::co;
using testing::outcome;
using testing::start;

class VirtualClockTest : public ::testing::Test {
 protected:
  asio::io_context io;
  // Declared after io, so it is destroyed before the context it was built on.
  VirtualClock clock{io};
};

TEST_F(VirtualClockTest, SixtySecondDeadlineNeedsOnlyVirtualTime) {
  auto began = std::chrono::steady_clock::now();
  Instant t0 = clock.now();
  auto task = start(io, [&]() -> asio::awaitable<Instant> {
    co_await clock.sleep_for(60s);
    co_return clock.now();
  });

  // The task must have set its sleep at t0 before this moves time. Were it to start only
  // afterwards, its deadline would lie at 119s and the second advance would leave it asleep.
  clock.advance(59s);
  EXPECT_FALSE(outcome(io, task).has_value());
  clock.advance(1s);
  auto woke = outcome(io, task);
  ASSERT_TRUE(woke.has_value());
  EXPECT_EQ(**woke - t0, 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(VirtualClockTest, SleepersWakeInDeadlineOrderEqualDeadlinesInSleepOrder) {
  struct Sleeper {
    std::string name;
    Duration span;
  };
  // Three sleepers share 30ms and are started with others between them, so c, d, e must come from
  // the order in which they went to sleep.
  const std::vector<Sleeper> sleepers = {
      {"c", 30ms}, {"a", 10ms}, {"d", 30ms}, {"b", 20ms}, {"e", 30ms}, {"late", 2s}};
  std::vector<std::string> order;
  std::vector<Duration> woke_at;
  Instant t0 = clock.now();
  std::vector<JoinHandle<void>> tasks;
  for (const auto& sleeper : sleepers) {
    tasks.push_back(start(io, [&, sleeper]() -> asio::awaitable<void> {
      co_await clock.sleep_for(sleeper.span);
      order.push_back(sleeper.name);
      woke_at.push_back(clock.now() - t0);
    }));
  }
  // Brings the tasks to their sleeps first, so the deadlines count from t0 and not from a later
  // moment.
  run_until_idle(io);

  clock.advance(1s);
  EXPECT_THAT(order, ::testing::ElementsAre("a", "b", "c", "d", "e"));
  // Each woke at its own deadline even though time jumped by a second.
  EXPECT_THAT(woke_at, ::testing::ElementsAre(10ms, 20ms, 30ms, 30ms, 30ms));
  EXPECT_EQ(clock.now() - t0, 1s);
  // The one left is the 2s sleeper; the next advance ends exactly at its deadline.
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  EXPECT_EQ(order.back(), "late");
}

TEST_F(VirtualClockTest, SleepSetDuringAnAdvanceFiresInTheSameAdvance) {
  std::vector<Duration> woke_at;
  Instant t0 = clock.now();
  auto task = start(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      co_await clock.sleep_for(100ms);
      woke_at.push_back(clock.now() - t0);
    }
  });
  // The advance has to stop at a deadline and let the woken task run before it goes on, because
  // the next sleep counts from the time read then. A straight jump to 250ms would record 250ms and
  // set the next deadline at 350ms. The third sleep, due at 300ms, is still waiting afterwards.
  clock.advance(250ms);
  EXPECT_THAT(woke_at, ::testing::ElementsAre(100ms, 200ms));
  clock.advance(50ms);
  EXPECT_THAT(woke_at, ::testing::ElementsAre(100ms, 200ms, 300ms));
  EXPECT_TRUE(outcome(io, task).has_value());
}

TEST_F(VirtualClockTest, PastDeadlineResumesWithoutAdvance) {
  auto task = start(io, [&]() -> asio::awaitable<void> { co_await clock.sleep_until(clock.now() - 1s); });
  EXPECT_TRUE(outcome(io, task).has_value());
}

TEST_F(VirtualClockTest, WallTimeMovesWithMonotonicTime) {
  WallTime w0 = clock.wall_now();
  clock.advance(90min);
  EXPECT_EQ(clock.wall_now() - w0, 90min);
}

TEST_F(VirtualClockTest, TimeoutAnswersTimedOutAndCancelsItsOperation) {
  auto [tx, rx] = Queue<int>::channel();
  auto task = start(io, [&]() -> asio::awaitable<kestrun::expected<std::optional<int>, TimedOut>> {
    co_return co_await clock.timeout(60s, rx.recv());
  });
  // One nanosecond short of the limit the task still waits, so the limit itself is the first
  // instant that times out.
  clock.advance(60s - 1ns);
  EXPECT_FALSE(outcome(io, task).has_value());
  clock.advance(1ns);
  auto timed = outcome(io, task);
  ASSERT_TRUE(timed.has_value() && timed->has_value());
  ASSERT_FALSE(timed->value().has_value());
  EXPECT_EQ(timed->value().error().text(), "deadline has elapsed");

  // The cancelled recv is gone and took nothing.
  ASSERT_TRUE(tx.send(5).has_value());
  // Had the cancelled receive stayed in line, it would have taken the 5 and left nothing here.
  EXPECT_EQ(rx.try_recv().value(), 5);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(VirtualClockTest, TimeoutGivesTheValueAndDropsItsTimer) {
  auto [tx, rx] = Queue<int>::channel();
  auto task = start(io, [&]() -> asio::awaitable<kestrun::expected<std::optional<int>, TimedOut>> {
    co_return co_await clock.timeout(60s, rx.recv());
  });
  run_until_idle(io);
  EXPECT_EQ(clock.sleepers(), 1u);
  // No time passes from here on: the value alone ends the wait, and the 60s timer must be
  // withdrawn with it.
  ASSERT_TRUE(tx.send(9).has_value());
  auto got = outcome(io, task);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value().value(), std::optional<int>(9));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(VirtualClockTest, TimeoutOfAVoidOperation) {
  auto task = start(io, [&]() -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> finished;
    // The limit cuts this sleep off at 1s. The second timeout therefore starts at 1s, its sleep
    // ends at 2s and its limit would fall at 3s, so two advances of 1s finish the task.
    finished.push_back((co_await clock.timeout(1s, clock.sleep_for(2s))).has_value());
    finished.push_back((co_await clock.timeout(2s, clock.sleep_for(1s))).has_value());
    co_return finished;
  });
  clock.advance(1s);
  clock.advance(1s);
  auto got = outcome(io, task);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->value(), ::testing::ElementsAre(false, true));
}

TEST(RealClockTest, AbortedSleepEndsAtOnce) {
  asio::io_context io;
  RealClock clock;
  auto task = start(io, [&]() -> asio::awaitable<void> { co_await clock.sleep_for(1h); });
  run_until_idle(io);
  task.abort();
  // io.run() returns only when the timer is gone: an hour if the cancel failed.
  io.restart();
  // A stopped context returns from run() at once without running handlers, which is why restart()
  // comes first.
  io.run();
  ASSERT_TRUE(task.is_finished());
  auto out = task.blocking_join();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is_cancelled());
}

TEST(RealClockTest, PastDeadlineAndTimes) {
  asio::io_context io;
  RealClock clock;
  Instant before = clock.now();
  auto task = start(io, [&]() -> asio::awaitable<void> { co_await clock.sleep_until(clock.now() - 1s); });
  io.run();
  EXPECT_TRUE(task.is_finished());
  EXPECT_GE(clock.now(), before);
  // Fifty years of 365 days are 18,250 days, which a clock that counts from boot would not reach.
  EXPECT_GT(clock.wall_now().time_since_epoch(), std::chrono::hours(24 * 365 * 50));
}

}  // namespace
}  // namespace kestrun::runtime
