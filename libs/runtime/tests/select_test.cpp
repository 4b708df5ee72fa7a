// select_biased and select: which branch wins, and what the losers keep.
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/select.hpp"
#include "task_helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kestrun::runtime {
namespace {

using namespace std::chrono_literals;
using testing::outcome;
using testing::start;

// The tests drive both members by hand: time stands still until a test advances the clock, so an
// hour's sleep costs nothing. The clock is built from the io_context, so `io` has to stay declared
// before it.
class SelectTest : public ::testing::Test {
 protected:
  asio::io_context io;
  VirtualClock clock{io};
};

// Both queues are filled before the task starts, 100 items each for 100 rounds, so neither queue
// runs dry while a branch is being chosen.
TEST_F(SelectTest, BiasedWithEverythingReadyPicksTheFirstEveryTime) {
  auto [tx_a, rx_a] = Queue<int>::channel();
  auto [tx_b, rx_b] = Queue<int>::channel();
  auto [tx_c, rx_c] = Watch<int>::channel(0);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(tx_a.send(i).has_value());
    ASSERT_TRUE(tx_b.send(i).has_value());
  }
  auto task = start(io, [&]() -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> winners;
    for (int i = 0; i < 100; ++i) {
      // A fresh send each round makes the watch ready again, so all three branches compete every
      // time.
      tx_c.send(i);
      auto won = co_await select_biased(rx_a.recv(), rx_b.recv(), rx_c.changed());
      winners.push_back(won.index());
    }
    co_return winners;
  });
  auto winners = outcome(io, task);
  ASSERT_TRUE(winners.has_value());
  // `Each` also accepts an empty list; that a hundred rounds really ran shows in `rx_a` being
  // drained below.
  EXPECT_THAT(winners->value(), ::testing::Each(0u));
  // The losers took nothing: all of b is still there.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rx_b.try_recv().value(), i);
  EXPECT_EQ(rx_a.try_recv().error(), TryRecvError::Empty);
}

TEST_F(SelectTest, FairPicksEachSideOverManyRounds) {
  auto [tx_a, rx_a] = Queue<int>::channel();
  auto [tx_b, rx_b] = Queue<int>::channel();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(tx_a.send(i).has_value());
    ASSERT_TRUE(tx_b.send(i).has_value());
  }
  auto task = start(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> wins(2);
    // With 100 items on each side, one branch could win every round without the other ever being
    // the only one ready.
    for (int i = 0; i < 100; ++i) ++wins[(co_await select(rx_a.recv(), rx_b.recv())).index()];
    co_return wins;
  });
  auto wins = outcome(io, task);
  ASSERT_TRUE(wins.has_value());
  EXPECT_EQ(wins->value()[0] + wins->value()[1], 100);
  // Together with the sum of 100, the two floors hold each side between 40 and 60 wins.
  EXPECT_GE(wins->value()[0], 40);
  EXPECT_GE(wins->value()[1], 40);
}

// Timeline: the first select ends at 1 s by its sleep, the plain sleep runs from 1 s to 2 s and 42
// is sent during it, then the second select starts at 2 s.
TEST_F(SelectTest, ALosingRecvLeavesItsItemForTheNextRecv) {
  auto [tx, rx] = Queue<int>::channel();
  auto task = start(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    // The sleep wins; the recv is parked and then cancelled.
    auto first = co_await select_biased(rx.recv(), clock.sleep_for(1s));
    got.push_back(static_cast<int>(first.index()));
    // Sent while nobody receives: must still be there.
    co_await clock.sleep_for(1s);
    // The sleep is listed first but would end only at 3 s, so the recv wins at index 1 with the
    // item already queued. Bias decides only between branches that are ready.
    auto second = co_await select_biased(clock.sleep_for(1s), rx.recv());
    got.push_back(static_cast<int>(second.index()));
    // A recv that ended without a value shows up as -1 in the list instead of throwing inside the
    // task.
    got.push_back(std::get<1>(second).value_or(-1));
    co_return got;
  });
  clock.advance(1s);
  ASSERT_TRUE(tx.send(42).has_value());
  clock.advance(1s);
  auto got = outcome(io, task);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->value(), ::testing::ElementsAre(1, 1, 42));
  // The clock stopped at 2 s, so the losing sleep can only be gone because the select cancelled
  // it.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(SelectTest, ThreeWaysInAFixedOrderAsTheRideCoreWaits) {
  // stop changed, a frame arrived, the watchdog: when all are ready, stop wins.
  auto [stop_tx, stop_rx] = Watch<bool>::channel(false);
  auto [frames_tx, frames_rx] = Queue<int>::channel();
  auto task = start(io, [&]() -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> order;
    for (int n = 0; n < 3; ++n) {
      // A deadline of now has already been reached, so this branch is ready without advancing the
      // clock. Each round uses up one earlier branch: the change goes first, then the frame, and
      // the third round is left with the sleep.
      auto won = co_await select_biased(stop_rx.changed(), frames_rx.recv(), clock.sleep_until(clock.now()));
      order.push_back(won.index());
    }
    co_return order;
  });
  // The value equals the initial one, yet `changed()` must still fire: a send counts as a change
  // whatever it carries.
  stop_tx.send(false);
  ASSERT_TRUE(frames_tx.send(1).has_value());
  auto order = outcome(io, task);
  ASSERT_TRUE(order.has_value());
  EXPECT_THAT(order->value(), ::testing::ElementsAre(0u, 1u, 2u));
}

TEST_F(SelectTest, TheWinnersExceptionIsRethrownAndTheLosersAreCancelled) {
  auto fail = [&]() -> asio::awaitable<int> {
    co_await clock.sleep_for(1s);
    throw std::runtime_error("branch broke");
  };
  // Returns a `std::string` so that the message is copied out while the caught exception is still
  // alive.
  auto task = start(io, [&]() -> asio::awaitable<std::string> {
    try {
      co_await select(testing::co(fail), clock.sleep_for(1h));
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  });
  clock.advance(1s);
  auto got = outcome(io, task);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), "branch broke");
  // Only one second has passed, so an hour's sleep left running would still be counted here.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(SelectTest, AbortingATaskInASelectCancelsEveryBranch) {
  auto [tx, rx] = Queue<int>::channel();
  auto [btx, brx] = Broadcast<int>::channel(8);
  auto task = start(io, [&]() -> asio::awaitable<void> {
    co_await select(rx.recv(), brx.recv(), clock.sleep_for(1h));
  });
  // Lets the task reach its select first; the sleeper count confirms that it is parked there
  // before the abort.
  run_until_idle(io);
  EXPECT_EQ(clock.sleepers(), 1u);
  task.abort();
  auto out = outcome(io, task);
  // Two layers: the outer optional says that the task ended, the inner result whether it ended
  // with a value or an error.
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_TRUE(out->error().is_cancelled());
  EXPECT_EQ(clock.sleepers(), 0u);
  // Sent after the abort: a recv still registered on either channel could take the item before
  // `try_recv` sees it.
  ASSERT_TRUE(tx.send(1).has_value());
  btx.send(2);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(brx.try_recv().value(), 2);
}

TEST_F(SelectTest, VoidBranchesAndASingleBranch) {
  auto task = start(io, [&]() -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> won;
    // The shorter sleep wins at 1 s with index 1; the single-branch select then starts its own
    // second from there and ends at 2 s with index 0.
    won.push_back((co_await select_biased(clock.sleep_for(2s), clock.sleep_for(1s))).index());
    won.push_back((co_await select(clock.sleep_for(1s))).index());
    co_return won;
  });
  clock.advance(1s);
  clock.advance(1s);
  auto won = outcome(io, task);
  ASSERT_TRUE(won.has_value());
  EXPECT_THAT(won->value(), ::testing::ElementsAre(1u, 0u));
}

}  // namespace
}  // namespace kestrun::runtime
