// Keeps a coroutine lambda alive while its frame runs, for the ride tests'
// doubles and fixtures alike.
#pragma once

#include <type_traits>

namespace kestrun::client::testing {

// A lambda that is a coroutine dies before its frame runs; this keeps it alive.
template <class F>
std::invoke_result_t<F&> co(F body) {
  co_return co_await body();
}

}  // namespace kestrun::client::testing
