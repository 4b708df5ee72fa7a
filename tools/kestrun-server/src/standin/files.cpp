/*
 * Reads a file into a string through a raw descriptor, closing it on each path and turning a
 * failed open or read into the system's error text.
 */
#include "standin/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kestrun/runtime/file_io.hpp"

namespace kestrun::standin {

expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(std::string(std::strerror(errno)));
  struct stat info {};
  // Opening a folder read-only succeeds on POSIX systems, so it is recognised here and reported as
  // EISDIR.
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    return unexpected(std::string(std::strerror(EISDIR)));
  }
  auto out = runtime::read_whole(fd);
  ::close(fd);
  if (!out) return unexpected(std::string(std::strerror(out.error().value())));
  return std::move(*out);
}

}  // namespace kestrun::standin
