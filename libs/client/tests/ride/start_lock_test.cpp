// The start lock against a port that an ended loopback connection used as
// its own: the connection's TIME_WAIT does not hold the lock when that
// connection's socket allowed reuse too (as one accepted by an earlier
// holder of the lock does); the kernel still refuses the bind against a
// plain connection's TIME_WAIT. Tried on a port of its own, so the fixed
// lock port is left alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestrun/client/ride/server_process.hpp"
#include "ride_fixtures.hpp"

namespace kestrun::client {
namespace {

using namespace testing;

// Leaves `port` in TIME_WAIT: a connection from 127.0.0.1:port (a socket
// that allows reuse) to a listener, closed first by the side that owns
// the port.
void leave_in_time_wait(std::uint16_t port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any = loopback_sockaddr(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof any;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length), 0);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  const sockaddr_in own = loopback_sockaddr(port);
  ASSERT_EQ(::bind(client, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(client);
  char byte = 0;
  EXPECT_EQ(::read(accepted, &byte, 1), 0) << "the client's close reached the peer";
  ::close(accepted);
  ::close(listener);
}

TEST(StartLockAfterAConnection, ATimeWaitOfAConnectionThatAllowedReuseDoesNotHoldTheStart) {
  auto free = allocate_local_port();
  ASSERT_TRUE(free.has_value());
  const std::uint16_t port = *free;
  leave_in_time_wait(port);
  ASSERT_EQ(try_bind(port), EADDRINUSE) << "the port is in TIME_WAIT for a plain bind";

  Driver driver;
  auto task = driver.start(co([&]() -> asio::awaitable<bool> {
    const runtime::Instant began = driver.clock.now();
    auto lock = co_await take_start_lock(driver.clock, port);
    co_return lock.has_value() && driver.clock.now() == began;
  }));
  auto taken = driver.finish(task, Pace::Fast);
  ASSERT_TRUE(taken && taken->has_value());
  EXPECT_TRUE(**taken) << "taken at once, with no wait";
}

}  // namespace
}  // namespace kestrun::client
