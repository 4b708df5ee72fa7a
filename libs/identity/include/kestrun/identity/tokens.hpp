// The sign-in service's token exchange and ID tokens: the `Tokens` reply,
// the `IdClaims` inside an ID token, the rider's names from them, the form
// POST to the token endpoint and the renewal of a kept sign-in.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/identity/store.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/transport/http.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::identity {

// The token endpoint's reply.
struct Tokens {
  std::string access_token;                  // read and not used
  std::optional<std::uint64_t> expires_in;   // read and not used
  std::optional<std::string> refresh_token;  // absent when none is granted
  std::string id_token;

  static constexpr auto json =
      wire::record("Tokens", wire::field("access_token", &Tokens::access_token),
                   wire::field("expires_in", &Tokens::expires_in, wire::missing_absent),
                   wire::field("refresh_token", &Tokens::refresh_token, wire::missing_absent),
                   wire::field("id_token", &Tokens::id_token));
};

// The claims read from an ID token's payload; its signature is not checked.
struct IdClaims {
  std::string sub;
  std::optional<std::string> iss;
  std::optional<std::int64_t> exp;  // seconds since the Unix epoch
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> name;

  static constexpr auto json = wire::record(
      "IdClaims", wire::field("sub", &IdClaims::sub), wire::field("iss", &IdClaims::iss, wire::missing_absent),
      wire::field("exp", &IdClaims::exp, wire::missing_absent),
      wire::field("given_name", &IdClaims::given_name, wire::missing_absent),
      wire::field("family_name", &IdClaims::family_name, wire::missing_absent),
      wire::field("name", &IdClaims::name, wire::missing_absent));
};

// The rider's names; either may be empty, not both.
struct RiderNames {
  std::string given;
  std::string family;
  friend bool operator==(const RiderNames&, const RiderNames&) = default;
};

// A failed token exchange or an unreadable ID token.
struct TokenError {
  enum class Kind : std::uint8_t { Transport, Declined, Shape, Jwt };
  Kind kind = Kind::Transport;
  std::string description;  // Transport, Shape, Jwt
  std::uint16_t status = 0;  // Declined
  std::string body;          // Declined: the answer's body as text

  static TokenError transport(std::string d) { return {Kind::Transport, std::move(d), 0, {}}; }
  static TokenError declined(std::uint16_t s, std::string b) { return {Kind::Declined, {}, s, std::move(b)}; }
  static TokenError shape(std::string d) { return {Kind::Shape, std::move(d), 0, {}}; }
  static TokenError jwt(std::string d) { return {Kind::Jwt, std::move(d), 0, {}}; }

  // "could not reach the issuer: …", "the issuer refused: 400 …",
  // "the issuer's reply was not the shape we expect: …",
  // "the id token is not a readable JWT: …".
  std::string text() const;
};

// Why a kept sign-in could not be renewed.
struct RefreshError {
  enum class Kind : std::uint8_t { NotSignedIn, Store, Token, Save };
  Kind kind = Kind::NotSignedIn;
  std::optional<SessionStoreError> store;  // Store, Save
  std::optional<TokenError> token;         // Token
};

// The token endpoint's deadline for one exchange.
inline constexpr runtime::Duration TOKEN_REQUEST_TIMEOUT = std::chrono::seconds(30);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// POSTs the pairs, form-encoded in their order, to the token endpoint
// (https only, 30 s, no redirect followed) and reads the `Tokens` reply.
asio::awaitable<expected<Tokens, TokenError>> post_token_request(transport::HttpRuntime http,
                                                                 std::string token_endpoint, FormPairs pairs);

// The claims of a compact JWT's payload (URL-safe Base64 without padding),
// or a `Jwt` error.
expected<IdClaims, TokenError> decode_id_token_claims(std::string_view token);

// The rider's names from the claims (Unicode white space trimmed), or none.
std::optional<RiderNames> names_from_claims(const IdClaims& claims);

struct Refreshed {
  Wire wire;             // already saved through the store
  std::string id_token;  // the reply's, as it came
};

// Renews the kept sign-in at the token endpoint and saves the renewed one
// (verified at `now`). The store's calls run on the blocking executor.
asio::awaitable<expected<Refreshed, RefreshError>> refresh_tokens(transport::HttpRuntime http, SessionStore& store,
                                                                  std::string token_endpoint, std::string client_id,
                                                                  runtime::WallTime now);

}  // namespace kestrun::identity
