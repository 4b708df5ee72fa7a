/*
 * Checks how RideProfile::from_json turns JSON text into a profile, and the error texts it gives
 * when it refuses. Small builders paste one fragment under test into otherwise plain JSON, so a
 * refusal can be traced to that fragment. Two parameterised suites cover the curvature sample
 * count and a table of refused records, and the last tests call segments_json_path and
 * RoadShape::from_in directly. Errors that pass through from_json end in a line and column, while
 * the text from RoadShape::from_in stops at the hint.
 */
#include "kestrun/sim/ride_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "fixtures.hpp"

namespace kestrun::sim {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using testing::fixture;

// Ends both the sampling error and the sample count error. It starts with a full stop because it
// closes the sentence before it, so the expected texts join it on without punctuation of their
// own.
constexpr const char* kHint =
    ". Regenerate it: `make worlds W=<id>` bakes the world and writes it, and "
    "`kestrun-edit segments <world.ksw>` writes it from a world already baked";

// A one-line file with one point and the given shape.
std::string with_shape(const std::string& shape) {
  // The shape goes last so that only the closing brace follows it. CurvatureSamples depends on
  // this when it expects the error column to equal the length of the whole text.
  return R"({"points":[[0,1,45,7,6,null]],"loops":true,"shape":)" + shape + "}";
}

// Lengths and steps are passed as text so that a test controls their spelling, such as "1" against
// "1.0". The samples are just 0, 1, 2 and so on; a count of 0 gives an empty array.
std::string curvature(const std::string& total_m, const std::string& step_m, std::size_t samples) {
  std::string list;
  for (std::size_t i = 0; i < samples; ++i) list += (i ? "," : "") + std::to_string(i);
  return R"({"curvature":{"total_m":)" + total_m + R"(,"loops":false,"step_m":)" + step_m +
         R"(,"window_m":20,"rad_per_m_x1e5":[)" + list + R"(]},"shaped":{"pad_m":0,"spans":[]}})";
}

// The point is pasted in raw, so it may be in array form, in object form or malformed.
std::string with_point(const std::string& point) {
  return R"({"points":[)" + point + R"(],"loops":false})";
}

// Name, range and the rest are valid, so only the kind or the source can be refused.
std::string with_segment(const std::string& kind, const std::string& source) {
  return R"({"points":[],"loops":false,"segments":[{"name":"s","kind":")" + kind +
         R"(","source":")" + source + R"(","from_m":0,"to_m":1}]})";
}

// Lists that are left out read as empty, but a missing shape or missing widths read as nullopt, so
// code using those two must test them first.
TEST(RideProfile, OnlyPointsAndLoopsLeavesTheRestEmpty) {
  const auto profile = RideProfile::from_json(fixture("ride_minimal.json"));
  ASSERT_TRUE(profile.has_value()) << profile.error().text();
  ASSERT_EQ(profile->points.size(), 2u);
  EXPECT_EQ(profile->points[1], (RideProfilePoint{12.5, 101, 45.0001, 7.0001, 6.5, std::nullopt}));
  EXPECT_FALSE(profile->loops);
  EXPECT_TRUE(profile->gaps.empty());
  EXPECT_EQ(profile->shape, std::nullopt);
  EXPECT_EQ(profile->widths, std::nullopt);
  EXPECT_TRUE(profile->segments.empty());
}

TEST(RideProfile, ReadsEveryRecordAndConvertsTheShape) {
  const auto profile = RideProfile::from_json(fixture("ride_full.json"));
  ASSERT_TRUE(profile.has_value()) << profile.error().text();
  EXPECT_EQ(profile->points[0].lanes, 2);
  EXPECT_EQ(profile->points[1].lanes, std::nullopt);
  EXPECT_TRUE(profile->loops);
  EXPECT_THAT(profile->gaps, ::testing::ElementsAre(RideGap{1, 1.5}));
  ASSERT_TRUE(profile->shape.has_value());
  const RoadShape& shape = *profile->shape;
  // The JSON holds integers scaled by 1e5, so 25 becomes 0.00025 rad per metre. The comparison is
  // exact, so the conversion has to give the same double as dividing by 100000.0. Four samples
  // suit the 3 m road: one per metre and one more.
  EXPECT_THAT(shape.curvature, ::testing::ElementsAre(1.0, -0.5, 0.0, 25 / 100000.0));
  EXPECT_THAT(shape.spans, ::testing::ElementsAre(RoadSpan{0, 2}, RoadSpan{2.5, 3}));
  EXPECT_EQ(shape.total_m, 3.0);
  EXPECT_EQ(shape.pad_m, 2.5);
  EXPECT_TRUE(shape.loops);
  ASSERT_TRUE(profile->widths.has_value());
  EXPECT_THAT(*profile->widths,
              ::testing::ElementsAre(RideWidth{0, 2, 8, std::uint8_t{3}, 9.5},
                                     RideWidth{2, 3, 7, std::nullopt, std::nullopt}));
  EXPECT_THAT(profile->segments,
              ::testing::ElementsAre(
                  RideSegment{"Col de Test", SegmentKind::Climb, SegmentSource::Authored, 0, 3},
                  RideSegment{"Dash", SegmentKind::Sprint, SegmentSource::Detected, 1, 2}));
}

// Records may be written as arrays in field order instead of objects with keys. Comparing whole
// profiles catches a value that lands in the wrong field.
TEST(RideProfile, ArrayFormReadsLikeTheObjectForm) {
  const auto from_array = RideProfile::from_json(fixture("ride_array_form.json"));
  ASSERT_TRUE(from_array.has_value()) << from_array.error().text();
  EXPECT_EQ(*from_array, *RideProfile::from_json(fixture("ride_minimal.json")));
}

// For these two fields null means the same as leaving the key out. That does not hold for `gaps`,
// whose null is refused in the table below.
TEST(RideProfile, NullShapeAndWidthsAreNone) {
  const auto profile = RideProfile::from_json(R"({"points":[],"loops":true,"shape":null,"widths":null})");
  ASSERT_TRUE(profile.has_value()) << profile.error().text();
  EXPECT_EQ(profile->shape, std::nullopt);
  EXPECT_EQ(profile->widths, std::nullopt);
}

TEST(RideProfile, MissingLoopsNamesTheField) {
  EXPECT_EQ(RideProfile::from_json(R"({"points":[]})").error().text(),
            "missing field `loops` at line 1 column 13");
  EXPECT_THAT(RideProfile::from_json("{\n  \"loops\": true\n}").error().text(),
              "missing field `points` at line 3 column 1");
}

TEST(RideProfile, SamplingOtherThanThisBuildReadsIsRefusedWhateverTheCount) {
  // A 2 m road needs 3 samples at a 1 m step and would have 5 at 0.5 m, while 0 fits neither. All
  // three must give the sampling error, which shows that the step is checked before the count.
  for (std::size_t samples : {0u, 3u, 5u}) {
    const auto profile = RideProfile::from_json(with_shape(curvature("2", "0.5", samples)));
    ASSERT_FALSE(profile.has_value());
    EXPECT_THAT(profile.error().text(),
                StartsWith(std::string("its road shape is sampled every 0.5 m over a 20 m window, "
                                       "and this build reads every 1 m over 20 m") +
                           kHint + " at line 1 column "));
  }
}

struct SampleCase {
  // Kept as text because it is pasted both into the JSON and into the expected message, which must
  // show the length in the same form.
  const char* total_m;
  std::size_t needed;
};

class CurvatureSamples : public ::testing::TestWithParam<SampleCase> {};

TEST_P(CurvatureSamples, NeedOnePerMetreAndOneMore) {
  const SampleCase c = GetParam();
  const auto exact = RideProfile::from_json(with_shape(curvature(c.total_m, "1", c.needed)));
  ASSERT_TRUE(exact.has_value()) << exact.error().text();
  EXPECT_EQ(exact->shape->curvature.size(), c.needed);

  // One sample too many is refused just like one too few, even on a road that needs none.
  const std::string shape = curvature(c.total_m, "1", c.needed + 1);
  const std::string text = with_shape(shape);
  const auto over = RideProfile::from_json(text);
  ASSERT_FALSE(over.has_value());
  // The read stops where the shape's value and its record end.
  EXPECT_EQ(over.error().text(), "its road shape has " + std::to_string(c.needed + 1) +
                                     " curvature samples for a " + c.total_m +
                                     " m road, which needs " + std::to_string(c.needed) + kHint +
                                     " at line 1 column " + std::to_string(text.size()));
}

// A length above zero is rounded up and one is added: 120 needs 121, 120.2 needs 122 and 0.5 needs
// 2. Zero and negative lengths need no samples at all.
INSTANTIATE_TEST_SUITE_P(Table, CurvatureSamples,
                         ::testing::Values(SampleCase{"120", 121}, SampleCase{"120.2", 122},
                                           SampleCase{"0", 0}, SampleCase{"-4", 0},
                                           SampleCase{"0.5", 2}));

// The step "1.0" is accepted as 1, so the read gets past the sampling check and fails on the
// count, one short of 121.
TEST(RideProfile, TooFewCurvatureSamplesAreRefused) {
  const auto profile = RideProfile::from_json(with_shape(curvature("120", "1.0", 120)));
  ASSERT_FALSE(profile.has_value());
  EXPECT_THAT(profile.error().text(),
              StartsWith("its road shape has 120 curvature samples for a 120 m road, which needs 121. "
                         "Regenerate it: "));
}

struct BadRecord {
  // Becomes the last part of the test's name through the lambda below the table, so it must be
  // unique and use only letters, digits and underscores.
  const char* name;
  std::string text;
  const char* message;  // the reader's message, before its position
};

class RideProfileRefusal : public ::testing::TestWithParam<BadRecord> {};

TEST_P(RideProfileRefusal, GivesTheReadersMessageWithItsPlace) {
  const BadRecord& c = GetParam();
  const auto profile = RideProfile::from_json(c.text);
  ASSERT_FALSE(profile.has_value());
  // Including " at line " in the prefix proves that nothing stands between the message and its
  // position. The regex has to match the whole text, so it also proves that nothing follows the
  // column.
  EXPECT_THAT(profile.error().text(), StartsWith(std::string(c.message) + " at line "));
  EXPECT_THAT(profile.error().text(), MatchesRegex(".* at line [0-9]+ column [0-9]+"));
}

// A whole number outside the range is an invalid value, as with 300 for u8 or 3000000000 for i32,
// while a fraction is an invalid type. In `[[], true]` the reader takes points and loops, fills in
// gaps and stops at shape, so the reported length is 3 and not 2.
INSTANTIATE_TEST_SUITE_P(
    Table, RideProfileRefusal,
    ::testing::Values(
        BadRecord{"lanes_300", with_point("[0,1,45,7,6,300]"), "invalid value: integer `300`, expected u8"},
        BadRecord{"lanes_negative", with_point("[0,1,45,7,6,-1]"),
                  "invalid value: integer `-1`, expected u8"},
        BadRecord{"lanes_fraction", with_point("[0,1,45,7,6,2.5]"),
                  "invalid type: floating point `2.5`, expected u8"},
        BadRecord{"point_short", with_point("[0,1,45,7,6]"),
                  "invalid length 5, expected struct RideProfilePoint with 6 elements"},
        BadRecord{"width_text", with_point(R"({"distance_m":0,"elevation_m":1,"lat":45,"lon":7,"width_m":"6"})"),
                  "invalid type: string \"6\", expected f64"},
        BadRecord{"kind_unknown", with_segment("hill", "detected"),
                  "unknown variant `hill`, expected `climb` or `sprint`"},
        BadRecord{"kind_capitalised", with_segment("Climb", "detected"),
                  "unknown variant `Climb`, expected `climb` or `sprint`"},
        BadRecord{"source_unknown", with_segment("sprint", "manual"),
                  "unknown variant `manual`, expected `detected` or `authored`"},
        BadRecord{"sample_fraction", with_shape(R"({"curvature":{"total_m":0,"loops":false,"step_m":1,"window_m":20,"rad_per_m_x1e5":[1.5]},"shaped":{"pad_m":0,"spans":[]}})"),
                  "invalid type: floating point `1.5`, expected i32"},
        BadRecord{"sample_too_big", with_shape(R"({"curvature":{"total_m":0,"loops":false,"step_m":1,"window_m":20,"rad_per_m_x1e5":[3000000000]},"shaped":{"pad_m":0,"spans":[]}})"),
                  "invalid value: integer `3000000000`, expected i32"},
        BadRecord{"shape_without_shaped", with_shape(R"({"curvature":{"total_m":0,"loops":false,"step_m":1,"window_m":20,"rad_per_m_x1e5":[]}})"),
                  "missing field `shaped`"},
        BadRecord{"gaps_null", R"({"points":[],"loops":true,"gaps":null})",
                  "invalid type: null, expected a sequence"},
        // `gaps` has a default and may be left off; `shape` may not.
        BadRecord{"profile_array_short", R"([[], true])",
                  "invalid length 3, expected struct RideProfile with 6 elements"},
        BadRecord{"not_an_object", R"("ride")", "invalid type: string \"ride\", expected struct RideProfile"},
        BadRecord{"truncated", R"({"points":[)", "EOF while parsing a list"},
        BadRecord{"trailing", R"({"points":[],"loops":true} x)", "trailing characters"}),
    [](const auto& info) { return std::string(info.param.name); });

// The repeated key is refused as soon as it is read: column 33 is the closing quote of the second
// `loops`, before its value.
TEST(RideProfile, KeyGivenTwiceFails) {
  EXPECT_EQ(RideProfile::from_json(R"({"points":[],"loops":true,"loops":false})").error().text(),
            "duplicate field `loops` at line 1 column 33");
}

// Unknown keys are skipped with their nested values, both in the profile and inside a point,
// before and after the known ones.
TEST(RideProfile, UnknownKeysAndNullLanesRead) {
  const auto profile = RideProfile::from_json(
      R"({"colour":{"a":[1,{"b":null}]},"points":[{"distance_m":0,"elevation_m":1,"lat":45,"lon":7,"width_m":6,"lanes":null,"kerb":true}],"loops":true,"colour2":7})");
  ASSERT_TRUE(profile.has_value()) << profile.error().text();
  EXPECT_EQ(profile->points[0].lanes, std::nullopt);
}

// With or without a trailing slash on the folder, the file lands directly inside it.
TEST(SegmentsJsonPath, JoinsTheFileNameToTheFolder) {
  EXPECT_EQ(segments_json_path("/worlds/harbour"), std::filesystem::path("/worlds/harbour/segments.json"));
  EXPECT_EQ(segments_json_path("worlds/harbour/"), std::filesystem::path("worlds/harbour/segments.json"));
}

TEST(RoadShapeFromIn, ChecksSamplingBeforeTheCount) {
  In in;
  // Both the 25 m window and the empty sample list are wrong for a 120 m road, so the text shows
  // which check runs first.
  in.curvature = {120, false, 1, 25, {}};
  const auto shape = RoadShape::from_in(in);
  ASSERT_FALSE(shape.has_value());
  EXPECT_THAT(shape.error(), StartsWith("its road shape is sampled every 1 m over a 25 m window"));
  EXPECT_THAT(shape.error(), EndsWith("from a world already baked"));
  // JSON cannot spell infinity, so this case needs a direct call. The sampling is right here, and
  // an endless road must end in the count error.
  in.curvature = {std::numeric_limits<double>::infinity(), false, 1, 20, {}};
  EXPECT_THAT(RoadShape::from_in(in).error(), HasSubstr("has 0 curvature samples for a inf m road"));
}

}  // namespace
}  // namespace kestrun::sim
