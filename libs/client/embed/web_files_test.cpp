// The table built into the executable against the web/dist it was made
// from: every file there, byte for byte, and the script digests.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrun/client/app/web_files.hpp"
#include "kestrun/testing/paths.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun::client::web_files;

// Binary mode keeps line endings as they are on disk, which the byte comparison relies on. A file
// that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Computed here with the library's help left out.
std::string digest_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // A SHA-256 digest has 32 bytes, which Base64 turns into 44 characters. EVP_EncodeBlock adds a
  // closing NUL that its return value leaves out, so 45 bytes are written and n is 44.
  unsigned char text[64];
  int n = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n)) + "'";
}

TEST(WebFiles, HoldsEveryFileOfTheBuiltFrontEndExactly) {
  const fs::path dist = kestrun::testing::source_dir() / "web/dist";
  const auto& table = web_files();
  std::size_t count = 0;
  std::vector<std::string> scripts;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    // The table is keyed by rooted paths with forward slashes on any platform: web/dist/a/b.js is
    // looked up as /a/b.js.
    std::string path = "/" + entry.path().lexically_relative(dist).generic_string();
    SCOPED_TRACE(path);
    ++count;
    std::string bytes = slurp(entry.path());
    auto read = table.read(path);
    // Ends the test on a missing entry, because the next check dereferences the result.
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == bytes);
    if (path.ends_with(".js")) scripts.push_back(digest_source(bytes));
  }
  // Each file on disk was found in the table by now, so equal counts mean the table has no entry
  // beyond them.
  EXPECT_EQ(table.files.size(), count);
  EXPECT_NE(table.find("/index.html"), nullptr);

  // Directory iteration has no fixed order, so the digests are sorted here. The table's own are
  // compared as they stand and must already be ascending.
  std::sort(scripts.begin(), scripts.end());
  EXPECT_EQ(std::vector<std::string>(table.script_digests.begin(), table.script_digests.end()),
            scripts);
}

TEST(WebFiles, IsSortedByPathWithOneEntryEach) {
  const auto& files = web_files().files;
  for (std::size_t i = 1; i < files.size(); ++i) {
    // Strictly less, so that a repeated path fails just as one out of order does.
    EXPECT_LT(files[i - 1].path, files[i].path);
  }
  const auto& pages = web_files().pages;
  ASSERT_FALSE(pages.empty());
  for (const auto& page : pages) EXPECT_TRUE(page.path.ends_with(".html"));
}

}  // namespace
