// Replays the committed seeds of the catalogue_manifest fuzz target, so the
// normal build checks what the libFuzzer target checks.
#include <gtest/gtest.h>

#include "catalogue_manifest_body.hpp"
#include "kestrun/testing/corpus.hpp"

namespace kestrun::client {
namespace {

TEST(FuzzCorpus, CatalogueManifest) {
  const auto files = kestrun::testing::corpus_files("catalogue_manifest");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/catalogue_manifest";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::catalogue_manifest_body(file.bytes)) << file.path;
}

}  // namespace
}  // namespace kestrun::client
