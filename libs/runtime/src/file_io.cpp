/*
 * Wraps the POSIX read, write, open and random calls so that interrupted calls are retried,
 * partial transfers are continued and failures come back as error codes. The functions reach the
 * system through an IoCalls table, so a caller can pass other calls in its place. Reads into a
 * fixed span and random bytes share one loop, fill(), while OwnedFd closes the descriptor it
 * holds.
 */
#include "kestrun/runtime/file_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace kestrun::runtime {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

ssize_t system_getrandom(void* buffer, std::size_t size, unsigned flags) { return ::getrandom(buffer, size, flags); }

// ::open is variadic, so this wrapper gives it the fixed signature that the table entry needs.
int system_open(const char* path, int flags) { return ::open(path, flags); }

const IoCalls kSystem{::read, ::write, ::pread, system_getrandom, system_open};

// Calls `call(at, room, got)` until `into` is full or a call gives nothing;
// how many bytes came.
template <class Call>
expected<std::size_t, std::error_code> fill(std::span<char> into, Call call) {
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = call(into.data() + got, into.size() - got, got);
    // An interrupted call moved no bytes, so it is repeated with got unchanged.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(last_error());
    // Zero ends the loop without an error: 10 bytes followed by end of file in a span of 16 gives
    // 10. Callers must compare the count with the size they asked for.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    // Leaving -1 in the source means only one object closes the descriptor.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

const IoCalls& system_io() { return kSystem; }

expected<OwnedFd, std::error_code> open_read(const char* path, int extra_flags, const IoCalls& io) {
  for (;;) {
    const int fd = io.open(path, O_RDONLY | O_CLOEXEC | extra_flags);
    if (fd >= 0) return OwnedFd(fd);
    if (errno != EINTR) return unexpected(last_error());
  }
}

expected<std::string, std::error_code> read_whole(int fd, const IoCalls& io) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = io.read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(last_error());
    // Only a read of zero bytes is the end; a short read just goes round again.
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

expected<std::size_t, std::error_code> read_full(int fd, std::span<char> into, const IoCalls& io) {
  return fill(into, [&](char* at, std::size_t size, std::size_t) { return io.read(fd, at, size); });
}

expected<void, std::error_code> write_all(int fd, std::string_view bytes, const IoCalls& io) {
  while (!bytes.empty()) {
    const ssize_t n = io.write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(last_error());
    // Trying again after a write of nothing could loop for ever, so it becomes an error.
    if (n == 0) return unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

expected<std::size_t, std::error_code> pread_exact(int fd, std::span<char> into, off_t offset, const IoCalls& io) {
  return fill(into, [&](char* at, std::size_t size, std::size_t got) {
    // Each call reads past what has already come: from offset 100, after 30 bytes, the next starts
    // at 130. The descriptor's own position is not moved.
    return io.pread(fd, at, size, offset + static_cast<off_t>(got));
  });
}

expected<void, std::error_code> fill_random(std::span<char> into, const IoCalls& io) {
  auto got = fill(into, [&](char* at, std::size_t size, std::size_t) { return io.getrandom(at, size, 0); });
  if (!got) return unexpected(got.error());
  // Unlike the reads, a partly filled span is a failure here.
  if (*got < into.size()) return unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

}  // namespace kestrun::runtime
