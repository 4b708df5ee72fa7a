// The file table: streams, lookups, and tables built from files and folders.
#include "kestrun/client/app/embedded.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "kestrun/client/app/csp.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace {

using namespace kestrun::client;
using ::testing::ElementsAre;

// Checks the stream functions and the file table built on them. compress() and decompress() are
// tested first as a pair, then BuiltTable in its three forms: from_files() compresses plain
// contents, from_stored() takes streams as they are, and table_from_folder() reads a folder from
// disk. In each form lookups go through the FileTable that table() returns, whose read() gives the
// decompressed bytes or nothing.
std::string random_bytes(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Numbered lines of code-like text that start over after 977 lines, or 19430 bytes, so it
// compresses well without being one repeated line. The final resize cuts the last line to hit the
// exact size.
std::string text_of(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) out += "const value" + std::to_string(i % 977) + " = 1;\n";
  out.resize(size);
  return out;
}

TEST(Streams, DecompressToTheExactBytes) {
  // Nothing, one byte, medium text, noise that hardly shrinks, and 3 MiB of text that shrinks a
  // lot and so needs far more room than its stored size.
  const std::vector<std::string> inputs = {"", "a", text_of(70000), random_bytes(200000, 1),
                                           text_of(3 << 20)};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.size());
    for (int quality : {1, 11}) {
      std::string stored = compress(input, quality);
      // From a small buffer that must grow, and from the stored size.
      EXPECT_EQ(decompress(stored, 0), input);
      EXPECT_EQ(decompress(stored, stored.size()), input);
    }
  }
}

TEST(Streams, BrokenStreamsGiveNothing) {
  const std::string stored = compress(text_of(50000), 11);
  EXPECT_FALSE(decompress(stored.substr(0, stored.size() / 2)).has_value());  // cut short
  EXPECT_FALSE(decompress(stored + "x").has_value());                        // stray bytes
  // No bytes at all are not a stream, whereas compress("") yields one that decompresses to an
  // empty string, as the test above shows.
  EXPECT_FALSE(decompress("").has_value());
  EXPECT_FALSE(decompress(random_bytes(1000, 7)).has_value());
  std::string flipped = stored;
  flipped[flipped.size() / 3] = static_cast<char>(flipped[flipped.size() / 3] ^ 0x55);
  auto damaged = decompress(flipped);
  // Brotli streams carry no checksum, so a flipped byte may still decode. The test accepts a
  // failure or different bytes, but not the original text.
  EXPECT_TRUE(!damaged.has_value() || *damaged != text_of(50000));
}

TEST(Streams, QualityIsLowOnlyForCompressedKinds) {
  // The extension is compared without regard to case, as /A.PNG shows. The bound below leaves the
  // exact low quality open.
  for (std::string_view path : {"/a.png", "/a.jpg", "/a.jpeg", "/a.webp", "/f.woff2", "/f.woff",
                                "/A.PNG", "/v.mp4"}) {
    EXPECT_LT(compression_quality(path), 5) << path;
  }
  // /png has no dot and so is not taken for a picture; names without an extension get full
  // quality.
  for (std::string_view path : {"/index.html", "/boot.js", "/a.css", "/b.json", "/m.glb",
                                "/flags/ng.svg", "/flags/LICENSE", "/png"}) {
    EXPECT_EQ(compression_quality(path), 11) << path;
  }
}

TEST(BuiltTable, FindsExactPathsOnly) {
  // Given out of order on purpose: the table sorts by path, which puts /a.css first and
  // /index.html last.
  auto built = BuiltTable::from_files({{"/b.js", "b"}, {"/a.css", "a"}, {"/index.html", "page"}});
  const FileTable& table = built.table();
  ASSERT_EQ(table.files.size(), 3u);
  EXPECT_EQ(table.files[0].path, "/a.css");
  EXPECT_EQ(table.files[2].path, "/index.html");
  EXPECT_NE(table.find("/b.js"), nullptr);
  // Near misses: a shortened path, no leading slash, a trailing slash, other case, and paths that
  // sort before and after all entries.
  for (std::string_view missing : {"/b", "/b.j", "b.js", "/b.js/", "/B.js", "", "/zzz"}) {
    EXPECT_EQ(table.find(missing), nullptr) << missing;
    EXPECT_FALSE(table.read(missing).has_value()) << missing;
  }
  EXPECT_EQ(table.read("/index.html"), "page");
}

TEST(BuiltTable, KeepsTheDigestListsTheBuildMakes) {
  const std::string page = "<html><script>boot()</script><script src=/main.js></script></html>";
  // Two script files feed the shared list and two HTML files make the pages. The style sheet adds
  // to neither.
  auto built = BuiltTable::from_files({{"/z.js", "z()"},
                                       {"/a/main.js", "main()"},
                                       {"/index.html", page},
                                       {"/plain.html", "<p>no scripts</p>"},
                                       {"/style.css", "p{}"}});
  const FileTable& table = built.table();
  std::vector<std::string> expected = {sha256_source("z()"), sha256_source("main()")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(std::vector<std::string>(table.script_digests.begin(), table.script_digests.end()),
            expected);
  // Only the script with a body counts; the tag with a src adds no inline digest.
  EXPECT_THAT(table.inline_script_digests("/index.html"), ElementsAre(sha256_source("boot()")));
  EXPECT_TRUE(table.inline_script_digests("/plain.html").empty());
  // An unknown page gives the same empty list as a page without scripts.
  EXPECT_TRUE(table.inline_script_digests("/missing.html").empty());
  EXPECT_EQ(table.pages.size(), 2u);
}

TEST(BuiltTable, StaysValidWhenMovedAndKeepsOneEntryPerPath) {
  // Of two entries with the same path the later one wins. These strings are short enough that
  // common libraries keep them inside the string object, so views into them would break if a move
  // relocated the strings.
  auto built = BuiltTable::from_stored({{"/x.txt", compress("old", 11)}, {"/x.txt", compress("new", 11)},
                                        {"/s.txt", std::string(40, 's')}},
                                       {"'sha256-A='"}, {{"/index.html", {"'sha256-I='"}}});
  BuiltTable moved = std::move(built);
  const FileTable& table = moved.table();
  ASSERT_EQ(table.files.size(), 2u);
  EXPECT_EQ(table.read("/x.txt"), "new");
  EXPECT_FALSE(table.read("/s.txt").has_value());  // kept as given: a broken stream
  EXPECT_THAT(table.script_digests, ElementsAre("'sha256-A='"));
  EXPECT_THAT(table.inline_script_digests("/index.html"), ElementsAre("'sha256-I='"));
}

TEST(Folders, AreListedSortedWithTablePaths) {
  kestrun::testing::TempDir dir("embedded");
  dir.write("index.html", "<p>");
  dir.write("assets/main-AbCd1234.js", "main()");
  dir.write("assets/deep/er/x.css", "x{}");
  dir.write("odd name.txt", "space");
  // An empty folder must leave no trace in the listing.
  std::filesystem::create_directories(dir / "empty");
  auto listed = list_folder(dir.path());
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  std::vector<std::string> paths;
  for (const auto& file : *listed) paths.push_back(file.path);
  EXPECT_THAT(paths, ElementsAre("/assets/deep/er/x.css", "/assets/main-AbCd1234.js",
                                 "/index.html", "/odd name.txt"));

  auto built = table_from_folder(dir.path());
  ASSERT_TRUE(built.has_value()) << built.error().text();
  EXPECT_EQ(built->table().read("/odd name.txt"), "space");
  EXPECT_THAT(built->table().script_digests, ElementsAre(sha256_source("main()")));
}

TEST(Folders, AMissingFolderOrFileIsAClearError) {
  kestrun::testing::TempDir dir("embedded");
  auto missing = table_from_folder(dir / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "front-end folder not found: " + (dir / "nope").string());

  auto file = dir.write("file.txt", "x");
  // A path that exists but is a plain file gets the same message as a missing folder.
  EXPECT_EQ(table_from_folder(file).error().text(), "front-end folder not found: " + file.string());

  auto unreadable = read_source_file(dir / "gone.txt");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().text(),
            "cannot read " + (dir / "gone.txt").string() + ": No such file or directory");
  // Reading a folder as a file has to fail with the system's reason, not return empty content.
  EXPECT_EQ(read_source_file(dir.path()).error().text(),
            "cannot read " + dir.path().string() + ": Is a directory");
}

}  // namespace
