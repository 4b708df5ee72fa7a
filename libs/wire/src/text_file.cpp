// File reading with system error texts, and the lossy path display.
#include "kestrun/wire/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrun::wire {

int utf8_sequence(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    const std::size_t i = at + static_cast<std::size_t>(k);
    if (i >= bytes.size()) return -k;
    const unsigned char c = byte(i);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) return -k;
  }
  return length;
}

expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(std::error_code(errno, std::system_category()));
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return unexpected(std::error_code(error, std::system_category()));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return unexpected(bytes.error().message());
  return std::move(*bytes);
}

expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (!is_utf8(*bytes)) return unexpected(std::string(NOT_UTF8_TEXT));
  return bytes;
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int length = utf8_sequence(bytes, i);
    if (length < 0) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int length = utf8_sequence(bytes, i);
    if (length > 0) {
      i += static_cast<std::size_t>(length);
      continue;
    }
    const auto good = static_cast<std::size_t>(-length);
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead >= 0xC2 && lead <= 0xF4 && i + good == bytes.size()) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    }
    return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int length = utf8_sequence(bytes, i);
    if (length > 0) {
      out.append(bytes, i, static_cast<std::size_t>(length));
      i += static_cast<std::size_t>(length);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace kestrun::wire
