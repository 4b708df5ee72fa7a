/*
 * Runs the ride server: it accepts connections, reads client messages, steps the simulated world
 * and sends snapshots and notices, with the faults a script asks for. start() opens the port and
 * spawns accept_loop(); past any TLS handshake, a connection is read by serve() and written by
 * write_loop(), with a queue between senders and writer. The first answered join starts
 * tick_loop(). peers_, rider_peers_ and tokens_ tie connections, riders and sessions together, and
 * end_peer() takes a connection out of play. This shared state has no lock here, so the coroutines
 * must not run in parallel.
 */
#include "standin/server.hpp"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "kestrun/protocol/frame.hpp"
#include "kestrun/protocol_server/messages.hpp"
#include "kestrun/protocol_server/snapshot.hpp"
#include "kestrun/runtime/log.hpp"
#include "standin/files.hpp"

namespace kestrun::standin {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "kestrun_server";
// Without a limit, a client that connects and then sends nothing would keep serve() waiting in the
// handshake.
constexpr runtime::Duration kHandshakeLimit = 10s;
// How long a connection the server has finished with may take to close
// its side after it was sent the last frames.
constexpr runtime::Duration kDrainLimit = 1s;
// The wait between two tries of reopen_after() to get the port back.
constexpr runtime::Duration kRelistenPause = 100ms;

// Joins several lambdas into one object with all their call operators, so that std::visit picks
// the one that fits the message.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // The brackets keep the colons of an IPv6 address apart from the port, as in [::1]:8080.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Reads a frame's length header, lowest byte first: 2c 01 00 00 is 0x12c, or 300. The casts come
// before the shifts so that these are done on unsigned 32-bit values.
std::uint32_t little_endian_u32(const std::array<std::uint8_t, 4>& bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::string_view action_word(EventAction action) {
  // The enumerator is the index, so the order of the words must match that of EventAction.
  return json_words(EventAction{}).words[static_cast<std::size_t>(action)];
}

}  // namespace

// ---------------------------------------------------------------- connections

std::string_view Server::end_word(End why) {
  switch (why) {
    case End::Lost: return "lost";
    case End::Leave: return "leave";
    case End::Refused: return "refused";
    case End::Scripted: return "script";
    case End::Slow: return "too slow";
    case End::Replaced: return "replaced";
  }
  return "lost";
}

// One entry of a connection's queue: either a frame to write or the mark that ends the stream. The
// writer does not look at the bytes of a mark.
struct Server::Outgoing {
  std::vector<std::uint8_t> bytes;
  bool close = false;  // end the stream after everything queued before
};

// The state of one connection. Either `plain` or `tls` holds the socket, settled at construction.
// Shared pointers in the maps and in the connection's coroutines keep it alive, so it may leave
// peers_ while a read or a write is still pending.
struct Server::Peer {
  Peer(std::uint64_t n, tcp::socket socket, asio::ssl::context* tls_config) : number(n) {
    if (tls_config != nullptr) {
      tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls_config);
    } else {
      plain.emplace(std::move(socket));
    }
  }

  // The TCP socket itself, below TLS if there is any. Shutdown and close act on it directly, so
  // they work the same way for both kinds of connection.
  tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }
  bool is_open() { return lowest().is_open(); }

  // Needs a TLS connection; serve() checks for that first.
  asio::awaitable<std::error_code> handshake() {
    // redirect_error stores a failure here instead of throwing it, so a lost connection is an
    // ordinary result for the caller.
    std::error_code error;
    co_await tls->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }

  // Fills `out`; the count is short only with an error.
  asio::awaitable<std::pair<std::size_t, std::error_code>> read(std::span<std::uint8_t> out) {
    std::error_code error;
    std::size_t got = 0;
    if (tls) {
      got = co_await asio::async_read(*tls, asio::buffer(out.data(), out.size()),
                                      asio::redirect_error(asio::use_awaitable, error));
    } else {
      got = co_await asio::async_read(*plain, asio::buffer(out.data(), out.size()),
                                      asio::redirect_error(asio::use_awaitable, error));
    }
    co_return std::pair{got, error};
  }

  asio::awaitable<std::error_code> write(std::span<const std::uint8_t> bytes) {
    std::error_code error;
    if (tls) {
      co_await asio::async_write(*tls, asio::buffer(bytes.data(), bytes.size()),
                                 asio::redirect_error(asio::use_awaitable, error));
    } else {
      co_await asio::async_write(*plain, asio::buffer(bytes.data(), bytes.size()),
                                 asio::redirect_error(asio::use_awaitable, error));
    }
    co_return error;
  }

  void shutdown_send() {
    std::error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // May be called again on a closed socket, which happens because end_peer() and write_loop() both
  // close.
  void close() {
    std::error_code ignored;
    if (!lowest().is_open()) return;
    lowest().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
  }

  const std::uint64_t number;
  std::optional<tcp::socket> plain;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
  // Unset until serve() is past the handshake. Destroying the sender ends the queue and with it
  // the writer.
  std::optional<runtime::QueueSender<Outgoing>> outbox;
  // Bytes queued and not yet taken by the writer: enqueue() adds to it, write_loop() subtracts,
  // and MAX_QUEUED_BYTES bounds it.
  std::size_t queued_bytes = 0;
  bool ended = false;     // the server is done with it; what it sends is ignored
  bool ignoring = false;  // a join the script leaves unanswered
  // Set by join_new() and join_again(); handle() takes its presence to mean that the connection
  // has joined.
  std::optional<std::uint64_t> rider;
  // The connection's place among all answered joins, rejoins included. Scripted events are matched
  // to it, and snapshots go out in its order.
  std::optional<std::uint32_t> joined_as;
  // Counts the snapshots queued after Joined; the `after` of scripted events is compared with it.
  std::uint64_t snapshots = 0;
  Audience audience;
  bool silent_forever = false;
  // While this lies ahead, frames are skipped and not kept for later.
  std::optional<runtime::Instant> silent_until;
  std::uint32_t omit_left = 0;
  std::vector<ScriptEvent> events;  // not yet fired
};

// ---------------------------------------------------------------- set-up

expected<std::shared_ptr<asio::ssl::context>, std::string> tls_server_config(const std::filesystem::path& cert,
                                                                            const std::filesystem::path& key) {
  auto chain = read_whole_file(cert);
  if (!chain) return unexpected(fmt::format("could not read the TLS certificate {}: {}", cert.string(), chain.error()));
  auto key_text = read_whole_file(key);
  if (!key_text) return unexpected(fmt::format("could not read the TLS key {}: {}", key.string(), key_text.error()));
  auto config = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // With these versions switched off, TLS 1.2 is the oldest one accepted.
  config->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
  std::error_code error;
  config->use_certificate_chain(asio::buffer(*chain), error);
  if (error) return unexpected(fmt::format("the TLS certificate {} is not usable: {}", cert.string(), error.message()));
  config->use_private_key(asio::buffer(*key_text), asio::ssl::context::pem, error);
  if (error) return unexpected(fmt::format("the TLS key {} is not usable: {}", key.string(), error.message()));
  // Asks OpenSSL whether the two belong together, so that a mixed-up pair stops the set-up with a
  // text naming both files.
  if (SSL_CTX_check_private_key(config->native_handle()) != 1) {
    return unexpected(fmt::format("the TLS key {} does not belong to the certificate {}", key.string(), cert.string()));
  }
  return config;
}

// The coroutines call shared_from_this(), which works only on an object owned by a shared_ptr, so
// a Server has to be made here.
std::shared_ptr<Server> Server::create(asio::any_io_executor executor, runtime::Clock& clock, ServerSetup setup,
                                       Record& record) {
  return std::shared_ptr<Server>(new Server(std::move(executor), clock, std::move(setup), record));
}

// The parameter `setup` is moved away first and the other initialisers read setup_. Members are
// initialised in the order of their declaration, so setup_ must be declared ahead of world_ and
// endpoint_.
Server::Server(asio::any_io_executor executor, runtime::Clock& clock, ServerSetup setup, Record& record)
    : executor_(executor),
      clock_(clock),
      setup_(std::move(setup)),
      record_(record),
      world_(setup_.route.route, setup_.route.segments, setup_.pacers, setup_.options.start_distance_m,
             setup_.script.tow_s),
      acceptor_(executor),
      endpoint_(setup_.options.bind, setup_.options.port) {
  // Converted once here, because every Joined carries the whole road.
  route_points_.reserve(setup_.route.route.points.size());
  for (const auto& p : setup_.route.route.points) {
    route_points_.push_back({p.distance_m, p.elevation_m, p.lat, p.lon});
  }
}

Server::~Server() = default;

std::optional<std::uint64_t> Server::tick() const {
  // Until the first rider has joined no tick has run, and the record shows null.
  if (!ticking_) return std::nullopt;
  return world_.tick();
}

void Server::note(const RecordLine& line) { record_.write(line, tick()); }

std::string Server::new_token() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 on success; after a failure the bytes come from std::random_device
  // instead.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  std::string token;
  // Two digits a byte, with a leading zero where needed, so the token has 32 characters.
  for (unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

// ---------------------------------------------------------------- listening

asio::awaitable<expected<std::uint16_t, std::string>> Server::start() {
  // Keeps the server alive while this coroutine is suspended; the other coroutines do the same.
  auto self = shared_from_this();
  if (setup_.script.listen_after_ms) {
    co_await clock_.sleep_for(std::chrono::milliseconds(*setup_.script.listen_after_ms));
  }
  if (setup_.script.never_listen) {
    log::info(kTarget, "not listening: the script says never to");
    // start() does not return in this case, so whoever awaits it has to give up by other means.
    for (;;) co_await clock_.sleep_for(std::chrono::hours(1));
  }
  if (auto listening = listen_now(); !listening) co_return unexpected(listening.error());
  // Kept in tasks_ so that shutdown() can abort it.
  tasks_.push_back(runtime::spawn(executor_, accept_loop()));
  co_return endpoint_.port();
}

expected<void, std::string> Server::listen_now() {
  std::error_code error;
  acceptor_.open(endpoint_.protocol(), error);
  // Each step runs only while no error has come up, so `error` still holds the first failure
  // afterwards.
  if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor_.bind(endpoint_, error);
  if (!error) acceptor_.listen(tcp::acceptor::max_listen_connections, error);
  if (error) {
    std::error_code ignored;
    // An acceptor left open would make the next open() fail, and reopen_after() calls this method
    // until it succeeds.
    acceptor_.close(ignored);
    return unexpected(fmt::format("could not listen on {}: {}", address_text(endpoint_), error.message()));
  }
  // With port 0 the system chooses the port. Storing it here lets start() report it and makes a
  // later reopening bind the same port again.
  endpoint_ = acceptor_.local_endpoint(error);
  const std::string address = address_text(endpoint_);
  const bool tls = setup_.tls != nullptr;
  log::info(kTarget, "listening", {{"address", address}, {"port", endpoint_.port()}, {"tls", tls}});
  note(RecordLine("listening").field("address", address).field("port", std::uint64_t{endpoint_.port()}).field("tls", tls));
  return {};
}

asio::awaitable<void> Server::accept_loop() {
  auto self = shared_from_this();
  while (!stopped_ && acceptor_.is_open()) {
    std::error_code error;
    tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      // Closing the acceptor, by shutdown() or by a "down" event, ends the pending accept with an
      // error; that is the normal end of this loop.
      if (stopped_ || !acceptor_.is_open() || error == asio::error::operation_aborted) co_return;
      log::warn(kTarget, "could not accept a connection", {{"error", error.message()}});
      // The pause keeps an error that persists, such as a lack of file descriptors, from turning
      // this into a busy loop.
      co_await clock_.sleep_for(50ms);
      continue;
    }
    std::error_code ignored;
    // Small frames go out at once instead of waiting to be merged with later ones. A failure here
    // costs speed, not correctness, and is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    auto peer = std::make_shared<Peer>(++connections_, std::move(socket), setup_.tls.get());
    peers_.emplace(peer->number, peer);
    // Nobody awaits serve(): it holds the peer and the server itself and ends when reading fails.
    runtime::spawn(executor_, serve(peer)).detach();
  }
}

asio::awaitable<void> Server::reopen_after(std::uint32_t ms) {
  auto self = shared_from_this();
  co_await clock_.sleep_for(std::chrono::milliseconds(ms));
  while (!stopped_) {
    auto listening = listen_now();
    if (listening) {
      // The old accept loop ended with the closed acceptor, so a new one is needed.
      tasks_.push_back(runtime::spawn(executor_, accept_loop()));
      co_return;
    }
    log::warn(kTarget, "could not listen again, trying once more", {{"error", listening.error()}});
    co_await clock_.sleep_for(kRelistenPause);
  }
}

void Server::shutdown() {
  // Set before anything is closed, so that loops woken by the closing see it and stop.
  stopped_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  for (auto& task : tasks_) task.abort();
  tasks_.clear();
  // The maps are emptied first and the peers are then ended by hand, not through end_peer(), so no
  // "drop" lines are written and no rider starts to linger.
  const auto peers = std::move(peers_);
  peers_.clear();
  rider_peers_.clear();
  for (const auto& [number, peer] : peers) {
    peer->ended = true;
    peer->close();
    // A writer waits on its queue, not on the io context: only the queue's
    // end wakes it, so that its task can go with everything it holds.
    peer->outbox.reset();
  }
}

// ---------------------------------------------------------------- one connection

asio::awaitable<void> Server::serve(std::shared_ptr<Peer> peer) {
  auto self = shared_from_this();
  if (peer->tls) {
    auto shaken = co_await clock_.timeout(kHandshakeLimit, peer->handshake());
    // An empty result means that the limit ran out, which is treated like a failed handshake.
    const std::error_code error = shaken ? *shaken : make_error_code(asio::error::timed_out);
    if (error) {
      note(RecordLine("probe").field("conn", peer->number).field("tls_error", error.message()));
      peer->close();
      // The writer, which otherwise removes the peer, has not been started yet.
      peers_.erase(peer->number);
      co_return;
    }
  }
  auto [sender, receiver] = runtime::Queue<Outgoing>::channel();
  peer->outbox.emplace(std::move(sender));
  runtime::spawn(executor_, write_loop(peer, std::move(receiver))).detach();

  // Turns true with the first complete header. A connection that ends before that counts as a
  // probe, recorded with the 0 to 3 bytes it sent.
  bool connected = false;
  for (;;) {
    std::array<std::uint8_t, 4> header{};
    auto [got, error] = co_await peer->read(header);
    if (error) {
      if (!connected) note(RecordLine("probe").field("conn", peer->number).field("bytes", std::uint64_t{got}));
      break;
    }
    if (!connected) {
      connected = true;
      note(RecordLine("connect").field("conn", peer->number));
    }
    const std::uint32_t length = little_endian_u32(header);
    // Checked before the buffer is made, since the header could otherwise ask for up to 4 GiB.
    if (length > protocol::MAX_FRAME_BYTES) {
      if (!peer->ended) {
        const std::string why = protocol::DecodeError::too_large(length).text();
        note(RecordLine("recv").field("conn", peer->number).field("error", why));
        refuse(peer, {std::string(UNREADABLE_PREFIX) + why, std::nullopt});
      }
      // Nothing after such a header can be read as frames.
      break;
    }
    // The header stays in front because the decoder takes the whole frame. A length of 0 gives a
    // frame of 4 bytes, and no body is read.
    std::vector<std::uint8_t> frame(4 + static_cast<std::size_t>(length));
    std::copy(header.begin(), header.end(), frame.begin());
    if (length > 0) {
      auto [body, body_error] = co_await peer->read(std::span(frame).subspan(4));
      if (body_error) break;
    }
    // Closing a TCP socket with unread input can reset the connection and lose the last frames on
    // their way to the client, so input is still read and thrown away.
    if (peer->ended) continue;  // finished with: read on until it closes
    auto message = protocol_server::decode_client_frame(frame);
    if (!message) {
      const std::string why = message.error().text();
      note(RecordLine("recv").field("conn", peer->number).field("error", why));
      // The frame's bounds were sound, so the stream is still in step and reading can go on after
      // the refusal.
      refuse(peer, {std::string(UNREADABLE_PREFIX) + why, std::nullopt});
      continue;
    }
    RecordLine line("recv");
    line.field("conn", peer->number);
    if (peer->rider) line.field("rider", *peer->rider);
    // Recorded before it is handled, so that in the record a message stands ahead of the answers
    // it causes.
    note(line.json("message", masked_json(*message)));
    handle(peer, std::move(*message));
  }
  // After a refusal or another end this changes nothing, because the peer is marked as ended, and
  // frames still queued get their time to go out.
  end_peer(peer, End::Lost, false);
}

// The only writer of its connection, so frames are never mixed on the wire. It stops when the
// queue ends, at a close mark or on a failed write; only the mark leads to a slow close.
asio::awaitable<void> Server::write_loop(std::shared_ptr<Peer> peer, runtime::QueueReceiver<Outgoing> outbox) {
  auto self = shared_from_this();
  bool close_after = false;
  for (;;) {
    auto item = co_await outbox.recv();
    if (!item) break;
    if (item->close) {
      close_after = true;
      break;
    }
    // Taken off before the write, so the frame being written no longer counts against the limit.
    peer->queued_bytes -= item->bytes.size();
    if (auto error = co_await peer->write(item->bytes); error) {
      end_peer(peer, End::Lost, false);
      break;
    }
  }
  // If the end came without a flush, the socket is closed already and there is nothing to wait
  // for.
  if (close_after && peer->is_open()) {
    // Our side ends after the last frame; the client may read it all
    // before it sees the end, and closes its own side in its time.
    peer->shutdown_send();
    co_await clock_.sleep_for(kDrainLimit);
  }
  peer->close();
  peers_.erase(peer->number);
}

// Ends a connection once: the first cause wins and later calls return at once. With `flush`,
// frames already queued are still written; without it, the socket closes straight away.
void Server::end_peer(const std::shared_ptr<Peer>& peer, End why, bool flush) {
  if (peer->ended) return;
  peer->ended = true;
  if (peer->rider) {
    const std::uint64_t id = *peer->rider;
    auto attached = rider_peers_.find(id);
    // The rider may belong to a newer connection by now, and an old one must not detach it.
    if (attached != rider_peers_.end() && attached->second == peer) {
      rider_peers_.erase(attached);
      // After Leave the rider is gone from the world, and after Replaced it lives on with another
      // connection. In the other cases it lingers from now on until it rejoins or expire_dropped()
      // removes it.
      if (why != End::Leave && why != End::Replaced && world_.has_client(id)) {
        world_.drop(id, clock_.now());
        const std::string_view reason = end_word(why);
        note(RecordLine("drop")
                 .field("conn", peer->number)
                 .field("rider", id)
                 .field("snapshots", peer->snapshots)
                 .field("why", reason));
        log::info(kTarget, "rider dropped",
                  {{"rider", id}, {"why", reason}, {"linger_ms", setup_.options.linger_ms}});
      }
    }
  }
  if (peer->outbox) {
    // The mark goes behind all queued frames, and enqueue() takes nothing more once `ended` is
    // set, so it is the last entry.
    peer->outbox->send(Outgoing{{}, true});
  } else {
    // Without an outbox there is no writer to send anything or to remove the peer.
    peers_.erase(peer->number);
    flush = false;
  }
  if (!flush) peer->close();
}

// ---------------------------------------------------------------- messages

void Server::handle(const std::shared_ptr<Peer>& peer, protocol::ClientMessage message) {
  // After a join left unanswered by the script, whatever the client sends is recorded but has no
  // effect.
  if (peer->ignoring) return;
  if (auto* join = std::get_if<protocol::Join>(&message)) {
    if (peer->rider) {
      send_message(peer, protocol::ServerError{"this connection has joined already", std::nullopt});
      return;
    }
    // Tested before the token, so a rejoin with another protocol version is refused too.
    if (join->protocol_version != protocol::PROTOCOL_VERSION) {
      refuse(peer, {std::string(PROTOCOL_REFUSAL), protocol::ServerErrorReason::ProtocolMismatch});
      return;
    }
    if (join->session_token) {
      join_again(peer, *join);
    } else {
      join_new(peer, *join);
    }
    return;
  }
  if (!peer->rider) {
    refuse(peer, {"join the ride first: send Join", std::nullopt});
    return;
  }
  const std::uint64_t id = *peer->rider;
  // std::visit needs a case for each kind of message. Join was dealt with above, so its case is
  // empty.
  std::visit(Overloaded{
                 [&](const protocol::Input& input) { world_.set_input(id, input.power_w, input.cadence_rpm); },
                 [&](const protocol::Go&) { world_.go(id); },
                 [&](const protocol::RideOn& ride_on) {
                   // Reaches riders with a connection; for a target that is lingering or unknown
                   // the greeting is dropped.
                   if (auto target = rider_peers_.find(ride_on.target); target != rider_peers_.end()) {
                     send_message(target->second, protocol::RideOnReceived{id});
                   }
                 },
                 [&](const protocol::Leave&) { leave(peer); },
                 [&](const protocol::Join&) {},
             },
             static_cast<const protocol::ClientMessage::variant&>(message));
}

void Server::join_new(const std::shared_ptr<Peer>& peer, const protocol::Join& join) {
  const Script& script = setup_.script;
  // Two optionals are compared, so a Join without a ticket differs as well. This comes ahead of
  // the scripted answer, whatever that is.
  if (script.require_ticket && join.ticket != script.require_ticket) {
    refuse(peer, {std::string(TICKET_REFUSED), std::nullopt});
    return;
  }
  switch (script.join) {
    case JoinAnswer::Joined: break;
    case JoinAnswer::Error:
      refuse(peer, script.join_error ? script.join_error->notice()
                                     : protocol::ServerError{std::string(DEFAULT_JOIN_ERROR), std::nullopt});
      return;
    case JoinAnswer::Close:
      note(RecordLine("script").field("conn", peer->number).field("do", "close before Joined"));
      end_peer(peer, End::Scripted, false);
      return;
    case JoinAnswer::Silent: peer->ignoring = true; return;
  }
  // The rider enters the world before Joined is built, so that the rider count in it includes
  // them.
  const World::Added added = world_.add_rider(join.rider, join.tow_to);
  // A wish to be towed to a rider goes before a wish to ride with a pacer.
  if (join.pacer_id && !join.tow_to) world_.ride_with(added.id, *join.pacer_id);
  peer->rider = added.id;
  answer_joined(peer, join, added.tow_refused, false);
}

void Server::join_again(const std::shared_ptr<Peer>& peer, const protocol::Join& join) {
  auto found = tokens_.find(*join.session_token);
  // A known token is not enough: once the linger window has closed, the world no longer has the
  // rider.
  if (found == tokens_.end() || !world_.has_client(found->second)) {
    refuse(peer, {std::string(SESSION_EXPIRED), std::nullopt});
    return;
  }
  // The token is still in place here, so after a scripted refusal the rider can be claimed again.
  if (setup_.script.reclaim_error) {
    refuse(peer, setup_.script.reclaim_error->notice());
    return;
  }
  const std::uint64_t id = found->second;
  // A token serves once; answer_joined() hands out the next. The id was copied first because
  // erasing ends `found`.
  tokens_.erase(found);
  if (auto old = rider_peers_.find(id); old != rider_peers_.end()) {
    // The client came back before this server saw its old connection go.
    const auto old_peer = old->second;
    // Detached before the old connection is ended, so that end_peer() finds no entry for the rider
    // and leaves the world alone.
    rider_peers_.erase(old);
    end_peer(old_peer, End::Replaced, false);
  }
  world_.rejoin(id);
  peer->rider = id;
  answer_joined(peer, join, std::nullopt, true);
}

// The shared last part of both joins; peer->rider must be set before. `reclaimed` changes nothing
// but the log text.
void Server::answer_joined(const std::shared_ptr<Peer>& peer, const protocol::Join& join,
                           std::optional<protocol::TowRefusal> tow_refused, bool reclaimed) {
  const Script& script = setup_.script;
  const std::uint64_t id = *peer->rider;
  std::string token = new_token();
  tokens_[token] = id;
  rider_peers_[id] = peer;
  // Rejoins count too: if one rider joins, is dropped and comes back, events with "connection": 2
  // go to the second of these connections.
  peer->joined_as = ++joins_;
  for (const ScriptEvent& event : script.events) {
    // Copied to the peer, because events are used up as they fire.
    if (event.connection == *peer->joined_as) peer->events.push_back(event);
  }
  // Frames before Joined are thrown away by the client, descriptions too.
  for (std::uint16_t i = 0; i < script.frames_before_joined && !silenced(*peer); ++i) {
    // A scratch Audience leaves the peer's own untouched, and these frames do not count in
    // peer->snapshots.
    Audience scratch;
    if (auto frame = snapshot_frame(scratch.snapshot(world_, std::nullopt, false, script.draft_cut)); !frame.empty()) {
      enqueue(peer, std::move(frame));
    }
  }
  protocol::Joined joined;
  joined.rider_id = id;
  // Where the script gives a name, a digest or an admin flag, it replaces the real value sent to
  // the client.
  joined.route = {script.route_name.value_or(join.route), route_points_, world_.route().loops};
  joined.pacers = world_.roster();
  joined.session_token = std::move(token);
  joined.rider_count = world_.rider_count();
  joined.ride_sha256 = script.ride_sha256.value_or(setup_.route.sha256);
  joined.tow_refused = tow_refused;
  joined.admin = script.admin.value_or(false);
  send_message(peer, joined);
  log::info(kTarget, reclaimed ? "rider rejoined" : "rider joined",
            {{"rider", id}, {"name", join.rider.name}, {"connection", *peer->joined_as}});
  // The world stands still until somebody has joined. From then on it ticks until shutdown, even
  // with no rider left.
  if (!ticking_) {
    ticking_ = true;
    tasks_.push_back(runtime::spawn(executor_, tick_loop()));
  }
  // Fires the events with "after": 0, behind Joined and ahead of the first regular snapshot.
  fire_events(peer);
}

void Server::leave(const std::shared_ptr<Peer>& peer) {
  const std::uint64_t id = *peer->rider;
  world_.remove(id);
  // Without its tokens, a rider who left cannot be claimed again.
  std::erase_if(tokens_, [&](const auto& entry) { return entry.second == id; });
  note(RecordLine("remove")
           .field("conn", peer->number)
           .field("rider", id)
           .field("why", "leave")
           .field("snapshots", peer->snapshots));
  log::info(kTarget, "rider left", {{"rider", id}});
  end_peer(peer, End::Leave, true);
}

// The error is queued first and the end flushes, so the client gets the reason before the stream
// closes.
void Server::refuse(const std::shared_ptr<Peer>& peer, protocol::ServerError error) {
  send_message(peer, error);
  end_peer(peer, End::Refused, true);
}

// ---------------------------------------------------------------- sending

bool Server::silenced(const Peer& peer) const {
  return peer.silent_forever || (peer.silent_until && clock_.now() < *peer.silent_until);
}

bool Server::enqueue(const std::shared_ptr<Peer>& peer, std::vector<std::uint8_t> bytes) {
  if (peer->ended || !peer->outbox) return false;
  // The new frame is included in the sum, so the queue cannot pass the limit. There is no flush,
  // as waiting for a client that does not read would not help.
  if (peer->queued_bytes + bytes.size() > MAX_QUEUED_BYTES) {
    log::warn(kTarget, "dropping a connection that does not read what it is sent", {{"conn", peer->number}});
    end_peer(peer, End::Slow, false);
    return false;
  }
  peer->queued_bytes += bytes.size();
  peer->outbox->send(Outgoing{std::move(bytes), false});
  return true;
}

void Server::send_message(const std::shared_ptr<Peer>& peer, const protocol::ServerMessage& message) {
  // Messages that fall into a silence are lost and leave no "send" line.
  if (silenced(*peer)) return;
  if (!enqueue(peer, protocol_server::encode_server_message_frame(message))) return;
  // The line says that the message was queued, not that it reached the client.
  RecordLine line("send");
  line.field("conn", peer->number);
  if (peer->rider) line.field("rider", *peer->rider);
  line.json("message", masked_json(message));
  if (const auto* joined = std::get_if<protocol::Joined>(&message)) {
    line.field("points", std::uint64_t{joined->route.points.size()});
  }
  note(line);
}

// Gives the complete frame in the form the script asks for. An empty result means that encoding
// failed, and callers then send nothing.
std::vector<std::uint8_t> Server::snapshot_frame(const protocol::Snapshot& snapshot) const {
  if (setup_.script.snapshot_form == SnapshotForm::Json) {
    return protocol_server::encode_server_message_frame(protocol::ServerMessage(snapshot));
  }
  auto frame = protocol_server::encode_snapshot_frame(snapshot);
  if (!frame) {
    log::error(kTarget, "could not encode a snapshot", {{"error", frame.error()}});
    return {};
  }
  return std::move(*frame);
}

void Server::send_snapshot(const std::shared_ptr<Peer>& peer) {
  // Skipped snapshots neither count nor use up omit_left, so events further on wait until the
  // silence is over.
  if (peer->ended || silenced(*peer)) return;
  const bool omit = peer->omit_left > 0;
  if (omit) --peer->omit_left;
  auto frame = snapshot_frame(peer->audience.snapshot(world_, peer->rider, omit, setup_.script.draft_cut));
  if (frame.empty() || !enqueue(peer, std::move(frame))) return;
  ++peer->snapshots;
  fire_events(peer);
}

// Fires what is due at the current count. Equality is enough because the count starts at 0, grows
// by one and is looked at after each step. Events due together run in script order until one of
// them ends the connection.
void Server::fire_events(const std::shared_ptr<Peer>& peer) {
  while (!peer->ended) {
    auto due = std::find_if(peer->events.begin(), peer->events.end(),
                            [&](const ScriptEvent& e) { return e.after == peer->snapshots; });
    if (due == peer->events.end()) return;
    // Copied because the next line destroys the original.
    const ScriptEvent event = *due;
    peer->events.erase(due);
    run_event(peer, event);
  }
}

void Server::run_event(const std::shared_ptr<Peer>& peer, const ScriptEvent& event) {
  note(RecordLine("script").field("conn", peer->number).field("do", action_word(event.action)));
  // Events are handed out in answer_joined(), so the rider is known here.
  const std::uint64_t own = *peer->rider;
  switch (event.action) {
    case EventAction::Close: end_peer(peer, End::Scripted, true); break;
    case EventAction::Silence:
      if (event.ms) {
        // A later silence replaces the end of an earlier one.
        peer->silent_until = clock_.now() + std::chrono::milliseconds(*event.ms);
      } else {
        peer->silent_forever = true;
      }
      break;
    case EventAction::Down: {
      end_peer(peer, End::Scripted, true);
      // If the acceptor is closed, another "down" is already running and will reopen it.
      // Connections other than this one stay up.
      if (acceptor_.is_open()) {
        std::error_code ignored;
        acceptor_.close(ignored);
        log::info(kTarget, "not listening for a while, as the script says", {{"ms", *event.ms}});
        tasks_.push_back(runtime::spawn(executor_, reopen_after(*event.ms)));
      }
      break;
    }
    case EventAction::Garbage: {
      static constexpr std::string_view kJunk = "this is not a frame kind of the ride protocol";
      if (!silenced(*peer)) {
        // Queued directly and not through send_message(), so the "script" line above is its only
        // trace in the record; the same holds for the next two actions.
        enqueue(peer, protocol::encode_frame(7, std::span(reinterpret_cast<const std::uint8_t*>(kJunk.data()),
                                                           kJunk.size())));
      }
      break;
    }
    case EventAction::Oversize:
      // Read lowest byte first this is 0x00400001, a length of 4194305 bytes.
      if (!silenced(*peer)) enqueue(peer, {0x01, 0x00, 0x40, 0x00});
      break;
    case EventAction::BadSnapshot: {
      Audience scratch;
      auto payload = protocol_server::encode_snapshot(scratch.snapshot(world_, own, false, setup_.script.draft_cut));
      if (payload && !silenced(*peer)) {
        // The extra byte is part of the framed payload, so the frame is whole and just the
        // snapshot inside it is too long.
        payload->push_back(0);
        enqueue(peer, protocol::encode_frame(1, *payload));
      }
      break;
    }
    case EventAction::OmitSelf: peer->omit_left = event.count.value_or(1); break;
    case EventAction::Finish: send_message(peer, protocol::Finished{own}); break;
    // One more than the rider's own id differs from it, whether or not somebody has that id.
    case EventAction::FinishOther: send_message(peer, protocol::Finished{own + 1}); break;
    // `message` can be read without a test because check_event() refused scripts that lack it; the
    // keys used below and the "ms" of "down" are required in the same way.
    case EventAction::Error: send_message(peer, protocol::ServerError{*event.message, event.reason}); break;
    case EventAction::RideOn: send_message(peer, protocol::RideOnReceived{*event.from}); break;
    case EventAction::Level: send_message(peer, protocol::RiderLevelReached{*event.level}); break;
    case EventAction::Segment:
      send_message(peer, protocol::SegmentTimed{*event.segment, *event.name, *event.elapsed_ms});
      break;
  }
}

// ---------------------------------------------------------------- ticks

asio::awaitable<void> Server::tick_loop() {
  auto self = shared_from_this();
  const runtime::Instant start = clock_.now();
  // 50 ms is one tick at normal speed, 20 a second. With a time scale of 2 a tick takes 25 ms, and
  // tick 3 is due 75 ms after the start.
  const double tick_ns = 50e6 / setup_.options.time_scale;
  for (std::uint64_t n = 0; !stopped_; ++n) {
    // Deadlines count from the start, so a late tick is made up for and
    // no tick number is skipped.
    co_await clock_.sleep_until(start +
                                std::chrono::nanoseconds(std::llround(tick_ns * static_cast<double>(n))));
    if (stopped_) co_return;
    // Round 0 makes no step, so the first snapshots show the world as it stood at the start.
    if (n > 0) deliver(world_.step());
    expire_dropped();
    std::vector<std::shared_ptr<Peer>> joined;
    joined.reserve(rider_peers_.size());
    // A copy is needed because send_snapshot() can end a peer, which removes it from rider_peers_
    // in the middle of the loop.
    for (const auto& [id, peer] : rider_peers_) joined.push_back(peer);
    // Sorted by join number, so the order of sending does not depend on the map's.
    std::sort(joined.begin(), joined.end(), [](const auto& a, const auto& b) { return a->joined_as < b->joined_as; });
    for (const auto& peer : joined) send_snapshot(peer);
  }
}

void Server::deliver(const std::vector<Notice>& notices) {
  for (const Notice& notice : notices) {
    // Looked up anew for each notice, as sending may end a connection. Notices for riders without
    // one are dropped.
    if (auto peer = rider_peers_.find(notice.rider_id); peer != rider_peers_.end()) {
      send_message(peer->second, notice.message);
    }
  }
}

void Server::expire_dropped() {
  // The window is measured on the clock and not in ticks, so a faster time scale does not shorten
  // it.
  for (const std::uint64_t id : world_.expire(clock_.now(), std::chrono::milliseconds(setup_.options.linger_ms))) {
    // The token goes with the rider, so a later attempt to rejoin is told that the session has
    // expired.
    std::erase_if(tokens_, [&](const auto& entry) { return entry.second == id; });
    note(RecordLine("remove").field("rider", id).field("why", "linger"));
    log::info(kTarget, "rider removed", {{"rider", id}, {"why", "the linger window closed"}});
  }
}

}  // namespace kestrun::standin
