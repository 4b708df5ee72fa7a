// The network side of the ride server stand-in: the listener (plain TCP or
// TLS), a task per connection reading client messages, the tick loop that
// steps the world and sends each joined connection its snapshot, and the
// script's misbehaviour on cue. Everything runs on one thread, so the
// world and the connections need no locks.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/protocol/messages.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "standin/options.hpp"
#include "standin/record.hpp"
#include "standin/ride_route.hpp"
#include "standin/script.hpp"
#include "standin/world.hpp"

namespace kestrun::standin {

// Sentences the server answers with.
inline constexpr std::string_view PROTOCOL_REFUSAL = "this server speaks ride protocol 23";
inline constexpr std::string_view SESSION_EXPIRED = "session expired";
inline constexpr std::string_view TICKET_REFUSED = "ticket refused";
inline constexpr std::string_view UNREADABLE_PREFIX = "could not read your message: ";

// A connection whose unsent frames pass this is too slow to keep.
inline constexpr std::size_t MAX_QUEUED_BYTES = 4 * 1024 * 1024;

// Everything a run is made of, read and checked before it listens.
struct ServerSetup {
  Options options;
  Script script;
  RideRoute route;
  std::vector<Pacer> pacers;
  std::shared_ptr<asio::ssl::context> tls;  // none: plain TCP
};

// A TLS server configuration presenting the chain and key (PEM files); the
// error names the file that failed.
expected<std::shared_ptr<asio::ssl::context>, std::string> tls_server_config(const std::filesystem::path& cert,
                                                                            const std::filesystem::path& key);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // `executor` must be run by one thread; `clock` and `record` must outlive
  // the server.
  static std::shared_ptr<Server> create(asio::any_io_executor executor, runtime::Clock& clock, ServerSetup setup,
                                        Record& record);
  ~Server();

  // Waits as the script says, then listens: the port, or why it could not.
  // Under `never_listen` it never answers.
  asio::awaitable<expected<std::uint16_t, std::string>> start();

  // Closes the listener and every connection and stops the ticks. Runs on
  // the server's thread.
  void shutdown();

  // The world's tick once the ticks have begun.
  std::optional<std::uint64_t> tick() const;

 private:
  struct Peer;
  struct Outgoing;
  // Why the server is done with a connection.
  enum class End : std::uint8_t { Lost, Leave, Refused, Scripted, Slow, Replaced };
  static std::string_view end_word(End why);

  Server(asio::any_io_executor executor, runtime::Clock& clock, ServerSetup setup, Record& record);

  expected<void, std::string> listen_now();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Peer> peer);
  asio::awaitable<void> write_loop(std::shared_ptr<Peer> peer, runtime::QueueReceiver<Outgoing> outbox);
  asio::awaitable<void> tick_loop();
  asio::awaitable<void> reopen_after(std::uint32_t ms);

  void handle(const std::shared_ptr<Peer>& peer, protocol::ClientMessage message);
  void join_new(const std::shared_ptr<Peer>& peer, const protocol::Join& join);
  void join_again(const std::shared_ptr<Peer>& peer, const protocol::Join& join);
  void answer_joined(const std::shared_ptr<Peer>& peer, const protocol::Join& join,
                     std::optional<protocol::TowRefusal> tow_refused, bool reclaimed);
  void leave(const std::shared_ptr<Peer>& peer);
  void refuse(const std::shared_ptr<Peer>& peer, protocol::ServerError error);
  void end_peer(const std::shared_ptr<Peer>& peer, End why, bool flush);

  void send_message(const std::shared_ptr<Peer>& peer, const protocol::ServerMessage& message);
  void send_snapshot(const std::shared_ptr<Peer>& peer);
  std::vector<std::uint8_t> snapshot_frame(const protocol::Snapshot& snapshot) const;
  bool enqueue(const std::shared_ptr<Peer>& peer, std::vector<std::uint8_t> bytes);
  bool silenced(const Peer& peer) const;
  void fire_events(const std::shared_ptr<Peer>& peer);
  void run_event(const std::shared_ptr<Peer>& peer, const ScriptEvent& event);
  void deliver(const std::vector<Notice>& notices);
  void expire_dropped();

  std::string new_token();
  void note(const RecordLine& line);

  asio::any_io_executor executor_;
  runtime::Clock& clock_;
  ServerSetup setup_;
  Record& record_;
  World world_;
  std::vector<protocol::RoutePointWire> route_points_;

  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint endpoint_;
  bool stopped_ = false;
  bool ticking_ = false;
  std::uint64_t connections_ = 0;  // accepted so far
  std::uint32_t joins_ = 0;        // connections that joined so far
  std::map<std::uint64_t, std::shared_ptr<Peer>> peers_;
  std::map<std::uint64_t, std::shared_ptr<Peer>> rider_peers_;  // rider id → its connection
  std::map<std::string, std::uint64_t> tokens_;                 // session token → rider id
  std::vector<runtime::JoinHandle<void>> tasks_;
};

}  // namespace kestrun::standin
