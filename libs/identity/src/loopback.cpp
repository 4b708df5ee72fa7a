/*
 * Signs a user in through the system browser, using an OAuth authorization code with PKCE and a
 * listener on 127.0.0.1. run_sign_in sets the order: make the verifier and state, bind a port,
 * build the authorize url, open the browser, wait for the callback, trade the code for tokens and
 * save the session. The port must be bound before the url is built, since the redirect address
 * names it. The state ties the callback to this attempt, and the verifier does the same for the
 * code exchange. A failed step ends the sign-in with a SignInError, and nothing is stored before
 * the last step.
 */
#include "kestrun/identity/loopback.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "kestrun/runtime/file_io.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/process.hpp"
#include "kestrun/wire/utf8.hpp"
#include "kestrun/wire/digest.hpp"
#include "text.hpp"

namespace kestrun::identity {

namespace {

constexpr std::string_view kTarget = "kestrun_identity::loopback";
// The wait for a connection is a poll, so a cancel or the deadline may be noticed about this much
// late.
constexpr auto kPoll = std::chrono::milliseconds(50);
// Connections are answered one at a time, so one that sends nothing would hold up the real
// callback; this bounds how long it can.
constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr std::size_t kRequestLimit = 8192;

constexpr std::string_view kPageStyle = "font:16px system-ui;text-align:center;padding:4rem";

// The first part ends in "style=" and the third begins with ">". The quotes are added here because
// the style holds spaces, and an unquoted attribute would end at the first one.
std::string page(std::string_view first, std::string_view third) {
  return fmt::format("{}\"{}\"{}", first, kPageStyle, third);
}

// Content-Length counts bytes, which is what size() gives, so the body may hold any UTF-8 text.
// Connection: close fits catch_callback, which answers one request per socket and then closes it.
std::string response(std::string_view status, const std::string& body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
}

// `bytes` counts the random bytes before encoding; base64url makes four characters of every three.
// When the random source fails, the caller gets its error and no text.
expected<std::string, std::string> random_text(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (auto filled = runtime::fill_random(raw); !filled) {
    return unexpected("the system's random source failed: " +
                      std::error_code(filled.error().value(), std::generic_category()).message());
  }
  return wire::base64url(raw);
}

// The bytes that form encoding leaves as they are. "*" is among them and "~" is not, so
// form_encode writes "~" as "%7E".
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

// Takes either case and gives 0 to 15, or -1 for anything else. form_decode relies on the -1 to
// tell an escape from a stray "%".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space and "%XX" a byte; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the byte "/". The decoded byte is not looked at again, so
      // "%252F" becomes "%2F" and goes no further.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Takes the part before the colon: a letter, then letters, digits, "+", "-" or ".". "https"
// passes; "1a" and an empty text do not.
bool is_scheme(std::string_view scheme) {
  if (scheme.empty()) return false;
  const auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!alpha(scheme.front())) return false;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The regular, executable file `name` in the first PATH folder that has it.
expected<std::filesystem::path, std::error_code> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  while (true) {
    // The last folder has no colon after it: substr with npos takes all that is left, and the loop
    // ends once that is tried. An unset PATH counts as one empty folder, which is skipped, so the
    // lookup ends in the error below.
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // A relative entry would run whatever the working folder holds.
    if (!folder.empty() && folder.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      // stat follows symbolic links, so a link to a program counts. The regular-file test is
      // needed because a folder can carry the execute bit too and would pass access alone.
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

// The request's first line, read through a buffer of 8192 bytes; none when
// it cannot be read whole as UTF-8 text within 10 s.
asio::awaitable<std::optional<std::string>> read_request_line(asio::ip::tcp::socket& socket, runtime::Clock& clock) {
  std::string buffer;
  auto read = co_await clock.timeout(
      kReadTimeout, [&]() -> asio::awaitable<std::tuple<std::error_code, std::size_t>> {
        // Errors arrive as a value here, so a closed connection, or a full buffer without a
        // newline, ends in nullopt and not in an exception.
        std::error_code error;
        const std::size_t size = co_await asio::async_read_until(
            socket, asio::dynamic_buffer(buffer, kRequestLimit), '\n', asio::redirect_error(asio::use_awaitable, error));
        co_return std::tuple<std::error_code, std::size_t>{error, size};
      }());
  if (!read) co_return std::nullopt;
  const auto [error, size] = *read;
  if (error) co_return std::nullopt;
  // One read may bring in header bytes past the newline. size counts up to and including the
  // newline, so this keeps the first line alone.
  std::string line = buffer.substr(0, size);
  if (!wire::is_utf8(line)) co_return std::nullopt;
  co_return line;
}

// The request target: the second word of the line, empty when it has none.
std::string_view request_target(std::string_view line) {
  // For "GET /callback?code=a HTTP/1.1" the first round steps over "GET" and the second returns
  // "/callback?code=a". The result points into `line`, so the caller's string must outlive it.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < line.size() && space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (word == 1) return line.substr(start, i - start);
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- texts

std::string CallbackError::text() const {
  switch (kind) {
    case Kind::NoState: return "the callback carried no state";
    case Kind::StateMismatch: return "the callback's state did not match the one sent";
    case Kind::Neither: return "the callback carried neither a code nor an error";
    case Kind::Issuer: return "the issuer refused the sign-in: " + error;
  }
  return "the callback carried no state";
}

std::string LoopbackError::text() const {
  switch (kind) {
    case Kind::AllPortsInUse: return fmt::format("every registered port is in use: [{}]", fmt::join(ports, ", "));
    case Kind::TimedOut: return "the browser never came back within 300s";
    case Kind::Cancelled: return "the sign-in was cancelled";
    case Kind::Callback: return "the callback was not usable: " + (callback ? callback->text() : std::string());
    case Kind::Io: return "I/O error while waiting for the browser: " + description;
  }
  return description;
}

// Loopback, Token and Save read their detail from loopback, token and store, which are
// dereferenced without a test. Whoever builds a SignInError of those kinds must fill the matching
// member, as run_sign_in does.
std::string SignInError::text() const {
  switch (kind) {
    case Kind::Random: return description;
    case Kind::Loopback:
      if (loopback->kind == LoopbackError::Kind::AllPortsInUse) {
        return "no port was free to catch the browser: " + loopback->text();
      }
      return loopback->text();
    case Kind::Cancelled: return "the sign-in was cancelled";
    case Kind::Browser: return "the browser could not be opened: " + description;
    case Kind::AuthorizeUrl: return "the authorize url could not be built: " + description;
    case Kind::Token: return "the issuer would not complete the sign-in: " + token->text();
    case Kind::NoOfflineAccess: return "the issuer granted no offline access, so this sign-in could not be kept";
    case Kind::Save: return "the sign-in could not be saved: " + store->text();
  }
  return description;
}

// ---------------------------------------------------------------- the parts

expected<std::string, std::string> new_code_verifier() { return random_text(32); }

// Made afresh for each sign-in with 128 random bits; parse_callback_query turns away a callback
// that does not repeat it.
expected<std::string, std::string> new_oauth_state() { return random_text(16); }

// The S256 method of PKCE. The hash covers the verifier's text as it is sent later, not the random
// bytes behind it, and the digest's raw bytes are encoded, not their hex form. The issuer repeats
// this computation, so a change to either would make the exchange fail.
std::string code_challenge(std::string_view verifier) {
  const auto digest = wire::sha256(verifier);
  return wire::base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Tries the ports in the order given and returns a listener on the first that opens, binds and
// listens; a failure in any of these steps moves on to the next port. When none is left, or
// `ports` is empty, the error carries the whole list. Failing to read back the bound address ends
// the search at once, as an I/O error.
expected<LoopbackListener, LoopbackError> bind_loopback(const asio::any_io_executor& executor,
                                                        std::span<const std::uint16_t> ports) {
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  for (const std::uint16_t port : ports) {
    asio::ip::tcp::acceptor acceptor(executor);
    std::error_code error;
    acceptor.open(asio::ip::tcp::v4(), error);
    if (error) continue;
    // As a TIME_WAIT left by the last sign-in does not hold the port; a
    // listener does, all the same.
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    acceptor.bind(asio::ip::tcp::endpoint(loopback, port), error);
    if (error) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) continue;
    // The port is read from the socket and not from the list, so an entry of 0, for which the
    // system picks a free port, still yields the number the redirect address needs.
    const auto bound = acceptor.local_endpoint(error);
    if (error) {
      std::error_code ignored;
      acceptor.close(ignored);
      return unexpected(LoopbackError::io(error.message()));
    }
    return LoopbackListener{std::move(acceptor), bound.port()};
  }
  return unexpected(LoopbackError{LoopbackError::Kind::AllPortsInUse, {ports.begin(), ports.end()}, std::nullopt, {}});
}

// The numeric address is the one bind_loopback binds; a name such as localhost could resolve to
// the IPv6 loopback, where this listener is not.
std::string redirect_uri(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/callback", port); }

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that a byte above 127 formats as two hex digits: "é" is the bytes C3 A9 and
  // becomes "%C3%A9". A plain char may be signed and would be formatted as a negative number.
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The endpoint must start with a scheme, and must name a host if "//" follows. Values are encoded
// here, so params must hold them raw; encoding them twice would turn each "%" into "%25".
expected<std::string, std::string> authorize_url(const AuthorizeParams& params) {
  const std::string_view endpoint = params.authorize_endpoint;
  const std::size_t colon = endpoint.find(':');
  if (colon == std::string_view::npos || !is_scheme(endpoint.substr(0, colon))) {
    return unexpected(std::string("relative URL without a base"));
  }
  const std::string_view rest = endpoint.substr(colon + 1);
  if (rest.starts_with("//")) {
    // The search starts after the two slashes, so its result less 2 is the authority's length.
    // When nothing is found, npos - 2 is still large enough for substr to take all that is left.
    const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    const std::size_t at = authority.rfind('@');
    // For "me@:443" the user part is dropped and ":443" remains; its leading colon means that no
    // host was given.
    const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host.empty() || host.front() == ':') return unexpected(std::string("empty host"));
  }
  // The pairs go at the end of the query, before any fragment.
  const std::size_t hash = endpoint.find('#');
  const std::string_view before = endpoint.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : endpoint.substr(hash);
  std::string url(before);
  // A "?" after "#" belongs to the fragment, so only the part before it is searched. "authorize"
  // gets a "?", "authorize?tenant=1" gets an "&", and "authorize?" gets nothing, as its query is
  // already open and empty.
  const std::size_t question = before.find('?');
  if (question == std::string_view::npos) {
    url += '?';
  } else if (question + 1 < before.size()) {
    url += '&';
  }
  // "S256" must agree with how code_challenge hashes, and "code" with the grant type that
  // exchange_code sends.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"client_id", params.client_id},
      {"redirect_uri", params.redirect_uri},
      {"response_type", "code"},
      {"scope", params.scope},
      {"state", params.state},
      {"code_challenge", params.code_challenge},
      {"code_challenge_method", "S256"},
      {"prompt", "consent"},
  };
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) url += '&';
    first = false;
    url += form_encode(key);
    url += '=';
    url += form_encode(value);
  }
  url += fragment;
  return url;
}

// Success means that xdg-open was started, not that a page was shown. Its exit status comes later
// and, when it is a failure, goes only to the debug log.
expected<void, std::string> open_in_browser(const std::string& address) {
  auto program = find_on_path("xdg-open");
  if (!program) return unexpected("xdg-open: " + program.error().message());
  const std::string args[] = {address};
  auto child = runtime::Process::spawn(*program, args);
  if (!child) return unexpected("xdg-open: " + child.error().text());
  // Reaped on a thread of its own, so that no zombie stays and nobody waits.
  std::thread([child = std::move(*child)]() mutable {
    auto ended = child.wait();
    if (ended && !ended->success()) log::debug(kTarget, "xdg-open ended", {{"status", ended->text()}});
  }).detach();
  return {};
}

// The state is judged first: a request without the right one is no answer to this sign-in, even if
// it carries an error. After that, an error outranks a code. Other names are ignored, and when a
// name repeats, the last value counts.
expected<std::string, CallbackError> parse_callback_query(std::string_view query, std::string_view expected_state) {
  std::optional<std::string> code, state, error, description;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // The split comes before the decoding, so an encoded separator does not cut a value:
    // "code=a%3Db" gives "a=b". A pair without "=" is a name with an empty value, so a bare "code"
    // counts as present.
    const std::size_t eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (key == "code") {
      code = std::move(value);
    } else if (key == "state") {
      state = std::move(value);
    } else if (key == "error") {
      error = std::move(value);
    } else if (key == "error_description") {
      description = std::move(value);
    }
  }
  if (!state) return unexpected(CallbackError{CallbackError::Kind::NoState, {}, std::nullopt});
  if (*state != expected_state) return unexpected(CallbackError{CallbackError::Kind::StateMismatch, {}, std::nullopt});
  if (error) return unexpected(CallbackError{CallbackError::Kind::Issuer, std::move(*error), std::move(description)});
  if (!code) return unexpected(CallbackError{CallbackError::Kind::Neither, {}, std::nullopt});
  return std::move(*code);
}

std::string success_response() {
  static const std::string text = response(
      "200 OK", page("<!doctype html><meta charset=utf-8><title>Signed in</title><body style=",
                     "><h1>You're signed in</h1><p>You can close this tab and go back to Dovozudi.</p>"));
  return text;
}

std::string failure_response() {
  static const std::string text = response(
      "400 Bad Request",
      page("<!doctype html><meta charset=utf-8><title>Sign-in failed</title><body style=",
           "><h1>That didn't work</h1><p>Close this tab and try signing in again from Dovozudi.</p>"));
  return text;
}

asio::awaitable<expected<std::string, LoopbackError>> catch_callback(LoopbackListener listener,
                                                                     std::string expected_state,
                                                                     runtime::Duration time_limit,
                                                                     const std::atomic<bool>& cancel,
                                                                     runtime::Clock& clock) {
  // Closed on every way out, so the port is free as soon as the wait ends.
  struct Closer {
    asio::ip::tcp::acceptor& acceptor;
    ~Closer() {
      std::error_code ignored;
      acceptor.close(ignored);
    }
  } closer{listener.acceptor};

  // Fixed once, before the loop, so that requests turned away do not push it back.
  const runtime::Instant deadline = clock.now() + time_limit;
  while (true) {
    std::error_code error;
    // accept must return at once when nobody has connected, because `cancel` is a plain flag that
    // cannot wake a blocked call.
    listener.acceptor.non_blocking(true, error);
    if (error) co_return unexpected(LoopbackError::io(error.message()));
    asio::ip::tcp::socket socket(listener.acceptor.get_executor());
    listener.acceptor.accept(socket, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      // Tested before the deadline, so a wait that meets both reports Cancelled.
      if (cancel.load()) co_return unexpected(LoopbackError{LoopbackError::Kind::Cancelled, {}, std::nullopt, {}});
      if (clock.now() >= deadline) {
        co_return unexpected(LoopbackError{LoopbackError::Kind::TimedOut, {}, std::nullopt, {}});
      }
      co_await clock.sleep_for(kPoll);
      continue;
    }
    if (error) co_return unexpected(LoopbackError::io(error.message()));

    const std::optional<std::string> line = co_await read_request_line(socket, clock);
    // Starts as a refusal, so a request line that could not be read gets the failure page too.
    expected<std::string, CallbackError> outcome = unexpected(CallbackError{});
    if (line) {
      const std::string_view target = request_target(*line);
      // The path is not compared; the state in the query decides. A browser's request for
      // /favicon.ico has no query and so ends as NoState.
      const std::size_t question = target.find('?');
      const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
      outcome = parse_callback_query(query, expected_state);
    }
    const std::string answer = outcome ? success_response() : failure_response();
    // The outcome does not depend on this write: once the code has arrived, the sign-in goes on
    // even if the browser hung up before the page reached it.
    co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, error));
    socket.shutdown(asio::socket_base::shutdown_both, error);
    socket.close(error);

    if (outcome) co_return std::move(*outcome);
    const CallbackError& refused = outcome.error();
    // Without the right state a request does not belong to this sign-in, so the wait goes on. A
    // refusal by the issuer, or a callback with neither code nor error, did carry the state and
    // ends the wait.
    if (refused.kind == CallbackError::Kind::NoState || refused.kind == CallbackError::Kind::StateMismatch) {
      log::debug(kTarget, "a request that was not the callback got the failure page", {{"why", refused.text()}});
      continue;
    }
    co_return unexpected(LoopbackError{LoopbackError::Kind::Callback, {}, refused, {}});
  }
}

asio::awaitable<expected<Tokens, TokenError>> exchange_code(transport::HttpRuntime http, std::string token_endpoint,
                                                            std::string client_id, std::string redirect_uri,
                                                            std::string code, std::string verifier) {
  // The redirect address and client id must repeat those in the authorize url, and the verifier
  // must be the text whose hash went there as the challenge, or the issuer refuses the code.
  FormPairs pairs = {{"grant_type", "authorization_code"},
                     {"code", std::move(code)},
                     {"redirect_uri", std::move(redirect_uri)},
                     {"client_id", std::move(client_id)},
                     {"code_verifier", std::move(verifier)}};
  co_return co_await post_token_request(std::move(http), std::move(token_endpoint), std::move(pairs));
}

// ---------------------------------------------------------------- the whole

asio::awaitable<expected<Wire, SignInError>> run_sign_in(transport::HttpRuntime http, SignInSettings settings,
                                                         SessionStore& store, const std::atomic<bool>& cancel,
                                                         runtime::WallTime now) {
  using Kind = SignInError::Kind;
  const auto fail = [](Kind kind) { return SignInError{kind, {}, std::nullopt, std::nullopt, std::nullopt}; };

  auto verifier = new_code_verifier();
  if (!verifier) co_return unexpected(SignInError{Kind::Random, verifier.error(), {}, {}, {}});
  auto state = new_oauth_state();
  if (!state) co_return unexpected(SignInError{Kind::Random, state.error(), {}, {}, {}});

  // Bound before the browser opens, so a quick callback queues in the system until catch_callback
  // accepts it.
  auto listener = bind_loopback(co_await asio::this_coro::executor, settings.ports);
  if (!listener) co_return unexpected(SignInError{Kind::Loopback, {}, std::move(listener.error()), {}, {}});
  const std::string redirect = redirect_uri(listener->port);
  const std::string challenge = code_challenge(*verifier);

  auto url = authorize_url(AuthorizeParams{settings.authorize_endpoint, settings.client_id, redirect, settings.scope,
                                           *state, challenge});
  if (!url) co_return unexpected(SignInError{Kind::AuthorizeUrl, url.error(), {}, {}, {}});
  if (auto opened = open_in_browser(*url); !opened) {
    co_return unexpected(SignInError{Kind::Browser, opened.error(), {}, {}, {}});
  }
  log::info(kTarget, "waiting for the browser to come back", {{"port", listener->port}});

  // The url already holds its own copy of the state, so the original can be moved. The clock is
  // lent by reference, and http, which leads to it, is not moved until the wait is over.
  auto code = co_await catch_callback(std::move(*listener), std::move(*state), settings.time_limit, cancel, *http.clock);
  if (!code) {
    if (code.error().kind == LoopbackError::Kind::Cancelled) co_return unexpected(fail(Kind::Cancelled));
    co_return unexpected(SignInError{Kind::Loopback, {}, std::move(code.error()), {}, {}});
  }

  // Copied out first, because http is moved into the exchange and the save still needs this
  // executor.
  const asio::any_io_executor blocking = http.blocking;
  auto tokens = co_await exchange_code(std::move(http), settings.token_endpoint, settings.client_id, redirect,
                                       std::move(*code), std::move(*verifier));
  if (!tokens) co_return unexpected(SignInError{Kind::Token, {}, {}, std::move(tokens.error()), {}});
  // The refresh token is what a kept session is made of, so without one the sign-in ends here,
  // before the store is touched.
  if (!tokens->refresh_token) co_return unexpected(fail(Kind::NoOfflineAccess));
  auto claims = decode_id_token_claims(tokens->id_token);
  if (!claims) co_return unexpected(SignInError{Kind::Token, {}, {}, std::move(claims.error()), {}});

  Wire wire{claims->sub, std::move(*tokens->refresh_token), now};
  // Saving runs on the blocking executor, so a slow disk does not stall the one this coroutine
  // runs on. The lambda's references stay valid because this frame waits for it to finish.
  auto saved = co_await asio::co_spawn(
      blocking, [&]() -> asio::awaitable<expected<void, SessionStoreError>> { co_return store.save(wire); },
      asio::use_awaitable);
  if (!saved) co_return unexpected(SignInError{Kind::Save, {}, {}, {}, std::move(saved.error())});
  log::info(kTarget, "signed in");
  co_return wire;
}

}  // namespace kestrun::identity
