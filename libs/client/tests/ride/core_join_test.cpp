// Connect and join against a closed port and a scripted server on
// 127.0.0.1, on the virtual clock: the attempt and series timings, every
// answer to Join, and the error texts.
#include "kestrun/client/ride/core/core_join.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core_peers.hpp"
#include "kestrun/testing/loopback.hpp"

namespace kestrun::client {
namespace {

using namespace testing;

// Results come in two layers. The outer one from blocking_join() says whether the task itself ran
// to its end; the inner Outcome says whether the join succeeded. The helpers turn an outer failure
// into an exception, so tests only have to examine the inner layer.
class JoinTest : public ::testing::Test {
 protected:
  using Outcome = expected<JoinedConnection, JoinError>;

  JoinRequest request_to(transport::ServerAddress address) {
    JoinContent content;
    content.rider = test_rider();
    content.route = "loop";
    return JoinRequest(std::move(address), std::move(content));
  }

  // Returns without waiting for the join. The caller has to drive the task through the clock, by
  // finish(), timed() or by stepping it directly.
  runtime::JoinHandle<Outcome> join(JoinRequest request) {
    return runtime::spawn(io.get_executor(), connect_and_join(std::move(request), clock));
  }

  Outcome finish(runtime::JoinHandle<Outcome>& task) {
    // The clock is run first, because blocking_join() alone would not move virtual time forward.
    EXPECT_TRUE(clock.run_until([&] { return task.is_finished(); }));
    auto out = task.blocking_join();
    if (!out) throw std::runtime_error(out.error().text());
    return std::move(*out);
  }

  // The join's outcome and the virtual times of its warnings.
  std::pair<Outcome, std::vector<Duration>> timed(JoinRequest request) {
    // The capture has to exist before the join starts, or the warning of the first attempt at 0 ms
    // could be missed.
    log::Capture capture(log::Level::Warn);
    const Instant start = clock.now();
    auto task = join(std::move(request));
    std::vector<Duration> at;
    // The condition doubles as a probe: each time it is evaluated, warnings not seen before are
    // stamped with the current virtual time. The inner loop covers several warnings arriving
    // between two evaluations, which then share one time.
    const bool ended = clock.run_until([&] {
      const auto seen = warnings(capture, "connection attempt failed");
      while (at.size() < seen.size()) at.push_back(clock.now() - start);
      return task.is_finished();
    });
    EXPECT_TRUE(ended);
    auto out = task.blocking_join();
    if (!out) throw std::runtime_error(out.error().text());
    // Copied to the fixture because `capture` ends with this function, while tests still look into
    // the records afterwards.
    last_warnings = warnings(capture, "connection attempt failed");
    return {std::move(*out), std::move(at)};
  }

  asio::io_context io;
  // Built from `io`, so it must stay declared after it.
  SteppingClock clock{io};
  std::vector<log::Record> last_warnings;
};

TEST_F(JoinTest, AClosedPortFailsAfterOneSeriesOfThreeAttempts) {
  const std::uint16_t port = kestrun::testing::refusing_loopback_port();
  auto [outcome, at] = timed(request_to(loopback_address(port)));
  // Attempts two and three follow pauses of 20 ms and 40 ms, giving 0, 20 and 60. No pause is
  // added after the third failure.
  EXPECT_EQ(at, (std::vector<Duration>{0ms, 20ms, 60ms}));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), JoinError::Kind::CouldNotConnect);
  const std::string text = outcome.error().text();
  const std::string prefix = fmt::format("could not connect to 127.0.0.1:{} after 3 attempts: I/O error: ", port);
  // Only the prefix is compared, since the wording of the system error differs between platforms.
  // The next check merely asks that some text follows.
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_GT(text.size(), prefix.size());
  ASSERT_EQ(last_warnings.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(last_warnings[i].target, "kestrun_client::core");
    EXPECT_EQ(last_warnings[i].field_text("attempt"), std::to_string(i + 1));
    EXPECT_EQ(last_warnings[i].field_text("address"), fmt::format("127.0.0.1:{}", port));
    EXPECT_EQ(last_warnings[i].field_text("error")->substr(0, 11), "I/O error: ");
  }
}

TEST_F(JoinTest, WithADeadlineSeriesRepeatWithPausesCutAtTheDeadline) {
  const std::uint16_t port = kestrun::testing::refusing_loopback_port();
  auto request = request_to(loopback_address(port));
  request.deadline = 60s;
  auto [outcome, at] = timed(std::move(request));

  // The expected times are computed by a small model of the retry rule. A series takes 60 ms, and
  // the pause after it starts at 20 ms and doubles up to 2 s, so the first series begin at 0, 80
  // and 180 ms.
  std::vector<Duration> expected;
  Duration t = 0ms;
  Duration pause = 20ms;
  for (;;) {
    for (Duration offset : {0ms, 20ms, 60ms}) expected.push_back(t + offset);
    t += 60ms;
    // The deadline is tested only between series, so one that has begun still makes all three
    // attempts.
    if (t >= 60s) break;
    // A pause that would overshoot is shortened to the time left. The final series therefore
    // starts at exactly 60 s, and its last attempt falls at 60.06 s.
    t += std::min<Duration>(pause, 60s - t);
    pause = std::min<Duration>(pause * 2, 2s);
  }
  EXPECT_EQ(at, expected);
  // The pauses: 20, 40 … 1280, then 2000 ms.
  ASSERT_GT(at.size(), 30U);
  EXPECT_EQ(at[3] - at[2], 20ms);
  EXPECT_EQ(at[6] - at[5], 40ms);
  // Every third entry starts a series, so index 21 follows the seventh pause: 20 ms doubled six
  // times is 1280 ms. The next doubling would give 2560 ms and is capped at 2000 ms.
  EXPECT_EQ(at[21] - at[20], 1280ms);
  EXPECT_EQ(at[24] - at[23], 2000ms);
  EXPECT_EQ(at[at.size() - 3], 60s) << "the last pause ends at the deadline";
  ASSERT_FALSE(outcome.has_value());
  // The error counts the attempts of one series, not the total over all of them.
  EXPECT_EQ(outcome.error().attempts(), 3U);
}

TEST_F(JoinTest, RepliesToJoin) {
  struct Case {
    const char* name;
    JoinAnswer answer;
    std::string text;  // empty: joins
  };
  // Answers with n snapshots and no Joined, which the join has to read past while it waits for its
  // reply.
  auto snapshots = [](std::size_t n) {
    JoinAnswer answer;
    for (std::size_t i = 0; i < n; ++i) answer.messages.emplace_back(own_snapshot(i));
    return answer;
  };
  JoinAnswer late = snapshots(2);
  late.messages.emplace_back(joined_reply(OWN_ID, "t"));
  // 511 snapshots put Joined at frame 512, the last position that is still accepted. Together with
  // the case of 512 plain snapshots this pins the limit from both sides.
  JoinAnswer last_chance = snapshots(511);
  last_chance.messages.emplace_back(joined_reply(OWN_ID, "t"));
  JoinAnswer full;
  full.messages.push_back(server_error("ride is full"));
  // The reason selects the kind of error: ProtocolMismatch reports that the build cannot talk to
  // the server, while Other, or a refusal built without naming a reason, reports a rejected join.
  JoinAnswer mismatch;
  mismatch.messages.push_back(
      server_error("this server speaks ride protocol 24", protocol::ServerErrorReason::ProtocolMismatch));
  JoinAnswer other_reason;
  other_reason.messages.push_back(server_error("no", protocol::ServerErrorReason::Other));
  JoinAnswer closes;
  closes.close = true;
  JoinAnswer garbage;
  const Case cases[] = {
      {"two snapshots, then Joined", late, ""},
      {"Joined as frame 512", last_chance, ""},
      {"512 frames without Joined", snapshots(512), "expected a Joined message from the server, got something else"},
      {"a refusal", full, "the server rejected the join: ride is full"},
      {"a refusal with another reason", other_reason, "the server rejected the join: no"},
      {"protocol mismatch", mismatch, "this build cannot talk to the server: this server speaks ride protocol 24"},
      {"closed after Join", closes, "transport error: the peer closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(io);
    peer.answer = [&](const protocol::Join&, std::size_t) { return c.answer; };
    auto request = request_to(peer.address());
    request.deadline = 60s;  // only failures to connect are retried
    auto task = join(std::move(request));
    auto outcome = finish(task);
    EXPECT_EQ(peer.connections.size(), 1U);
    if (c.text.empty()) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
      EXPECT_EQ(outcome->joined.rider_id, OWN_ID);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().text(), c.text);
    }
  }
}

TEST_F(JoinTest, AnUndecodableFrameIsAProtocolError) {
  Peer peer(io);
  // An empty answer sends nothing and leaves the connection open, so the join is still waiting
  // when the bytes below arrive.
  peer.answer = [](const protocol::Join&, std::size_t) { return JoinAnswer{}; };
  auto task = join(request_to(peer.address()));
  // Lets the connection be made first, since send_bytes() addresses it by index 0.
  clock.settle();
  ASSERT_EQ(peer.connections.size(), 1U);
  const std::vector<std::uint8_t> kind_7 = {1, 0, 0, 0, 7};
  peer.send_bytes(0, kind_7);
  auto outcome = finish(task);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(), "protocol error: frame kind 7 is not one this build speaks");
}

TEST_F(JoinTest, ASilentServerTimesOutAtTheJoinWait) {
  Peer peer(io);
  peer.answer = [](const protocol::Join&, std::size_t) { return JoinAnswer{}; };
  auto request = request_to(peer.address());
  request.join_wait = 5s;
  const Instant start = clock.now();
  auto task = join(std::move(request));
  // Stops one millisecond short to show that the wait is not cut early; the next millisecond must
  // then end it.
  clock.advance(5s - 1ms);
  EXPECT_FALSE(task.is_finished());
  clock.advance(1ms);
  ASSERT_TRUE(task.is_finished());
  auto outcome = task.blocking_join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().text(), "transport error: I/O error: the server sent no Joined in reply to the Join");
  EXPECT_EQ(clock.now() - start, 5s);

  // Without a join wait it waits on.
  auto patient = join(request_to(peer.address()));
  clock.advance(60s);
  EXPECT_FALSE(patient.is_finished());
  // This join has no limit and would never end by itself. It is aborted, and settle() lets the
  // cancellation run while the peer still exists.
  patient.abort();
  clock.settle();
}

TEST_F(JoinTest, JoinCarriesTheContentAndTheProtocolVersion) {
  Peer peer(io);
  auto request = request_to(peer.address());
  request.content.pacer_id = "yarvo";
  request.content.session_token = "secret-token";
  request.content.ticket = "ticket-1";
  request.content.tow_to = 3;
  auto task = join(std::move(request));
  auto outcome = finish(task);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(peer.connections.at(0)->join.has_value());
  const protocol::Join& sent = *peer.connections[0]->join;
  // The number is written out for both the sent message and the constant, so raising the protocol
  // version fails here until the test is changed on purpose.
  EXPECT_EQ(sent.protocol_version, 23U);
  EXPECT_EQ(PROTOCOL_VERSION, 23U);
  EXPECT_EQ(sent.rider, test_rider());
  EXPECT_EQ(sent.route, "loop");
  EXPECT_EQ(sent.pacer_id, "yarvo");
  EXPECT_EQ(sent.session_token, "secret-token");
  EXPECT_EQ(sent.ticket, "ticket-1");
  EXPECT_EQ(sent.tow_to, 3U);
  // This token comes from the peer's default reply and differs from the one sent above, which
  // shows that the outcome carries the server's value and not an echo of the request.
  EXPECT_EQ(outcome->joined.session_token, "token-1");
}

TEST(JoinErrorText, EveryVariant) {
  using protocol::TransportError;
  // The expected text is built from refused.text(), because the system's wording for a refused
  // connection is not the same everywhere.
  const auto refused = TransportError::io(std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(JoinError::could_not_connect("ride.test:443", 3, refused).text(),
            "could not connect to ride.test:443 after 3 attempts: " + refused.text());
  EXPECT_EQ(JoinError::transport(TransportError::closed()).text(), "transport error: the peer closed the connection");
  EXPECT_EQ(JoinError::protocol(protocol::DecodeError::unknown_kind(7)).text(),
            "protocol error: frame kind 7 is not one this build speaks");
  EXPECT_EQ(JoinError::rejected("ride is full").text(), "the server rejected the join: ride is full");
  EXPECT_EQ(JoinError::incompatible("upgrade").text(), "this build cannot talk to the server: upgrade");
  EXPECT_EQ(JoinError::not_joined().text(), "expected a Joined message from the server, got something else");
  // A connection closed before the ride finished has its own wording, distinct from the transport
  // error for a closed peer checked above.
  EXPECT_EQ(JoinError::closed_early().text(), "the server closed the connection before the ride finished");
}

}  // namespace
}  // namespace kestrun::client
