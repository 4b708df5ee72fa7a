// The address of a ride server: a socket on this machine, reached over plain
// TCP, or a host name and port, reached over TLS with the name checked.
#pragma once

#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kestrun/expected.hpp"

namespace kestrun::transport {

// Built by constructors, not braces: g++ 12 destroys a braced temporary
// twice when it is made inside a co_await expression.
struct ServerAddress {
  // An IP socket address on this machine (127.x.x.x or ::1): plain TCP.
  struct Socket {
    asio::ip::tcp::endpoint endpoint;
    friend bool operator==(const Socket&, const Socket&) = default;
  };
  // A host name and port: TLS, with the name as the server name.
  struct Host {
    Host(std::string name, std::uint16_t port) : name(std::move(name)), port(port) {}
    std::string name;
    std::uint16_t port;
    friend bool operator==(const Host&, const Host&) = default;
  };

  ServerAddress(Socket socket) : value(socket) {}
  ServerAddress(Host host) : value(std::move(host)) {}

  std::variant<Socket, Host> value;

  // Reads the trimmed text. Any IP socket address is taken as a Socket here;
  // "localhost" in any case is 127.0.0.1; a missing port is 443. The error
  // is the text to show.
  static expected<ServerAddress, std::string> parse(std::string_view text);

  // "name:port" for a Host, "127.0.0.1:47878" or "[::1]:47878" for a Socket.
  std::string display() const;

  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

// ServerAddress::parse, refusing a socket address that is not on this
// machine: it has no name to check a certificate against.
expected<ServerAddress, std::string> parse_server_address(std::string_view text);

}  // namespace kestrun::transport

template <>
struct fmt::formatter<kestrun::transport::ServerAddress> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const kestrun::transport::ServerAddress& address, Context& context) const {
    return fmt::formatter<std::string_view>::format(address.display(), context);
  }
};
