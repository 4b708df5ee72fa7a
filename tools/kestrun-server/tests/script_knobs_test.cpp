// Each knob of the script, one row each, seen from a client of a server in
// this process.
#include "standin_testing.hpp"

#include "case_names.hpp"
#include "kestrun/testing/loopback.hpp"

namespace kestrun::standin::testing {
namespace {

// One row of the table: a script in JSON and a check that runs against a server given that script.
// The check gets the server before it has been started, because some knobs are about the start
// itself, so each check has to start it.
struct Knob {
  std::string name;
  std::string script;
  std::function<void(LocalServer&)> check;
  // The default lets a row leave the list out; the tow_s row is the one that fills it.
  std::vector<std::string> pacers = {};
};

// Found by argument-dependent lookup, so it has to stay in the same namespace as Knob.
void PrintTo(const Knob& knob, std::ostream* out) { *out << case_label(knob.name); }

class ScriptKnobBehaviour : public ::testing::TestWithParam<Knob> {};

TEST_P(ScriptKnobBehaviour, DoesWhatItSays) {
  auto script = parse_script(GetParam().script);
  // Stops here on a script that does not parse, since the script is dereferenced below.
  ASSERT_TRUE(script.has_value()) << script.error();
  Options options = fast_options();
  options.pacers = GetParam().pacers;
  // A fixed port, for the knobs after which nothing is listening.
  options.port = kestrun::testing::bind_loopback().port();
  // The script is moved into the server and must not be read after this. The server is local to
  // the test, so each row gets a fresh one with its own connection count and riders.
  LocalServer server(options, std::move(*script));
  GetParam().check(server);
}

// The frames after Joined, `count` of them.
std::vector<Frame> frames_after_joined(TestClient& client, std::size_t count) {
  // Sends the Join itself, so callers hand over a client that has connected but not joined. Frames
  // are returned undecoded, which lets a row look at one that is broken on purpose.
  client.join(join_message());
  std::vector<Frame> out;
  while (out.size() < count) {
    auto frame = client.next_frame();
    // Throws because GoogleTest's ASSERT macros work only in functions that return void. The
    // exception fails the row that called, and the loop cannot spin on an ended stream.
    if (!frame) throw std::runtime_error("the stream ended early");
    out.push_back(std::move(*frame));
  }
  return out;
}

// Throws both when the frame does not decode and, through std::get, when it holds some other
// message. A call whose result is dropped is therefore still a check that the frame is a good
// snapshot.
protocol::Snapshot snapshot_of(const Frame& frame) {
  auto message = frame.decoded();
  if (!message) throw std::runtime_error(message.error().text());
  return std::get<protocol::Snapshot>(*message);
}

// The message an event sends right after the first snapshot.
template <class T>
T notice_after_first_snapshot(LocalServer& server) {
  TestClient client(server.start());
  // Two frames are enough for a script with "after": 1: the snapshot the event waits for, then the
  // message it sends.
  const auto frames = frames_after_joined(client, 2);
  // Called for its throw: it proves that the event did not come before the first snapshot.
  snapshot_of(frames[0]);
  // Either a decoding error or a message of another type throws here. The result is returned by
  // value, so it outlives the frames.
  return std::get<T>(frames[1].decoded().value());
}

using L = LocalServer&;

INSTANTIATE_TEST_SUITE_P(
    Table, ScriptKnobBehaviour,
    ::testing::Values(
        Knob{"listen_after_ms", R"({"listen_after_ms": 300})",
             [](L s) {
               // The steady clock does not jump when the wall clock is set. There is a lower bound
               // and no upper one, so a slow machine cannot fail the row.
               const auto before = std::chrono::steady_clock::now();
               s.start();
               EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
             }},
        Knob{"never_listen", R"({"never_listen": true})",
             [](L s) {
               // This start is not expected to finish, so it is spawned as a task; waiting for it
               // here would hang the test.
               auto starting = s.runtime().spawn(s.server()->start());
               std::this_thread::sleep_for(200ms);
               EXPECT_FALSE(starting.is_finished());
               // Uses the configured port because this row never calls s.start(), whose result the
               // other rows connect to.
               EXPECT_FALSE(TestClient::can_connect(s.configured_port()));
               // Ends the pending start before the row returns and the server is destroyed.
               starting.abort();
             }},
        Knob{"join error", R"({"join": "error", "join_error": {"message": "ride is full", "reason": null}})",
             [](L s) {
               TestClient client(s.start());
               // Uses send and not join, because the answer is an error that the row wants to read
               // for itself.
               client.send(join_message());
               EXPECT_EQ(std::get<protocol::ServerError>(client.next().value()),
                         (protocol::ServerError{"ride is full", std::nullopt}));
               // The server has to close the stream after its error, not merely stop talking.
               EXPECT_TRUE(client.ends_within(3s));
             }},
        Knob{"join error without its text", R"({"join": "error"})",
             [](L s) {
               TestClient client(s.start());
               client.send(join_message());
               // With no "join_error" in the script, the server falls back to its default text.
               EXPECT_EQ(std::get<protocol::ServerError>(client.next().value()).message, DEFAULT_JOIN_ERROR);
             }},
        Knob{"join close", R"({"join": "close"})",
             [](L s) {
               TestClient client(s.start());
               client.send(join_message());
               EXPECT_FALSE(client.next(3s).has_value());
             }},
        Knob{"join silent", R"({"join": "silent"})",
             [](L s) {
               TestClient client(s.start());
               client.send(join_message());
               // A further message after the unanswered Join must not draw a reply either.
               client.send(input(100, 1));
               EXPECT_TRUE(client.quiet_for(200ms));
             }},
        Knob{"frames_before_joined", R"({"frames_before_joined": 2})",
             [](L s) {
               TestClient client(s.start());
               client.send(join_message());
               // Reads the stream one message at a time to pin the order: exactly two snapshots,
               // then Joined.
               for (int i = 0; i < 2; ++i) EXPECT_TRUE(std::holds_alternative<protocol::Snapshot>(client.next().value()));
               EXPECT_TRUE(std::holds_alternative<protocol::Joined>(client.next().value()));
             }},
        Knob{"require_ticket", R"({"require_ticket": "abc"})",
             [](L s) {
               TestClient good(s.start());
               protocol::Join join = join_message();
               join.ticket = "abc";
               EXPECT_EQ(good.join(join).rider_id, 100u);
               // A wrong ticket and a missing one have to get the same refusal. Both come after a
               // good join on the same server, so the ticket check is not used up by the first
               // client.
               for (std::optional<std::string> ticket : {std::optional<std::string>("xyz"), std::optional<std::string>()}) {
                 // The server is already running, so later clients connect through port() and do
                 // not start it again.
                 TestClient bad(s.port());
                 join.ticket = ticket;
                 bad.send(join);
                 EXPECT_EQ(bad.next_of<protocol::ServerError>(), (protocol::ServerError{"ticket refused", std::nullopt}));
               }
             }},
        Knob{"route_name", R"({"route_name": "other-road"})",
             [](L s) {
               TestClient client(s.start());
               EXPECT_EQ(client.join(join_message()).route.name, "other-road");
             }},
        Knob{"ride_sha256", R"({"ride_sha256": "feed"})",
             [](L s) {
               TestClient client(s.start());
               // "feed" is far shorter than a real 64-digit digest, which shows that the knob's
               // text is passed on unchanged.
               EXPECT_EQ(client.join(join_message()).ride_sha256, "feed");
             }},
        Knob{"admin", R"({"admin": true})",
             [](L s) {
               TestClient client(s.start());
               EXPECT_TRUE(client.join(join_message()).admin);
             }},
        Knob{"reclaim", R"({"reclaim": {"message": "Session Expired"}})",
             [](L s) {
               TestClient client(s.start());
               protocol::Join join = join_message();
               // The right side runs first, so the first Join goes out as join_message made it,
               // and the token from its answer is then stored for the second. The first client is
               // still in scope while the second tries to reclaim the session.
               join.session_token = client.join(join).session_token;
               TestClient again(s.port());
               again.send(join);
               EXPECT_EQ(again.next_of<protocol::ServerError>(), (protocol::ServerError{"Session Expired", std::nullopt}));
             }},
        Knob{"snapshot_form", R"({"snapshot_form": "json"})",
             [](L s) {
               TestClient client(s.start());
               const auto frames = frames_after_joined(client, 3);
               for (const auto& frame : frames) {
                 // Kind 0 marks the JSON form here, and snapshot_of decodes it just as it does the
                 // binary one.
                 EXPECT_EQ(frame.kind(), 0);
                 // Comparing addresses picks out the first frame, which works because the loop
                 // variable is a reference. The rider's name is expected in the first snapshot and
                 // has to be absent from the two after it.
                 EXPECT_EQ(find_rider(snapshot_of(frame), 100)->name.has_value(), &frame == &frames[0]);
               }
             }},
        Knob{"draft_cut", R"({"draft_cut": 128})",
             [](L s) {
               TestClient client(s.start());
               EXPECT_EQ(snapshot_of(frames_after_joined(client, 1)[0]).draft_cut, 128);
             }},
        Knob{"tow_s", R"({"tow_s": 2})",
             [](L s) {
               TestClient client(s.start());
               protocol::Join join = join_message();
               // The row's pacer gives the rider someone to be towed to; the Join has to come back
               // without a refusal.
               join.tow_to = 1;
               EXPECT_FALSE(client.join(join).tow_refused);
               std::vector<std::uint8_t> seen;
               for (int i = 0; i < 45; ++i) {
                 const auto remaining = client.next_of<protocol::Snapshot>().progress.tow_remaining_s;
                 // Keeps a value only when it differs from the last one, so 2, 2, 1, 1, 0 becomes
                 // 2, 1, 0. The empty test must come first, as back() on an empty vector is
                 // undefined. The 45 snapshots have to reach the end of the 2 s tow, or the final
                 // 0 would be missing.
                 if (seen.empty() || seen.back() != remaining) seen.push_back(remaining);
               }
               EXPECT_EQ(seen, (std::vector<std::uint8_t>{2, 1, 0}));
             },
             {"yarvo"}},
        Knob{"event close", R"({"events": [{"after": 3, "do": "close"}]})",
             [](L s) {
               TestClient client(s.start());
               for (const auto& frame : frames_after_joined(client, 3)) snapshot_of(frame);
               // "after": 3 lets three snapshots through, and the stream ends in place of a fourth
               // frame.
               EXPECT_FALSE(client.next_frame().has_value());
             }},
        Knob{"event silence for a while", R"({"events": [{"after": 2, "do": "silence", "ms": 300}]})",
             [](L s) {
               TestClient client(s.start());
               const auto frames = frames_after_joined(client, 2);
               // 100 ms is well inside the 300 ms of silence, which leaves room for a late start
               // of the wait.
               EXPECT_TRUE(client.quiet_for(100ms));
               const auto resumed = client.next_of<protocol::Snapshot>();
               // The ticks went on meanwhile: 300 ms is 120 of them here.
               EXPECT_GT(resumed.tick, snapshot_of(frames[1]).tick + 80);
             }},
        Knob{"event silence for ever", R"({"events": [{"after": 1, "do": "silence"}]})",
             [](L s) {
               TestClient client(s.start());
               frames_after_joined(client, 1);
               // Without "ms" the silence has no end; the test can sample just 250 ms of it.
               EXPECT_TRUE(client.quiet_for(250ms));
             }},
        Knob{"event down", R"({"events": [{"after": 2, "do": "down", "ms": 500}]})",
             [](L s) {
               TestClient client(s.start());
               frames_after_joined(client, 2);
               EXPECT_FALSE(client.next_frame().has_value());
               // The clock starts when the client sees the stream end, by which time part of the
               // 500 ms may have passed. That is why the lower bound below is 250 ms.
               const auto down_at = std::chrono::steady_clock::now();
               EXPECT_FALSE(TestClient::can_connect(s.port()));
               // Polls the same port until the server is back. The 5 s limit turns a server that
               // stays away into a failure below, not a hang.
               while (!TestClient::can_connect(s.port()) && std::chrono::steady_clock::now() - down_at < 5s) {
                 std::this_thread::sleep_for(20ms);
               }
               const auto away = std::chrono::steady_clock::now() - down_at;
               EXPECT_GE(away, 250ms);
               EXPECT_LT(away, 5s);
             }},
        Knob{"event garbage", R"({"events": [{"after": 1, "do": "garbage"}]})",
             [](L s) {
               TestClient client(s.start());
               const auto frames = frames_after_joined(client, 2);
               EXPECT_EQ(frames[1].kind(), 7);
               // An unknown kind has to come out as a decoding error with a readable text.
               EXPECT_EQ(frames[1].decoded().error().text(), "frame kind 7 is not one this build speaks");
             }},
        Knob{"event oversize", R"({"events": [{"after": 1, "do": "oversize"}]})",
             [](L s) {
               TestClient client(s.start());
               const auto frames = frames_after_joined(client, 2);
               // 0x400001 is 4194305, one more than 4 MiB.
               EXPECT_EQ(frames[1].decoded().error(), protocol::DecodeError::too_large(0x400001));
             }},
        Knob{"event bad_snapshot", R"({"events": [{"after": 1, "do": "bad_snapshot"}]})",
             [](L s) {
               TestClient client(s.start());
               const auto frames = frames_after_joined(client, 2);
               // The frame has to be wrong by a single byte left over after the snapshot.
               EXPECT_EQ(frames[1].decoded().error(), protocol::DecodeError::trailing_bytes(1));
             }},
        Knob{"event omit_self", R"({"events": [{"after": 1, "do": "omit_self", "count": 2}]})",
             [](L s) {
               TestClient client(s.start());
               const auto frames = frames_after_joined(client, 4);
               std::vector<bool> listed;
               // A null from find_rider means the rider is not in the list. The snapshots
               // themselves go on arriving, and snapshot_of throws if one is damaged.
               for (const auto& frame : frames) listed.push_back(find_rider(snapshot_of(frame), 100) != nullptr);
               // The event waits for one snapshot and then drops the rider from two, so the fourth
               // lists it again.
               EXPECT_EQ(listed, (std::vector<bool>{true, false, false, true}));
             }},
        Knob{"event finish", R"({"events": [{"after": 1, "do": "finish"}]})",
             [](L s) { EXPECT_EQ(notice_after_first_snapshot<protocol::Finished>(s).rider_id, 100u); }},
        Knob{"event finish_other", R"({"events": [{"after": 1, "do": "finish_other"}]})",
             [](L s) { EXPECT_NE(notice_after_first_snapshot<protocol::Finished>(s).rider_id, 100u); }},
        Knob{"event error", R"({"events": [{"after": 1, "do": "error", "message": "odd", "reason": "protocol_mismatch"}]})",
             [](L s) {
               // The reason is written in snake case in the script and arrives as the matching
               // enum value.
               EXPECT_EQ(notice_after_first_snapshot<protocol::ServerError>(s),
                         (protocol::ServerError{"odd", protocol::ServerErrorReason::ProtocolMismatch}));
             }},
        Knob{"event ride_on", R"({"events": [{"after": 1, "do": "ride_on", "from": 7}]})",
             [](L s) { EXPECT_EQ(notice_after_first_snapshot<protocol::RideOnReceived>(s).from, 7u); }},
        Knob{"event level", R"({"events": [{"after": 1, "do": "level", "level": 12}]})",
             [](L s) { EXPECT_EQ(notice_after_first_snapshot<protocol::RiderLevelReached>(s).level, 12); }},
        Knob{"event segment",
             R"({"events": [{"after": 1, "do": "segment", "segment": "climb-9", "name": "Col", "elapsed_ms": 1234}]})",
             [](L s) {
               EXPECT_EQ(notice_after_first_snapshot<protocol::SegmentTimed>(s),
                         (protocol::SegmentTimed{"climb-9", "Col", 1234}));
             }},
        Knob{"event on the second connection", R"({"events": [{"connection": 2, "after": 2, "do": "close"}]})",
             [](L s) {
               TestClient first(s.start());
               // The first client is connected and joined before the second exists, which settles
               // that the second one counts as connection 2.
               first.join(join_message());
               TestClient second(s.port());
               frames_after_joined(second, 2);
               EXPECT_FALSE(second.next_frame().has_value());
               // The first client must go on getting snapshots after the other was cut off, so the
               // event touched its own connection alone.
               for (int i = 0; i < 10; ++i) first.next_of<protocol::Snapshot>();
             }}),
    [](const ::testing::TestParamInfo<Knob>& info) { return case_name(info.param.name, info.index); });

}  // namespace
}  // namespace kestrun::standin::testing
