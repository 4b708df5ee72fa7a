// The reader: syntax errors with their positions, nesting, numbers, strings.
#include "kestrun/wire/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kestrun::wire {
namespace {

// Gives the full error text, or "(read)" when the input parses. An input that should fail but
// parses then shows up as a plain string mismatch instead of a call to error() on a result that
// holds a value.
std::string parse_error(std::string_view text) {
  auto result = parse_value(text);
  if (result.has_value()) return "(read)";
  return result.error().text();
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(TextReader, EachSyntaxErrorWithItsPosition) {
  const SyntaxCase cases[] = {
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[nul", "EOF while parsing a value at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"nulL", "expected ident at line 1 column 4"},
      {"[x]", "expected value at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"[-x]", "invalid number at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e99999]", "number out of range at line 1 column 11"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\xc0\xaf\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[\n1,\n2 x]", "expected `,` or `]` at line 3 column 3"},
      {"\r\n  [1,\r\n   2,]", "trailing comma at line 3 column 6"},
  };
  for (const auto& c : cases) {
    // The input is printed on failure because many rows share the same error text and differ only
    // in position.
    EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
  }
}

TEST(TextReader, NothingAtAllFailsBeforeTheFirstColumn) {
  EXPECT_EQ(parse_error(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(parse_error("  \n"), "EOF while parsing a value at line 2 column 0");
}

// Space, tab, CR and LF are the four bytes skipped around tokens. Form feed, vertical tab, the
// no-break space and the byte order mark are refused, the last two at the column of their first
// byte although they are several bytes long.
TEST(TextReader, OnlyJsonWhitespaceStandsBetweenTokens) {
  EXPECT_TRUE(parse_value(" \t\r\n[ 1 ,\t2 ]\r\n ").has_value());
  EXPECT_EQ(parse_error("\f1"), "expected value at line 1 column 1");
  EXPECT_EQ(parse_error("1\v"), "trailing characters at line 1 column 2");
  EXPECT_EQ(parse_error("\xc2\xa0" "1"), "expected value at line 1 column 1");
  EXPECT_EQ(parse_error("\xef\xbb\xbf{}"), "expected value at line 1 column 1");
}

TEST(TextReader, ArraysNest127DeepAnd128Fail) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_value(ok).has_value());
  // The limit is checked as a bracket opens, so the error stands at the 128th opening bracket and
  // the closing ones after it do not matter.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  // Objects and arrays count alike.
  std::string mixed;
  // Each round adds six bytes and two levels, an object and an array. After 64 rounds that is 128
  // levels in 384 bytes, so the last bracket breaks the limit at column 384. Nothing is closed,
  // which also shows that the depth error comes before any complaint about the end of input.
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  EXPECT_EQ(parse_error(mixed), "recursion limit exceeded at line 1 column 384");
}

// The spelling decides the kind: a fraction or an exponent makes a float even when the number is
// whole, so 1e2 is a float and 100 would be an integer. Without either, a number from 0 up is
// unsigned and one below 0 is signed. The large entries are the greatest unsigned and the least
// signed 64-bit integers.
TEST(TextReader, IntegersAndFloatsStayApart) {
  auto v = parse_value("[0, 7, -1, 18446744073709551615, -9223372036854775808, 1.0, 1e2, 1E+2, 0.5]");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].kind(), Value::Kind::unsigned_integer);
  EXPECT_EQ(a[1].as_u64(), 7u);
  EXPECT_EQ(a[2].kind(), Value::Kind::signed_integer);
  EXPECT_EQ(a[2].as_i64(), -1);
  EXPECT_EQ(a[3].as_u64(), 18446744073709551615u);
  EXPECT_EQ(a[4].as_i64(), INT64_MIN);
  // Entries 5 to 8 are 1.0, 1e2, 1E+2 and 0.5.
  for (int i = 5; i <= 8; ++i) EXPECT_TRUE(a[static_cast<std::size_t>(i)].is_float()) << i;
  EXPECT_EQ(a[7].as_f64(), 100.0);
}

// The first two numbers lie one step outside the 64-bit ranges, and reading them falls back to the
// nearest double instead of failing.
TEST(TextReader, IntegersBeyond64BitsAreFloats) {
  auto v = parse_value("[18446744073709551616, -9223372036854775809, 123456789012345678901234567890]");
  ASSERT_TRUE(v.has_value());
  const auto& a = v->as_array();
  EXPECT_TRUE(a[0].is_float());
  EXPECT_EQ(a[0].as_f64(), 18446744073709551616.0);
  // The kind has to be checked apart from the number: -9223372036854775809 rounds to -2^63 as a
  // double, which is also the value of the least signed integer.
  EXPECT_TRUE(a[1].is_float());
  EXPECT_EQ(a[1].as_f64(), -9223372036854775809.0);
  EXPECT_EQ(a[2].as_f64(), 123456789012345678901234567890.0);
}

// A number too small for a double becomes zero with its sign kept, whereas one too large, such as
// 1e400, is an error. A zero with a huge exponent is still zero and not out of range.
TEST(TextReader, NegativeZeroAndUnderflowKeepTheirSign) {
  auto v = parse_value("[-0, 1e-400, -1e-400, 4.9e-324, 0e999999999999, -0.0]");
  ASSERT_TRUE(v.has_value());
  const auto& a = v->as_array();
  // "-0" keeps its sign: the float -0.0.
  EXPECT_TRUE(a[0].is_float());
  // The sign bit is tested directly because -0.0 == 0.0 holds, so a plain comparison could not
  // tell the two apart.
  EXPECT_TRUE(std::signbit(a[0].as_f64()));
  EXPECT_TRUE(std::signbit(a[5].as_f64()));
  EXPECT_EQ(a[1].as_f64(), 0.0);
  EXPECT_FALSE(std::signbit(a[1].as_f64()));
  EXPECT_TRUE(std::signbit(a[2].as_f64()));
  // 4.9e-324 is the smallest double above zero, so it must survive where 1e-400 does not.
  EXPECT_EQ(a[3].as_f64(), 4.9e-324);
  EXPECT_EQ(a[4].as_f64(), 0.0);
}

TEST(TextReader, StringsDecodeEscapesAndKeepUtf8) {
  auto v = parse_value(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20AC", "\ud83d\ude00", "\u0000", "é€😀"])");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "é€");
  EXPECT_EQ(a[2].as_string(), "😀");
  // The expected string is built by length because a "\0" literal would convert to an empty
  // string.
  EXPECT_EQ(a[3].as_string(), std::string(1, '\0'));
  EXPECT_EQ(a[4].as_string(), "é€😀");
}

TEST(TextReader, LongStringsScanAcrossTheFastPath) {
  std::string body(1000, 'x');
  // The x at index 500 becomes a backslash and an n goes in after it. The 1001 bytes of the body
  // thus decode to 1000, with the line feed at index 500 and long plain runs on both sides.
  body[500] = '\\';
  body.insert(501, "n");
  auto v = parse_value("\"" + body + "\"");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_string().size(), 1000u);
  EXPECT_EQ(v->as_string()[500], '\n');
  // 7F is a valid one-byte character and 80 is a continuation byte with no lead. The string is 1 +
  // 100 + 2 + 1 bytes long, so the error at the closing quote stands at column 104.
  std::string bad = "\"" + std::string(100, 'y') + "\x7f\x80" + "\"";
  EXPECT_EQ(parse_error(bad), "invalid unicode code point at line 1 column 104");
}

// Members come out sorted by key, not in input order, and of the two entries for "b" the later
// value 3 stays.
TEST(TextReader, ObjectsSortKeysAndKeepTheLastOfARepeat) {
  auto v = parse_value(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.has_value());
  const auto& members = v->as_object();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[1].key, "b");
  EXPECT_EQ(members[1].value.as_u64(), 3u);
}

TEST(TextReader, AnErrorTextCarriesItsPositionApart) {
  auto r = parse_value("[1,]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "trailing comma");
  ASSERT_TRUE(r.error().position().has_value());
  EXPECT_EQ(*r.error().position(), (Position{1, 4}));
}

}  // namespace
}  // namespace kestrun::wire
