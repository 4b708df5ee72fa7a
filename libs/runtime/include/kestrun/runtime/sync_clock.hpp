// Time for code that runs on a thread of its own and blocks (the bake
// tool's loops): calendar stamps and real sleeps, or, in tests, a clock
// that moves only when slept on or stepped. Coroutines use Clock instead.
#pragma once

#include <chrono>
#include <mutex>

namespace kestrun::runtime {

class SyncClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~SyncClock() = default;
  // Monotonic time, for deadlines and spans.
  virtual Instant now() const = 0;
  // Calendar time, for stamps.
  virtual WallTime wall_now() const = 0;
  // Blocks the calling thread for `span`.
  virtual void sleep_for(Duration span) = 0;
};

// The system's clocks and real sleeps; stateless and shared.
SyncClock& system_sync_clock();

// Test time: both clocks move together, by sleep_for() and step() alone.
// Safe to use from several threads.
class SteppingClock final : public SyncClock {
 public:
  explicit SteppingClock(WallTime wall_start = WallTime{} + std::chrono::seconds(1'700'000'000),
                         Instant start = Instant{} + std::chrono::hours(1))
      : now_(start), wall_(wall_start) {}

  Instant now() const override;
  WallTime wall_now() const override;
  // Returns at once, the time moved on by `span`.
  void sleep_for(Duration span) override;

  void step(Duration span);
  // Sets the calendar time alone (a clock put back, or before the epoch).
  void set_wall(WallTime wall);

 private:
  mutable std::mutex mutex_;
  Instant now_;
  WallTime wall_;
};

}  // namespace kestrun::runtime
