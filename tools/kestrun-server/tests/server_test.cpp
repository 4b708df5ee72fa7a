// The server in this process, spoken to over loopback TCP as a client
// would: joins, ticks, motion, drops and rejoins, refusals, the record.
#include "standin_testing.hpp"

#include "case_names.hpp"

#include "kestrun/runtime/log.hpp"
#include "kestrun/sim/gpx.hpp"
#include "kestrun/sim/pacer.hpp"

namespace kestrun::standin::testing {
namespace {

// The snapshots of a connection until `count` have come, other messages
// passed over.
std::vector<protocol::Snapshot> snapshots(TestClient& client, std::size_t count) {
  // The count has no time limit of its own: each snapshot may take up to the 5 s of next_of, which
  // throws on a timeout or a closed stream, so a short list is never returned.
  std::vector<protocol::Snapshot> out;
  while (out.size() < count) out.push_back(client.next_of<protocol::Snapshot>());
  return out;
}

// True for an empty string as well, so callers check the length separately.
bool is_lower_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Pacers take ids from 1 in the order of the options, and riders take theirs from 100. The two
// groups share one snapshot list and are told apart by id alone.
TEST(Server, JoinedDescribesTheRideAndSnapshotsTickFromZeroByOne) {
  Options options = fast_options();
  options.pacers = {"yarvo", "falsto"};
  LocalServer server(options);
  TestClient client(server.start());
  const protocol::Joined joined = client.join(join_message("road-by-the-lake"));

  EXPECT_EQ(joined.rider_id, 100u);
  EXPECT_EQ(joined.route.name, "road-by-the-lake");
  EXPECT_TRUE(joined.route.loops);
  // The loop is built again here as the reference. Its points are compared exactly, so the route
  // must come through the wire without rounding.
  const sim::SimRoute loop = built_in_loop();
  ASSERT_EQ(joined.route.points.size(), loop.points.size());
  for (std::size_t i = 0; i < loop.points.size(); ++i) {
    EXPECT_EQ(joined.route.points[i], (protocol::RoutePointWire{loop.points[i].distance_m, loop.points[i].elevation_m,
                                                                loop.points[i].lat, loop.points[i].lon}));
  }
  // The roster covers more pacers than were asked for. Index 0 is Yarvo and index 5 is Falsto,
  // while their wire ids are 1 and 2, because ids follow the options and not the roster.
  const auto roster = sim::pacer_roster(loop);
  ASSERT_EQ(joined.pacers.size(), 2u);
  EXPECT_EQ(joined.pacers[0], (protocol::PacerRosterEntryWire{1, "yarvo", "Yarvo", 1.5, roster[0].lap_duration_s}));
  EXPECT_EQ(joined.pacers[1], (protocol::PacerRosterEntryWire{2, "falsto", "Falsto", 4.0, roster[5].lap_duration_s}));
  EXPECT_EQ(joined.session_token.size(), 32u);
  EXPECT_TRUE(is_lower_hex(joined.session_token)) << joined.session_token;
  // Pacers count as riders: two of them and this one make 3.
  EXPECT_EQ(joined.rider_count, 3u);
  EXPECT_EQ(joined.ride_sha256, "");
  EXPECT_FALSE(joined.tow_refused);
  EXPECT_FALSE(joined.admin);

  const auto first = snapshots(client, 60);
  // The server was listening before the join, yet the first snapshot has to be tick 0: the world
  // may not run ahead of its first rider.
  EXPECT_EQ(first.front().tick, 0u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    ASSERT_EQ(first[i].tick, i);
    ASSERT_NE(find_rider(first[i], 100), nullptr);
    // A tick is 1/20 s of ride time whatever the time scale, which only changes how fast ticks
    // come. Tick 30 is thus 1.5 s into the lap, though it arrives about 75 ms after tick 0.
    const double t = static_cast<double>(first[i].tick) / 20.0;
    // A pacer's place follows from the tick alone, so the tolerance need not grow over the 60
    // snapshots.
    ASSERT_NEAR(find_rider(first[i], 1)->distance_m, roster[0].lap.position_at(t), 1e-9);
    ASSERT_NEAR(find_rider(first[i], 2)->distance_m, roster[5].lap.position_at(t), 1e-9);
  }
  EXPECT_EQ(find_rider(first[0], 1)->name, "Yarvo");
  EXPECT_EQ(find_rider(first[0], 100)->name, "Tess");

  // The first client stays connected, which is why the count goes to 4 and the id to 101.
  TestClient second(server.port());
  const protocol::Joined again = second.join(join_message());
  EXPECT_EQ(again.rider_id, 101u);
  EXPECT_EQ(again.rider_count, 4u);
  EXPECT_NE(again.session_token, joined.session_token);
  // A rider already riding is described to a newcomer on its first snapshot.
  const auto seen = second.next_of<protocol::Snapshot>();
  EXPECT_EQ(find_rider(seen, 100)->name, "Tess");
}

TEST(Server, ADraftStartsAtItsDistanceUnmovedUntilGoThenRidesAsTheForceModelSays) {
  Options options = fast_options();
  options.start_distance_m = 1200.0;
  auto route = load_route(fixture("valley.draft.ride.json"));
  ASSERT_TRUE(route.has_value()) << route.error();
  // Copied before the route is moved into the server below; the expected motion needs the grades
  // later.
  const sim::SimRoute road = route->route;
  LocalServer server(options, {}, std::move(*route));
  TestClient client(server.start());
  const protocol::Joined joined = client.join(join_message("valley"));
  EXPECT_FALSE(joined.route.loops);
  EXPECT_EQ(joined.ride_sha256.size(), 64u);

  // Power is sent before Go on purpose: the rider must hold still because the ride has not begun,
  // not for want of watts.
  client.send(input(250, 1));
  for (const auto& s : snapshots(client, 40)) {
    // Exact equality, since a rider who is not yet released must not be stepped at all, not even
    // by a rounding error.
    ASSERT_EQ(find_rider(s, joined.rider_id)->distance_m, 1200.0) << "tick " << s.tick;
    ASSERT_EQ(find_rider(s, joined.rider_id)->speed_ms, 0.0);
  }
  client.send(protocol::Go{});

  // These figures repeat those of rider_profile. A change there has to be made here too, or the
  // two computations drift apart.
  const auto body = sim::RiderPhysics::create("Tess", 70.0, 8.0, 0.3, 0.004, 0.97, std::nullopt).value();
  sim::RiderState expected{1200.0, 0.0};
  std::uint64_t last_tick = 0;
  bool moving = false;
  // The server's motion is recomputed step by step beside it. The 400 snapshots bound the wait for
  // Go as well as the ride, 20 s of ride time at most.
  for (int i = 0; i < 400; ++i) {
    const auto s = client.next_of<protocol::Snapshot>();
    const double at = find_rider(s, joined.rider_id)->distance_m;
    // Which tick first sees Go depends on timing, so snapshots still at the start are passed over.
    // The first one that differs is taken as step one.
    if (!moving && at == 1200.0) continue;
    if (moving) {
      // Each snapshot stands for exactly one step of the expected state. A gap in the ticks would
      // put the two out of step and show up as a false error in the distance.
      ASSERT_EQ(s.tick, last_tick + 1);
    }
    moving = true;
    last_tick = s.tick;
    // One tick is 50 ms of ride time. The grade is taken where the step begins, before the
    // distance is updated; taking it at the end would give another result on a changing slope.
    expected = sim::advance_rider(body, 250, 50ms, expected.distance_m, expected.speed_ms,
                                  sim::grade_at(road, expected.distance_m), 1.0);
    ASSERT_NEAR(at, expected.distance_m, 1e-9) << "tick " << s.tick;
    // The input numbers go on from the 1 sent before Go: i = 0 gives 2. Skipped snapshots only
    // leave holes, so the numbers still rise.
    client.send(input(250, static_cast<std::uint64_t>(i) + 2));
  }
  // Needed because a rider that never left the start would skip every comparison above.
  EXPECT_TRUE(moving);
  EXPECT_GT(expected.distance_m, 1250.0);
}

TEST(Server, AnOpenRoadGivesOneFinishedAtItsEndAndTimesItsSegments) {
  auto route = load_route(fixture("sprint.ride.json"));
  ASSERT_TRUE(route.has_value()) << route.error();
  LocalServer server(fast_options(), {}, std::move(*route));
  TestClient client(server.start());
  const auto id = client.join(join_message("sprint")).rider_id;
  client.send(input(400, 1));
  client.send(protocol::Go{});
  int finished = 0;
  std::vector<protocol::SegmentTimed> timed;
  // Snapshots are counted on for 100 ticks after Finished, 5 s of ride time, so that a second
  // Finished or a further segment time would be caught.
  std::size_t after_finish = 0;
  while (after_finish < 100) {
    auto message = client.next(10s);
    ASSERT_TRUE(message.has_value());
    if (auto* f = std::get_if<protocol::Finished>(&*message)) {
      EXPECT_EQ(f->rider_id, id);
      ++finished;
    } else if (auto* s = std::get_if<protocol::SegmentTimed>(&*message)) {
      timed.push_back(*s);
    } else if (auto* snapshot = std::get_if<protocol::Snapshot>(&*message); snapshot && finished > 0) {
      ++after_finish;
      // The rider is held at the end of the road, at exactly 80 m and at rest, though the 400 W
      // were never taken back.
      EXPECT_EQ(find_rider(*snapshot, id)->distance_m, 80.0);
      EXPECT_EQ(find_rider(*snapshot, id)->speed_ms, 0.0);
    }
  }
  EXPECT_EQ(finished, 1);
  ASSERT_EQ(timed.size(), 1u);
  EXPECT_EQ(timed[0].segment, "sprint-0");
  EXPECT_EQ(timed[0].name, "Line");
  EXPECT_GT(timed[0].elapsed_ms, 3000u);  // 60 m from a standing start
  // Segment times are whole ticks of 50 ms; a time interpolated within a tick would break this.
  EXPECT_EQ(timed[0].elapsed_ms % 50, 0u);
}

TEST(Server, AnotherProtocolVersionIsRefusedAsAMismatch) {
  LocalServer server;
  TestClient client(server.start());
  protocol::Join join = join_message();
  join.protocol_version = 22;
  // Sent with send and not join, because join waits for a Joined and would pass over the error
  // being tested.
  client.send(join);
  auto answer = client.next();
  ASSERT_TRUE(answer.has_value());
  // Only a version mismatch carries a reason a client can act on; the unreadable frames below get
  // none.
  EXPECT_EQ(std::get<protocol::ServerError>(*answer),
            (protocol::ServerError{"this server speaks ride protocol 23", protocol::ServerErrorReason::ProtocolMismatch}));
  EXPECT_TRUE(client.ends_within(3s));
}

// One row of the table: the bytes put on the wire and how the error must begin.
struct Unreadable {
  std::string name;
  Bytes bytes;
  std::string says;
  // Found by GoogleTest through argument lookup; without it a failing row would be printed as raw
  // object bytes.
  friend void PrintTo(const Unreadable& c, std::ostream* out) { *out << case_label(c.name); }
};

// Frames the text as kind 0 without checking it, so broken JSON can be sent in a frame that is
// itself well formed.
Bytes json_frame(std::string_view text) {
  return protocol::encode_frame(0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class UnreadableFrames : public ::testing::TestWithParam<Unreadable> {};

TEST_P(UnreadableFrames, GetAnErrorAndAClose) {
  LocalServer server;
  TestClient client(server.start());
  client.send_raw(GetParam().bytes);
  auto answer = client.next();
  ASSERT_TRUE(answer.has_value());
  const auto& error = std::get<protocol::ServerError>(*answer);
  EXPECT_EQ(error.reason, std::nullopt);
  // Only the beginning is compared, leaving the decoder room to add detail after it.
  EXPECT_TRUE(error.message.starts_with(GetParam().says)) << error.message;
  EXPECT_TRUE(client.ends_within(3s));
}

// The rows fail at different depths. The first two are whole frames with bad JSON, the third has
// an unknown kind, and the empty one has length 0 and so no kind byte. The oversize row is a
// header alone: read little-endian, 01 00 40 00 is 1 + 64 * 65536 = 4194305, one over the maximum,
// and it must be refused without waiting for a body. The last decodes well but comes before a
// Join.
INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableFrames,
    ::testing::Values(
        Unreadable{"not JSON", json_frame("{\"Join\":"), "could not read your message: could not decode frame: EOF"},
        Unreadable{"unknown message", json_frame("\"Wave\""), "could not read your message: could not decode frame: unknown variant `Wave`"},
        Unreadable{"binary frame", protocol::encode_frame(1, Bytes{1, 2, 3}), "could not read your message: frame kind 1 is not one this build speaks"},
        Unreadable{"empty frame", Bytes{0, 0, 0, 0}, "could not read your message: frame is truncated"},
        Unreadable{"oversize header", Bytes{0x01, 0x00, 0x40, 0x00}, "could not read your message: frame of 4194305 bytes exceeds the 4194304 byte maximum"},
        Unreadable{"input before join", protocol::encode_message_frame(protocol::Input{100, 80, 1}), "join the ride first"}),
    [](const ::testing::TestParamInfo<Unreadable>& info) { return case_name(info.param.name, info.index); });

TEST(Server, AConnectionThatSendsNothingIsAProbe) {
  LocalServer server;
  const auto port = server.start();
  { TestClient probe(port); }
  // A full join after the probe has closed gives the server time to note the probe before the
  // record is read.
  TestClient client(port);
  client.join(join_message());
  const auto lines = server.record_lines();
  ASSERT_EQ(events_of(lines, "probe").size(), 1u);
  EXPECT_EQ(events_of(lines, "probe")[0].find("bytes")->as_u64(), 0u);
  // Only the client that spoke counts as a connect; the probe has its own event instead.
  EXPECT_EQ(events_of(lines, "connect").size(), 1u);
}

TEST(Server, ARideOnReachesItsTargetsConnection) {
  LocalServer server;
  TestClient giver(server.start());
  TestClient taker(server.port());
  const auto from = giver.join(join_message()).rider_id;
  const auto to = taker.join(join_message()).rider_id;
  giver.send(protocol::RideOn{to});
  EXPECT_EQ(taker.next_of<protocol::RideOnReceived>().from, from);
  giver.send(protocol::RideOn{9999});  // nobody: nothing happens
  // A rider may send one to itself. Its arrival also shows that the unknown target before it did
  // not cost the giver its connection.
  giver.send(protocol::RideOn{from});
  EXPECT_EQ(giver.next_of<protocol::RideOnReceived>().from, from);
}

// Waits on the observer's snapshots until `holds` is true of one; its tick.
template <class Pred>
std::uint64_t watch_until(TestClient& observer, Pred holds, std::chrono::milliseconds limit = 5s) {
  // The limit is looked at between snapshots, and each wait has its own 5 s bound. Snapshots read
  // here are gone, so states must be watched for in the order they occur.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto s = observer.next_of<protocol::Snapshot>();
    if (holds(s)) return s.tick;
  }
  throw std::runtime_error("the world never came to the state watched for");
}

TEST(Server, ADroppedRiderLingersForItsWindowARejoinKeepsItsIdAndLeaveRemovesAtOnce) {
  Options options = fast_options();
  options.linger_ms = 400;
  LocalServer server(options);
  TestClient observer(server.start());
  const auto watcher = observer.join(join_message()).rider_id;
  // Held in an optional so that the connection can be ended in mid-test; a TestClient can be
  // neither copied nor moved, hence the construction in place.
  std::optional<TestClient> rider(std::in_place, server.port());
  const protocol::Joined first = rider->join(join_message());
  const auto id = first.rider_id;
  rider->send(input(200, 1));
  rider->send(protocol::Go{});
  rider->next_of<protocol::Snapshot>();

  rider.reset();  // the connection is lost without Leave
  // The rejoin must follow the loss the server has seen, and still fall within the 400 ms window.
  watch_until(observer, [&](const protocol::Snapshot& s) { return find_rider(s, id) && find_rider(s, id)->dropped; });

  TestClient back(server.port());
  protocol::Join rejoin = join_message();
  rejoin.session_token = first.session_token;
  const protocol::Joined second = back.join(rejoin);
  EXPECT_EQ(second.rider_id, id);
  // A rejoin hands out a fresh token, which is what makes the old one useless.
  EXPECT_NE(second.session_token, first.session_token);
  watch_until(observer, [&](const protocol::Snapshot& s) { return find_rider(s, id) && !find_rider(s, id)->dropped; });
  {
    // A token is good for one rejoin: the one just used is spent.
    TestClient stale(server.port());
    // The rider is connected again at this point, so a spent token must not take it over.
    stale.send(rejoin);
    EXPECT_EQ(stale.next_of<protocol::ServerError>().message, "session expired");
  }

  back.close();
  const auto lost_at = std::chrono::steady_clock::now();
  // Seen as dropped first, then as missing: the rider has to linger visibly before it is removed.
  watch_until(observer, [&](const protocol::Snapshot& s) { return find_rider(s, id) && find_rider(s, id)->dropped; });
  watch_until(observer, [&](const protocol::Snapshot& s) { return find_rider(s, id) == nullptr; });
  const auto gone_after = std::chrono::steady_clock::now() - lost_at;
  // The window is real time, not scaled by the 20 of the fast options, which would make it 20 ms.
  EXPECT_GE(gone_after, 400ms);
  EXPECT_LT(gone_after, 4s);

  TestClient late(server.port());
  // This token was never used, but its rider has been removed; the answer is the same as for a
  // spent one.
  rejoin.session_token = second.session_token;
  late.send(rejoin);
  EXPECT_EQ(late.next_of<protocol::ServerError>(), (protocol::ServerError{"session expired", std::nullopt}));
  EXPECT_TRUE(late.ends_within(3s));

  // Leave: the watcher's own rider goes with the next tick, never dropped.
  TestClient other(server.port());
  // Joined before the Leave, since the observer's own stream ends with it and someone else must
  // see the rider go.
  other.join(join_message());
  observer.send(protocol::Leave{});
  EXPECT_TRUE(observer.ends_within(3s));
  bool gone = false;
  // At 2.5 ms a tick, 400 snapshots are about a second.
  for (int i = 0; i < 400 && !gone; ++i) {
    const auto s = other.next_of<protocol::Snapshot>();
    const auto* left = find_rider(s, watcher);
    gone = left == nullptr;
    if (left != nullptr) {
      EXPECT_FALSE(left->dropped) << "tick " << s.tick;
    }
  }
  EXPECT_TRUE(gone);

  const auto lines = server.record_lines();
  const auto drops = events_of(lines, "drop");
  // Both drops are the same rider's, before and after its rejoin. A Leave is not a drop, and
  // refused rejoins never became riders.
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].find("rider")->as_u64(), id);
  const auto removes = events_of(lines, "remove");
  // The rejoin leaves no remove behind: the rider ends once by its window, the watcher once by
  // leaving.
  ASSERT_EQ(removes.size(), 2u);
  EXPECT_EQ(removes[0].find("why")->as_string(), "linger");
  EXPECT_EQ(removes[1].find("why")->as_string(), "leave");
  EXPECT_EQ(removes[1].find("rider")->as_u64(), watcher);
}

TEST(Server, TheRecordKeepsTheConversationWithTokensMaskedAndTheLogNeverShowsOne) {
  // Set up before the server so that its first log lines are captured too.
  log::Capture capture(log::Level::Info);
  LocalServer server;
  std::string token;
  {
    TestClient client(server.start());
    protocol::Join join = join_message();
    join.ticket = "ticket-of-the-directory";
    token = client.join(join).session_token;
    // Waiting for a snapshot before each input spreads the five over different ticks, with Go
    // between inputs 2 and 3.
    for (std::uint64_t tick = 1; tick <= 5; ++tick) {
      client.next_of<protocol::Snapshot>();
      client.send(input(static_cast<std::uint16_t>(100 + tick), tick));
      if (tick == 2) client.send(protocol::Go{});
    }
    // The sixth snapshot read on this connection, which is what the count in the drop line is held
    // against below.
    client.next_of<protocol::Snapshot>();
  }
  // Rejoined only once the server has seen the connection go.
  ASSERT_TRUE(wait_for_record(server, "drop"));
  TestClient back(server.port());
  protocol::Join rejoin = join_message();
  rejoin.session_token = token;
  const std::string second_token = back.join(rejoin).session_token;
  back.next_of<protocol::Snapshot>();

  const auto lines = server.record_lines();
  std::vector<std::string> received;
  std::vector<std::uint64_t> input_ticks;
  for (const auto& line : events_of(lines, "recv")) {
    const wire::Value& message = *line.find("message");
    const std::string text = wire::to_json_text(message);
    received.push_back(text);
    // Go is recorded as a bare JSON string and not an object, so the kind is checked before
    // looking for a member.
    if (const auto* in = message.is_object() ? message.find("Input") : nullptr) input_ticks.push_back(in->find("tick")->as_u64());
  }
  ASSERT_FALSE(received.empty());
  EXPECT_NE(received.front().find("\"ticket\":\"<masked>\""), std::string::npos) << received.front();
  EXPECT_EQ(std::count(received.begin(), received.end(), "\"Go\""), 1);
  EXPECT_EQ(input_ticks, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // The last message received is the rejoin, because the second client sends nothing after it.
  EXPECT_NE(received.back().find("\"session_token\":\"<masked>\""), std::string::npos) << received.back();
  const auto sent = events_of(lines, "send");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].find("message")->find("Joined")->find("session_token")->as_string(), "<masked>");
  // The record carries the number of route points beside the message.
  EXPECT_EQ(sent[0].find("points")->as_u64(), built_in_loop().points.size());
  const auto drops = events_of(lines, "drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_GE(drops[0].find("snapshots")->as_u64(), 6u);

  std::ifstream file(server.record_path());
  // The raw text is searched as well as the parsed lines, so a token in any event or field would
  // be found, not just in those known to be masked.
  const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find(token), std::string::npos);
  EXPECT_EQ(all.find(second_token), std::string::npos);
  EXPECT_EQ(all.find("ticket-of-the-directory"), std::string::npos);

  bool joined_logged = false;
  bool rejoined_logged = false;
  bool dropped_logged = false;
  for (const auto& record : capture.records()) {
    // Only the server's own target is looked at; the capture may hold other lines.
    if (record.target != "kestrun_server") continue;
    joined_logged |= record.message == "rider joined";
    rejoined_logged |= record.message == "rider rejoined";
    dropped_logged |= record.message == "rider dropped";
    for (const auto& [name, value] : record.fields) {
      const auto text = record.field_text(name).value_or("");
      EXPECT_EQ(text.find(token), std::string::npos) << name;
      EXPECT_EQ(text.find(second_token), std::string::npos) << name;
    }
  }
  // Shows that the token checks above met the very lines where a token was in play, and did not
  // pass on an empty log.
  EXPECT_TRUE(joined_logged && rejoined_logged && dropped_logged);
}

}  // namespace
}  // namespace kestrun::standin::testing
