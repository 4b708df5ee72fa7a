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

// Signs `file` with the secret key `key` and `trusted_comment` (one line),
// and gives the release manifest's signature: the standard Base64 of the
// whole signature file. Throws std::runtime_error with minisign's output
// when it fails.
std::string minisign_sign(const std::filesystem::path& file, const std::filesystem::path& key,
                          std::string_view trusted_comment);

}  // namespace kestrun::testing
