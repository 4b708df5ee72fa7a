// What the stand-in's tests share: a blocking ride client over loopback
// TCP, an in-process server on a runtime of its own, the real executable
// as a child, and small builders of messages and files.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/protocol/frame.hpp"
#include "kestrun/protocol/messages.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/text.hpp"
#include "standin/options.hpp"
#include "standin/record.hpp"
#include "standin/ride_route.hpp"
#include "standin/script.hpp"
#include "standin/server.hpp"
#include "standin/world.hpp"

namespace kestrun::standin::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using protocol::ClientMessage;
using protocol::ServerMessage;

inline std::string fixture(std::string_view name) {
  return (kestrun::testing::source_dir() / "tools/kestrun-server/tests/fixtures" / name).string();
}

// A rider as the core would send it.
inline protocol::RiderProfileWire rider_profile(std::string name = "Tess") {
  return {std::move(name), 70.0, 8.0, 0.3, 0.004, 0.97, std::uint16_t{240}, protocol::KitChoiceWire{3, 4, 5}};
}

inline protocol::Join join_message(std::string route = "default-loop") {
  protocol::Join join;
  join.rider = rider_profile();
  join.route = std::move(route);
  return join;
}

inline protocol::Input input(std::uint16_t power_w, std::uint64_t tick, std::uint8_t cadence = 90) {
  return {power_w, cadence, tick};
}

// One frame as it arrived: the whole bytes, header included.
struct Frame {
  Bytes bytes;
  std::uint8_t kind() const { return bytes.size() > 4 ? bytes[4] : 0; }
  expected<ServerMessage, protocol::DecodeError> decoded() const { return protocol::decode_frame(bytes); }
};

// A ride client that blocks, with a bound on every wait.
class TestClient {
 public:
  explicit TestClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error(std::string("could not connect: ") + std::strerror(error));
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TestClient() { close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Whether something listens on the port now.
  static bool can_connect(std::uint16_t port) {
    try {
      TestClient probe(port);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send_raw(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }
  void send(const ClientMessage& message) { send_raw(protocol::encode_message_frame(message)); }

  // The next frame; none when the server closed the stream. A wait past
  // `limit` fails the test by throwing.
  std::optional<Frame> next_frame(std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Frame frame;
    frame.bytes.resize(4);
    if (!read_exact(frame.bytes.data(), 4, deadline)) return std::nullopt;
    const std::uint32_t length = static_cast<std::uint32_t>(frame.bytes[0]) |
                                 static_cast<std::uint32_t>(frame.bytes[1]) << 8 |
                                 static_cast<std::uint32_t>(frame.bytes[2]) << 16 |
                                 static_cast<std::uint32_t>(frame.bytes[3]) << 24;
    // A header over the limit is all such a frame is.
    if (length > protocol::MAX_FRAME_BYTES) return frame;
    frame.bytes.resize(4 + static_cast<std::size_t>(length));
    if (length > 0 && !read_exact(frame.bytes.data() + 4, length, deadline)) return std::nullopt;
    return frame;
  }

  // The next message; none when the stream ended. An undecodable frame throws.
  std::optional<ServerMessage> next(std::chrono::milliseconds limit = 5s) {
    auto frame = next_frame(limit);
    if (!frame) return std::nullopt;
    auto message = frame->decoded();
    if (!message) throw std::runtime_error("undecodable frame: " + message.error().text());
    return std::move(*message);
  }

  // Reads on, passing over other messages, to the first T.
  template <class T>
  T next_of(std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) throw std::runtime_error("timed out waiting for a message");
      auto message = next(left);
      if (!message) throw std::runtime_error("the server closed the connection");
      if (auto* wanted = std::get_if<T>(&*message)) return std::move(*wanted);
    }
  }

  protocol::Joined join(const protocol::Join& message) {
    send(message);
    return next_of<protocol::Joined>();
  }

  // Whether the server ends the stream within `limit`, messages before
  // the end passed over.
  bool ends_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    try {
      while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        if (!next_frame(left)) return true;
      }
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  // True when nothing at all arrives for `span`.
  bool quiet_for(std::chrono::milliseconds span) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(span.count())) == 0;
  }

 private:
  bool read_exact(std::uint8_t* out, std::size_t count, std::chrono::steady_clock::time_point deadline) {
    std::size_t got = 0;
    while (got < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) throw std::runtime_error("timed out waiting for a frame");
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      const ssize_t n = ::recv(fd_, out + got, count - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
};

// The snapshot's record of one rider, or none.
inline const protocol::RiderStateWire* find_rider(const protocol::Snapshot& snapshot, std::uint64_t id) {
  for (const auto& rider : snapshot.riders) {
    if (rider.id == id) return &rider;
  }
  return nullptr;
}

inline asio::awaitable<void> shut_down(std::shared_ptr<Server> server) {
  server->shutdown();
  co_return;
}

// Ticks twenty times as fast as a real ride: 2.5 ms apart.
inline Options fast_options() {
  Options options;
  options.time_scale = 20.0;
  return options;
}

// A server of this process on a runtime of its own (one io thread), with
// a record in a temp folder.
class LocalServer {
 public:
  explicit LocalServer(Options options = fast_options(), Script script = {}, std::optional<RideRoute> route = std::nullopt)
      : runtime_(runtime::RuntimeOptions{1, 1, nullptr}), configured_port_(options.port) {
    auto opened = Record::open(record_path());
    if (!opened) throw std::runtime_error(opened.error());
    record_ = std::move(*opened);
    RideRoute ride = route ? std::move(*route) : RideRoute{built_in_loop(), {}, {}};
    std::vector<Pacer> pacers = make_pacers(ride.route, options.pacers);
    server_ = Server::create(runtime_.executor(), clock_, ServerSetup{options, std::move(script), std::move(ride),
                                                                       std::move(pacers), nullptr},
                             record_);
  }
  ~LocalServer() {
    if (server_) runtime_.block_on(shut_down(server_));
  }

  // Listens and gives the port; fails the test when it cannot.
  std::uint16_t start() {
    auto port = runtime_.block_on(server_->start());
    if (!port) throw std::runtime_error(port.error());
    port_ = *port;
    return port_;
  }
  std::uint16_t port() const { return port_; }
  // The port the options asked for (0: any).
  std::uint16_t configured_port() const { return configured_port_; }
  runtime::Runtime& runtime() { return runtime_; }
  std::shared_ptr<Server>& server() { return server_; }

  std::filesystem::path record_path() const { return dir_ / "record.jsonl"; }
  // Every whole line of the record so far, read as JSON (one being
  // written as this reads is left for the next look).
  std::vector<wire::Value> record_lines() const {
    std::ifstream file(record_path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::istringstream in(text);
    std::vector<wire::Value> out;
    for (std::string line; std::getline(in, line);) {
      auto value = wire::parse_value(line);
      if (!value) throw std::runtime_error("a record line that is not JSON: " + line);
      out.push_back(std::move(*value));
    }
    return out;
  }

 private:
  kestrun::testing::TempDir dir_{"kestrun-server"};
  runtime::RealClock clock_;
  Record record_;
  runtime::Runtime runtime_;
  std::shared_ptr<Server> server_;
  std::uint16_t configured_port_ = 0;
  std::uint16_t port_ = 0;
};

// The record lines of one event.
inline std::vector<wire::Value> events_of(const std::vector<wire::Value>& lines, std::string_view event) {
  std::vector<wire::Value> out;
  for (const auto& line : lines) {
    if (const auto* e = line.find("event"); e != nullptr && e->is_string() && e->as_string() == event) {
      out.push_back(line);
    }
  }
  return out;
}

// Waits until the server's record holds a line of `event`.
inline bool wait_for_record(const LocalServer& server, std::string_view event,
                            std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!events_of(server.record_lines(), event).empty()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// ------------------------------------------------------------ the executable

inline std::string server_program() { return (kestrun::testing::bin_dir() / "kestrun-server").string(); }

// The child's environment: no colour, the default log level, none of the
// stand-in settings of the test's own environment.
inline kestrun::testing::Environment child_env() {
  return kestrun::testing::Environment::inherit()
      .set("NO_COLOR", "1")
      .unset("KESTRUN_LOG")
      .unset(std::string(SCRIPT_VARIABLE))
      .unset(std::string(RECORD_VARIABLE));
}

// The port of the child's "listening" line; 0 when it never came.
inline std::uint16_t listening_port(kestrun::testing::ChildProcess& child, std::chrono::milliseconds limit = 10s) {
  auto line = child.wait_for_line("listening", limit);
  if (!line) return 0;
  const auto at = line->find(" port=");
  if (at == std::string::npos) return 0;
  const char* digits = line->data() + at + 6;
  std::uint16_t port = 0;
  std::from_chars(digits, line->data() + line->size(), port);
  return port;
}

}  // namespace kestrun::standin::testing
