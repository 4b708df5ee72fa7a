// The one road into a ride: connect to a ride server (three attempts a
// series, series repeated within an optional deadline), send Join and wait
// for Joined; and the error of a join and of a ride connection.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"
#include "kestrun/protocol/errors.hpp"
#include "kestrun/protocol/messages.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/transport/connection.hpp"
#include "kestrun/transport/resolver.hpp"
#include "kestrun/transport/server.hpp"

namespace kestrun::client {

// Where the ride core logs.
inline constexpr std::string_view core_target = "kestrun_client::core";

// The protocol_version of every Join.
using protocol::PROTOCOL_VERSION;

// Connection attempts before a series fails.
inline constexpr std::uint32_t ATTEMPTS_PER_SERIES = 3;
// Frames read while waiting for Joined before giving up.
inline constexpr std::uint32_t FRAMES_WHILE_JOINING = 512;

// Why a join, or a ride's connection, failed. Built by its constructors
// (not braces: see the README's compiler note).
class JoinError {
 public:
  enum class Kind : std::uint8_t {
    CouldNotConnect = 0,  // address, attempts, the last attempt's error
    Transport = 1,        // a transport error
    Protocol = 2,         // a frame or message that could not be read
    Rejected = 3,         // the server's Error message
    Incompatible = 4,     // the server's protocol_mismatch message
    NotJoined = 5,        // frames without Joined
    ClosedEarly = 6,      // the stream ended during the ride
  };

  static JoinError could_not_connect(std::string address, std::uint32_t attempts, protocol::TransportError last);
  static JoinError transport(protocol::TransportError error);
  static JoinError protocol(protocol::DecodeError error);
  static JoinError rejected(std::string message);
  static JoinError incompatible(std::string message);
  static JoinError not_joined();
  static JoinError closed_early();

  Kind kind() const noexcept { return kind_; }
  // The server's message (Rejected, Incompatible) or the address (CouldNotConnect).
  const std::string& message() const noexcept { return message_; }
  std::uint32_t attempts() const noexcept { return attempts_; }
  // CouldNotConnect's last error, Transport's error.
  const std::optional<protocol::TransportError>& transport_error() const noexcept { return transport_; }
  const std::optional<protocol::DecodeError>& decode_error() const noexcept { return decode_; }

  std::string text() const;

  friend bool operator==(const JoinError&, const JoinError&) = default;

 private:
  explicit JoinError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string message_;
  std::uint32_t attempts_ = 0;
  std::optional<protocol::TransportError> transport_;
  std::optional<protocol::DecodeError> decode_;
};

// What goes into Join besides the protocol version.
struct JoinContent {
  protocol::RiderProfileWire rider;
  std::string route;
  std::optional<std::string> pacer_id;
  std::optional<std::string> session_token;
  std::optional<std::string> ticket;
  std::optional<std::uint64_t> tow_to;
};

struct JoinRequest {
  JoinRequest(transport::ServerAddress address, JoinContent content)
      : address(std::move(address)), content(std::move(content)) {}

  transport::ServerAddress address;
  JoinContent content;
  // Overall time for connecting, from the call; none: a single series.
  std::optional<runtime::Duration> deadline;
  // Time for Joined, from the moment Join is written; none: no limit.
  std::optional<runtime::Duration> join_wait;
};

// The ride's server and who joined it, as a reclaim joins again.
struct JoinSettings {
  transport::ServerAddress address;
  protocol::RiderProfileWire rider{};
  std::string route{};
  std::optional<std::string> pacer_id{};
};

// A connection that has joined, not yet split, and the server's reply.
struct JoinedConnection {
  transport::Connection connection;
  protocol::Joined joined;
};

// Connects, joins and waits for Joined. Only failures to connect are
// retried; anything after the connection opened is final. Dropping it
// part-way closes what it had opened. Sleeps and limits run on `clock`.
asio::awaitable<expected<JoinedConnection, JoinError>> connect_and_join(
    JoinRequest request, runtime::Clock& clock, transport::Resolver& resolver = transport::system_resolver());

}  // namespace kestrun::client
