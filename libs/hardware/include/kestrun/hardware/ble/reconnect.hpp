// The reconnect loop of a device session, with its back-off.
#pragma once

#include "kestrun/hardware/ble/adapter.hpp"
#include "kestrun/runtime/backoff.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/clock.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace kestrun::hardware {

// What a failed attempt sends so listeners see the device fall silent.
template <class T>
struct ReconnectFallback {
  T value;
  runtime::BroadcastSender<T> sender;
};

namespace detail {
void log_attempt_failed(std::string_view error);
}  // namespace detail

// Attempts `connect` until it gives a link, storing Connecting before each
// attempt and Connected after the one that works (which also resets the
// back-off). A failure is logged, stores Disconnected, sends the fallback
// when there is one, and waits the back-off's next delay on `clock`.
// Never gives up; it ends when its task is dropped.
template <class Connect, class T>
auto reconnect_until_connected(Connect connect, LinkStateCell& state, runtime::Backoff& backoff,
                               std::optional<ReconnectFallback<T>> fallback, runtime::Clock& clock)
    -> decltype(connect()) {
  for (;;) {
    state.store(LinkState::Connecting);
    auto attempt = co_await connect();
    if (attempt) {
      state.store(LinkState::Connected);
      backoff.reset();
      co_return attempt;
    }
    detail::log_attempt_failed(attempt.error());
    state.store(LinkState::Disconnected);
    if (fallback) fallback->sender.send(fallback->value);
    co_await clock.sleep_for(backoff.next_delay());
  }
}

// The same without a fallback value.
template <class Connect>
auto reconnect_until_connected(Connect connect, LinkStateCell& state, runtime::Backoff& backoff,
                               runtime::Clock& clock) -> decltype(connect()) {
  return reconnect_until_connected<Connect, int>(std::move(connect), state, backoff, std::nullopt, clock);
}

}  // namespace kestrun::hardware
