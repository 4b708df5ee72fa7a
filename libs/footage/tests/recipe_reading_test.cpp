// The recipe's records read as the route editor and the recipe file hand
// them over (a tree), and its two keyframes also from text, as the camera
// track holds them. The cases are in cases/recipe_reading.jsonl.
#include <gtest/gtest.h>

#include "kestrun/footage/recipe.hpp"
#include "kestrun/testing/record_cases.hpp"

namespace kestrun::footage {
namespace {

using kestrun::testing::CaseRecord;
constexpr auto recipe_reading_footage = wire::Profile::footage;

// The recipe by its own reader, with its bare message (a tree only: its
// rows name no text route).
std::string deserialized(std::string_view json) {
  auto value = wire::parse_value(json);
  if (!value) return value.error().text();
  auto got = Recipe::deserialize_value(std::move(*value));
  return got ? wire::to_json_text(*got) : got.error().text();
}

// A recipe file's text as the owner reads it, with the owner's messages.
std::string recipe_reading_parsed(std::string_view json) {
  auto got = Recipe::parse(json);
  return got ? wire::to_json_text(*got) : got.error().text();
}

constexpr CaseRecord kRecipeReadingRecords[] = {
    {"Recipe", &deserialized, &deserialized},
    {"Recipe::parse", &recipe_reading_parsed, &recipe_reading_parsed},
    kestrun::testing::case_record<FootageSource, recipe_reading_footage>("FootageSource"),
    kestrun::testing::case_record<FootagePart, recipe_reading_footage>("FootagePart"),
    kestrun::testing::case_record<TimeRange, recipe_reading_footage>("TimeRange"),
    kestrun::testing::case_record<RoadKeyframe, recipe_reading_footage>("RoadKeyframe"),
    kestrun::testing::case_record<LightingKeyframe, recipe_reading_footage>("LightingKeyframe"),
    kestrun::testing::case_record<DrawRangeKeyframe, recipe_reading_footage>("DrawRangeKeyframe"),
    kestrun::testing::case_record<Mount, recipe_reading_footage>("Mount"),
    kestrun::testing::case_record<BottomCrop, recipe_reading_footage>("BottomCrop"),
    kestrun::testing::case_record<ProfileEdit, recipe_reading_footage>("ProfileEdit"),
    kestrun::testing::case_record<SegmentBoundary, recipe_reading_footage>("SegmentBoundary"),
    kestrun::testing::case_record<KeepSide, recipe_reading_footage>("KeepSide"),
    kestrun::testing::case_record<Projection, recipe_reading_footage>("Projection"),
    kestrun::testing::case_record<ProfileOp, recipe_reading_footage>("ProfileOp"),
};

constexpr const char* kRecipeReadingCases = "libs/footage/tests/cases/recipe_reading.jsonl";

KESTRUN_CASE_FILE_TESTS(RecipeReading, RecipeText, RecipeTree, kRecipeReadingCases, kRecipeReadingRecords);

}  // namespace
}  // namespace kestrun::footage
