// Replays the committed fuzz seeds through the fuzz bodies, so the normal
// build checks what the libFuzzer targets check.
#include <gtest/gtest.h>

#include "fuzz_bodies.hpp"
#include "kestrun/testing/corpus.hpp"

namespace kestrun::protocol {
namespace {

template <class Body>
void replay(const char* name, Body body) {
  const auto files = kestrun::testing::corpus_files(name);
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/" << name;
  for (const auto& file : files) EXPECT_TRUE(body(file.bytes)) << file.path;
}

TEST(FuzzCorpus, Frame) { replay("frame", fuzzing::frame_body); }
TEST(FuzzCorpus, Snapshot) { replay("snapshot", fuzzing::snapshot_body); }

}  // namespace
}  // namespace kestrun::protocol
