// Replays the committed seeds of the state_files fuzz target, so the normal build
// checks what the libFuzzer target checks.
#include <gtest/gtest.h>

#include "state_files_body.hpp"
#include "kestrun/testing/corpus.hpp"

namespace kestrun::client {
namespace {

TEST(FuzzCorpus, StateFiles) {
  const auto files = kestrun::testing::corpus_files("state_files");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/state_files";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::state_files_body(file.bytes)) << file.path;
}

}  // namespace
}  // namespace kestrun::client
