/*
 * Tests loopback ports by connecting to them: listeners made at the same time get different ports,
 * a port closes with its listener, and a refusing port can be neither connected to nor listened
 * on.
 */
#include "kestrun/testing/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <set>
#include <vector>

namespace kestrun::testing {
namespace {

sockaddr_in loopback_at(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// The kernel completes a connection for a listening socket by itself, so no one has to call accept
// for this to be true.
bool connects(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback_at(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

TEST(BindLoopback, ConcurrentListenersGetTheirOwnPorts) {
  std::vector<std::future<LoopbackListener>> pending;
  // Asking for async gives each call its own thread; the default policy could put them off and run
  // them one by one in get.
  for (int i = 0; i < 16; ++i) pending.push_back(std::async(std::launch::async, bind_loopback));
  // Holding every listener until the end keeps the ports taken, so a repeated number would be a
  // real clash and leave the set smaller than the vector.
  std::vector<LoopbackListener> listeners;
  std::set<std::uint16_t> ports;
  for (auto& p : pending) {
    listeners.push_back(p.get());
    ports.insert(listeners.back().port());
  }
  EXPECT_EQ(ports.size(), listeners.size());
  for (const auto& listener : listeners) {
    EXPECT_NE(listener.port(), 0);
    EXPECT_TRUE(connects(listener.port())) << listener.port();
  }
}

TEST(BindLoopback, ThePortClosesWithTheListener) {
  std::uint16_t port;
  {
    auto listener = bind_loopback();
    port = listener.port();
    ASSERT_TRUE(connects(port));
  }
  EXPECT_FALSE(connects(port));
}

TEST(RefusingLoopbackPort, RefusesAndCannotBeTakenByAListener) {
  const std::uint16_t port = refusing_loopback_port();
  ASSERT_NE(port, 0);
  EXPECT_FALSE(connects(port));
  EXPECT_NE(refusing_loopback_port(), port);

  // A listener of another test asks for the port as acceptors do, with
  // SO_REUSEADDR: the port stays refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in address = loopback_at(port);
  // SO_REUSEADDR may let bind through, so listen is tried as well; the port counts as taken only
  // if both succeed.
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd, SOMAXCONN) == 0;
  // Saved at once, because close may change errno.
  const int error = errno;
  ::close(fd);
  EXPECT_FALSE(taken);
  EXPECT_EQ(error, EADDRINUSE);
  EXPECT_FALSE(connects(port));
}

}  // namespace
}  // namespace kestrun::testing
