// The committed seeds of the footage_mp4 fuzz target pass its body.
#include <gtest/gtest.h>

#include "footage_mp4_body.hpp"
#include "kestrun/testing/corpus.hpp"

TEST(FootageFuzzCorpus, SeedsPass) {
  const auto files = kestrun::testing::corpus_files("footage_mp4");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/footage_mp4";
  for (const auto& file : files) EXPECT_TRUE(kestrun::footage::fuzzing::footage_mp4_body(file.bytes)) << file.path;
}
