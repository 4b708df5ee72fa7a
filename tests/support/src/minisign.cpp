/*
 * Signs files by running the minisign program, and passes signatures and public keys on as base64
 * text of the whole minisign file. A key name leads to a .key or .pub file in the test keys
 * folder. The signer has minisign write into a temp folder, reads the result back and encodes it
 * before that folder goes; the decoder undoes the encoding.
 */
#include "kestrun/testing/minisign.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::testing {

std::filesystem::path test_key(std::string_view name) { return test_keys_dir() / (std::string(name) + ".key"); }

std::filesystem::path test_pubkey(std::string_view name) { return test_keys_dir() / (std::string(name) + ".pub"); }

std::string base64_text(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a NUL: 4 bytes
  // need 4 * ((4 + 2) / 3) + 1 = 9, while size counts only 8.
  std::vector<unsigned char> encoded(4 * ((bytes.size() + 2) / 3) + 1);
  const int size = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(size));
}

std::string unbase64_text(std::string_view text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  const int size = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()));
  // EVP_DecodeBlock counts the padding as zero bytes.
  const int padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // Malformed input makes EVP_DecodeBlock return -1, which is below any padding, so the result is
  // empty.
  if (size < padding) return {};
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(size - padding));
}

std::string test_pubkey_text(std::string_view name) {
  std::ifstream in(test_pubkey(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return base64_text(text.str());
}

std::string minisign_sign(const std::filesystem::path& file, const std::filesystem::path& key,
                          std::string_view trusted_comment, SignatureForm form) {
  if (trusted_comment.find_first_of("\r\n") != std::string_view::npos) {
    throw std::invalid_argument("a trusted comment is one line");
  }
  TempDir dir("minisign");
  const std::filesystem::path signature = dir / "release.minisig";
  std::vector<std::string> argv{minisign_program().string(), "-S", "-s", key.string(), "-m", file.string(), "-x",
                                signature.string(), "-t", std::string(trusted_comment)};
  if (form == SignatureForm::Legacy) argv.push_back("-l");
  auto child = ChildProcess::start(std::move(argv));
  const auto status = child->wait(std::chrono::seconds(30));
  if (status != 0) {
    // An empty status also differs from 0: the 30 seconds ran out, and the child is stopped before
    // its output is read.
    if (!status) child->stop();
    throw std::runtime_error("minisign could not sign " + file.string() + ":\n" + child->output());
  }
  std::ifstream in(signature, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return base64_text(text.str());
}

}  // namespace kestrun::testing
