/*
 * Parses the server address a user gives and prints it back. ServerAddress::parse first tries a
 * literal IP with a port and otherwise takes the text as a host name with an optional port.
 * parse_server_address adds a rule on top: a bare IP is accepted only when it is loopback, because
 * elsewhere a name is needed for encryption.
 */
#include "kestrun/transport/server.hpp"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <optional>

namespace kestrun::transport {

namespace {

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal digits only, at most 65535; leading zeros allowed.
std::optional<std::uint16_t> digits_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit also rules out overflow: value is at most 65535 before the next
    // step, so it never exceeds 655359.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// As digits_port, with one optional leading '+'.
std::optional<std::uint16_t> port_text(std::string_view text) {
  // Only one sign is dropped: "+443" gives 443, while "++443" and "+" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return digits_port(text);
}

// The strict textual forms (no scope, no shorthand): what inet_pton takes.
std::optional<asio::ip::address> strict_address(std::string_view text, bool v6) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  if (v6) {
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
    return asio::ip::address_v6(bytes);
  }
  std::array<unsigned char, 4> bytes{};
  if (::inet_pton(AF_INET, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

// "a.b.c.d:port" or "[v6]:port", whole.
std::optional<asio::ip::tcp::endpoint> socket_address(std::string_view text) {
  std::optional<asio::ip::address> ip;
  std::string_view port;
  if (text.starts_with('[')) {
    // In "[::1]:443" the "]:" is found at 4, so the address is the 3 characters from 1 and the
    // port starts at 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    ip = strict_address(text.substr(1, close - 1), true);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    ip = strict_address(text.substr(0, colon), false);
    port = text.substr(colon + 1);
  }
  const auto number = digits_port(port);
  if (!ip || !number) return std::nullopt;
  return asio::ip::tcp::endpoint(*ip, *number);
}

bool is_localhost(std::string_view host) {
  constexpr std::string_view name = "localhost";
  if (host.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(host[i])) != name[i]) return false;
  }
  return true;
}

}  // namespace

expected<ServerAddress, std::string> ServerAddress::parse(std::string_view text) {
  text = trim(text);
  if (text.empty()) return unexpected(std::string("no server address given"));
  if (auto endpoint = socket_address(text)) return ServerAddress{Socket{*endpoint}};

  std::string_view host = text;
  std::uint16_t port = 443;
  // Once there is a colon, the port is required: "example:" fails rather than falling back to 443.
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    const std::string_view after = text.substr(colon + 1);
    const auto number = port_text(after);
    if (!number) return unexpected(fmt::format("{} is not a port", after));
    port = *number;
  }
  if (host.empty()) return unexpected(std::string("no host given"));
  if (is_localhost(host)) {
    return ServerAddress{Socket{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port)}};
  }
  return ServerAddress{Host{std::string(host), port}};
}

std::string ServerAddress::display() const {
  if (const auto* host = std::get_if<Host>(&value)) return fmt::format("{}:{}", host->name, host->port);
  const auto& endpoint = std::get<Socket>(value).endpoint;
  const auto ip = endpoint.address();
  // The brackets keep the port apart from the address's own colons, in the form socket_address
  // reads.
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), endpoint.port());
  return fmt::format("{}:{}", ip.to_string(), endpoint.port());
}

expected<ServerAddress, std::string> parse_server_address(std::string_view text) {
  auto address = ServerAddress::parse(text);
  if (!address) return address;
  if (const auto* socket = std::get_if<ServerAddress::Socket>(&address->value)) {
    // Host values skip this test, since their name can be used for encryption.
    if (!socket->endpoint.address().is_loopback()) {
      return unexpected(
          fmt::format("{} is not on this machine and has no name to encrypt to", address->display()));
    }
  }
  return address;
}

}  // namespace kestrun::transport
