// The social records: profiles, presences in both forms, the friends
// snapshot with the friends on the rider's road, and the friend replies.
#include "kestrun/client/online/social.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kestrun/testing/record_cases.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::client {
namespace {

using kestrun::testing::expect_reads;
using kestrun::testing::expect_text_reads;

// Runs JSON through the social records and compares the outcome with an expected text. In the
// record tables a row pairs an input with either the JSON written back or the error message, so
// one list covers both accepted and refused input. The strings at namespace scope are written
// forms from which expected texts are put together. Other tests work on values: friends_here picks
// from a snapshot's friends, equality is probed by changing a fresh copy of one snapshot, and
// RequestTarget is flattened to text by a local reader.
const std::string riding_keys =
    R"("host":"h1","road":"col","road_name":"Col","rider_id":7,"distance_m":1200.5,"road_total_m":5000.0,)"
    R"("power_w":250,"ride_s":600)";

// The full row gives its keys out of order and adds `extra`: unknown keys are skipped, and writing
// uses the record's own key order. A null is as good as an absent value for the optional texts,
// but a value of another type, such as `false` for the handle, is an error.
TEST(Profile, OnlyThePublicIdIsRequiredAndAbsentValuesAreWrittenAsNull) {
  const std::string nulls = R"({"public_id":"p1","handle":null,"display_name":null,"country":null})";
  expect_reads<Profile>({
      {R"({"public_id":"p1"})", nulls},
      {R"({"public_id":"p1","handle":null,"country":null})", nulls},
      {R"({"country":"FR","display_name":"Ana","handle":"ana","public_id":"p1","extra":[1]})",
       R"({"public_id":"p1","handle":"ana","display_name":"Ana","country":"FR"})"},
      {R"({"handle":"ana"})", "missing field `public_id`"},
      {R"({"public_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"public_id":"p1","handle":false})", "invalid type: boolean `false`, expected a string"},
      {"null", "invalid type: null, expected struct Profile"},
  });
  // Compares the values read, not their written text: absent and null must end as the same state
  // in memory, or two equal profiles could count as a change.
  EXPECT_EQ(wire::from_json_text<Profile>(R"({"public_id":"p1"})"),
            wire::from_json_text<Profile>(R"({"public_id":"p1","handle":null})"));
}

// The match on the word is exact, so "Riding" with a capital falls through to hub just as "away"
// does. Hub reads none of the other keys, which is why `"power_w":"x"` passes there although it is
// no number.
TEST(Presence, RidingAndOfflineAreChosenByWordAndEveryOtherWordIsHub) {
  // In the first row `state` comes last, so the word has to be found before the other keys can be
  // given a meaning. `road_total_m` goes in as 5000 and comes out as 5000.0, because a floating
  // value is written with its fraction.
  expect_reads<Presence>({
      {R"({"ride_s":600,"power_w":250,"road_total_m":5000,"distance_m":1200.5,"rider_id":7,"road_name":"Col",)"
       R"("road":"col","host":"h1","state":"riding"})",
       R"({"state":"riding",)" + riding_keys + "}"},
      {R"({"state":"offline","last_ride_at":1700000000})", R"({"state":"offline","last_ride_at":1700000000})"},
      {R"({"state":"offline"})", R"({"state":"offline","last_ride_at":null})"},
      {R"({"state":"offline","last_ride_at":null})", R"({"state":"offline","last_ride_at":null})"},
      {R"({"state":"hub"})", R"({"state":"hub"})"},
      {R"({"state":"hub","host":"h1","power_w":"x"})", R"({"state":"hub"})"},
      {R"({"state":"away"})", R"({"state":"hub"})"},
      {R"({"state":"Riding","host":"h1"})", R"({"state":"hub"})"},
  });
}

// The fallback to hub covers unknown words only. Once the word is "riding" or "offline", a missing
// key or a bad value fails the read: offline with `last_ride_at` -3 is an error, not a hub. With
// several riding keys absent the error names the first in written order, so an input with only
// `host` reports `road`. The power 4294967296 is 2^32, one more than a u32 holds.
TEST(Presence, AMissingOrNonTextStateAndMissingRidingKeysFail) {
  // The common tail of the messages for input that is neither an object nor an array; the rows put
  // the type found in front of it.
  const std::string expected = ", expected internally tagged enum Presence";
  expect_reads<Presence>({
      {R"({"host":"h1"})", "missing field `state`"},
      {"{}", "missing field `state`"},
      // A tag that is not text never names a variant by its position.
      {R"({"state":0,"host":"h1"})", "missing field `state`"},
      {R"({"state":2})", "missing field `state`"},
      {R"({"state":null})", "missing field `state`"},
      {R"({"state":["riding"]})", "missing field `state`"},
      {R"({"state":"riding","host":"h1","road":"col","road_name":"Col","rider_id":7,"distance_m":1,)"
       R"("road_total_m":5,"ride_s":6})",
       "missing field `power_w`"},
      {R"({"state":"riding","host":"h1"})", "missing field `road`"},
      {R"({"state":"riding","host":"h1","road":"col","road_name":"Col","rider_id":-1,"distance_m":1,)"
       R"("road_total_m":5,"power_w":1,"ride_s":6})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"state":"riding","host":"h1","road":"col","road_name":"Col","rider_id":1.5,"distance_m":1,)"
       R"("road_total_m":5,"power_w":1,"ride_s":6})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"state":"riding","host":"h1","road":"col","road_name":"Col","rider_id":1,"distance_m":1,)"
       R"("road_total_m":5,"power_w":4294967296,"ride_s":6})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"state":"offline","last_ride_at":-3})", "invalid value: integer `-3`, expected u64"},
      {R"("hub")", "invalid type: string \"hub\"" + expected},
      {"null", "invalid type: null" + expected},
      {"12", "invalid type: integer `12`" + expected},
      {"false", "invalid type: boolean `false`" + expected},
  });
}

// The lengths in the errors leave out the leading word: `["riding","h1","col"]` has three elements
// but reports 2 of the 8 riding values. Too many values fail for offline, while an unknown word
// becomes hub whatever follows it. An empty array, or one starting with a number, has no word and
// reports `state` as missing.
TEST(Presence, TheArrayFormGivesTheWordAndThenTheValuesInOrder) {
  expect_reads<Presence>({
      {R"(["riding","h1","col","Col",7,1200.5,5000,250,600])", R"({"state":"riding",)" + riding_keys + "}"},
      {R"(["offline",12])", R"({"state":"offline","last_ride_at":12})"},
      {R"(["offline",null])", R"({"state":"offline","last_ride_at":null})"},
      {R"(["hub"])", R"({"state":"hub"})"},
      {R"(["sleeping",1,"x"])", R"({"state":"hub"})"},
      {R"(["riding","h1","col"])", "invalid length 2, expected struct variant Presence::Riding with 8 elements"},
      {R"(["offline",1,2])", "invalid length 2, expected fewer elements in array"},
      {"[]", "missing field `state`"},
      {"[0]", "missing field `state`"},
  });
}

// Reading straight from text adds a position to the error. Both positions here are the closing
// brace: `{"state":1}` is 11 characters long, hence column 11. A repeated `state` is refused even
// though "away" and "hub" would each give the same presence.
TEST(Presence, FromTextATagThatIsNotTextIsMissingToo) {
  expect_text_reads<Presence>({
      {R"({"state":"away","state":"hub"})", "duplicate field `state` at line 1 column 30"},
      {R"({"state":1})", "missing field `state` at line 1 column 11"},
      {R"({"host":"h1","state":"hub"})", R"({"state":"hub"})"},
  });
}

// JSON has no number for infinity, so the writer puts null in its place and still produces valid
// text instead of failing.
TEST(Presence, ADistanceThatIsNotFiniteIsWrittenAsNull) {
  // The values are given by position: host, road, road name, rider id, distance, road length,
  // power, ride time. Reordering the fields of Riding could swap the two texts or the two
  // distances here without a compile error.
  Presence::Riding riding{"h1", "col", "Col", 7, std::numeric_limits<double>::infinity(), 5000.0, 250, 600};
  EXPECT_EQ(wire::to_json_text(Presence{riding}),
            R"({"state":"riding","host":"h1","road":"col","road_name":"Col","rider_id":7,"distance_m":null,)"
            R"("road_total_m":5000.0,"power_w":250,"ride_s":600})");
}

// This and the next two constants are written forms with their nulls spelled out. They belong on
// the expected side only; the inputs give just `public_id` and leave the nulls to be filled in.
const std::string me = R"({"public_id":"me","handle":null,"display_name":null,"country":null})";
// The presence is hub because the row that uses this sends the word "dozing", so the fallback is
// also checked inside a friend.
const std::string friend_ann =
    R"({"profile":{"public_id":"ann","handle":null,"display_name":null,"country":null},"since":5,)"
    R"("presence":{"state":"hub"}})";
const std::string request_bob =
    R"({"profile":{"public_id":"bob","handle":null,"display_name":null,"country":null},"at":9})";

// An error anywhere inside fails the whole snapshot: one friend without `power_w`, or one request
// without `at`, leaves nothing read, and the message names the inner key. The array form has four
// places, so a fifth element is refused, whereas a `friends_here` key in an object is skipped
// whatever its type.
TEST(SocialSnapshot, ReadsFourKeysAndIsWrittenWithFriendsHereAfterThem) {
  // `friends_here` is expected even when empty, because the writer puts it out each time although
  // the reader takes no value for it.
  const std::string empty = R"({"me":)" + me + R"(,"friends":[],"incoming":[],"outgoing":[],"friends_here":[]})";
  expect_reads<SocialSnapshot>({
      {R"({"me":{"public_id":"me"},"friends":[],"incoming":[],"outgoing":[]})", empty},
      // The directory has no say over which friends share the rider's road.
      {R"({"me":{"public_id":"me"},"friends":[],"incoming":[],"outgoing":[],"friends_here":[1,2]})", empty},
      {R"({"me":{"public_id":"me"},"friends":[],"incoming":[],"outgoing":[],"friends_here":"junk"})", empty},
      {R"({"outgoing":[],"incoming":[{"profile":{"public_id":"bob"},"at":9}],)"
       R"("friends":[{"since":5,"profile":{"public_id":"ann"},"presence":{"state":"dozing"}}],)"
       R"("me":{"public_id":"me"}})",
       R"({"me":)" + me + R"(,"friends":[)" + friend_ann + R"(],"incoming":[)" + request_bob +
           R"(],"outgoing":[],"friends_here":[]})"},
      {R"([{"public_id":"me"},[],[],[]])", empty},
      {R"([{"public_id":"me"},[],[],[],[]])", "invalid length 5, expected fewer elements in array"},
      {R"({"me":{"public_id":"me"},"friends":[],"incoming":[]})", "missing field `outgoing`"},
      {R"({"me":{"public_id":"me"},"friends":[{"profile":{"public_id":"ann"},"since":1,"presence":)"
       R"({"state":"riding","host":"h1","road":"col","road_name":"Col","rider_id":7,"distance_m":1,)"
       R"("road_total_m":5,"ride_s":6}}],"incoming":[],"outgoing":[]})",
       "missing field `power_w`"},
      {R"({"me":{"public_id":"me"},"friends":[{"profile":{"public_id":"ann"},"since":1}],"incoming":[],)"
       R"("outgoing":[]})",
       "missing field `presence`"},
      {R"({"me":{"public_id":"me"},"friends":[],"incoming":[{"profile":{"public_id":"bob"}}],"outgoing":[]})",
       "missing field `at`"},
      {R"({"me":{},"friends":[],"incoming":[],"outgoing":[]})", "missing field `public_id`"},
      {"[]", "invalid length 0, expected struct SocialSnapshot with 4 elements"},
      {"null", "invalid type: null, expected struct SocialSnapshot"},
  });
}

// A friend riding on `host` and `road` with rider id `id`.
Friend rider(std::string id, std::string host, std::string road, std::uint64_t rider_id) {
  // The remaining values are fixed, so two riders differ only by the arguments. `id` becomes the
  // profile's public id, while `rider_id` is the number in the riding presence that friends_here
  // returns. The equality test relies on the 200 W set here when it changes the power to 201.
  return Friend{Profile{std::move(id), std::nullopt, std::nullopt, std::nullopt}, 1,
                Presence{Presence::Riding{std::move(host), std::move(road), "Col", rider_id, 10.0, 100.0, 200, 60}}};
}

// A friend counts only while riding, and only if host and road both match. Hub and offline
// presences carry neither, so "d" and "e" can never be listed.
TEST(FriendsHere, ListsTheFriendsOnTheRidersServerAndRoadInTheirOrder) {
  SocialSnapshot snapshot;
  snapshot.friends = {
      rider("a", "h1", "col", 30),
      rider("b", "h2", "col", 31),   // the same road on another server
      rider("c", "h1", "flat", 32),  // another road on the same server
      Friend{Profile{"d", std::nullopt, std::nullopt, std::nullopt}, 1, Presence{Presence::Hub{}}},
      Friend{Profile{"e", std::nullopt, std::nullopt, std::nullopt}, 1, Presence{Presence::Offline{}}},
      rider("f", "h1", "col", 12),
      rider("g", "H1", "col", 33),  // texts compare exactly
  };
  // "a" and "f" match, giving 30 and then 12: the order is that of the friends list, not of the
  // ids. Sorting the result would break this line.
  EXPECT_EQ(friends_here(snapshot, OwnRide{"h1", "col"}), (std::vector<std::uint64_t>{30, 12}));
  // The road name alone decides nothing: with host "h2" only "b" is left, although "a" and "f"
  // ride a road called "col" as well.
  EXPECT_EQ(friends_here(snapshot, OwnRide{"h2", "col"}), (std::vector<std::uint64_t>{31}));
  EXPECT_EQ(friends_here(snapshot, OwnRide{"h3", "col"}), std::vector<std::uint64_t>{});
  // With no ride of one's own there is no road to share, so the list is empty and not an error.
  EXPECT_EQ(friends_here(snapshot, std::nullopt), std::vector<std::uint64_t>{});
}

// Snapshot equality leaves out the time of a pending request and nothing else that is tried here.
// The own profile, a friend's `since`, the live riding numbers and the derived `friends_here` list
// count as changes too.
TEST(SocialSnapshot, EqualUnlessAFriendOrARequestersProfileChanges) {
  // Each list gets an entry, so that the changes below have something to alter or to clear. A
  // `clear()` on a list that was already empty would change nothing and its check would fail.
  SocialSnapshot kept;
  kept.me = Profile{"me", "me1", std::nullopt, "FR"};
  kept.friends = {rider("a", "h1", "col", 30)};
  kept.incoming = {Pending{Profile{"bob", std::nullopt, std::nullopt, std::nullopt}, 9}};
  kept.outgoing = {Pending{Profile{"cy", std::nullopt, std::nullopt, std::nullopt}, 4}};
  kept.friends_here = {30};
  EXPECT_EQ(kept, kept);

  // Moves both times, 9 to 99 and 4 to 0, so the rule holds for incoming and outgoing requests
  // alike.
  SocialSnapshot later = kept;
  later.incoming[0].at = 99;
  later.outgoing[0].at = 0;
  EXPECT_EQ(later, kept) << "a request's time alone is no change";

  // Works on a new copy for each call, so that changes do not add up and each check stands for its
  // own field. It negates `==` itself, the operator under test.
  auto differs = [&](auto change) {
    SocialSnapshot other = kept;
    change(other);
    return !(other == kept);
  };
  // std::get needs the first friend to be riding, which holds because it was made by rider(); with
  // another presence it would throw. The step from 200 to 201 shows that even one watt is a
  // change.
  EXPECT_TRUE(differs([](SocialSnapshot& s) { std::get<Presence::Riding>(s.friends[0].presence).power_w = 201; }));
  EXPECT_TRUE(differs([](SocialSnapshot& s) { std::get<Presence::Riding>(s.friends[0].presence).distance_m += 0.5; }));
  EXPECT_TRUE(differs([](SocialSnapshot& s) { s.friends[0].presence = Presence{Presence::Hub{}}; }));
  EXPECT_TRUE(differs([](SocialSnapshot& s) { s.friends[0].since = 2; }));
  EXPECT_TRUE(differs([](SocialSnapshot& s) { s.friends.push_back(rider("b", "h1", "col", 31)); }));
  EXPECT_TRUE(differs([](SocialSnapshot& s) { s.me.handle.reset(); }));
  // The counterpart of the ignored time: in the same pending request, the profile does count.
  EXPECT_TRUE(differs([](SocialSnapshot& s) { s.incoming[0].profile.display_name = "Bob"; }));
  EXPECT_TRUE(differs([](SocialSnapshot& s) { s.outgoing.clear(); }));
  EXPECT_TRUE(differs([](SocialSnapshot& s) { s.friends_here.clear(); }));
}

// Profiles nested in a reply follow the rules of a profile read alone: `public_id` is enough, and
// the absent values are written as null.
TEST(SocialReplies, EachReplyReadsItsKeysAndFailsWithoutThem) {
  expect_reads<Me>({
      {R"({"me":{"public_id":"p1","handle":"ana"}})",
       R"({"me":{"public_id":"p1","handle":"ana","display_name":null,"country":null}})"},
      {"{}", "missing field `me`"},
  });
  // Reading trims the given name, "  Ana " to "Ana", and then holds the record to the name rules:
  // a lower-case country or an empty family name is refused as a whole. An absent key is reported
  // earlier and by its own name, so the two kinds of failure stay apart.
  expect_reads<Saved>({
      {R"({"profile":{"given_name":"  Ana ","family_name":"Lee","country":"FR"}})",
       R"({"profile":{"given_name":"Ana","family_name":"Lee","country":"FR"}})"},
      {R"({"profile":{"given_name":"Ana","family_name":"Lee","country":"fr"}})", "not a valid rider name"},
      {R"({"profile":{"given_name":"Ana","family_name":"","country":"FR"}})", "not a valid rider name"},
      {R"({"profile":{"given_name":"Ana","country":"FR"}})", "missing field `family_name`"},
  });
  // An empty list is a valid answer, but null is not taken for one.
  expect_reads<Results>({
      {R"({"results":[]})", R"({"results":[]})"},
      {R"({"results":[{"profile":{"public_id":"p2"},"requested":true}]})",
       R"({"results":[{"profile":{"public_id":"p2","handle":null,"display_name":null,"country":null},)"
       R"("requested":true}]})"},
      {R"({"results":[{"profile":{"public_id":"p2"}}]})", "missing field `requested`"},
      {R"({"results":null})", "invalid type: null, expected a sequence"},
  });
  expect_reads<Outcome>({
      {R"({"outcome":"already","profile":{"public_id":"p2"}})",
       R"({"outcome":"already","profile":{"public_id":"p2","handle":null,"display_name":null,"country":null}})"},
      {R"({"outcome":"sent"})", "missing field `profile`"},
  });
  expect_reads<Invite>({
      {R"({"code":"K3X9","expires_at":1700000000})", R"({"code":"K3X9","expires_at":1700000000})"},
      {R"({"code":"K3X9","expires_at":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"expires_at":1})", "missing field `code`"},
  });
}

// For replies whose content does not matter: the keys of an object are skipped and nothing is
// kept, so it is written as `{}`. The array form has no places to fill and must therefore be
// empty.
TEST(Empty, ReadsAnyObjectOrAnEmptyArray) {
  expect_reads<Empty>({
      {"{}", "{}"},
      {R"({"ok":true,"n":[1,{"x":null}],"s":"t"})", "{}"},
      {"[]", "{}"},
      {"[1,2]", "invalid length 2, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Empty"},
      {R"("ok")", "invalid type: string \"ok\", expected struct Empty"},
      {"0", "invalid type: integer `0`, expected struct Empty"},
  });
}

TEST(RequestTarget, AHandleOrARiderIdUnderItsOneKey) {
  // Expected for no key as well as for two: the single key is what selects the variant, so neither
  // case can be resolved.
  const std::string one_key = "invalid value: map, expected map with a single key";
  // Turns any outcome into one string, so a plain comparison covers errors and both variants. The
  // "handle " or "rider " in front shows which variant was chosen, not just its value.
  auto read = [](const char* json) -> std::string {
    // The parsed value is dereferenced without a check, so each row must be well-formed JSON; only
    // the step from value to RequestTarget may fail.
    auto got = wire::from_value<RequestTarget>(*wire::parse_value(json));
    if (!got) return got.error().text();
    if (const auto* handle = std::get_if<std::string>(&*got)) return "handle " + *handle;
    return "rider " + std::to_string(std::get<std::uint64_t>(*got));
  };
  struct Case {
    const char* json;
    std::string result;
  };
  // The rider 18446744073709551615 is 2^64 - 1, the largest u64, and must come back digit for
  // digit, which a detour through a double would not allow. The bare text "handle" names a variant
  // but carries no value for it, hence the unit variant error.
  for (const Case& c : std::vector<Case>{
           {R"({"handle":"x"})", "handle x"},
           {R"({"rider":42})", "rider 42"},
           {R"({"rider":18446744073709551615})", "rider 18446744073709551615"},
           {R"("handle")", "invalid type: unit variant, expected newtype variant"},
           {"{}", one_key},
           {R"({"handle":"x","rider":1})", one_key},
           {R"({"rider":-1})", "invalid value: integer `-1`, expected u64"},
           {R"({"rider":1.5})", "invalid type: floating point `1.5`, expected u64"},
           {R"({"handle":7})", "invalid type: integer `7`, expected a string"},
           {R"({"name":"x"})", "unknown variant `name`, expected `handle` or `rider`"},
           {"null", "invalid type: null, expected string or map"},
           {"[1]", "invalid type: sequence, expected string or map"},
       }) {
    // The rows have no names, so a failure prints the input that caused it.
    EXPECT_EQ(read(c.json), c.result) << c.json;
  }
}

}  // namespace
}  // namespace kestrun::client
