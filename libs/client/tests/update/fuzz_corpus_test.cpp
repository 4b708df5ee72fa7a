// Replays the committed seeds of the update_manifest fuzz target, so the
// normal build checks what the libFuzzer target checks.
#include <gtest/gtest.h>

#include "kestrun/testing/corpus.hpp"
#include "update_manifest_body.hpp"

namespace kestrun::client {
namespace {

TEST(FuzzCorpus, UpdateManifest) {
  const auto files = kestrun::testing::corpus_files("update_manifest");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/update_manifest";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::update_manifest_body(file.bytes)) << file.path;
}

}  // namespace
}  // namespace kestrun::client
