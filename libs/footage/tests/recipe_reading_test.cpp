// The recipe's records read as the route editor and the recipe file hand
// them over (a tree), and its two keyframes also from text, as the camera
// track holds them. The cases are in cases/recipe_reading.jsonl.
#include <gtest/gtest.h>

#include "kestrun/footage/recipe.hpp"
#include "kestrun/testing/record_cases.hpp"

namespace kestrun::footage {
namespace {

using kestrun::testing::CaseRecord;
constexpr auto footage = wire::Profile::footage;

// The recipe by its own reader, with its bare message (a tree only: its
// rows name no text route).
std::string deserialized(std::string_view json) {
  auto value = wire::parse_value(json);
  if (!value) return value.error().text();
  auto got = Recipe::deserialize_value(std::move(*value));
  return got ? wire::to_json_text(*got) : got.error().text();
}

// A recipe file's text as the owner reads it, with the owner's messages.
std::string parsed(std::string_view json) {
  auto got = Recipe::parse(json);
  return got ? wire::to_json_text(*got) : got.error().text();
}

constexpr CaseRecord kRecords[] = {
    {"Recipe", &deserialized, &deserialized},
    {"Recipe::parse", &parsed, &parsed},
    testing::case_record<FootageSource, footage>("FootageSource"),
    testing::case_record<FootagePart, footage>("FootagePart"),
    testing::case_record<TimeRange, footage>("TimeRange"),
    testing::case_record<RoadKeyframe, footage>("RoadKeyframe"),
    testing::case_record<LightingKeyframe, footage>("LightingKeyframe"),
    testing::case_record<DrawRangeKeyframe, footage>("DrawRangeKeyframe"),
    testing::case_record<Mount, footage>("Mount"),
    testing::case_record<BottomCrop, footage>("BottomCrop"),
    testing::case_record<ProfileEdit, footage>("ProfileEdit"),
    testing::case_record<SegmentBoundary, footage>("SegmentBoundary"),
    testing::case_record<KeepSide, footage>("KeepSide"),
    testing::case_record<Projection, footage>("Projection"),
    testing::case_record<ProfileOp, footage>("ProfileOp"),
};

constexpr const char* kCases = "libs/footage/tests/cases/recipe_reading.jsonl";

KESTRUN_CASE_FILE_TESTS(RecipeReading, RecipeText, RecipeTree, kCases, kRecords);

}  // namespace
}  // namespace kestrun::footage
