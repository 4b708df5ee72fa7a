// Reading ride server addresses from text, and their display form.
#include "kestrun/transport/server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrun::transport {
namespace {

// Feeds tables of text to parse_server_address and compares the full outcome: the address held,
// its display form or, on refusal, the exact message. The two helpers build the expected
// addresses, one as an IP endpoint and one as a name with a port, so a case also pins which
// alternative the parser chose. The last test calls ServerAddress::parse directly, to show that
// turning away other machines is a separate check on top of it.
ServerAddress socket_at(const char* ip, std::uint16_t port) {
  return ServerAddress{ServerAddress::Socket{asio::ip::tcp::endpoint(asio::ip::make_address(ip), port)}};
}

ServerAddress host_at(const char* name, std::uint16_t port) {
  return ServerAddress{ServerAddress::Host{name, port}};
}

struct Accepted {
  std::string text;
  ServerAddress address;
  std::string display;
};

TEST(ParseServerAddress, AcceptsSocketsOnThisMachineAndHostNames) {
  // A missing port becomes 443, and `localhost` in any letter case becomes the socket 127.0.0.1.
  // Ports are compared as numbers, so `007` gives 7 and displays as such.
  const std::vector<Accepted> cases = {
      {"  localhost:47878  ", socket_at("127.0.0.1", 47878), "127.0.0.1:47878"},
      {"LOCALHOST", socket_at("127.0.0.1", 443), "127.0.0.1:443"},
      {"LocalHost:9000", socket_at("127.0.0.1", 9000), "127.0.0.1:9000"},
      {"\tlocalhost\n", socket_at("127.0.0.1", 443), "127.0.0.1:443"},
      {"ridehost", host_at("ridehost", 443), "ridehost:443"},
      {"ridehost:7000", host_at("ridehost", 7000), "ridehost:7000"},
      {"ridehost:+7000", host_at("ridehost", 7000), "ridehost:7000"},
      {"ridehost:007", host_at("ridehost", 7), "ridehost:7"},
      {"ridehost:0", host_at("ridehost", 0), "ridehost:0"},
      {"ridehost:65535", host_at("ridehost", 65535), "ridehost:65535"},
      {"127.0.0.2:7000", socket_at("127.0.0.2", 7000), "127.0.0.2:7000"},
      {"127.0.0.1:47878", socket_at("127.0.0.1", 47878), "127.0.0.1:47878"},
      {"[::1]:7000", socket_at("::1", 7000), "[::1]:7000"},
      // An IP without a port is no socket address: a host reached over TLS.
      {"127.0.0.1", host_at("127.0.0.1", 443), "127.0.0.1:443"},
      // A socket address's port has digits only; with a '+' it is a host's.
      {"127.0.0.1:+80", host_at("127.0.0.1", 80), "127.0.0.1:80"},
      // Only the host part before the last ':' is the name; it is checked later.
      {"ride host:7000", host_at("ride host", 7000), "ride host:7000"},
      {"ride.example.com:443", host_at("ride.example.com", 443), "ride.example.com:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = parse_server_address(c.text);
    // Stops at the first refused case, since the lines below dereference the result.
    ASSERT_TRUE(address.has_value()) << address.error();
    EXPECT_EQ(*address, c.address);
    EXPECT_EQ(address->display(), c.display);
    EXPECT_EQ(fmt::format("{}", *address), c.display);
  }
}

TEST(ParseServerAddress, RefusesWithTheTextToShow) {
  // The split is at the last ':', so `[::1]` leaves `1]` as its port. The port is judged before
  // the host: `:` complains of the empty port, and only `:7000` gets as far as the missing host.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ridehost:70000", "70000 is not a port"},
      {"ridehost:65536", "65536 is not a port"},
      {"ridehost:", " is not a port"},
      {"ridehost:+", "+ is not a port"},
      {"ridehost:-", "- is not a port"},
      {"ridehost:-1", "-1 is not a port"},
      {"ridehost:++1", "++1 is not a port"},
      {"ridehost:7 000", "7 000 is not a port"},
      {"ridehost:99999999999999999999", "99999999999999999999 is not a port"},
      {":7000", "no host given"},
      {":", " is not a port"},
      {"", "no server address given"},
      {"   ", "no server address given"},
      {"10.0.0.5:7000", "10.0.0.5:7000 is not on this machine and has no name to encrypt to"},
      {"192.0.2.7:9000", "192.0.2.7:9000 is not on this machine and has no name to encrypt to"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443 is not on this machine and has no name to encrypt to"},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80 is not on this machine and has no name to encrypt to"},
      {"[::1]", "1] is not a port"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto address = parse_server_address(text);
    ASSERT_FALSE(address.has_value());
    EXPECT_EQ(address.error(), message);
  }
}

TEST(ParseServerAddress, OnlyTheCheckedFormRefusesOtherMachines) {
  // The checked form refuses this same text in the table above.
  auto address = ServerAddress::parse("10.0.0.5:7000");
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(*address, socket_at("10.0.0.5", 7000));
}

}  // namespace
}  // namespace kestrun::transport
