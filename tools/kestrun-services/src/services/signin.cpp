/*
 * Issues authorization codes and exchanges them for signed tokens, with codes and tokens kept in
 * the shared State. answer_signin() picks the endpoint by path: authorize() checks the query,
 * stores a code with its PKCE challenge and returns it in a redirect, and token() redeems a code
 * or a refresh token through issue_tokens(). There is no login step; the account is the one named
 * by signin_sub. Nothing here takes a lock, so callers must hold the one that guards State, as
 * Services::serve() does.
 */
#include "services/signin.hpp"

#include <charconv>

#include <fmt/format.h>

#include "kestrun/wire/write.hpp"
#include "services/codec.hpp"

namespace kestrun::services {

namespace {

// A code issued at second 1000 expires at 1600: it still works at 1599 and is refused at 1600.
constexpr std::int64_t kCodeLifetimeS = 600;

// RFC 6749 5.2: {"error": code, "error_description": text}.
Reply oauth_error(int status, std::string_view code, std::string_view description) {
  wire::Value body = wire::Value::object();
  body.insert("error", wire::Value(code));
  body.insert("error_description", wire::Value(description));
  Reply reply = json_reply(status, body);
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

// Compares whole words between spaces, so "openidx" does not count as "openid". For "openid
// offline_access" and the word "offline_access", the first word ends at 6 and fails, the search
// goes on at 7, and the rest matches.
bool has_scope(std::string_view scope, std::string_view word) {
  std::size_t start = 0;
  while (start <= scope.size()) {
    const std::size_t space = scope.find(' ', start);
    if (scope.substr(start, space == scope.npos ? scope.npos : space - start) == word) return true;
    if (space == scope.npos) break;
    start = space + 1;
  }
  return false;
}

std::string jwt_segment(const wire::Value& value) { return base64url(wire::to_json_text(value)); }

Reply authorize(State& state, const Incoming& in, std::int64_t now) {
  // Every fault is answered here, never sent to the redirect: a client that
  // asks wrongly gets no code and no redirect it did not register.
  auto pairs = decode_form(in.query);
  if (!pairs) return oauth_error(400, "invalid_request", pairs.error());
  const auto get = [&](std::string_view key) -> expected<std::string, std::string> {
    auto value = single_value(*pairs, key);
    if (!value) return unexpected(value.error());
    // The outer result carries a fault in the form, the inner one says whether the key is there at
    // all. A key with an empty value is treated like a missing one.
    if (!*value || (*value)->empty()) return unexpected(fmt::format("{} is missing", key));
    return **value;
  };
  auto client_id = get("client_id");
  if (!client_id) return oauth_error(400, "invalid_request", client_id.error());
  if (*client_id != state.config.client_id) {
    return oauth_error(400, "unauthorized_client", fmt::format("client_id \"{}\" is not known here", *client_id));
  }
  auto redirect = get("redirect_uri");
  if (!redirect) return oauth_error(400, "invalid_request", redirect.error());
  if (!is_allowed_redirect(*redirect)) {
    return oauth_error(400, "invalid_request",
                       fmt::format("redirect_uri \"{}\" is not http://127.0.0.1:8123, 8124 or 8125 /callback",
                                   *redirect));
  }
  auto response_type = get("response_type");
  if (!response_type) return oauth_error(400, "invalid_request", response_type.error());
  if (*response_type != "code") {
    return oauth_error(400, "unsupported_response_type", "response_type must be \"code\"");
  }
  auto scope = get("scope");
  if (!scope) return oauth_error(400, "invalid_request", scope.error());
  if (!has_scope(*scope, "openid")) return oauth_error(400, "invalid_scope", "the scope must hold openid");
  auto method = get("code_challenge_method");
  if (!method) return oauth_error(400, "invalid_request", method.error());
  if (*method != "S256") {
    return oauth_error(400, "invalid_request",
                       fmt::format("code_challenge_method \"{}\" is not S256", *method));
  }
  auto challenge = get("code_challenge");
  if (!challenge) return oauth_error(400, "invalid_request", challenge.error());
  // An S256 challenge is a SHA-256 digest in URL-safe Base64: 43 characters.
  if (challenge->size() != 43 || !is_pkce_verifier(*challenge)) {
    return oauth_error(400, "invalid_request", "code_challenge is not an S256 challenge");
  }
  // The state is optional, so it does not go through get(), which would refuse a missing one.
  auto state_param = single_value(*pairs, "state");
  if (!state_param) return oauth_error(400, "invalid_request", state_param.error());

  const std::string code = random_token(32);
  // Ties the code to everything token() compares later. The account is fixed now: a change of
  // signin_sub before the exchange does not alter whom the tokens are for.
  state.codes[code] = AuthorizationCode{state.signin_sub, *client_id, *redirect, *challenge,
                                        has_scope(*scope, "offline_access"), now + kCodeLifetimeS};
  // The redirect has passed is_allowed_redirect() and so ends in "/callback" with no query of its
  // own, which is why "?" can be added directly.
  std::string location = *redirect + "?code=" + form_escape(code);
  // A state that was sent empty is still returned, as "&state=".
  if (*state_param) location += "&state=" + form_escape(**state_param);
  Reply reply;
  reply.status = 302;
  // An empty type makes deliver() leave out the Content-Type header, as a redirect has no body.
  reply.content_type.clear();
  reply.headers.emplace_back("Location", location);
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

Reply token_reply(const IssuedTokens& tokens) {
  wire::Value body = wire::Value::object();
  body.insert("access_token", wire::Value(tokens.access_token));
  body.insert("token_type", wire::Value("Bearer"));
  // Both callers pass this same constant to issue_tokens(); a different lifetime there would have
  // to be reported here too.
  body.insert("expires_in", wire::Value(ID_TOKEN_LIFETIME_S));
  body.insert("id_token", wire::Value(tokens.id_token));
  if (!tokens.refresh_token.empty()) body.insert("refresh_token", wire::Value(tokens.refresh_token));
  Reply reply = json_reply(200, body);
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

Reply token(State& state, const Incoming& in, std::int64_t now) {
  if (in.method != "POST") return oauth_error(405, "invalid_request", "the token endpoint takes POST");
  if (in.media_type() != "application/x-www-form-urlencoded") {
    return oauth_error(400, "invalid_request", "the token request is application/x-www-form-urlencoded");
  }
  auto pairs = decode_form(in.body);
  if (!pairs) return oauth_error(400, "invalid_request", pairs.error());
  // Only these six keys are read, and others are ignored. A missing one reads as an empty string
  // through param(), so the checks below refuse it without a separate test.
  std::map<std::string, std::string> params;
  for (const char* key : {"grant_type", "code", "redirect_uri", "client_id", "code_verifier", "refresh_token"}) {
    auto value = single_value(*pairs, key);
    if (!value) return oauth_error(400, "invalid_request", value.error());
    if (*value) params[key] = **value;
  }
  const auto param = [&](const char* key) { return params.contains(key) ? params[key] : std::string(); };
  const std::string grant = param("grant_type");
  if (param("client_id") != state.config.client_id) {
    return oauth_error(400, "invalid_client", "client_id is missing or not known here");
  }

  if (grant == "authorization_code") {
    // A code is spent by its first use, whatever that use's outcome.
    const auto found = state.codes.find(param("code"));
    if (found == state.codes.end()) return oauth_error(400, "invalid_grant", "the code is unknown or used");
    // Copied before the erase, which invalidates the iterator; the checks below still need the
    // fields.
    const AuthorizationCode code = found->second;
    state.codes.erase(found);
    if (code.expires_at <= now) return oauth_error(400, "invalid_grant", "the code has expired");
    if (code.client_id != param("client_id")) return oauth_error(400, "invalid_grant", "the code is another client's");
    if (code.redirect_uri != param("redirect_uri")) {
      return oauth_error(400, "invalid_grant", "redirect_uri differs from the authorize request's");
    }
    const std::string verifier = param("code_verifier");
    // The challenge came with the authorize request and the verifier comes only now, so hashing
    // the verifier shows that both were sent by the same client.
    if (!is_pkce_verifier(verifier) || s256_challenge(verifier) != code.challenge) {
      return oauth_error(400, "invalid_grant", "the code_verifier does not match the challenge");
    }
    return token_reply(issue_tokens(state, code.sub, now, ID_TOKEN_LIFETIME_S, code.offline));
  }
  if (grant == "refresh_token") {
    const auto found = state.refresh_tokens.find(param("refresh_token"));
    if (found == state.refresh_tokens.end() || found->second.client_id != param("client_id")) {
      return oauth_error(400, "invalid_grant", "the refresh token is not known here");
    }
    // The refresh token is kept, not rotated: the reply names the same one.
    const std::string refresh = found->first;
    // Passing false keeps issue_tokens() from minting a second refresh token; the known one is put
    // into the reply instead.
    IssuedTokens tokens = issue_tokens(state, found->second.sub, now, ID_TOKEN_LIFETIME_S, false);
    tokens.refresh_token = refresh;
    return token_reply(tokens);
  }
  if (grant.empty()) return oauth_error(400, "invalid_request", "grant_type is missing");
  return oauth_error(400, "unsupported_grant_type", fmt::format("grant_type \"{}\" is not served", grant));
}

}  // namespace

bool is_allowed_redirect(std::string_view uri) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  constexpr std::string_view suffix = "/callback";
  if (!uri.starts_with(prefix) || !uri.ends_with(suffix) || uri.size() <= prefix.size() + suffix.size()) {
    return false;
  }
  const std::string_view digits = uri.substr(prefix.size(), uri.size() - prefix.size() - suffix.size());
  unsigned port = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The number must fill the whole gap: from "8123/x" only 8123 would be read, and the end check
  // refuses it. A number too large for the type sets the error, and "08123" fails for its leading
  // zero.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.front() == '0') return false;
  return port >= 8123 && port <= 8125;
}

IssuedTokens issue_tokens(State& state, const std::string& sub, std::int64_t now, std::int64_t lifetime_s,
                          bool offline) {
  // Creates the account if the sub is new, so tokens can be issued for a sub not seen before.
  const Account& account = state.account(sub);
  IssuedTokens out;
  out.sub = sub;
  // A lifetime of zero or less gives a token whose expiry is not after its issue time, useful
  // where an expired one is wanted.
  out.exp = now + lifetime_s;
  wire::Value header = wire::Value::object();
  header.insert("alg", wire::Value("HS256"));
  header.insert("typ", wire::Value("JWT"));
  wire::Value claims = wire::Value::object();
  claims.insert("iss", wire::Value(state.config.addresses.signin));
  claims.insert("sub", wire::Value(sub));
  claims.insert("aud", wire::Value(state.config.client_id));
  claims.insert("iat", wire::Value(now));
  claims.insert("exp", wire::Value(out.exp));
  // A fresh id per token, so two tokens of one second still differ.
  claims.insert("jti", wire::Value(random_token(12)));
  // Empty names are left out of the claims, not sent as empty strings.
  if (!account.names.given_name.empty()) claims.insert("given_name", wire::Value(account.names.given_name));
  if (!account.names.family_name.empty()) claims.insert("family_name", wire::Value(account.names.family_name));
  if (!account.names.name.empty()) claims.insert("name", wire::Value(account.names.name));
  // The signature covers the encoded text, not the JSON, so the exact string signed has to be the
  // one placed in the token.
  const std::string signed_part = jwt_segment(header) + "." + jwt_segment(claims);
  out.id_token = signed_part + "." + base64url(hmac_sha256(state.signing_key, signed_part));
  out.access_token = random_token(32);
  // Stored under the full token text, which lets a token be found by an exact match.
  state.id_tokens[out.id_token] = IssuedIdToken{sub, out.exp};
  if (offline) {
    out.refresh_token = random_token(32);
    state.refresh_tokens[out.refresh_token] = IssuedRefresh{sub, state.config.client_id};
  }
  return out;
}

// Paths are compared exactly, so a trailing slash gives the 404. A known path with the wrong
// method gets a 405 instead, tested here for authorize and inside token() for the other.
Reply answer_signin(State& state, const Incoming& in, std::int64_t now) {
  if (in.path == "/oauth/authorize") {
    if (in.method != "GET") return oauth_error(405, "invalid_request", "the authorize endpoint takes GET");
    return authorize(state, in, now);
  }
  if (in.path == "/oauth/token") return token(state, in, now);
  return error_reply(404, fmt::format("the sign-in service has no {}", in.path));
}

}  // namespace kestrun::services
