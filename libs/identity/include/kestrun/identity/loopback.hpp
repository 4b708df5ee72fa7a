// The browser sign-in: OAuth's authorization-code flow with PKCE, the
// desktop browser sent to the authorize address and a one-shot listener
// on a loopback port catching its redirect; and the hand-over of an
// address to the desktop's URL opener.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/identity/store.hpp"
#include "kestrun/identity/tokens.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/transport/http.hpp"

namespace kestrun::identity {

// What a sign-in needs of the sign-in service's settings.
struct SignInSettings {
  std::string authorize_endpoint;
  std::string token_endpoint;
  std::string client_id;
  std::string scope;
  std::vector<std::uint16_t> ports;  // tried in order for the redirect
  runtime::Duration time_limit{};    // the wait for the browser
};

// A callback the listener could not use.
struct CallbackError {
  enum class Kind : std::uint8_t { NoState, StateMismatch, Neither, Issuer };
  Kind kind = Kind::NoState;
  std::string error;                             // Issuer
  std::optional<std::string> error_description;  // Issuer; carried, not shown

  std::string text() const;
  friend bool operator==(const CallbackError&, const CallbackError&) = default;
};

// Binding the listener or waiting on it failed.
struct LoopbackError {
  enum class Kind : std::uint8_t { AllPortsInUse, TimedOut, Cancelled, Callback, Io };
  Kind kind = Kind::Io;
  std::vector<std::uint16_t> ports;       // AllPortsInUse: every one tried
  std::optional<CallbackError> callback;  // Callback
  std::string description;                // Io: the system's

  static LoopbackError io(std::string description) { return {Kind::Io, {}, std::nullopt, std::move(description)}; }

  std::string text() const;
};

// Why a sign-in ended without a kept sign-in.
struct SignInError {
  enum class Kind : std::uint8_t { Random, Loopback, Cancelled, Browser, AuthorizeUrl, Token, NoOfflineAccess, Save };
  Kind kind = Kind::Cancelled;
  std::string description;                  // Random, Browser, AuthorizeUrl
  std::optional<LoopbackError> loopback;    // Loopback
  std::optional<TokenError> token;          // Token
  std::optional<SessionStoreError> store;   // Save

  std::string text() const;
};

// ---------------------------------------------------------------- the parts

// 32 random bytes of the system's source as URL-safe Base64 without
// padding (43 characters); the source's failure as its description.
expected<std::string, std::string> new_code_verifier();
// 16 random bytes the same way (22 characters).
expected<std::string, std::string> new_oauth_state();
// The S256 challenge of a verifier: its SHA-256 digest the same way.
std::string code_challenge(std::string_view verifier);

// A listener on 127.0.0.1 and the port it holds.
struct LoopbackListener {
  asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

// The first of `ports` that binds on 127.0.0.1; AllPortsInUse with the
// whole list when none does.
expected<LoopbackListener, LoopbackError> bind_loopback(const asio::any_io_executor& executor,
                                                        std::span<const std::uint16_t> ports);

// "http://127.0.0.1:<port>/callback".
std::string redirect_uri(std::uint16_t port);

struct AuthorizeParams {
  std::string authorize_endpoint;
  std::string client_id;
  std::string redirect_uri;
  std::string scope;
  std::string state;
  std::string code_challenge;
};

// The endpoint with the authorize pairs added to its query, in their fixed
// order; the reason when the endpoint is not an absolute URL.
expected<std::string, std::string> authorize_url(const AuthorizeParams& params);

// Pairs form-encoded as the authorize query writes them: letters, digits
// and "*-._" as they are, a space as "+", every other byte escaped.
std::string form_encode(std::string_view text);

// Starts the desktop's URL opener, xdg-open found on PATH, with the address
// as its only argument (no shell), and returns at once; its end is reaped
// but not awaited. The failure is "xdg-open: " + the system's description.
expected<void, std::string> open_in_browser(const std::string& address);

// The code of a callback query that carries the expected state.
expected<std::string, CallbackError> parse_callback_query(std::string_view query, std::string_view expected_state);

// Waits on the listener for the browser's redirect, polling every 50 ms on
// the clock for the cancel flag, then the deadline; a request that is not
// the expected callback gets the failure page and the wait goes on.
// Closes the listener before it returns.
asio::awaitable<expected<std::string, LoopbackError>> catch_callback(LoopbackListener listener,
                                                                     std::string expected_state,
                                                                     runtime::Duration time_limit,
                                                                     const std::atomic<bool>& cancel,
                                                                     runtime::Clock& clock);

// The code exchanged at the token endpoint.
asio::awaitable<expected<Tokens, TokenError>> exchange_code(transport::HttpRuntime http, std::string token_endpoint,
                                                            std::string client_id, std::string redirect_uri,
                                                            std::string code, std::string verifier);

// The two pages the listener answers with, as whole HTTP responses.
std::string success_response();
std::string failure_response();

// ---------------------------------------------------------------- the whole

// Signs the rider in through the browser and saves the new sign-in
// (verified at `now`) through the store; every failure leaves the store as
// it was. Nothing of the exchange but the refresh token is kept.
asio::awaitable<expected<Wire, SignInError>> run_sign_in(transport::HttpRuntime http, SignInSettings settings,
                                                         SessionStore& store, const std::atomic<bool>& cancel,
                                                         runtime::WallTime now);

}  // namespace kestrun::identity
