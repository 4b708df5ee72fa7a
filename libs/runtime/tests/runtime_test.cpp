// Tasks (join, abort, failures), the Runtime's pools, block_on, and named threads.
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/locks.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "task_helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrun::runtime {
namespace {

using namespace std::chrono_literals;
using testing::outcome;
using testing::start;

// Every primitive a task can be parked on, each with a second user that the
// abort must leave untouched.
struct Parking {
  explicit Parking(asio::io_context& io) : clock(io) {}
  VirtualClock clock;
  std::pair<QueueSender<int>, QueueReceiver<int>> queue = Queue<int>::channel();
  std::pair<BroadcastSender<int>, BroadcastReceiver<int>> broadcast = Broadcast<int>::channel(64);
  BroadcastReceiver<int> other_broadcast = broadcast.first.subscribe();
  std::pair<WatchSender<int>, WatchReceiver<int>> watch = Watch<int>::channel(0);
  WatchReceiver<int> other_watch = watch.first.subscribe();
  Mutex<int> mutex;
  // The mutex starts out locked so that a lock() has to wait. held comes after mutex, so the guard
  // is destroyed before the mutex it locks.
  std::optional<MutexGuard<int>> held = mutex.try_lock();
};

struct ParkCase {
  std::string name;
  std::function<asio::awaitable<void>(Parking&)> park;
  // The bystander, spawned after the parked task; it must still finish.
  std::function<asio::awaitable<void>(Parking&)> bystander;
  // The event the parked task was waiting for, such as a send or an unlock. Both tests call it
  // after abort(), with or without a run of the event loop in between.
  std::function<void(Parking&)> after_abort;
  std::function<void(Parking&)> check;
};

void PrintTo(const ParkCase& c, std::ostream* os) { *os << c.name; }

// A task parked on the primitive, and a bystander waiting on it too.
class AbortParkedTest : public ::testing::TestWithParam<ParkCase> {
 protected:
  // The parked task starts before the bystander. Running the loop until idle lets both get as far
  // as they can; the assertion rules out a task that ended early, whose abort would prove nothing.
  void SetUp() override {
    parked = start(io, [this]() -> asio::awaitable<void> { co_await GetParam().park(p); });
    bystander = start(io, [this]() -> asio::awaitable<void> { co_await GetParam().bystander(p); });
    run_until_idle(io);
    ASSERT_FALSE(parked.is_finished());
  }

  void expect_parked_cancelled() {
    // Two layers: an empty optional means the task has not ended, an expected without a value
    // means it ended with an error.
    auto out = outcome(io, parked);
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->has_value());
    EXPECT_TRUE(out->error().is_cancelled());
    EXPECT_EQ(out->error().text(), "task was cancelled");
  }

  void expect_bystander_done() {
    auto other = outcome(io, bystander);
    ASSERT_TRUE(other.has_value()) << "the bystander is still waiting";
    EXPECT_TRUE(other->has_value());
    GetParam().check(p);
  }

  asio::io_context io;
  Parking p{io};
  JoinHandle<void> parked;
  JoinHandle<void> bystander;
};

// Here the cancellation has run its course before the event comes. A waiter left behind on the
// primitive would show by swallowing what was meant for others.
TEST_P(AbortParkedTest, AbortGivesCancelledAndCostsTheOthersNothing) {
  parked.abort();
  expect_parked_cancelled();
  GetParam().after_abort(p);
  expect_bystander_done();
}

// The wake-up comes after the abort was issued but before the task ran
// again: the task must still end cancelled and take nothing.
TEST_P(AbortParkedTest, AWakeUpRacingTheAbortTakesNothing) {
  // The loop must not run between these two calls, so that abort and wake-up are both pending when
  // the task next runs. With a run in between, this would be the test above.
  parked.abort();
  GetParam().after_abort(p);
  expect_parked_cancelled();
  expect_bystander_done();
}

// Each check looks for what an aborted task would have used up. The queue's 7 must still be there
// for try_recv. The broadcast send counts 2 receivers because the aborted task's receiver lives in
// Parking, and its copy stays unread. A cancelled changed() must leave the watch value marked as
// new. The freed mutex has to pass over the aborted waiter to the bystander, which stores 7 and
// lets go. No sleeper may stay registered.
INSTANTIATE_TEST_SUITE_P(
    EachPrimitive, AbortParkedTest,
    ::testing::Values(
        ParkCase{"queue_recv",
                 [](Parking& p) -> asio::awaitable<void> { co_await p.queue.second.recv(); },
                 [](Parking&) -> asio::awaitable<void> { co_return; },
                 [](Parking& p) { ASSERT_TRUE(p.queue.first.send(7).has_value()); },
                 [](Parking& p) { EXPECT_EQ(p.queue.second.try_recv().value(), 7); }},
        ParkCase{"broadcast_recv",
                 [](Parking& p) -> asio::awaitable<void> { co_await p.broadcast.second.recv(); },
                 [](Parking& p) -> asio::awaitable<void> {
                   EXPECT_EQ((co_await p.other_broadcast.recv()).value(), 7);
                 },
                 [](Parking& p) { EXPECT_EQ(p.broadcast.first.send(7), 2u); },
                 [](Parking& p) { EXPECT_EQ(p.broadcast.second.try_recv().value(), 7); }},
        ParkCase{"watch_changed",
                 [](Parking& p) -> asio::awaitable<void> { (void)co_await p.watch.second.changed(); },
                 [](Parking& p) -> asio::awaitable<void> {
                   EXPECT_TRUE((co_await p.other_watch.changed()).has_value());
                 },
                 [](Parking& p) { p.watch.first.send(7); },
                 [](Parking& p) { EXPECT_EQ(p.watch.second.has_changed().value(), true); }},
        ParkCase{"mutex_lock",
                 [](Parking& p) -> asio::awaitable<void> { (void)co_await p.mutex.lock(); },
                 [](Parking& p) -> asio::awaitable<void> { *co_await p.mutex.lock() = 7; },
                 [](Parking& p) { p.held.reset(); },
                 [](Parking& p) { EXPECT_EQ(**p.mutex.try_lock(), 7); }},
        ParkCase{"sleep",
                 [](Parking& p) -> asio::awaitable<void> { co_await p.clock.sleep_for(1s); },
                 [](Parking& p) -> asio::awaitable<void> { co_await p.clock.sleep_for(1s); },
                 [](Parking& p) { p.clock.advance(1s); },
                 [](Parking& p) { EXPECT_EQ(p.clock.sleepers(), 0u); }}),
    [](const auto& info) { return info.param.name; });

TEST(TaskTest, JoinGivesTheValueAndAnEscapedExceptionGivesFailedWithItsText) {
  asio::io_context io;
  auto value = start(io, []() -> asio::awaitable<std::string> { co_return "done"; });
  auto failing = start(io, []() -> asio::awaitable<int> {
    throw std::runtime_error("the trainer went away");
    // Not reached, but co_return is what makes the lambda a coroutine. Without it the exception
    // would leave the call itself instead of ending the task.
    co_return 0;
  });
  auto got = outcome(io, value);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), "done");
  auto failed = outcome(io, failing);
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_FALSE(failed->error().is_cancelled());
  EXPECT_EQ(failed->error().message, "the trainer went away");
  EXPECT_EQ(failed->error().text(), "task failed: the trainer went away");
}

TEST(TaskTest, JoinFromAnotherTaskAndAJoinCancelledLeavesTheOutput) {
  asio::io_context io;
  VirtualClock clock(io);
  auto worker = start(io, [&]() -> asio::awaitable<int> {
    co_await clock.sleep_for(10s);
    co_return 5;
  });
  auto impatient = start(io, [&]() -> asio::awaitable<bool> {
    co_return (co_await clock.timeout(1s, worker.join())).has_value();
  });
  clock.advance(1s);
  auto gave_up = outcome(io, impatient);
  ASSERT_TRUE(gave_up.has_value());
  EXPECT_FALSE(gave_up->value());
  auto patient = start(io, [&]() -> asio::awaitable<int> { co_return (co_await worker.join()).value(); });
  // 1 s plus 9 s brings the clock to the worker's 10 s. The second join gets 5, so the one that
  // timed out neither cancelled the worker nor took its output.
  clock.advance(9s);
  auto got = outcome(io, patient);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), 5);
}

TEST(TaskTest, AbortAndWaitReturnsAfterTheTaskHasEnded) {
  asio::io_context io;
  auto [tx, rx] = Queue<int>::channel();
  bool unwound = false;
  // Its destructor runs when the worker's locals are unwound, so the flag tells when the coroutine
  // has really ended, not when the abort was asked for.
  struct SetOnExit {
    bool& flag;
    ~SetOnExit() { flag = true; }
  };
  auto worker = start(io, [&]() -> asio::awaitable<void> {
    SetOnExit on_exit{unwound};
    co_await rx.recv();
  });
  std::vector<bool> seen;
  auto stopper = start(io, [&]() -> asio::awaitable<void> {
    seen.push_back(unwound);
    co_await worker.abort_and_wait();
    seen.push_back(unwound);
  });
  ASSERT_TRUE(outcome(io, stopper).has_value());
  EXPECT_THAT(seen, ::testing::ElementsAre(false, true));
  EXPECT_TRUE(worker.is_finished());
}

TEST(TaskTest, AbortAfterTheEndKeepsTheOutput) {
  asio::io_context io;
  auto task = start(io, []() -> asio::awaitable<int> { co_return 3; });
  run_until_idle(io);
  // The task has already ended with 3, so this abort has nothing left to cancel and must not
  // replace the output with a cancelled error.
  task.abort();
  auto got = outcome(io, task);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), 3);
}

TEST(TaskTest, DroppingAbortOnDropCancelsAndDroppingAJoinHandleDoesNot) {
  asio::io_context io;
  VirtualClock clock(io);
  auto [done_tx, done_rx] = Queue<std::string>::channel();
  auto worker = [&](std::string name) {
    // name is captured by copy because the parameter is gone once worker returns, while the task
    // may still be running.
    return start(io, [&, name]() -> asio::awaitable<void> {
      struct Report {
        QueueSender<std::string> to;
        std::string name;
        bool& finished;
        ~Report() { (void)to.send(name + (finished ? " finished" : " unwound")); }
      };
      // Declared before report, so it is still alive when report's destructor reads it: locals are
      // destroyed in reverse order. It becomes true only if the sleep was not cut short.
      bool finished = false;
      Report report{done_tx, name, finished};
      co_await clock.sleep_for(1s);
      finished = true;
    });
  };
  {
    AbortOnDrop<void> scoped(worker("scoped"));
    // Lets the task reach its sleep, with report built, before the guard goes; a task cancelled
    // before it began would have nothing to report.
    run_until_idle(io);
  }
  worker("detached").detach();
  { auto dropped = worker("dropped"); }
  clock.advance(1s);
  std::vector<std::string> reports;
  while (auto report = done_rx.try_recv()) reports.push_back(*report);
  EXPECT_THAT(reports, ::testing::ElementsAre("scoped unwound", "detached finished", "dropped finished"));
}

// Both kinds of work are asked the same question. A blocking job must answer false, as a long call
// on an IO thread would hold up the coroutines that run there.
TEST(RuntimeTest, SpawnBlockingRunsOffTheIoThreads) {
  Runtime runtime;
  auto where = runtime.spawn_blocking([&] { return runtime.on_io_thread(); });
  auto on_io = runtime.spawn(testing::co([&]() -> asio::awaitable<bool> { co_return runtime.on_io_thread(); }));
  EXPECT_EQ(where.blocking_join().value(), false);
  EXPECT_EQ(on_io.blocking_join().value(), true);
}

TEST(RuntimeTest, SpawnBlockingIsAwaitableAndGivesFailures) {
  Runtime runtime;
  auto value = runtime.block_on(testing::co([&]() -> asio::awaitable<int> {
    auto a = runtime.spawn_blocking([] { return 20; });
    auto b = runtime.spawn_blocking([] { return 22; });
    co_return (co_await a.join()).value() + (co_await b.join()).value();
  }));
  EXPECT_EQ(value, 42);
  auto failing = runtime.spawn_blocking([]() -> int { throw std::runtime_error("disk full"); });
  auto out = failing.blocking_join();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "task failed: disk full");
}

TEST(RuntimeTest, BlockOnReturnsTheValueAndRethrows) {
  Runtime runtime(RuntimeOptions{.io_threads = 1});
  EXPECT_EQ(runtime.block_on(testing::co([]() -> asio::awaitable<std::string> { co_return "started"; })),
            "started");
  runtime.block_on(testing::co([]() -> asio::awaitable<void> { co_return; }));
  // Unlike a join, which turns an exception into a text, block_on lets it through with its type,
  // so callers can catch invalid_argument.
  EXPECT_THROW(runtime.block_on(testing::co([]() -> asio::awaitable<int> {
                 throw std::invalid_argument("bad device");
                 co_return 0;
               })),
               std::invalid_argument);
}

TEST(RuntimeTest, SharedIsMadeOnceAndRuns) {
  Runtime& a = Runtime::shared();
  Runtime& b = Runtime::shared();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.block_on(testing::co([]() -> asio::awaitable<int> { co_return 1; })), 1);
}

// What the shared runtime's handlers did as the process exited, kept in a
// file named after the test's process (the death test's child re-runs it).
std::string exit_log(pid_t test_process) {
  return ::testing::TempDir() + "runtime-exit-" + std::to_string(test_process) + ".txt";
}

void note(const std::string& path, const char* line) {
  // Opened and closed for each line, so the text is in the file before the next step, even if the
  // process ends right after.
  std::ofstream(path, std::ios::app) << line << "\n";
}

// Exits while a handler of the shared runtime runs; it posts another as it ends.
int exit_while_a_handler_runs() {
  // This runs in the death test's child, so the parent's id names the file that the test itself
  // will read.
  const std::string path = exit_log(getppid());
  asio::post(Runtime::shared().executor(), [path] {
    note(path, "began");
    // Keeps the handler busy while the main thread goes into exit. The handler posted next must
    // not be started any more; if it ran, late would be in the file.
    std::this_thread::sleep_for(300ms);
    asio::post(Runtime::shared().executor(), [path] { note(path, "late"); });
    note(path, "ran");
  });
  // Waits for the handler's first line, at most 500 times 10 ms or about five seconds, so that
  // exit begins with the handler already running.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line) && line == "began") break;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(RuntimeExitDeathTest, TheSharedIoThreadsFinishTheirHandlerAndStartNoneAtExit) {
  // The threadsafe style runs the test binary anew for the child. A plain fork copies just the
  // calling thread, so a shared runtime made by an earlier test would arrive without its threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = exit_log(getpid());
  // note() appends, and process ids are reused, so a file left by an earlier run would spoil the
  // comparison.
  std::remove(path.c_str());
  EXPECT_EXIT(std::exit(exit_while_a_handler_runs()), ::testing::ExitedWithCode(0), "");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  // Before, the process ended in the handler's sleep, or ran the late one amid the statics' end.
  EXPECT_EQ(text.str(), "began\nran\n");
}

TEST(RuntimeTest, AVirtualClockCanBeGiven) {
  asio::io_context io;
  auto clock = std::make_shared<VirtualClock>(io);
  Runtime runtime(RuntimeOptions{.clock = clock});
  EXPECT_EQ(&runtime.clock(), clock.get());
  Runtime defaulted;
  EXPECT_NE(dynamic_cast<RealClock*>(&defaulted.clock()), nullptr);
}

// ------------------------------------------------------------- threads

TEST(SpawnThreadTest, TheStackSizeIsThatAskedForAndTheNameIsSet) {
  std::size_t stack = 0;
  std::string name;
  auto thread = spawn_thread("kestrun-context", 8 * 1024 * 1024, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
    pthread_attr_destroy(&attr);
    char buffer[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), buffer, sizeof buffer), 0);
    name = buffer;
  });
  ASSERT_TRUE(thread.has_value()) << thread.error().text();
  // The thread writes stack and name, so the join has to come before they are compared.
  ASSERT_TRUE(thread->join().has_value());
  EXPECT_EQ(stack, 8'388'608u);
  EXPECT_EQ(name, "kestrun-context");
}

TEST(SpawnThreadTest, ALongNameIsCutToFifteenBytesOnACharacterBoundary) {
  struct Case {
    std::string asked;
    std::string set;
  };
  // Linux keeps 15 bytes of a thread's name, and kestrun-footage is exactly 15. In the second name
  // a two-byte character takes bytes 15 and 16, so the cut falls back to 14 rather than split it.
  // A new thread inherits its creator's name, so the last case shows that an empty name is really
  // set.
  for (const Case& c : {Case{"kestrun-footage-bake-worker", "kestrun-footage"},
                        Case{"fourteen-bytes\xc3\xa9", "fourteen-bytes"}, Case{"", ""}}) {
    std::string name;
    auto thread = spawn_thread(c.asked, 1 << 20, [&] {
      char buffer[32] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      name = buffer;
    });
    ASSERT_TRUE(thread.has_value());
    (void)thread->join();
    EXPECT_EQ(name, c.set) << c.asked;
  }
}

TEST(SpawnThreadTest, AStackTooSmallFailsWithTheSystemsText) {
  bool ran = false;
  // 16 bytes is below the system's least stack size, so the thread cannot be made. The error comes
  // from spawn_thread itself, with no join needed.
  auto thread = spawn_thread("tiny", 16, [&] { ran = true; });
  ASSERT_FALSE(thread.has_value());
  EXPECT_EQ(thread.error().code, EINVAL);
  EXPECT_EQ(thread.error().text(), "Invalid argument");
  EXPECT_FALSE(ran);
}

TEST(SpawnThreadTest, AnExceptionInTheBodyIsGivenByJoin) {
  // An exception leaving the body of a plain std::thread would end the process; here it is held
  // until join() and gets the same text as a failed task.
  auto thread = spawn_thread("failing", 1 << 20, [] { throw std::runtime_error("context failed"); });
  ASSERT_TRUE(thread.has_value());
  auto joined = thread->join();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().text(), "task failed: context failed");
}

}  // namespace
}  // namespace kestrun::runtime
