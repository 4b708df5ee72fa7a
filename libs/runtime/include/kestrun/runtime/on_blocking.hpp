// A blocking call run on the blocking executor, its caller resumed on its
// own.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace kestrun::runtime {

// Runs `fn()` (a store's load or save, say) on `executor`. The call is
// taken only as a named object: g++ 12 destroys a capturing lambda made
// inside a co_await expression twice, which released a caller's share of
// what the lambda held once more than it was taken.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking(const asio::any_io_executor& executor, F& fn) {
  using R = std::invoke_result_t<F&>;
  auto call = [&fn]() -> asio::awaitable<R> { co_return fn(); };
  co_return co_await asio::co_spawn(executor, std::move(call), asio::use_awaitable);
}
template <class F>
void on_blocking(const asio::any_io_executor& executor, F&& fn) = delete;

}  // namespace kestrun::runtime
