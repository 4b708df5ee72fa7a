// Replays the committed fuzz seeds through the fuzz bodies, so the normal
// build checks what the libFuzzer targets check.
#include <gtest/gtest.h>

#include "bake_settings_body.hpp"
#include "footage_mp4_body.hpp"
#include "kestrun/testing/corpus.hpp"

namespace kestrun::footage {
namespace {

TEST(FuzzCorpus, BakeSettings) {
  const auto files = kestrun::testing::corpus_files("bake_settings");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/bake_settings";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::bake_settings_body(file.bytes)) << file.path;
}

TEST(FuzzCorpus, FootageMp4) {
  const auto files = kestrun::testing::corpus_files("footage_mp4");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/footage_mp4";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::footage_mp4_body(file.bytes)) << file.path;
}

}  // namespace
}  // namespace kestrun::footage
