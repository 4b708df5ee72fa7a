// The video host base, and Unicode white space in UTF-8 text.
#include "kestrun/client/worlds/video_host.hpp"

#include <cstdlib>

#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/test_settings.hpp"

namespace kestrun::client {

namespace {

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// The code point at `at` and its length; a byte that starts no sequence
// counts as itself, one byte long, and is never white space.
std::pair<char32_t, std::size_t> video_host_decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 1;
  char32_t code = lead;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07;
  } else {
    return {lead >= 0x80 ? 0xfffd : lead, 1};
  }
  if (at + length > text.size()) return {0xfffd, 1};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xc0) != 0x80) return {0xfffd, 1};
    code = code << 6 | (byte(at + k) & 0x3f);
  }
  return {code, length};
}

// Where the last code point before `end` starts.
std::size_t previous(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
  auto [code, length] = video_host_decode(text, start);
  return start + length == end ? start : end - 1;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [code, length] = video_host_decode(text, begin);
    if (!is_space(code)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = previous(text, end);
    if (!is_space(video_host_decode(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool has_unicode_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto [code, length] = video_host_decode(text, at);
    if (is_space(code)) return true;
    at += length;
  }
  return false;
}

std::optional<std::string> video_host_origin(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  std::string_view rest = trim_unicode_space(text);
  if (!rest.starts_with(scheme)) return std::nullopt;
  rest.remove_prefix(scheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_hex = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  const auto is_name = [&](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
  };
  std::size_t at = 0;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (std::size_t i = 1; i < close; ++i) {
      if (!is_hex(rest[i]) && rest[i] != ':' && rest[i] != '.') return std::nullopt;
    }
    at = close + 1;
  } else {
    while (at < rest.size() && is_name(rest[at])) ++at;
    if (at == 0) return std::nullopt;
  }
  if (at < rest.size()) {
    if (rest[at] != ':') return std::nullopt;
    const std::string_view port = rest.substr(at + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
  }
  return std::string(scheme) + std::string(rest);
}

std::string video_host(std::optional<std::string_view> variable) {
  if (variable) {
    auto trimmed = trim_unicode_space(*variable);
    if (!trimmed.empty()) {
      if (video_host_origin(trimmed)) return std::string(trimmed);
      log::warn("kestrun_client::video_host",
                "KESTRUN_VIDEO_HOST is not an https origin with no path; the built-in video host is used",
                {{"value", std::string(trimmed)}});
    }
  }
  return std::string(built_in_video_host);
}

std::string video_host() {
  const char* value = runtime::test_setting("KESTRUN_VIDEO_HOST");
  return video_host(value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace kestrun::client
