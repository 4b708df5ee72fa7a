// The reading rules every footage document shares, on made-up records: the
// cases in cases/reading_rules.jsonl run by both routes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "kestrun/testing/record_cases.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::footage {
namespace {

using kestrun::testing::CaseRecord;
// Passed to every case record and to the direct reads below. Left out, a read follows the general
// rules, which treat nesting in skipped values differently, as the nesting test shows.
constexpr auto reading_rules_footage = wire::Profile::footage;

// A strict record of two keys, a lenient one, a strict one of three.
struct Span {
  double from_s = 0;
  double to_s = 0;
  static constexpr auto json = wire::record("Span",                             //
                                            wire::field("from_s", &Span::from_s),  //
                                            wire::field("to_s", &Span::to_s))
                                   .deny_unknown();
};
// Same keys and types as Span but without `deny_unknown`, so the two differ only in what an
// unknown key does: an error there, skipped here.
struct Loose {
  double from_s = 0;
  double to_s = 0;
  static constexpr auto json = wire::record("Loose",                              //
                                            wire::field("from_s", &Loose::from_s),  //
                                            wire::field("to_s", &Loose::to_s));
};
struct Keyframe {
  double at_s = 0;
  double centre_offset_m = 0;
  double width_m = 0;
  static constexpr auto json = wire::record("Keyframe",                                              //
                                            wire::field("at_s", &Keyframe::at_s),                    //
                                            wire::field("centre_offset_m", &Keyframe::centre_offset_m),
                                            wire::field("width_m", &Keyframe::width_m))
                                   .deny_unknown();
};

// The number kinds, each with a default, and a fixed list of two numbers.
struct Counts {
  // Three unsigned widths, so that one number can fit one field and be out of range for another:
  // 70000 fits `count` but not `small`, which ends at 65535.
  std::uint32_t count = 0;
  std::uint16_t small = 0;
  std::uint64_t big = 0;
  double x = 0;
  std::optional<std::array<double, 2>> xy;
  // A missing number keeps its default of 0. `xy` has no default value to fall back on: a missing
  // key reads as absent, and an absent one is left out when written.
  static constexpr auto json = wire::record("Counts",                                           //
                                            wire::field("count", &Counts::count, wire::defaulted),  //
                                            wire::field("small", &Counts::small, wire::defaulted),  //
                                            wire::field("big", &Counts::big, wire::defaulted),      //
                                            wire::field("x", &Counts::x, wire::defaulted),          //
                                            wire::field("xy", &Counts::xy, wire::omit_absent, wire::missing_absent));
};

// A name from a list.
enum class Side : std::uint8_t { left, right };
// The words follow the order of the enumerators, so the two lists must change together. The
// argument has no name because only its type matters, to pick this overload.
constexpr auto json_words(Side) { return wire::words("Side", "left", "right"); }
struct Sided {
  Side side = Side::left;
  static constexpr auto json = wire::record("Sided", wire::field("side", &Sided::side)).deny_unknown();
};

// A union tagged "kind": a variant with a body, one without.
struct Box {
  std::uint32_t w = 0;
  static constexpr auto json = wire::record("Shape::Box", wire::field("w", &Box::w)).deny_unknown();
};
// It has no body and so no record of its own; the tag alone says all there is to say.
struct Dot {};
struct Shape : std::variant<Box, Dot> {
  using variant::variant;
  // Tags pair with the variant's alternatives by position, "box" with Box and "dot" with Dot.
  // Reordering one list without the other would read a body as the wrong type.
  static constexpr auto json = wire::internally_tagged("Shape", "kind", "box", "dot");
};
// Here the union sits under its own key, as in {"shape": {"kind": "box", "w": 2}, "n": 1}. In
// Placed the same keys lie beside `n`: {"n": 1, "kind": "box", "w": 2}.
struct Holder {
  Shape shape;
  std::uint32_t n = 0;
  static constexpr auto json = wire::record("Holder",                             //
                                            wire::field("shape", &Holder::shape),  //
                                            wire::field("n", &Holder::n));
};

// A record that takes in the union's keys.
struct Placed {
  std::uint32_t n = 0;
  Shape shape;
  static constexpr auto json = wire::record("Placed",                         //
                                            wire::field("n", &Placed::n),      //
                                            wire::flatten(&Placed::shape));
};

// A name in a union's buffered body.
struct Turn {
  Side side = Side::left;
  static constexpr auto json = wire::record("Marker::Turn", wire::field("side", &Turn::side));
};
struct Marker : std::variant<Turn> {
  using variant::variant;
  // The tag key is "is" here and "kind" in Shape, so the key is each union's own choice. An
  // example is {"is": "turn", "side": "left"}.
  static constexpr auto json = wire::internally_tagged("Marker", "is", "turn");
};

// Tried in order.
struct Either : std::variant<Span, std::string> {
  using variant::variant;
  // With no tag, the shape of the input decides. Span comes first and is strict, so an object with
  // an extra key does not fit it, and it is no string either.
  static constexpr auto json = wire::untagged("Either");
};

// Each entry ties a type to the name it goes by and fixes the footage profile. Value is there for
// JSON that is read without any record.
constexpr CaseRecord kReadingRulesRecords[] = {
    kestrun::testing::case_record<Span, reading_rules_footage>("Span"),
    kestrun::testing::case_record<Loose, reading_rules_footage>("Loose"),
    kestrun::testing::case_record<Keyframe, reading_rules_footage>("Keyframe"),
    kestrun::testing::case_record<Counts, reading_rules_footage>("Counts"),
    kestrun::testing::case_record<Side, reading_rules_footage>("Side"),
    kestrun::testing::case_record<Sided, reading_rules_footage>("Sided"),
    kestrun::testing::case_record<Shape, reading_rules_footage>("Shape"),
    kestrun::testing::case_record<Holder, reading_rules_footage>("Holder"),
    kestrun::testing::case_record<Placed, reading_rules_footage>("Placed"),
    kestrun::testing::case_record<Marker, reading_rules_footage>("Marker"),
    kestrun::testing::case_record<Either, reading_rules_footage>("Either"),
    kestrun::testing::case_record<wire::Value, reading_rules_footage>("Value"),
};

constexpr const char* kReadingRulesCases = "libs/footage/tests/cases/reading_rules.jsonl";

// Runs the one case file twice, as TextRoute and as TreeRoute, with the same records, so both ways
// of reading are held to the same expectations.
KESTRUN_CASE_FILE_TESTS(ReadingRules, TextRoute, TreeRoute, kReadingRulesCases, kReadingRulesRecords);

// Nesting the case file cannot hold in a line.
std::string reading_rules_nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ReadingRules, ASkippedValueCountsNoLevels) {
  const std::string deep = reading_rules_nested(1'000'000);
  // Loose has no "deep" key, so the value is skipped. `to_s` is placed after it on purpose:
  // reading 2 there shows that the skip ended at the right bracket.
  const std::string doc = R"({"from_s": 1, "deep": )" + deep + R"(, "to_s": 2})";
  auto read = wire::from_json_text<Loose>(doc, reading_rules_footage);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->to_s, 2.0);
  // Broken inside, it still fails as the syntax says.
  auto broken = wire::from_json_text<Loose>(R"({"deep": [[1, {"a" 2}]]})", reading_rules_footage);
  // Skipping still checks the syntax. Column 20 is the 2 that stands where the colon after "a"
  // belongs.
  EXPECT_EQ(broken.error().text(), "expected `:` at line 1 column 20");
  // Read as a value, the same nesting ends at the 128th level; so does a
  // skip under the general rules.
  EXPECT_EQ(wire::from_json_text<wire::Value>(deep, reading_rules_footage).error().text(),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(wire::parse_value(deep).error().text(), "recursion limit exceeded at line 1 column 128");
  // Without the footage profile the skipped value does count. The brackets start at column 23 and
  // the object around them is the first level, so the 127th bracket, at 22 + 127 = 149, opens the
  // 128th level.
  EXPECT_EQ(wire::from_json_text<Loose>(doc).error().text(), "recursion limit exceeded at line 1 column 149");
}

TEST(ReadingRules, TheLevelsOfADocument) {
  // The deepest nesting that is still read is 127 levels, under the footage profile and the
  // general rules alike. One more fails at the bracket that opens the 128th.
  EXPECT_TRUE(wire::from_json_text<wire::Value>(reading_rules_nested(127), reading_rules_footage).has_value());
  EXPECT_TRUE(wire::parse_value(reading_rules_nested(127)).has_value());
  EXPECT_EQ(wire::from_json_text<wire::Value>(reading_rules_nested(128), reading_rules_footage).error().text(),
            "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace kestrun::footage
