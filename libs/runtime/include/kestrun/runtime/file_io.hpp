// Descriptors and whole reads and writes over them: the one place that
// retries an interrupted call and carries on after a short one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "kestrun/expected.hpp"

namespace kestrun::runtime {

// One descriptor, closed when the owner goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// The system calls below, so that a test can make one come short, be
// interrupted or fail.
struct IoCalls {
  ssize_t (*read)(int fd, void* buffer, std::size_t size);
  ssize_t (*write)(int fd, const void* buffer, std::size_t size);
  ssize_t (*pread)(int fd, void* buffer, std::size_t size, off_t offset);
  ssize_t (*getrandom)(void* buffer, std::size_t size, unsigned flags);
  int (*open)(const char* path, int flags);
};
const IoCalls& system_io();

// The file opened read-only and close-on-exec, with `extra_flags` (as
// O_NONBLOCK) beside; an interrupted open is tried again, any other error is
// the system's.
expected<OwnedFd, std::error_code> open_read(const char* path, int extra_flags = 0, const IoCalls& io = system_io());

// Everything from the descriptor until its end: a file's end, or the other
// end of a pipe closing.
expected<std::string, std::error_code> read_whole(int fd, const IoCalls& io = system_io());

// Reads until `into` is full or the end comes; how many bytes came.
expected<std::size_t, std::error_code> read_full(int fd, std::span<char> into, const IoCalls& io = system_io());

// Every byte, in as many writes as it takes; a write that takes nothing is
// an I/O error.
expected<void, std::error_code> write_all(int fd, std::string_view bytes, const IoCalls& io = system_io());

// `into.size()` bytes from `offset`; how many came, fewer only when the
// file ends first.
expected<std::size_t, std::error_code> pread_exact(int fd, std::span<char> into, off_t offset,
                                                   const IoCalls& io = system_io());

// `into` filled from the system's random source.
expected<void, std::error_code> fill_random(std::span<char> into, const IoCalls& io = system_io());

}  // namespace kestrun::runtime
