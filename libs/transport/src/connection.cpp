/*
 * Opens a connection and moves whole frames over it, with the same code for plain TCP and TLS. A
 * read or write starts in receive_on or write_on, which picks the stream that is set and builds a
 * step for it; on_strand then runs that step on the socket's executor and brings the result back
 * to the caller's. Each step holds a shared pointer to its stream, so the stream outlives the
 * connection or half that began it. Failures travel as values in the expected.
 */
#include "kestrun/transport/connection.hpp"

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <cstring>
#include <exception>

#include "connect_steps.hpp"
#include "kestrun/transport/tcp.hpp"

namespace kestrun::transport {

namespace {

using protocol::TransportError;
using Frame = std::vector<std::uint8_t>;

// Runs `step` on `strand` and resumes the caller on its own executor. The
// caller's cancellation is handed to the step on the strand, since a
// cancellation must reach an operation where that operation runs.
template <class T>
asio::awaitable<T> on_strand(asio::any_io_executor strand, asio::awaitable<T> step) {
  // Taken before the switch, so that the completion below can return to it.
  auto caller = co_await asio::this_coro::executor;
  // Named, not written into the co_await: g++ 12 destroys a capturing
  // lambda made inside a co_await expression twice.
  auto initiation = [strand, caller](auto handler, asio::awaitable<T> work) {
    // Shared, because a cancellation already posted to the strand may run after the step has
    // completed and still needs the signal.
    auto relay = std::make_shared<asio::cancellation_signal>();
    // Must be read before the handler is moved into the completion below.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([strand, relay](asio::cancellation_type type) {
        // Posted, not emitted here: the caller may cancel from another thread while the step is
        // running on the strand.
        asio::post(strand, [relay, type] { relay->emit(type); });
      });
    }
    auto done = [handler = std::move(handler), slot, relay](std::exception_ptr error, T value) mutable {
      // Cleared before the handler runs, since resuming the caller may start its next operation,
      // which puts its own handler in the same slot.
      if (slot.is_connected()) slot.clear();
      std::move(handler)(error, std::move(value));
    };
    // The two bindings serve different sides: the relay's slot carries cancellation into the step,
    // and the caller's executor is where the completion runs.
    asio::co_spawn(strand, std::move(work),
                   asio::bind_cancellation_slot(relay->slot(), asio::bind_executor(caller, std::move(done))));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      std::move(initiation), asio::use_awaitable, std::move(step));
}

// These overloads let read_step and write_step be written once for both kinds of stream.
asio::ip::tcp::socket& stream_of(asio::ip::tcp::socket& socket) { return socket; }
TlsStream::Stream& stream_of(TlsStream& tls) { return tls.stream(); }

// Used for reads only; a write that fails because the peer has gone stays an Io error.
TransportError read_error(std::error_code error) {
  // A TLS peer that goes without a close_notify truncates the stream: an end all the same.
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) return TransportError::closed();
  return TransportError::io(detail::system_code(error));
}

template <class Owner>
asio::awaitable<expected<Frame, TransportError>> read_step(std::shared_ptr<Owner> owner) {
  auto& stream = stream_of(*owner);
  // The read completes only with all 4 bytes or an error, so an end after 2 of them also comes out
  // as Closed.
  std::array<std::uint8_t, 4> header{};
  std::error_code error;
  co_await asio::async_read(stream, asio::buffer(header), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return unexpected(read_error(error));
  // The length is little-endian: bytes 44, 1, 0, 0 give 44 + 256 = 300. Each byte is widened
  // first, as a shift by 24 could otherwise reach the sign bit of an int.
  const std::uint32_t length = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
                               static_cast<std::uint32_t>(header[2]) << 16 |
                               static_cast<std::uint32_t>(header[3]) << 24;
  // Checked before anything is set aside for the body.
  if (length > protocol::MAX_FRAME_BYTES) co_return unexpected(TransportError::too_large(length));
  // The body goes straight into the frame that is returned.
  Frame frame(4 + static_cast<std::size_t>(length));
  // The returned frame keeps its length bytes, so a body of 300 gives 304 bytes.
  std::memcpy(frame.data(), header.data(), header.size());
  // A length of 0 is a valid frame of just the 4 length bytes.
  if (length > 0) {
    co_await asio::async_read(stream, asio::buffer(frame.data() + 4, length),
                              asio::redirect_error(asio::use_awaitable, error));
    // The part of the body already read is dropped with the frame, so the stream no longer stands
    // at a frame boundary.
    if (error) co_return unexpected(read_error(error));
  }
  co_return frame;
}

// The step shares ownership of the stream but only views the bytes, which the caller keeps alive
// until it ends.
template <class Owner>
asio::awaitable<expected<void, TransportError>> write_step(std::shared_ptr<Owner> owner,
                                                            std::span<const std::uint8_t> bytes) {
  std::error_code error;
  const std::size_t written = co_await asio::async_write(stream_of(*owner), asio::buffer(bytes.data(), bytes.size()),
                                                         asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return unexpected(TransportError::io(detail::system_code(error)));
  // Success thus means that every byte was handed to the stream.
  if (written < bytes.size()) {
    co_return unexpected(TransportError::io(make_error_code(std::errc::io_error), "failed to write whole buffer"));
  }
  co_return expected<void, TransportError>{};
}

// Not a coroutine itself: the link is read during the call and the step takes its own copy of the
// pointer, so the returned awaitable keeps no reference to the link.
asio::awaitable<expected<Frame, TransportError>> receive_on(const detail::Link& link) {
  if (link.tls) return on_strand(link.tls->stream().get_executor(), read_step(link.tls));
  return on_strand(link.plain->get_executor(), read_step(link.plain));
}

asio::awaitable<expected<void, TransportError>> write_on(const detail::Link& link, std::span<const std::uint8_t> bytes) {
  if (link.tls) return on_strand(link.tls->stream().get_executor(), write_step(link.tls, bytes));
  return on_strand(link.plain->get_executor(), write_step(link.plain, bytes));
}

}  // namespace

asio::awaitable<expected<Connection, TransportError>> Connection::connect(ServerAddress address,
                                                                         ConnectTimeouts timeouts,
                                                                         runtime::Clock& clock, Resolver& resolver) {
  if (const auto* socket = std::get_if<ServerAddress::Socket>(&address.value)) {
    auto stream = co_await connect_tcp(socket->endpoint, timeouts.connect, clock);
    if (!stream) co_return unexpected(stream.error());
    co_return Connection(Plain{std::make_shared<asio::ip::tcp::socket>(std::move(*stream))});
  }
  const auto& host = std::get<ServerAddress::Host>(address.value);
  // The configuration and the name come before any network step, so a failure in either ends the
  // attempt with no lookup or connection made.
  auto config = tls_client_config();
  if (!config) co_return unexpected(config.error());
  auto name = tls_server_name(host.name);
  if (!name) co_return unexpected(name.error());
  auto stream = co_await connect_tls_stream(host.name, host.port, timeouts.connect, clock, resolver);
  if (!stream) co_return unexpected(stream.error());
  // The handshake has a limit of its own, not what is left of the connect limit: with the defaults
  // an attempt may take 5 + 5 seconds.
  auto tls = co_await tls_handshake(std::move(*config), std::move(*name), std::move(*stream), timeouts.handshake,
                                    clock);
  if (!tls) co_return unexpected(tls.error());
  co_return Connection(Tls{std::shared_ptr<TlsStream>(std::move(*tls))});
}

asio::awaitable<expected<void, TransportError>> Connection::write_all(std::span<const std::uint8_t> bytes) {
  return write_on(link_, bytes);
}

asio::awaitable<expected<Frame, TransportError>> Connection::receive_frame() { return receive_on(link_); }

// Both halves point to the same stream, one by copy and one by move, and so share its strand. The
// connection is left with no stream and must not be used again; the stream lives until both halves
// and their running steps let go of it.
std::pair<ConnectionReader, ConnectionWriter> Connection::into_halves() && {
  detail::Link reader = link_;
  return {ConnectionReader(std::move(reader)), ConnectionWriter(std::move(link_))};
}

asio::awaitable<expected<Frame, TransportError>> ConnectionReader::receive_frame() { return receive_on(link_); }

asio::awaitable<expected<void, TransportError>> ConnectionWriter::write_all(std::span<const std::uint8_t> bytes) {
  return write_on(link_, bytes);
}

}  // namespace kestrun::transport
