/*
 * Checks the UTF-8 helpers on byte strings written out in hex. Decoding, validation and encoding
 * are tested against one table, so the three must agree on what counts as a character. Cutting to
 * a length and trimming white space build on the same idea: both work on bytes but must respect
 * whole characters.
 */
#include "kestrun/wire/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrun::wire {
namespace {

// Each row holds exactly one character or one broken sequence. The valid rows sit at the edges of
// the one- to four-byte ranges and the refused ones just outside. C0 AF, for example, carries the
// bits of 0x2F, which fits in one byte, so the two-byte form is refused.
TEST(Utf8Test, DecodesOneCharacterOrRefusesTheSequence) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<char32_t> code_point;  // none: not UTF-8
  };
  const Case cases[] = {
      {"ASCII", "A", U'A'},
      {"NUL", std::string(1, '\0'), U'\0'},
      {"two bytes, lowest", "\xC2\x80", 0x80},
      {"two bytes, highest", "\xDF\xBF", 0x7FF},
      {"three bytes, lowest", "\xE0\xA0\x80", 0x800},
      {"three bytes, below the surrogates", "\xED\x9F\xBF", 0xD7FF},
      {"three bytes, highest", "\xEF\xBF\xBF", 0xFFFF},
      {"four bytes, lowest", "\xF0\x90\x80\x80", 0x10000},
      {"four bytes, highest", "\xF4\x8F\xBF\xBF", 0x10FFFF},
      {"lone continuation", "\x80", std::nullopt},
      {"overlong two bytes", "\xC0\xAF", std::nullopt},
      {"overlong two bytes (C1)", "\xC1\xBF", std::nullopt},
      {"overlong three bytes", "\xE0\x9F\xBF", std::nullopt},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", std::nullopt},
      {"high surrogate", "\xED\xA0\x80", std::nullopt},
      {"low surrogate", "\xED\xBF\xBF", std::nullopt},
      {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
      {"lead F5", "\xF5\x80\x80\x80", std::nullopt},
      {"lead FF", "\xFF", std::nullopt},
      {"two bytes cut", "\xC3", std::nullopt},
      {"three bytes cut", "\xE2\x82", std::nullopt},
      {"four bytes cut", "\xF0\x9F\x98", std::nullopt},
      {"continuation missing", "\xE2\x41\x41", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_utf8(c.bytes, 0);
    // Stops the test on a mismatch, because the lines below read both optionals relying on this
    // check.
    ASSERT_EQ(decoded.has_value(), c.code_point.has_value()) << c.what;
    EXPECT_EQ(is_utf8(c.bytes), c.code_point.has_value()) << c.what;
    if (!decoded) {
      // A broken sequence is signalled by a negative number, so callers must check the sign before
      // using the result as a length.
      EXPECT_LT(utf8_sequence(c.bytes, 0), 0) << c.what;
      continue;
    }
    EXPECT_EQ(decoded->code_point, *c.code_point) << c.what;
    // The row is a single character, so its length in bytes is that of the whole string.
    EXPECT_EQ(decoded->length, c.bytes.size()) << c.what;
    std::string encoded;
    append_utf8(encoded, static_cast<unsigned>(*c.code_point));
    // Encoding the code point must give back the very bytes it was decoded from.
    EXPECT_EQ(encoded, c.bytes) << c.what;
  }
  // Decoding starts where asked, not at the front.
  const auto second = decode_utf8("a\xC3\xA9", 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code_point, 0xE9u);
}

// The limit counts bytes, not characters. With a limit of 2, "a" plus a two-byte character is cut
// back to "a"; a four-byte character under a limit of 3 leaves nothing.
TEST(Utf8Test, APrefixNeverEndsInsideACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string prefix;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xF0\x9F\x98\x80x", 3, ""},
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << c.text << " " << c.max;
}

// White space goes from both ends and stays inside. C0 A0 carries the bits of 0x20, but as an
// overlong form it is broken and therefore kept.
TEST(Utf8Test, TrimsUnicodeWhiteSpaceAndKeepsBrokenBytes) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},           // no-break and ideographic spaces
      {"\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},       // zero-width space is not white space
      {" \xFF ", "\xFF"},                             // a broken byte is text
      {"\xC0\xA0x", "\xC0\xA0x"},                     // an overlong space is not a space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace kestrun::wire
