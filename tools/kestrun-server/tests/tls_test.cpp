// The stand-in as a remote ride server: TLS with a certificate from a test
// authority, joined through the client's own transport.
#include "standin_testing.hpp"

#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/test_ca.hpp"

#include "kestrun/transport/connection.hpp"
#include "kestrun/transport/resolver.hpp"
#include "kestrun/transport/tls.hpp"

namespace kestrun::standin::testing {
namespace {

using kestrun::testing::ChildProcess;
using kestrun::testing::TempDir;

// ------------------------------------------------------------ a test authority

// A root and a server certificate for "ride.test", written as PEM files.
struct Authority {
  // Goes to the client side alone; the server is given only the two files below.
  std::filesystem::path ca;
  std::filesystem::path cert;
  // Must be the key of cert, or the server does not start; the last test mixes two authorities to
  // show it.
  std::filesystem::path key;
};

// Each call makes a new root and a new key, so two calls give files that do not fit each other
// although the names are the same. The files live in the caller's folder, which has to outlast the
// server reading them.
Authority make_authority(const TempDir& dir) {
  const kestrun::testing::TestCa ca("kestrun-server test authority");
  const kestrun::testing::Issued ride = ca.issue("DNS:ride.test");
  return {dir.write("ca.pem", ca.pem()), dir.write("ride.pem", ride.certificate), dir.write("ride.key", ride.key)};
}

// ------------------------------------------------------------ the client side

// "ride.test" is this machine.
class LoopbackResolver final : public transport::Resolver {
 public:
  asio::awaitable<expected<std::vector<asio::ip::tcp::endpoint>, std::error_code>> resolve(std::string host,
                                                                                          std::uint16_t port) override {
    // Any other name fails here, so a wrong host shows as an error and no real lookup is made.
    if (host != "ride.test") co_return unexpected(make_error_code(asio::error::host_not_found));
    co_return std::vector<asio::ip::tcp::endpoint>{{asio::ip::address_v4::loopback(), port}};
  }
};

// What one connection saw; joined stays empty until the server has answered.
struct Ride {
  std::optional<protocol::Joined> joined;
  std::vector<std::uint64_t> ticks;
};

// Takes one received frame into the ride; the decode error's text, if any.
// (Kept out of the coroutine: g++ 12 misreads a message held in its frame.)
std::optional<std::string> take_frame(const Bytes& frame, Ride& ride) {
  // No text means that reading can go on, also for messages of other kinds, which are dropped.
  // Snapshots ahead of Joined are not counted.
  auto message = protocol::decode_frame(frame);
  if (!message) return message.error().text();
  if (auto* joined = std::get_if<protocol::Joined>(&*message)) {
    ride.joined = *joined;
  } else if (auto* snapshot = std::get_if<protocol::Snapshot>(&*message); snapshot && ride.joined) {
    ride.ticks.push_back(snapshot->tick);
  }
  return std::nullopt;
}

// Joins and reads until three snapshots have come, turning the first failure of any step into
// text. The clock and resolver are borrowed and must live until the coroutine ends, which block_on
// ensures for the callers below.
asio::awaitable<expected<Ride, std::string>> ride_over_tls(std::uint16_t port, runtime::Clock* clock,
                                                           transport::Resolver* resolver) {
  // The address is given by name because the certificate is issued for "ride.test", not for the
  // loopback address.
  const transport::ServerAddress address{transport::ServerAddress::Host{"ride.test", port}};
  auto connection = co_await transport::Connection::connect(address, {}, *clock, *resolver);
  if (!connection) co_return unexpected(connection.error().text());
  // Kept in a local so that the bytes outlive the suspended write.
  const Bytes join = protocol::encode_message_frame(join_message());
  auto written = co_await connection->write_all(join);
  if (!written) co_return unexpected(written.error().text());
  Ride ride;
  while (ride.ticks.size() < 3) {
    auto frame = co_await connection->receive_frame();
    if (!frame) co_return unexpected(frame.error().text());
    if (auto error = take_frame(*frame, ride)) co_return unexpected(*error);
  }
  co_return ride;
}

TEST(Tls, TheClientTransportTrustingTheTestAuthorityJoins) {
  TempDir dir("kestrun-server");
  const Authority authority = make_authority(dir);
  // Port 0 lets the system choose a free port, which is then read from the child's log.
  auto child = ChildProcess::start({server_program(), "--port", "0", "--time-scale", "20", "--tls-cert",
                                    authority.cert.string(), "--tls-key", authority.key.string()},
                                   child_env());
  const std::uint16_t port = listening_port(*child);
  ASSERT_NE(port, 0) << child->output();
  EXPECT_NE(child->output().find("tls=true"), std::string::npos);

  runtime::Runtime runtime(runtime::RuntimeOptions{1, 1, nullptr});
  runtime::RealClock clock;
  LoopbackResolver resolver;
  {
    // The trust lasts for this block only: the variable is put back at its end, and the refusal
    // below depends on that.
    kestrun::testing::ScopedEnv trust(std::string(transport::TEST_CA_FILE_VARIABLE), authority.ca.string());
    auto ride = runtime.block_on(ride_over_tls(port, &clock, &resolver));
    ASSERT_TRUE(ride.has_value()) << ride.error();
    ASSERT_TRUE(ride->joined.has_value());
    EXPECT_EQ(ride->joined->rider_id, 100u);
    // Three snapshots from tick 0 without a gap: the ride starts with the join, not with the
    // process.
    EXPECT_EQ(ride->ticks, (std::vector<std::uint64_t>{0, 1, 2}));
  }
  // Without the authority the certificate is not trusted.
  auto refused = runtime.block_on(ride_over_tls(port, &clock, &resolver));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("certificate verify failed"), std::string::npos) << refused.error();
  // A clean exit also shows that the failed handshake did not bring the server down.
  EXPECT_EQ(child->stop(), 0);
}

TEST(Tls, AKeyThatIsNotTheCertificatesStopsTheStart) {
  TempDir dir("kestrun-server");
  const Authority one = make_authority(dir);
  TempDir other_dir("kestrun-server");
  const Authority other = make_authority(other_dir);
  auto child = ChildProcess::start(
      {server_program(), "--port", "0", "--tls-cert", one.cert.string(), "--tls-key", other.key.string()}, child_env());
  // The child has to end by itself; nothing here stops it.
  const auto code = child->wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  // The tail of the message is OpenSSL's own reason for a key and certificate that do not belong
  // together.
  EXPECT_NE(child->output().find("is not usable: key values mismatch"), std::string::npos) << child->output();
}

}  // namespace
}  // namespace kestrun::standin::testing
