// Replays the committed fuzz seeds through the fuzz body, so the normal
// build checks what the libFuzzer target checks.
#include <gtest/gtest.h>

#include "bake_config_body.hpp"
#include "kestrun/testing/corpus.hpp"

namespace kestrun::footage_bake {
namespace {

TEST(FuzzCorpus, BakeConfig) {
  const auto files = kestrun::testing::corpus_files("bake_config");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/bake_config";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::bake_config_body(file.bytes)) << file.path;
}

}  // namespace
}  // namespace kestrun::footage_bake
