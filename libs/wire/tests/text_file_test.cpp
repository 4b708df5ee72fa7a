// Whole files as text, and bytes shown as text with U+FFFD.
#include "kestrun/wire/text_file.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::wire {
namespace {

// Each row pairs raw bytes with the text shown for them, where one U+FFFD is EF BF BD. One broken
// sequence can give several marks: ED A0 80 becomes three, while the cut F0 9F 98 becomes one.
TEST(TextFileTest, BrokenSequencesBecomeOneReplacementEach) {
  struct Case {
    std::string bytes;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xE9", "caf\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},               // a cut four-byte sequence: one
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(lossy_utf8(c.bytes), c.shown);
    // Valid text comes back unchanged and broken text does not, so comparing the two columns also
    // tells whether the bytes are UTF-8.
    EXPECT_EQ(is_utf8(c.bytes), c.bytes == c.shown);
    // A file name need not be UTF-8, so the path is built from the raw bytes and only its display
    // form carries the replacements.
    EXPECT_EQ(display_path(std::filesystem::path("/r") / c.bytes), "/r/" + c.shown);
  }
}

// "Incomplete" is kept for text that ends inside a sequence that could still be finished. E2 82 at
// the end of "ab" is incomplete from index 2, but with "!" after it the same two bytes are
// invalid.
TEST(TextFileTest, TheFirstBrokenSequenceInTheDecodersWords) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"caf\xC3\xA9", std::nullopt},
      {"caf\xE9!", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"ab\xE2\x82!", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},  // no lead byte, even at the end
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8_error_text(bytes), text) << lossy_utf8(bytes);
}

TEST(TextFileTest, ReadingAFileAsText) {
  kestrun::testing::TempDir dir;
  EXPECT_EQ(read_text_file(dir.write("ok.txt", "text\n")), "text\n");
  EXPECT_EQ(read_text_file(dir.write("bad.txt", "te\xFFxt")).error(), NOT_UTF8_TEXT);
  // Reads the file the line above has just written, so the order matters: the bytes refused as
  // text come back whole here.
  EXPECT_EQ(read_file_bytes(dir / "bad.txt"), "te\xFFxt");
  EXPECT_EQ(read_text_file(dir / "gone.txt").error(), "No such file or directory");
  EXPECT_EQ(read_text_file(dir.path()).error(), "Is a directory");
  EXPECT_EQ(read_file(dir / "gone.txt").error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kestrun::wire
