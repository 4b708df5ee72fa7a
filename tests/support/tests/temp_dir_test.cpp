/*
 * Checks that a temporary directory lasts as long as the object that owns it: it goes at the end
 * of the scope, and a move hands it on.
 */
#include "kestrun/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace kestrun::testing {
namespace {

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TempDir, IsRemovedWithWhatItHolds) {
  std::filesystem::path kept;
  {
    TempDir dir;
    // Copied out because the check after the block needs the path once dir is gone.
    kept = dir.path();
    auto file = dir.write("a/b/c.txt", "contents");
    EXPECT_EQ(read(file), "contents");
    // Without write permission on "a", an ordinary user cannot delete what is in it, so the
    // removal has to cope with that first.
    std::filesystem::permissions(dir / "a", std::filesystem::perms::owner_read |
                                                std::filesystem::perms::owner_exec);
    EXPECT_TRUE(std::filesystem::is_directory(kept));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempDir, EachIsItsOwnAndAMoveKeepsIt) {
  TempDir first;
  TempDir second;
  EXPECT_NE(first.path(), second.path());

  std::filesystem::path path = first.path();
  TempDir moved = std::move(first);
  EXPECT_EQ(moved.path(), path);
  EXPECT_TRUE(std::filesystem::exists(path));

  // Assigning over moved drops the directory it held, while the one from second lives on.
  moved = std::move(second);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(moved.path()));
}

}  // namespace
}  // namespace kestrun::testing
