// A background sender that the application's exit waits for.
#pragma once

#include <chrono>

namespace kestrun::client {

// The usage-analytics sender registers itself as managed state under this
// type.
class DrainOnExit {
 public:
  virtual ~DrainOnExit() = default;
  // Nothing queued and nothing being sent.
  virtual bool idle() const = 0;
  // Returns once idle or at `deadline`, whichever comes first.
  virtual void wait_idle_until(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace kestrun::client
