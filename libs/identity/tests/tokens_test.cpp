// ID tokens and their claims, the rider's names, the token reply record,
// and the token exchange and renewal against the sign-in stand-in.
#include "kestrun/identity/tokens.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/jwt.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/services_fixture.hpp"
#include "kestrun/transport/tls.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::identity {
namespace {

using namespace std::chrono_literals;


using testing::base64url;

std::string jwt(std::string_view claims_json) { return testing::unsigned_jwt(claims_json); }

TEST(DecodeIdTokenClaims, ReadsThePayloadSegmentStrictly) {
  // A null claim reads the same as an absent one, which the iss check below relies on.
  auto claims = decode_id_token_claims(jwt(R"({"sub":"u1","exp":1700000000,"name":"A B","iss":null})"));
  ASSERT_TRUE(claims.has_value()) << claims.error().text();
  EXPECT_EQ(claims->sub, "u1");
  EXPECT_EQ(claims->exp, 1700000000);
  EXPECT_EQ(claims->name, "A B");
  EXPECT_FALSE(claims->iss.has_value());
  // Two segments only: the payload runs to the end.
  EXPECT_TRUE(decode_id_token_claims("h." + base64url(R"({"sub":"x"})")).has_value());

  struct Case {
    std::string token;
    std::string text_start;
  };
  // Valid on its own, so the row that adds "=" to it can fail only because of that sign.
  const std::string payload = base64url(R"({"sub":"u"})");
  // Symbols 61 and 43 are "=" and "+": padding and the standard alphabet are refused, as JWTs use
  // unpadded base64url. The 12 bytes of the third row encode to 16 characters, and the extra "A"
  // makes 17, a length no byte sequence encodes to. "eyK" carries 18 bits for two bytes, and the
  // two left over, the low bits of K (001010), are not zero. 1.7e9 is a whole number but written
  // as a float, so it does not pass as an integer.
  const std::vector<Case> cases = {
      {"no-dot-at-all", "the id token is not a readable JWT: no payload segment"},
      {"h." + payload + "=.s", "the id token is not a readable JWT: invalid symbol 61"},
      {"h." + base64url(R"({"sub":"u"}x)") + "A.s", "the id token is not a readable JWT: invalid length"},
      {"h.eyK.s", "the id token is not a readable JWT: invalid last symbol"},  // bits left over
      {"h.a+b/.s", "the id token is not a readable JWT: invalid symbol 43"},
      {"h." + base64url(R"({"sub":"u","exp":1.7e9})") + ".s", "the id token is not a readable JWT: invalid type"},
      {"h." + base64url(R"({"exp":5})") + ".s", "the id token is not a readable JWT: missing field `sub`"},
      {"h." + base64url(R"({"sub":"u"} [])") + ".s", "the id token is not a readable JWT: trailing characters"},
      {"h..s", "the id token is not a readable JWT: EOF while parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto read = decode_id_token_claims(c.token);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, TokenError::Kind::Jwt);
    EXPECT_TRUE(read.error().text().starts_with(c.text_start)) << read.error().text();
  }
  // The array form in key order.
  auto array = decode_id_token_claims("h." + base64url(R"(["u",null,5,"G",null,null])"));
  ASSERT_TRUE(array.has_value()) << array.error().text();
  // The fourth place of the array is the given name; the nulls around it read as absent.
  EXPECT_EQ(array->given_name, "G");
}

TEST(NamesFromClaims, TrimsAndSplitsAtTheLastWhiteSpace) {
  struct Case {
    std::optional<std::string> given, family, name;
    std::optional<RiderNames> names;
  };
  // " Aa Bb  Cc " is trimmed, then cut at its last run of white space, giving "Aa Bb" and "Cc"
  // with both inner spaces gone. A single word becomes the given name. As soon as the given or
  // family claim has something other than white space, the full name is ignored, even if the other
  // claim is blank. When nothing is left at all the result is empty, not a pair of empty names.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, " Aa Bb  Cc ", RiderNames{"Aa Bb", "Cc"}},
      {" ", "Dd", std::nullopt, RiderNames{"", "Dd"}},
      {std::nullopt, std::nullopt, "Word", RiderNames{"Word", ""}},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, " \t ", std::nullopt},
      {"Gg", " ", "Ignored Name", RiderNames{"Gg", ""}},
      {"\u3000Ee\u00a0", "Ff\u2003", std::nullopt, RiderNames{"Ee", "Ff"}},
      // No-break space splits a name as any white space does.
      {std::nullopt, std::nullopt, "Jean\u00a0Luc\u00a0Picard", RiderNames{"Jean\u00a0Luc", "Picard"}},
  };
  for (const auto& c : cases) {
    // Filled by position: the sub, two claims that play no part here, then given, family and full
    // name.
    IdClaims claims{"s", std::nullopt, std::nullopt, c.given, c.family, c.name};
    EXPECT_EQ(names_from_claims(claims), c.names) << c.name.value_or("-");
  }
}

TEST(TokensRecord, ReadsByTheRules) {
  // A null expires_in, a missing refresh_token and an unknown key are all accepted.
  auto full = wire::from_json_text<Tokens>(R"({"access_token":"a","expires_in":null,"id_token":"i","x":1})");
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_FALSE(full->refresh_token.has_value());
  auto array = wire::from_json_text<Tokens>(R"(["a",3600,"r","i"])");
  ASSERT_TRUE(array.has_value()) << array.error().text();
  EXPECT_EQ(array->refresh_token, "r");
  // Refused in turn: a negative lifetime, a missing id_token and a repeated id_token.
  for (const std::string text : {R"({"access_token":"a","expires_in":-1,"id_token":"i"})",
                                 R"({"access_token":"a"})", R"({"access_token":"a","id_token":"i","id_token":"j"})"}) {
    EXPECT_FALSE(wire::from_json_text<Tokens>(text).has_value()) << text;
  }
}

// The exchange against the stand-in: the sign-in service's real token
// endpoint, or its scripted replies.
class TokenExchange : public kestrun::testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    trust_ = std::make_unique<kestrun::testing::ScopedEnv>(std::string(transport::TEST_CA_FILE_VARIABLE),
                                                          standin().ca_file());
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the override of the CA variable ends before the
    // service that supplied the file.
    trust_.reset();
    ServicesFixture::TearDown();
    // No token of the tests reached a log line.
    for (const auto& record : logs.records()) {
      // Only values a test has put in secrets are looked for, so each new token needs adding
      // there. An empty entry would be found in any message and fail the test.
      for (const auto& secret : secrets) {
        EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
        // Structured fields are searched as well as the message, since a token could be logged as
        // a field's value.
        for (const auto& [name, value] : record.fields) {
          EXPECT_EQ(record.field_text(name).value_or("").find(secret), std::string::npos) << name;
        }
      }
    }
  }

  // Drives a coroutine to its end from the test's own thread and hands back its result. A failure
  // of the work itself is part of T; only a task that could not be joined with a value throws,
  // which fails the test.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto task = runtime::spawn(io.get_executor(), std::move(work));
    // Measured on the real steady clock, because the fixture's virtual clock cannot serve as a
    // limit on actual waiting.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!task.is_finished() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that runs out of work stops, and later run calls then return at once. That
      // can happen while the pool's threads are still busy, so it is restarted before every slice.
      io.restart();
      io.run_one_for(5ms);
    }
    auto out = task.blocking_join();
    if (!out) throw std::runtime_error(out.error().text());
    return std::move(*out);
  }

  // Holds a pointer to the fixture's clock and an executor of its pool, so it must not be used
  // beyond the test.
  transport::HttpRuntime http() { return {&clock, pool.get_executor()}; }
  std::string token_endpoint() { return standin().signin_url() + "/oauth/token"; }

  // A sign-in issued by the stand-in: its sub and refresh token.
  Wire issued(const std::string& account) {
    auto body = wire::parse_value(standin().tokens(account));
    // The time is left at the epoch, so a renewal that stamps a later one can be told apart.
    Wire wire{body->find("sub")->as_string(), body->find("refresh_token")->as_string(), {}};
    // Both tokens are registered right away, before any request can log them.
    secrets.push_back(wire.refresh_token);
    secrets.push_back(body->find("id_token")->as_string());
    return wire;
  }

  void script(const std::string& rule) { standin().script(rule); }

  log::Capture logs;
  std::vector<std::string> secrets;
  asio::io_context io;
  // Built from io, which therefore has to be declared above it.
  runtime::VirtualClock clock{io};
  asio::thread_pool pool{2};
  std::unique_ptr<kestrun::testing::ScopedEnv> trust_;
};

// Keeps the sign-in in memory and can be told to fail a load or a save, the two steps a renewal
// takes with its store. A failed save leaves the earlier sign-in in place.
class MemoryStore : public SessionStore {
 public:
  std::optional<Wire> kept;
  std::optional<SessionStoreError> fail_load, fail_save;
  expected<std::optional<Wire>, SessionStoreError> load() override {
    if (fail_load) return unexpected(*fail_load);
    return kept;
  }
  expected<void, SessionStoreError> save(const Wire& wire) override {
    if (fail_save) return unexpected(*fail_save);
    kept = wire;
    return {};
  }
  expected<void, SessionStoreError> clear() override {
    kept.reset();
    return {};
  }
};

TEST_F(TokenExchange, ARenewalAtTheRealEndpointSavesTheRenewedSignIn) {
  MemoryStore store;
  store.kept = issued("rider-a");
  // The time is passed in instead of read from a clock, so verified_at can be compared exactly.
  const runtime::WallTime now = runtime::WallTime(std::chrono::seconds(1'800'000'000));
  auto renewed = run(refresh_tokens(http(), store, token_endpoint(), "dovozudiDesktop1", now));
  ASSERT_TRUE(renewed.has_value());
  secrets.push_back(renewed->id_token);
  EXPECT_EQ(renewed->wire.sub, "rider-a");
  EXPECT_EQ(renewed->wire.verified_at, now);
  // What the caller receives and what was saved must be the same sign-in, time included.
  EXPECT_EQ(store.kept, renewed->wire);
  EXPECT_EQ(decode_id_token_claims(renewed->id_token)->sub, "rider-a");

  // The form the endpoint was sent, in order.
  auto log = wire::parse_value(standin().control("GET", "/log").body);
  // The log lists requests in the order they came, so the last one is the renewal and not the
  // earlier issuing of the tokens.
  const auto& sent = log->find("requests")->as_array().back();
  // The form is compared with the refresh token held after the renewal, so this also relies on the
  // endpoint not having replaced it. The text is matched whole, which fixes the order of the
  // fields.
  EXPECT_EQ(sent.find("body")->as_string(),
            "grant_type=refresh_token&refresh_token=" + store.kept->refresh_token + "&client_id=dovozudiDesktop1");
}

TEST_F(TokenExchange, TheRefreshTokenAndSubFollowTheReplyWhenItHasThem) {
  struct Case {
    std::string what;
    std::string reply;
    Wire expected;
  };
  const std::string new_sub_token = jwt(R"({"sub":"new-sub","exp":2000000000})");
  // Each row leaves out one source. Without a refresh_token in the reply the old one is kept,
  // while the sub comes from the new id token. With an id token that cannot be decoded the renewal
  // still succeeds and keeps the old sub, while the new refresh token is taken.
  const std::vector<Case> cases = {
      {"no refresh token", R"({"access_token":"a","id_token":")" + new_sub_token + R"("})",
       Wire{"new-sub", "rt-old", {}}},
      {"a new refresh token", R"({"access_token":"a","refresh_token":"rt-new","id_token":"not-a-jwt"})",
       Wire{"old-sub", "rt-new", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigned, not appended, and the same for each row, so the check in TearDown covers both.
    secrets = {"rt-old", "rt-new", new_sub_token};
    MemoryStore store;
    store.kept = Wire{"old-sub", "rt-old", {}};
    script(R"({"service":"signin","path":"/oauth/token","times":1,"body":)" + c.reply + "}");
    auto renewed = run(refresh_tokens(http(), store, token_endpoint(), "dovozudiDesktop1", runtime::WallTime{}));
    ASSERT_TRUE(renewed.has_value());
    EXPECT_EQ(store.kept->sub, c.expected.sub);
    EXPECT_EQ(store.kept->refresh_token, c.expected.refresh_token);
  }
}

TEST_F(TokenExchange, EachFailureIsNamed) {
  const SessionStoreError broken = SessionStoreError::unreadable("broken");
  {
    MemoryStore empty;
    auto out = run(refresh_tokens(http(), empty, token_endpoint(), "c", runtime::WallTime{}));
    ASSERT_FALSE(out.has_value());
    // An empty store is its own kind of failure, so a caller can ask for a sign-in instead of
    // reporting a fault.
    EXPECT_EQ(out.error().kind, RefreshError::Kind::NotSignedIn);
  }
  {
    MemoryStore unreadable;
    unreadable.fail_load = broken;
    auto out = run(refresh_tokens(http(), unreadable, token_endpoint(), "c", runtime::WallTime{}));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, RefreshError::Kind::Store);
    // The store's own error travels along unchanged inside the refresh error.
    EXPECT_EQ(out.error().store, broken);
  }
  {
    // An unknown refresh token: the real endpoint's 400, its body carried.
    MemoryStore store;
    store.kept = Wire{"s", "rt-unknown", {}};
    secrets.push_back("rt-unknown");
    auto out = run(refresh_tokens(http(), store, token_endpoint(), "dovozudiDesktop1", runtime::WallTime{}));
    ASSERT_FALSE(out.has_value());
    ASSERT_EQ(out.error().kind, RefreshError::Kind::Token);
    // For kind Token the details sit in the nested token error, with the HTTP status and the
    // reply's body in its text.
    EXPECT_EQ(out.error().token->kind, TokenError::Kind::Declined);
    EXPECT_EQ(out.error().token->status, 400);
    EXPECT_TRUE(out.error().token->text().starts_with("the issuer refused: 400 {")) << out.error().token->text();
  }
  {
    MemoryStore store;
    store.kept = issued("rider-b");
    // The load and the exchange both work here and only the last step fails. It is reported as
    // Save, apart from the Store kind of a failed load, and the caller gets no renewed sign-in.
    store.fail_save = SessionStoreError::denied("full");
    auto out = run(refresh_tokens(http(), store, token_endpoint(), "dovozudiDesktop1", runtime::WallTime{}));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, RefreshError::Kind::Save);
  }
}

TEST_F(TokenExchange, TheTokenEndpointsAnswersAreSorted) {
  struct Case {
    std::string rule;
    TokenError::Kind kind;
    std::string text_start;
  };
  // An error status gives Declined with the body quoted, whatever its form. A successful status
  // with a body that is not the expected JSON gives Shape. In the last two rows the integer 5 is
  // repeated in the message but the string is not, since a misplaced string might be a token.
  const std::vector<Case> cases = {
      {R"({"service":"signin","path":"/oauth/token","status":503,"body_text":"down for a bit"})",
       TokenError::Kind::Declined, "the issuer refused: 503 down for a bit"},
      {R"({"service":"signin","path":"/oauth/token","body_text":"<html>"})", TokenError::Kind::Shape,
       "the issuer's reply was not the shape we expect: "},
      {R"({"service":"signin","path":"/oauth/token","body":{"access_token":"a","id_token":5}})",
       TokenError::Kind::Shape, "the issuer's reply was not the shape we expect: invalid type: integer `5`"},
      {R"({"service":"signin","path":"/oauth/token","body":{"access_token":"a","expires_in":"rt-quoted","id_token":"i"}})",
       TokenError::Kind::Shape, "the issuer's reply was not the shape we expect: invalid type: string \"…\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // Removes the rule of the row before, so that each request is answered by its own row's rule.
    standin().control("DELETE", "/script");
    script(c.rule);
    // A single form field is enough, because the scripted rule answers without looking at a real
    // sign-in.
    auto out = run(post_token_request(http(), token_endpoint(), {{"grant_type", "refresh_token"}}));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, c.kind);
    EXPECT_TRUE(out.error().text().starts_with(c.text_start)) << out.error().text();
    EXPECT_EQ(out.error().text().find("rt-quoted"), std::string::npos);
  }
  auto plain = run(post_token_request(http(), "http://127.0.0.1:1/oauth/token", {}));
  ASSERT_FALSE(plain.has_value());
  // No reply arrives at all, so this is neither Declined nor Shape, which both describe an answer
  // that was received.
  EXPECT_EQ(plain.error().kind, TokenError::Kind::Transport);
  EXPECT_TRUE(plain.error().text().starts_with("could not reach the issuer: ")) << plain.error().text();
}

}  // namespace
}  // namespace kestrun::identity
