// Runs a task to its end on a test's own io context and virtual clock, the
// clock moved 50 ms on every turn. Header only: its users link the runtime.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>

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

}  // namespace kestrun::testing
