// Speed of the channels: broadcast fan-out to four receiving tasks, queue
// throughput into one receiving task, and watch send and borrow.
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/runtime.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using namespace kestrun::runtime;

// Spins, yielding, until `counter` reaches `target`. The two benchmarks with receiving tasks call
// it after each batch, so the timed loop covers delivery as well as sending, and the backlog never
// exceeds one batch. The acquire load pairs with the release adds in the tasks.
void wait_for(const std::atomic<std::int64_t>& counter, std::int64_t target) {
  while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

asio::awaitable<void> count_broadcast(BroadcastReceiver<std::int64_t> rx, std::atomic<std::int64_t>& received,
                                      std::atomic<std::int64_t>& lagged) {
  for (;;) {
    auto value = co_await rx.recv();
    if (value) {
      received.fetch_add(1, std::memory_order_release);
    } else if (value.error().is_lagged()) {
      // Added before `received`, so once wait_for sees the total, `lagged` is already up to date.
      lagged.fetch_add(static_cast<std::int64_t>(value.error().missed));
      // Missed values count as received too; otherwise the sender would wait forever for a total
      // that can't be reached.
      received.fetch_add(static_cast<std::int64_t>(value.error().missed), std::memory_order_release);
    } else {
      co_return;
    }
  }
}

// One sender, four tasks receiving on two io threads; batches of 32 values
// (half the ring), each batch received by all four before the next.
void BM_BroadcastFanOutToFour(benchmark::State& state) {
  constexpr int receivers = 4;
  constexpr int batch = 32;
  Runtime runtime(RuntimeOptions{.io_threads = 2});
  std::atomic<std::int64_t> received{0};
  std::atomic<std::int64_t> lagged{0};
  std::vector<JoinHandle<void>> tasks;
  {
    // Both ends live only in this block: the tasks return once the last sender is gone, so joining
    // inside it would hang.
    auto [tx, rx] = Broadcast<std::int64_t>::channel(64);
    // subscribe() runs here, before the first send, so a task that starts late still gets every
    // value from position 0.
    for (int r = 0; r < receivers; ++r) tasks.push_back(runtime.spawn(count_broadcast(tx.subscribe(), received, lagged)));
    std::int64_t sent = 0;
    for (auto _ : state) {
      for (int i = 0; i < batch; ++i) tx.send(sent++);
      // Totals are cumulative: 128 deliveries after the first batch, 256 after the second.
      wait_for(received, sent * receivers);
    }
    state.SetItemsProcessed(sent);
    state.counters["deliveries/s"] = benchmark::Counter(static_cast<double>(sent * receivers), benchmark::Counter::kIsRate);
    state.counters["lagged"] = static_cast<double>(lagged.load());
  }
  for (auto& task : tasks) (void)task.blocking_join();
}
BENCHMARK(BM_BroadcastFanOutToFour)->UseRealTime();

// One sending thread, one receiving task; batches of 1,000 items.
void BM_QueueThroughput(benchmark::State& state) {
  constexpr int batch = 1000;
  Runtime runtime(RuntimeOptions{.io_threads = 2});
  std::atomic<std::int64_t> received{0};
  auto [tx, rx] = Queue<std::int64_t>::channel();
  // The receiver and counter are parameters, not captures, because the coroutine outlives the
  // temporary lambda. Its loop ends when the last sender is destroyed, which must precede the
  // join.
  auto task = runtime.spawn([](QueueReceiver<std::int64_t> rx, std::atomic<std::int64_t>& received) -> asio::awaitable<void> {
    while (co_await rx.recv()) received.fetch_add(1, std::memory_order_release);
  }(std::move(rx), received));
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) (void)tx.send(sent++);
    wait_for(received, sent);
  }
  state.SetItemsProcessed(sent);
  { auto last = std::move(tx); }
  (void)task.blocking_join();
}
BENCHMARK(BM_QueueThroughput)->UseRealTime();

// The channel's own cost, without waking anybody: send then try_recv.
void BM_QueueSendTryRecv(benchmark::State& state) {
  // One thread plays both sides, so the queue never holds more than one item.
  auto [tx, rx] = Queue<std::int64_t>::channel();
  std::int64_t n = 0;
  for (auto _ : state) {
    (void)tx.send(n++);
    benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_QueueSendTryRecv);

void BM_WatchSend(benchmark::State& state) {
  auto [tx, rx] = Watch<std::int64_t>::channel(0);
  std::int64_t n = 0;
  // `rx` is alive but not waiting, so each send replaces the value and notifies an empty wait
  // list.
  for (auto _ : state) benchmark::DoNotOptimize(tx.send(n++));
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_WatchSend);

void BM_WatchBorrow(benchmark::State& state) {
  auto [tx, rx] = Watch<std::int64_t>::channel(42);
  std::int64_t sum = 0;
  // The temporary WatchRef releases its shared lock at the end of each statement.
  for (auto _ : state) sum += *rx.borrow();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WatchBorrow);

}  // namespace
