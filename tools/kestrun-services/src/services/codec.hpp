// The small encodings of the OAuth exchange: Base64 (standard and URL-safe),
// SHA-256, random tokens, form bodies and query strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/wire/digest.hpp"
#include "kestrun/wire/utf8.hpp"

namespace kestrun::services {

// URL-safe alphabet, no padding (JWT segments, PKCE challenges, tokens), and
// the standard one with padding (the request log's binary bodies).
using wire::base64;
using wire::base64url;

// The 32-byte digest.
std::string sha256(std::string_view bytes);
// The 16-byte digest (Content-MD5).
std::string md5(std::string_view bytes);
// Lower-case hexadecimal.
using wire::hex;
std::string hmac_sha256(std::string_view key, std::string_view bytes);

// `bytes` random bytes from OpenSSL, URL-safe Base64; throws when the
// random source fails (nothing can be issued then).
std::string random_token(std::size_t bytes);

// RFC 7636: the S256 challenge of a verifier.
std::string s256_challenge(std::string_view verifier);
// A verifier is 43 to 128 characters of A-Z a-z 0-9 - . _ ~.
bool is_pkce_verifier(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded text ("+" a space, %XX escapes), pairs
// in their order; a broken escape fails with a sentence naming it.
expected<FormPairs, std::string> decode_form(std::string_view text);
// The value of the one pair named `key`: none when absent, an error text
// when the key appears more than once.
expected<std::optional<std::string>, std::string> single_value(const FormPairs& pairs, std::string_view key);

// Encodes for a query: unreserved characters stay, everything else is %XX.
std::string form_escape(std::string_view text);

using wire::is_utf8;

}  // namespace kestrun::services
