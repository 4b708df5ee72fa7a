// The writer: number and string forms, layouts, and numbers that read back
// bit for bit.
#include "kestrun/wire/write.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::wire {
namespace {

// Plain notation covers magnitudes from 1e-5 up to, but not including, 1e16, and an exponent is
// used outside it: 0.00001 stays plain while 1e-6 does not. Whole numbers keep ".0", and negative
// zero keeps its sign.
TEST(Write, DoublesInTheirShortestForm) {
  const std::pair<double, const char*> cases[] = {
      {250.0, "250.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.5, "0.5"},
      {12.75, "12.75"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1000000000000000.0, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.2345e20, "1.2345e20"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {7.0, "7.0"},
      {-250.5, "-250.5"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(f64_to_json_text(value), text) << value;
}

// The bounds differ from those for doubles: 0.000001f is still plain, and 1e13f already takes an
// exponent. Digits must come from the float itself, since 0.1f widened to double would print as
// 0.10000000149011612.
TEST(Write, FloatsWithTheirOwnDigits) {
  const std::pair<float, const char*> cases[] = {
      {12.5f, "12.5"},
      {0.1f, "0.1"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e13f, "1e13"},
      {1e12f, "1000000000000.0"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e38"},
      {-0.0f, "-0.0"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(f32_to_json_text(value), text) << value;
}

// JSON has no literal for these values, so the sign of an infinity is lost as well.
TEST(Write, NotANumberAndInfinitiesAreNull) {
  EXPECT_EQ(f64_to_json_text(std::nan("")), "null");
  EXPECT_EQ(f64_to_json_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(f64_to_json_text(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(f32_to_json_text(std::nanf("")), "null");
  EXPECT_EQ(f32_to_json_text(-std::numeric_limits<float>::infinity()), "null");
}

TEST(Write, StringEscapes) {
  // The NUL case needs the count constructor, because a "\0" literal would give an empty string.
  // "\x1f" "c" is split so that the c is not read as another hex digit.
  const std::pair<std::string, const char*> cases[] = {
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b", R"("\b")"},
      {"\t", R"("\t")"},
      {"\n", R"("\n")"},
      {"\f", R"("\f")"},
      {"\r", R"("\r")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x1f", R"("\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},
      {"é€😀", "\"é€😀\""},
      {"a\tb\x1f" "c", R"("a\tb\u001fc")"},
  };
  for (const auto& [text, json] : cases) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, json);
  }
}

TEST(Write, CompactLayoutHasNoWhitespace) {
  // The keys come in as b, a and go out sorted.
  auto v = parse_value(R"( { "b" : [ 1 , 2.5 , { } , [ ] ] , "a" : null } )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_json_text(*v), R"({"a":null,"b":[1,2.5,{},[]]})");
}

TEST(Write, FileLayoutPutsAMemberPerLine) {
  // Empty containers stay on one line, 7.0 does not turn into 7, and no newline follows the last
  // brace.
  auto v = parse_value(R"({"accounts":{"rider-a":["x","y"],"rider-b":[]},"empty":{},"n":7.0})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_json_text(*v, Layout::file),
            "{\n"
            "  \"accounts\": {\n"
            "    \"rider-a\": [\n"
            "      \"x\",\n"
            "      \"y\"\n"
            "    ],\n"
            "    \"rider-b\": []\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"n\": 7.0\n"
            "}");
  EXPECT_EQ(to_json_text(Value::array(), Layout::file), "[]");
  EXPECT_EQ(to_json_text(Value(1), Layout::file), "1");
}

// Bits of random finite values, written and read back.
TEST(Write, RandomDoublesReadBackBitEqual) {
  // The fixed seed repeats the same bit patterns on every run.
  std::mt19937_64 rng(20240611);
  int checked = 0;
  for (int i = 0; i < 4000; ++i) {
    double d = std::bit_cast<double>(rng());
    // An exponent field of all ones means infinity or NaN, about 1 pattern in 2048, and those
    // would be written as null.
    if (!std::isfinite(d)) continue;
    std::string text = f64_to_json_text(d);
    auto back = from_json_text<double>(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
    // Bits are compared because == would take -0.0 and 0.0 as equal.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(d)) << text;
    ++checked;
  }
  // Values of everyday size too, where the plain form is used.
  std::uniform_real_distribution<double> everyday(-1e6, 1e6);
  // Random bits seldom reach the plain form, as only about 70 of some 2046 binary exponents fall
  // in its range.
  for (int i = 0; i < 2000; ++i) {
    double d = everyday(rng);
    auto back = from_json_text<double>(f64_to_json_text(d));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(d));
    ++checked;
  }
  // About 5998 checks are expected, so this fails if the loops skip far too many values.
  EXPECT_GT(checked, 5000);
}

TEST(Write, RandomFloatsReadBackBitEqual) {
  std::mt19937 rng(7);
  int checked = 0;
  for (int i = 0; i < 4000; ++i) {
    // The generator's result type may be wider than 32 bits, and bit_cast needs equal sizes.
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    std::string text = f32_to_json_text(f);
    auto back = from_json_text<float>(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(f)) << text;
    ++checked;
  }
  // About 1 float pattern in 256 is not finite, which leaves some 3984 checks.
  EXPECT_GT(checked, 3500);
}

TEST(Write, GenericObjectsSortKeysAtEveryLevel) {
  // The same object sits directly under a key and inside an array, so sorting must reach through
  // both.
  Value inner = Value::object({{"z", 1}, {"a", 2}});
  Value outer = Value::object({{"y", inner}, {"b", Value::array({inner})}});
  EXPECT_EQ(to_json_text(outer), R"({"b":[{"a":2,"z":1}],"y":{"a":2,"z":1}})");
}

}  // namespace
}  // namespace kestrun::wire
