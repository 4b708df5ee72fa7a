// Helpers for the runtime's tests: coroutines from capturing lambdas, and
// tasks on a single-threaded io_context that the test drives.
#pragma once

#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/runtime.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace kestrun::runtime::testing {

// A lambda that is a coroutine dies before its frame runs; this keeps it
// alive in a frame of its own.
template <class F>
std::invoke_result_t<F&> co(F body) {
  co_return co_await body();
}

template <class F>
auto start(asio::io_context& io, F body) {
  return spawn(io.get_executor(), co(std::move(body)));
}

// Runs `io` until idle; the task's output if it has ended.
template <class T>
std::optional<typename JoinHandle<T>::Output> outcome(asio::io_context& io, JoinHandle<T>& handle) {
  run_until_idle(io);
  if (!handle.is_finished()) return std::nullopt;
  return handle.blocking_join();
}

}  // namespace kestrun::runtime::testing
