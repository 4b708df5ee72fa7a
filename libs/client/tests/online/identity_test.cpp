// The ID-token cache against the sign-in stand-in, on the virtual clock:
// the 60 s margin, one renewal for callers that meet it, what a renewal
// keeps, each failure in the directory's words, and no token in any log.
#include "kestrun/client/online/identity.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/jwt.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/services_fixture.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/transport/tls.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using identity::SessionStore;
using identity::SessionStoreError;
using identity::Wire;


// An ID token whose claims are `claims`; the jti keeps each one apart.
std::string jwt(std::string_view claims, int n) {
  // Without the number, two tokens with the same claims would be the same text.
  // ForgettingRenewsEvenWithHoursLeft asks for the same expiry twice on a clock that has not
  // moved, and could not tell the renewed token from the first.
  return kestrun::testing::unsigned_jwt(claims, "idtoken-" + std::to_string(n));
}

// Keeps one sign-in in memory. Tests write `kept` to choose who is signed in and read it to see
// what a renewal saved. Loading can be made to fail; saving and clearing succeed.
class MemoryStore : public SessionStore {
 public:
  std::optional<Wire> kept;
  std::optional<SessionStoreError> fail_load;
  expected<std::optional<Wire>, SessionStoreError> load() override {
    // The failure comes before whatever is kept, so a test need not empty the store to get it.
    if (fail_load) return unexpected(*fail_load);
    return kept;
  }
  expected<void, SessionStoreError> save(const Wire& wire) override {
    kept = wire;
    return {};
  }
  expected<void, SessionStoreError> clear() override {
    kept.reset();
    return {};
  }
};

class IdTokenCache : public kestrun::testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    trust_ = std::make_unique<kestrun::testing::ScopedEnv>(std::string(transport::TEST_CA_FILE_VARIABLE),
                                                          standin().ca_file());
    // The time starts as the epoch, so a test can see that a renewal has written a new one.
    store->kept = Wire{"rider-1", "rt-kept-secret", {}};
    secrets = {"rt-kept-secret", "rt-rotated-secret"};
    state_ = std::make_unique<IdentityState>(store, OAuthSettings::for_origin(standin().signin_url()),
                                             transport::HttpRuntime{&clock, pool.get_executor()});
  }
  void TearDown() override {
    trust_.reset();
    ServicesFixture::TearDown();
    // Searched after the services are down, so lines logged during the shutdown are covered too.
    // Secrets are looked for in the message and in each field, as either could carry one.
    for (const auto& record : logs.records()) {
      for (const auto& secret : secrets) {
        EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
        for (const auto& [name, value] : record.fields) {
          EXPECT_EQ(record.field_text(name).value_or("").find(secret), std::string::npos) << name;
        }
      }
    }
  }

  // An expiry claim counts whole seconds since the epoch, so the virtual wall time is given in the
  // same unit.
  std::int64_t wall_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  }

  // Every renewal answers `id_token` (and a refresh token when given).
  std::string answer_with(const std::string& id_token, std::optional<std::string> refresh = std::nullopt) {
    secrets.push_back(id_token);
    // The earlier rule is removed first, so the answer given here is the one the next renewal
    // gets.
    standin().control("DELETE", "/script");
    std::string body = R"({"access_token":"at","expires_in":3600,"id_token":")" + id_token + "\"";
    if (refresh) body += R"(,"refresh_token":")" + *refresh + "\"";
    // The body was left open above so that a refresh token could be added; the two braces close
    // the body and then the rule around it.
    standin().script(R"({"service":"signin","path":"/oauth/token","body":)" + body + "}}");
    return id_token;
  }
  // The expiry is counted from the virtual clock at the time of the call, so a test that advances
  // the clock first gets a later one. Raising `made` keeps each token distinct.
  std::string answer_expiring_in(std::int64_t seconds) {
    return answer_with(jwt(fmt::format(R"({{"sub":"rider-1","exp":{}}})", wall_seconds() + seconds), ++made));
  }

  // Each renewal is one request to this path, so the difference between two counts is the number
  // of renewals in between.
  std::size_t token_requests() {
    auto log = wire::parse_value(standin().control("GET", "/log").body);
    std::size_t n = 0;
    for (const auto& item : log->find("requests")->as_array()) {
      if (item.find("path")->as_string() == "/oauth/token") ++n;
    }
    return n;
  }

  // Runs a coroutine to its end from the test thread. Nothing else pumps `io`, so without this
  // loop the work would not move. The 20 s limit is real time and does not touch the virtual
  // clock.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto task = runtime::spawn(io.get_executor(), std::move(work));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!task.is_finished() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that has run out of work stops, and would then return at once from each
      // later run. Restarting it lets the loop go on while the pool's threads are still working on
      // an answer.
      io.restart();
      io.run_one_for(5ms);
    }
    auto out = task.blocking_join();
    // A task that ended without a value fails the test through an exception; an ordinary
    // DirectoryError is a value and is returned as such.
    if (!out) throw std::runtime_error(out.error().text());
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

  expected<std::string, DirectoryError> token() { return run(state_->id_token()); }

  log::Capture logs;
  std::vector<std::string> secrets;
  int made = 0;
  // Declared before the clock, which is built on it and must be destroyed first.
  asio::io_context io;
  runtime::VirtualClock clock{io};
  asio::thread_pool pool{2};
  std::unique_ptr<kestrun::testing::ScopedEnv> trust_;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  // Declared last and so destroyed first, while the clock and the pool it was given still exist.
  std::unique_ptr<IdentityState> state_;
};

TEST_F(IdTokenCache, ATokenMoreThanSixtySecondsFromExpiryIsReused) {
  const std::string first = answer_expiring_in(1000);
  EXPECT_EQ(token(), first);
  EXPECT_EQ(token_requests(), 1u);

  // 1000 s of life less 939 s leaves 61 s, just over the margin.
  clock.advance(939s);  // 61 s left: reused
  // Scripted before the next call, so a renewal made too early would hand out `second` and fail
  // the comparison with `first`.
  const std::string second = answer_expiring_in(5000);
  EXPECT_EQ(token(), first);
  EXPECT_EQ(token_requests(), 1u);

  // Exactly 60 s no longer counts as enough: the time left must be more than the margin.
  clock.advance(1s);  // 60 s left: renewed
  EXPECT_EQ(token(), second);
  EXPECT_EQ(token_requests(), 2u);
  // The renewal was kept with its time.
  EXPECT_EQ(store->kept->verified_at, clock.wall_now());
}

TEST_F(IdTokenCache, CallersThatMeetAStaleTokenShareOneRenewal) {
  const std::string fresh = answer_expiring_in(3600);
  // Both are spawned before the loop below pumps `io`, so neither has finished when the other is
  // started and both find no token cached.
  auto a = runtime::spawn(io.get_executor(), state_->id_token());
  auto b = runtime::spawn(io.get_executor(), state_->id_token());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // run() drives a single task, so the same pumping is written out here for two.
  while ((!a.is_finished() || !b.is_finished()) && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(5ms);
  }
  EXPECT_EQ(a.blocking_join().value(), fresh);
  EXPECT_EQ(b.blocking_join().value(), fresh);
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(IdTokenCache, ThreadsOfTheRuntimeShareOneRenewalToo) {
  // The runtime keeps real time: the token expires an hour from now.
  const auto real_now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  // answer_expiring_in() would count from the virtual clock, which the state below does not use.
  const std::string fresh = answer_with(jwt(fmt::format(R"({{"sub":"rider-1","exp":{}}})", real_now + 3600), ++made));
  // This runtime has threads of its own, so the callers run at the same time and can be joined
  // without pumping `io`.
  runtime::Runtime rt(runtime::RuntimeOptions{4, 2, nullptr});
  // A state of its own, because state_ is tied to the virtual clock. It is declared after the
  // runtime, so it goes before the clock it points to.
  IdentityState shared(store, OAuthSettings::for_origin(standin().signin_url()),
                       transport::HttpRuntime{&rt.clock(), pool.get_executor()});
  std::vector<runtime::JoinHandle<expected<std::string, DirectoryError>>> callers;
  for (int i = 0; i < 4; ++i) callers.push_back(rt.spawn(shared.id_token()));
  for (auto& caller : callers) EXPECT_EQ(caller.blocking_join().value(), fresh);
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(IdTokenCache, ARenewalKeepsOrReplacesTheRefreshToken) {
  // This answer holds no refresh token, so the renewal must leave the kept one in place and not
  // blank it.
  answer_expiring_in(3600);
  ASSERT_TRUE(token().has_value());
  EXPECT_EQ(store->kept->refresh_token, "rt-kept-secret");

  // The token has an hour left and would be reused; dropping it forces the renewal that brings the
  // new refresh token.
  run(state_->forget_token());
  answer_with(jwt(R"({"sub":"rider-2","exp":9999999999})", ++made), "rt-rotated-secret");
  ASSERT_TRUE(token().has_value());
  EXPECT_EQ(store->kept->refresh_token, "rt-rotated-secret");
  // The id is taken from the renewed token, not carried over from the sign-in kept before.
  EXPECT_EQ(store->kept->sub, "rider-2");
}

TEST_F(IdTokenCache, TokensWithoutAReadableExpiryAreHandedOutButNotKept) {
  // Five tokens without a usable expiry: one with no claims to read, one written as a
  // floating-point number, one with none, a negative one, and the largest signed 64-bit number.
  for (const std::string& id_token :
       {std::string("opaque-token-without-dots"), jwt(R"({"sub":"rider-1","exp":1.7e9})", ++made),
        jwt(R"({"sub":"rider-1"})", ++made), jwt(R"({"sub":"rider-1","exp":-5})", ++made),
        jwt(R"({"sub":"rider-1","exp":9223372036854775807})", ++made)}) {
    SCOPED_TRACE(id_token);
    // Counted anew in each round, since the requests of the earlier rounds stay in the log.
    const std::size_t before = token_requests();
    answer_with(id_token);
    EXPECT_EQ(token(), id_token);
    EXPECT_EQ(token(), id_token);
    // Two calls, two renewals: the token was handed out both times but not cached. The sign-in is
    // still saved, and where a token names no rider the kept id stays.
    EXPECT_EQ(token_requests(), before + 2);
    EXPECT_EQ(store->kept->sub, "rider-1");
  }
}

TEST_F(IdTokenCache, ForgettingRenewsEvenWithHoursLeft) {
  const std::string first = answer_expiring_in(5 * 3600);
  EXPECT_EQ(token(), first);
  // Only the cached ID token is dropped. The store keeps its refresh token, which the renewal
  // below needs.
  run(state_->forget_token());
  const std::string second = answer_expiring_in(5 * 3600);
  EXPECT_EQ(token(), second);
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(IdTokenCache, FailuresInTheDirectorysWords) {
  struct Case {
    std::string what;
    std::string rule;
    DirectoryError::Kind kind;
    std::string text_start;
  };
  // A refused refresh token means the rider must sign in again. A 200 of the wrong shape says
  // nothing about the rider, so it counts as unreachable and explains itself.
  const std::vector<Case> cases = {
      {"a refused refresh token", R"({"service":"signin","path":"/oauth/token","status":400,"body_text":"no"})",
       DirectoryError::Kind::SignIn, ""},
      {"a 200 that is not Tokens", R"({"service":"signin","path":"/oauth/token","body":{"unexpected":true}})",
       DirectoryError::Kind::Unreachable,
       "the sign-in service answered strangely: the issuer's reply was not the shape we expect: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    standin().control("DELETE", "/script");
    standin().script(c.rule);
    auto out = token();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, c.kind);
    EXPECT_TRUE(out.error().text.starts_with(c.text_start)) << out.error().text;
  }
  // The real endpoint does not know the kept refresh token either: SignIn.
  standin().control("DELETE", "/script");
  auto unknown = token();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, DirectoryError::Kind::SignIn);

  // Nobody signed in, or a kept sign-in that cannot be read: SignIn, nothing sent.
  const std::size_t before = token_requests();
  store->kept.reset();
  EXPECT_EQ(token().error(), DirectoryError::sign_in());
  // A store that cannot be read gives the same answer as one that holds nothing; its own error
  // does not reach the caller.
  store->fail_load = SessionStoreError::unreadable("broken");
  EXPECT_EQ(token().error(), DirectoryError::sign_in());
  EXPECT_EQ(token_requests(), before);
}

TEST_F(IdTokenCache, AServiceThatCannotBeReachedIsUnreachable) {
  store->kept = Wire{"rider-1", "rt-kept-secret", {}};
  for (const std::string origin : {"http://127.0.0.1:9", "https://127.0.0.1:1"}) {
    SCOPED_TRACE(origin);
    // The address is fixed when the state is built, so each origin needs a state of its own.
    IdentityState elsewhere(store, OAuthSettings::for_origin(origin), transport::HttpRuntime{&clock, pool.get_executor()});
    auto out = run(elsewhere.id_token());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, DirectoryError::Kind::Unreachable);
    EXPECT_TRUE(out.error().text.starts_with("the sign-in service could not be reached: ")) << out.error().text;
    // The transport layer's own opening words are not repeated inside the directory's sentence.
    EXPECT_EQ(out.error().text.find("could not reach the issuer"), std::string::npos);
  }
}

TEST_F(IdTokenCache, ARenewalStalledPastItsDeadlineIsUnreachable) {
  // The answer is held back for 60,000 ms, twice the deadline of 30,000 ms, so it cannot arrive
  // first.
  standin().script(R"({"service":"signin","path":"/oauth/token","delay_ms":60000})");
  auto task = runtime::spawn(io.get_executor(), state_->id_token());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (token_requests() == 0 && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(5ms);
  }
  clock.advance(29s);
  EXPECT_FALSE(task.is_finished());
  // 29 s and 1 s make the full 30 s.
  clock.advance(1s);
  // Advancing the clock only makes the deadline due; its handlers still have to run on `io` before
  // the task can finish.
  runtime::run_until_idle(io);
  ASSERT_TRUE(task.is_finished());
  auto out = task.blocking_join().value();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text, "the sign-in service could not be reached: no whole answer within the 30000 ms deadline");
}

TEST(OAuthSettingsTest, BuiltInUnlessTheTestSettingNamesAnotherService) {
  {
    // Clears the variable for this block only, so the result does not depend on the environment
    // the tests run in.
    kestrun::testing::ScopedEnv unset(std::string(SIGNIN_URL_VARIABLE), std::nullopt);
    const OAuthSettings built_in = OAuthSettings::built_in();
    EXPECT_EQ(built_in.authorize_endpoint, "https://accounts.dovozudi.com/oauth/authorize");
    EXPECT_EQ(built_in.token_endpoint, "https://accounts.dovozudi.com/oauth/token");
    EXPECT_EQ(built_in.scope, "openid profile offline_access");
    EXPECT_EQ(built_in.ports, (std::array<std::uint16_t, 3>{8123, 8124, 8125}));
    EXPECT_EQ(built_in.time_limit, 300s);
    // Only the length and the kind of characters are checked, not the value itself.
    EXPECT_EQ(built_in.client_id.size(), 16u);
    for (const char c : built_in.client_id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) != 0);
  }
  // The trailing slash must not be doubled in the address built from it.
  kestrun::testing::ScopedEnv set(std::string(SIGNIN_URL_VARIABLE), "https://127.0.0.1:8443/");
  EXPECT_EQ(OAuthSettings::built_in().token_endpoint, "https://127.0.0.1:8443/oauth/token");
}

// Two of the kinds have a fixed code, while a refusal passes on the reason it was given, so
// "road_closed" comes out unchanged.
TEST(DirectoryErrorCode, NamesEachVariant) {
  EXPECT_EQ(directory_error_code(DirectoryError::sign_in()), "sign_in");
  EXPECT_EQ(directory_error_code(DirectoryError::unreachable("x")), "unreachable");
  EXPECT_EQ(directory_error_code(DirectoryError::refused("road_closed", "", "")), "road_closed");
}

}  // namespace
}  // namespace kestrun::client
