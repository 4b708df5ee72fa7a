// The box walk's limits at their full sizes: a moov of 256 MiB and 512 MiB
// of telemetry are read whole, a byte more is refused. Sparse files keep
// the disk out of it, but the bytes still pass through memory.
#include <gtest/gtest.h>

#include <vector>

#include "footage_files.hpp"
#include "kestrun/footage_bake/footage_reading.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::footage_bake {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A telemetry moov without samples, padded by a free box to `size` bytes.
fx::Bytes moov_head_of_size(std::uint64_t size) {
  const fx::Bytes moov = telemetry_moov({}, {});
  fx::Bytes head;
  fx::put32(head, static_cast<std::uint32_t>(size));
  fx::put_text(head, "moov");
  head.insert(head.end(), moov.begin() + 8, moov.end());
  fx::put32(head, static_cast<std::uint32_t>(size - head.size()));
  fx::put_text(head, "free");
  return head;
}

TEST(FootageLimits, ReadsUpToEachLimitAndRefusesAByteMore) {
  const kestrun::testing::TempDir dir("limits");
  const fs::path path = dir / "x.mp4";

  write_sparse(path, moov_head_of_size(max_movie_box_bytes), max_movie_box_bytes);
  auto largest_moov = read_mp4_boxes(path);
  ASSERT_TRUE(largest_moov) << largest_moov.error();
  write_sparse(path, moov_head_of_size(max_movie_box_bytes + 1), max_movie_box_bytes + 1);
  EXPECT_EQ(read_mp4_boxes(path).error(), "x.mp4: its moov box is too large to be a camera's");

  std::vector<std::uint32_t> sizes(64, max_telemetry_sample_bytes);
  write_telemetry_file(path, sizes);
  auto most_telemetry = read_mp4_boxes(path);
  ASSERT_TRUE(most_telemetry) << most_telemetry.error();
  EXPECT_EQ(most_telemetry->telemetry.size(), 64u);
  most_telemetry = unexpected(std::string());

  sizes.push_back(1);
  write_telemetry_file(path, sizes);
  EXPECT_EQ(read_mp4_boxes(path).error(), "x.mp4: its telemetry is larger than a camera writes");
}

}  // namespace
}  // namespace kestrun::footage_bake
