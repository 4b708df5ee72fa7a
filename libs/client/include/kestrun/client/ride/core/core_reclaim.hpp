// Taking the rider back after a lost connection on a remote ride: rejoin
// with the session token until it works, the server refuses for good, the
// reclaim window closes or the ride is stopped; and the linger flag raised
// once the server's linger window has passed without a snapshot.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/client/ride/core/core_join.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/transport/resolver.hpp"

namespace kestrun::client {

// How long the server keeps a departed rider.
inline constexpr std::chrono::seconds LINGER_WINDOW{5};
inline constexpr std::chrono::milliseconds LINGER_MARGIN{1};
// Each reclaim attempt's wait for Joined.
inline constexpr std::chrono::seconds RECLAIM_JOIN_WAIT{5};
// A refusal whose message holds this (case-sensitive) is final.
inline constexpr std::string_view RECLAIM_GIVE_UP_WORD = "expired";

// Resumes when it never could: only a cancel ends it.
asio::awaitable<void> pending_forever();

// The ride's stop watch as the core waits on it. Once its sender is gone
// nothing can stop the ride, and it stops answering instead of answering
// every wait at once.
class StopSignal {
 public:
  explicit StopSignal(runtime::WatchReceiver<bool> stop) : stop_(std::move(stop)) {}

  // The watch's value at its next change.
  asio::awaitable<bool> changed();
  bool sender_gone() const { return gone_; }

 private:
  runtime::WatchReceiver<bool> stop_;
  bool gone_ = false;
};

// Rejoins the rider of `join` with `session_token` until it succeeds or
// gives up (none). Every failure is logged as a warning; none is returned.
asio::awaitable<std::optional<JoinedConnection>> reclaim_rider(runtime::Duration window, const JoinSettings& join,
                                                               std::string session_token, StopSignal& stop,
                                                               runtime::Clock& clock, transport::Resolver& resolver);

// Sets the linger flag once more than 5 s have passed since the last
// snapshot; the core aborts it when the reclaim ends.
asio::awaitable<void> linger_window_task(runtime::Instant last_snapshot, runtime::WatchSender<bool> linger,
                                         runtime::Clock& clock);

}  // namespace kestrun::client
