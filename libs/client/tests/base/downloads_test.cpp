// The Downloads folder and its fallbacks, file stems, and the export write.
#include "kestrun/client/base/downloads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client {
namespace {

// Binary mode keeps the bytes exactly as written. A path that cannot be opened reads as an empty
// string, so a comparison with non-empty text fails instead of crashing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The three variables as a test sets them, put back after.
class Variables {
 public:
  Variables() {
    for (const char* name : {"HOME", "USERPROFILE", "TMPDIR"}) {
      const char* value = std::getenv(name);
      // The value is copied into a string because a later setenv may invalidate the pointer getenv
      // gave. A variable that was unset is kept as nullopt, so the destructor unsets it rather
      // than leaving it empty.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~Variables() {
    for (const auto& [name, value] : saved_) set(name.c_str(), value);
  }
  static void set(const char* name, const std::optional<std::filesystem::path>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(FileStemSlug, KeepsAsciiWordCharactersAndHyphensTheRest) {
  struct Case {
    std::string_view name, fallback, stem;
  };
  // Each character outside the kept set becomes one hyphen, counted by character and not by byte:
  // the three non-ASCII characters between a and b give "a---b". Hyphens at either end are then
  // trimmed, so "--a_b-C--" gives "a_b-C", and a name with nothing left takes the fallback.
  const std::vector<Case> cases = {
      {"Morning Ride #3", "ride", "Morning-Ride--3"},
      {"Ümlaut", "ride", "mlaut"},
      {"¡¿ !", "ride", "ride"},
      {"", "device-report", "device-report"},
      {"--a_b-C--", "ride", "a_b-C"},
      {"Zü", "ride", "Z"},
      {"aü€😀b", "ride", "a---b"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_stem_slug(c.name, c.fallback), c.stem) << c.name;
}

TEST(DownloadsDir, FallsBackFromHomeToUserprofileToTheTemporaryFolder) {
  Variables variables;
  testing::TempDir dir("downloads");
  std::filesystem::create_directories(dir / "home" / "Downloads");
  std::filesystem::create_directories(dir / "profile" / "Downloads");
  std::filesystem::create_directories(dir / "plain");
  dir.write("file/Downloads", "");

  Variables::set("HOME", dir / "home");
  EXPECT_EQ(downloads_dir(), dir / "home" / "Downloads");
  // This home exists but has no Downloads folder in it, so the search moves on to USERPROFILE.
  Variables::set("HOME", dir / "plain");
  Variables::set("USERPROFILE", dir / "profile");
  EXPECT_EQ(downloads_dir(), dir / "profile" / "Downloads");
  Variables::set("HOME", std::nullopt);
  Variables::set("USERPROFILE", dir / "file");  // Downloads is a file there
  Variables::set("TMPDIR", dir / "plain");
  // The temporary folder is answered as it stands, with no Downloads added to it.
  EXPECT_EQ(downloads_dir(), dir / "plain");
  Variables::set("TMPDIR", std::nullopt);
  EXPECT_EQ(downloads_dir(), std::filesystem::path("/tmp"));
}

TEST(SaveExportFile, ReplacesTheFileWholeAndLeavesNothingBehindOnFailure) {
  testing::TempDir dir("export");
  auto saved = save_export_file(dir.path(), "a.json", "first");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, dir / "a.json");
  // The second text is saved over the first under the same name, so an existing file is no reason
  // to refuse.
  ASSERT_TRUE(save_export_file(dir.path(), "a.json", "second, longer"));
  EXPECT_EQ(read_file(dir / "a.json"), "second, longer");

  // A link planted at the name is replaced, never written through.
  const auto victim = dir.write("victim", "keep me");
  std::filesystem::create_symlink(victim, dir / "b.json");
  ASSERT_TRUE(save_export_file(dir.path(), "b.json", "mine"));
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "b.json"));

  // Each step of the write is made to fail in turn. Whichever one fails, the caller gets the same
  // message with the target's full path, and a.json still holds the text of the last good save.
  for (auto call : {wire::FaultyFileOps::Call::Write, wire::FaultyFileOps::Call::Fsync,
                    wire::FaultyFileOps::Call::Rename}) {
    wire::FaultyFileOps ops;
    ops.fail = call;
    auto failed = save_export_file(dir.path(), "a.json", "third", ops);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "could not save " + (dir / "a.json").string() + ": Input/output error");
    EXPECT_EQ(read_file(dir / "a.json"), "second, longer");
  }
  // The listing is taken after the three failed saves, so a temporary file left by any of them
  // would show up as an extra name.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("a.json", "b.json", "victim"));

  // A missing folder is reported and not created on the rider's behalf.
  auto missing = save_export_file(dir / "gone", "a.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not save " + (dir / "gone" / "a.json").string() + ": No such file or directory");
}

}  // namespace
}  // namespace kestrun::client
