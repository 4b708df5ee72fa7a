#include "kestrun/testing/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrun::testing {

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

namespace {

LoopbackListener bound(bool listening) {
  auto fail = [](const char* what) {
    throw std::runtime_error(std::string("loopback socket: ") + what + ": " +
                             std::strerror(errno));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port; getsockname then tells which one it chose.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd, SOMAXCONN) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // close may overwrite errno, which fail() reads for its message.
    int saved = errno;
    ::close(fd);
    errno = saved;
    fail("bind");
  }
  return LoopbackListener(fd, ntohs(address.sin_port));
}

}  // namespace

LoopbackListener bind_loopback() { return bound(true); }

std::uint16_t refusing_loopback_port() {
  // Held until the process ends: a port let go at once could be bound by a
  // test running beside this one before the caller connects to it.
  static std::mutex lock;
  static std::vector<LoopbackListener> held;
  auto socket = bound(false);
  const std::uint16_t port = socket.port();
  std::lock_guard guard(lock);
  held.push_back(std::move(socket));
  return port;
}

}  // namespace kestrun::testing
