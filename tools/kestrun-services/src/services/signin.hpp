// The sign-in service: OAuth 2.0 authorization code with PKCE (S256) and
// the refresh-token grant, answering with JWT-shaped ID tokens.
#pragma once

#include <cstdint>
#include <string>

#include "services/exchange.hpp"
#include "services/state.hpp"

namespace kestrun::services {

// The redirect URIs a client may ask for: 127.0.0.1, ports 8123 to 8125.
bool is_allowed_redirect(std::string_view uri);

// GET /oauth/authorize and POST /oauth/token; anything else is a 404.
Reply answer_signin(State& state, const Incoming& in, std::int64_t now);

struct IssuedTokens {
  std::string sub;
  std::string id_token;
  std::string refresh_token;  // empty without offline access
  std::string access_token;
  std::int64_t exp = 0;
};

// Mints the tokens of one account and remembers them.
IssuedTokens issue_tokens(State& state, const std::string& sub, std::int64_t now, std::int64_t lifetime_s,
                          bool offline);

// The ID token lifetime the token endpoint gives.
inline constexpr std::int64_t ID_TOKEN_LIFETIME_S = 3600;

}  // namespace kestrun::services
