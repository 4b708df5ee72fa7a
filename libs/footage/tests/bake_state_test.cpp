// The stage words of a bake in bake order, the heavy plan as the video tool
// prints it (the cases in cases/heavy_plan.jsonl) and the unit records.
#include "kestrun/footage/bake_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrun/testing/record_cases.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::footage {
namespace {

using kestrun::testing::CaseRecord;
using kestrun::testing::expect_reads;
// The wire profile handed to the record cases and to from_json_text below, so the records are read
// under the same profile in the case file and in the round trips.
constexpr auto bake_state_footage = wire::Profile::footage;

// The stage words are joined with no separator, so a single comparison covers their spelling,
// count and order. The refusals that follow show that the match is case-sensitive (`Plan` is
// unknown) and that a number is not taken as a stage's index.
TEST(BakeStage, TheSevenWordsInBakeOrder) {
  std::string written;
  for (BakeStage stage : bake_stages()) written += wire::to_json_text(stage);
  EXPECT_EQ(written, R"("plan""reconstruct""fuse""layers""privacy""encode""light")");
  expect_reads<BakeStage>({
      {R"("light")", R"("light")"},
      {R"("Plan")",
       "unknown variant `Plan`, expected one of `plan`, `reconstruct`, `fuse`, `layers`, `privacy`, `encode`, "
       "`light`"},
      {"3", "invalid type: integer `3`, expected string or map"},
  });
}

// The plan read and checked as the bake tool reads it: written back, or the
// error's text.
std::string planned(std::string_view text) {
  // A refusal comes back as its text in place of the JSON, so one expected string per case can
  // stand for either outcome.
  auto got = HeavyPlan::from_json(text);
  return got ? wire::to_json_text(*got) : got.error().text();
}

// HeavyPlan uses planned for both of its functions, so its cases go through HeavyPlan::from_json,
// while the four unit records are read directly as wire records.
constexpr CaseRecord kBakeStateRecords[] = {
    {"HeavyPlan::from_json", &planned, &planned},
    testing::case_record<WorkUnit, bake_state_footage>("WorkUnit"),
    testing::case_record<UnitProgress, bake_state_footage>("UnitProgress"),
    testing::case_record<UnitRecord, bake_state_footage>("UnitRecord"),
    testing::case_record<UnitStep, bake_state_footage>("UnitStep"),
};

constexpr const char* kBakeStateCases = "libs/footage/tests/cases/heavy_plan.jsonl";

KESTRUN_CASE_FILE_TESTS(HeavyPlanReading, HeavyPlanText, HeavyPlanTree, kBakeStateCases, kBakeStateRecords);

TEST(UnitRecord, WrittenInTheFileLayout) {
  // The wall time agrees with the two clock times: 1500000002 - 1500000000 = 2. The absent cpu_s
  // and the empty steps must leave no key in the text, neither null nor [].
  UnitRecord bare{BakeStage::fuse, "fuse sections", "local", 1.5e9, 1.5e9 + 2, 2, std::nullopt, {}};
  const std::string text = wire::to_json_text(bare, wire::Layout::file);
  EXPECT_EQ(text,
            "{\n  \"kind\": \"fuse\",\n  \"what\": \"fuse sections\",\n  \"executor\": \"local\",\n"
            "  \"start_s\": 1500000000.0,\n  \"end_s\": 1500000002.0,\n  \"wall_s\": 2.0\n}");
  // Reading back shows that the missing keys give nullopt and an empty list again, so leaving them
  // out loses nothing.
  EXPECT_EQ(wire::from_json_text<UnitRecord>(text, bake_state_footage).value(), bare);

  UnitRecord full = bare;
  full.cpu_s = 7.25;
  full.steps = {{"load", 0.5}, {"fuse", 1.5}};
  const std::string with = wire::to_json_text(full, wire::Layout::file);
  // Only the tail is compared, from wall_s on, because the fields before it are the same as in
  // bare. The whole text is printed on failure, since ends_with alone would report just false.
  EXPECT_TRUE(with.ends_with("  \"wall_s\": 2.0,\n  \"cpu_s\": 7.25,\n  \"steps\": [\n    {\n      \"step\": \"load\",\n"
                             "      \"s\": 0.5\n    },\n    {\n      \"step\": \"fuse\",\n      \"s\": 1.5\n    }\n  ]\n}"))
      << with;
  EXPECT_EQ(wire::from_json_text<UnitRecord>(with, bake_state_footage).value(), full);
}

}  // namespace
}  // namespace kestrun::footage
