/*
 * Gives blocking code its time through one interface, either from the system or from a clock moved
 * by hand. On the stepping clock a sleep returns at once after moving both the steady and the wall
 * time forward, under one lock. Setting the wall time leaves the steady time alone.
 */
#include "kestrun/runtime/sync_clock.hpp"

#include <thread>

namespace kestrun::runtime {

namespace {

class SystemSyncClock final : public SyncClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(Duration span) override { std::this_thread::sleep_for(span); }
};

}  // namespace

SyncClock& system_sync_clock() {
  static SystemSyncClock clock;
  return clock;
}

SyncClock::Instant SteppingClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

SyncClock::WallTime SteppingClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void SteppingClock::sleep_for(Duration span) { step(span); }

void SteppingClock::step(Duration span) {
  // A zero or negative span is ignored, so now_ never runs backwards.
  if (span <= Duration::zero()) return;
  std::lock_guard lock(mutex_);
  now_ += span;
  // The wall clock may tick more coarsely; the cast cuts off the remainder.
  wall_ += std::chrono::duration_cast<WallTime::duration>(span);
}

void SteppingClock::set_wall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

}  // namespace kestrun::runtime
