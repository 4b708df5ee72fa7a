// The plugin section and the updater's public key.
#include "kestrun/client/app/plugins.hpp"

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "kestrun/client/app/context.hpp"
#include "kestrun/testing/minisign.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/wire/write.hpp"

namespace {

using namespace kestrun::client;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the updater's settings in the app's configuration and the encoding of its minisign public
// key. The settings carry the key file as base64 of the entire text, comment line included, so the
// tests decode what was built and compare it byte for byte with the file on disk. The files are
// read in binary mode to keep their line ends, and a file that cannot be opened reads as an empty
// string. The remaining tests fix the endpoint's address and the reasons given for refusing a
// malformed key file.
std::string committed_key_file() {
  std::ifstream in(kestrun::testing::source_dir() / "packaging" / "dovozudi-updates.pub",
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text must be valid base64 in groups of four. EVP_DecodeBlock returns three bytes for each
// group and counts padding as zero bytes, so the padding is taken off afterwards: "QQ==" returns
// 3, less 2 leaves one byte.
std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

TEST(PluginSection, CompactTextIsTheUpdaterSettings) {
  const std::string key = "dW50cnVzdGVk";
  // Compares text, so the order of the members counts as well as their values. The key is passed
  // through as given, without a check that it is a real key, and the {{...}} placeholders stay
  // unfilled.
  EXPECT_EQ(kestrun::wire::to_json_text(plugin_section("https://downloads.example.org", key)),
            "{\"updater\":{\"endpoints\":[\"https://downloads.example.org/updates/latest.json"
            "?from={{current_version}}&target={{target}}&arch={{arch}}\"],"
            "\"pubkey\":\"dW50cnVzdGVk\",\"windows\":{\"installMode\":\"passive\"}}}");
}

std::string test_key_file() {
  std::ifstream in(kestrun::testing::test_pubkey("updates"), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The key file this build was configured with: the build folder's test key
// where KESTRUN_UPDATER_TEST_KEY is on (the presets' test builds), else
// KESTRUN_UPDATER_PUBKEY_FILE, the shipped key unless told.
std::string configured_key_file() {
  if (KESTRUN_BUILT_WITH_TEST_KEY) return test_key_file();
  // Joining with / lets an absolute KESTRUN_BUILT_PUBKEY_FILE replace the source folder, while a
  // relative one is taken from it.
  std::ifstream in(kestrun::testing::source_dir() / KESTRUN_BUILT_PUBKEY_FILE, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A test build trusts the build folder's test key, never the shipped one; a
// build without it trusts the key it was configured with.
TEST(PluginSection, TheBuiltSectionCarriesTheConfiguredKeyAndTheDownloadsOrigin) {
  auto context = generate_context(BuiltTable::from_stored({}, {}, {}).table());
  ASSERT_TRUE(context.has_value()) << context.error().text();
  const auto& plugins = context->config.plugins;
  const auto* updater = plugins.find("updater");
  // Must stop the test on a missing section, since the pointer is followed on the next line.
  ASSERT_NE(updater, nullptr);
  const std::string& pubkey = updater->find("pubkey")->as_string();
  // 152 base64 characters are 38 groups, or 112 to 114 bytes of key file depending on the padding.
  EXPECT_EQ(pubkey.size(), 152u);
  // Without this, a missing key file would read as empty and could match an equally empty built
  // key.
  ASSERT_FALSE(configured_key_file().empty());
  EXPECT_EQ(unbase64(pubkey), configured_key_file());
  // The built file is held as plain text; the base64 form appears in the plugin section.
  EXPECT_EQ(built_minisign_pubkey_file(), configured_key_file());
  if (KESTRUN_BUILT_WITH_TEST_KEY) {
    EXPECT_NE(built_minisign_pubkey_file(), committed_key_file());
  }

  const auto& endpoints = updater->find("endpoints")->as_array();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].as_string(), update_endpoint(built_downloads_origin()));
  EXPECT_THAT(std::string(built_downloads_origin()), StartsWith("https://"));
  // Comparing the whole section also catches an extra member. The expected text is joined by hand,
  // so it holds while the endpoint and key contain nothing JSON has to escape.
  EXPECT_EQ(kestrun::wire::to_json_text(plugins),
            "{\"updater\":{\"endpoints\":[\"" + update_endpoint(built_downloads_origin()) +
                "\"],\"pubkey\":\"" + pubkey + "\",\"windows\":{\"installMode\":\"passive\"}}}");
}

TEST(UpdateEndpoint, KeepsThePathAndThePlaceholdersInOrder) {
  // The slash before "updates" comes from update_endpoint, so the origin is passed without one at
  // its end.
  EXPECT_EQ(update_endpoint("https://dl.example.org"),
            "https://dl.example.org/updates/latest.json?from={{current_version}}&target={{target}}"
            "&arch={{arch}}");
}

TEST(EncodeMinisignPubkey, TakesTheWholeKeyFile) {
  auto encoded = encode_minisign_pubkey(committed_key_file());
  ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
  EXPECT_EQ(encoded->size(), 152u);
  // The round trip must give back both lines and their line ends, not just the key.
  EXPECT_EQ(unbase64(*encoded), committed_key_file());
  EXPECT_THAT(committed_key_file(), StartsWith("untrusted comment: minisign public key "));
}

TEST(EncodeMinisignPubkey, RefusesFilesOfAnotherForm) {
  // Takes everything after the first line end, including the key line's own. That makes "extra"
  // below a third line instead of a longer second one.
  const std::string key_line = committed_key_file().substr(committed_key_file().find('\n') + 1);
  struct Case {
    std::string file;
    std::string reason;
  };
  // Each case breaks one thing. A lone key line is refused for its missing comment, even though it
  // has a key's length. "RWTi" is well-formed base64 but gives 3 bytes, and 88 letters give 66,
  // where a minisign public key has 42.
  const std::vector<Case> cases = {
      {"", "expected a comment line and a key line"},
      {"RWTih5Ecw4Nr7Q2rZhKKv7liDRUsAD2PTwGPExnYj8ZVMkNPo2/t+0fp", "expected a comment line and a key line"},
      {"comment: x\n" + key_line, "the first line is not an \"untrusted comment:\" line"},
      {"untrusted comment: x\n" + key_line + "extra\n", "more than two lines"},
      {"untrusted comment: x\nnot base64!\n", "the second line is not a minisign Ed25519 public key"},
      {"untrusted comment: x\nRWTi\n", "the second line is not a minisign Ed25519 public key"},
      // A signature line (longer) in place of the key.
      {"untrusted comment: x\n" + std::string(88, 'A') + "\n",
       "the second line is not a minisign Ed25519 public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto encoded = encode_minisign_pubkey(c.file);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().text(), "invalid updater public key: " + c.reason);
  }
}

}  // namespace
