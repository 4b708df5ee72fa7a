// The TLS client: its built-in trust list, the test trust file, server
// names, and handshakes against peers of a certificate authority made here.
#include "kestrun/transport/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/transport/connection.hpp"
#include "test_peers.hpp"

namespace kestrun::transport {
namespace {

using namespace testing;
using protocol::TransportError;

// Tests the TLS client from its parts up to whole connections: the built-in roots, the step from
// host text to server name, then real handshakes over loopback. In the fixture's tests, client and
// peer run as tasks on one io_context driven by the test thread, while a virtual clock decides
// when connection limits expire. Which test CA is trusted depends on the variable named by
// TEST_CA_FILE_VARIABLE, so each test sets it before starting the client.
TEST(BuiltinRoots, HoldsRootsThatAllParse) {
  const auto roots = builtin_root_certificates();
  ASSERT_GE(roots.size(), 1U);
  std::size_t index = 0;
  for (std::string_view pem : roots) {
    SCOPED_TRACE(index++);
    // The BIO reads straight from the memory of `pem` without copying it. The size is passed
    // because a string_view need not end in a zero byte.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // EXPECT instead of ASSERT, so that a bad entry still reaches the frees below and the later
    // entries are checked too.
    EXPECT_NE(cert, nullptr);
    if (cert != nullptr) {
      // One certificate per entry, and a certificate authority.
      EXPECT_EQ(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), nullptr);
      // X509_check_ca returns 0 for a certificate that is not an authority; its several non-zero
      // values tell the kinds of authority apart.
      EXPECT_NE(X509_check_ca(cert), 0);
    }
    // X509_free accepts null, so a failed parse needs no branch here.
    X509_free(cert);
    BIO_free(bio);
    // Running into the end of the data on the second read leaves an error in OpenSSL's per-thread
    // queue. Left there, it could be taken for the failure of a later, unrelated call.
    ERR_clear_error();
  }
}

// A name of labels of 63 letters (the last one shorter) and `length` bytes in all.
std::string name_of_length(std::size_t length) {
  std::string out;
  // For 253, three labels of 63 and two dots make 191 bytes, a third dot makes 192, and the last
  // label fills the remaining 61. A length that is a multiple of 64 would end in a dot with no
  // label after it.
  while (out.size() < length) {
    if (!out.empty()) out += '.';
    out += std::string(std::min<std::size_t>(63, length - out.size()), 'a');
  }
  return out;
}

TEST(TlsServerName, TakesDnsNamesAndIpLiterals) {
  struct Case {
    std::string host;
    TlsServerName::Kind kind;
    std::string text;
  };
  using Kind = TlsServerName::Kind;
  // One trailing dot is dropped from the text, while letter case is kept. A label of 63 bytes and
  // a name of 253 are accepted here; the next test has 64 and 254 refused.
  const std::vector<Case> cases = {
      {"ride.test", Kind::Dns, "ride.test"},
      {"ride.test.", Kind::Dns, "ride.test"},
      {"ridehost", Kind::Dns, "ridehost"},
      {"RIDE.Example.COM", Kind::Dns, "RIDE.Example.COM"},
      {"a-b.c_d.example", Kind::Dns, "a-b.c_d.example"},
      {"xn--bcher-kva.example", Kind::Dns, "xn--bcher-kva.example"},
      {"1.example", Kind::Dns, "1.example"},
      {std::string(63, 'a') + ".test", Kind::Dns, std::string(63, 'a') + ".test"},
      {name_of_length(253), Kind::Dns, name_of_length(253)},
      {"127.0.0.1", Kind::Ip, "127.0.0.1"},
      {"10.0.0.5", Kind::Ip, "10.0.0.5"},
      {"::1", Kind::Ip, "::1"},
      {"2001:db8::7", Kind::Ip, "2001:db8::7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto name = tls_server_name(c.host);
    ASSERT_TRUE(name.has_value()) << name.error().text();
    EXPECT_EQ(name->kind, c.kind);
    EXPECT_EQ(name->text, c.text);
  }
}

TEST(TlsServerName, RefusesEverythingElseAtOnce) {
  const std::vector<std::string> hosts = {
      "ride host", "", ".", "ride..test", ".ride.test", "ride.test..", "-ride.test", "ride-.test", "ride.123",
      "300.1.1.1", "1.2.3", "ride!.test", "[::1]", "ride.test:443", "r\xc3\xaf" "de.test", "ride\ttest",
      std::string(64, 'a') + ".test", name_of_length(254),
      "fe80::1%eth0"};
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    auto name = tls_server_name(host);
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().kind(), TransportError::Kind::Io);
    // The host is quoted exactly as given, so the empty one leaves two spaces in a row in the
    // message.
    EXPECT_EQ(name.error().text(), fmt::format("I/O error: {} is not a valid server name", host));
  }
}

class TlsTest : public ::testing::Test {
 protected:
  // Port 0 tells TableResolver to fill in the port being asked for, so one entry serves every
  // listener whatever port the system chose.
  void SetUp() override { resolver.names["ride.test"] = {tcp::endpoint(asio::ip::address_v4::loopback(), 0)}; }

  // Connects to a TLS peer presenting `issued` at `host`; the peer's
  // handshake outcome lands in `peer_error`.
  expected<Connection, TransportError> connect_to(const Issued& issued, const std::string& host,
                                                  Resolver& via) {
    // Bound before either task starts, so the port is known and a connect can queue even if accept
    // has not run yet.
    Listener listener(io.get_executor());
    auto peer = start(io.get_executor(), [&]() -> asio::awaitable<void> {
      auto end = co_await accept_peer(listener, server_config(issued));
      peer_error = end->handshake_error;
    });
    auto client = start(io.get_executor(), [&]() -> asio::awaitable<expected<Connection, TransportError>> {
      co_return co_await Connection::connect(ServerAddress::Host(host, listener.port()),
                                             ConnectTimeouts{}, clock, via);
    });
    // Waiting for the client drives `io`, and with it the peer's half of the handshake.
    auto out = finish(io, client);
    // The peer's handshake ends too, whichever way it went.
    const bool peer_done = finish(io, peer).has_value();
    if (!out || !peer_done) throw std::runtime_error("the handshake did not end");
    return std::move(*out);
  }

  // Declared before `clock`, which is built on it, and therefore destroyed after it.
  asio::io_context io;
  runtime::VirtualClock clock{io};
  TableResolver resolver;
  std::error_code peer_error;
};

TEST_F(TlsTest, TrustsExactlyTheBuiltInRootsAndTheTestFile) {
  const Issued& ride = trusted_ca().ride;
  const Issued other_name = trusted_ca().ca.issue("DNS:other.test");
  // Carries the right name under another signer, so only the chain can make this case fail.
  const Issued private_root = TestCa("Somebody Else's Root").issue("DNS:ride.test");
  const Issued by_ip = trusted_ca().ca.issue("IP:127.0.0.1");

  // The test CA where a configuration that read the system's store would find it.
  kestrun::testing::TempDir store("kestrun-store");
  // OpenSSL finds certificates in a directory by file name: the subject hash as eight hex digits,
  // leading zeros kept, then `.0` for the first with that hash.
  const auto hash = fmt::format("{:08x}.0", trusted_ca().ca.subject_hash());
  store.write(hash, trusted_ca().ca.pem());
  const auto store_file = store.write("bundle.pem", trusted_ca().ca.pem());
  // OpenSSL's default store honours these two variables. With the test CA in both places, the case
  // without the test file would succeed if the client loaded that store.
  const ScopedEnv cert_file("SSL_CERT_FILE", store_file.string());
  const ScopedEnv cert_dir("SSL_CERT_DIR", store.path().string());

  struct Case {
    std::string what;
    // Points at the certificates above, which outlive the table.
    const Issued* issued;
    std::string host;
    bool test_file;
    bool system_resolver;
    std::string failure;  // empty: the handshake succeeds
  };
  // The first two cases differ only in the test file, and the last repeats the first. Together
  // they show that the variable counts anew for each attempt and that an earlier refusal does not
  // stick.
  const std::vector<Case> cases = {
      {"chains to the test CA and names ride.test", &ride, "ride.test", true, false, ""},
      {"the same without the test file", &ride, "ride.test", false, false, "unable to get local issuer certificate"},
      {"a certificate for another name", &other_name, "ride.test", true, false, "hostname mismatch"},
      {"a private root", &private_root, "ride.test", true, false, "unable to get local issuer certificate"},
      {"an IP literal named in the certificate", &by_ip, "127.0.0.1", true, true, ""},
      {"an IP literal the certificate does not name", &ride, "127.0.0.1", true, true, "IP address mismatch"},
      {"the test CA once more", &ride, "ride.test", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScopedEnv test_file(std::string(TEST_CA_FILE_VARIABLE),
                              c.test_file ? std::optional(trusted_ca().file.string()) : std::nullopt);
    auto connection = connect_to(*c.issued, c.host, c.system_resolver ? system_resolver() : resolver);
    if (c.failure.empty()) {
      ASSERT_TRUE(connection.has_value()) << connection.error().text();
      EXPECT_TRUE(connection->is_tls());
      EXPECT_FALSE(peer_error) << peer_error.message();
      continue;
    }
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().kind(), TransportError::Kind::Io);
    // The ending separates a chain that leads to no trusted root from a trusted certificate that
    // names something else.
    EXPECT_EQ(connection.error().text(),
              "I/O error: certificate verify failed (SSL routines): " + c.failure);
  }
}

TEST_F(TlsTest, AnUnreadableTestFileFailsTheAttemptNamingIt) {
  const auto ca_pem = trusted_ca().ca.pem();
  const auto garbage = trusted_ca().folder.write("garbage.pem", "not a certificate\n");
  const auto empty = trusted_ca().folder.write("empty.pem", "");
  // One whole certificate followed by half of another: the file is refused although its first
  // certificate is readable.
  const auto cut = trusted_ca().folder.write("cut.pem", ca_pem + ca_pem.substr(0, ca_pem.size() / 2));
  const auto missing = trusted_ca().folder / "missing.pem";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {missing.string(), fmt::format("cannot read KESTRUN_TEST_CA_FILE {}: No such file or directory", missing.string())},
      {trusted_ca().folder.path().string(),
       fmt::format("cannot read KESTRUN_TEST_CA_FILE {}: Is a directory", trusted_ca().folder.path().string())},
      {garbage.string(), fmt::format("KESTRUN_TEST_CA_FILE {} holds no readable PEM certificate", garbage.string())},
      {empty.string(), fmt::format("KESTRUN_TEST_CA_FILE {} holds no readable PEM certificate", empty.string())},
      {cut.string(), fmt::format("KESTRUN_TEST_CA_FILE {} holds no readable PEM certificate", cut.string())},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    const ScopedEnv test_file(std::string(TEST_CA_FILE_VARIABLE), path);
    auto config = tls_client_config();
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), TransportError::Kind::Io);
    EXPECT_EQ(config.error().text(), "I/O error: " + message);

    // A connection attempt stops there, before any lookup.
    resolver.asked.clear();
    auto task = start(io.get_executor(), [&]() -> asio::awaitable<expected<Connection, TransportError>> {
      // No listener is opened, because the attempt has to end before it needs one.
      co_return co_await Connection::connect(ServerAddress::Host("ride.test", 443), ConnectTimeouts{},
                                             clock, resolver);
    });
    auto out = finish(io, task);
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ(out->error(), config.error());
    EXPECT_TRUE(resolver.asked.empty());
  }
  const ScopedEnv unset(std::string(TEST_CA_FILE_VARIABLE), std::nullopt);
  EXPECT_TRUE(tls_client_config().has_value());
  // A blank value counts as no test file, unlike a path to an empty file, which failed above.
  const ScopedEnv blank(std::string(TEST_CA_FILE_VARIABLE), "");
  EXPECT_TRUE(tls_client_config().has_value());
}

TEST_F(TlsTest, APeerThatClosesDuringTheHandshakeGivesHandshakeEof) {
  Listener listener(io.get_executor());
  auto peer = start(io.get_executor(), [&]() -> asio::awaitable<bool> {
    auto socket = co_await listener.accept();
    // The socket belongs to this coroutine, so returning closes it without a single byte of reply.
    co_return co_await read_tls_record(socket);  // the ClientHello, then close
  });
  const ScopedEnv test_file(std::string(TEST_CA_FILE_VARIABLE), trusted_ca().file.string());
  auto client = start(io.get_executor(), [&]() -> asio::awaitable<expected<Connection, TransportError>> {
    co_return co_await Connection::connect(ServerAddress::Host("ride.test", listener.port()),
                                           ConnectTimeouts{}, clock, resolver);
  });
  auto out = finish(io, client);
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().text(), "I/O error: tls handshake eof");
  // Shows that the peer received a whole record, so the eof came after the ClientHello and not
  // from a connection that never got that far.
  auto saw_hello = finish(io, peer);
  ASSERT_TRUE(saw_hello.has_value());
  EXPECT_TRUE(*saw_hello);
}

TEST_F(TlsTest, ASilentPeerRunsOutTheHandshakeLimitOnTheClock) {
  Listener listener(io.get_executor());
  bool hello = false;
  bool ended = false;
  auto peer = start(io.get_executor(), [&]() -> asio::awaitable<void> {
    auto socket = co_await listener.accept();
    hello = co_await read_tls_record(socket);
    // Keeps the socket open without answering, so that only the time limit can end the client's
    // handshake.
    co_await wait_for_end(socket);
    ended = true;
  });
  const ScopedEnv test_file(std::string(TEST_CA_FILE_VARIABLE), trusted_ca().file.string());
  const ConnectTimeouts limits{.connect = std::chrono::seconds(5), .handshake = std::chrono::seconds(5)};
  auto client = start(io.get_executor(), [&]() -> asio::awaitable<expected<Connection, TransportError>> {
    co_return co_await Connection::connect(ServerAddress::Host("ride.test", listener.port()), limits,
                                           clock, resolver);
  });
  // Once the hello has arrived the TCP connect is over and the handshake is under way. No virtual
  // time has passed so far, so the full 5000 ms still lie ahead.
  ASSERT_TRUE(drive_until(io, [&] { return hello; }));
  // 4999 ms must leave the client waiting and one more must end it, which pins the limit to
  // exactly 5000. `io` is not driven between these checks, so advance() itself has to run the
  // tasks it wakes.
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(client.is_finished());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(client.is_finished());
  auto out = finish(io, client);
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().text(), "I/O error: the TLS handshake took longer than 5000 ms");
  EXPECT_EQ(out->error().error(), std::errc::timed_out);
  // The abandoned stream is closed: the peer sees its end.
  EXPECT_TRUE(drive_until(io, [&] { return ended; }));
}

}  // namespace
}  // namespace kestrun::transport
