// The edit layer's word lists and cover runs read from JSON.
#include "kestrun/sim/world.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrun/testing/record_cases.hpp"

namespace kestrun::sim {
namespace {

using kestrun::testing::expect_reads;
using kestrun::testing::expect_text_reads;

// Each pair gives an input and the text expected back, either the value written as JSON or the
// whole error message. The map form with a null reads as the same value and is written back as the
// plain word. The column is where reading stopped: in {"gravel":1} the 1 is character 11, and with
// two keys the error comes after the first null, at 14.
TEST(WorldWords, ReadExactlyAndListEveryWordWhenUnknown) {
  expect_text_reads<RoadSurface>({
      {R"("gravel")", R"("gravel")"},
      {R"({"gravel":null})", R"("gravel")"},
      {R"("Asphalt")", "unknown variant `Asphalt`, expected one of `asphalt`, `gravel`, `cobbles` at line 1 column 9"},
      {R"({"gravel":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {R"({"gravel":null,"cobbles":null})", "invalid value: map, expected map with a single key at line 1 column 14"},
  });
  // A word one letter short of a listed one is refused, so a prefix never matches.
  expect_text_reads<BuildingForm>({
      {R"("terrace")", "unknown variant `terrace`, expected one of `freestanding`, `semi`, `terraced` at line 1 column 9"},
  });
  // Here "unknown" is a listed word that reads and writes like the others, not a fallback for
  // unlisted input.
  expect_text_reads<UseClass>({
      {R"("unknown")", R"("unknown")"},
      {R"("waterworks")", R"("waterworks")"},
  });
  // A parsed layer: values of another kind, null among them.
  expect_reads<RoadSurface>({
      {"2", "invalid type: integer `2`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {R"(["asphalt"])", "invalid type: sequence, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  });
  // The optional takes null as no value before the word reader sees it, while the bare RoadSurface
  // above refuses null.
  expect_reads<std::optional<BridgeKind>>({
      {"null", "null"},
      {R"("tied_arch")", R"("tied_arch")"},
  });
}

// Positions are numbers: the word lists keep the listed order.
TEST(WorldWords, PositionsFollowTheListedOrder) {
  // Generic, so one lambda writes any of the enums; the casts below start from a bare number and
  // so test the order without reading a word.
  auto word = [](auto v) { return wire::to_json_text(v); };
  EXPECT_EQ(word(static_cast<BridgeKind>(5)), R"("deck_arch")");
  EXPECT_EQ(word(static_cast<RoofShape>(7)), R"("pyramidal")");
  EXPECT_EQ(word(static_cast<UseClass>(0)), R"("unknown")");
  EXPECT_EQ(word(static_cast<UseClass>(16)), R"("sport")");
  EXPECT_EQ(word(static_cast<UseClass>(31)), R"("waterworks")");
  EXPECT_EQ(word(static_cast<EdgeKind>(2)), R"("pitched_stone")");
  EXPECT_EQ(word(static_cast<CoverClass>(10)), R"("paved")");
  EXPECT_EQ(word(static_cast<CoverClass>(13)), R"("schist")");
  EXPECT_EQ(word(static_cast<RingKind>(2)), R"("far")");
  // The counts fix the end of each list: positions run from 0, so 32 words end at 31 and 14 words
  // at 13. A word added at the end changes no position checked above but fails here.
  EXPECT_EQ(json_words(UseClass{}).words.size(), 32u);
  EXPECT_EQ(json_words(CoverClass{}).words.size(), 14u);
}

// The edit layer arrives as a command argument, a parsed value.
TEST(CoverRun, IsExactlyTwoU32sAndAClass) {
  // 4294967295 is the largest u32 and one more is refused, not wrapped. An array that is too short
  // and one that is too long give different messages. In the text cases, column 6 is the closing
  // bracket of [0,12] and column 5 the last digit of -1.
  expect_reads<CoverRun>({
      {R"([0,12,"paved"])", R"([0,12,"paved"])"},
      {R"([4294967295,0,{"schist":null}])", R"([4294967295,0,"schist"])"},
      {R"([0,12])", "invalid length 2, expected a tuple of size 3"},
      {R"([])", "invalid length 0, expected a tuple of size 3"},
      {R"([0,12,"paved",1])", "invalid length 4, expected fewer elements in array"},
      {R"([0,1.5,"paved"])", "invalid type: floating point `1.5`, expected u32"},
      {R"([0,-1,"paved"])", "invalid value: integer `-1`, expected u32"},
      {R"([0,4294967296,"paved"])", "invalid value: integer `4294967296`, expected u32"},
      {R"([0,12,null])", "invalid type: null, expected string or map"},
      {R"([0,12,"Paved"])", "unknown variant `Paved`, expected one of `water`, `wetland`, `forest`, `scrub`, "
                            "`grass`, `farmland`, `bare`, `rock`, `snow`, `built`, `paved`, `sand`, `lawn`, "
                            "`schist`"},
      {R"({"0":1})", "invalid type: map, expected a tuple of size 3"},
  });
  // From text the same faults carry their position.
  expect_text_reads<CoverRun>({
      {R"([0,12])", "invalid length 2, expected a tuple of size 3 at line 1 column 6"},
      {R"([0,-1,"paved"])", "invalid value: integer `-1`, expected u32 at line 1 column 5"},
  });
}

}  // namespace
}  // namespace kestrun::sim
