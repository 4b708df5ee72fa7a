// Name lookup for TLS connections behind a small interface: the system's
// resolver in the program, a table of names in tests.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "kestrun/expected.hpp"

namespace kestrun::transport {

class Resolver {
 public:
  virtual ~Resolver() = default;

  // The addresses of `host` with `port`, in the order to try them (perhaps
  // none), or the lookup's error. Must end soon after it is cancelled.
  virtual asio::awaitable<expected<std::vector<asio::ip::tcp::endpoint>, std::error_code>> resolve(
      std::string host, std::uint16_t port) = 0;
};

// The system's resolver (getaddrinfo on Asio's resolver thread, never on a
// task thread). A caller that stops waiting leaves the lookup to finish
// unseen, since getaddrinfo cannot be interrupted.
Resolver& system_resolver();

}  // namespace kestrun::transport
