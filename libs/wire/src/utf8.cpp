// UTF-8 encoding, decoding, validity and white space.
#include "kestrun/wire/utf8.hpp"

namespace kestrun::wire {

// The caller passes a valid code point; surrogates and values above 0x10FFFF are not checked here.
// Example: 0xE9 takes the two-byte branch and gives C3 A9.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns the length, 1 to 4, of a valid sequence at the index, or minus the number of bytes that
// began well before it broke. The result is never 0, so loops that step by its size always
// advance. The index must lie inside the bytes.
int utf8_sequence(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Four leads narrow the range of the second byte: E0 and F0 to shut out overlong forms, ED to
    // shut out surrogates, F4 to stay within 0x10FFFF.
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
    // The input ends too early: E2 82 at the end gives -2.
    if (i >= bytes.size()) return -k;
    const unsigned char c = byte(i);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) return -k;
  }
  return length;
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
    // All bytes up to the end fit a sequence that needs more, so E2 82 at the end is incomplete,
    // while C3 28 is invalid. The test of the lead keeps a lone FF at the end from passing as
    // incomplete.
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
      // One U+FFFD stands for the whole broken prefix: E2 82 41 becomes U+FFFD and then A.
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

std::optional<Utf8Char> decode_utf8(std::string_view bytes, std::size_t at) {
  const int length = utf8_sequence(bytes, at);
  if (length < 0) return std::nullopt;
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (length == 1) return Utf8Char{lead, 1};
  // The shift leaves the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. C3 A9 starts with 3, and 3 << 6 | 0x29 is 0xE9.
  char32_t cp = lead & (0x7Fu >> length);
  for (int k = 1; k < length; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]) & 0x3Fu);
  }
  return Utf8Char{cp, static_cast<std::size_t>(length)};
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[length] is the first byte cut off. While it is a continuation byte the cut would split a
  // character, so the cut moves left, down to an empty prefix if need be.
  std::size_t length = max_bytes;
  while (length > 0 && is_utf8_continuation(text[length])) --length;
  return text.substr(0, length);
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode_utf8(text, at);
    // An invalid byte counts as one byte of text that is not white space, so trimming keeps it.
    const std::size_t length = decoded ? decoded->length : 1;
    if (!decoded || !is_white_space(decoded->code_point)) {
      // The initial value, text.size(), marks that no such character was seen yet; end moves on
      // with each one.
      if (begin == text.size()) begin = at;
      end = at + length;
    }
    at += length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

}  // namespace kestrun::wire
