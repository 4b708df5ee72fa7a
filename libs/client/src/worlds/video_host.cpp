// The video host base, and Unicode white space in UTF-8 text.
#include "kestrun/client/worlds/video_host.hpp"

#include <cstdlib>

#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/test_settings.hpp"
#include "kestrun/wire/utf8.hpp"

namespace kestrun::client {

std::string_view trim_unicode_space(std::string_view text) { return wire::trim_white_space(text); }

// A byte that does not decode is stepped over by itself, so malformed text neither stops the scan
// nor loops forever.
bool has_unicode_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = wire::decode_utf8(text, at);
    if (decoded && wire::is_white_space(decoded->code_point)) return true;
    at += decoded ? decoded->length : 1;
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
    // Refuses a bracket left open, and "[]" with nothing inside.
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
    // At most five digits keeps `value` at 99999 or less, so the sum cannot overflow before the
    // range check.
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

// An unset or blank variable falls back silently, a malformed one with a warning. The trimmed text
// is returned rather than the origin, so a final slash is still there and users of the result must
// allow for it.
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
