// File reading with system error texts, and the lossy path display.
#include "kestrun/wire/text_file.hpp"

#include <system_error>

#include "kestrun/runtime/file_io.hpp"

namespace kestrun::wire {

expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  auto fd = runtime::open_read(path.c_str());
  // A failed open returns its error code here, before any read is tried.
  if (!fd) return unexpected(fd.error());
  return runtime::read_whole(fd->get());
}

expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  // Only the message text of the error code survives, so a caller that must tell one failure from
  // another needs read_file.
  if (!bytes) return unexpected(bytes.error().message());
  return std::move(*bytes);
}

expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  // One bad sequence anywhere rejects the whole file; an empty file passes.
  if (!is_utf8(*bytes)) return unexpected(std::string(NOT_UTF8_TEXT));
  return bytes;
}

// Invalid bytes become U+FFFD, so the result may no longer name the file.
std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace kestrun::wire
