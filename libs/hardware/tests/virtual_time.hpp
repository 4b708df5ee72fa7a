// How the tests over FakeCentral drive a single-threaded io_context and its
// VirtualClock, so each fixture does not keep its own copy.
#pragma once

#include "kestrun/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kestrun::hardware::virtual_time {

// Moves the clock on by `span` in `step`s, so each timer wakes at its own
// step rather than all at once at the end.
inline void advance(runtime::VirtualClock& clock, runtime::Duration span,
                    runtime::Duration step = std::chrono::milliseconds(10)) {
  for (runtime::Duration spent{}; spent < span; spent += step) clock.advance(step);
}

// Runs `body` to its end, letting at most `limit` of virtual time pass in
// 10 ms steps; a limit of zero lets none pass. An error it ends with is
// thrown.
template <class T>
T run(asio::io_context& io, runtime::VirtualClock& clock, asio::awaitable<T> body,
      runtime::Duration limit = std::chrono::seconds(60)) {
  using namespace std::chrono_literals;
  auto task = runtime::spawn(io.get_executor(), std::move(body));
  runtime::run_until_idle(io);
  for (auto spent = 0ms; !task.is_finished() && spent < limit; spent += 10ms) clock.advance(10ms);
  EXPECT_TRUE(task.is_finished()) << "still running after the limit";
  auto out = task.blocking_join();
  if (!out) throw std::runtime_error(out.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace kestrun::hardware::virtual_time
