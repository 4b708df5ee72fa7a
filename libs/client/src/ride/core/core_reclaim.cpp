/*
 * Takes a rider back after a lost connection by joining again with the old session token, until it
 * works, the server refuses for good, the ride is stopped or the time window closes. Each attempt
 * and each pause races against the stop signal. A separate task raises a flag once too long has
 * passed since the last snapshot.
 */
#include "kestrun/client/ride/core/core_reclaim.hpp"

#include <algorithm>
#include <variant>

#include "kestrun/runtime/backoff.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/select.hpp"

namespace kestrun::client {

using namespace std::chrono_literals;

asio::awaitable<void> pending_forever() {
  // The sender lives in this frame, so the receive never ends by itself.
  auto [sender, receiver] = runtime::Queue<int>::channel();
  co_await receiver.recv();
}

asio::awaitable<bool> StopSignal::changed() {
  if (!gone_) {
    auto change = co_await stop_.changed();
    if (change) co_return *stop_.borrow();
    // Remembers that the wait failed, so later calls go straight to the endless wait. A lost
    // sender thus never looks like a stop, and in a select the other side decides.
    gone_ = true;
  }
  co_await pending_forever();
  co_return false;
}

namespace {

enum class Next { Pause, GiveUp };

// Logs why an attempt failed and whether the reclaim goes on.
Next after_refusal(const JoinError& error) {
  // Only a protocol mismatch or a rejection containing RECLAIM_GIVE_UP_WORD is final; other
  // failures, such as transport errors, may pass and are tried again.
  switch (error.kind()) {
    case JoinError::Kind::Incompatible:
      log::warn(core_target, "reclaim refused for the protocol: giving up", {{"message", error.message()}});
      return Next::GiveUp;
    case JoinError::Kind::Rejected:
      if (error.message().find(RECLAIM_GIVE_UP_WORD) != std::string::npos) {
        log::warn(core_target, "reclaim refused: giving up", {{"message", error.message()}});
        return Next::GiveUp;
      }
      log::warn(core_target, "reclaim refused: retrying", {{"message", error.message()}});
      return Next::Pause;
    default: {
      const std::string text = error.text();
      log::warn(core_target, "reclaim attempt failed: retrying", {{"error", text}});
      return Next::Pause;
    }
  }
}

// The same rider again: its session token, no ticket, no tow, one series.
// Built outside the coroutine: g++ 12 warns falsely about the frame of a
// coroutine with large locals.
JoinRequest reclaim_request(const JoinSettings& join, const std::string& session_token) {
  // The settings are copied, not moved, because each further attempt builds its request from them
  // again.
  JoinContent content;
  content.rider = join.rider;
  content.route = join.route;
  content.pacer_id = join.pacer_id;
  content.session_token = session_token;
  JoinRequest request(join.address, std::move(content));
  request.join_wait = RECLAIM_JOIN_WAIT;
  return request;
}

}  // namespace

asio::awaitable<std::optional<JoinedConnection>> reclaim_rider(runtime::Duration window, const JoinSettings& join,
                                                               std::string session_token, StopSignal& stop,
                                                               runtime::Clock& clock, transport::Resolver& resolver) {
  const runtime::Instant deadline = clock.now() + window;
  auto pause = runtime::Backoff::starting(20ms, 2s);
  for (;;) {
    if (clock.now() >= deadline) {
      log::warn(core_target, "gave up reclaiming the rider: the linger window closed");
      co_return std::nullopt;
    }

    auto stopped = stop.changed();
    auto attempt = connect_and_join(reclaim_request(join, session_token), clock, resolver);
    auto first = co_await runtime::select_biased(std::move(stopped), std::move(attempt));
    if (first.index() == 0) {
      // A true stop ends the ride; a false one only cuts this attempt short.
      if (std::get<0>(first)) co_return std::nullopt;
    } else {
      auto& outcome = std::get<1>(first);
      // A success is returned before the deadline is looked at, so an attempt begun inside the
      // window still counts if it finishes late.
      if (outcome) co_return std::move(*outcome);
      if (after_refusal(outcome.error()) == Next::GiveUp) co_return std::nullopt;
    }

    const runtime::Instant now = clock.now();
    if (now >= deadline) co_return std::nullopt;
    // Never sleeps past the window: with 300 ms left and a 2 s pause it waits 300 ms, and the
    // check at the top of the loop then ends the reclaim.
    const runtime::Duration wait = std::min<runtime::Duration>(pause.next_delay(), deadline - now);
    auto stopped_again = stop.changed();
    auto slept = clock.sleep_for(wait);
    auto paused = co_await runtime::select_biased(std::move(stopped_again), std::move(slept));
    // A change to false merely ends the pause early and the next attempt starts.
    if (paused.index() == 0 && std::get<0>(paused)) co_return std::nullopt;
  }
}

asio::awaitable<void> linger_window_task(runtime::Instant last_snapshot, runtime::WatchSender<bool> linger,
                                         runtime::Clock& clock) {
  co_await clock.sleep_until(last_snapshot + LINGER_WINDOW + LINGER_MARGIN);
  // The elapsed time is checked again after the sleep, so the flag is raised only when the window
  // has really passed. last_snapshot is a copy: a newer snapshot does not move this task's wait.
  if (clock.now() - last_snapshot > LINGER_WINDOW) linger.send(true);
}

}  // namespace kestrun::client
