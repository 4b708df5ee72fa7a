/*
 * Checks how a road and its ticket become the settings for joining a ride server: an address on
 * another machine needs a name to encrypt to, while loopback is accepted without one.
 */
#include "kestrun/client/ride/remote_ride.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kestrun::client {
namespace {

TEST(ConnectRideServer, ARoadOnAnotherMachineWithoutANameIsRefused) {
  auto refused = connect_ride_server(Road{"r1", "Hill Loop", "10.1.2.3", 47900}, "ticket", std::nullopt, 4);
  ASSERT_FALSE(refused.has_value());
  // The parser names the whole socket address.
  EXPECT_EQ(refused.error(), "10.1.2.3:47900 is not on this machine and has no name to encrypt to");

  auto ride = connect_ride_server(Road{"r1", "Hill Loop", "127.0.0.1", 47900}, "ticket", "pacer-a", 4);
  ASSERT_TRUE(ride.has_value()) << ride.error();
  // Address and port are joined into one socket address, and the remaining arguments pass through
  // unchanged.
  EXPECT_EQ(fmt::format("{}", ride->server.address), "127.0.0.1:47900");
  EXPECT_EQ(ride->server.route_id, "r1");
  EXPECT_EQ(ride->server.ticket, "ticket");
  EXPECT_EQ(ride->server.tow_to, 4u);
  EXPECT_EQ(ride->pacer_id, "pacer-a");
}

}  // namespace
}  // namespace kestrun::client
