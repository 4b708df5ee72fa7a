#include "kestrun/runtime/backoff.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace kestrun::runtime {

namespace {

// Checked in every build, asserts or not: a wrapped delay would turn a
// retry loop into a busy spin or a sleep of centuries.
[[noreturn]] void overflowed() {
  std::fputs("overflow when multiplying duration by scalar\n", stderr);
  std::abort();
}

}  // namespace

Backoff::Duration Backoff::next_delay() {
  using Rep = Duration::rep;
  const Duration delay = current;
  const Rep ticks = current.count();
  if (ticks > std::numeric_limits<Rep>::max() / 2 || ticks < std::numeric_limits<Rep>::min() / 2) {
    overflowed();
  }
  const Duration doubled{ticks * 2};
  current = doubled < max ? doubled : max;
  return delay;
}

}  // namespace kestrun::runtime
