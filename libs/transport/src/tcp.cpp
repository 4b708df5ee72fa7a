/*
 * Opens TCP connections under a deadline. detail::open_tcp makes a single attempt and returns a
 * plain error code; connect_once wraps that code as a TransportError, and connect_tcp puts the
 * clock's time limit around it all.
 */
#include "kestrun/transport/tcp.hpp"

#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>

#include "connect_steps.hpp"

namespace kestrun::transport {

namespace detail {

// Keeps the number but moves it to the standard system category; codes of other categories pass
// through unchanged.
std::error_code system_code(std::error_code error) {
  if (error.category() == asio::error::get_system_category()) return {error.value(), std::system_category()};
  return error;
}

protocol::TransportError timed_out(std::string_view stage, runtime::Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return protocol::TransportError::io(make_error_code(std::errc::timed_out),
                                      fmt::format("{} took longer than {} ms", stage, ms));
}

asio::awaitable<expected<asio::ip::tcp::socket, std::error_code>> open_tcp(asio::ip::tcp::endpoint endpoint) {
  // The socket gets its own strand, so its handlers do not overlap even when several threads run
  // the executor.
  asio::ip::tcp::socket socket(asio::make_strand(co_await asio::this_coro::executor));
  std::error_code error;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return unexpected(system_code(error));
  // Frames are small and answer each other: waiting to fill a segment only adds delay.
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  co_return std::move(socket);
}

}  // namespace detail

namespace {

asio::awaitable<expected<asio::ip::tcp::socket, protocol::TransportError>> connect_once(
    asio::ip::tcp::endpoint endpoint) {
  auto socket = co_await detail::open_tcp(endpoint);
  if (!socket) co_return unexpected(protocol::TransportError::io(socket.error()));
  co_return std::move(*socket);
}

}  // namespace

asio::awaitable<expected<asio::ip::tcp::socket, protocol::TransportError>> connect_tcp(
    asio::ip::tcp::endpoint endpoint, runtime::Duration limit, runtime::Clock& clock) {
  auto out = co_await clock.timeout(limit, connect_once(endpoint));
  // There are two layers: an empty out means that the limit passed, while a connect error sits in
  // the value inside and is passed on below.
  if (!out) co_return unexpected(detail::timed_out("connecting", limit));
  co_return std::move(*out);
}

}  // namespace kestrun::transport
