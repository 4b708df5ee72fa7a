// Replays the committed seeds of the update_manifest and update_signature
// fuzz targets, so the normal build checks what the libFuzzer targets check.
#include <gtest/gtest.h>

#include "kestrun/testing/corpus.hpp"
#include "update_manifest_body.hpp"
#include "update_signature_body.hpp"

namespace kestrun::client {
namespace {

TEST(FuzzCorpus, UpdateManifest) {
  const auto files = kestrun::testing::corpus_files("update_manifest");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/update_manifest";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::update_manifest_body(file.bytes)) << file.path;
}

TEST(FuzzCorpus, UpdateSignature) {
  const auto files = kestrun::testing::corpus_files("update_signature");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/update_signature";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::update_signature_body(file.bytes)) << file.path;
}

}  // namespace
}  // namespace kestrun::client
