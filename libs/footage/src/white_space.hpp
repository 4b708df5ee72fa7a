// Unicode white space in UTF-8 text: the blank test of recipe texts and
// the trimmed route name of the review checklist.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrun::footage::detail {

// One code point from UTF-8, or false for a malformed sequence.
inline bool next_code_point(std::string_view text, std::size_t& at, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return false;
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  at += length;
  out = cp;
  return true;
}

// Unicode's White_Space property.
inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without white space at either end; a malformed byte counts as
// text.
inline std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = at;
    char32_t c = 0;
    if (!next_code_point(text, at, c)) {
      at = start + 1;
      c = 0xFFFD;
    }
    if (is_white_space(c)) continue;
    if (begin == text.size()) begin = start;
    end = at;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

}  // namespace kestrun::footage::detail
