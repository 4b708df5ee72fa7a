// Mutex (asynchronous, first come first served) and Poisonable (blocking, poisoned by a failing holder).
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/locks.hpp"
#include "task_helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrun::runtime {
namespace {

using namespace std::chrono_literals;
using testing::outcome;
using testing::start;

TEST(MutexTest, FiveWaitersTakeItInOrderAndACancelledOneIsSkipped) {
  asio::io_context io;
  VirtualClock clock(io);
  Mutex<std::vector<int>> mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());

  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(start(io, [&, i]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      guard->push_back(i);
      // Held across a wait: the next one must not get in meanwhile.
      co_await clock.sleep_for(1s);
      guard->push_back(i);
    }));
    // Lets this waiter join the line before the next one starts, so the order of arrival is known
    // to be 0 to 4.
    run_until_idle(io);
  }
  EXPECT_FALSE(mutex.try_lock().has_value());  // held, and others are in line
  waiters[2].abort();
  run_until_idle(io);
  held.reset();
  // Four waiters are left and each holds the lock for 1s, so an advance ends one holder's sleep
  // and lets the next in: 0, 1, 3, then 4.
  for (int n = 0; n < 4; ++n) clock.advance(1s);

  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  // A holder writes its number on entry and again before leaving, so equal neighbours show that
  // nobody got in between. Two holders at once would give something like 0, 1, 0, 1.
  EXPECT_THAT(**guard, ::testing::ElementsAre(0, 0, 1, 1, 3, 3, 4, 4));
  auto cancelled = outcome(io, waiters[2]);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->error().is_cancelled());
}

TEST(MutexTest, AWaiterCancelledAsTheLockIsHandedToItPassesItOn) {
  asio::io_context io;
  Mutex<int> mutex;
  auto held = mutex.try_lock();
  auto first = start(io, [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    ++*guard;
  });
  auto second = start(io, [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    *guard += 10;
  });
  run_until_idle(io);
  // The abort is queued first, so the lock is handed to `first` after its
  // cancellation is on the way: it must still reach `second`.
  first.abort();
  held.reset();
  run_until_idle(io);
  EXPECT_TRUE(first.is_finished());
  EXPECT_TRUE(second.is_finished());
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  // Either outcome is allowed for the first task: 10 if the cancellation reached it before it
  // could add, 11 if it added its 1. What must hold is that the second task got its turn.
  EXPECT_GE(**guard, 10);
}

TEST(MutexTest, ManyThreadsOfTasksCountCorrectly) {
  Runtime runtime(RuntimeOptions{.io_threads = 4});
  Mutex<int> mutex(0);
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(runtime.spawn(testing::co([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 1000; ++i) {
        auto guard = co_await mutex.lock();
        // Reads, gives up the thread, then writes the old value plus one. If a second task got in
        // during the pause, both would write the same number and the total would fall below 8
        // times 1000.
        int seen = *guard;
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);  // let others try meanwhile
        *guard = seen + 1;
      }
    })));
  }
  // The tasks refer to the mutex on this stack, so they must have ended before it is read and goes
  // out of scope.
  for (auto& task : tasks) ASSERT_TRUE(task.blocking_join().has_value());
  EXPECT_EQ(**mutex.try_lock(), 8000);
}

TEST(PoisonableTest, AnExceptionWhileHoldingPoisonsTheNextLock) {
  Poisonable<std::vector<int>> lock;
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->push_back(1);
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_THROW(
      {
        auto guard = lock.lock();
        (*guard)->push_back(2);
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.is_poisoned());

  auto again = lock.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "the lock was poisoned: a holder failed while holding it");
  {
    // The refused lock still leads to the value: the error is moved from and turned into a guard.
    // The 2 pushed before the throw is there, so poisoning undoes nothing. The block ends this
    // guard before the same thread calls lock() again.
    auto guard = std::move(again.error()).take_over();
    EXPECT_THAT(*guard, ::testing::ElementsAre(1, 2));
    guard->push_back(3);
  }
  EXPECT_TRUE(lock.is_poisoned());  // taking over does not heal it
  lock.clear_poison();
  auto healed = lock.lock();
  ASSERT_TRUE(healed.has_value());
  EXPECT_THAT(**healed, ::testing::ElementsAre(1, 2, 3));
}

TEST(PoisonableTest, ALockTakenWhileAnotherExceptionUnwindsIsNotPoisonedByIt) {
  Poisonable<int> lock(0);
  struct LocksInDestructor {
    Poisonable<int>& lock;
    // Takes and releases the lock entirely while the unrelated exception unwinds the stack. A
    // guard that asked only whether an exception is in flight at release would poison the lock
    // here; it has to tell whether one began while it was held.
    ~LocksInDestructor() {
      auto guard = lock.lock();
      if (guard) ++**guard;
    }
  };
  try {
    LocksInDestructor locker{lock};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(**lock.lock(), 1);
}

TEST(PoisonableTest, ExcludesOtherThreads) {
  Poisonable<int> lock(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lives to the end of the full expression, so the increment happens
      // under the lock. Without exclusion some of the 4 times 10,000 increments would be lost.
      for (int i = 0; i < 10'000; ++i) ++**lock.lock();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(**lock.lock(), 40'000);
}

}  // namespace
}  // namespace kestrun::runtime
