// The JSON ride messages: the client's exact texts, the server's messages
// as the core reads them, and the server side's reader and writer.
#include "kestrun/protocol/messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "kestrun/protocol/frame.hpp"
#include "kestrun/protocol_server/messages.hpp"
#include "kestrun/testing/record_cases.hpp"

namespace kestrun::protocol {
namespace {

// The test starts from an empty string, so the comparisons see exactly the text that one serialize
// call writes.
std::string text_of(const ClientMessage& m) {
  std::string out;
  m.serialize(out);
  return out;
}

// ftp_w stays unset here, which is why kAnn shows it as null. The nine kit numbers all differ, so
// two swapped slots would show up in the written text.
RiderProfileWire ann() {
  RiderProfileWire r;
  r.name = "Ann";
  r.rider_kg = 75;
  r.bike_kg = 8.5;
  r.cda = 0.3;
  r.crr = 0.004;
  r.drivetrain_eff = 0.97;
  r.kit = KitChoiceWire{1, 2, 3, 4, 5, 6, 7, 8, 9};
  return r;
}

// This is the exact text for ann(), so the two have to change together. A whole number in a double
// member keeps its fraction, as 75 becomes 75.0, while the kit's integers are written bare.
constexpr const char* kAnn =
    R"({"name":"Ann","rider_kg":75.0,"bike_kg":8.5,"cda":0.3,"crr":0.004,"drivetrain_eff":0.97,"ftp_w":null,)"
    R"("kit":{"jersey":1,"shorts":2,"sock":3,"shoe":4,"helmet":5,"glasses":6,"skin":7,"frame":8,"bike":9}})";

// The texts are compared byte for byte, which fixes the key order and the absence of spaces. A
// message with members becomes an object with its name as the single key. One without members
// becomes a bare quoted name, so the quotes belong to the expected text.
TEST(ClientMessage, WritesCompactJson) {
  EXPECT_EQ(text_of(Input{180, 90, 42}), R"({"Input":{"power_w":180,"cadence_rpm":90,"tick":42}})");
  EXPECT_EQ(text_of(Input{0, 0, 0}), R"({"Input":{"power_w":0,"cadence_rpm":0,"tick":0}})");
  EXPECT_EQ(text_of(RideOn{17}), R"({"RideOn":{"target":17}})");
  EXPECT_EQ(text_of(Go{}), R"("Go")");
  EXPECT_EQ(text_of(Leave{}), R"("Leave")");
}

// Two ways of writing an unset value meet in one message. Join's own optional members vanish from
// the text, while the rider's ftp_w stays as null. The test never sets protocol_version, yet 23 is
// written, so a new version number means editing both expected texts.
TEST(ClientMessage, JoinLeavesOutWhatItDoesNotHave) {
  Join join;
  join.rider = ann();
  join.route = "r1";
  EXPECT_EQ(text_of(join), std::string(R"({"Join":{"rider":)") + kAnn + R"(,"route":"r1","protocol_version":23}})");

  join.pacer_id = "";  // an empty text is a value
  join.session_token = "tok";
  join.ticket = "tkt";
  join.tow_to = 5;
  join.rider.ftp_w = 250;
  // JSON has no form for NaN or infinity, and the writer puts null in their place instead of
  // failing. One double gets NaN and another infinity, so both kinds are covered.
  join.rider.rider_kg = std::numeric_limits<double>::quiet_NaN();
  join.rider.cda = std::numeric_limits<double>::infinity();
  // The optional members do not simply follow at the end: pacer_id goes between route and
  // protocol_version, and the other three come after the version.
  EXPECT_EQ(text_of(join),
            R"({"Join":{"rider":{"name":"Ann","rider_kg":null,"bike_kg":8.5,"cda":null,"crr":0.004,)"
            R"("drivetrain_eff":0.97,"ftp_w":250,"kit":{"jersey":1,"shorts":2,"sock":3,"shoe":4,"helmet":5,)"
            R"("glasses":6,"skin":7,"frame":8,"bike":9}},"route":"r1","pacer_id":"","protocol_version":23,)"
            R"("session_token":"tok","ticket":"tkt","tow_to":5}})");
}

// The braces fill members by position and the texts list the keys in the same order, so reordering
// a record's members breaks these lines. Doubles show a fraction even at zero, as in
// "distance_m":0.0.
TEST(Records, WriteTheirPageForms) {
  EXPECT_EQ(wire::to_json_text(RouteWire{"Loop", {}, true}), R"({"name":"Loop","points":[],"loops":true})");
  EXPECT_EQ(wire::to_json_text(RoutePointWire{0, 12.5, 45.1, 6.25}),
            R"({"distance_m":0.0,"elevation_m":12.5,"lat":45.1,"lon":6.25})");
  // The zeros have no fraction here because these members are integers. Only the sixth value is
  // true, which tells earning_capped apart from earning_paused next to it.
  EXPECT_EQ(wire::to_json_text(RideProgressWire{10, 2, 0, 0, false, true, 0}),
            R"({"ride_xp":10,"ride_cols":2,"boost_percent":0,"boost_remaining_s":0,"earning_paused":false,)"
            R"("earning_capped":true,"tow_remaining_s":0})");
  EXPECT_EQ(wire::to_json_text(PacerRosterEntryWire{3, "p-3", "Pia", 3.5, 1800}),
            R"({"id":3,"catalogue_id":"p-3","name":"Pia","w_per_kg":3.5,"lap_duration_s":1800.0})");
}

// The `kit` argument of the ride start, read from the parsed argument.
TEST(KitChoiceWire, ReadsTheKitArgument) {
  // A slot that the argument does not mention reads as 0, so an empty object and an empty array
  // give this same kit.
  const std::string zeros =
      R"({"jersey":0,"shorts":0,"sock":0,"shoe":0,"helmet":0,"glasses":0,"skin":0,"frame":0,"bike":0})";
  // Each row pairs an input with either the record written back as JSON or the error text. Arrays
  // fill the slots from the front: [3,4] sets jersey and shorts and leaves seven zeros. Fewer than
  // nine values are fine, a tenth is refused. The number rows mark the u16 range: 65535 is kept,
  // 70000 and -1 are refused, and 2.0 fails as a floating point number although it is whole. The
  // slots are not optional, so null is refused too.
  kestrun::testing::expect_reads<KitChoiceWire>({
      {"{}", zeros},
      {"[]", zeros},
      {"[3,4]", R"({"jersey":3,"shorts":4,"sock":0,"shoe":0,"helmet":0,"glasses":0,"skin":0,"frame":0,"bike":0})"},
      {"[1,2,3,4,5,6,7,8,9]", wire::to_json_text(KitChoiceWire{1, 2, 3, 4, 5, 6, 7, 8, 9})},
      // Unknown keys are skipped; of a key given twice the last value stays.
      {R"({"bike":12,"hat":"x","bike":65535})",
       R"({"jersey":0,"shorts":0,"sock":0,"shoe":0,"helmet":0,"glasses":0,"skin":0,"frame":0,"bike":65535})"},
      {"[1,2,3,4,5,6,7,8,9,10]", "invalid length 10, expected fewer elements in array"},
      {R"({"jersey":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"jersey":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"jersey":2.0})", "invalid type: floating point `2.0`, expected u16"},
      {R"({"shoe":null})", "invalid type: null, expected u16"},
      // The keys are visited in byte order, so `bike` fails before `jersey`.
      {R"({"jersey":"a","bike":"b"})", "invalid type: string \"b\", expected u16"},
      {R"("kit")", "invalid type: string \"kit\", expected struct KitChoiceWire"},
      {"7", "invalid type: integer `7`, expected struct KitChoiceWire"},
  });
}

TEST(ClientMessage, TheServerReadsWhatTheCoreWrites) {
  Join join;
  join.rider = ann();
  join.route = "filmed/col";
  join.tow_to = 77;
  // The comparison is between variants, so a message that came back as another kind would fail
  // even with equal members.
  for (const ClientMessage& m : {ClientMessage(join), ClientMessage(Input{1, 2, 3}), ClientMessage(RideOn{4}),
                                 ClientMessage(Go{}), ClientMessage(Leave{})}) {
    auto back = protocol_server::decode_client_frame(encode_message_frame(m));
    // ASSERT leaves the test here, because dereferencing a result that holds an error on the next
    // line would not be valid.
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, m);
  }
  // The literal text, read by the server without the writer's help.
  auto input = protocol_server::parse_client_message(R"( {"Input":{"tick":42,"cadence_rpm":90,"power_w":180}} )");
  // The keys stand in another order than the writer uses, with spaces around the object, so the
  // reader must go by key name and allow outer whitespace.
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(*input, ClientMessage(Input{180, 90, 42}));
}

// "ok" or the reader's message with its place.
std::string outcome(std::string_view json) {
  auto m = parse_server_message(json);
  if (m) return "ok";
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns a string. A failure of another kind is reported, and its detail is still
  // returned for the caller's comparison.
  EXPECT_EQ(m.error().kind(), DecodeError::Kind::Invalid);
  return m.error().detail();
}

// Reads a text that must parse and must hold a T. On a failure it records the problem and returns
// an empty T, so the caller's checks still run and can add their own messages.
template <class T>
T read_as(std::string_view json) {
  auto m = parse_server_message(json);
  // GoogleTest evaluates the streamed part only when the check fails, so error() is not called on
  // a result that holds a message.
  EXPECT_TRUE(m.has_value()) << m.error().text();
  if (!m) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(*m));
  // The alternative is tested again because EXPECT does not stop the function, and std::get throws
  // on the wrong alternative.
  return std::holds_alternative<T>(*m) ? std::get<T>(*m) : T{};
}

// Only three of the eight Joined members are given. The other five take an empty text, zero, no
// value or false, so a sender that leaves them out is still understood. Making one of them
// required would break this test.
TEST(ServerMessage, MinimalJoinedTakesItsDefaults) {
  const auto j = read_as<Joined>(R"({"Joined":{"rider_id":5,"route":{"name":"r","points":[],"loops":false},"pacers":[]}})");
  EXPECT_EQ(j.rider_id, 5U);
  EXPECT_EQ(j.route, (RouteWire{"r", {}, false}));
  EXPECT_TRUE(j.pacers.empty());
  EXPECT_EQ(j.session_token, "");
  EXPECT_EQ(j.rider_count, 0U);
  EXPECT_EQ(j.ride_sha256, "");
  EXPECT_EQ(j.tow_refused, std::nullopt);
  EXPECT_FALSE(j.admin);
}

// The draft figures and the progress record may be missing as a whole, and progress then equals a
// default-built record.
TEST(ServerMessage, MinimalSnapshotTakesItsDefaults) {
  const auto s = read_as<Snapshot>(R"({"Snapshot":{"tick":9,"riders":[]}})");
  EXPECT_EQ(s.tick, 9U);
  EXPECT_EQ(s.draft_cut, 0);
  EXPECT_EQ(s.draft_saved_w, 0);
  EXPECT_EQ(s.progress, RideProgressWire{});
}

TEST(ServerMessage, TowRefusalAndReasonForms) {
  // The text stops after a comma inside the Joined object. Each case appends its last member and
  // the two closing braces.
  const std::string head = R"({"Joined":{"rider_id":1,"route":{"name":"r","points":[],"loops":true},"pacers":[],)";
  auto tow = [&](std::string_view value) {
    return read_as<Joined>(head + R"("tow_refused":)" + std::string(value) + "}}").tow_refused;
  };
  // A variant without data can be given as a bare name or as an object with that name as its key
  // and null as its value. Both forms must give the same result.
  EXPECT_EQ(tow(R"("gone")"), TowRefusal::Gone);
  EXPECT_EQ(tow(R"({"gone":null})"), TowRefusal::Gone);
  EXPECT_EQ(tow(R"("not_a_rider")"), TowRefusal::NotARider);
  EXPECT_EQ(tow("null"), std::nullopt);
  // An unknown tow refusal fails the whole message. The column is that of the last character read:
  // head has 82 characters, "tow_refused": adds 14 and "left" with its quotes adds 6, which makes
  // 102.
  EXPECT_EQ(outcome(head + R"("tow_refused":"left"}})"),
            "unknown variant `left`, expected `gone` or `not_a_rider` at line 1 column 102");

  // An error reason is read more leniently than a tow refusal. An unknown name such as server_full
  // becomes Other, so the message text still gets through. Both null and a missing key mean that
  // no reason was given.
  auto reason = [](std::string_view tail) {
    return read_as<ServerError>(R"({"Error":{"message":"no")" + std::string(tail) + "}}").reason;
  };
  EXPECT_EQ(reason(R"(,"reason":"protocol_mismatch")"), ServerErrorReason::ProtocolMismatch);
  EXPECT_EQ(reason(R"(,"reason":{"protocol_mismatch":null})"), ServerErrorReason::ProtocolMismatch);
  EXPECT_EQ(reason(R"(,"reason":"server_full")"), ServerErrorReason::Other);
  EXPECT_EQ(reason(R"(,"reason":null)"), std::nullopt);
  EXPECT_EQ(reason(""), std::nullopt);
}

// Unknown keys sit at each level here: in the message, the route, a point and a pacer. One comes
// before the known keys, so skipping must consume a nested value completely to find the next key.
// The coordinates and times are whole numbers, which the double members accept.
TEST(ServerMessage, SkipsUnknownKeysWhateverTheirValue) {
  const auto j = read_as<Joined>(
      R"({"Joined":{"x":{"a":[1,{"b":null}]},"rider_id":2,"route":{"name":"r","extra":[[],{}],"points":)"
      R"([{"distance_m":1,"elevation_m":2,"lat":3,"lon":4,"note":"hi"}],"loops":false},)"
      R"("pacers":[{"id":1,"catalogue_id":"c","name":"n","w_per_kg":3,"lap_duration_s":60,"new":true}],"admin":true}})");
  EXPECT_EQ(j.rider_id, 2U);
  EXPECT_EQ(j.route.points.at(0), (RoutePointWire{1, 2, 3, 4}));
  EXPECT_EQ(j.pacers.at(0), (PacerRosterEntryWire{1, "c", "n", 3, 60}));
  EXPECT_TRUE(j.admin);
}

// In array form the values go by member order. Three elements are enough for Joined, because the
// remaining five have defaults. With one element the route is missing, and the error names the
// full count of 8 and the column of the closing bracket.
TEST(ServerMessage, ReadsRecordsInArrayForm) {
  EXPECT_EQ(read_as<Finished>(R"({"Finished":[5]})").rider_id, 5U);
  const auto j = read_as<Joined>(R"({"Joined":[5,["r",[],false],[]]})");
  EXPECT_EQ(j.route.name, "r");
  EXPECT_EQ(outcome(R"({"Joined":[5]})"),
            "invalid length 1, expected struct variant ServerMessage::Joined with 8 elements at line 1 column 13");
}

TEST(ServerMessage, RiderFields) {
  const auto s = read_as<Snapshot>(
      R"({"Snapshot":{"tick":1,"riders":[{"id":3,"distance_m":10,"speed_ms":2.5,"elevation_m":-1,)"
      R"("gradient":1.5,"power_w":200,"cadence_rpm":80,"name":null,"country":[71,98]}]}})");
  // at() throws on an empty list, which fails the test cleanly where an index would read out of
  // bounds.
  const RiderStateWire& r = s.riders.at(0);
  EXPECT_EQ(r.distance_m, 10.0);
  EXPECT_FALSE(r.dropped);
  EXPECT_EQ(r.offset, 0.0F);
  EXPECT_EQ(r.name, std::nullopt);
  // Only the types are checked in JSON: no letters, no name needed.
  EXPECT_EQ(r.country, (std::array<std::uint8_t, 2>{71, 98}));
}

TEST(ServerMessage, RefusesMalformedMessages) {
  // This prefix is 97 characters long, and the columns expected below count on that. A change to
  // it shifts the column in each case that uses it.
  const std::string rider_head = R"({"Snapshot":{"tick":1,"riders":[{"id":3,"distance_m":0,"speed_ms":0,)"
                                 R"("elevation_m":0,"gradient":0,)";
  struct Case {
    std::string json;
    std::string error;
  };
  // The expected column is that of the last character read when the error was found. For cadence
  // 300 that is 97 for the prefix, 10 for "power_w":, 3 for 200, 1 for the comma, 14 for
  // "cadence_rpm": and 3 for 300, so 128. A repeated known key is an error here, whereas the kit
  // argument keeps the last value. A second variant key fails at the comma, since the outer object
  // may hold just one.
  const Case cases[] = {
      {R"({"Joined":{"rider_id":5,"route":{"name":"r","points":[],"loops":false}}})",
       "missing field `pacers` at line 1 column 71"},
      {rider_head + R"("power_w":200,"cadence_rpm":300}]}})", "invalid value: integer `300`, expected u8 at line 1 column 128"},
      {rider_head + R"("power_w":250.0,"cadence_rpm":90}]}})",
       "invalid type: floating point `250.0`, expected u16 at line 1 column 112"},
      {rider_head + R"("power_w":-1,"cadence_rpm":90}]}})", "invalid value: integer `-1`, expected u16 at line 1 column 109"},
      {rider_head + R"("power_w":1,"cadence_rpm":9,"country":[1]}]}})",
       "invalid length 1, expected an array of length 2 at line 1 column 138"},
      {rider_head + R"("power_w":1,"cadence_rpm":9,"country":[1,2,3]}]}})",
       "invalid length 3, expected an array of length 2 at line 1 column 142"},
      {rider_head + R"("power_w":1,"cadence_rpm":9,"country":"GB"}]}})",
       "invalid type: string \"GB\", expected an array of length 2 at line 1 column 139"},
      {R"({"Finished":{"rider_id":1,"rider_id":2}})", "duplicate field `rider_id` at line 1 column 36"},
      {R"({"Finished":{"rider_id":1}} x)", "trailing characters at line 1 column 29"},
      {R"({"Finished":{"rider_id":1},"Finished":{"rider_id":2}})", "expected value at line 1 column 27"},
      {R"({"Finished":{"rider_id":1})", "EOF while parsing an object at line 1 column 26"},
      {R"({})", "expected value at line 1 column 2"},
      {R"("Finished")", "invalid type: unit variant, expected struct variant at line 1 column 10"},
      {R"({"Go":null})",
       "unknown variant `Go`, expected one of `Joined`, `Snapshot`, `Finished`, `RideOnReceived`, "
       "`RiderLevelReached`, `SegmentTimed`, `Error` at line 1 column 5"},
      {R"({"finished":{"rider_id":1}})",
       "unknown variant `finished`, expected one of `Joined`, `Snapshot`, `Finished`, `RideOnReceived`, "
       "`RiderLevelReached`, `SegmentTimed`, `Error` at line 1 column 11"},
      {"42", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"SegmentTimed":{"segment":"s","name":"n","elapsed_ms":"9"}})",
       "invalid type: string \"9\", expected u64 at line 1 column 58"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.json), c.error) << c.json;
}

TEST(ServerMessage, NestsAtMost127Levels) {
  // The message's object and the variant's make two levels.
  auto nested = [](int arrays) {
    return R"({"Finished":{"rider_id":1,"deep":)" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + "}}";
  };
  // 125 arrays and the two objects make 127 levels, which still pass; one more array makes 128.
  // The arrays sit under an unknown key, so skipped values count towards the depth as well. The
  // first 24 characters are exactly the message without its place.
  EXPECT_EQ(outcome(nested(125)), "ok");
  EXPECT_EQ(outcome(nested(126)).substr(0, 24), "recursion limit exceeded");
}

// Writes messages with the server's writer and reads them back with the core's reader. Values such
// as 45.01 have no exact binary form, so equality also requires the writer to print enough digits.
// The quotes in the segment name test escaping in both directions. Snapshots have their own
// comparison in snapshot_test.cpp.
TEST(ServerMessage, TheServerWritesWhatTheCoreReads) {
  Joined joined;
  joined.rider_id = 8;
  joined.route = RouteWire{"Col", {{0, 100, 45, 6}, {1000.5, 180.25, 45.01, 6.02}}, false};
  joined.pacers = {PacerRosterEntryWire{2, "pace-3", "Tempo", 3.0, 1234.5}};
  joined.session_token = "s3cret";
  joined.rider_count = 3;
  joined.ride_sha256 = std::string(64, 'a');
  joined.tow_refused = TowRefusal::NotARider;
  joined.admin = true;
  const ServerMessage messages[] = {
      joined,
      Finished{8},
      RideOnReceived{2},
      RiderLevelReached{12},
      SegmentTimed{"seg-1", "The \"Wall\"", 93250},
      ServerError{"protocol 22 is not spoken here", ServerErrorReason::ProtocolMismatch},
      ServerError{"bye", std::nullopt},
  };
  for (const auto& m : messages) {
    const std::string json = protocol_server::server_message_json(m);
    auto back = parse_server_message(json);
    ASSERT_TRUE(back.has_value()) << json << ": " << back.error().text();
    EXPECT_EQ(*back, m) << json;
  }
  // A round trip would also pass if the writer and reader shared the same mistake, so two literal
  // texts fix the form. Other is written as "other": the unknown name it was read from is not
  // kept.
  EXPECT_EQ(protocol_server::server_message_json(Finished{8}), R"({"Finished":{"rider_id":8}})");
  EXPECT_EQ(protocol_server::server_message_json(ServerError{"x", ServerErrorReason::Other}),
            R"({"Error":{"message":"x","reason":"other"}})");
}

}  // namespace
}  // namespace kestrun::protocol
