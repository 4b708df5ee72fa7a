/*
 * Trades form pairs for tokens at a token endpoint and reads what comes back. One coroutine posts
 * the pairs and sorts the outcome into tokens or a typed error; the refresh builds on it, loading
 * the kept sign-in first and saving the renewed one last, both through the blocking executor.
 * Claims come from the second dot-separated segment of the ID token, decoded from Base64 and
 * parsed as JSON, and the rider's names are worked out from those claims alone.
 */
#include "kestrun/identity/tokens.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <type_traits>

#include "kestrun/wire/utf8.hpp"
#include "kestrun/runtime/on_blocking.hpp"
#include "text.hpp"

namespace kestrun::identity {

namespace {

// Maps a symbol to 0 to 63, so 'b' is 27 and '1' is 53. Anything else gives -1, including "=", "+"
// and "/".
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// URL-safe Base64 without padding, strictly: no "=", no bits left over.
expected<std::string, std::string> decode_base64url(std::string_view text) {
  // Four symbols carry three bytes. A single symbol left over holds 6 bits, too few for a byte, so
  // a length such as 5 is refused.
  if (text.size() % 4 == 1) return unexpected(fmt::format("invalid length {}", text.size()));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int value = base64url_value(text[i]);
    if (value < 0) {
      return unexpected(fmt::format("invalid symbol {}, offset {}", static_cast<int>(static_cast<unsigned char>(text[i])), i));
    }
    // New bits enter at the low end and the oldest 8 waiting bits leave as a byte. Bits already
    // written are not cleared, which is why the byte is masked.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Two trailing symbols leave 4 bits and three leave 2, and these must be zero: "QQ" gives "A",
  // while "QR" leaves a 1 and is refused.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
    return unexpected(fmt::format("invalid last symbol {}, offset {}",
                                  static_cast<int>(static_cast<unsigned char>(text.back())), text.size() - 1));
  }
  return out;
}

}  // namespace

std::string TokenError::text() const {
  switch (kind) {
    case Kind::Transport: return "could not reach the issuer: " + description;
    case Kind::Declined: return fmt::format("the issuer refused: {} {}", status, body);
    case Kind::Shape: return "the issuer's reply was not the shape we expect: " + description;
    case Kind::Jwt: return "the id token is not a readable JWT: " + description;
  }
  return description;
}

asio::awaitable<expected<Tokens, TokenError>> post_token_request(transport::HttpRuntime http,
                                                                 std::string token_endpoint, FormPairs pairs) {
  const transport::HttpAgent agent = transport::http_agent(std::move(http), TOKEN_REQUEST_TIMEOUT, true);
  auto answer =
      co_await agent.post(std::move(token_endpoint), "application/x-www-form-urlencoded", transport::form_urlencoded(pairs));
  if (!answer) co_return unexpected(TokenError::transport(answer.error().description));
  // A refusal keeps its body only when that is UTF-8; otherwise the status alone tells what
  // happened.
  if (answer->status >= 400) {
    co_return unexpected(
        TokenError::declined(answer->status, wire::is_utf8(answer->body) ? std::move(answer->body) : std::string()));
  }
  if (!wire::is_utf8(answer->body)) co_return unexpected(TokenError::shape("the body is not UTF-8 text"));
  auto tokens = wire::from_json_text<Tokens>(answer->body);
  if (!tokens) co_return unexpected(TokenError::shape(detail::redact_quoted(tokens.error().text())));
  co_return std::move(*tokens);
}

expected<IdClaims, TokenError> decode_id_token_claims(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return unexpected(TokenError::jwt("no payload segment"));
  // Without a second dot the segment runs to the end of the token.
  const std::size_t second = token.find('.', first + 1);
  const std::string_view segment =
      token.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  auto bytes = decode_base64url(segment);
  if (!bytes) return unexpected(TokenError::jwt(bytes.error()));
  auto claims = wire::from_json_text<IdClaims>(*bytes);
  if (!claims) return unexpected(TokenError::jwt(claims.error().text()));
  return std::move(*claims);
}

std::optional<RiderNames> names_from_claims(const IdClaims& claims) {
  const std::string given(claims.given_name ? wire::trim_white_space(*claims.given_name) : std::string_view());
  const std::string family(claims.family_name ? wire::trim_white_space(*claims.family_name) : std::string_view());
  // A family name is enough by itself, and the given name is then empty. The full name is read
  // only when both parts are missing or blank.
  if (!family.empty()) return RiderNames{given, family};
  if (!given.empty()) return RiderNames{given, {}};
  if (!claims.name) return std::nullopt;
  const std::string_view name = wire::trim_white_space(*claims.name);
  if (name.empty()) return std::nullopt;
  // The name is already trimmed, so a space found here has text on both sides: "Ana Maria Silva"
  // splits into "Ana Maria" and "Silva".
  const detail::Span space = detail::last_space(name);
  if (space.begin == std::string_view::npos) return RiderNames{std::string(name), {}};
  return RiderNames{std::string(wire::trim_white_space(name.substr(0, space.begin))), std::string(name.substr(space.end))};
}

asio::awaitable<expected<Refreshed, RefreshError>> refresh_tokens(transport::HttpRuntime http, SessionStore& store,
                                                                  std::string token_endpoint, std::string client_id,
                                                                  runtime::WallTime now) {
  // Copied before `http` is moved into the token request, because the save needs the executor
  // after that.
  const asio::any_io_executor blocking = http.blocking;
  auto load = [&store] { return store.load(); };
  auto kept = co_await runtime::on_blocking(blocking, load);
  if (!kept) co_return unexpected(RefreshError{RefreshError::Kind::Store, kept.error(), std::nullopt});
  if (!kept->has_value()) co_return unexpected(RefreshError{RefreshError::Kind::NotSignedIn, std::nullopt, std::nullopt});
  const Wire& old = **kept;

  FormPairs pairs = {{"grant_type", "refresh_token"}, {"refresh_token", old.refresh_token}, {"client_id", client_id}};
  auto tokens = co_await post_token_request(std::move(http), std::move(token_endpoint), std::move(pairs));
  if (!tokens) co_return unexpected(RefreshError{RefreshError::Kind::Token, std::nullopt, tokens.error()});

  // The service may or may not rotate the refresh token; the subject
  // follows the new ID token when it can be read.
  Wire renewed{old.sub, tokens->refresh_token.value_or(old.refresh_token), now};
  if (auto claims = decode_id_token_claims(tokens->id_token)) renewed.sub = claims->sub;
  // The reference stays good across the wait, since `renewed` lives in the coroutine's frame.
  // `store` belongs to the caller and must outlive the coroutine.
  auto save = [&store, &renewed] { return store.save(renewed); };
  auto saved = co_await runtime::on_blocking(blocking, save);
  if (!saved) co_return unexpected(RefreshError{RefreshError::Kind::Save, saved.error(), std::nullopt});
  co_return Refreshed{std::move(renewed), std::move(tokens->id_token)};
}

}  // namespace kestrun::identity
