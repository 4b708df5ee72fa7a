// Retry delays that double from `first` up to `max`: the pacing of every
// reconnect and reclaim loop.
#pragma once

#include <chrono>

namespace kestrun::runtime {

// Nanoseconds, the resolution of the runtime's clock, so a delay goes to a
// timer unconverted and half-second or 20 ms steps are exact.
struct Backoff {
  using Duration = std::chrono::nanoseconds;

  Duration first;
  Duration max;
  Duration current;

  // A back-off at its first delay.
  static Backoff starting(Duration first, Duration max) { return {first, max, first}; }

  // Answers `current`, then moves it to the smaller of `max` and twice
  // `current`. A doubling past the duration type's range is a broken
  // invariant and aborts.
  Duration next_delay();

  // After a success: start again from `first`.
  void reset() { current = first; }
};

}  // namespace kestrun::runtime
