// Queue, Broadcast and Watch: order, lag, closing, and waits across tasks and threads.
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "task_helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kestrun::runtime {
namespace {

using testing::outcome;
using testing::start;

// ---------------------------------------------------------------- Queue

TEST(QueueTest, ItemsArriveInSendOrderAcrossSenderCopies) {
  auto [tx, rx] = Queue<std::string>::channel();
  // Copies of a sender feed the same queue, so the order is that of the sends and not of the
  // senders.
  auto tx2 = tx;
  ASSERT_TRUE(tx.send("a").has_value());
  ASSERT_TRUE(tx2.send("b").has_value());
  ASSERT_TRUE(tx.send("c").has_value());
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().value(), "b");
  EXPECT_EQ(rx.try_recv().value(), "c");
  // Both senders are alive, so a drained queue answers Empty and not Closed.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
}

TEST(QueueTest, RecvGivesNoneOnceEverySenderIsGoneAndItIsDrained) {
  asio::io_context io;
  auto [tx, rx] = Queue<int>::channel();
  auto task = start(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto item = co_await rx.recv()) got.push_back(*item);
    co_return got;
  });
  {
    auto tx2 = tx;
    ASSERT_TRUE(tx2.send(1).has_value());
    // Lets the task take the 1 and park again before the 2 is sent, so both a waiting and a woken
    // receive are covered.
    run_until_idle(io);
    ASSERT_TRUE(tx.send(2).has_value());
    tx = std::move(tx2);  // the first sender goes; one is left
  }
  run_until_idle(io);
  // Both items are taken, but one sender is left, so the receiver has to wait rather than end.
  EXPECT_FALSE(task.is_finished());
  { auto last = std::move(tx); }
  auto got = outcome(io, task);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->value(), ::testing::ElementsAre(1, 2));
  // With no sender left, a drained queue answers Closed, where a live one would say Empty.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(QueueTest, SendFailsOnceTheReceiverIsGoneAndGivesTheValueBack) {
  auto [tx, rx] = Queue<std::string>::channel();
  // The item is never received; sending needs a living receiver, not a waiting one.
  ASSERT_TRUE(tx.send("kept until the receiver goes").has_value());
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto sent = tx.send("late");
  ASSERT_FALSE(sent.has_value());
  // The refused value travels back inside the error, so the caller can still use it.
  EXPECT_EQ(sent.error().value, "late");
  EXPECT_EQ(sent.error().text(), "channel closed");
}

TEST(QueueTest, CloseRefusesSendsButKeepsWhatWasSent) {
  asio::io_context io;
  auto [tx, rx] = Queue<int>::channel();
  ASSERT_TRUE(tx.send(1).has_value());
  rx.close();
  // The closing comes from the receiver's side, so this send fails although the receiver still
  // exists.
  EXPECT_FALSE(tx.send(2).has_value());
  auto task = start(io, [&]() -> asio::awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> got;
    got.push_back(co_await rx.recv());
    got.push_back(co_await rx.recv());  // sender still alive, yet none at once
    co_return got;
  });
  auto got = outcome(io, task);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->value(), ::testing::ElementsAre(std::optional<int>(1), std::nullopt));
}

TEST(QueueTest, FourThreadsOfTenThousandArriveCompleteAndInEachSendersOrder) {
  constexpr int senders = 4;
  constexpr int per_sender = 10'000;
  // With two io threads and four plain sender threads, sends and receives really overlap.
  Runtime runtime(RuntimeOptions{.io_threads = 2});
  auto [tx, rx] = Queue<std::pair<int, int>>::channel();
  auto receiver = runtime.spawn(testing::co([&]() -> asio::awaitable<std::vector<std::vector<int>>> {
    // One list for each sender, since the order between different senders is not fixed.
    std::vector<std::vector<int>> seen(senders);
    while (auto item = co_await rx.recv()) seen[item->first].push_back(item->second);
    co_return seen;
  }));
  {
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      // Each thread holds its own copy of the sender, which goes when the thread ends.
      threads.emplace_back([tx = tx, s] {
        for (int i = 0; i < per_sender; ++i) ASSERT_TRUE(tx.send({s, i}).has_value());
      });
    }
    for (auto& thread : threads) thread.join();
    // The receiver's loop ends only when the last sender is gone. This one dies with the block; if
    // it lived on, blocking_join() below would wait for ever.
    auto last = std::move(tx);
  }
  auto seen = receiver.blocking_join();
  ASSERT_TRUE(seen.has_value());
  for (int s = 0; s < senders; ++s) {
    // The size is checked first, so a lost item fails here and the indexing below stays within
    // range.
    ASSERT_EQ(seen->at(s).size(), static_cast<std::size_t>(per_sender));
    for (int i = 0; i < per_sender; ++i) ASSERT_EQ(seen->at(s)[i], i) << "sender " << s;
  }
}

// ------------------------------------------------------------ Broadcast

struct LagCase {
  // The values sent are 0 up to sent - 1, so a value is also its position in the stream.
  int sent;
  std::vector<std::string> expected;  // what successive try_recv answer
};

void PrintTo(const LagCase& c, std::ostream* os) { *os << c.sent << " sent"; }

class BroadcastLagTest : public ::testing::TestWithParam<LagCase> {};

// Turns a value or an error into short text, so that a whole run of answers compares as one list.
std::string describe(const kestrun::expected<int, RecvError>& got) {
  if (got) return std::to_string(*got);
  switch (got.error().kind) {
    case RecvError::Kind::Lagged:
      return "lagged " + std::to_string(got.error().missed);
    case RecvError::Kind::Closed:
      return "closed";
    case RecvError::Kind::Empty:
      break;
  }
  return "empty";
}

TEST_P(BroadcastLagTest, ASlowReceiverIsToldWhatItMissedThenGetsTheOldestKept) {
  const auto& c = GetParam();
  // With room for 64, sending 70 values leaves 6 to 69. The receiver is first told that it missed
  // 6 and then continues with the value 6.
  auto [tx, rx] = Broadcast<int>::channel(64);
  // One receiver exists, and it counts although it has read nothing yet.
  for (int i = 0; i < c.sent; ++i) ASSERT_EQ(tx.send(i), 1u);
  std::vector<std::string> got;
  for (std::size_t n = 0; n < c.expected.size(); ++n) got.push_back(describe(rx.try_recv()));
  EXPECT_EQ(got, c.expected);
}

// 64 values just fit and nothing is lost; the 65th pushes out the 0. After 200 sends the oldest
// kept is 200 - 64 = 136, which is also the number missed.
INSTANTIATE_TEST_SUITE_P(
    Table, BroadcastLagTest,
    ::testing::Values(LagCase{0, {"empty"}}, LagCase{3, {"0", "1", "2", "empty"}},
                      LagCase{64, {"0", "1"}}, LagCase{65, {"lagged 1", "1", "2"}},
                      LagCase{70, {"lagged 6", "6", "7"}}, LagCase{200, {"lagged 136", "136"}}));

TEST(BroadcastTest, LagThenTheRestInOrderThenClosedAfterDraining) {
  auto [tx, rx] = Broadcast<int>::channel(4);
  // Room for four of the six values: 0 and 1 are lost, 2 to 5 are kept.
  for (int i = 0; i < 6; ++i) tx.send(i);
  { auto gone = std::move(tx); }
  std::vector<std::string> got;
  // Seven reads cover the one lag notice, the four values kept and two answers of closed, the
  // second showing that closed repeats.
  for (int n = 0; n < 7; ++n) got.push_back(describe(rx.try_recv()));
  EXPECT_THAT(got, ::testing::ElementsAre("lagged 2", "2", "3", "4", "5", "closed", "closed"));
  EXPECT_EQ(RecvError::lagged(2).text(), "receiver lagged behind and missed 2 values");
  EXPECT_EQ(RecvError::closed().text(), "channel closed");
}

TEST(BroadcastTest, SendCountsReceiversAndSubscribersSeeOnlyLaterValues) {
  auto [tx, first] = Broadcast<int>::channel(64);
  EXPECT_EQ(tx.send(1), 1u);
  auto second = tx.subscribe();
  // Starts after what was sent so far, even though `first` itself has not read the 1 yet.
  auto third = first.resubscribe();
  EXPECT_EQ(tx.receiver_count(), 3u);
  EXPECT_EQ(tx.send(2), 3u);
  EXPECT_EQ(first.try_recv().value(), 1);
  EXPECT_EQ(first.try_recv().value(), 2);
  EXPECT_EQ(second.try_recv().value(), 2);
  EXPECT_EQ(third.try_recv().value(), 2);
  { auto gone = std::move(first); }
  { auto gone = std::move(second); }
  { auto gone = std::move(third); }
  // No receiver is left, so the count is zero, and the sender itself is still open.
  EXPECT_EQ(tx.send(3), 0u);
  // A value sent to nobody is not kept for a later subscriber.
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv().error(), RecvError::empty());
}

TEST(BroadcastTest, ParkedReceiversInTasksAllGetEachValue) {
  asio::io_context io;
  auto [tx, rx] = Broadcast<int>::channel(64);
  // Filled completely before the tasks start: they hold references to the elements, and a later
  // push_back could move them. It is also declared before the tasks, so it outlives their handles.
  std::vector<BroadcastReceiver<int>> receivers;
  for (int n = 0; n < 4; ++n) receivers.push_back(tx.subscribe());
  { auto unused = std::move(rx); }
  std::vector<JoinHandle<std::vector<int>>> tasks;
  for (auto& receiver : receivers) {
    tasks.push_back(start(io, [&receiver]() -> asio::awaitable<std::vector<int>> {
      std::vector<int> got;
      for (;;) {
        auto value = co_await receiver.recv();
        // Ends on closed; three values in a channel of 64 cannot cause a lag that would end it
        // early.
        if (!value) break;
        got.push_back(*value);
      }
      co_return got;
    }));
  }
  // Parks the four tasks, so that the first send has to wake them all.
  run_until_idle(io);
  tx.send(1);
  run_until_idle(io);
  // Two sends without a run in between: a woken task has to pick up both values, not one for each
  // wake.
  tx.send(2);
  tx.send(3);
  { auto gone = std::move(tx); }
  for (auto& task : tasks) {
    auto got = outcome(io, task);
    ASSERT_TRUE(got.has_value());
    EXPECT_THAT(got->value(), ::testing::ElementsAre(1, 2, 3));
  }
}

// ---------------------------------------------------------------- Watch

TEST(WatchTest, ANewReceiverSeesTheCurrentValueAsSeen) {
  auto [tx, rx] = Watch<std::string>::channel("first");
  tx.send("second");
  // Made after "second" was sent, so that value counts as seen. `rx` was there before and still
  // has it as a change.
  auto late = tx.subscribe();
  EXPECT_EQ(*late.borrow(), "second");
  EXPECT_EQ(late.has_changed().value(), false);
  EXPECT_EQ(rx.has_changed().value(), true);
  // Marks the value as seen, unlike a plain borrow(), so has_changed() turns false afterwards.
  EXPECT_EQ(*rx.borrow_and_update(), "second");
  EXPECT_EQ(rx.has_changed().value(), false);
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(WatchTest, ThreeSendsWakeItOnce) {
  asio::io_context io;
  auto [tx, rx] = Watch<int>::channel(0);
  int wakes = 0;
  auto task = start(io, [&]() -> asio::awaitable<int> {
    for (;;) {
      // changed() fails once the sender is gone, and the task then returns the last value it can
      // still borrow.
      if (!co_await rx.changed()) co_return *rx.borrow();
      ++wakes;
    }
  });
  // Parks the task first, so the sends below meet a waiting receiver.
  run_until_idle(io);
  // The task does not run between these sends. By the time it does, a single change is pending and
  // the value is 3; the 1 and 2 are never seen.
  tx.send(1);
  tx.send(2);
  tx.send(3);
  run_until_idle(io);
  EXPECT_EQ(wakes, 1);
  // Changes the value in place, 3 + 10 = 13, and counts as a change like a send.
  tx.send_modify([](int& v) { v += 10; });
  run_until_idle(io);
  EXPECT_EQ(wakes, 2);
  { auto gone = std::move(tx); }
  auto last = outcome(io, task);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->value(), 13);
}

TEST(WatchTest, ADroppedSenderGivesClosedAtOnceEveryTimeAfterTheLastChange) {
  asio::io_context io;
  auto [tx, rx] = Watch<bool>::channel(false);
  // Keeps the channel open when `tx` goes, so closing depends on the last sender and not on the
  // first.
  auto second = tx;
  tx.send(true);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.has_changed().value(), true);  // one sender is left
  { auto gone = std::move(second); }
  auto task = start(io, [&]() -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> answers;
    // has_value() is true for a reported change and false for closed.
    for (int n = 0; n < 3; ++n) answers.push_back((co_await rx.changed()).has_value());
    co_return answers;
  });
  auto answers = outcome(io, task);
  ASSERT_TRUE(answers.has_value());
  // The true sent before the sender went is reported first, then Closed at once.
  EXPECT_THAT(answers->value(), ::testing::ElementsAre(true, false, false));
  // The value can still be read after both senders are gone.
  EXPECT_TRUE(*rx.borrow());
}

TEST(WatchTest, AParkedReceiverWakesWithClosedWhenTheSenderGoes) {
  asio::io_context io;
  auto [tx, rx] = Watch<int>::channel(0);
  auto task = start(io, [&]() -> asio::awaitable<bool> { co_return (co_await rx.changed()).has_value(); });
  // Makes sure the task is really parked, so that the wake must come from the sender's going and
  // not from a check made on entry.
  run_until_idle(io);
  EXPECT_FALSE(task.is_finished());
  { auto gone = std::move(tx); }
  auto got = outcome(io, task);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->value());
}

TEST(WatchTest, ValueSentWithNoReceiverIsKeptForLaterSubscribers) {
  auto [tx, rx] = Watch<int>::channel(1);
  { auto gone = std::move(rx); }
  // The count of receivers is zero, yet the value is stored, unlike in a Broadcast.
  EXPECT_EQ(tx.send(2), 0u);
  EXPECT_EQ(*tx.borrow(), 2);
  // The temporary receiver lives to the end of this statement, so the borrowed value can be
  // compared within it.
  EXPECT_EQ(*tx.subscribe().borrow(), 2);
}

TEST(WatchTest, ChangesFromAnotherThreadReachAParkedTask) {
  Runtime runtime(RuntimeOptions{.io_threads = 2});
  auto [tx, rx] = Watch<int>::channel(0);
  auto task = runtime.spawn(testing::co([&]() -> asio::awaitable<int> {
    // The task may skip values when sends come faster than it wakes, so just the last one is
    // compared. That one cannot be missed, since a pending change is reported before closed.
    int last = 0;
    while (co_await rx.changed()) last = *rx.borrow();
    co_return last;
  }));
  // The sender moves into the thread's function and goes when the thread ends, which closes the
  // channel and lets the task's loop finish.
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 10'000; ++i) tx.send(i);
  });
  sender.join();
  auto last = task.blocking_join();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, 10'000);
}

}  // namespace
}  // namespace kestrun::runtime
