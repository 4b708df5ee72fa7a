// Connections against peers on 127.0.0.1: frames both ways, ends and limits
// of a frame, connect failures and their limits, and the split halves.
#include "kestrun/transport/connection.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

#include "test_peers.hpp"
#include "kestrun/testing/loopback.hpp"

namespace kestrun::transport {
namespace {

using namespace testing;
using protocol::TransportError;
using Frame = std::vector<std::uint8_t>;

// Picks the transport of a case: tls_for turns Tls into a server configuration and Plain into a
// null pointer, which open_pair takes as no TLS.
enum class Over { Plain, Tls };

std::string name_of(Over over) { return over == Over::Plain ? "plain" : "tls"; }

// Runs client and peer on one io_context that the test thread drives, so nothing moves unless a
// test calls run, finish, drive_until or run_until_idle. Time for the client is the virtual clock,
// which a test moves with advance; a test of a limit therefore first lets the io go idle, then
// advances.
class ConnectionTest : public ::testing::Test {
 protected:
  // The entry has port 0. A test that reaches the listener by this name either gives the port in
  // the ServerAddress or replaces the entry with endpoints that carry their own ports.
  void SetUp() override { resolver.names["ride.test"] = {tcp::endpoint(asio::ip::address_v4::loopback(), 0)}; }

  std::shared_ptr<asio::ssl::context> tls_for(Over over) const {
    return over == Over::Tls ? server_config(trusted_ca().ride) : nullptr;
  }

  // A client connected to a peer on `listener`, driven on `io`.
  Opened open(Over over) {
    // The coroutine uses the fixture's listener, clock and resolver through this, and finish
    // drives it to its end before open returns.
    auto task = start(io.get_executor(), [this, over]() -> asio::awaitable<Opened> {
      co_return co_await open_pair(listener, tls_for(over), clock, resolver);
    });
    auto out = finish(io, task);
    // An empty result means the task did not end. This throws because the gtest ASSERT macros need
    // a function returning void, and open has to return a value.
    if (!out) throw std::runtime_error("could not open a " + name_of(over) + " connection");
    return std::move(*out);
  }

  // Drives one awaitable to its end on io and hands back its result. An asio awaitable does
  // nothing until it is spawned, so work passed in here starts now and not where it was written.
  // Use start instead when two sides must make progress together.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto task = runtime::spawn(io.get_executor(), std::move(work));
    auto out = finish(io, task);
    if (!out) throw std::runtime_error("a step did not end");
    // For void there is no value to move out, and the return has to be compiled away.
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

  // Drives the connect to its end, so a test that must move the clock in the middle of a connect
  // cannot use it and spawns Connection::connect itself.
  expected<Connection, TransportError> connect(ServerAddress address, ConnectTimeouts limits = {}) {
    return run(Connection::connect(std::move(address), limits, clock, resolver));
  }

  // The clock and the listener are built from io, so io has to stay declared before them; it is
  // then also destroyed after them.
  asio::io_context io;
  runtime::VirtualClock clock{io};
  TableResolver resolver;
  Listener listener{io.get_executor()};
  // Every test here trusts the test CA.
  ScopedEnv trust{std::string(TEST_CA_FILE_VARIABLE), trusted_ca().file.string()};
};

TEST_F(ConnectionTest, FramesTravelBothWaysByteForByte) {
  struct Case {
    Over over;
    std::uint32_t length;
    std::uint8_t kind;
  };
  std::vector<Case> cases;
  // Each kind gets five plain lengths and three TLS lengths, 16 cases in all.
  for (std::uint8_t kind : {0, 1}) {
    // 70000 needs more than 16 bits of the length header, and MAX_FRAME_BYTES is the largest
    // length accepted; the oversized test below has one byte more refused.
    for (std::uint32_t length : {1U, 2U, 1000U, 70000U, protocol::MAX_FRAME_BYTES}) {
      cases.push_back({Over::Plain, length, kind});
    }
    // A TLS record carries at most 16384 bytes of plaintext, so 17000 makes the frame span more
    // than one record.
    for (std::uint32_t length : {1U, 17000U, protocol::MAX_FRAME_BYTES}) cases.push_back({Over::Tls, length, kind});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} length {} kind {}", name_of(c.over), c.length, c.kind));
    auto [client, peer] = open(c.over);
    const Frame sent = frame_of(c.length, c.kind, c.length + c.kind);

    // The peer reads what the client wrote, byte for byte, and sends it back.
    auto echo = start(io.get_executor(), [&]() -> asio::awaitable<Bytes> {
      Bytes got = co_await peer->read_exact(sent.size());
      co_await peer->write(got);
      co_return got;
    });
    // The echo task has been started already and drains the socket while the client writes.
    // Without a reader a frame of 4 MiB could fill the socket buffers, and write_all would never
    // end.
    auto written = run(client.write_all(sent));
    ASSERT_TRUE(written.has_value()) << written.error().text();
    auto received = run(client.receive_frame());
    ASSERT_TRUE(received.has_value()) << received.error().text();
    auto echoed = finish(io, echo);
    ASSERT_TRUE(echoed.has_value());
    EXPECT_TRUE(*echoed == sent);
    EXPECT_EQ(received->size(), sent.size());
    EXPECT_TRUE(*received == sent);
  }
}

// Puts several frames into one write, so that one read of the client may bring in more than one
// frame. Each receive_frame has to return exactly its own frame and leave the rest for the next
// call.
TEST_F(ConnectionTest, FramesInOneBurstComeApartExactly) {
  for (Over over : {Over::Plain, Over::Tls}) {
    SCOPED_TRACE(name_of(over));
    auto [client, peer] = open(over);
    // A frame takes 4 header bytes plus its length, so these are 4, 5, 7 and 304 bytes, a burst of
    // 320. The empty frame comes first, where a body read of nothing must not swallow the next
    // header.
    const std::vector<Frame> frames = {frame_of(0, 0), frame_of(1, 1), frame_of(3, 0, 7), frame_of(300, 1, 9)};
    Bytes burst;
    for (const auto& frame : frames) burst.insert(burst.end(), frame.begin(), frame.end());
    auto sent = run(peer->write(burst));
    // The peer's write gives a value that is false on success, the reverse of the expected results
    // checked with has_value.
    ASSERT_FALSE(sent);
    for (const auto& frame : frames) {
      auto received = run(client.receive_frame());
      ASSERT_TRUE(received.has_value()) << received.error().text();
      EXPECT_TRUE(*received == frame) << "a frame of " << frame.size() << " bytes came back as " << received->size();
    }
    // A length-0 frame is its 4 header bytes and a length-1 frame 5 bytes.
    EXPECT_EQ(frames[0].size(), 4U);
    EXPECT_EQ(frames[1].size(), 5U);
  }
}

// Wherever the stream ends, before a frame, inside its header or inside its body, the client must
// report the same Closed error. Over TLS it makes no difference whether close_notify came first.
TEST_F(ConnectionTest, TheEndOfTheStreamInsideAFrameIsClosed) {
  struct Case {
    std::string what;
    Over over;
    Bytes before_end;
    // Handed to the peer's close; true is for the cases that end TLS with close_notify.
    bool clean = false;
  };
  // 14 bytes long: taking the first 9 gives the 4 header bytes and 5 of the 10 body bytes. The
  // bytes {10, 0} in the table are the first half of the same header.
  const Frame ten = frame_of(10, 0);
  const std::vector<Case> cases = {
      {"nothing", Over::Plain, {}},
      {"2 header bytes", Over::Plain, {10, 0}},
      {"the header and half the body", Over::Plain, Bytes(ten.begin(), ten.begin() + 9)},
      {"2 header bytes, no close_notify", Over::Tls, {10, 0}},
      {"half the body, no close_notify", Over::Tls, Bytes(ten.begin(), ten.begin() + 9)},
      {"2 header bytes, then close_notify", Over::Tls, {10, 0}, true},
      {"half the body, then close_notify", Over::Tls, Bytes(ten.begin(), ten.begin() + 9), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Kept whole and taken apart by moves, not by a structured binding, so that the client can
    // live in an inner scope and go before the peer does.
    auto opened = open(c.over);
    auto peer = std::move(opened.peer);
    // Runs beside the client's read. It holds c and peer by reference, so it has to be finished
    // before this turn of the loop ends.
    auto script = start(io.get_executor(), [&]() -> asio::awaitable<void> {
      if (!c.before_end.empty()) co_await peer->write(c.before_end);
      co_await peer->close(c.clean);
    });
    {
      auto client = std::move(opened.client);
      auto received = run(client.receive_frame());
      ASSERT_FALSE(received.has_value());
      EXPECT_EQ(received.error().kind(), TransportError::Kind::Closed);
      EXPECT_EQ(received.error().text(), "the peer closed the connection");
    }
    // With the client gone the peer's close completes.
    EXPECT_TRUE(finish(io, script).has_value());
  }
}

// The length is little-endian: 01 00 40 00 is 1 + 0x40 * 65536 = 4194305, one more than the
// maximum, and four FF bytes are the largest value the header can hold.
TEST_F(ConnectionTest, AnOversizedHeaderIsRefusedWithoutWaitingForTheBody) {
  const std::vector<std::pair<Bytes, std::uint32_t>> cases = {
      {{0x01, 0x00, 0x40, 0x00}, 4194305U},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 4294967295U},
  };
  for (Over over : {Over::Plain, Over::Tls}) {
    for (const auto& [header, declared] : cases) {
      SCOPED_TRACE(fmt::format("{} {}", name_of(over), declared));
      auto [client, peer] = open(over);
      // The peer stays open and sends nothing after the header.
      ASSERT_FALSE(run(peer->write(header)));
      // If receive_frame waited for the body it would never end, and run would throw instead of
      // giving the error.
      auto received = run(client.receive_frame());
      ASSERT_FALSE(received.has_value());
      EXPECT_EQ(received.error().kind(), TransportError::Kind::TooLarge);
      EXPECT_EQ(received.error().declared(), declared);
      EXPECT_EQ(received.error().text(),
                fmt::format("frame of {} bytes exceeds the 4194304 byte maximum", declared));
    }
  }
}

TEST_F(ConnectionTest, ARefusedConnectGivesTheSystemsError) {
  const tcp::endpoint nobody(asio::ip::address_v4::loopback(), kestrun::testing::refusing_loopback_port());
  // A Socket address is connected to directly, with no name to resolve.
  auto out = connect(ServerAddress::Socket{nobody});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), TransportError::Kind::Io);
  // Comparing with std::errc goes through the portable error condition, so the check does not
  // depend on the platform's own error number.
  EXPECT_EQ(out.error().error(), std::errc::connection_refused);
  EXPECT_EQ(out.error().text(), "I/O error: " + std::make_error_code(std::errc::connection_refused).message());

  // Over TLS, every address is tried in order and the last error is given.
  resolver.names["two.test"] = {
      nobody, tcp::endpoint(asio::ip::address_v4::loopback(), kestrun::testing::refusing_loopback_port())};
  // Both endpoints in the table refuse, so this error can only be reached after the second one has
  // failed too.
  auto both = connect(ServerAddress::Host("two.test", 443));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().error(), std::errc::connection_refused);
}

// The first address refuses and the second is the listener, so the connect succeeds only if a
// refusal moves it on to the next address.
TEST_F(ConnectionTest, TheAddressesOfANameAreTriedInOrder) {
  resolver.names["ride.test"] = {
      tcp::endpoint(asio::ip::address_v4::loopback(), kestrun::testing::refusing_loopback_port()),
      tcp::endpoint(asio::ip::address_v4::loopback(), listener.port())};
  auto peer = start(io.get_executor(), [&]() -> asio::awaitable<bool> {
    auto end = co_await accept_peer(listener, server_config(trusted_ca().ride));
    // The peer's end is handed over even when its handshake failed, so success has to be read from
    // handshake_error.
    co_return !end->handshake_error;
  });
  // The port given here is 0; the listener can be reached only through the port in the table's
  // second endpoint.
  auto out = connect(ServerAddress::Host("ride.test", 0));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_TRUE(out->is_tls());
  auto shook = finish(io, peer);
  ASSERT_TRUE(shook.has_value());
  EXPECT_TRUE(*shook);
}

// Covers a name with no addresses, a failing lookup and two malformed names. All come back as Io
// errors, told apart by their text.
TEST_F(ConnectionTest, NameFailuresComeBeforeAnyConnect) {
  resolver.names["none.test"] = {};
  resolver.failures["broken.test"] = make_error_code(asio::error::host_not_found);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"none.test", "I/O error: could not resolve to any address"},
      {"broken.test", "I/O error: " + make_error_code(asio::error::host_not_found).message()},
      {"ride host", "I/O error: ride host is not a valid server name"},
      {"-ride.test", "I/O error: -ride.test is not a valid server name"},
  };
  for (const auto& [host, text] : cases) {
    SCOPED_TRACE(host);
    // Cleared for each case, so the check after the loop sees what the last case asked. That case
    // must stay one whose name is refused before the lookup.
    resolver.asked.clear();
    auto out = connect(ServerAddress::Host(host, 443));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), TransportError::Kind::Io);
    EXPECT_EQ(out.error().text(), text);
  }
  // A name that is no server name is refused before it is looked up.
  EXPECT_TRUE(resolver.asked.empty());
}

// Two different limits show that both the moment of failure and the number in the message come
// from the ConnectTimeouts given.
TEST_F(ConnectionTest, AResolverThatNeverAnswersRunsOutTheConnectLimitOnTheClock) {
  resolver.hanging.insert("ride.test");
  for (auto limit : {std::chrono::milliseconds(5000), std::chrono::milliseconds(250)}) {
    SCOPED_TRACE(limit.count());
    // Spawned directly because the fixture's connect would try to drive it to the end, and with a
    // silent resolver it ends only when the clock moves.
    auto task = runtime::spawn(io.get_executor(), Connection::connect(ServerAddress::Host("ride.test", 443),
                                                                      ConnectTimeouts{.connect = limit}, clock,
                                                                      resolver));
    // Lets the connect reach its wait before time moves; a timer set after the advance would count
    // from the later time.
    runtime::run_until_idle(io);
    // For the 5000 ms limit this stops at 4999, where the task must still be waiting, and the next
    // 1 ms reaches the limit exactly.
    clock.advance(limit - std::chrono::milliseconds(1));
    EXPECT_FALSE(task.is_finished());
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(task.is_finished());
    auto out = take_output(task);
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ(out->error().error(), std::errc::timed_out);
    EXPECT_EQ(out->error().text(), fmt::format("I/O error: connecting took longer than {} ms", limit.count()));
  }
}

TEST_F(ConnectionTest, AFailedConnectLeavesNoDescriptorOpen) {
  // The certificate names the right host but comes from a CA that is not in the trusted file, so
  // trust is the only reason for the handshake to fail.
  const Issued private_root = TestCa("Somebody Else's Root").issue("DNS:ride.test");
  resolver.names["nowhere.test"] = {};
  resolver.hanging.insert("silent.test");
  const tcp::endpoint nobody(asio::ip::address_v4::loopback(), kestrun::testing::refusing_loopback_port());

  // Each attempt, with its peer (if any), ends before the count is taken.
  struct Attempt {
    std::string what;
    std::function<void()> run;
  };
  // The attempts hold the fixture and the locals above by reference and run twice. Each one
  // finishes its own peer task, since a peer socket still open would be counted as a leak.
  const std::vector<Attempt> attempts = {
      {"refused", [&] { EXPECT_FALSE(connect(ServerAddress::Socket{nobody}).has_value()); }},
      {"no address", [&] { EXPECT_FALSE(connect(ServerAddress::Host("nowhere.test", 443)).has_value()); }},
      {"connect limit",
       [&] {
         auto task = runtime::spawn(io.get_executor(),
                                    Connection::connect(ServerAddress::Host("silent.test", 443), {}, clock, resolver));
         runtime::run_until_idle(io);
         // The limits were left at their defaults, and 5 seconds is enough to run out the connect
         // limit.
         clock.advance(std::chrono::seconds(5));
         // An ASSERT here returns from this lambda only; the loop below goes on to count the
         // descriptors.
         ASSERT_TRUE(task.is_finished());
         EXPECT_FALSE(take_output(task)->has_value());
       }},
      {"untrusted certificate",
       [&] {
         auto peer = start(io.get_executor(), [&]() -> asio::awaitable<void> {
           co_await accept_peer(listener, server_config(private_root));
         });
         EXPECT_FALSE(connect(ServerAddress::Host("ride.test", listener.port())).has_value());
         EXPECT_TRUE(finish(io, peer).has_value());
       }},
      {"handshake eof",
       [&] {
         auto peer = start(io.get_executor(), [&]() -> asio::awaitable<void> {
           auto socket = co_await listener.accept();
           // After the client's first TLS record the coroutine ends and its socket is closed, so
           // the client meets the end of the stream in the middle of the handshake.
           co_await read_tls_record(socket);
         });
         EXPECT_FALSE(connect(ServerAddress::Host("ride.test", listener.port())).has_value());
         EXPECT_TRUE(finish(io, peer).has_value());
       }},
      {"handshake limit",
       [&] {
         bool hello = false;
         auto peer = start(io.get_executor(), [&]() -> asio::awaitable<void> {
           auto socket = co_await listener.accept();
           hello = co_await read_tls_record(socket);
           // Keeps the socket open without answering until the client closes its side, so only the
           // handshake limit can end the attempt.
           co_await wait_for_end(socket);
         });
         auto task = runtime::spawn(io.get_executor(), Connection::connect(ServerAddress::Host("ride.test", listener.port()),
                                                                           {}, clock, resolver));
         // The client's first record having arrived proves that the TCP connect is over, so the 5
         // seconds that follow are spent on the handshake. The hello flag is written by the peer
         // on this same thread.
         ASSERT_TRUE(drive_until(io, [&] { return hello; }));
         clock.advance(std::chrono::seconds(5));
         ASSERT_TRUE(task.is_finished());
         EXPECT_FALSE(take_output(task)->has_value());
         EXPECT_TRUE(finish(io, peer).has_value());
       }},
  };
  // One round first, so that whatever is opened once per process already is.
  for (const auto& attempt : attempts) attempt.run();
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.what);
    const auto before = open_descriptors();
    attempt.run();
    // Runs handlers that are still queued, so that a socket they hold is released before the
    // count.
    runtime::run_until_idle(io);
    EXPECT_EQ(open_descriptors(), before);
  }
}

// ---------------------------------------------------------------- halves

// The halves on a runtime's own threads, where the reader and the writer
// really are used at the same time.
class HalvesTest : public ConnectionTest {
 protected:
  // Two io threads let the reader and the writer run at once. The listener is built from this
  // runtime's executor, so the runtime has to be declared first.
  runtime::Runtime runtime{runtime::RuntimeOptions{.io_threads = 2}};
  runtime::RealClock real_clock;
  Listener runtime_listener{runtime.executor()};
};

// The three tasks depend on each other in a ring: the reader waits for the reply, the reply for
// all frames, and the frames for the writer. If a waiting read held up writes, none of them could
// end.
TEST_F(HalvesTest, AWriterIsNotHeldBackByAReaderWaitingWithNothingToRead) {
  for (Over over : {Over::Plain, Over::Tls}) {
    SCOPED_TRACE(name_of(over));
    auto opening = start(runtime.executor(), [&]() -> asio::awaitable<Opened> {
      co_return co_await open_pair(runtime_listener, tls_for(over), real_clock, resolver);
    });
    auto opened = finish(opening);
    ASSERT_TRUE(opened.has_value());
    // into_halves consumes the client; from here the connection is used only through the two
    // halves.
    auto [reader, writer] = std::move(opened->client).into_halves();
    auto& peer = *opened->peer;

    constexpr int count = 100;
    const Frame reply = frame_of(64, 0, 4242);
    // Atomic, like the counter below, because the tasks may run on different threads.
    std::atomic<bool> reading{false};
    std::atomic<int> peer_got{0};

    // The peer answers only once it has all 100 frames, so the reader waits
    // with nothing to read for as long as the writer writes.
    auto peer_task = start(runtime.executor(), [&]() -> asio::awaitable<bool> {
      bool all_right = true;
      for (int i = 0; i < count; ++i) {
        const Frame expected_frame = frame_of(1000, 0, static_cast<std::uint32_t>(i));
        // After a mismatch the && skips the remaining reads, yet the loop still counts to the end
        // and the reply is still sent, so the reader is not left hanging and the failure shows in
        // all_right.
        all_right = all_right && co_await peer.read_exact(expected_frame.size()) == expected_frame;
        ++peer_got;
      }
      co_await peer.write(reply);
      co_return all_right;
    });
    auto reader_task = start(runtime.executor(), [&]() -> asio::awaitable<expected<Frame, TransportError>> {
      reading = true;
      auto frame = co_await reader.receive_frame();
      // The peer counts every frame before it writes the reply, so a frame received here implies a
      // count of 100.
      EXPECT_EQ(peer_got.load(), count);
      co_return frame;
    });
    // Waits for the reader to be at its read before writing. Each turn posts to the executor and
    // so gives the io thread back instead of blocking it.
    auto writer_task = start(runtime.executor(), [&]() -> asio::awaitable<expected<void, TransportError>> {
      while (!reading) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      for (int i = 0; i < count; ++i) {
        const Frame frame = frame_of(1000, 0, static_cast<std::uint32_t>(i));
        auto written = co_await writer.write_all(frame);
        if (!written) co_return written;
      }
      co_return expected<void, TransportError>{};
    });

    // The writer is awaited first, so that a writer held back is reported as such and not as a
    // missing reply.
    auto written = finish(writer_task);
    ASSERT_TRUE(written.has_value()) << "the writer was held back";
    EXPECT_TRUE(written->has_value()) << written->error().text();
    auto peer_ok = finish(peer_task);
    ASSERT_TRUE(peer_ok.has_value());
    EXPECT_TRUE(*peer_ok);
    auto received = finish(reader_task);
    ASSERT_TRUE(received.has_value()) << "the reader never got the reply";
    ASSERT_TRUE(received->has_value()) << received->error().text();
    EXPECT_TRUE(**received == reply);
  }
}

// Dropping a pending read must end that read alone. The writer half shares the connection with it
// and still has to send a whole frame afterwards.
TEST_F(ConnectionTest, AReadGivenUpPartWayLeavesTheWriterWorking) {
  for (Over over : {Over::Plain, Over::Tls}) {
    SCOPED_TRACE(name_of(over));
    auto [client, peer] = open(over);
    auto [reader, writer] = std::move(client).into_halves();
    // The caller stops waiting for a frame (as the core does when its
    // watchdog fires); the read ends there.
    auto waited = start(io.get_executor(), [&]() -> asio::awaitable<bool> {
      auto out = co_await clock.timeout(std::chrono::seconds(2), reader.receive_frame());
      co_return !out.has_value();
    });
    // Gets the read and its timer pending before the clock moves; the 2 second advance then ends
    // the wait exactly at its limit.
    runtime::run_until_idle(io);
    clock.advance(std::chrono::seconds(2));
    auto timed_out = finish(io, waited);
    ASSERT_TRUE(timed_out.has_value());
    EXPECT_TRUE(*timed_out);

    const Frame frame = frame_of(20, 0, 5);
    auto got = start(io.get_executor(), [&]() -> asio::awaitable<Bytes> { co_return co_await peer->read_exact(frame.size()); });
    auto written = run(writer.write_all(frame));
    ASSERT_TRUE(written.has_value()) << written.error().text();
    auto arrived = finish(io, got);
    ASSERT_TRUE(arrived.has_value());
    EXPECT_TRUE(*arrived == frame);
  }
}

}  // namespace
}  // namespace kestrun::transport
