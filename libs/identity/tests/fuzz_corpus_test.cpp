// Replays the committed seeds of the signin_callback fuzz target, so the normal build
// checks what the libFuzzer target checks.
#include <gtest/gtest.h>

#include "signin_callback_body.hpp"
#include "kestrun/testing/corpus.hpp"

namespace kestrun::identity {
namespace {

TEST(FuzzCorpus, SigninCallback) {
  const auto files = kestrun::testing::corpus_files("signin_callback");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/signin_callback";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::signin_callback_body(file.bytes)) << file.path;
}

}  // namespace
}  // namespace kestrun::identity
