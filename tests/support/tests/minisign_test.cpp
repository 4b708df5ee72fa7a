// The release signer: Debian's minisign checks what it signed against the
// key it signed with, and refuses it against another.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/minisign.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::testing {
namespace {

// Returns minisign's exit code, 0 for a good signature, or -1 if it has not ended after 30
// seconds, so a hang cannot pass for a match.
int verify(const std::filesystem::path& file, const std::filesystem::path& signature,
           const std::filesystem::path& pubkey) {
  auto child = ChildProcess::start({minisign_program().string(), "-V", "-q", "-p", pubkey.string(), "-m",
                                    file.string(), "-x", signature.string()});
  return child->wait(std::chrono::seconds(30)).value_or(-1);
}

TEST(Minisign, ASignedPackageVerifiesAgainstItsKeyAndNoOther) {
  TempDir dir("signed");
  const auto package = dir / "Dovozudi-0.18.0.AppImage";
  // The unnamed stream is destroyed at the end of the statement, which closes the file before
  // minisign reads it.
  std::ofstream(package, std::ios::binary) << "not really an AppImage\n";
  const std::string signature = minisign_sign(package, test_key("updates"), "Dovozudi 0.18.0");
  // The signer returns base64 of the whole signature file, but minisign -V reads the plain form,
  // so the text is decoded before it is written out.
  const std::string text = unbase64_text(signature);
  EXPECT_TRUE(text.starts_with("untrusted comment: ")) << text;
  EXPECT_NE(text.find("trusted comment: Dovozudi 0.18.0"), std::string::npos) << text;
  const auto sig = dir / "package.minisig";
  std::ofstream(sig, std::ios::binary) << text;

  EXPECT_EQ(verify(package, sig, test_pubkey("updates")), 0);
  EXPECT_NE(verify(package, sig, test_pubkey("other")), 0);
  // The signature and key that matched above stay the same; only the package grows, so the refusal
  // must come from its content.
  std::ofstream(package, std::ios::binary | std::ios::app) << "tampered";
  EXPECT_NE(verify(package, sig, test_pubkey("updates")), 0);
}

TEST(Minisign, SigningWithoutAKeyOrWithABrokenCommentFailsAloud) {
  TempDir dir("unsigned");
  const auto package = dir / "p";
  std::ofstream(package) << "x";
  // Only minisign notices the missing key, hence the runtime_error; the line break below is caught
  // before it is started.
  EXPECT_THROW(minisign_sign(package, dir / "no.key", "c"), std::runtime_error);
  EXPECT_THROW(minisign_sign(package, test_key("updates"), "two\nlines"), std::invalid_argument);
}

}  // namespace
}  // namespace kestrun::testing
