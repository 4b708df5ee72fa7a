// A scripted ride server inside the test process on 127.0.0.1, and a
// virtual clock the test steps from one pending deadline to the next while
// real loopback I/O settles in between: exact timings without waiting.
#pragma once

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core_doubles.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/log.hpp"

namespace kestrun::client::testing {

using asio::ip::tcp;
using runtime::Duration;
using runtime::Instant;

// ------------------------------------------------------------ clock

// Virtual time that knows its pending sleeps, so a test can move straight
// to the next one.
class SteppingClock final : public runtime::Clock {
 public:
  explicit SteppingClock(asio::io_context& io) : io_(io), clock_(io) {}

  Instant now() const override { return clock_.now(); }
  runtime::WallTime wall_now() const override { return clock_.wall_now(); }
  asio::awaitable<void> sleep_until(Instant deadline) override {
    const Pending pending(*this, deadline);
    co_await clock_.sleep_until(deadline);
  }

  // How many sleeps were begun, ended or not.
  std::size_t sleeps_begun() const {
    std::lock_guard lock(mutex_);
    return begun_;
  }

  std::optional<Instant> next_deadline() const {
    std::lock_guard lock(mutex_);
    if (deadlines_.empty()) return std::nullopt;
    return *deadlines_.begin();
  }

  // Runs the I/O that is under way until nothing has happened for a few ms.
  void settle() {
    int quiet = 0;
    while (quiet < 2) {
      io_.restart();
      std::size_t ran = io_.poll();
      io_.restart();
      ran += io_.run_one_for(std::chrono::milliseconds(2));
      quiet = ran == 0 ? quiet + 1 : 0;
    }
  }

  // To `target`, stopping at every deadline on the way.
  void advance_to(Instant target) {
    settle();
    for (auto next = next_deadline(); next && *next <= target; next = next_deadline()) {
      if (*next > now()) clock_.advance(*next - now());
      settle();
      if (next_deadline() == next) break;  // a sleeper that does not leave: do not spin
    }
    if (target > now()) clock_.advance(target - now());
    settle();
  }
  void advance(Duration span) { advance_to(now() + span); }

  // Steps from deadline to deadline until `done()` holds; false when no
  // deadline is left first, or after `limit` of real time.
  template <class Pred>
  bool run_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      settle();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      auto next = next_deadline();
      if (!next) return false;
      if (*next > now()) {
        clock_.advance(*next - now());
      }
    }
  }

 private:
  struct Pending {
    Pending(SteppingClock& owner, Instant deadline) : owner(owner) {
      std::lock_guard lock(owner.mutex_);
      at = owner.deadlines_.insert(deadline);
      ++owner.begun_;
    }
    ~Pending() {
      std::lock_guard lock(owner.mutex_);
      owner.deadlines_.erase(at);
    }
    SteppingClock& owner;
    std::multiset<Instant>::iterator at;
  };

  asio::io_context& io_;
  runtime::VirtualClock clock_;
  mutable std::mutex mutex_;
  std::multiset<Instant> deadlines_;
  std::size_t begun_ = 0;
};

// ------------------------------------------------------------ peer

// How the peer answers a Join: these messages, then perhaps a close.
struct JoinAnswer {
  std::vector<ServerMessage> messages;
  bool close = false;
};

inline protocol::Joined joined_reply(std::uint64_t rider_id, std::string token) {
  protocol::Joined joined;
  joined.rider_id = rider_id;
  joined.route = loop_route(1000.0);
  joined.route.name = "loop";
  joined.session_token = std::move(token);
  joined.rider_count = 1;
  return joined;
}

inline ServerMessage server_error(std::string message, std::optional<protocol::ServerErrorReason> reason = {}) {
  return ServerMessage(protocol::ServerError{std::move(message), reason});
}

// One connection the peer accepted.
struct PeerConnection {
  explicit PeerConnection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::optional<protocol::Join> join;
  std::vector<ClientMessage> received;  // after the Join
  bool ended = false;                   // the client closed it
  std::vector<std::vector<std::uint8_t>> outgoing;
  bool writing = false;
  bool close_after_writes = false;

  std::vector<std::uint64_t> input_ticks() const {
    std::vector<std::uint64_t> out;
    for (const auto& message : received) {
      if (auto* input = std::get_if<protocol::Input>(&message)) out.push_back(input->tick);
    }
    return out;
  }
  std::size_t count_go() const {
    std::size_t n = 0;
    for (const auto& message : received) n += std::holds_alternative<protocol::Go>(message) ? 1 : 0;
    return n;
  }
};

// A ride server on 127.0.0.1 scripted by the test: every connection's Join
// is answered by `answer` (by default Joined with rider 100 and a token
// per connection), then everything the client sends is kept.
class Peer {
 public:
  explicit Peer(asio::io_context& io) : io_(io) { listen(0); }
  ~Peer() { stop_listening(); }

  std::uint16_t port() const { return port_; }
  transport::ServerAddress address() const { return loopback_address(port_); }

  std::function<JoinAnswer(const protocol::Join&, std::size_t index)> answer = [](const protocol::Join&,
                                                                                   std::size_t index) {
    JoinAnswer reply;
    reply.messages.emplace_back(joined_reply(OWN_ID, "token-" + std::to_string(index + 1)));
    return reply;
  };

  std::vector<std::shared_ptr<PeerConnection>> connections;

  // Queues a message (or raw bytes) after those already queued.
  void send(std::size_t index, const ServerMessage& message) { send_bytes(index, server_frame(message)); }
  void send_bytes(std::size_t index, std::vector<std::uint8_t> bytes) {
    auto connection = connections.at(index);
    connection->outgoing.push_back(std::move(bytes));
    pump(connection);
  }
  // Closes the connection once what was queued is written.
  void close(std::size_t index) {
    auto connection = connections.at(index);
    connection->close_after_writes = true;
    pump(connection);
  }

  void stop_listening() {
    if (acceptor_) {
      std::error_code ignored;
      acceptor_->close(ignored);
      acceptor_.reset();
    }
  }
  void listen_again() { listen(port_); }

 private:
  void listen(std::uint16_t port) {
    acceptor_ = std::make_shared<tcp::acceptor>(io_);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor_->open(endpoint.protocol());
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen();
    port_ = acceptor_->local_endpoint().port();
    runtime::spawn(io_.get_executor(), accept_loop(acceptor_)).detach();
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      std::error_code error;
      tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      // Small frames go out at once, as a ride server sends them.
      socket.set_option(tcp::no_delay(true), error);
      auto connection = std::make_shared<PeerConnection>(std::move(socket));
      connections.push_back(connection);
      runtime::spawn(io_.get_executor(), serve(connection, connections.size() - 1)).detach();
    }
  }

  static asio::awaitable<std::optional<ClientMessage>> read_message(tcp::socket& socket) {
    std::array<std::uint8_t, 4> header{};
    std::error_code error;
    co_await asio::async_read(socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::nullopt;
    const std::uint32_t length =
        header[0] | header[1] << 8U | header[2] << 16U | static_cast<std::uint32_t>(header[3]) << 24U;
    std::vector<std::uint8_t> frame(header.begin(), header.end());
    frame.resize(4 + length);
    co_await asio::async_read(socket, asio::buffer(frame.data() + 4, length),
                              asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::nullopt;
    co_return client_message_of(frame);
  }

  asio::awaitable<void> serve(std::shared_ptr<PeerConnection> connection, std::size_t index) {
    auto first = co_await read_message(connection->socket);
    if (!first || !std::holds_alternative<protocol::Join>(*first)) {
      connection->ended = true;
      co_return;
    }
    connection->join = std::get<protocol::Join>(*first);
    const JoinAnswer reply = answer(*connection->join, index);
    for (const auto& message : reply.messages) connection->outgoing.push_back(server_frame(message));
    connection->close_after_writes = reply.close;
    pump(connection);
    for (;;) {
      auto message = co_await read_message(connection->socket);
      if (!message) break;
      connection->received.push_back(std::move(*message));
    }
    connection->ended = true;
  }

  void pump(const std::shared_ptr<PeerConnection>& connection) {
    if (connection->writing) return;
    connection->writing = true;
    runtime::spawn(io_.get_executor(), write_out(connection)).detach();
  }

  static asio::awaitable<void> write_out(std::shared_ptr<PeerConnection> connection) {
    while (!connection->outgoing.empty()) {
      std::vector<std::uint8_t> bytes = std::move(connection->outgoing.front());
      connection->outgoing.erase(connection->outgoing.begin());
      std::error_code error;
      co_await asio::async_write(connection->socket, asio::buffer(bytes),
                                 asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
    }
    connection->writing = false;
    if (connection->close_after_writes && connection->outgoing.empty()) {
      std::error_code ignored;
      connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
      connection->socket.close(ignored);
    }
  }

  asio::io_context& io_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

// The warnings with this message, in order.
inline std::vector<log::Record> warnings(const log::Capture& capture, std::string_view message) {
  std::vector<log::Record> out;
  for (auto& record : capture.records()) {
    if (record.level == log::Level::Warn && record.message == message) out.push_back(record);
  }
  return out;
}

}  // namespace kestrun::client::testing
