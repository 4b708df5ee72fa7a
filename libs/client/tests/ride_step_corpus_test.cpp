// Replays the committed seeds of the ride-step fuzz target, so the normal
// build checks what the libFuzzer target checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "kestrun/testing/paths.hpp"
#include "ride_step_body.hpp"

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpus, RideStep) {
  const fs::path dir = kestrun::testing::source_dir() / "fuzz" / "corpus" / "ride_step";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(fuzzing::ride_step_body(data)) << entry.path();
    ++files;
  }
  EXPECT_GT(files, 0) << dir;
}

}  // namespace
}  // namespace kestrun::client
