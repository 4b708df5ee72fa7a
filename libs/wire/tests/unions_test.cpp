// Word lists and the three union forms over every read path.
#include "kestrun/wire/unions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "read_paths.hpp"

namespace kestrun::wire {
namespace {

using testing::expect_paths;
using testing::outcome;
using testing::Path;
using testing::PathCase;

enum class Sport { cycling, running, rowing };
// The first argument is the type's name, and the words that follow match the enumerators by place:
// the third word, "rowing", reads as Sport::rowing. Reordering one list without the other would
// change what a word means.
constexpr auto json_words(Sport) { return wire::words("Sport", "cycling", "running", "rowing"); }

enum class UnionsPair { left, right };
constexpr auto json_words(UnionsPair) { return wire::words("Pair", "left", "right"); }

enum class Only { one };
constexpr auto json_words(Only) { return wire::words("Only", "one"); }

enum class UnionsKind { trainer, meter, other };
// The catch-all takes the place of the last enumerator: any word other than the two before it
// reads as UnionsKind::other.
constexpr auto json_words(UnionsKind) { return wire::words("Kind", "trainer", "meter", wire::catch_all("other")); }

// A word may stand as a string or as the single key of an object whose value is null. After the
// input comes the result of reading the text directly; a further column appears where another path
// words it differently. For the input 1 the text path asks for a value at column 1, while a parsed
// tree already knows its type and reports an integer. The row with two keys fails at column 14,
// the end of the first null, before the second key is read.
TEST(Words, ReadOnEveryPath) {
  const PathCase cases[] = {
      {R"("running")", "ok"},
      {R"({"rowing":null})", "ok"},
      {R"({"rowing" : null })", "ok"},
      // Case counts.
      {R"("Running")", "unknown variant `Running`, expected one of `cycling`, `running`, `rowing` at line 1 column 9"},
      {R"({"swim":null})", "unknown variant `swim`, expected one of `cycling`, `running`, `rowing` at line 1 column 7"},
      {R"({"rowing":null,"x":1})", "invalid value: map, expected map with a single key at line 1 column 14"},
      {R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
      {R"({"rowing":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {R"(1)", "expected value at line 1 column 1", "invalid type: integer `1`, expected string or map"},
      {R"([])", "expected value at line 1 column 1", "invalid type: sequence, expected string or map"},
      {R"(null)", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) expect_paths<Sport>(c);
  // The list of expected words changes with its length: two are joined by "or", a single one
  // stands alone, and three or more follow "one of".
  EXPECT_EQ(outcome<UnionsPair>(Path::text, R"("up")"), "unknown variant `up`, expected `left` or `right` at line 1 column 4");
  // A tree keeps no positions, so this message ends without a line and column.
  EXPECT_EQ(outcome<Only>(Path::value, R"("two")"), "unknown variant `two`, expected `one`");
  EXPECT_EQ(*from_json_text<Sport>(R"({"rowing":null})"), Sport::rowing);
  EXPECT_EQ(to_json_text(Sport::running), R"("running")");
}

TEST(Words, KeysOfAMapReadAsWords) {
  using Counts = std::map<Sport, std::uint32_t>;
  auto text = from_json_text<Counts>(R"({"rowing": 2, "cycling": 1, "rowing": 3})");
  ASSERT_TRUE(text.has_value()) << text.error().text();
  // The text path reads the map straight from the input and lets a later entry overwrite an
  // earlier one, so a repeated key is no error here, unlike a repeated field of a record.
  EXPECT_EQ(*text, (Counts{{Sport::cycling, 1}, {Sport::rowing, 3}})) << "a repeated key keeps its last value";
  // The map orders its keys by enumerator, so cycling is written first although rowing was read
  // first.
  EXPECT_EQ(to_json_text(*text), R"({"cycling":1,"rowing":3})") << "written in word order";
  auto tree = parse_value(R"({"swim": 1})");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(from_value<Counts>(*tree).error().text(),
            "unknown variant `swim`, expected one of `cycling`, `running`, `rowing`");
  // A bad number is reported at its last byte, here column 14, counting the space after the colon.
  EXPECT_EQ(from_json_text<Counts>(R"({"running": -1})").error().text(),
            "invalid value: integer `-1`, expected u32 at line 1 column 14");
  // The wrong type is noticed before the bracket is consumed, hence column 0.
  EXPECT_EQ(from_json_text<Counts>("[]").error().text(), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(to_json_text(Counts{}), "{}");
}

// Matching stays exact, so "Trainer" with a capital letter is an unknown word too and lands in the
// catch-all.
TEST(Words, CatchAllTakesEveryUnknownWord) {
  for (Path path : {Path::text, Path::value, Path::buffered}) {
    EXPECT_EQ(*testing::read_by<UnionsKind>(path, R"("meter")"), UnionsKind::meter);
    EXPECT_EQ(*testing::read_by<UnionsKind>(path, R"("bike")"), UnionsKind::other);
    EXPECT_EQ(*testing::read_by<UnionsKind>(path, R"("Trainer")"), UnionsKind::other);
  }
  // The enumerator holds no trace of the word that was read, so "bike" read and written again
  // becomes "other".
  EXPECT_EQ(to_json_text(UnionsKind::other), R"("other")");
}

TEST(WordKeyedMaps, KeysAreWords) {
  using Laps = std::map<Sport, std::uint32_t>;
  const PathCase cases[] = {
      {R"({"rowing":2,"cycling":1})", "ok"},
      {R"({})", "ok"},
      {R"({"swim":1})", "unknown variant `swim`, expected one of `cycling`, `running`, `rowing` at line 1 column 7"},
      {R"({"rowing":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"([])", "invalid type: sequence, expected a map at line 1 column 0",
       "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) expect_paths<Laps>(c);
  EXPECT_EQ(to_json_text(*from_json_text<Laps>(R"({"rowing":2,"cycling":1,"rowing":3})")),
            R"({"cycling":1,"rowing":3})");
  // A catch-all also works for keys, with the same loss: the key "bike" comes back as "other".
  EXPECT_EQ(to_json_text(*from_json_text<std::map<UnionsKind, int>>(R"({"bike":1})")), R"({"other":1})");
}

// Internally tagged: a variant without data and one carrying fields.
struct Idle {};
struct Uploading {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  static constexpr auto json = wire::record("ServerStatus::Uploading",                //
                                            wire::field("done", &Uploading::done),    //
                                            wire::field("total", &Uploading::total));
};
// Deriving from std::variant gives the union a type of its own, which can carry the json member,
// and the using line takes over the variant's constructors. The tag words match the alternatives
// by place, so "idle" is Idle at index 0 and "uploading" is Uploading at index 1. A number as the
// tag uses the same indexes, so changing the order changes both forms.
struct ServerStatus : std::variant<Idle, Uploading> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("ServerStatus", "state", "idle", "uploading");
};

// Fields may come before the tag, so they must be held until the variant is known. That shows in
// the positions: the -2 in "total" ends at column 40, but the error names column 41, the closing
// brace. An error in the tag itself is reported where the tag stands. A parsed tree has already
// dropped repeated keys, which is why the two duplicate rows read as "ok" there and fail on the
// other paths.
TEST(InternallyTagged, TheTagStandsAnywhere) {
  const PathCase cases[] = {
      {R"({"state":"uploading","done":1,"total":2})", "ok"},
      {R"({"done":1,"state":"uploading","total":2})", "ok"},
      {R"({"done":1,"total":2,"state":"uploading"})", "ok"},
      {R"({"state":"idle","extra":[1]})", "ok"},
      // The variant's position counts from 0.
      {R"({"state":1,"done":1,"total":2})", "ok"},
      {R"({"state":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 10"},
      {R"({"done":1,"total":2})", "missing field `state` at line 1 column 20"},
      {R"({"state":"idle","state":"idle"})", "duplicate field `state` at line 1 column 23", "ok",
       "duplicate field `state`"},
      {R"({"state":"Uploading"})",
       "unknown variant `Uploading`, expected `idle` or `uploading` at line 1 column 20"},
      {R"({"state":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 13"},
      {R"({"state":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 11"},
      {R"({"state":"uploading","done":1})", "missing field `total` at line 1 column 30"},
      {R"({"state":"uploading","done":1,"total":2,"done":3})", "duplicate field `done` at line 1 column 49",
       "ok", "duplicate field `done`"},
      {R"({"state":"uploading","done":1,"total":-2})",
       "invalid value: integer `-2`, expected u32 at line 1 column 41"},
      {R"("idle")", "invalid type: string \"idle\", expected internally tagged enum ServerStatus at line 1 column 6"},
      {R"(3)", "invalid type: integer `3`, expected internally tagged enum ServerStatus at line 1 column 1"},
      {R"(null)", "invalid type: null, expected internally tagged enum ServerStatus at line 1 column 4"},
  };
  for (const auto& c : cases) expect_paths<ServerStatus>(c);
}

// The input lists the tag last and the fields in reverse. Writing follows the declaration instead:
// tag first, then "done" and "total".
TEST(InternallyTagged, VariantsLandAndWriteTheTagFirst) {
  for (Path path : {Path::text, Path::value, Path::buffered}) {
    auto r = testing::read_by<ServerStatus>(path, R"({"total":9,"done":4,"state":"uploading"})");
    ASSERT_TRUE(r.has_value()) << testing::path_name(path) << ": " << r.error().text();
    ASSERT_EQ(r->index(), 1u);
    EXPECT_EQ(std::get<Uploading>(*r).done, 4u);
    EXPECT_EQ(to_json_text(*r), R"({"state":"uploading","done":4,"total":9})");
  }
  EXPECT_EQ(to_json_text(ServerStatus{Idle{}}), R"({"state":"idle"})");
  // The file layout puts each member on its own line with two spaces of indent and ends without a
  // line feed.
  EXPECT_EQ(to_json_text(ServerStatus{Uploading{1, 2}}, Layout::file),
            "{\n  \"state\": \"uploading\",\n  \"done\": 1,\n  \"total\": 2\n}");
}

// The array form of a variant's fields meets the buffered messages.
struct Sized {
  std::array<int, 2> box{};
  static constexpr auto json = wire::record("Sized", wire::field("box", &Sized::box));
};
struct Shape : std::variant<Sized> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("Shape", "kind", "sized");
};

// The two length errors are worded differently: too many elements gives "expected 2 elements in
// sequence", too few gives "expected a tuple of size 2". On the text path both stand at the brace
// that closes the whole object, columns 30 and 26, not at the array.
TEST(InternallyTagged, AVariantReadsBufferedContent) {
  EXPECT_EQ(outcome<Shape>(Path::text, R"({"kind":"sized","box":[1,2,3]})"),
            "invalid length 3, expected 2 elements in sequence at line 1 column 30");
  EXPECT_EQ(outcome<Shape>(Path::value, R"({"kind":"sized","box":[1,2,3]})"),
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(outcome<Shape>(Path::text, R"({"kind":"sized","box":[1]})"),
            "invalid length 1, expected a tuple of size 2 at line 1 column 26");
}

struct Start {
  std::string at;
  static constexpr auto json = wire::record("Event::Start", wire::field("at", &Start::at));
};
struct Unknown {};
struct Event : std::variant<Start, Unknown> {
  using variant::variant;
  // "start" belongs to Start, and every other tag leads to Unknown, which has no fields.
  static constexpr auto json = wire::internally_tagged("Event", "type", "start", wire::catch_all("unknown"));
};

// With a catch-all, an unknown word and an index past the end, such as 7, both read as Unknown;
// ServerStatus, which has none, refuses index 2. A known tag with a missing field is still an
// error and does not fall through to the catch-all.
TEST(InternallyTagged, CatchAll) {
  for (Path path : {Path::text, Path::value, Path::buffered}) {
    EXPECT_EQ(testing::read_by<Event>(path, R"({"type":"later","x":1})")->index(), 1u);
    EXPECT_EQ(testing::read_by<Event>(path, R"({"type":7})")->index(), 1u);
    // The position is cut off so that one expected text serves all three paths.
    EXPECT_EQ(testing::without_position(outcome<Event>(path, R"({"type":"start"})")), "missing field `at`");
  }
  // Only the catch-all's own word can be written, because Unknown does not keep the tag it was
  // read from.
  EXPECT_EQ(to_json_text(Event{Unknown{}}), R"({"type":"unknown"})");
}

// Externally tagged: words for variants without data, single-key objects
// for the others.
struct Stop {};
struct Ride {
  std::string id;
  static constexpr auto json = wire::record("Ride", wire::field("id", &Ride::id));
};
struct Lap {
  std::uint32_t n = 0;
  static constexpr auto json = wire::record("Command::Lap", wire::field("n", &Lap::n));
};
// Words match alternatives by place here too: "say" holds the plain string and "move" the pair of
// integers. Unlike the internally tagged form, the content sits under the word as its key, so it
// need not be an object.
struct Command : std::variant<Stop, Ride, std::string, Lap, std::tuple<int, int>> {
  using variant::variant;
  static constexpr auto json = wire::externally_tagged("Command", "stop", "ride", "say", "lap", "move");
};

// A variant without data reads as a bare word or with null. The others refuse the bare word, and
// the message names the shape they need: newtype for "ride", struct for "lap", tuple for "move".
// Errors inside the content are reported in place: the missing "id" is found at column 10, the
// inner closing brace, and not at the end of the outer object.
TEST(ExternallyTagged, ReadsOnEveryPath) {
  const PathCase cases[] = {
      {R"("stop")", "ok"},
      {R"({"stop":null})", "ok"},
      {R"({"ride":{"id":"x"}})", "ok"},
      {R"({"say":"hi"})", "ok"},
      {R"({"move":[1,2]})", "ok"},
      {R"("Stop")", "unknown variant `Stop`, expected one of `stop`, `ride`, `say`, `lap`, `move` at line 1 column 6"},
      {R"("ride")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {R"("lap")", "invalid type: unit variant, expected struct variant at line 1 column 5"},
      {R"("move")", "invalid type: unit variant, expected tuple variant at line 1 column 6"},
      {R"({"stop":null,"ride":{}})", "invalid value: map, expected map with a single key at line 1 column 12"},
      {R"({"ride":{}})", "missing field `id` at line 1 column 10"},
      {R"({"lap":5})", "invalid type: integer `5`, expected struct variant Command::Lap at line 1 column 8"},
      {R"({"say":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"(5)", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& c : cases) expect_paths<Command>(c);

  EXPECT_EQ(to_json_text(Command{Stop{}}), R"("stop")");
  EXPECT_EQ(to_json_text(Command{Ride{"r1"}}), R"({"ride":{"id":"r1"}})");
  // Picks the alternative by index: 2 is the string that "say" stands for.
  EXPECT_EQ(to_json_text(Command{std::in_place_index<2>, "hello"}), R"({"say":"hello"})");
  EXPECT_EQ(to_json_text(Command{std::tuple<int, int>{3, 4}}), R"({"move":[3,4]})");
  auto lap = from_json_text<Command>(R"({"lap":{"n":3}})");
  ASSERT_TRUE(lap.has_value());
  EXPECT_EQ(std::get<Lap>(*lap).n, 3u);
}

// Untagged: each variant tried in order.
struct ById {
  std::uint64_t id = 0;
  static constexpr auto json = wire::record("ById", wire::field("id", &ById::id));
};
struct ByName {
  std::string name;
  static constexpr auto json = wire::record("ByName", wire::field("name", &ByName::name));
};
struct Nothing {};
// No tag tells the alternatives apart, so their order is part of the format: an input that several
// could read goes to the earliest one.
struct Target : std::variant<ById, ByName, std::string, Nothing> {
  using variant::variant;
  static constexpr auto json = wire::untagged("Target");
};

TEST(Untagged, TheFirstVariantThatReadsWins) {
  for (Path path : {Path::text, Path::value, Path::buffered}) {
    EXPECT_EQ(testing::read_by<Target>(path, R"({"id":5})")->index(), 0u);
    // ById is tried first and fails because "no" is not a number. ByName then reads the object and
    // ignores the extra "id", so a failed attempt must leave the input available to the next one.
    EXPECT_EQ(testing::read_by<Target>(path, R"({"name":"x","id":"no"})")->index(), 1u);
    EXPECT_EQ(testing::read_by<Target>(path, R"("raw")")->index(), 2u);
    EXPECT_EQ(testing::read_by<Target>(path, R"(null)")->index(), 3u);
  }
  // When no variant reads, the reasons of the single attempts are dropped for one general message.
  // Broken syntax is different: it is reported as itself at column 9, on the tree path as well,
  // since the text has to be parsed before any variant is tried.
  const PathCase cases[] = {
      {R"(5)", "data did not match any variant of untagged enum Target at line 1 column 1"},
      {R"({"other":1})", "data did not match any variant of untagged enum Target at line 1 column 11"},
      {R"({"id":1 "x"})", "expected `,` or `}` at line 1 column 9", "expected `,` or `}` at line 1 column 9"},
  };
  for (const auto& c : cases) expect_paths<Target>(c);
  EXPECT_EQ(to_json_text(Target{ByName{"n"}}), R"({"name":"n"})");
  // An empty alternative is written as null, the same form it is read from, so it survives a round
  // trip.
  EXPECT_EQ(to_json_text(Target{Nothing{}}), "null");
}

// Unions as members: a flattened internally tagged union, a tag-marked word.
struct Job {
  Sport sport = Sport::cycling;
  std::string name;
  ServerStatus status;
  Target target;
  // The flattened status has no key of its own: its tag and fields stand among the keys of Job.
  // The order of this list is the order of writing, except that the member marked as tag moves to
  // the front, so "sport" is written first although it is listed last.
  static constexpr auto json = wire::record("Job",                                   //
                                            wire::field("name", &Job::name),         //
                                            wire::flatten(&Job::status),             //
                                            wire::field("target", &Job::target),     //
                                            wire::field("sport", &Job::sport, wire::tag));
};

TEST(UnionMembers, FlattenedAndTagged) {
  // The keys of the union are scattered between those of Job and its tag comes last, so "done" and
  // "total" have to be set aside until "state" is read.
  const char* text = R"({"name":"n","done":1,"sport":"rowing","target":{"name":"t"},"total":2,"state":"uploading"})";
  for (Path path : {Path::text, Path::value, Path::buffered}) {
    auto r = testing::read_by<Job>(path, text);
    ASSERT_TRUE(r.has_value()) << testing::path_name(path) << ": " << r.error().text();
    EXPECT_EQ(r->sport, Sport::rowing);
    EXPECT_EQ(std::get<Uploading>(r->status).total, 2u);
    EXPECT_EQ(r->target.index(), 1u);
    // The tag-marked key first, the union's tag first among its keys.
    EXPECT_EQ(to_json_text(*r),
              R"({"sport":"rowing","name":"n","state":"uploading","done":1,"total":2,"target":{"name":"t"}})");
  }
  // A direct member fails where it stands, as "target" does at column 22, while a fault in the
  // flattened union shows at the closing brace. The last row lacks "sport" as well as "total", and
  // it is the union's missing field that is reported.
  const PathCase cases[] = {
      {R"({"name":"n","target":5,"sport":"cycling","state":"idle"})",
       "data did not match any variant of untagged enum Target at line 1 column 22"},
      {R"({"name":"n","target":null,"sport":"cycling"})", "missing field `state` at line 1 column 44"},
      {R"({"name":"n","target":null,"sport":"Cycling","state":"idle"})",
       "unknown variant `Cycling`, expected one of `cycling`, `running`, `rowing` at line 1 column 43"},
      {R"({"name":"n","target":null,"state":"uploading","done":1})",
       "missing field `total` at line 1 column 55"},
  };
  for (const auto& c : cases) expect_paths<Job>(c);
}

}  // namespace
}  // namespace kestrun::wire
