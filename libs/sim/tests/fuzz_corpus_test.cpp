// Replays the committed seeds of the route_files fuzz target, so the normal build
// checks what the libFuzzer target checks.
#include <gtest/gtest.h>

#include "route_files_body.hpp"
#include "kestrun/testing/corpus.hpp"

namespace kestrun::sim {
namespace {

TEST(FuzzCorpus, RouteFiles) {
  const auto files = kestrun::testing::corpus_files("route_files");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/route_files";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::route_files_body(file.bytes)) << file.path;
}

}  // namespace
}  // namespace kestrun::sim
