// Replays the committed fuzz seeds through the fuzz body, so the normal
// build checks what the libFuzzer target checks.
#include <gtest/gtest.h>

#include "json_reader_body.hpp"
#include "kestrun/testing/corpus.hpp"

namespace kestrun::wire {
namespace {

TEST(FuzzCorpus, JsonReader) {
  const auto files = kestrun::testing::corpus_files("json_reader");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/json_reader";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::json_reader_body(file.bytes)) << file.path;
}

}  // namespace
}  // namespace kestrun::wire
