// Replays the committed seeds of the ble_payloads fuzz target, so the normal build
// checks what the libFuzzer target checks.
#include <gtest/gtest.h>

#include "ble_payloads_body.hpp"
#include "kestrun/testing/corpus.hpp"

namespace kestrun::hardware {
namespace {

TEST(FuzzCorpus, BlePayloads) {
  const auto files = kestrun::testing::corpus_files("ble_payloads");
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/ble_payloads";
  for (const auto& file : files) EXPECT_TRUE(fuzzing::ble_payloads_body(file.bytes)) << file.path;
}

}  // namespace
}  // namespace kestrun::hardware
