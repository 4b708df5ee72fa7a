// The HTTPS client against the services stand-in on loopback: answers of
// every status read whole, redirects not followed, plain http refused before
// a byte goes out, the deadline on the virtual clock, and the trust roots.
#include "kestrun/transport/http.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include <map>
#include <string_view>
#include <thread>

#include "kestrun/testing/loopback.hpp"
#include "kestrun/testing/services_fixture.hpp"
#include "kestrun/wire/text.hpp"
#include "test_peers.hpp"

namespace kestrun::transport {
namespace {

using namespace testing;

class HttpAgentTest : public kestrun::testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    trust_ = std::make_unique<ScopedEnv>(std::string(TEST_CA_FILE_VARIABLE), standin().ca_file());
  }
  void TearDown() override {
    trust_.reset();
    ServicesFixture::TearDown();
  }

  // The agent is given a pointer to the fixture's clock and must not be used beyond the test. The
  // timeout is virtual time, so the 30 second default does not pass unless a test advances the
  // clock.
  HttpAgent agent(runtime::Duration timeout = 30s, bool https_only = true) {
    return http_agent(HttpRuntime{&clock, pool.get_executor()}, timeout, https_only);
  }

  std::string token_url() { return standin().signin_url() + "/oauth/token"; }

  // Sends and drives the io until the answer is in (real time bounded).
  expected<HttpAnswer, HttpError> post(const HttpAgent& a, std::string url, std::string type, std::string body) {
    // The coroutine refers to the parameters of post, which stay alive because finish waits for
    // its end before post returns.
    auto task = start(io.get_executor(), [&]() -> asio::awaitable<expected<HttpAnswer, HttpError>> {
      co_return co_await a.post(url, type, body);
    });
    auto out = finish(io, task);
    if (!out) throw std::runtime_error("the request did not end");
    return std::move(*out);
  }

  // The requests the sign-in service was sent, as its log holds them.
  std::vector<wire::Value> signin_requests() {
    auto log = wire::parse_value(standin().control("GET", "/log").body);
    EXPECT_TRUE(log.has_value());
    std::vector<wire::Value> out;
    for (const auto& item : log->find("requests")->as_array()) {
      // Requests to the other services, such as directory, share the log and are left out.
      if (item.find("service")->as_string() == "signin") out.push_back(item);
    }
    return out;
  }

  // The clock is built from io, so io has to be declared before it.
  asio::io_context io;
  runtime::VirtualClock clock{io};
  asio::thread_pool pool{2};
  // Held by pointer because the path it sets is known only once SetUp has run the base class.
  std::unique_ptr<ScopedEnv> trust_;
};

// An error status is still an answer: 400 and 500 must come back as a value with their body, and
// not as an HttpError.
TEST_F(HttpAgentTest, EveryStatusIsAnAnswerReadWhole) {
  for (int status : {200, 400, 500}) {
    SCOPED_TRACE(status);
    // Doubled braces are fmt's escape for a literal brace. The rule applies once, so each turn's
    // request meets the rule scripted for its own status.
    standin().script(fmt::format(R"({{"service":"signin","path":"/oauth/token","status":{},"body_text":"b{}","times":1}})",
                                 status, status));
    auto answer = post(agent(), token_url(), "application/x-www-form-urlencoded", "a=1&b=two");
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->body, fmt::format("b{}", status));
  }
  // What went out: the body as given, the one type named, no header of ours beside it.
  const auto sent = signin_requests();
  // One request for each of the three statuses, so none was repeated after an error status.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].find("method")->as_string(), "POST");
  EXPECT_EQ(sent[0].find("body")->as_string(), "a=1&b=two");
  bool typed = false;
  for (const auto& header : sent[0].find("headers")->as_array()) {
    // A logged header is a two-element array, the name and then the value.
    const std::string& name = header.as_array()[0].as_string();
    // An Expect header would ask the server for an interim answer before the body is sent.
    EXPECT_NE(name, "Expect");
    EXPECT_NE(name, "Authorization");
    if (name == "Content-Type") {
      typed = true;
      EXPECT_EQ(header.as_array()[1].as_string(), "application/x-www-form-urlencoded");
    }
  }
  EXPECT_TRUE(typed);
}

TEST_F(HttpAgentTest, APutCarriesItsBodyWithItsLengthAndNoTypeOrExpect) {
  standin().script(R"({"service":"signin","path":"/put-here","status":201,"body_text":"kept","times":1})");
  HttpRequest request;
  request.method = "PUT";
  request.url = standin().signin_url() + "/put-here";
  // The length is given because the text holds a zero byte: 5 + 1 + 5 = 11. Built from the pointer
  // alone, the string would stop at the 5 bytes of "piece".
  request.body = std::string("piece\0bytes", 11);
  request.headers.push_back({"Content-MD5", "abc=="});
  const HttpAgent a = agent();
  auto task = start(io.get_executor(), [&]() -> asio::awaitable<expected<HttpAnswer, HttpError>> {
    // Passed without a move, since the body is compared with the logged one below.
    co_return co_await a.send(request);
  });
  auto out = finish(io, task);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value()) << (*out).error().text();
  EXPECT_EQ((*out)->status, 201);

  const auto sent = signin_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("method")->as_string(), "PUT");
  EXPECT_EQ(sent[0].find("body")->as_string(), request.body);
  std::map<std::string, std::string> headers;
  for (const auto& header : sent[0].find("headers")->as_array()) {
    // A later header of the same name replaces an earlier one, and looking up an absent name gives
    // an empty string, so a missing header fails the comparisons below.
    headers[header.as_array()[0].as_string()] = header.as_array()[1].as_string();
  }
  EXPECT_EQ(headers["Content-Length"], "11");
  EXPECT_EQ(headers["Content-MD5"], "abc==");
  EXPECT_FALSE(headers.contains("Content-Type"));
  EXPECT_FALSE(headers.contains("Expect"));
}

TEST_F(HttpAgentTest, ARedirectIsReadAsTheAnswerAndNotFollowed) {
  standin().script(R"({"service":"signin","path":"/oauth/token","status":302,
    "headers":{"Location":"/elsewhere"},"body_text":"{\"moved\":true}"})");
  auto answer = post(agent(), token_url(), "application/json", "{}");
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->header("location"), "/elsewhere");
  EXPECT_EQ(answer->body, R"({"moved":true})");
  const auto sent = signin_requests();
  // A followed redirect would have left a second request in the log, for /elsewhere.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("path")->as_string(), "/oauth/token");
}

TEST_F(HttpAgentTest, AnAddressThatIsNotHttpsIsRefusedBeforeAnythingIsSent) {
  // Cuts from the last colon on, so port keeps its colon and can be put straight after a host.
  const std::string port = standin().signin_url().substr(standin().signin_url().rfind(':'));
  // Two other schemes, an address with no scheme, and https with no host behind it; the last
  // counts as NotHttps too.
  for (const std::string& url : {"http://127.0.0.1" + port + "/oauth/token", "ftp://127.0.0.1" + port + "/x",
                                "127.0.0.1" + port + "/oauth/token", std::string("https://")}) {
    SCOPED_TRACE(url);
    auto answer = post(agent(), url, "application/x-www-form-urlencoded", "refresh_token=never-sent");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, HttpError::Kind::NotHttps);
    EXPECT_EQ(answer.error().text(), "the address is not https, so nothing was sent");
  }
  // Upper-case scheme letters are still https.
  auto upper = post(agent(), "HTTPS://127.0.0.1" + port + "/oauth/token", "text/plain", "");
  ASSERT_TRUE(upper.has_value()) << upper.error().text();
  // The one request logged is the upper-case one, so the four refused addresses left nothing
  // behind.
  EXPECT_EQ(signin_requests().size(), 1u);
}

// The deadline covers the whole answer, not just its start: it must fire while nothing has come
// and also while the body stalls after the headers.
TEST_F(HttpAgentTest, TheDeadlinePassesOnTheRuntimeClock) {
  struct Case {
    std::string what;
    std::string rule;
    // The status the error must carry: 0 when no headers arrived, otherwise the status read before
    // the deadline.
    std::uint16_t status_seen;
  };
  const std::vector<Case> cases = {
      {"nothing answered", R"({"service":"signin","path":"/oauth/token","delay_ms":20000,"times":1})", 0},
      {"the body stalls", R"({"service":"signin","path":"/oauth/token","stall_ms":20000,"body_text":"late","times":1})",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    standin().script(c.rule);
    // The log still holds the earlier case's request, so arrival is recognised by growth and not
    // by a fixed count.
    const std::size_t before = signin_requests().size();
    const HttpAgent short_agent = agent(2s);
    auto task = start(io.get_executor(), [&]() -> asio::awaitable<expected<HttpAnswer, HttpError>> {
      co_return co_await short_agent.post(token_url(), "text/plain", "x");
    });
    // Wait (in real time) for the request to reach the stand-in and, when
    // the headers come first, for them to arrive; no virtual time passes.
    ASSERT_TRUE(drive_until(io, [&] { return signin_requests().size() > before; }));
    // The log shows only that the request arrived. This real pause gives the answer's headers time
    // to come back; otherwise the error would carry 0 and not 200.
    if (c.status_seen != 0) std::this_thread::sleep_for(200ms);
    runtime::run_until_idle(io);
    EXPECT_FALSE(task.is_finished());
    clock.advance(1999ms);
    EXPECT_FALSE(task.is_finished());
    clock.advance(1ms);
    // The end of the exchange may need the pool's threads, so the task is driven for up to 5 real
    // seconds and not expected to be finished at once.
    auto out = finish(io, task, 5s);
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ((*out).error().kind, HttpError::Kind::TimedOut);
    EXPECT_EQ((*out).error().text(), "no whole answer within the 2000 ms deadline");
    EXPECT_EQ((*out).error().status_seen, c.status_seen);
  }
}

// Two exchanges given up at their deadline while the peer still holds them:
// one is answered later, the other closed later. Each lets go of its handles
// and buffers once (the sanitizer build watches), and the next call is whole.
TEST_F(HttpAgentTest, ExchangesGivenUpAtTheDeadlineLetGoWhateverThePeerDoesLater) {
  // Both rules hold the request for 600 ms of real time and apply once each; whichever request
  // comes first takes the late answer and the other the late close.
  standin().script(R"([{"service":"directory","path":"/v1/session","delay_ms":600,"body_text":"{\"late\":true}","times":1},
    {"service":"directory","path":"/v1/session","delay_ms":600,"drop_reply":true,"times":1}])");
  const std::string url = standin().directory_url() + "/v1/session";
  const HttpAgent short_agent = agent(1s);
  // Starts a request and returns without waiting, so that two can be pending together. The
  // coroutine refers to short_agent and url, which are declared before it and outlive it.
  const auto send = [&] {
    return start(io.get_executor(), [&]() -> asio::awaitable<expected<HttpAnswer, HttpError>> {
      co_return co_await short_agent.post(url, "application/json", R"({"id_token":"t"})");
    });
  };
  const auto directory_requests = [&] {
    auto log = wire::parse_value(standin().control("GET", "/log").body);
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& item : log->find("requests")->as_array()) n += item.find("service")->as_string() == "directory";
    return n;
  };
  auto answered_late = send();
  auto closed_late = send();
  // Both requests must have reached the peer before time moves, or one could be given up before
  // the peer ever held it.
  ASSERT_TRUE(drive_until(io, [&] { return directory_requests() == 2; }));
  clock.advance(1s);
  for (auto* task : {&answered_late, &closed_late}) {
    auto out = finish(io, *task, 5s);
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ((*out).error().text(), "no whole answer within the 1000 ms deadline");
  }
  // The peer answers one and closes the other after both were given up.
  std::this_thread::sleep_for(900ms);
  runtime::run_until_idle(io);

  auto next = post(agent(), url, "application/json", R"({"id_token":"t"})");
  ASSERT_TRUE(next.has_value()) << next.error().text();
  // Two given up and one completed: the abandoned exchanges were not sent again.
  EXPECT_EQ(directory_requests(), 3u);
}

TEST_F(HttpAgentTest, ALowSpeedAbortTakesThePlaceOfTheDeadlineAndChunksComeOnTheWaiter) {
  // 3000 bytes in three pieces 50 ms apart, then a body that stops.
  standin().script(R"([{"service":"signin","path":"/oauth/token","body_text":")" + std::string(3000, 'a') +
                   R"(","chunk_bytes":1000,"pause_ms":50,"times":1},
                       {"service":"signin","path":"/oauth/token","body_text":")" + std::string(2000, 'b') +
                   R"(","chunk_bytes":1000,"pause_ms":20000,"times":1}])");
  // With a deadline in force, 1 ms would be over at the first advance, so a whole answer shows
  // that the low-speed setting has replaced it.
  const HttpAgent short_agent = agent(1ms);
  const auto waiter = std::this_thread::get_id();
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
  bool on_waiter = true;
  // A named lambda because it is started twice; its captures live in this object, which has to
  // outlast both tasks.
  const auto send = [&]() -> asio::awaitable<expected<HttpAnswer, HttpError>> {
    HttpRequest request;
    request.url = token_url();
    request.body = "x";
    request.connect_timeout = 5s;
    request.low_speed = HttpLowSpeed{1, 1s};
    request.on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
      // Accumulates over all calls, so a single call on another thread turns it false for good.
      on_waiter = on_waiter && std::this_thread::get_id() == waiter;
      chunks.emplace_back(length, total);
    };
    co_return co_await short_agent.send(std::move(request));
  };

  auto task = start(io.get_executor(), send);
  clock.advance(10s);  // no deadline to pass
  auto out = finish(io, task, 10s);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value()) << (*out).error().text();
  EXPECT_EQ((**out).body, std::string(3000, 'a'));
  std::uint64_t sum = 0;
  for (const auto& [length, total] : chunks) {
    sum += length;
    // The answer has a known length, so each call must report the full 3000 as the total.
    EXPECT_EQ(total, std::optional<std::uint64_t>(3000));
  }
  EXPECT_EQ(sum, 3000u);
  // The scripted pauses keep the three 1000-byte pieces apart, giving one call for each.
  EXPECT_EQ(chunks.size(), 3u);
  EXPECT_TRUE(on_waiter);

  chunks.clear();
  auto stalled = start(io.get_executor(), send);
  // The clock is not advanced here, so the abort has to come in real time. The 15 second bound is
  // shorter than the 20 second pause, so the rest of the body cannot arrive first.
  auto failed = finish(io, stalled, 15s);
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ((*failed).error().kind, HttpError::Kind::TimedOut) << (*failed).error().text();
  // The first 1000 bytes came through before the stall.
  EXPECT_EQ(chunks.size(), 1u);
}

// Each block makes its own agent while its setting is in force, and the setting is undone when the
// block ends.
TEST_F(HttpAgentTest, TrustIsTheBuiltInRootsAndTheTestFileOnly) {
  {
    // Without the test root the stand-in's certificate chains to nothing trusted.
    ScopedEnv untrusted(std::string(TEST_CA_FILE_VARIABLE), std::nullopt);
    auto answer = post(agent(), token_url(), "text/plain", "");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, HttpError::Kind::Transport);
    EXPECT_NE(answer.error().text().find("certificate"), std::string::npos) << answer.error().text();
  }
  {
    // Another CA's root does not stand in for it.
    kestrun::testing::TempDir dir;
    // A readable and well-formed root, so the failure comes from the chain and not from the file.
    const auto other = dir.write("other.pem", kestrun::testing::TestCa("other").pem());
    ScopedEnv wrong(std::string(TEST_CA_FILE_VARIABLE), other.string());
    auto answer = post(agent(), token_url(), "text/plain", "");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, HttpError::Kind::Transport);
  }
  {
    // A test file that cannot be read is named in the failure.
    ScopedEnv missing(std::string(TEST_CA_FILE_VARIABLE), "/nonexistent/ca.pem");
    auto answer = post(agent(), token_url(), "text/plain", "");
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().text().find("/nonexistent/ca.pem"), std::string::npos) << answer.error().text();
  }
  // The three attempts failed before any request was sent, so the log is empty.
  EXPECT_TRUE(signin_requests().empty());
  auto trusted = post(agent(), token_url(), "text/plain", "");
  EXPECT_TRUE(trusted.has_value()) << trusted.error().text();
}

TEST_F(HttpAgentTest, AConnectionRefusedIsATransportFailure) {
  const int port = kestrun::testing::refusing_loopback_port();
  // The address is https and passes the scheme check, so the failure comes from connecting.
  auto answer = post(agent(), fmt::format("https://127.0.0.1:{}/oauth/token", port), "text/plain", "");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, HttpError::Kind::Transport);
  EXPECT_FALSE(answer.error().text().empty());
}

// Going past the limit is not an error: the answer still carries its status and sets
// body_ran_past. A body exactly as long as the limit, 2500 of 2500, is whole.
TEST_F(HttpAgentTest, ABodyLimitStopsBeforeTheBodyItsLengthAnnouncesOrOneByteIntoIt) {
  struct Case {
    std::size_t limit;
    bool chunked;      // no Content-Length
    // For a limit of 1000 without a length, 700 bytes come first and then 301 of the next 700,
    // which makes 1001. The extra byte is what shows that the body went on.
    std::string body;  // as the answer holds it
    bool ran_past;
  };
  const std::string sent(2500, 'x');
  const Case cases[] = {
      {2500, false, sent, false},
      {2500, true, sent, false},
      // The length says it at once: not a byte of the body is read.
      {2499, false, "", true},
      {0, false, "", true},
      // Without it the transfer stops one byte past the limit.
      {2499, true, sent, true},
      {1000, true, std::string(1001, 'x'), true},
      {0, true, "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("limit {}, chunked {}", c.limit, c.chunked));
    // In pieces, so that the limit falls inside one of them.
    standin().script(R"({"service":"signin","path":"/oauth/token","status":403,"body_text":")" + sent +
                     R"(","chunk_bytes":700,"pause_ms":5,"chunked":)" + (c.chunked ? "true" : "false") +
                     R"(,"times":1})");
    const HttpAgent a = agent();
    auto task = start(io.get_executor(), [&]() -> asio::awaitable<expected<HttpAnswer, HttpError>> {
      HttpRequest request;
      request.url = token_url();
      request.body_limit = c.limit;
      co_return co_await a.send(std::move(request));
    });
    auto out = finish(io, task);
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->has_value()) << (*out).error().text();
    EXPECT_EQ((**out).status, 403);
    EXPECT_EQ((**out).body, c.body);
    EXPECT_EQ((**out).body_ran_past, c.ran_past);
  }
}

// With a body_sink the body is handed over piece by piece and the answer's own body stays empty.
// The limit works as before, while a sink that returns false makes the request fail.
TEST_F(HttpAgentTest, ABodySinkTakesThePiecesOffTheWaiterAndCanStopTheTransfer) {
  const std::string sent(5000, 'y');
  struct Case {
    std::string name;
    std::optional<std::size_t> limit;
    // With 1000, the sink fills up to 1000 bytes and still answers true; it refuses the next
    // piece, so 1000 bytes are kept. SIZE_MAX never refuses.
    std::size_t refuse_after;  // the sink answers false once it holds this many
    // With a limit of 2000 this is 2001, the limit and the one byte past it.
    std::size_t kept;
    bool ran_past;
    bool fails;
  };
  const Case cases[] = {
      {"whole", std::nullopt, SIZE_MAX, 5000, false, false},
      {"cut at the limit", 2000, SIZE_MAX, 2001, true, false},
      {"refused by the sink", std::nullopt, 1000, 1000, false, true},
  };
  const auto waiter = std::this_thread::get_id();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin().script(R"({"service":"signin","path":"/oauth/token","body_text":")" + sent +
                     R"(","chunk_bytes":1000,"pause_ms":5,"chunked":true,"times":1})");
    std::string kept;
    bool off_waiter = true;
    std::size_t chunks = 0;
    const HttpAgent a = agent();
    auto task = start(io.get_executor(), [&]() -> asio::awaitable<expected<HttpAnswer, HttpError>> {
      HttpRequest request;
      request.url = token_url();
      request.body_limit = c.limit;
      request.body_sink = [&](std::string_view piece) {
        // The sink runs on a thread other than the test's; its results are read after finish has
        // seen the request end.
        off_waiter = off_waiter && std::this_thread::get_id() != waiter;
        if (kept.size() >= c.refuse_after) return false;
        // Pieces need not match the scripted chunks, so the piece is cut to the room left.
        kept.append(piece.substr(0, c.refuse_after - kept.size()));
        return true;
      };
      request.on_chunk = [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; };
      co_return co_await a.send(std::move(request));
    });
    auto out = finish(io, task);
    ASSERT_TRUE(out.has_value());
    // Checked before the failing case branches off, because the bytes taken before a refusal must
    // be right as well.
    EXPECT_EQ(kept, sent.substr(0, c.kept));
    EXPECT_TRUE(off_waiter);
    if (c.fails) {
      ASSERT_FALSE(out->has_value());
      EXPECT_EQ((*out).error().kind, HttpError::Kind::Transport);
      // A refused transfer gives an error and no answer to look into.
      continue;
    }
    ASSERT_TRUE(out->has_value()) << (*out).error().text();
    EXPECT_EQ((**out).body, "") << "the body went to the sink alone";
    EXPECT_EQ((**out).body_ran_past, c.ran_past);
    EXPECT_GE(chunks, 2u) << "the progress still comes on the waiter";
  }
}

TEST(FormUrlencoded, PairsInOrderWithReservedBytesEscaped) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"grant_type", "refresh_token"}, {"refresh_token", "a+b/c=d&e f"}, {"client_id", "é~._-"}};
  // The reserved + / = & become %2B %2F %3D %26, a space becomes +, and é goes out as its two
  // UTF-8 bytes C3 A9. The characters ~ . _ - stay as they are.
  EXPECT_EQ(form_urlencoded(pairs), "grant_type=refresh_token&refresh_token=a%2Bb%2Fc%3Dd%26e+f&client_id=%C3%A9~._-");
  // No pairs give an empty string.
  EXPECT_EQ(form_urlencoded({}), "");
}

}  // namespace
}  // namespace kestrun::transport
