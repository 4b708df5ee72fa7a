// UTF-8 in one place: encoding one character, decoding one, validity, the
// lossy form of bytes that may not be UTF-8, cutting on a character
// boundary, and Unicode white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun::wire {

// Appends the UTF-8 bytes of a Unicode scalar value (no surrogates).
void append_utf8(std::string& out, unsigned code_point);

// One decoded character and the bytes it takes.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The well-formed character at `at` (< bytes.size()); none for an overlong
// form, a surrogate, a value past U+10FFFF or a cut sequence.
std::optional<Utf8Char> decode_utf8(std::string_view bytes, std::size_t at);

// Length of the well-formed UTF-8 sequence at `at`, or minus the length of
// its longest well-formed start (at least 1) when it is broken.
int utf8_sequence(std::string_view bytes, std::size_t at);

bool is_utf8(std::string_view bytes);

// Where the bytes stop being UTF-8, worded as the standard UTF-8 decoder
// words it ("invalid utf-8 sequence of 1 bytes from index 5", or
// "incomplete utf-8 byte sequence from index 5" when the text ends inside
// a sequence); none for UTF-8.
std::optional<std::string> utf8_error_text(std::string_view bytes);

// The bytes with every broken sequence (its longest well-formed start, or
// one byte) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether the byte continues a multi-byte sequence.
constexpr bool is_utf8_continuation(char byte) noexcept {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The longest prefix of at most `max_bytes` that does not end inside a
// character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Unicode's White_Space property.
bool is_white_space(char32_t c) noexcept;

// The text without white space at either end; a byte that is not UTF-8
// counts as text.
std::string_view trim_white_space(std::string_view text);

}  // namespace kestrun::wire
