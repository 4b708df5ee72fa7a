// Runs a test's own io context: a task to its end on a virtual clock moved
// 50 ms on every turn, or in real time until a condition holds. Header
// only: its users link the runtime.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/runtime.hpp"

namespace kestrun::testing {

// `each` runs between turns.
template <class T>
T drive_turns(asio::io_context& io, runtime::VirtualClock& clock, asio::awaitable<T> work,
              const std::function<void()>& each = {}) {
  using namespace std::chrono_literals;
  auto task = runtime::spawn(io.get_executor(), std::move(work));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!task.is_finished()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the work did not end");
    io.restart();
    io.run_for(2ms);
    if (each) each();
    if (!task.is_finished()) clock.advance(50ms);
  }
  auto out = task.blocking_join();
  if (!out) throw std::runtime_error(out.error().text());
  return std::move(*out);
}

// Runs `io` in real time until `done()` holds, for at most `limit` (only
// ever reached when something is wrong); false then.
inline bool drive_io_until(asio::io_context& io, const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Polls in real time, every `every`, for what another thread does; false
// when `limit` passes first.
inline bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace kestrun::testing
