// One connection to a ride server, carrying whole frames: plain TCP to this
// machine or TLS to any other, and its split into a reading and a writing half.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/protocol/errors.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/transport/resolver.hpp"
#include "kestrun/transport/server.hpp"
#include "kestrun/transport/tls.hpp"

namespace kestrun::transport {

// The limits of one connection attempt.
struct ConnectTimeouts {
  runtime::Duration connect = std::chrono::seconds(5);    // resolving and the TCP connect
  runtime::Duration handshake = std::chrono::seconds(5);  // the TLS handshake
};

class ConnectionReader;
class ConnectionWriter;

namespace detail {
// The stream of a connection or of its halves: exactly one is set. (Not a
// std::variant: g++ 12 warns falsely about copying one of shared pointers.)
struct Link {
  std::shared_ptr<asio::ip::tcp::socket> plain;
  std::shared_ptr<TlsStream> tls;
};
}  // namespace detail

// Every operation of one stream runs on the strand that is the socket's
// executor, whichever task asks: that is what keeps a read step and a write
// step of the TLS stream apart, and only for the length of one step, so a
// pending read never holds back a write.
class Connection {
 public:
  // A TCP stream.
  struct Plain {
    std::shared_ptr<asio::ip::tcp::socket> socket;
  };
  // A TLS client stream over a TCP stream.
  struct Tls {
    std::shared_ptr<TlsStream> stream;
  };

  explicit Connection(Plain plain) : link_{std::move(plain.socket), nullptr} {}
  explicit Connection(Tls tls) : link_{nullptr, std::move(tls.stream)} {}

  // A Socket address over plain TCP, a Host over TLS with its name as the
  // server name; every failure is an Io error and leaves nothing open. The
  // limits run on `clock`; `resolver` looks up host names.
  static asio::awaitable<expected<Connection, protocol::TransportError>> connect(
      ServerAddress address, ConnectTimeouts timeouts, runtime::Clock& clock,
      Resolver& resolver = system_resolver());

  bool is_tls() const { return link_.tls != nullptr; }

  // Writes every byte of an encoded frame (`bytes` must outlive the wait).
  asio::awaitable<expected<void, protocol::TransportError>> write_all(std::span<const std::uint8_t> bytes);

  // Reads exactly one frame: its 4 length bytes, then the body. The end of
  // the stream anywhere in it is Closed; a declared length over
  // MAX_FRAME_BYTES is TooLarge, the body left unread and the connection
  // done. After any failure, or a wait given up part-way, drop the connection.
  asio::awaitable<expected<std::vector<std::uint8_t>, protocol::TransportError>> receive_frame();

  // A reading half and a writing half, for use from different tasks at once.
  std::pair<ConnectionReader, ConnectionWriter> into_halves() &&;

 private:
  detail::Link link_;
};

// The reading half of a split connection.
class ConnectionReader {
 public:
  // As Connection::receive_frame.
  asio::awaitable<expected<std::vector<std::uint8_t>, protocol::TransportError>> receive_frame();

 private:
  friend class Connection;
  explicit ConnectionReader(detail::Link link) : link_(std::move(link)) {}
  detail::Link link_;
};

// The writing half of a split connection.
class ConnectionWriter {
 public:
  // As Connection::write_all.
  asio::awaitable<expected<void, protocol::TransportError>> write_all(std::span<const std::uint8_t> bytes);

 private:
  friend class Connection;
  explicit ConnectionWriter(detail::Link link) : link_(std::move(link)) {}
  detail::Link link_;
};

}  // namespace kestrun::transport
