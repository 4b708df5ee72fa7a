// Replays the committed fuzz seeds through the fuzz bodies, so the normal
// build checks what the libFuzzer targets check.
#include <gtest/gtest.h>

#include "bake_settings_body.hpp"
#include "bake_state_body.hpp"
#include "footage_mp4_body.hpp"
#include "footage_reports_body.hpp"
#include "recipe_edit_body.hpp"
#include "kestrun/testing/corpus.hpp"

namespace kestrun::footage {
namespace {

// Runs each stored fuzz seed through the same body function as its fuzz target, and a body that
// returns false fails with the seed's path. Every test first demands that its corpus is not empty,
// since a loop over no files would pass without checking anything.
TEST(FuzzCorpus, BakeSettings) {
  const auto files = kestrun::testing::corpus_files("bake_settings");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/bake_settings";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::bake_settings_body(file.bytes)) << file.path;
}

TEST(FuzzCorpus, BakeState) {
  const auto files = kestrun::testing::corpus_files("bake_state");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/bake_state";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::bake_state_body(file.bytes)) << file.path;
}

TEST(FuzzCorpus, FootageMp4) {
  const auto files = kestrun::testing::corpus_files("footage_mp4");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/footage_mp4";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::footage_mp4_body(file.bytes)) << file.path;
}

TEST(FuzzCorpus, FootageReports) {
  struct Target {
    const char* name;
    // The three report bodies share this signature, so one loop can serve them through a pointer.
    bool (*body)(std::span<const std::uint8_t>);
  };
  // The name picks the corpus folder and must belong to the body beside it, or seeds would run
  // through the wrong reader.
  for (const Target& t : {Target{"light_report", &fuzzing::light_report_body},
                          Target{"track_report", &fuzzing::track_report_body},
                          Target{"review_sheet", &fuzzing::review_sheet_body}}) {
    const auto files = kestrun::testing::corpus_files(t.name);
    // Not fatal, unlike in the other tests, so an empty folder for one report still lets the
    // remaining reports run.
    EXPECT_FALSE(files.empty()) << "no seeds in fuzz/corpus/" << t.name;
    for (const auto& file : files) EXPECT_TRUE(t.body(file.bytes)) << file.path;
  }
}

TEST(FuzzCorpus, RecipeEdit) {
  const auto files = kestrun::testing::corpus_files("recipe_edit");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/recipe_edit";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::recipe_edit_body(file.bytes)) << file.path;
}

}  // namespace
}  // namespace kestrun::footage
