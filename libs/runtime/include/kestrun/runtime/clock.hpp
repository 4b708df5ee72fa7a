// Time for the asynchronous core: every sleep, deadline and time-out goes
// through a Clock, so tests swap in a VirtualClock and never wait for real.
#pragma once

#include "kestrun/expected.hpp"
#include "kestrun/runtime/detail/wait_list.hpp"
#include "kestrun/runtime/select.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kestrun::runtime {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;

// An operation given to Clock::timeout did not finish in time.
struct TimedOut {
  std::string text() const { return "deadline has elapsed"; }
};

// The source of time and of sleeps. Shared by reference with the code that waits.
class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time, for deadlines and spans.
  virtual Instant now() const = 0;
  // Calendar time, for what is shown or stored.
  virtual WallTime wall_now() const = 0;
  // Resumes once now() has reached `deadline`; cancel-safe.
  virtual asio::awaitable<void> sleep_until(Instant deadline) = 0;

  asio::awaitable<void> sleep_for(Duration span) { return sleep_until(now() + span); }

  // Runs `op` for at most `span`. When time runs out first, `op` is
  // cancelled (and awaited to its end) and the answer is TimedOut. When both
  // are ready together, `op` wins.
  template <class T>
  asio::awaitable<kestrun::expected<T, TimedOut>> timeout(Duration span, asio::awaitable<T> op) {
    auto outcome = co_await select_biased(std::move(op), sleep_for(span));
    if (outcome.index() == 1) co_return kestrun::unexpected(TimedOut{});
    if constexpr (std::is_void_v<T>) {
      co_return kestrun::expected<void, TimedOut>{};
    } else {
      co_return std::move(std::get<0>(outcome));
    }
  }
};

// Real time, over asio::steady_timer on the waiting coroutine's executor.
class RealClock final : public Clock {
 public:
  Instant now() const override;
  WallTime wall_now() const override;
  asio::awaitable<void> sleep_until(Instant deadline) override;
};

// Test time: it moves only by advance(). Sleepers wake in deadline order,
// equal deadlines in the order they went to sleep. advance() is called by the
// thread that drives `io` (never from inside it) and runs `io` until idle
// after each step, so what a woken task does next sees the time of its wake.
class VirtualClock final : public Clock, private detail::ParkOwner {
 public:
  explicit VirtualClock(asio::io_context& io, Instant start = Instant{} + std::chrono::hours(1),
                        WallTime wall_start = WallTime{} + std::chrono::seconds(1'700'000'000));
  ~VirtualClock() override;

  Instant now() const override;
  WallTime wall_now() const override;
  asio::awaitable<void> sleep_until(Instant deadline) override;

  void advance(Duration span);
  // Number of sleepers not yet woken.
  std::size_t sleepers() const;

 private:
  void cancel_parked(detail::Parked& parked) override;

  asio::io_context& io_;
  mutable std::mutex mutex_;
  Instant now_;
  Instant start_;
  WallTime wall_start_;
  std::uint64_t next_ticket_ = 0;
  std::map<std::pair<Instant, std::uint64_t>, detail::Parked*> timers_;
};

// Runs `io` on the calling thread until no handler is ready; the test-side
// driver of a single-threaded io_context. Returns the handlers run.
std::size_t run_until_idle(asio::io_context& io);

}  // namespace kestrun::runtime
