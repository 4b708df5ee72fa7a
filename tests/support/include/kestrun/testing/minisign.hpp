// The one signer of test releases: Debian's minisign with a key of the
// build folder's test-keys/, so that nothing of the program under test
// vouches for its own signatures.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrun::testing {

// A test key by name ("updates" or "other"): its secret half.
std::filesystem::path test_key(std::string_view name);
// Its public half.
std::filesystem::path test_pubkey(std::string_view name);

// The public half as the updater section's `pubkey` carries it: the
// standard Base64 of the whole key file.
std::string test_pubkey_text(std::string_view name);

// How minisign signs: over the file's BLAKE2b-512 ("ED", its default) or
// over the file itself ("Ed", `-l`).
enum class SignatureForm { Prehashed, Legacy };

// Signs `file` with the secret key `key` and `trusted_comment` (one line),
// and gives the release manifest's signature: the standard Base64 of the
// whole signature file. Throws std::runtime_error with minisign's output
// when it fails.
std::string minisign_sign(const std::filesystem::path& file, const std::filesystem::path& key,
                          std::string_view trusted_comment, SignatureForm form = SignatureForm::Prehashed);

// The standard Base64 of `bytes` and back (no check: test data only).
std::string base64_text(std::string_view bytes);
std::string unbase64_text(std::string_view text);

}  // namespace kestrun::testing
