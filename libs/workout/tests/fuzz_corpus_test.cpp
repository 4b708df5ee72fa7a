// Replays the committed seeds of the zwo fuzz target, so the normal build
// checks what the libFuzzer target checks.
#include <gtest/gtest.h>

#include "zwo_body.hpp"
#include "kestrun/testing/corpus.hpp"

namespace kestrun::workout {
namespace {

TEST(FuzzCorpus, Zwo) {
  const auto files = kestrun::testing::corpus_files("zwo");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/zwo";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::zwo_body(file.bytes)) << file.path;
}

}  // namespace
}  // namespace kestrun::workout
