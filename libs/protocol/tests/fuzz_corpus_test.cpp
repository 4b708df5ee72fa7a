// Replays the committed fuzz seeds through the fuzz bodies, so the normal
// build checks what the libFuzzer targets check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_bodies.hpp"
#include "kestrun/testing/paths.hpp"

namespace kestrun::protocol {
namespace {

namespace fs = std::filesystem;

template <class Body>
void replay(const char* name, Body body) {
  const fs::path dir = kestrun::testing::source_dir() / "fuzz" / "corpus" / name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(body(data)) << entry.path();
    ++files;
  }
  EXPECT_GT(files, 0) << dir;
}

TEST(FuzzCorpus, Frame) { replay("frame", fuzzing::frame_body); }
TEST(FuzzCorpus, Snapshot) { replay("snapshot", fuzzing::snapshot_body); }

}  // namespace
}  // namespace kestrun::protocol
