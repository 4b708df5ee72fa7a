// The browser sign-in: its parts one by one, the listener against a raw
// client, and whole sign-ins through the sign-in stand-in and the browser
// stand-in, on the virtual clock.
#include "kestrun/testing/drive.hpp"
#include "kestrun/identity/loopback.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <regex>
#include <thread>

#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/browser_standin.hpp"
#include "kestrun/testing/services_fixture.hpp"
#include "kestrun/transport/tls.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::identity {
namespace {

using namespace std::chrono_literals;

// A store without a disk or keyring behind it. Its calls do not fail, and tests set `kept` before
// a sign-in or read it afterwards.
class MemoryStore : public SessionStore {
 public:
  std::optional<Wire> kept;
  expected<std::optional<Wire>, SessionStoreError> load() override { return kept; }
  expected<void, SessionStoreError> save(const Wire& wire) override {
    kept = wire;
    return {};
  }
  expected<void, SessionStoreError> clear() override {
    kept.reset();
    return {};
  }
};

// One blocking client connection: sends `request` (shutting down its side
// when `close_after`), then reads the answer to its end.
std::string talk(std::uint16_t port, const std::string& request, bool close_after = false) {
  // This blocks its thread, so tests call it from a thread of their own while the main thread runs
  // the listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The fixed text matches no HTTP page, so a refused connection fails the comparison in the
  // calling test.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "no connection";
  }
  // An empty request sends nothing and leaves the listener waiting. MSG_NOSIGNAL keeps a
  // connection closed by the other side from killing the process with SIGPIPE.
  if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Closes only the sending half: the listener sees the end of the request, while its answer can
  // still be read.
  if (close_after) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  // Reading goes on until the listener closes the connection. A reset ends the loop too, and
  // whatever arrived before it is returned.
  ssize_t got = 0;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return answer;
}

// Without a line break `find` gives npos and the whole answer is returned, so an empty answer
// stays empty.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Tries to bind the port and lets it go again on return, so asking does not keep the port taken.
bool port_free(std::uint16_t port) {
  asio::io_context io;
  auto bound = bind_loopback(io.get_executor(), std::array<std::uint16_t, 1>{port});
  return bound.has_value();
}

// Runs the listener on one io_context whose timers follow a virtual clock, so waits of seconds or
// minutes pass without real waiting.
class Loop : public ::testing::Test {
 protected:
  // Runs `work` to its end, the clock moved 50 ms on every turn; `each`
  // runs between turns.
  template <class T>
  T drive(asio::awaitable<T> work, const std::function<void()>& each = {}) {
    return kestrun::testing::drive_turns(io, clock, std::move(work), each);
  }

  // Declared before the clock, which is built on it and must be destroyed first.
  asio::io_context io;
  runtime::VirtualClock clock{io};
  asio::thread_pool pool{2};
  // The listener is handed this flag when it starts. It is atomic so that it may be set while the
  // wait is running.
  std::atomic<bool> cancel = false;
};

// ---------------------------------------------------------------- parts

TEST(SignInParts, VerifierStateAndChallenge) {
  // 43 symbols are what 32 bytes need in Base64 without padding: ten groups of four for 30 bytes
  // and three symbols for the last two. In the same way 16 bytes need 22.
  const std::regex url_safe("[A-Za-z0-9_-]+");
  auto verifier = new_code_verifier();
  auto state = new_oauth_state();
  ASSERT_TRUE(verifier && state);
  EXPECT_EQ(verifier->size(), 43u);
  EXPECT_EQ(state->size(), 22u);
  EXPECT_TRUE(std::regex_match(*verifier, url_safe) && std::regex_match(*state, url_safe));
  // A second call must give another verifier; a constant one would pass the checks of length and
  // alphabet.
  EXPECT_NE(*new_code_verifier(), *verifier);
  // The example of the PKCE specification.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SignInParts, AuthorizeUrlAppendsThePairsInOrder) {
  // The pairs in their fixed order. In the redirect address ":" and "/" are escaped, the spaces of
  // the scope become "+", and the "-" and "_" of the state stay as they are.
  const std::string tail =
      "client_id=cid&redirect_uri=http%3A%2F%2F127.0.0.1%3A8123%2Fcallback&response_type=code"
      "&scope=openid+profile+offline_access&state=S-_&code_challenge=C&code_challenge_method=S256&prompt=consent";
  struct Case {
    std::string endpoint;
    std::string url;  // empty: refused
  };
  // The joining sign depends on the endpoint: "?" when it has no query, "&" after an existing one,
  // and nothing after a bare "?". A fragment moves behind the new query. Endpoints without a
  // scheme or a host are refused.
  const std::vector<Case> cases = {
      {"https://id.example/oauth/authorize", "https://id.example/oauth/authorize?" + tail},
      {"https://id.example/a?x=1", "https://id.example/a?x=1&" + tail},
      {"https://id.example/a?", "https://id.example/a?" + tail},
      {"https://id.example/a#frag", "https://id.example/a?" + tail + "#frag"},
      {"/oauth/authorize", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto url = authorize_url({c.endpoint, "cid", redirect_uri(8123), "openid profile offline_access", "S-_", "C"});
    if (c.url.empty()) {
      EXPECT_FALSE(url.has_value());
    } else {
      ASSERT_TRUE(url.has_value()) << url.error();
      EXPECT_EQ(*url, c.url);
    }
  }
  // Form encoding differs from plain percent-encoding: a space turns into "+", "*" stays and "~"
  // is escaped. The é goes out as its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(form_encode("a b*~/é"), "a+b*%7E%2F%C3%A9");
}

TEST(SignInParts, CallbackQueries) {
  using Kind = CallbackError::Kind;
  // A case with a `code` must succeed; without one, `kind` names the expected error.
  struct Case {
    std::string query;
    std::optional<std::string> code;
    Kind kind = Kind::NoState;
  };
  // The state is judged before anything else and compared exactly, so "s" does not match "S". With
  // the right state an error outweighs a code sent along with it. In values "+" is a space and %2B
  // a plus sign, and the malformed "%zz" is kept as written.
  const std::vector<Case> cases = {
      {"state=S&code=C", "C"},
      {"code=a%2Bb+c%zz&state=S&other=1", "a+b c%zz"},
      {"state=X&state=S&code=C", "C"},  // the last state counts
      {"state=S&state=X&code=C", std::nullopt, Kind::StateMismatch},
      {"code=C", std::nullopt, Kind::NoState},
      {"", std::nullopt, Kind::NoState},
      {"state=s&code=C", std::nullopt, Kind::StateMismatch},
      {"state=S&code=C&error=access_denied&error_description=no", std::nullopt, Kind::Issuer},
      {"state=S", std::nullopt, Kind::Neither},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = parse_callback_query(c.query, "S");
    if (c.code) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.code);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, c.kind);
    }
  }
  // The message shows only the issuer's short error. The longer description is decoded and kept in
  // a field of its own.
  auto issuer = parse_callback_query("state=S&error=access_denied&error_description=the+rider+said+no", "S");
  EXPECT_EQ(issuer.error().text(), "the issuer refused the sign-in: access_denied");
  EXPECT_EQ(issuer.error().error_description, "the rider said no");
}

// The lengths are written out here as well as measured, so a changed page text needs its number
// changed in this test. The body starts four bytes after the start of the blank-line separator,
// hence the offset.
TEST(SignInParts, ThePagesByteForByte) {
  const std::string ok = success_response();
  const std::string failed = failure_response();
  const std::string head = "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK" + head + "203\r\nConnection: close\r\n\r\n")) << ok;
  EXPECT_TRUE(failed.starts_with("HTTP/1.1 400 Bad Request" + head + "215\r\nConnection: close\r\n\r\n")) << failed;
  EXPECT_EQ(ok.substr(ok.find("\r\n\r\n") + 4).size(), 203u);
  EXPECT_EQ(failed.substr(failed.find("\r\n\r\n") + 4).size(), 215u);
  EXPECT_TRUE(ok.ends_with(
      "<title>Signed in</title><body style=\"font:16px system-ui;text-align:center;padding:4rem\"><h1>You're signed "
      "in</h1><p>You can close this tab and go back to Dovozudi.</p>"));
}

TEST(SignInParts, ErrorTexts) {
  // Each error fills only the part that its kind uses and leaves the others empty. The text is put
  // together from that part, some kinds putting a phrase of their own in front.
  LoopbackError all{LoopbackError::Kind::AllPortsInUse, {8123, 8124, 8125}, std::nullopt, {}};
  EXPECT_EQ((SignInError{SignInError::Kind::Loopback, {}, all, {}, {}}).text(),
            "no port was free to catch the browser: every registered port is in use: [8123, 8124, 8125]");
  LoopbackError timed{LoopbackError::Kind::TimedOut, {}, std::nullopt, {}};
  EXPECT_EQ((SignInError{SignInError::Kind::Loopback, {}, timed, {}, {}}).text(),
            "the browser never came back within 300s");
  EXPECT_EQ((SignInError{SignInError::Kind::Token, {}, {}, TokenError::transport("down"), {}}).text(),
            "the issuer would not complete the sign-in: could not reach the issuer: down");
  EXPECT_EQ((SignInError{SignInError::Kind::Save, {}, {}, {}, SessionStoreError::denied("locked")}).text(),
            "the sign-in could not be saved: " + SessionStoreError::denied("locked").text());
}

// ---------------------------------------------------------------- the listener

TEST_F(Loop, BindLoopbackTakesTheFirstFreePort) {
  // Port 0 lets the system choose a free port. The open acceptor then keeps it busy, which gives
  // the test a port known to be taken.
  asio::ip::tcp::acceptor held(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t taken = held.local_endpoint().port();
  // The taken port is tried first and 0 after it, which succeeds on some free port. The result has
  // to report the real number, not the 0 that was asked for.
  auto bound = bind_loopback(io.get_executor(), std::array<std::uint16_t, 2>{taken, 0});
  ASSERT_TRUE(bound.has_value());
  EXPECT_NE(bound->port, taken);
  EXPECT_NE(bound->port, 0);
  // The error lists the ports as they were given, repeats included.
  auto none = bind_loopback(io.get_executor(), std::array<std::uint16_t, 2>{taken, taken});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, LoopbackError::Kind::AllPortsInUse);
  EXPECT_EQ(none.error().ports, (std::vector<std::uint16_t>{taken, taken}));
}

// Each unusable request gets the failure page and must not use up the wait: the last request of
// every case still delivers its code.
TEST_F(Loop, RequestsThatAreNotTheCallbackGetTheFailurePageAndTheWaitGoesOn) {
  struct Send {
    std::string bytes;
    bool close_after = false;
  };
  struct Case {
    std::string name;
    std::vector<Send> before;  // each answered 400, the wait going on
  };
  // The cases cover a wrong path or state, a connection closed without a byte, a first line cut
  // off before its line feed, bytes that are not UTF-8, and a client that sends nothing. The
  // cut-off line carries the right state and code, and is refused all the same because it never
  // ended.
  const std::vector<Case> cases = {
      {"favicon and a stale tab", {{"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"}, {"GET /callback?state=old&code=O HTTP/1.1\r\n"}}},
      {"empty and ended", {{"", true}}},
      {"no line feed before the end", {{"GET /callback?state=S&code=C", true}}},
      {"not UTF-8", {{"GET /callback?state=S&code=\xff HTTP/1.1\r\n"}}},
      {"silent for ten seconds", {{""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cancel = false;
    auto listener = bind_loopback(io.get_executor(), std::array<std::uint16_t, 1>{0});
    ASSERT_TRUE(listener.has_value());
    const std::uint16_t port = listener->port;
    std::vector<std::string> answers;
    // Requests go out one after another, each waiting for its answer, so the answers line up with
    // the cases by index.
    std::thread client([&] {
      for (const auto& send : c.before) answers.push_back(talk(port, send.bytes, send.close_after));
      // Neither the method nor the path decides: a POST to another path is accepted for its state
      // and code. The code arrives decoded, "a%2Fb" as "a/b".
      answers.push_back(talk(port, "POST /elsewhere?state=S&code=a%2Fb HTTP/1.1\r\n\r\n"));
    });
    auto code = drive(catch_callback(std::move(*listener), "S", 300s, cancel, clock));
    // Joined before the first assertion that could return early, because destroying a running
    // thread object ends the process. The join also makes `answers` readable from this thread.
    client.join();
    ASSERT_TRUE(code.has_value()) << code.error().text();
    EXPECT_EQ(*code, "a/b");
    ASSERT_EQ(answers.size(), c.before.size() + 1);
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) EXPECT_EQ(status_line(answers[i]), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(answers.back(), success_response());
    // The listener must have let go of its port by the time the code is returned.
    EXPECT_TRUE(port_free(port));
  }
}

TEST_F(Loop, AnOverlongLineIsRefusedWithoutReadingOn) {
  auto listener = bind_loopback(io.get_executor(), std::array<std::uint16_t, 1>{0});
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = listener->port;
  std::string first;
  std::thread client([&] {
    // 9005 bytes without a line feed. The listener has to answer without waiting for the line to
    // end, and the ordinary callback that follows must still succeed.
    first = talk(port, "GET /" + std::string(9000, 'a'));
    talk(port, "GET /callback?code=C&state=S HTTP/1.1\r\n");
  });
  auto code = drive(catch_callback(std::move(*listener), "S", 300s, cancel, clock));
  client.join();
  ASSERT_TRUE(code.has_value()) << code.error().text();
  // Bytes left unread may reset the connection before the page arrives.
  EXPECT_TRUE(first.empty() || status_line(first) == "HTTP/1.1 400 Bad Request") << first;
}

// The right state proves that the callback belongs to this sign-in, so unlike a stray request it
// is final: the wait ends with an error, and the browser is shown the failure page.
TEST_F(Loop, ACallbackWithTheRightStateButNoCodeEndsTheWait) {
  struct Case {
    std::string query;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"state=S&code=C&error=access_denied",
       "the callback was not usable: the issuer refused the sign-in: access_denied"},
      {"state=S", "the callback was not usable: the callback carried neither a code nor an error"},
  };
  for (const auto& c : cases) {
    auto listener = bind_loopback(io.get_executor(), std::array<std::uint16_t, 1>{0});
    ASSERT_TRUE(listener.has_value());
    const std::uint16_t port = listener->port;
    std::string answer;
    std::thread client([&] { answer = talk(port, "GET /callback?" + c.query + " HTTP/1.1\r\n"); });
    auto code = drive(catch_callback(std::move(*listener), "S", 300s, cancel, clock));
    client.join();
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error().text(), c.text);
    EXPECT_EQ(answer, failure_response());
  }
}

// ---------------------------------------------------------------- whole sign-ins

class SignInFlow : public kestrun::testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    trust_ = std::make_unique<kestrun::testing::ScopedEnv>(std::string(transport::TEST_CA_FILE_VARIABLE),
                                                          standin().ca_file());
    settings.authorize_endpoint = standin().signin_url() + "/oauth/authorize";
    settings.token_endpoint = standin().signin_url() + "/oauth/token";
    settings.client_id = "dovozudiDesktop1";
    settings.scope = "openid profile offline_access";
    settings.ports = {8123, 8124, 8125};
    settings.time_limit = 300s;
  }
  void TearDown() override {
    trust_.reset();
    ServicesFixture::TearDown();
    // After every test no registered secret may appear in a logged message or field. A test has to
    // add its secrets itself, and an empty string must not be added, because it is found in every
    // text.
    for (const auto& record : logs.records()) {
      for (const auto& secret : secrets) {
        EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
        for (const auto& [name, value] : record.fields) {
          EXPECT_EQ(record.field_text(name).value_or("").find(secret), std::string::npos) << name;
        }
      }
    }
  }

  // Keeps the port busy until the test ends, because the acceptor stays in `held`. The port must
  // be free at the time of the call.
  void hold(std::uint16_t port) {
    held.emplace_back(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }

  // Runs one whole sign-in to its end, taking turns between real I/O and the virtual clock; `each`
  // lets a test step in on every turn.
  expected<Wire, SignInError> sign_in(const std::function<void()>& each = {}) {
    auto task = runtime::spawn(io.get_executor(),
                               run_sign_in({&clock, pool.get_executor()}, settings, store, cancel, clock.wall_now()));
    // This limit is in real time, since the virtual clock moves on by itself and could not reveal
    // a sign-in that hangs.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!task.is_finished()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the sign-in did not end");
      // An io_context that ran out of work stays stopped, and without the restart the next run
      // would return at once.
      io.restart();
      io.run_for(2ms);
      if (each) each();
      // One turn takes up to 2 ms of real time and moves the clock by 50 ms. A limit of 300 s is
      // therefore reached after about 6000 turns, or at most some 12 s of running.
      if (!task.is_finished()) clock.advance(50ms);
    }
    return std::move(*task.blocking_join());
  }

  // The stand-in's requests to `path`.
  std::vector<wire::Value> requests_to(std::string_view path) {
    auto log = wire::parse_value(standin().control("GET", "/log").body);
    std::vector<wire::Value> out;
    for (const auto& item : log->find("requests")->as_array()) {
      if (item.find("path")->as_string() == path) out.push_back(item);
    }
    return out;
  }

  // What the browser stand-in recorded, parsed.
  std::vector<wire::Value> browser_events(const kestrun::testing::BrowserStandIn& browser) {
    std::vector<wire::Value> out;
    for (const auto& line : browser.lines()) out.push_back(*wire::parse_value(line));
    return out;
  }
  // Waits (in real time, bounded) for the browser stand-in's `count` events.
  void await_events(const kestrun::testing::BrowserStandIn& browser, std::size_t count) {
    // Returns without an error when the time is up, so callers check the number of events
    // afterwards.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (browser.lines().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }

  log::Capture logs;
  // The texts that TearDown searches the logs for.
  std::vector<std::string> secrets;
  asio::io_context io;
  runtime::VirtualClock clock{io};
  asio::thread_pool pool{2};
  std::atomic<bool> cancel = false;
  MemoryStore store;
  SignInSettings settings;
  // Declared after `io`, so the acceptors are closed before their io_context is destroyed.
  std::vector<asio::ip::tcp::acceptor> held;
  std::unique_ptr<kestrun::testing::ScopedEnv> trust_;
};

TEST_F(SignInFlow, AWholeSignInKeepsOnlyTheRefreshToken) {
  kestrun::testing::BrowserStandIn browser;
  // Read before the sign-in, as the clock moves on with every turn. The stored time is the one
  // handed in at the start, not the time of the token reply.
  const auto now = clock.wall_now();
  auto wire = sign_in();
  ASSERT_TRUE(wire.has_value()) << wire.error().text();
  EXPECT_EQ(wire->sub, "u1");
  EXPECT_EQ(wire->verified_at, now);
  EXPECT_EQ(store.kept, *wire);
  secrets.push_back(wire->refresh_token);

  auto authorize = requests_to("/oauth/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  const std::string query = authorize[0].find("query")->as_string();
  const std::string redirect = "http%3A%2F%2F127.0.0.1%3A8123%2Fcallback";
  // Captures the code challenge, to be compared later with the verifier sent in the token request.
  std::smatch challenge;
  ASSERT_TRUE(std::regex_match(
      query, challenge,
      std::regex("client_id=dovozudiDesktop1&redirect_uri=" + redirect +
                 "&response_type=code&scope=openid\\+profile\\+offline_access&state=[A-Za-z0-9_-]{22}"
                 "&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256&prompt=consent")))
      << query;
  auto token = requests_to("/oauth/token");
  ASSERT_EQ(token.size(), 1u);
  const std::string body = token[0].find("body")->as_string();
  std::smatch form;
  ASSERT_TRUE(std::regex_match(body, form,
                               std::regex("grant_type=authorization_code&code=([^&]+)&redirect_uri=" + redirect +
                                          "&client_id=dovozudiDesktop1&code_verifier=([A-Za-z0-9_-]{43})")))
      << body;
  // Ties the two requests together: hashing the verifier sent for the token must give the
  // challenge sent with the authorize request. A fresh verifier in either place would break this.
  EXPECT_EQ(code_challenge(form[2].str()), challenge[1].str());
  secrets.push_back(form[1].str());
  secrets.push_back(form[2].str());

  await_events(browser, 2);
  auto events = browser_events(browser);
  ASSERT_EQ(events.size(), 2u);
  // The address must reach the opener as one argument, although it contains "&" signs.
  EXPECT_EQ(events[0].find("arguments")->as_i64(), 1);
  EXPECT_TRUE(events[0].find("opened")->as_string().starts_with(settings.authorize_endpoint + "?client_id="));
  EXPECT_EQ(events[1].find("answer")->as_string(), success_response());
  EXPECT_TRUE(port_free(8123));
}

TEST_F(SignInFlow, TakenPortsMoveTheRedirectOnOrEndTheSignIn) {
  kestrun::testing::BrowserStandIn browser("favicon,stale_state");
  hold(8123);
  hold(8124);
  auto wire = sign_in();
  ASSERT_TRUE(wire.has_value()) << wire.error().text();
  secrets.push_back(wire->refresh_token);
  // With the first two ports held, the redirect address must name 8125, the port that was in fact
  // bound.
  EXPECT_NE(requests_to("/oauth/authorize")[0].find("query")->as_string().find("127.0.0.1%3A8125%2Fcallback"),
            std::string::npos);
  await_events(browser, 4);
  auto events = browser_events(browser);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].find("asked")->as_string(), "favicon");
  EXPECT_EQ(events[1].find("answer")->as_string(), failure_response());
  EXPECT_EQ(events[2].find("asked")->as_string(), "stale_state");
  EXPECT_EQ(events[2].find("answer")->as_string(), failure_response());
  EXPECT_EQ(events[3].find("answer")->as_string(), success_response());

  // This works only because the finished sign-in has released 8125. Now all three registered ports
  // are taken.
  hold(8125);
  // Emptied so that the last check can tell whether the failed sign-in saved anything.
  store.kept.reset();
  auto none = sign_in();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(),
            "no port was free to catch the browser: every registered port is in use: [8123, 8124, 8125]");
  EXPECT_EQ(browser.lines().size(), 4u);  // no browser this time
  EXPECT_FALSE(store.kept.has_value());
}

TEST_F(SignInFlow, CancelTimeOutAndNoOpenerFreeThePort) {
  // A browser that never comes back.
  settings.authorize_endpoint = standin().signin_url() + "/never/back";
  kestrun::testing::BrowserStandIn browser;
  // -1 means that the cancel has not been given yet; from 0 on it counts the turns since then.
  int turns_after_cancel = -1;
  auto cancelled = sign_in([&] {
    if (turns_after_cancel >= 0) {
      ++turns_after_cancel;
    } else if (!browser.lines().empty()) {
      cancel = true;
      turns_after_cancel = 0;
    }
  });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, SignInError::Kind::Cancelled);
  EXPECT_EQ(cancelled.error().text(), "the sign-in was cancelled");
  EXPECT_LE(turns_after_cancel, 2);  // one 50 ms poll, give or take a turn
  EXPECT_TRUE(port_free(8123));

  // The flag stays set after a cancel and would end the next sign-in too.
  cancel = false;
  bool moved = false;
  auto timed_out = sign_in([&] {
    if (!moved && !browser.lines().empty()) {
      moved = true;
      // One jump past the 300 s limit instead of thousands of turns. `moved` keeps it to a single
      // jump.
      clock.advance(301s);
    }
  });
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().text(), "the browser never came back within 300s");
  EXPECT_TRUE(port_free(8123));

  // This time there is no opener to run. The port is bound before the browser is opened, so this
  // failure has to release it as well.
  kestrun::testing::BrowserStandIn missing("", false);
  auto no_opener = sign_in();
  ASSERT_FALSE(no_opener.has_value());
  EXPECT_EQ(no_opener.error().text(), "the browser could not be opened: xdg-open: No such file or directory");
  EXPECT_TRUE(port_free(8123));
  EXPECT_FALSE(store.kept.has_value());
}

TEST_F(SignInFlow, AReplyWithoutARefreshTokenLeavesTheKeptSignIn) {
  kestrun::testing::BrowserStandIn browser;
  // An earlier sign-in is in place, so the test can see that a failed one does not overwrite it.
  store.kept = Wire{"before", "rt-before", {}};
  // The scripted reply has an access token and an ID token but no refresh token, and without that
  // there is nothing to keep.
  standin().script(
      R"({"service":"signin","path":"/oauth/token","body":{"access_token":"at-1","id_token":"h.eyJzdWIiOiJ1MSJ9.s"}})");
  secrets = {"at-1"};
  auto wire = sign_in();
  ASSERT_FALSE(wire.has_value());
  EXPECT_EQ(wire.error().text(), "the issuer granted no offline access, so this sign-in could not be kept");
  EXPECT_EQ(store.kept->sub, "before");
}

}  // namespace
}  // namespace kestrun::identity
