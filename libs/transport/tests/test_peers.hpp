// What the transport tests share: peers on 127.0.0.1 (raw TCP and TLS), a
// certificate authority made at test time, a resolver with a table of
// names, and ways to drive tasks with a bound on real time.
#pragma once

#include <dirent.h>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/testing/test_ca.hpp"
#include "kestrun/transport/connection.hpp"
#include "kestrun/transport/resolver.hpp"

namespace kestrun::transport::testing {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// ------------------------------------------------------------ tasks

// A lambda that is a coroutine dies before its frame runs; this keeps it alive.
template <class F>
std::invoke_result_t<F&> co(F body) {
  co_return co_await body();
}

template <class F>
auto start(const asio::any_io_executor& executor, F body) {
  return runtime::spawn(executor, co(std::move(body)));
}

// Runs `io` on the test thread until `done()` holds, for at most `limit` of
// real time (only ever reached when something is wrong).
template <class Pred>
bool drive_until(asio::io_context& io, Pred done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_one_for(5ms);
  }
  runtime::run_until_idle(io);
  return true;
}

// What finish() gives for a task of T: its value, monostate for void.
template <class T>
using Finished = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

template <class T>
Finished<T> take_output(runtime::JoinHandle<T>& task) {
  auto out = task.blocking_join();
  if (!out) throw std::runtime_error(out.error().text());
  if constexpr (std::is_void_v<T>) {
    return std::monostate{};
  } else {
    return std::move(*out);
  }
}

// The task's value once it has ended, driving `io` meanwhile; none when it
// did not end within `limit`.
template <class T>
Finished<T> finish(asio::io_context& io, runtime::JoinHandle<T>& task, std::chrono::milliseconds limit = 20s) {
  if (!drive_until(io, [&] { return task.is_finished(); }, limit)) return std::nullopt;
  return take_output(task);
}

// The same for a task on a runtime's own threads.
template <class T>
Finished<T> finish(runtime::JoinHandle<T>& task, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!task.is_finished()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return take_output(task);
}

// ------------------------------------------------------------ bytes

// `length` bytes that differ from frame to frame and from place to place.
inline Bytes pattern(std::size_t length, std::uint32_t seed) {
  Bytes out(length);
  std::uint32_t x = seed * 2654435761U + 1;
  for (auto& byte : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return out;
}

// A frame as it travels: the length field (body bytes), then the body.
inline Bytes frame_of(std::uint32_t length, std::uint8_t kind, std::uint32_t seed = 1) {
  Bytes out = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  if (length == 0) return out;
  out.push_back(kind);
  const Bytes rest = pattern(length - 1, seed);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// ------------------------------------------------------------ peers

// A listening socket on 127.0.0.1 at a port the system chose.
struct Listener {
  explicit Listener(const asio::any_io_executor& executor)
      : acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
  asio::awaitable<tcp::socket> accept() { co_return co_await acceptor.async_accept(asio::use_awaitable); }
  tcp::acceptor acceptor;
};

// Reads one TLS record (the ClientHello) whole, so that closing afterwards
// ends the stream cleanly instead of resetting it over unread bytes.
inline asio::awaitable<bool> read_tls_record(tcp::socket& socket) {
  std::array<std::uint8_t, 5> header{};
  std::error_code error;
  co_await asio::async_read(socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return false;
  Bytes body(static_cast<std::size_t>(header[3]) << 8 | header[4]);
  co_await asio::async_read(socket, asio::buffer(body), asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

// Waits until the other side closes; true when it did so cleanly.
template <class Stream>
asio::awaitable<bool> wait_for_end(Stream& stream) {
  std::array<std::uint8_t, 256> sink{};
  std::error_code error;
  while (!error) {
    co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, error));
  }
  co_return true;
}

// ------------------------------------------------------------ certificates

using kestrun::testing::Issued;
using kestrun::testing::ScopedEnv;
using kestrun::testing::TestCa;

// The test CA of this process, written where KESTRUN_TEST_CA_FILE can name
// it, with a server certificate for "ride.test"; made on first use.
struct TrustedCa {
  kestrun::testing::TempDir folder{"kestrun-transport"};
  TestCa ca{"Kestrun Test CA"};
  std::filesystem::path file = folder.write("test-ca.pem", ca.pem());
  Issued ride = ca.issue("DNS:ride.test");
};

inline TrustedCa& trusted_ca() {
  static TrustedCa shared;
  return shared;
}

// A TLS server configuration presenting `issued`.
inline std::shared_ptr<asio::ssl::context> server_config(const Issued& issued) {
  auto config = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  config->use_certificate_chain(asio::buffer(issued.certificate));
  config->use_private_key(asio::buffer(issued.key), asio::ssl::context::pem);
  return config;
}

// ------------------------------------------------------------ resolver

// Answers from a table; a name marked to hang never answers (until cancelled).
class TableResolver final : public Resolver {
 public:
  std::map<std::string, std::vector<tcp::endpoint>> names;
  std::map<std::string, std::error_code> failures;
  std::set<std::string> hanging;
  std::vector<std::string> asked;

  asio::awaitable<expected<std::vector<tcp::endpoint>, std::error_code>> resolve(std::string host,
                                                                                std::uint16_t port) override {
    asked.push_back(host);
    if (hanging.contains(host)) {
      auto [sender, receiver] = runtime::Queue<int>::channel();
      co_await receiver.recv();  // nobody sends: only a cancel ends this
      co_return unexpected(make_error_code(asio::error::operation_aborted));
    }
    if (auto failure = failures.find(host); failure != failures.end()) co_return unexpected(failure->second);
    std::vector<tcp::endpoint> out;
    for (auto endpoint : names[host]) {
      if (endpoint.port() == 0) endpoint.port(port);
      out.push_back(endpoint);
    }
    co_return out;
  }
};

// ------------------------------------------------------------ process

// The process's open descriptors, with what each one refers to.
inline std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int fd = std::stoi(name);
    if (fd == own) continue;
    std::array<char, 256> target{};
    const std::string link = "/proc/self/fd/" + name;
    const ssize_t size = ::readlink(link.c_str(), target.data(), target.size() - 1);
    out[fd] = size > 0 ? std::string(target.data(), static_cast<std::size_t>(size)) : std::string();
  }
  ::closedir(dir);
  return out;
}


// The server's end of one connection, raw or TLS, scripted by a test.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual asio::awaitable<std::error_code> write(Bytes bytes) = 0;
  // Exactly `count` bytes, or fewer when the stream ends first.
  virtual asio::awaitable<Bytes> read_exact(std::size_t count) = 0;
  // Ends the stream: for TLS, `clean` sends close_notify first (and waits
  // for the client to go); otherwise the socket is simply closed.
  virtual asio::awaitable<void> close(bool clean) = 0;
  virtual asio::awaitable<void> wait_for_end() = 0;
  // The handshake's outcome (always none for a raw peer).
  std::error_code handshake_error;
};

template <class Stream>
asio::awaitable<Bytes> read_exact_from(Stream& stream, std::size_t count) {
  Bytes out(count);
  std::error_code error;
  const std::size_t got =
      co_await asio::async_read(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, error));
  out.resize(got);
  co_return out;
}

class PlainPeer final : public Peer {
 public:
  explicit PlainPeer(tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<std::error_code> write(Bytes bytes) override {
    std::error_code error;
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }
  asio::awaitable<Bytes> read_exact(std::size_t count) override { return read_exact_from(socket_, count); }
  asio::awaitable<void> close(bool) override {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    co_await testing::wait_for_end(socket_);
    socket_.close(ignored);
  }
  asio::awaitable<void> wait_for_end() override { co_await testing::wait_for_end(socket_); }

 private:
  tcp::socket socket_;
};

class TlsPeer final : public Peer {
 public:
  TlsPeer(tcp::socket socket, std::shared_ptr<asio::ssl::context> config)
      : config_(std::move(config)), stream_(std::move(socket), *config_) {}
  asio::awaitable<void> handshake() {
    co_await stream_.async_handshake(asio::ssl::stream_base::server,
                                     asio::redirect_error(asio::use_awaitable, handshake_error));
  }
  asio::awaitable<std::error_code> write(Bytes bytes) override {
    std::error_code error;
    co_await asio::async_write(stream_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }
  asio::awaitable<Bytes> read_exact(std::size_t count) override { return read_exact_from(stream_, count); }
  asio::awaitable<void> close(bool clean) override {
    std::error_code ignored;
    if (clean) {
      co_await stream_.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    } else {
      stream_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
      co_await testing::wait_for_end(stream_.next_layer());
    }
    stream_.next_layer().close(ignored);
  }
  asio::awaitable<void> wait_for_end() override { co_await testing::wait_for_end(stream_); }

 private:
  std::shared_ptr<asio::ssl::context> config_;
  asio::ssl::stream<tcp::socket> stream_;
};

// Accepts one client; with `tls`, shakes hands presenting it.
inline asio::awaitable<std::unique_ptr<Peer>> accept_peer(Listener& listener,
                                                          std::shared_ptr<asio::ssl::context> tls) {
  auto socket = co_await listener.accept();
  if (!tls) co_return std::make_unique<PlainPeer>(std::move(socket));
  auto peer = std::make_unique<TlsPeer>(std::move(socket), std::move(tls));
  co_await peer->handshake();
  co_return peer;
}

struct Opened {
  Connection client;
  std::unique_ptr<Peer> peer;
};

// A connected client and the peer's end: plain TCP to the listener's socket
// address, or (with `tls`) TLS to "ride.test" at its port.
inline asio::awaitable<Opened> open_pair(Listener& listener, std::shared_ptr<asio::ssl::context> tls,
                                         runtime::Clock& clock, Resolver& resolver) {
  const bool secure = tls != nullptr;
  auto peer_task = runtime::spawn(co_await asio::this_coro::executor, accept_peer(listener, std::move(tls)));
  ServerAddress address = secure ? ServerAddress::Host("ride.test", listener.port())
                                 : ServerAddress(ServerAddress::Socket{listener.endpoint()});
  auto client = co_await Connection::connect(address, ConnectTimeouts{}, clock, resolver);
  auto peer = co_await peer_task.join();
  if (!client) throw std::runtime_error("connect failed: " + client.error().text());
  if (!peer || (*peer)->handshake_error) throw std::runtime_error("the peer did not take the connection");
  co_return Opened{std::move(*client), std::move(*peer)};
}

}  // namespace kestrun::transport::testing
