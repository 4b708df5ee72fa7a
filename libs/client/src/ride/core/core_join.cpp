/*
 * Opens a connection to the ride server and carries out the join on it. Connecting runs in short
 * series of attempts, repeated with growing pauses while the request's overall deadline allows.
 * Once connected, one Join frame is written and incoming frames are read until a Joined, a
 * refusal, a failure or the frame limit settles the matter. Every failure reaches the caller as a
 * JoinError whose kind tells the stage or cause, and a success hands over the open connection
 * together with the Joined message.
 */
#include "kestrun/client/ride/core/core_join.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <chrono>
#include <span>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/protocol/frame.hpp"
#include "kestrun/runtime/backoff.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/select.hpp"

namespace kestrun::client {

using namespace std::chrono_literals;
using protocol::DecodeError;
using protocol::TransportError;

// The address is kept in message_, which the refusal kinds use for the server's text; text() reads
// it back according to the kind.
JoinError JoinError::could_not_connect(std::string address, std::uint32_t attempts, TransportError last) {
  JoinError error(Kind::CouldNotConnect);
  error.message_ = std::move(address);
  error.attempts_ = attempts;
  error.transport_ = std::move(last);
  return error;
}

JoinError JoinError::transport(TransportError cause) {
  JoinError error(Kind::Transport);
  error.transport_ = std::move(cause);
  return error;
}

JoinError JoinError::protocol(DecodeError cause) {
  JoinError error(Kind::Protocol);
  error.decode_ = std::move(cause);
  return error;
}

JoinError JoinError::rejected(std::string message) {
  JoinError error(Kind::Rejected);
  error.message_ = std::move(message);
  return error;
}

JoinError JoinError::incompatible(std::string message) {
  JoinError error(Kind::Incompatible);
  error.message_ = std::move(message);
  return error;
}

JoinError JoinError::not_joined() { return JoinError(Kind::NotJoined); }

JoinError JoinError::closed_early() { return JoinError(Kind::ClosedEarly); }

std::string JoinError::text() const {
  switch (kind_) {
    case Kind::CouldNotConnect:
      return fmt::format("could not connect to {} after {} attempts: {}", message_, attempts_,
                         transport_ ? transport_->text() : std::string());
    case Kind::Transport: return fmt::format("transport error: {}", transport_ ? transport_->text() : std::string());
    case Kind::Protocol: return fmt::format("protocol error: {}", decode_ ? decode_->text() : std::string());
    case Kind::Rejected: return fmt::format("the server rejected the join: {}", message_);
    case Kind::Incompatible: return fmt::format("this build cannot talk to the server: {}", message_);
    case Kind::NotJoined: return "expected a Joined message from the server, got something else";
    case Kind::ClosedEarly: return "the server closed the connection before the ride finished";
  }
  return "the ride connection failed";
}

namespace {

using Frame = expected<std::vector<std::uint8_t>, TransportError>;

// One series: up to three attempts, 20 then 40 ms apart.
asio::awaitable<expected<transport::Connection, JoinError>> connect_series(const transport::ServerAddress& address,
                                                                          const std::string& address_text,
                                                                          runtime::Clock& clock,
                                                                          transport::Resolver& resolver) {
  auto pause = runtime::Backoff::starting(20ms, 200ms);
  std::optional<TransportError> last;
  for (std::uint32_t attempt = 1; attempt <= ATTEMPTS_PER_SERIES; ++attempt) {
    const transport::ConnectTimeouts timeouts;
    // connect takes the address by move, so each attempt gets its own copy and the original stays
    // good for the next.
    transport::ServerAddress target = address;
    auto opened = co_await transport::Connection::connect(std::move(target), timeouts, clock, resolver);
    if (opened) co_return std::move(*opened);
    const std::string error_text = opened.error().text();
    log::warn(core_target, "connection attempt failed",
              {{"attempt", attempt}, {"address", address_text}, {"error", error_text}});
    last = std::move(opened.error());
    // No pause after the last attempt: the caller decides whether another series follows and how
    // long to wait before it.
    if (attempt < ATTEMPTS_PER_SERIES) co_await clock.sleep_for(pause.next_delay());
  }
  // Reached only when every attempt has failed, so last holds the newest error.
  co_return unexpected(JoinError::could_not_connect(address_text, ATTEMPTS_PER_SERIES, std::move(*last)));
}

// The next frame, or the join deadline's time-out when it comes first.
asio::awaitable<Frame> receive_before(transport::Connection& connection, std::optional<runtime::Instant> deadline,
                                      runtime::Clock& clock) {
  // Without a deadline this waits as long as the connection does.
  if (!deadline) co_return co_await connection.receive_frame();
  auto read = connection.receive_frame();
  auto limit = clock.sleep_until(*deadline);
  auto first = co_await runtime::select_biased(std::move(read), std::move(limit));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  // The time-out is dressed as a transport error, so join_server needs no separate path for it and
  // reports it as Kind::Transport.
  co_return unexpected(TransportError::io(std::make_error_code(std::errc::timed_out),
                                          "the server sent no Joined in reply to the Join"));
}

}  // namespace

namespace {

// The Join frame of a request.
std::vector<std::uint8_t> join_frame(JoinRequest& request) {
  // Moves the content out of the request, so this can be called only once per request. The address
  // and the time limits are not touched.
  protocol::Join join;
  join.rider = std::move(request.content.rider);
  join.route = std::move(request.content.route);
  join.pacer_id = std::move(request.content.pacer_id);
  join.protocol_version = PROTOCOL_VERSION;
  join.session_token = std::move(request.content.session_token);
  join.ticket = std::move(request.content.ticket);
  join.tow_to = request.content.tow_to;
  return protocol::encode_message_frame(protocol::ClientMessage(std::move(join)));
}

// What one frame read while joining decides: the reply, a refusal, or
// nothing (read the next).
struct JoinReply {
  std::unique_ptr<protocol::Joined> joined;
  std::unique_ptr<JoinError> error;
};

// At most one of the two pointers is set. A frame that cannot be decoded ends the join instead of
// being skipped, and a protocol mismatch is kept apart from other refusals because callers may
// treat it as final.
JoinReply read_join_reply(const std::vector<std::uint8_t>& frame) {
  auto decoded = protocol::decode_frame(frame);
  if (!decoded) return {nullptr, std::make_unique<JoinError>(JoinError::protocol(std::move(decoded.error())))};
  if (auto* joined = std::get_if<protocol::Joined>(&*decoded)) {
    return {std::make_unique<protocol::Joined>(std::move(*joined)), nullptr};
  }
  if (auto* refusal = std::get_if<protocol::ServerError>(&*decoded)) {
    if (refusal->reason == protocol::ServerErrorReason::ProtocolMismatch) {
      return {nullptr, std::make_unique<JoinError>(JoinError::incompatible(std::move(refusal->message)))};
    }
    return {nullptr, std::make_unique<JoinError>(JoinError::rejected(std::move(refusal->message)))};
  }
  // Snapshots and notices before Joined are passed over.
  return {};
}

// The request lives on the heap: g++ 12 warns falsely about the frame of a
// coroutine with large locals.
asio::awaitable<expected<JoinedConnection, JoinError>> join_server(std::unique_ptr<JoinRequest> request,
                                                                   runtime::Clock& clock,
                                                                   transport::Resolver& resolver) {
  // Limits the connecting phase only; the wait for the reply has its own deadline below.
  std::optional<runtime::Instant> overall;
  if (request->deadline) overall = clock.now() + *request->deadline;
  auto series_pause = runtime::Backoff::starting(20ms, 2s);
  const std::string address_text = request->address.display();

  std::optional<transport::Connection> connection;
  for (;;) {
    auto series = co_await connect_series(request->address, address_text, clock, resolver);
    if (series) {
      connection.emplace(std::move(*series));
      break;
    }
    // Without an overall deadline a single failed series is the final answer.
    if (!overall) co_return unexpected(std::move(series.error()));
    const runtime::Instant now = clock.now();
    if (now >= *overall) co_return unexpected(std::move(series.error()));
    const runtime::Duration left = *overall - now;
    const runtime::Duration pause = series_pause.next_delay();
    // The pause is cut to the time left, so one last series starts at about the deadline: with 5
    // ms left and a 20 ms pause it sleeps 5 ms, tries once more, and a failure then returns at the
    // check above. A series already running is not cut short.
    co_await clock.sleep_for(std::min(pause, left));
  }

  const std::vector<std::uint8_t> frame = join_frame(*request);
  // From here on nothing is retried: a failed write or read ends the join, and the connection is
  // dropped with this frame.
  auto written = co_await connection->write_all(frame);
  if (!written) co_return unexpected(JoinError::transport(std::move(written.error())));

  std::optional<runtime::Instant> join_deadline;
  // The wait starts once the Join is written, so slow connecting does not use it up. It is one
  // fixed instant for all the reads below, and frames that are passed over do not extend it.
  if (request->join_wait) join_deadline = clock.now() + *request->join_wait;

  // The count bounds the loop even when no join_wait is given: a server that keeps sending other
  // messages ends in NotJoined.
  for (std::uint32_t n = 0; n < FRAMES_WHILE_JOINING; ++n) {
    auto received = co_await receive_before(*connection, join_deadline, clock);
    if (!received) co_return unexpected(JoinError::transport(std::move(received.error())));
    JoinReply reply = read_join_reply(*received);
    if (reply.error) co_return unexpected(std::move(*reply.error));
    if (reply.joined) co_return JoinedConnection{std::move(*connection), std::move(*reply.joined)};
  }
  co_return unexpected(JoinError::not_joined());
}

}  // namespace

asio::awaitable<expected<JoinedConnection, JoinError>> connect_and_join(JoinRequest request, runtime::Clock& clock,
                                                                        transport::Resolver& resolver) {
  // A plain function, not a coroutine: the request moves to the heap during the call itself. The
  // clock and resolver are passed on by reference and must outlive the awaitable.
  return join_server(std::make_unique<JoinRequest>(std::move(request)), clock, resolver);
}

}  // namespace kestrun::client
