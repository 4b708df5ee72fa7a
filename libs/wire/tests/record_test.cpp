// Records through their field tables: kinds, marks, the array form, and
// the messages of each read path.
#include "kestrun/wire/record.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>

#include "kestrun/wire/unions.hpp"
#include "read_paths.hpp"

namespace kestrun::wire {
namespace {

using testing::expect_paths;
using testing::outcome;
using testing::Path;
using testing::PathCase;

// Only `note` and `laps` may be missing from the object form: the first because it is optional,
// the second because it is marked. The initial values of `level` and `weight` do not make those
// keys optional, as an initializer without a mark still leaves the key required.
struct Sample {
  std::string name;
  std::uint8_t level = 0;
  double weight = 0;
  std::optional<std::string> note;
  std::uint32_t laps = 5;

  // Table order does two jobs: it is the order keys are written in, and the order values take in
  // the array form. Moving an entry changes both. In the array form the optional `note` still
  // needs a place, so `["a",3,70.5]` fails at length 3, while `["a",3,70.5,"n"]` passes because
  // only the defaulted `laps` is left off.
  static constexpr auto json = wire::record("Sample",                              //
                                            wire::field("name", &Sample::name),     //
                                            wire::field("level", &Sample::level),   //
                                            wire::field("weight", &Sample::weight),  //
                                            wire::field("note", &Sample::note, wire::omit_absent),
                                            wire::field("laps", &Sample::laps, wire::defaulted));
};

TEST(Record, ReadsEveryPathAlike) {
  // The string after the JSON is the text path's result. Where the paths differ, the next strings
  // are for the value path and then the buffered path. A column counts the characters consumed
  // when the error is raised: in `{"name":"a","level":256,` the number fills columns 21 to 23, so
  // the error says 23. A wrong array or object is refused before its bracket is consumed, so
  // `{"name":["a"]` says 8 although the bracket stands at 9. A missing key is noticed at the
  // closing brace.
  const PathCase cases[] = {
      // Unknown keys read as if they were absent, whatever they hold.
      {R"({"name":"a","level":3,"weight":70.5,"extra":{"x":[1,{"y":null}]},"laps":2,"more":"z"})", "ok"},
      {R"({"name":"a","level":3,"weight":70.5})", "ok"},
      {R"({"n\u0061me":"a","level":3,"weight":70.5})", "ok"},
      // A default covers a missing key, not a null one.
      {R"({"name":"a","level":3,"weight":1,"laps":null})",
       "invalid type: null, expected u32 at line 1 column 44"},
      {R"({"name":"a","level":3.0,"weight":1})",
       "invalid type: floating point `3.0`, expected u8 at line 1 column 23"},
      {R"({"name":"a","level":256,"weight":1})",
       "invalid value: integer `256`, expected u8 at line 1 column 23"},
      {R"({"name":"a","level":-1,"weight":1})",
       "invalid value: integer `-1`, expected u8 at line 1 column 22"},
      {R"({"name":"a","level":"3","weight":1})",
       "invalid type: string \"3\", expected u8 at line 1 column 23"},
      {R"({"name":"a","level":true,"weight":1})",
       "invalid type: boolean `true`, expected u8 at line 1 column 24"},
      {R"({"name":5,"level":3,"weight":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":["a"],"level":3,"weight":1})",
       "invalid type: sequence, expected a string at line 1 column 8"},
      // NaN is written as null, and null does not read back into a number.
      {R"({"name":"a","level":3,"weight":null})",
       "invalid type: null, expected f64 at line 1 column 35"},
      {R"({"level":3,"weight":1})", "missing field `name` at line 1 column 22"},
      // The first error ends the read: a present key's error before a missing one.
      {R"({"level":300})", "invalid value: integer `300`, expected u8 at line 1 column 12"},
      {R"({"name":"a","level":3,"weight":1,"note":7})",
       "invalid type: integer `7`, expected a string at line 1 column 41"},
      // A declared key twice; a parsed value kept only the later one.
      {R"({"level":3,"name":"a","weight":1,"name":"b"})", "duplicate field `name` at line 1 column 39",
       "ok", "duplicate field `name`"},
      {R"({"name":"a","x":1,"x":2,"level":3,"weight":1})", "ok"},
      // Array form.
      {R"(["a",3,70.5,null,2])", "ok"},
      {R"(["a",3,70.5,"n"])", "ok"},
      {R"(["a",3,70.5])", "invalid length 3, expected struct Sample with 5 elements at line 1 column 12"},
      {R"(["a",3])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 7"},
      {R"([])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2"},
      {R"(["a",3,70.5,null,2,9])", "trailing characters at line 1 column 20",
       "invalid length 6, expected fewer elements in array", "invalid length 6, expected 5 elements in sequence"},
      {R"(["a",300,1,null])", "invalid value: integer `300`, expected u8 at line 1 column 8"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"(7)", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
  };
  // A row passes only if each read path gives its own expected outcome, so a new row must hold for
  // parsed and buffered input too, where an extra element or a repeated key is reported
  // differently from text.
  for (const auto& c : cases) expect_paths<Sample>(c);
}

TEST(Record, ValuesLandInTheirMembers) {
  // The keys come in another order than the table's, so members must be matched by name. The input
  // also covers an integer for a double, an escape that must become UTF-8, a null for an optional,
  // and no `laps` at all.
  for (Path path : {Path::text, Path::value, Path::buffered}) {
    auto r = testing::read_by<Sample>(path, R"({"weight":7,"level":3,"name":"n\u00e9","note":null})");
    ASSERT_TRUE(r.has_value()) << testing::path_name(path) << ": " << r.error().text();
    EXPECT_EQ(r->name, "né");
    EXPECT_EQ(r->level, 3);
    EXPECT_EQ(r->weight, 7.0);
    EXPECT_FALSE(r->note.has_value());
    // The default is the member's own initializer, so a missing `laps` gives 5 and not 0. Changing
    // the initializer in `Sample` changes what old input reads as.
    EXPECT_EQ(r->laps, 5u);
    // 7 read into a number is written back as 7.0.
    EXPECT_EQ(to_json_text(*r), R"({"name":"né","level":3,"weight":7.0,"laps":5})");
  }
  // The array form takes values by position and falls back on the same default: the fourth element
  // goes to `note`, and `laps`, being left off, stays 5.
  auto a = from_json_text<Sample>(R"(["a",3,70.5,"n"])");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->note, "n");
  EXPECT_EQ(a->laps, 5u);
}

TEST(Record, NotANumberIsWrittenAsNullAndDoesNotReadBack) {
  // The braces fill members in declaration order; the static table is not one of them. A member
  // added in the middle of `Sample` shifts these values.
  Sample s{"a", 1, std::nan(""), std::nullopt, 2};
  std::string text = to_json_text(s);
  EXPECT_EQ(text, R"({"name":"a","level":1,"weight":null,"laps":2})");
  // The written text itself is fed back in. `weight` is neither optional nor able to take null, so
  // a record holding NaN writes without complaint but cannot be read again. The null fills columns
  // 32 to 35, which gives the 35.
  EXPECT_EQ(outcome<Sample>(Path::text, text), "invalid type: null, expected f64 at line 1 column 35");
}

// Every integer width names itself; a size is "usize".
struct Widths {
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
  std::size_t count = 0;
  std::vector<std::size_t> sizes;
  float f32 = 0;

  // All fields are defaulted so that a case can give just the key it is about. `std::size_t` is an
  // alias of an ordinary unsigned type, so the type alone cannot ask for the name "usize"; the
  // mark does. On a vector it applies to the elements, as the `sizes` case shows.
  static constexpr auto json = wire::record("Widths",                                   //
                                            wire::field("i8", &Widths::i8, wire::defaulted),    //
                                            wire::field("i16", &Widths::i16, wire::defaulted),  //
                                            wire::field("i32", &Widths::i32, wire::defaulted),  //
                                            wire::field("i64", &Widths::i64, wire::defaulted),  //
                                            wire::field("u16", &Widths::u16, wire::defaulted),  //
                                            wire::field("u64", &Widths::u64, wire::defaulted),  //
                                            wire::field("count", &Widths::count, wire::defaulted, wire::usize),
                                            wire::field("sizes", &Widths::sizes, wire::defaulted, wire::usize),
                                            wire::field("f32", &Widths::f32, wire::defaulted));
};

TEST(Record, IntegerRangesAndNames) {
  // Which message appears depends on how the number was parsed, before the target type is looked
  // at. 9223372036854775808 still fits an unsigned 64-bit integer, so for `i64` it is an integer
  // out of range: "invalid value". One below the `i64` minimum, or 2^64 itself, fits no 64-bit
  // integer and becomes floating point, so the complaint is "invalid type". `1e2` and `-0` are
  // floating point too, whatever their value. For `f32` only range matters, not precision:
  // 16777217 is 2^24 + 1, which a float cannot hold exactly, and it is accepted.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"i8":-128,"i16":32767,"i32":-2147483648,"i64":-9223372036854775808,"u16":65535,"u64":18446744073709551615})",
       "ok"},
      {R"({"i8":128})", "invalid value: integer `128`, expected i8"},
      {R"({"i8":-129})", "invalid value: integer `-129`, expected i8"},
      {R"({"i16":-32769})", "invalid value: integer `-32769`, expected i16"},
      {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"i64":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {R"({"u64":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"u16":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"u64":1e2})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"i32":-0})", "invalid type: floating point `-0.0`, expected i32"},
      {R"({"count":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"sizes":[1,"2"]})", "invalid type: string \"2\", expected usize"},
      {R"({"f32":"x"})", "invalid type: string \"x\", expected f32"},
      {R"({"f32":16777217})", "ok"},
      {R"({"f32":-5.6e38})", "invalid value: floating point `-5.6e38`, expected f32"},
      {R"({"f32":1e39})", "invalid value: floating point `1e39`, expected f32"},
      {R"({"f32":3.4028235e38})", "ok"},
  };
  // Positions are stripped from both outcomes, so one expected string serves the text path and the
  // value path.
  for (auto [text, expected] : cases) {
    EXPECT_EQ(testing::without_position(outcome<Widths>(Path::value, text)), expected) << text;
    EXPECT_EQ(testing::without_position(outcome<Widths>(Path::text, text)), expected) << text;
  }
}

// Marks that leave keys out, and the null an absent value writes.
struct Sparse {
  std::optional<int> a;
  std::vector<int> b;
  bool c = false;
  std::string d;
  std::optional<int> e;
  Value f;
  std::map<std::string, int> g;

  // A mark that leaves a key out when writing also lets it be missing when reading: `c` and `g`
  // carry nothing else, yet `{}` reads into this record. Were that not so, a default record could
  // not read its own output. `e` has no mark, so its absent value is written as null and not left
  // out.
  static constexpr auto json = wire::record("Sparse",                                            //
                                            wire::field("a", &Sparse::a, wire::omit_absent),    //
                                            wire::field("b", &Sparse::b, wire::omit_empty, wire::defaulted),
                                            wire::field("c", &Sparse::c, wire::omit_false),
                                            wire::field("d", &Sparse::d, wire::omit_empty, wire::missing_absent),
                                            wire::field("e", &Sparse::e),                       //
                                            wire::field("f", &Sparse::f, wire::omit_absent, wire::defaulted),
                                            wire::field("g", &Sparse::g, wire::omit_empty));
};

TEST(Record, LeftOutKeysAndAbsentValues) {
  // A default `Value` is null and counts as absent, so `f` is left out here along with the empty
  // containers, the empty string and the false flag. Only the unmarked `e` remains.
  Sparse empty;
  EXPECT_EQ(to_json_text(empty), R"({"e":null})");
  // An array holding one null is a value in its own right, so `omit_absent` keeps `f` and writes
  // `[null]`. Each other member is likewise given something its mark does not leave out.
  Sparse full{1, {2}, true, "x", 3, Value::array({nullptr}), {{"k", 4}}};
  EXPECT_EQ(to_json_text(full), R"({"a":1,"b":[2],"c":true,"d":"x","e":3,"f":[null],"g":{"k":4}})");
  auto back = from_json_text<Sparse>(to_json_text(full));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->f, Value::array({nullptr}));
  EXPECT_EQ(back->g.at("k"), 4);
  // An any-value member read from buffered content is a Value like any
  // other: one value per key.
  auto buffered = from_buffered<Sparse>(R"({"f":{"b":1,"a":2,"b":3}})");
  ASSERT_TRUE(buffered.has_value());
  // The later `b` wins, giving 3, and the keys come out sorted. This differs from a key declared
  // in a table, where the buffered path refuses the second one as a duplicate: the members of a
  // `Value` are data and not declared fields.
  EXPECT_EQ(buffered->f, Value::object({{"a", 2}, {"b", 3}}));
  EXPECT_EQ(to_json_text(buffered->f), R"({"a":2,"b":3})");
  // Everything may be missing here: optionals always, the others by mark.
  auto none = from_json_text<Sparse>("{}");
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(none->e.has_value());
}

struct Needs {
  std::optional<int> must;
  // Plain optionals may be missing. `required` takes that away and changes nothing about null,
  // which lets a reader tell "given as nothing" from "not given".
  static constexpr auto json = wire::record("Needs", wire::field("must", &Needs::must, wire::required));
};

TEST(Record, ARequiredOptionalMayBeNullButNotMissing) {
  EXPECT_EQ(outcome<Needs>(Path::text, R"({"must":null})"), "ok");
  EXPECT_EQ(outcome<Needs>(Path::text, R"({})"), "missing field `must` at line 1 column 2");
}

// A value left out at its initial value, a count above zero, a path, and
// null named as a unit where the table asks.
enum class Tint { plain, red };
// An enum cannot hold a static `json` member, so its words come from a free function that takes
// the enum and stands in its namespace. The words are matched to enumerators by position, `plain`
// at 0 and `red` at 1, so reordering the enum without the words would swap their meaning.
constexpr auto json_words(Tint) { return wire::words("Tint", "plain", "red"); }

struct Knobs {
  Tint tint = Tint::plain;
  std::optional<std::uint32_t> count;
  std::uint8_t level = 1;
  std::filesystem::path where;
  // The round trip below compares whole records, which needs equality. Being defaulted, it takes
  // in members added later without further work.
  friend bool operator==(const Knobs&, const Knobs&) = default;
  // `omit_initial` compares with the member's initializer, so `tint` is left out at `Tint::plain`.
  // `level` has no such mark and is written even at its initial 1. On the optional `count`,
  // `nonzero` limits the number held: null still reads as no count, and only a given 0 is refused.
  // `level` starts at 1, so its default also obeys the mark.
  static constexpr auto json = wire::record("Knobs",  //
                                            wire::field("tint", &Knobs::tint, wire::omit_initial),
                                            wire::field("count", &Knobs::count, wire::omit_absent, wire::nonzero),
                                            wire::field("level", &Knobs::level, wire::nonzero, wire::defaulted),
                                            wire::field("where", &Knobs::where))
                                   .null_as_unit();
};

TEST(Record, InitialValuesNonzeroCountsPathsAndUnitNulls) {
  // Designated initializers must follow the order in which the members are declared, so reordering
  // `Knobs` stops these lines from compiling.
  EXPECT_EQ(to_json_text(Knobs{.tint = Tint::plain, .count = std::nullopt, .level = 1, .where = "a/b"}),
            R"({"level":1,"where":"a/b"})");
  const Knobs red{.tint = Tint::red, .count = 7, .level = 2, .where = "/x"};
  EXPECT_EQ(to_json_text(red), R"({"tint":"red","count":7,"level":2,"where":"/x"})");
  EXPECT_EQ(from_json_text<Knobs>(to_json_text(red)), red);
  struct Case {
    const char* json;
    const char* want;
  };
  // A marked number names itself "a nonzero u32" in whatever goes wrong with it, not just for
  // zero: 256 for a `u8`, a fraction and a boolean all carry the same name. What varies is the
  // first half, "invalid value" for an integer out of bounds and "invalid type" for anything that
  // is not an integer.
  const Case cases[] = {
      {R"({"where":"w"})", "ok"},
      {R"({"where":"w","count":null})", "ok"},
      {R"({"where":"w","count":0})", "invalid value: integer `0`, expected a nonzero u32"},
      {R"({"where":"w","count":-2})", "invalid value: integer `-2`, expected a nonzero u32"},
      {R"({"where":"w","count":1.5})", "invalid type: floating point `1.5`, expected a nonzero u32"},
      {R"({"where":"w","count":true})", "invalid type: boolean `true`, expected a nonzero u32"},
      {R"({"where":"w","level":256})", "invalid value: integer `256`, expected a nonzero u8"},
      {R"({"where":null})", "invalid type: unit value, expected path string"},
      {R"({"where":[]})", "invalid type: sequence, expected path string"},
  };
  for (Path path : {Path::text, Path::value, Path::buffered}) {
    for (const auto& c : cases) {
      std::string got = outcome<Knobs>(path, c.json);
      // Text outcomes carry a position and the others may not, so everything from " at line " on
      // is cut off. One expected string then serves all three paths.
      if (auto at = got.find(" at line "); at != std::string::npos) got.resize(at);
      EXPECT_EQ(got, c.want) << testing::path_name(path) << " " << c.json;
    }
  }
  // Without the table's word, null stays "null".
  EXPECT_EQ(from_value<std::string>(Value()).error().text(), "invalid type: null, expected a string");
}

TEST(Record, ACheckedWriteRefusesAPathThatIsNotUtf8) {
  // The bytes C3 A9 are the UTF-8 form of one accented letter, so the checked write accepts a path
  // that is not ASCII. The byte FF used below cannot occur in UTF-8 at all.
  Knobs knobs{.tint = Tint::plain, .count = std::nullopt, .level = 1, .where = "ok/\xC3\xA9"};
  // `value_or` turns an unexpected error into the word "failed", so the check reports a mismatch
  // where taking the value directly would rely on there being one.
  EXPECT_EQ(to_checked_json_text(knobs).value_or("failed"), "{\"level\":1,\"where\":\"ok/\xC3\xA9\"}");
  knobs.where = "bad/\xFF";
  // The file layout is asked for here, so the refusal is shown to hold for that layout as well as
  // for the compact one above.
  EXPECT_EQ(to_checked_json_text(knobs, Layout::file).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(to_json_text(knobs), "{\"level\":1,\"where\":\"bad/\xFF\"}") << "an unchecked write keeps the bytes";
}

// Maps keyed by integers: each key one JSON integer in quotes.
struct Heights {
  std::map<std::int64_t, double> by_id;
  std::map<std::uint8_t, bool> small;
  // Neither map has a mark that leaves it out when empty, so an empty one is still written as
  // `{}`. Both are defaulted, so each case below can give just one of them.
  static constexpr auto json = wire::record("Heights",  //
                                            wire::field("by_id", &Heights::by_id, wire::defaulted),
                                            wire::field("small", &Heights::small, wire::defaulted));
};

TEST(Record, IntegerKeysReadAsOneNumberEach) {
  // This one message covers each key that is not a whole JSON number: spaces on either side, a
  // plus sign, a leading zero, a lone minus and the empty key.
  const char* not_a_number = "invalid value: expected key to be a number in quotes";
  struct Case {
    const char* json;
    std::string want;
  };
  // A key goes through two steps. It must first be a JSON number from end to end, and only then
  // must it fit the key type. So `1e3` passes the first step and fails the second as floating
  // point 1000.0, not as an integer of 1000, and 256 is a good number that is out of range for a
  // `u8` key. The first row is also used after the loop and must stay first.
  const Case cases[] = {
      {R"({"by_id":{"12":9,"-3":1.5,"0":0}})", "ok"},
      {R"({"by_id":{"x":1}})", not_a_number},
      {R"({"by_id":{" 12":1}})", not_a_number},
      {R"({"by_id":{"12 ":1}})", not_a_number},
      {R"({"by_id":{"+7":1}})", not_a_number},
      {R"({"by_id":{"012":1}})", not_a_number},
      {R"({"by_id":{"-":1}})", not_a_number},
      {R"({"by_id":{"":1}})", not_a_number},
      {R"({"by_id":{"1.5":1}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"by_id":{"1e3":1}})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"by_id":{"9223372036854775808":1}})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"small":{"256":true}})", "invalid value: integer `256`, expected u8"},
      {R"({"small":{"-1":true}})", "invalid value: integer `-1`, expected u8"},
      {R"({"by_id":{"1":"a"}})", "invalid type: string \"a\", expected f64"},
  };
  for (Path path : {Path::text, Path::value, Path::buffered}) {
    for (const auto& c : cases) {
      EXPECT_EQ(testing::without_position(outcome<Heights>(path, c.json)), c.want)
          << testing::path_name(path) << " " << c.json;
    }
  }
  auto read = from_json_text<Heights>(cases[0].json);
  ASSERT_TRUE(read);
  // Keys are written in the map's numeric order, not in input order, so 12 moves from first to
  // last. The integer 9 was read into a double and comes back as 9.0.
  EXPECT_EQ(to_json_text(*read), R"({"by_id":{"-3":1.5,"0":0.0,"12":9.0},"small":{}})");
}


struct Inner {
  std::uint32_t x = 0;
  // `x` has an initializer but no mark, so it is required wherever an `Inner` is read. The
  // missing-field cases for nested objects and list elements rest on this.
  static constexpr auto json = wire::record("Inner", wire::field("x", &Inner::x));
};
struct Outer {
  Inner inner;
  std::vector<Inner> list;
  std::tuple<std::uint8_t, std::string> pair;
  std::array<int, 2> two{};
  std::set<std::string> tags;
  std::map<std::string, std::uint8_t> counts;

  // Only `inner` is required. It stands first in almost all the cases below, so that a case about
  // another field is not cut short by a missing `inner`.
  static constexpr auto json = wire::record("Outer",                                  //
                                            wire::field("inner", &Outer::inner),      //
                                            wire::field("list", &Outer::list, wire::defaulted),
                                            wire::field("pair", &Outer::pair, wire::defaulted),
                                            wire::field("two", &Outer::two, wire::defaulted),
                                            wire::field("tags", &Outer::tags, wire::defaulted),
                                            wire::field("counts", &Outer::counts, wire::defaulted));
};

TEST(Record, NestedKindsAndTheirMessages) {
  // A nested record reports at its own brace: in `{"inner":{}}` the missing `x` is found at column
  // 11, the inner closing brace, not at 12. Too many elements give three messages. Text stops at
  // the first extra element, the value path says "fewer elements", and the buffered path gives the
  // number it expected. The first row is read again below and must stay first.
  const PathCase cases[] = {
      {R"({"inner":{"x":1},"list":[{"x":2},[3]],"pair":[1,"a"],"two":[1,2],"tags":["b","a","b"],"counts":{"b":1,"a":2}})",
       "ok"},
      {R"({"inner":{}})", "missing field `x` at line 1 column 11"},
      {R"({"inner":{"x":1},"list":[{"x":1},{}]})", "missing field `x` at line 1 column 35"},
      {R"({"inner":{"x":1},"list":{}})", "invalid type: map, expected a sequence at line 1 column 24"},
      {R"({"inner":7})", "invalid type: integer `7`, expected struct Inner at line 1 column 10"},
      {R"({"inner":{"x":1},"pair":[1]})", "invalid length 1, expected a tuple of size 2 at line 1 column 27"},
      {R"({"inner":{"x":1},"pair":[1,"a",3]})", "trailing characters at line 1 column 32",
       "invalid length 3, expected fewer elements in array", "invalid length 3, expected 2 elements in sequence"},
      {R"({"inner":{"x":1},"pair":"x"})", "invalid type: string \"x\", expected a tuple of size 2 at line 1 column 27"},
      // Unmarked, a fixed array reads as a tuple.
      {R"({"inner":{"x":1},"two":[1]})", "invalid length 1, expected a tuple of size 2 at line 1 column 26"},
      {R"({"inner":{"x":1},"two":[1,2,3]})", "trailing characters at line 1 column 29",
       "invalid length 3, expected fewer elements in array", "invalid length 3, expected 2 elements in sequence"},
      {R"({"inner":{"x":1},"counts":{"a":256}})", "invalid value: integer `256`, expected u8 at line 1 column 34"},
      {R"({"inner":{"x":1},"counts":[]})", "invalid type: sequence, expected a map at line 1 column 26"},
      {R"({"inner":{"x":1},"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 26"},
  };
  for (const auto& c : cases) expect_paths<Outer>(c);

  auto r = from_json_text<Outer>(cases[0].text);
  ASSERT_TRUE(r.has_value());
  // Reading is looser than writing. The element `[3]` came in array form and goes out as an
  // object, the repeated tag "b" is kept once by the set, and the set and the map are written in
  // their own sorted order.
  EXPECT_EQ(to_json_text(*r),
            R"({"inner":{"x":1},"list":[{"x":2},{"x":3}],"pair":[1,"a"],"two":[1,2],"tags":["a","b"],"counts":{"a":2,"b":1}})");
}

// A fixed array whose field names it "an array of length N": too short
// and too long alike say so, on every read path.
struct Flag {
  std::optional<std::array<std::uint8_t, 2>> country;
  std::array<std::uint8_t, 3> rgb{};
  // `array_length` reaches through the optional, so `country` gets the array wording while null
  // still reads as no country.
  static constexpr auto json = wire::record("Flag",  //
                                            wire::field("country", &Flag::country, wire::missing_absent,
                                                        wire::array_length),
                                            wire::field("rgb", &Flag::rgb, wire::defaulted, wire::array_length));
};

TEST(Record, ArraysOfLengthNameTheirLength) {
  // Because extra elements are counted to the end, a marked array reports its full length at the
  // closing bracket: `[1,2,3]` in `country` gives length 3 at column 18. An unmarked array of two
  // would stop at the third element with "trailing characters". The counting also makes the
  // message the same on all three paths.
  const PathCase cases[] = {
      {R"({"country":[71,66],"rgb":[1,2,3]})", "ok"},
      {R"({"country":null})", "ok"},
      {R"({"country":[1]})", "invalid length 1, expected an array of length 2 at line 1 column 14"},
      {R"({"country":[]})", "invalid length 0, expected an array of length 2 at line 1 column 13"},
      {R"({"country":[1,2,3]})", "invalid length 3, expected an array of length 2 at line 1 column 18"},
      // Extra elements are counted, not read as bytes.
      {R"({"country":[1, 2, "x", [4], {}]})", "invalid length 5, expected an array of length 2 at line 1 column 31"},
      {R"({"rgb":[1,2]})", "invalid length 2, expected an array of length 3 at line 1 column 12"},
      {R"({"rgb":[1,2,3,4]})", "invalid length 4, expected an array of length 3 at line 1 column 16"},
      {R"({"country":"GB"})", "invalid type: string \"GB\", expected an array of length 2 at line 1 column 15"},
      {R"({"rgb":{}})", "invalid type: map, expected an array of length 3 at line 1 column 7"},
      // The elements keep their own messages.
      {R"({"country":[1,256]})", "invalid value: integer `256`, expected u8 at line 1 column 17"},
      // The record's own array form reads the field the same way.
      {R"([[1,2],[1,2]])", "invalid length 2, expected an array of length 3 at line 1 column 12"},
  };
  for (const auto& c : cases) expect_paths<Flag>(c);
  // Counting the extra elements still finds text that is not JSON.
  EXPECT_EQ(outcome<Flag>(Path::text, R"({"country":[1,2,3})"), "expected `,` or `]` at line 1 column 18");
  // The length is reported only once the array has closed properly. Here the bracket at column 17
  // follows a comma, so the syntax error comes first and no length is given.
  EXPECT_EQ(outcome<Flag>(Path::text, R"({"country":[1,2,]})"), "trailing comma at line 1 column 17");
  EXPECT_EQ(outcome<Flag>(Path::text, R"({"country":[1,2,3 4]})"), "expected `,` or `]` at line 1 column 19");

  auto r = from_json_text<Flag>(R"({"country":[71,66],"rgb":[1,2,3]})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->country, (std::array<std::uint8_t, 2>{71, 66}));
  EXPECT_EQ(to_json_text(*r), R"({"country":[71,66],"rgb":[1,2,3]})");
  // The same record goes through a generic value, to show that fixed arrays survive that route as
  // well as the text one.
  auto back = from_value<Flag>(to_value(*r));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->rgb, (std::array<std::uint8_t, 3>{1, 2, 3}));
}

// In the array form only trailing defaulted values may be left off; the
// message names the first value left off that has no default.
struct Mixed {
  std::uint8_t a = 1;
  std::uint8_t b = 0;
  std::uint8_t c = 3;
  // The field without a default stands between two that have one. This makes the first value left
  // off differ from the first value that is truly needed, which the test below depends on.
  static constexpr auto json = wire::record("Mixed",                                     //
                                            wire::field("a", &Mixed::a, wire::defaulted),  //
                                            wire::field("b", &Mixed::b),                   //
                                            wire::field("c", &Mixed::c, wire::defaulted));
};

TEST(Record, ArrayFormNamesTheFirstValueWithoutDefault) {
  EXPECT_EQ(outcome<Mixed>(Path::text, "[7,8]"), "ok");
  // The elements given go to `a` and `b`, and `c` keeps its initializer.
  EXPECT_EQ(from_json_text<Mixed>("[7,8]")->c, 3);
  EXPECT_EQ(outcome<Mixed>(Path::text, "[7]"), "invalid length 1, expected struct Mixed with 3 elements at line 1 column 3");
  // The number in the message is the position of the first value that cannot be defaulted, not a
  // count of what was given. Nothing is given here, yet it says 1: `a` at position 0 has a default
  // and `b` at 1 has not. `Sample` says 0 for `[]` because its first field is already required.
  EXPECT_EQ(outcome<Mixed>(Path::value, "[]"), "invalid length 1, expected struct Mixed with 3 elements");
}

TEST(Record, OneElementInSequence) {
  // A count of one must read "1 element" and not "1 elements", for a tuple and for a record with
  // one field. The last line checks the same for the wording used when a record is too short.
  EXPECT_EQ(outcome<std::tuple<int>>(Path::buffered, "[1,2]"), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(outcome<Inner>(Path::buffered, "[1,2]"), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(outcome<Inner>(Path::text, "[]"), "invalid length 0, expected struct Inner with 1 element at line 1 column 2");
}

// A flattened member and a rest map keeping the unknown keys.
struct Base {
  std::string id;
  std::uint32_t v = 0;
  static constexpr auto json =
      wire::record("Base", wire::field("id", &Base::id), wire::field("v", &Base::v, wire::defaulted));
};
struct Holder {
  std::string title;
  Base base;
  std::optional<Inner> maybe;
  std::map<std::string, Value> extra;
  // `title`, the keys of `Base` and the key of `Inner` all share one JSON object, and `extra`
  // takes only what none of them claims. Flattened keys are written where their entry stands, so
  // `rest` in the last place puts the unknown keys at the end.
  static constexpr auto json = wire::record("Holder",                                //
                                            wire::field("title", &Holder::title),    //
                                            wire::flatten(&Holder::base),            //
                                            wire::flatten(&Holder::maybe),           //
                                            wire::rest(&Holder::extra));
};

TEST(Record, FlattenedMembersAndTheRest) {
  for (Path path : {Path::text, Path::value, Path::buffered}) {
    auto r = testing::read_by<Holder>(path, R"({"z":[1],"title":"t","v":2,"id":"i","a":{"k":null}})");
    ASSERT_TRUE(r.has_value()) << testing::path_name(path) << ": " << r.error().text();
    EXPECT_EQ(r->base.id, "i");
    EXPECT_EQ(r->base.v, 2u);
    // A flattened optional has no key of its own that could be null or missing. It stays empty
    // when `x` is not there, where a plain `Inner` would have failed with a missing field.
    EXPECT_FALSE(r->maybe.has_value());
    ASSERT_EQ(r->extra.size(), 2u);
    EXPECT_EQ(r->extra.at("z"), Value::array({1}));
    // Written in table order, the flattened keys in their place.
    EXPECT_EQ(to_json_text(*r), R"({"title":"t","id":"i","v":2,"a":{"k":null},"z":[1]})");
  }
  auto with_inner = from_json_text<Holder>(R"({"title":"t","id":"i","x":9,"y":1})");
  ASSERT_TRUE(with_inner.has_value());
  ASSERT_TRUE(with_inner->maybe.has_value());
  EXPECT_EQ(with_inner->maybe->x, 9u);
  // Only `y` is left over: a key claimed by a flattened member is not kept in the map a second
  // time. Otherwise `x` would be written twice.
  EXPECT_EQ(with_inner->extra.size(), 1u);
  EXPECT_EQ(to_json_text(*with_inner), R"({"title":"t","id":"i","v":0,"x":9,"y":1})");

  // Errors in flattened keys come late, because those members are read after the object has ended.
  // In `{"title":"t","id":5}` the 5 stands at column 19, but the error says 20, the closing brace.
  // The repeated `id` also says 31, the brace, where a repeated plain key in `Sample` is reported
  // at the key itself.
  const PathCase cases[] = {
      {R"({"title":"t"})", "missing field `id` at line 1 column 13"},
      {R"({"title":"t","id":5})", "invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"title":"t","id":"a","id":"b"})", "duplicate field `id` at line 1 column 31", "ok", "duplicate field `id`"},
      // Never in the array form.
      {R"(["t","i"])", "invalid type: sequence, expected struct Holder at line 1 column 0"},
  };
  for (const auto& c : cases) expect_paths<Holder>(c);
}

TEST(Record, GenericObjectFormSortsKeysAtEveryLevel) {
  auto r = from_json_text<Outer>(R"({"inner":{"x":1},"counts":{"b":1,"a":2},"pair":[1,"z"]})");
  ASSERT_TRUE(r.has_value());
  // Written directly, this record would follow its table and start with `inner`. As a generic
  // value its keys are sorted, and that holds inside `counts` too. Fields that were never given
  // appear with their defaults, such as `[0,0]` for `two`.
  Value v = to_value(*r);
  EXPECT_EQ(to_json_text(v), R"({"counts":{"a":2,"b":1},"inner":{"x":1},"list":[],"pair":[1,"z"],"tags":[],"two":[0,0]})");
  // The flattened keys and the rest are sorted together as one object, so `id` and `v` no longer
  // stand next to each other.
  Holder h{"t", {"i", 2}, std::nullopt, {{"b", 1}, {"a", 2}}};
  EXPECT_EQ(to_json_text(to_value(h)), R"({"a":2,"b":1,"id":"i","title":"t","v":2})");
  // A generic value reads back into the record.
  auto back = from_value<Outer>(v);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->counts.at("a"), 2);
}

// The generic object changes the key order only: a 32-bit number keeps its
// own shortest text and plain range, a 64-bit number its own.
struct Reals {
  float f32 = 0;
  double f64 = 0;
  static constexpr auto json =
      wire::record("Reals", wire::field("f32", &Reals::f32), wire::field("f64", &Reals::f64));
};

TEST(Record, GenericObjectFormKeepsEachNumbersText) {
  struct Case {
    float f32;
    double f64;
    const char* text;
  };
  // Most rows give the same number as a float and as a double, and the texts differ where the two
  // types switch to an exponent at different sizes: 1e-6 is written out in full as a float but not
  // as a double, and 1e13 the other way round. A generic value that forgot which type it came from
  // could not give both texts.
  const Case cases[] = {
      {0.1f, 0.1, R"({"f32":0.1,"f64":0.1})"},
      {1.0f, 1.0, R"({"f32":1.0,"f64":1.0})"},
      {3.4028235e38f, 3.4028235e38, R"({"f32":3.4028235e38,"f64":3.4028235e38})"},
      {1e-45f, 1e-45, R"({"f32":1e-45,"f64":1e-45})"},
      {-2.5f, -2.5, R"({"f32":-2.5,"f64":-2.5})"},
      {1e-6f, 1e-6, R"({"f32":0.000001,"f64":1e-6})"},
      {1e13f, 1e13, R"({"f32":1e13,"f64":10000000000000.0})"},
      // The double a float widens to is written as that double.
      {-0.0f, static_cast<double>(0.1f), R"({"f32":-0.0,"f64":0.10000000149011612})"},
  };
  for (const auto& c : cases) {
    const Reals r{c.f32, c.f64};
    EXPECT_EQ(to_json_text(r), c.text);
    const Value v = to_value(r);
    EXPECT_EQ(to_json_text(v), c.text);
    auto back = from_value<Reals>(v);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().text();
    // Bits are compared and not values because `-0.0 == 0.0` is true, so a lost sign would pass an
    // ordinary comparison.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back->f32), std::bit_cast<std::uint32_t>(c.f32)) << c.text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->f64), std::bit_cast<std::uint64_t>(c.f64)) << c.text;
  }
  // These stand apart from the table because both become null, which does not read back into a
  // number, and the loop above demands a round trip.
  EXPECT_EQ(to_json_text(to_value(Reals{std::nanf(""), -std::numeric_limits<double>::infinity()})),
            R"({"f32":null,"f64":null})");
  // A message about such a float shows it as it is written.
  EXPECT_EQ(from_value<std::uint8_t>(Value(0.1f)).error().text(), "invalid type: floating point `0.1`, expected u8");
  // Widened to a double, this float would show as 0.10000000149011612. The short text shows that
  // the message uses the float's own form, whatever type was asked for.
  EXPECT_EQ(from_value<std::string>(Value(0.1f)).error().text(),
            "invalid type: floating point `0.1`, expected a string");
}

// Records that refuse keys they do not declare, naming the ones they do;
// a record without the option still skips them.
struct Stretch {
  std::uint32_t from_s = 0;
  std::uint32_t to_s = 0;
  std::optional<std::string> note;
  static constexpr auto json = wire::record("Stretch",                              //
                                            wire::field("from_s", &Stretch::from_s),  //
                                            wire::field("to_s", &Stretch::to_s),      //
                                            wire::field("note", &Stretch::note))
                                   .deny_unknown();
};
// The strict records declare three, two, one and no keys, since the list of expected keys is
// worded differently for each: "one of", "or", a single name, and "there are no fields". `Pair`
// also has the keys of `Stretch` without `note`, which makes `note` a key that only one variant of
// `Marked` accepts.
struct Pair {
  std::uint32_t from_s = 0;
  std::uint32_t to_s = 0;
  static constexpr auto json =
      wire::record("Pair", wire::field("from_s", &Pair::from_s), wire::field("to_s", &Pair::to_s))
          .deny_unknown();
};
struct Single {
  std::uint8_t x = 0;
  static constexpr auto json = wire::record("Single", wire::field("x", &Single::x)).deny_unknown();
};
struct Bare {
  // The type is given in angle brackets because there is no member pointer from which it could be
  // deduced.
  static constexpr auto json = wire::record<Bare>("Bare").deny_unknown();
};
// Strict inside lenient and lenient inside strict: each record keeps its own rule.
struct Loose {
  Stretch stretch;
  Inner inner;
  static constexpr auto json = wire::record("Loose", wire::field("stretch", &Loose::stretch),
                                            wire::field("inner", &Loose::inner, wire::defaulted));
};
struct Tight {
  Inner inner;
  static constexpr auto json = wire::record("Tight", wire::field("inner", &Tight::inner)).deny_unknown();
};
struct Marked : std::variant<Stretch, Pair> {
  using variant::variant;
  // The words after the tag key follow the order of the variant's alternatives: "stretch" is
  // `Stretch` and "pair" is `Pair`. Reordering one list without the other would read each object
  // as the wrong type.
  static constexpr auto json = wire::internally_tagged("Marked", "kind", "stretch", "pair");
};

TEST(Record, StrictRecordsRefuseUnknownKeys) {
  // A refused key is reported at its own closing quote, before the value: `"at_s"` in the third
  // row ends at column 18. The value path has to parse the whole input before it looks at any key,
  // so with broken JSON it meets the syntax error first.
  const PathCase stretch[] = {
      {R"({"to_s":2,"from_s":1})", "ok"},
      {R"({"from_s":1,"to_s":2,"note":null})", "ok"},
      {R"({"from_s":1,"at_s":0,"to_s":2})",
       "unknown field `at_s`, expected one of `from_s`, `to_s`, `note` at line 1 column 18"},
      // Keys compare exactly, case included.
      {R"({"From_s":1,"to_s":2})", "unknown field `From_s`, expected one of `from_s`, `to_s`, `note` at line 1 column 9"},
      // The key is refused before its value is read: broken JSON after it
      // is not met on the text path.
      {R"({"at_s":[1,)", "unknown field `at_s`, expected one of `from_s`, `to_s`, `note` at line 1 column 7",
       "EOF while parsing a value at line 1 column 11"},
      // Declared keys keep their own messages.
      {R"({"from_s":1,"from_s":1,"to_s":2})", "duplicate field `from_s` at line 1 column 20", "ok",
       "duplicate field `from_s`"},
      {R"({"to_s":2})", "missing field `from_s` at line 1 column 10"},
      {R"({"from_s":-1,"to_s":2})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      // The array form has no keys to refuse.
      {R"([1,2,null])", "ok"},
      {R"([1,2,null,4])", "trailing characters at line 1 column 11", "invalid length 4, expected fewer elements in array",
       "invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& c : stretch) expect_paths<Stretch>(c);
  expect_paths<Pair>({R"({"from_s":0,"to_s":1,"at_s":2})", "unknown field `at_s`, expected `from_s` or `to_s` at line 1 column 27"});
  expect_paths<Single>({R"({"y":1})", "unknown field `y`, expected `x` at line 1 column 4"});
  expect_paths<Bare>({R"({})", "ok"});
  expect_paths<Bare>({R"({"a":1})", "unknown field `a`, there are no fields at line 1 column 4"});

  // The skipped `other` holds a string under `from_s`, which `Stretch` would refuse. It passes
  // because an unknown key's value is not matched against any table.
  const PathCase nested[] = {
      {R"({"stretch":{"from_s":1,"to_s":2},"other":{"from_s":"x"}})", "ok"},
      {R"({"stretch":{"from_s":1,"to_s":2,"z":0}})",
       "unknown field `z`, expected one of `from_s`, `to_s`, `note` at line 1 column 35"},
      {R"({"stretch":{"from_s":1,"to_s":2},"inner":{"x":1,"y":2}})", "ok"},
  };
  for (const auto& c : nested) expect_paths<Loose>(c);
  expect_paths<Tight>({R"({"inner":{"x":1,"y":2}})", "ok"});
  expect_paths<Tight>({R"({"inner":{"x":1},"y":2})", "unknown field `y`, expected `inner` at line 1 column 20"});

  // A union's tag is not one of its variant's keys, wherever it stands.
  const PathCase marked[] = {
      {R"({"from_s":1,"kind":"pair","to_s":2})", "ok"},
      {R"({"from_s":1,"to_s":2,"kind":"stretch"})", "ok"},
      {R"({"kind":"pair","from_s":1,"to_s":2,"note":"n"})",
       "unknown field `note`, expected `from_s` or `to_s` at line 1 column 46"},
  };
  // The tag may come last, so the other keys can be checked only once the variant is known. The
  // refusal of `note` is therefore reported at column 46, the closing brace, and not at 41, where
  // the key ends.
  for (const auto& c : marked) expect_paths<Marked>(c);
}

// The state-file shape: a version first, maps and sets in key order.
struct Revealed {
  std::uint32_t format_version = 1;
  std::map<std::string, std::set<std::string>> accounts;
  // The name in the table differs from the C++ type's name, and the two need not match.
  // `format_version` comes first in the file because it comes first here.
  static constexpr auto json = wire::record("RevealedFile",                                  //
                                            wire::field("format_version", &Revealed::format_version),
                                            wire::field("accounts", &Revealed::accounts));
};

TEST(Record, FileLayoutByteForByte) {
  Revealed r;
  // The accounts and the items are added in reverse, so the expected text shows that order comes
  // from the containers and not from insertion. The empty set stays on one line as `[]`.
  r.accounts["rider-b"] = {};
  r.accounts["rider-a"] = {"sock-tall-black", "jersey-alpine-blue"};
  const std::string expected =
      "{\n"
      "  \"format_version\": 1,\n"
      "  \"accounts\": {\n"
      "    \"rider-a\": [\n"
      "      \"jersey-alpine-blue\",\n"
      "      \"sock-tall-black\"\n"
      "    ],\n"
      "    \"rider-b\": []\n"
      "  }\n"
      "}";
  std::string first = to_json_text(r, Layout::file);
  EXPECT_EQ(first, expected);
  // The same record must give the same bytes each time, also after being read back, so that an
  // unchanged state does not produce a changed file. The text ends at the closing brace, with no
  // newline after it.
  EXPECT_EQ(to_json_text(r, Layout::file), first);
  auto back = from_json_text<Revealed>(first);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(to_json_text(*back, Layout::file), first);
  EXPECT_EQ(to_json_text(Revealed{}, Layout::file), "{\n  \"format_version\": 1,\n  \"accounts\": {}\n}");
}

// Keys are written ahead of time where they need no escaping; the others,
// and every layout, come out as the long way writes them.
struct Keyed {
  std::uint32_t plain = 1;
  std::string quoted = "x";
  double accented = 0.5;
  std::optional<float> last{};

  // The keys cover both ways of writing. The second holds quotes and a tab, which must be escaped,
  // while the accented one goes out as plain UTF-8. `last` can be left out, so a key's separator
  // cannot depend on every entry being written.
  static constexpr auto json = wire::record("Keyed", wire::field("plain", &Keyed::plain),
                                            wire::field("say \"hi\"\t", &Keyed::quoted),
                                            wire::field("caf\u00e9", &Keyed::accented),
                                            wire::field("last", &Keyed::last, wire::omit_absent));
};

TEST(Record, KeysWrittenAheadAndEscapedAlike) {
  Keyed k;
  k.last = 2.5F;
  EXPECT_EQ(to_json_text(k), R"({"plain":1,"say \"hi\"\t":"x","café":0.5,"last":2.5})");
  EXPECT_EQ(to_json_text(k, Layout::file),
            "{\n  \"plain\": 1,\n  \"say \\\"hi\\\"\\t\": \"x\",\n  \"café\": 0.5,\n  \"last\": 2.5\n}");
  EXPECT_EQ(to_json_text(to_value(k)), R"({"café":0.5,"last":2.5,"plain":1,"say \"hi\"\t":"x"})");
  auto back = from_json_text<Keyed>(to_json_text(k));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->quoted, "x");

  // Appended behind text already there, as a kept buffer is, and past its
  // room: a long text full of escapes in the middle of the record.
  std::string out = "head:";
  // This asks for the spare room to be given up, so that the append has to grow the buffer while
  // writing.
  out.shrink_to_fit();
  // Each quote becomes two characters and the control byte becomes six, so 3001 characters turn
  // into 6006. Room reckoned from the unescaped length would fall far short.
  k.quoted = std::string(3000, '"') + "\x01";
  append_json_text(out, k);
  std::string escaped;
  for (int i = 0; i < 3000; ++i) escaped += "\\\"";
  // The text already in the buffer must survive the growth, and the fields after the long one must
  // still follow in order.
  EXPECT_EQ(out, R"(head:{"plain":1,"say \"hi\"\t":")" + escaped + R"(\u0001","café":0.5,"last":2.5})");
}

}  // namespace
}  // namespace kestrun::wire
