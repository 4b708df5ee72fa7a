// The build's host tool: the blob, assembler file and index it writes, its
// cache of compressed streams, and its argument errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "kestrun/client/app/csp.hpp"
#include "kestrun/client/app/embedded.hpp"
#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrun::client;
using kestrun::testing::ChildProcess;
using kestrun::testing::TempDir;
using ::testing::HasSubstr;

// Runs the embed-web program as a child process over a small made-up front end and checks what it
// prints and leaves on disk. The fixture fills one folder with sources and sends the outputs and
// the cache to another, so a second embed() in the same test meets the results of the first. Tests
// read the written index as text, then use its offsets and sizes to cut streams out of the blob
// and decompress them, so index and blob are checked against each other and the sources. Argument
// errors are tested without the fixture, through run_tool() alone.
std::string tool() { return (kestrun::testing::bin_dir() / "embed-web").string(); }

// The status is the exit code, or -1 when waiting for the child gave none.
struct ToolRun {
  int status;
  std::string output;
};

// Takes the arguments by value because the program's own path is put in front of them. A wait
// without a status becomes -1, which no test expects, so a hanging tool fails its test.
ToolRun run_tool(std::vector<std::string> args) {
  args.insert(args.begin(), tool());
  auto child = ChildProcess::start(args);
  auto status = child->wait(std::chrono::seconds(60));
  return {status.value_or(-1), child->output()};
}

// An unreadable file turns into marker text, so a missing output shows up as a failed comparison.
std::string slurp(const fs::path& path) { return read_source_file(path).value_or("<unreadable>"); }

// One row of the index: offset and size count bytes of the compressed stream inside the blob, not
// of the source.
struct Entry {
  std::string path;
  std::size_t offset;
  std::size_t size;
};

// The entries of a written index, in the order written.
std::vector<Entry> index_entries(const std::string& index) {
  std::vector<Entry> entries;
  // Tied to the exact spelling the tool writes, such as {"/boot.js",
  // std::string_view(kestrun_web_blob + 40, 10)}. Rows in another form are skipped, which the
  // entry count in the first test would reveal. The pattern itself contains )" and so needs the
  // "re" delimiter.
  std::regex line(R"re(\{"([^"]*)", std::string_view\(kestrun_web_blob \+ (\d+), (\d+)\)\})re");
  for (std::sregex_iterator it(index.begin(), index.end(), line), end; it != end; ++it) {
    entries.push_back({(*it)[1], std::stoul((*it)[2]), std::stoul((*it)[3])});
  }
  return entries;
}

class EmbedWebTest : public ::testing::Test {
 protected:
  // Six files: a page with an inline script, two script files, a picture, a name without an
  // extension and a name with a space.
  void SetUp() override {
    dist_.write("index.html", kPage);
    dist_.write("boot.js", "boot()");
    dist_.write("assets/main-AbCd1234.js", "main()");
    dist_.write("assets/pic.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, 'p'));
    dist_.write("flags/LICENSE", "MIT");
    dist_.write("odd name.txt", "space");
  }

  ToolRun embed() {
    return run_tool({"--dist", dist_.path().string(), "--out", (out_ / "gen").string(), "--cache",
                (out_ / "cache").string()});
  }
  std::string index() { return slurp(out_ / "gen" / "web_files.cpp"); }
  // Counts only .br files. The iterator throws if the cache folder does not exist, so embed() has
  // to run first.
  std::size_t cache_entries() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(out_ / "cache")) n += e.path().extension() == ".br";
    return n;
  }

  static inline const std::string kPage = "<html><script>inline()</script></html>";
  // Two separate folders keep the outputs and the cache from being picked up as front-end files by
  // the next run.
  TempDir dist_{"embed-dist"};
  TempDir out_{"embed-out"};
};

TEST_F(EmbedWebTest, WritesEveryFileSortedWithItsStreamInTheBlob) {
  ToolRun first = embed();
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_THAT(first.output, HasSubstr("embed-web: 6 files, 6 compressed, 0 from the cache"));

  const std::string blob = slurp(out_ / "gen" / "web_files.bin");
  auto entries = index_entries(index());
  ASSERT_EQ(entries.size(), 6u);
  std::vector<std::string> paths;
  // Running sum of the sizes. Streams of 10 and 20 bytes must start at 0 and 10, and the sum of 30
  // must then equal the blob size, which rules out gaps and trailing bytes.
  std::size_t expected_offset = 0;
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.path);
    paths.push_back(entry.path);
    EXPECT_EQ(entry.offset, expected_offset);
    expected_offset += entry.size;
    auto back = decompress(blob.substr(entry.offset, entry.size));
    ASSERT_TRUE(back.has_value());
    // The leading slash is cut off because joining a folder with an absolute path would discard
    // the folder.
    EXPECT_EQ(*back, slurp(dist_.path() / entry.path.substr(1)));
  }
  EXPECT_EQ(expected_offset, blob.size());
  EXPECT_EQ(paths, (std::vector<std::string>{"/assets/main-AbCd1234.js", "/assets/pic.png", "/boot.js",
                                             "/flags/LICENSE", "/index.html", "/odd name.txt"}));
  EXPECT_THAT(index(), HasSubstr("kestrun_web_blob[" + std::to_string(blob.size()) + "]"));

  const std::string assembler = slurp(out_ / "gen" / "web_files.s");
  // Named beside it, so the file is the same in any checkout.
  EXPECT_THAT(assembler, HasSubstr(".incbin \"web_files.bin\"\n"));
  EXPECT_THAT(assembler, Not(HasSubstr(out_.path().string())));
  EXPECT_THAT(assembler, HasSubstr(".section .rodata"));
}

TEST_F(EmbedWebTest, TheIndexCarriesBothDigestLists) {
  ASSERT_EQ(embed().status, 0);
  // The list is ordered by digest text, not by path, so the expected values are sorted before
  // their positions are compared.
  std::vector<std::string> scripts = {sha256_source("boot()"), sha256_source("main()")};
  std::sort(scripts.begin(), scripts.end());
  const std::string text = index();
  auto list = text.find("kScriptDigests[] = {");
  ASSERT_NE(list, std::string::npos);
  EXPECT_LT(text.find(scripts[0], list), text.find(scripts[1], list));
  // The page's inline script goes into an array of its own, which the page row below refers to by
  // name.
  EXPECT_THAT(text, HasSubstr("constexpr std::string_view kPage0[] = {\n    \"" +
                              sha256_source("inline()") + "\",\n};"));
  EXPECT_THAT(text, HasSubstr("{\"/index.html\", kPage0}"));
}

TEST_F(EmbedWebTest, UnchangedFilesComeFromTheCacheAndOutputsStayUntouched) {
  ASSERT_EQ(embed().status, 0);
  // Times are taken before the second run; equal times afterwards show that unchanged outputs were
  // not written again.
  auto written = fs::last_write_time(out_ / "gen" / "web_files.cpp");
  auto blob_written = fs::last_write_time(out_ / "gen" / "web_files.bin");
  EXPECT_EQ(cache_entries(), 6u);

  ToolRun again = embed();
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_THAT(again.output, HasSubstr("6 files, 0 compressed, 6 from the cache"));
  EXPECT_EQ(fs::last_write_time(out_ / "gen" / "web_files.cpp"), written);
  EXPECT_EQ(fs::last_write_time(out_ / "gen" / "web_files.bin"), blob_written);
}

TEST_F(EmbedWebTest, OneChangedByteRecompressesThatFileAndChangesItsDigest) {
  ASSERT_EQ(embed().status, 0);
  const std::string before = index();
  // Same path, new content: a cache that went by path alone would report 6 streams reused instead
  // of 5.
  dist_.write("assets/main-AbCd1234.js", "main(1)");
  ToolRun again = embed();
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_THAT(again.output, HasSubstr("6 files, 1 compressed, 5 from the cache"));
  // Shows that the old digest really was there, which gives its absence in the new index a
  // meaning.
  EXPECT_THAT(before, HasSubstr(sha256_source("main()")));
  EXPECT_THAT(index(), Not(HasSubstr(sha256_source("main()"))));
  EXPECT_THAT(index(), HasSubstr(sha256_source("main(1)")));
  EXPECT_EQ(cache_entries(), 6u);  // the old stream was dropped
}

TEST_F(EmbedWebTest, ADamagedCacheEntryIsMadeAgain) {
  ASSERT_EQ(embed().status, 0);
  for (const auto& e : fs::directory_iterator(out_ / "cache")) {
    // Each entry keeps its name and loses its content. The temporary stream closes at the end of
    // the statement, so the junk is on disk before the tool starts again.
    std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "junk";
  }
  ToolRun again = embed();
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_THAT(again.output, HasSubstr("6 compressed, 0 from the cache"));
  const std::string blob = slurp(out_ / "gen" / "web_files.bin");
  for (const auto& entry : index_entries(index())) {
    EXPECT_EQ(decompress(blob.substr(entry.offset, entry.size)),
              slurp(dist_.path() / entry.path.substr(1)));
  }
}

// Wrong arguments end with status 2 and the usage text, unusable folders with status 1.
TEST(EmbedWeb, BadArgumentsAndFoldersAreClearErrors) {
  TempDir dir("embed-args");
  // This folder exists but has no index.html, which separates the last case from the one with a
  // missing folder.
  dir.write("no-page/app.js", "x");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string out = (dir / "out").string();
  // With no arguments at all only --dist is reported, so it is checked before --out. An empty
  // folder name counts the same as none.
  const std::vector<Case> cases = {
      {{}, 2, "embed-web: --dist is missing"},
      {{"--dist", "x"}, 2, "embed-web: --out is missing"},
      {{"--dist"}, 2, "embed-web: --dist needs a folder"},
      {{"--dist", ""}, 2, "embed-web: --dist needs a folder"},
      {{"--bogus"}, 2, "embed-web: unknown argument \"--bogus\""},
      {{"--dist", (dir / "none").string(), "--out", out}, 1,
       "embed-web: front-end folder not found: " + (dir / "none").string()},
      {{"--dist", (dir / "no-page").string(), "--out", out}, 1,
       "holds no index.html: build the front end first"},
  };
  for (const auto& c : cases) {
    ToolRun result = run_tool(c.args);
    SCOPED_TRACE(result.output);
    EXPECT_EQ(result.status, c.status);
    EXPECT_THAT(result.output, HasSubstr(c.message));
    if (c.status == 2) {
      EXPECT_THAT(result.output, HasSubstr("usage: embed-web --dist FOLDER"));
    }
  }
}

}  // namespace
