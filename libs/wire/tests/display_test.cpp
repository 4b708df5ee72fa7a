// Display forms of numbers, quoted text and debug records.
#include "kestrun/wire/display.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

namespace kestrun::wire {
namespace {

// Large and small values are written out with all their zeros, whole numbers get no decimal point,
// and negative zero keeps its sign.
TEST(Display, PlainNumbersNeverUseAnExponent) {
  const std::pair<double, const char*> cases[] = {
      {250.0, "250"},       {0.1, "0.1"},     {-0.0, "-0"},
      {0.0, "0"},           {12.75, "12.75"}, {1e16, "10000000000000000"},
      {1.5e-7, "0.00000015"}, {1e21, "1000000000000000000000"},
      {-3.25, "-3.25"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(plain_number(v), text) << v;
  // A float must use its own shortest digits; widened to double it would print as
  // 0.10000000149011612.
  EXPECT_EQ(plain_number(0.1f), "0.1");
  EXPECT_EQ(plain_number(250), "250");
  EXPECT_EQ(plain_number(std::nan("")), "NaN");
  EXPECT_EQ(plain_number(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(Display, DebugNumbersKeepAPointOrUseAnExponent) {
  EXPECT_EQ(debug_number(1.0), "1.0");
  EXPECT_EQ(debug_number(0.1), "0.1");
  EXPECT_EQ(debug_number(0.0001), "0.0001");
  // Small values change form between 0.0001 and 0.00001, large ones by 1e16 at the latest.
  EXPECT_EQ(debug_number(0.00001), "1e-5");
  EXPECT_EQ(debug_number(1e16), "1e16");
  EXPECT_EQ(debug_number(-1.5e-7), "-1.5e-7");
  EXPECT_EQ(debug_number(-0.0), "-0.0");
  EXPECT_EQ(debug_number(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(debug_number(2.5f), "2.5");
}

TEST(Display, DebugTextQuotesAndEscapes) {
  // The first member is a std::string so that the case with an explicit length keeps its zero
  // byte. Printable text outside ASCII stays as it is, while control characters and the invisible
  // U+200B are escaped by code point, and a byte that is not UTF-8 is shown as a byte.
  const std::pair<std::string, const char*> cases[] = {
      {"abc", R"("abc")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"it's é 😀", R"("it's é 😀")"},
      {"\xc2\x85", R"("\u{85}")"},
      {"zero\xe2\x80\x8bwidth", R"("zero\u{200b}width")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_text(text), quoted);
}

TEST(Display, DebugStructListsItsFields) {
  EXPECT_EQ(DebugStruct("Name").field("a", 1).field("b", "x").finish(), R"(Name { a: 1, b: "x" })");
  // Without fields the braces are left out as well.
  EXPECT_EQ(DebugStruct("Empty").finish(), "Empty");
  std::optional<int> none;
  std::optional<std::string> some = "v";
  // Each field type has its own form: optionals show None or Some, a whole double keeps its .0,
  // and field_raw adds its text without quotes.
  EXPECT_EQ(DebugStruct("Opt")
                .field("none", none)
                .field("some", some)
                .field("on", true)
                .field("watts", 250.0)
                .field("list", std::vector<int>{1, 2})
                .field_raw("kind", "Trainer")
                .finish(),
            R"(Opt { none: None, some: Some("v"), on: true, watts: 250.0, list: [1, 2], kind: Trainer })");
}

// 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit, 0.12 and
// 0.38. The double nearest 0.15 lies just below the tie and gives 0.1. A negative value that
// rounds to zero keeps its sign.
TEST(Display, FixedDecimalsRoundTheExactValueTiesToEven) {
  const std::pair<std::pair<double, int>, const char*> cases[] = {
      {{12, 1}, "12.0"},   {{3.46, 1}, "3.5"}, {{0.125, 2}, "0.12"}, {{0.375, 2}, "0.38"},
      {{0.15, 1}, "0.1"},  {{2.5, 0}, "2"},    {{3.5, 0}, "4"},      {{-2.5, 0}, "-2"},
      {{1e20, 1}, "100000000000000000000.0"},  {{-0.04, 1}, "-0.0"}, {{0.1, 3}, "0.100"},
      {{std::numeric_limits<double>::quiet_NaN(), 2}, "NaN"},
      {{std::numeric_limits<double>::infinity(), 2}, "inf"},
      {{-std::numeric_limits<double>::infinity(), 0}, "-inf"},
  };
  for (const auto& [in, text] : cases) EXPECT_EQ(fixed_decimals(in.first, in.second), text) << in.first;
  // The largest double has 309 digits before the point; the point and two decimals make 312.
  EXPECT_EQ(fixed_decimals(std::numeric_limits<double>::max(), 2).size(), 312u);
}

// Rounding to whole seconds comes before the split, so 59.5 carries over to 1:00, and 62.5 gives
// 1:03, which shows that halves go up and not to even. Minutes run past 60 without an hour part,
// and negative input and NaN give 0:00.
TEST(Display, MinutesSeconds) {
  const std::pair<double, const char*> cases[] = {
      {75, "1:15"},   {5, "0:05"},   {3725, "62:05"}, {62.5, "1:03"}, {59.5, "1:00"}, {-3, "0:00"},
      {0.4, "0:00"},  {59.4, "0:59"}, {600, "10:00"},
      {std::numeric_limits<double>::quiet_NaN(), "0:00"},
      {std::numeric_limits<double>::infinity(), "307445734561825860:15"},
  };
  // Infinity ends at the largest unsigned 64-bit count of seconds: 307445734561825860 * 60 + 15 is
  // 2^64 - 1.
  for (const auto& [seconds, text] : cases) EXPECT_EQ(minutes_seconds(seconds), text) << seconds;
}

}  // namespace
}  // namespace kestrun::wire
