// Plain TCP to a ride server on this machine, within a time limit.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "kestrun/expected.hpp"
#include "kestrun/protocol/errors.hpp"
#include "kestrun/runtime/clock.hpp"

namespace kestrun::transport {

// Opens a TCP stream to `endpoint`, giving up after `limit` on `clock` with
// "connecting took longer than {} ms". The socket's own executor is a strand
// of the caller's, on which its later reads and writes run.
asio::awaitable<expected<asio::ip::tcp::socket, protocol::TransportError>> connect_tcp(
    asio::ip::tcp::endpoint endpoint, runtime::Duration limit, runtime::Clock& clock);

}  // namespace kestrun::transport
