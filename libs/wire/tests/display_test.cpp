// Display forms of numbers, quoted text and debug records.
#include "kestrun/wire/display.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrun::wire {
namespace {

TEST(Display, PlainNumbersNeverUseAnExponent) {
  const std::pair<double, const char*> cases[] = {
      {250.0, "250"},       {0.1, "0.1"},     {-0.0, "-0"},
      {0.0, "0"},           {12.75, "12.75"}, {1e16, "10000000000000000"},
      {1.5e-7, "0.00000015"}, {1e21, "1000000000000000000000"},
      {-3.25, "-3.25"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(plain_number(v), text) << v;
  EXPECT_EQ(plain_number(0.1f), "0.1");
  EXPECT_EQ(plain_number(250), "250");
  EXPECT_EQ(plain_number(std::nan("")), "NaN");
  EXPECT_EQ(plain_number(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(Display, DebugNumbersKeepAPointOrUseAnExponent) {
  EXPECT_EQ(debug_number(1.0), "1.0");
  EXPECT_EQ(debug_number(0.1), "0.1");
  EXPECT_EQ(debug_number(0.0001), "0.0001");
  EXPECT_EQ(debug_number(0.00001), "1e-5");
  EXPECT_EQ(debug_number(1e16), "1e16");
  EXPECT_EQ(debug_number(-1.5e-7), "-1.5e-7");
  EXPECT_EQ(debug_number(-0.0), "-0.0");
  EXPECT_EQ(debug_number(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(debug_number(2.5f), "2.5");
}

TEST(Display, DebugTextQuotesAndEscapes) {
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
  EXPECT_EQ(DebugStruct("Empty").finish(), "Empty");
  std::optional<int> none;
  std::optional<std::string> some = "v";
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

}  // namespace
}  // namespace kestrun::wire
