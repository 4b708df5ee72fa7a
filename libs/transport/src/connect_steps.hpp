// What the TCP and TLS connection steps share.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <string_view>
#include <system_error>

#include "kestrun/expected.hpp"
#include "kestrun/protocol/errors.hpp"
#include "kestrun/runtime/clock.hpp"

namespace kestrun::transport::detail {

// Asio's own copy of the system's category as the standard one, so that
// callers can compare with std::errc.
std::error_code system_code(std::error_code error);

// "{stage} took longer than {limit} ms", as a timed-out I/O error.
protocol::TransportError timed_out(std::string_view stage, runtime::Duration limit);

// One TCP connect with no limit of its own; the socket is closed again when it fails.
asio::awaitable<expected<asio::ip::tcp::socket, std::error_code>> open_tcp(asio::ip::tcp::endpoint endpoint);

}  // namespace kestrun::transport::detail
