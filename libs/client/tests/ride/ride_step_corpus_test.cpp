// Replays the committed seeds of the ride-step fuzz target, so the normal
// build checks what the libFuzzer target checks.
#include <gtest/gtest.h>

#include "kestrun/testing/corpus.hpp"
#include "ride_step_body.hpp"

namespace kestrun::client {
namespace {

TEST(FuzzCorpus, RideStep) {
  const auto files = kestrun::testing::corpus_files("ride_step");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/ride_step";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::ride_step_body(file.bytes)) << file.path;
}

}  // namespace
}  // namespace kestrun::client
