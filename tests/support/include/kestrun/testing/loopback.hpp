// A TCP socket listening on 127.0.0.1 at a port the system chose.
#pragma once

#include <cstdint>

namespace kestrun::testing {

class LoopbackListener {
 public:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
};

// Throws std::runtime_error when no socket can be had.
LoopbackListener bind_loopback();

// A port on 127.0.0.1 that refuses every connection for the rest of the
// process. It stays bound (not listening), so no other test's listener can
// take it once it is handed out, and no connect picks it as its own port.
std::uint16_t refusing_loopback_port();

}  // namespace kestrun::testing
