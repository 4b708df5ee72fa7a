// The TLS side of a ride server connection: the client configuration and
// its trust list, the server name, the TCP stream to a named host and the
// handshake, each step within the limits the caller gives.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"
#include "kestrun/protocol/errors.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/transport/resolver.hpp"

namespace kestrun::transport {

// The test setting naming a PEM file whose certificates are trusted beside
// the built-in roots.
inline constexpr std::string_view TEST_CA_FILE_VARIABLE = "KESTRUN_TEST_CA_FILE";

// The public Web PKI roots copied into the program at build time, as PEM.
std::span<const std::string_view> builtin_root_certificates();

// A new client configuration for one attempt: it trusts the built-in roots
// only (and the test setting's file when that is set, read now), checks the
// peer, and presents no certificate. The system's store is never consulted.
expected<std::shared_ptr<asio::ssl::context>, protocol::TransportError> tls_client_config();

// What the client names to the server and checks its certificate against.
struct TlsServerName {
  enum class Kind : std::uint8_t { Dns, Ip };
  TlsServerName(Kind kind, std::string text) : kind(kind), text(std::move(text)) {}
  Kind kind;
  std::string text;  // a DNS name without a final dot, or the IP literal
  friend bool operator==(const TlsServerName&, const TlsServerName&) = default;
};

// The host as a DNS name or an IP literal; anything else fails at once with
// "{} is not a valid server name".
expected<TlsServerName, protocol::TransportError> tls_server_name(std::string_view host);

// Resolves (host, port) and tries the addresses in order until one TCP
// connect succeeds, all within `limit` ("connecting took longer than {} ms").
// No address at all: "could not resolve to any address"; when all fail, the
// error of the last one.
asio::awaitable<expected<asio::ip::tcp::socket, protocol::TransportError>> connect_tls_stream(
    std::string host, std::uint16_t port, runtime::Duration limit, runtime::Clock& clock, Resolver& resolver);

// A TLS client stream with the configuration it was made from.
class TlsStream {
 public:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

  TlsStream(std::shared_ptr<asio::ssl::context> config, asio::ip::tcp::socket socket)
      : config_(std::move(config)), stream_(std::move(socket), *config_) {}
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  Stream& stream() { return stream_; }

 private:
  std::shared_ptr<asio::ssl::context> config_;
  Stream stream_;
};

// The client handshake over `socket` with `name`, within `limit` ("the TLS
// handshake took longer than {} ms"). The certificate must chain to a trusted
// root and match the name; a stream that ends meanwhile gives "tls handshake eof".
asio::awaitable<expected<std::unique_ptr<TlsStream>, protocol::TransportError>> tls_handshake(
    std::shared_ptr<asio::ssl::context> config, TlsServerName name, asio::ip::tcp::socket socket,
    runtime::Duration limit, runtime::Clock& clock);

}  // namespace kestrun::transport
