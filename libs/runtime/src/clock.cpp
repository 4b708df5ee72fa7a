// Real and virtual clocks.
#include "kestrun/runtime/clock.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <vector>

namespace kestrun::runtime {

Instant RealClock::now() const { return std::chrono::steady_clock::now(); }

WallTime RealClock::wall_now() const { return std::chrono::system_clock::now(); }

asio::awaitable<void> RealClock::sleep_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

VirtualClock::VirtualClock(asio::io_context& io, Instant start, WallTime wall_start)
    : io_(io), now_(start), start_(start), wall_start_(wall_start) {}

VirtualClock::~VirtualClock() {
  // The map is emptied under the lock and the waiters completed after it is released. Clearing
  // linked first makes a later cancel_parked() return without searching for them.
  std::map<std::pair<Instant, std::uint64_t>, detail::Parked*> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(timers_);
  }
  for (auto& [key, parked] : left) {
    parked->linked = false;
    parked->complete(make_error_code(asio::error::shut_down));
  }
}

Instant VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime VirtualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  // Calendar time is derived, not stored: advancing by 90 s puts it at wall_start_ plus 90 s.
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

asio::awaitable<void> VirtualClock::sleep_until(Instant deadline) {
  co_await detail::park(*this, [this, deadline](detail::Parked& parked) {
    std::lock_guard lock(mutex_);
    if (deadline <= now_) return false;
    parked.linked = true;
    // The ticket keeps keys unique, so sleepers with the same deadline all stay in the map, in the
    // order they arrived.
    timers_.emplace(std::pair(deadline, next_ticket_++), &parked);
    return true;
  });
}

void VirtualClock::advance(Duration span) {
  Instant target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + span;
  }
  // Tasks that are ready go to sleep before time moves.
  run_until_idle(io_);
  // Time moves from deadline to deadline, and woken tasks run before the next hop. With sleepers
  // at 5 s and 10 s, advancing from 0 by 7 s stops at 5, wakes the first, then ends at 7. If that
  // task sleeps 1 s more, its deadline of 6 still fires in this call.
  for (;;) {
    std::vector<detail::Parked*> due;
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty() || timers_.begin()->first.first > target) break;
      now_ = timers_.begin()->first.first;
      while (!timers_.empty() && timers_.begin()->first.first == now_) {
        due.push_back(timers_.begin()->second);
        due.back()->linked = false;
        timers_.erase(timers_.begin());
      }
    }
    for (detail::Parked* parked : due) parked->complete({});
    run_until_idle(io_);
  }
  {
    std::lock_guard lock(mutex_);
    now_ = target;
  }
  run_until_idle(io_);
}

std::size_t VirtualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

void VirtualClock::cancel_parked(detail::Parked& parked) {
  {
    std::lock_guard lock(mutex_);
    if (!parked.linked) return;
    // The map is ordered by deadline and ticket, so finding an entry by its pointer takes a full
    // walk.
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second == &parked) {
        timers_.erase(it);
        break;
      }
    }
    parked.linked = false;
  }
  parked.complete(make_error_code(asio::error::operation_aborted));
}

std::size_t run_until_idle(asio::io_context& io) {
  std::size_t total = 0;
  for (;;) {
    // An io_context that ran out of work is stopped, and poll() would run nothing until restart().
    io.restart();
    std::size_t ran = io.poll();
    if (ran == 0) break;
    total += ran;
  }
  return total;
}

}  // namespace kestrun::runtime
