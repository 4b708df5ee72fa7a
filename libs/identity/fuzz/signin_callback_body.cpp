/*
 * Feeds each non-empty input to one of two parsers, where a rejection passes only if it explains
 * itself.
 */
#include "signin_callback_body.hpp"

#include <string_view>

#include "kestrun/identity/loopback.hpp"
#include "kestrun/identity/tokens.hpp"

namespace kestrun::identity::fuzzing {
namespace {

// The state the seeds' queries carry.
constexpr std::string_view kState = "fuzz-state";

bool callback(std::string_view query) {
  auto code = parse_callback_query(query, kState);
  return code || !code.error().text().empty();
}

bool id_token(std::string_view token) {
  auto claims = decode_id_token_claims(token);
  // Any error kind but Jwt fails the check, even with text.
  if (!claims) return claims.error().kind == TokenError::Kind::Jwt && !claims.error().text().empty();
  (void)names_from_claims(*claims);
  // Claims that yield no names still pass.
  return true;
}

}  // namespace

bool signin_callback_body(std::span<const std::uint8_t> data) {
  if (data.empty()) return true;
  // The empty check above keeps size - 1 from wrapping; one byte gives empty text.
  const std::string_view text(reinterpret_cast<const char*>(data.data()) + 1, data.size() - 1);
  return data[0] % 2 == 0 ? callback(text) : id_token(text);
}

}  // namespace kestrun::identity::fuzzing
