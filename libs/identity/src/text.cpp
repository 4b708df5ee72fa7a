#include "text.hpp"

#include <cstdint>
#include <optional>

namespace kestrun::identity::detail {

namespace {

struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The code point at `at`, none when the bytes there are not UTF-8.
std::optional<Decoded> decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) return Decoded{lead, 1};
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{cp, length};
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Where the code point that ends at `end` starts.
std::size_t start_before(std::string_view text, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    auto decoded = decode(bytes, at);
    if (!decoded) return false;
    at += decoded->length;
  }
  return true;
}

std::string_view trim_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto decoded = decode(text, at);
    if (!decoded || !is_space(decoded->code_point)) break;
    at += decoded->length;
  }
  return text.substr(at);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = start_before(text, end);
    auto decoded = decode(text, start);
    if (!decoded || start + decoded->length != end || !is_space(decoded->code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

Span last_space(std::string_view text) {
  Span found;
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = decode(text, at);
    if (!decoded) break;
    if (is_space(decoded->code_point)) found = {at, at + decoded->length};
    at += decoded->length;
  }
  return found;
}

std::string redact_quoted(std::string_view description) {
  std::string out;
  bool inside = false;
  for (std::size_t i = 0; i < description.size(); ++i) {
    const char c = description[i];
    if (!inside) {
      out += c;
      if (c == '"') inside = true;
      continue;
    }
    if (c == '\\' && i + 1 < description.size()) {
      ++i;
    } else if (c == '"') {
      out += "…\"";
      inside = false;
    }
  }
  if (inside) out += "…";
  return out;
}

}  // namespace kestrun::identity::detail
