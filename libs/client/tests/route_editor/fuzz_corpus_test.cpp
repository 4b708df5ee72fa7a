// Replays the committed seeds of the directory_replies and edit_layer fuzz
// targets, so the normal build checks what the libFuzzer targets check.
#include <gtest/gtest.h>

#include "directory_replies_body.hpp"
#include "edit_layer_body.hpp"
#include "kestrun/testing/corpus.hpp"

namespace kestrun::client {
namespace {

TEST(FuzzCorpus, DirectoryReplies) {
  const auto files = kestrun::testing::corpus_files("directory_replies");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/directory_replies";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::directory_replies_body(file.bytes)) << file.path;
}

TEST(FuzzCorpus, EditLayer) {
  const auto files = kestrun::testing::corpus_files("edit_layer");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/edit_layer";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::edit_layer_body(file.bytes)) << file.path;
}

}  // namespace
}  // namespace kestrun::client
