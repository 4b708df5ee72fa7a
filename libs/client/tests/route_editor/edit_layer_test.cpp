// The edit layer as the world-editor commands receive it: one small layer,
// changed once a row, read from its parsed value and written back.
#include "kestrun/client/route_editor/edit_layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kestrun/testing/record_cases.hpp"

namespace kestrun::client {
namespace {

using kestrun::testing::read_back;

// A layer of version 1 for the route "x", with `members` added.
std::string with(const std::string& members) {
  // The comma is added only when there are members; a trailing one would make the text invalid
  // JSON before the layer's reader saw it.
  return R"({"version":1,"route_id":"x")" + (members.empty() ? "" : "," + members) + "}";
}

// One case of a table. A result that starts with `=` is a success, and the rest of it is the
// members expected in the output; a bare `=` expects the small layer with nothing added. Without
// that sign the result is the exact error message.
struct Row {
  std::string members;  // added to the small layer
  std::string result;   // the layer written back (`with` of it), or the message
};

void expect_layers(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    const std::string got = read_back<EditLayer>(with(row.members));
    // The empty check must come first, since `front()` on an empty string is undefined. An empty
    // result counts as a message.
    const bool message = row.result.empty() || row.result.front() != '=';
    // `row.members` is printed on failure because every row fails at this same line.
    EXPECT_EQ(got, message ? row.result : with(row.result.substr(1))) << row.members;
  }
}

// The tail shared by the messages about an unknown surface; the names are matched with their case,
// so `Asphalt` is refused.
const char* const surface_words = "expected one of `asphalt`, `gravel`, `cobbles`";

// Pins which members survive a round trip. The messages here carry no line or column, because the
// layer is read from a parsed value that no longer knows its place in the text.
TEST(EditLayer, TopLevelAndItsRecords) {
  // An optional record such as `baked_from` may be null and is then left out when written. A
  // section such as `buildings` may be absent but not null. Unknown keys at the top level and
  // inside `baked_from` are kept and written back, and `props` passes through untouched whatever
  // it holds.
  expect_layers({
      {"", "="},
      {R"("baked_from":null)", "="},
      {R"("baked_from":{"bake_version":3,"world_sha256":"ab","by":"me"})",
       R"(="baked_from":{"bake_version":3,"world_sha256":"ab","by":"me"})"},
      {R"("baked_from":{"bake_version":3})", "missing field `world_sha256`"},
      {R"("buildings":null)", "invalid type: null, expected struct Buildings"},
      {R"("road":[])", "invalid type: sequence, expected struct Road"},
      {R"("props":{"anything":[1,{"a":null}]})", R"(="props":{"anything":[1,{"a":null}]})"},
      {R"("colour":"red")", R"(="colour":"red")"},
      // The member whose key sorts first fails the read; a bad member before
      // an absent required key.
      {R"("buildings":{"removed":[1]},"banks":{"kinds":7})", "invalid type: integer `7`, expected a sequence"},
      {R"("buildings":{"added":[{"height_m":"tall"}]})", "invalid type: string \"tall\", expected f64"},
  });
  // The largest u32, 2^32 - 1, must survive; one more is refused below.
  EXPECT_EQ(read_back<EditLayer>(R"({"version":4294967295,"route_id":"x"})"),
            R"({"version":4294967295,"route_id":"x"})");
  // With both required keys absent, `version` is the one reported.
  EXPECT_EQ(read_back<EditLayer>(R"({})"), "missing field `version`");
  EXPECT_EQ(read_back<EditLayer>(R"({"version":1})"), "missing field `route_id`");
  EXPECT_EQ(read_back<EditLayer>(R"({"version":-1,"route_id":"x"})"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_back<EditLayer>(R"({"version":4294967296,"route_id":"x"})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_back<EditLayer>(R"({"version":1.5,"route_id":"x"})"),
            "invalid type: floating point `1.5`, expected u32");
  // A whole number written with a decimal point is still a floating-point value and is not taken
  // as an integer.
  EXPECT_EQ(read_back<EditLayer>(R"({"version":1.0,"route_id":"x"})"),
            "invalid type: floating point `1.0`, expected u32");
  // The layer itself must be an object, though some records inside it, such as positions and
  // terrain nodes, may also be arrays.
  EXPECT_EQ(read_back<EditLayer>(R"([1,"x"])"), "invalid type: sequence, expected struct EditLayer");
}

// Ids are signed 64-bit integers written as text. They occur as list items, as members and as the
// keys of maps, and a faulty key gives another message than a faulty text.
TEST(EditLayer, IdsAsTextAndAsKeys) {
  // Shared by the keys that are no number at all or have a space before or after the digits. A key
  // such as `1.5` is a number, so it gets past this check and fails as a non-integer instead.
  const char* not_a_key = "invalid value: expected key to be a number in quotes";
  // Ids are written in their plain form, so `+7` comes back as `7`. A list keeps its order and its
  // duplicates: `12` stays there twice. A map comes back ordered, with `-3` before `12` although
  // it was given second. The limits are those of an i64: -9223372036854775808 is accepted, one
  // below it is too small, and 9223372036854775808 is too large. A bare number is refused where
  // text is expected.
  expect_layers({
      {R"("buildings":{"removed":["12","+7","-7","12"]})", R"(="buildings":{"removed":["12","7","-7","12"]})"},
      {R"("buildings":{"removed":["12a"]})", "invalid digit found in string"},
      {R"("buildings":{"removed":["-"]})", "invalid digit found in string"},
      {R"("buildings":{"removed":[""]})", "cannot parse integer from empty string"},
      {R"("buildings":{"removed":["9223372036854775808"]})", "number too large to fit in target type"},
      {R"("buildings":{"removed":["-9223372036854775809"]})", "number too small to fit in target type"},
      {R"("buildings":{"removed":["-9223372036854775808"]})",
       R"(="buildings":{"removed":["-9223372036854775808"]})"},
      {R"("buildings":{"removed":[12]})", "invalid type: integer `12`, expected a string"},
      {R"("buildings":{"height_m":{"12":9,"-3":2.5}})", R"(="buildings":{"height_m":{"-3":2.5,"12":9.0}})"},
      {R"("buildings":{"height_m":{"x":9}})", not_a_key},
      {R"("buildings":{"height_m":{" 12":9}})", not_a_key},
      {R"("buildings":{"height_m":{"12 ":9}})", not_a_key},
      {R"("buildings":{"height_m":{"1.5":9}})", "invalid type: floating point `1.5`, expected i64"},
      {R"("buildings":{"roof_shape":{"4":"dome"},"form":{"4":"semi"},"use_class":{"4":"tower"}})",
       R"(="buildings":{"roof_shape":{"4":"dome"},"form":{"4":"semi"},"use_class":{"4":"tower"}})"},
      {R"("buildings":{"form":[]})", "invalid type: sequence, expected a map"},
      {R"("ways":{"reshaped":[{"id":"-4","at":[1,2],"polyline":[]}]})",
       R"(="ways":{"reshaped":[{"id":"-4","at":{"lat":1.0,"lon":2.0},"polyline":[]}]})"},
      {R"("route":{"legs":[{"from":[0,0],"to":[1,1],"id":"+42","at":null}]})",
       R"(="route":{"legs":[{"from":{"lat":0.0,"lon":0.0},"to":{"lat":1.0,"lon":1.0},"id":"42"}]})"},
      {R"("route":{"legs":[{"from":[0,0],"to":[1,1],"id":"4 2"}]})", "invalid digit found in string"},
      {R"("route":{"legs":[{"from":[0,0],"to":[1,1],"id":42}]})", "invalid type: integer `42`, expected a string"},
  });
}

// Footprint points are plain pairs and are written back as arrays, while positions are accepted as
// an array or an object and always written as an object with `lat` and `lon`.
TEST(EditLayer, BuildingsWaysBridgesAndBanks) {
  // Left without its closing brace so that rows can append members. The first point has an extra
  // `alt`, which is dropped in writing, unlike the unknown `colour` that a row adds to the way
  // itself.
  const std::string way = R"({"id":"1","polyline":[{"lat":1,"lon":2,"alt":3},[3,4]],"width_m":4,"surface":"gravel","class":"")";
  // The row that appends a second `surface` fails on `paved`: of two equal keys the parsed value
  // holds the later one, so there is no duplicate error as in the manifest. An enum may also be
  // written as an object with one key and null, `{"cobbles":null}`, and comes back as plain text.
  // A bridge's `kind` is optional, so null is dropped; a bank's is required, so null is an error
  // and absence a missing field.
  expect_layers({
      {R"("buildings":{"added":[{"footprint":[[0,0],[1.5,2]],"height_m":9,"roof_shape":"flat"}]})",
       R"(="buildings":{"added":[{"footprint":[[0.0,0.0],[1.5,2.0]],"height_m":9.0,"roof_shape":"flat"}]})"},
      {R"("buildings":{"added":[{"footprint":[],"height_m":9,"roof_shape":"flat","form":"terraced","use_class":"house"}]})",
       R"(="buildings":{"added":[{"footprint":[],"height_m":9.0,"roof_shape":"flat","form":"terraced","use_class":"house"}]})"},
      {R"("buildings":{"added":[{"footprint":[],"height_m":9}]})", "missing field `roof_shape`"},
      {R"("buildings":{"added":[{"footprint":[[0,0,0]],"height_m":9,"roof_shape":"flat"}]})",
       "invalid length 3, expected fewer elements in array"},
      {R"("buildings":{"added":[{"footprint":[[0]],"height_m":9,"roof_shape":"flat"}]})",
       "invalid length 1, expected an array of length 2"},
      {R"("ways":{"added":[)" + way + R"(,"colour":"red","name":null}]})",
       R"(="ways":{"added":[{"id":"1","polyline":[{"lat":1.0,"lon":2.0},{"lat":3.0,"lon":4.0}],"width_m":4.0,"surface":"gravel","class":"","colour":"red"}]})"},
      {R"("ways":{"added":[)" + way + R"(,"surface":"paved"}]})", "unknown variant `paved`, " + std::string(surface_words)},
      {R"("ways":{"added":[{"id":"1","polyline":[],"width_m":4,"surface":"Asphalt","class":"c"}]})",
       "unknown variant `Asphalt`, " + std::string(surface_words)},
      {R"("ways":{"added":[{"id":"1","polyline":[],"width_m":4,"surface":{"cobbles":null},"class":"c"}]})",
       R"(="ways":{"added":[{"id":"1","polyline":[],"width_m":4.0,"surface":"cobbles","class":"c"}]})"},
      {R"("ways":{"added":[{"id":"1","polyline":[],"width_m":4,"surface":{"cobbles":1},"class":"c"}]})",
       "invalid type: integer `1`, expected unit"},
      {R"("ways":{"added":[{"id":"1","polyline":[],"width_m":4,"surface":{},"class":"c"}]})",
       "invalid value: map, expected map with a single key"},
      {R"("ways":{"added":[{"polyline":[],"width_m":4,"surface":"gravel"}]})", "missing field `id`"},
      {R"("bridges":{"kinds":[{"at":[1,2]},{"at":[1,2],"kind":null},{"at":[1,2],"kind":"deck_arch"}]})",
       R"(="bridges":{"kinds":[{"at":{"lat":1.0,"lon":2.0}},{"at":{"lat":1.0,"lon":2.0}},{"at":{"lat":1.0,"lon":2.0},"kind":"deck_arch"}]})"},
      {R"("banks":{"kinds":[{"from":[1,2],"to":[3,4],"kind":"quay"}]})",
       R"(="banks":{"kinds":[{"from":{"lat":1.0,"lon":2.0},"to":{"lat":3.0,"lon":4.0},"kind":"quay"}]})"},
      {R"("banks":{"kinds":[{"from":[1,2],"to":[3,4],"kind":null}]})", "invalid type: null, expected string or map"},
      {R"("banks":{"kinds":[{"from":[1,2],"to":[3,4]}]})", "missing field `kind`"},
      {R"("banks":{"kinds":[[]]})", "invalid type: sequence, expected struct BankKindEdit"},
  });
}

// Covers the remaining sections, above all the order in which faults are found and the number type
// of each field.
TEST(EditLayer, SegmentsWaterCoverRoadTerrainAndRoute) {
  // The full list of cover kinds in the order the message gives them; a new kind changes this
  // text.
  const char* cover_words =
      "expected one of `water`, `wetland`, `forest`, `scrub`, `grass`, `farmland`, `bare`, `rock`, `snow`, `built`, "
      "`paved`, `sand`, `lawn`, `schist`";
  // As at the top level, members are checked in the order of their keys: with `name` 1 and `from`
  // "here" the fault in `from` is reported, as it sorts first. A section left empty, like
  // `"water":{}`, is not written. Unknown keys survive on a road span but are dropped from a
  // position and a terrain node. Tile numbers are i32, so 2147483648 is one too many, and the
  // numbers in a run are u32. A terrain node may be an array of its five fields in order and comes
  // back as an object.
  expect_layers({
      {R"("water":{})", "="},
      {R"("water":{"removed":[{"x":1,"z":2}]})", "invalid type: map, expected an array of length 2"},
      {R"("water":{"added":[{"level_m":"high"}]})", "invalid type: string \"high\", expected f64"},
      {R"("water":{"added":[{"level_m":2}]})", "missing field `polygon`"},
      {R"("water":{"added":[{"polygon":[[0,0]],"level_m":null}],"level_m":[{"at":[0,1],"level_m":3}]})",
       R"(="water":{"added":[{"polygon":[[0.0,0.0]]}],"level_m":[{"at":[0.0,1.0],"level_m":3.0}]})"},
      {R"("segments":{"added":null})", "invalid type: null, expected a sequence"},
      {R"("segments":{"added":[{}]})", "missing field `name`"},
      {R"("segments":{"added":[[]]})", "invalid type: sequence, expected struct AddedSegment"},
      {R"("segments":{"added":[{"name":1,"from":"here"}]})", "invalid type: string \"here\", expected struct Position"},
      {R"("segments":{"added":[{"name":"Col","kind":{"climb":null},"from":[1,2],"to":{"lat":3,"lon":4,"note":1},"note":"n"}]})",
       R"(="segments":{"added":[{"name":"Col","kind":"climb","from":{"lat":1.0,"lon":2.0},"to":{"lat":3.0,"lon":4.0},"note":"n"}]})"},
      {R"("segments":{"added":[{"name":"Col","kind":"walk","from":[1,2],"to":[3,4]}]})",
       "unknown variant `walk`, expected `climb` or `sprint`"},
      {R"("segments":{"added":[{"name":"Col","kind":3,"from":[1,2],"to":[3,4]}]})",
       "invalid type: integer `3`, expected string or map"},
      {R"("route":{"legs":[{"from":[48.1],"to":[1,1]}]})", "invalid length 1, expected struct Position with 2 elements"},
      {R"("route":{"legs":[{"from":[48.1,11.5,500],"to":[1,1]}]})", "invalid length 3, expected fewer elements in array"},
      {R"("route":{"legs":[{"from":{"lon":1},"to":[1,1]}]})", "missing field `lat`"},
      {R"("cover":{"tiles":[{"kind":"mid","tile_x":-1,"tile_z":2,"runs":[[0,40,"grass"]]}]})",
       R"(="cover":{"tiles":[{"kind":"mid","tile_x":-1,"tile_z":2,"runs":[[0,40,"grass"]]}]})"},
      {R"("cover":{"tiles":[{"kind":"mid","tile_x":2147483648,"tile_z":2,"runs":[]}]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"("cover":{"tiles":[{"kind":"mid","tile_x":0,"tile_z":2,"runs":[[0,-1,"grass"]]}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"("cover":{"tiles":[{"kind":"mid","tile_x":0,"tile_z":2,"runs":[[0,40]]}]})",
       "invalid length 2, expected a tuple of size 3"},
      {R"("cover":{"tiles":[{"kind":"mid","tile_x":0,"tile_z":2,"runs":[[0,40,"Grass"]]}]})",
       "unknown variant `Grass`, " + std::string(cover_words)},
      {R"("cover":{"tiles":[{"kind":"mid","tile_x":0,"tile_z":2}]})", "missing field `runs`"},
      {R"("road":{"spans":[{"from":[1,2],"to":[3,4],"bridge":null}]})",
       R"(="road":{"spans":[{"from":{"lat":1.0,"lon":2.0},"to":{"lat":3.0,"lon":4.0}}]})"},
      {R"("road":{"spans":[{"from":[1,2],"to":[3,4],"tunnel":true,"width_m":5,"surface":"asphalt","markings":false,"deleted":true,"note":0}]})",
       R"(="road":{"spans":[{"from":{"lat":1.0,"lon":2.0},"to":{"lat":3.0,"lon":4.0},"tunnel":true,"width_m":5.0,"surface":"asphalt","markings":false,"deleted":true,"note":0}]})"},
      {R"("road":{"spans":[{"from":[1,2],"to":[3,4],"bridge":1}]})", "invalid type: integer `1`, expected a boolean"},
      {R"("terrain":{"nodes":[["far",1,-2,2,0.1],{"band":"near","node_x":0,"node_z":0,"spacing_m":2,"change_m":1,"note":1}]})",
       R"(="terrain":{"nodes":[{"band":"far","node_x":1,"node_z":-2,"spacing_m":2.0,"change_m":0.1},{"band":"near","node_x":0,"node_z":0,"spacing_m":2.0,"change_m":1.0}]})"},
      {R"("terrain":{"nodes":[["far",1,-2,2]]})", "invalid length 4, expected struct TerrainNode with 5 elements"},
      {R"("terrain":{"nodes":[{"band":"far","node_x":1.0,"node_z":0,"spacing_m":2,"change_m":1}]})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"("terrain":{"nodes":[{"band":"far","node_x":1,"node_z":0,"spacing_m":2,"change_m":"x"}]})",
       "invalid type: string \"x\", expected f32"},
      {R"("segments":{"added":[{"name":"a","kind":"sprint","from":[1,2],"to":[3,4]},{"name":"b","kind":"climb","from":[0,0],"to":[0,0]},{"name":1}]})",
       "invalid type: integer `1`, expected a string"},
  });
}

// The tables go from text to text; this test calls `from_value` itself and looks at the fields, so
// a reader and writer wrong in the same way would still be caught.
TEST(EditLayer, ReadsThroughItsOwnEntryAndAsACommandArgument) {
  // The node is given in its array form, and `0.1` stands in the place of `change_m`, the fifth
  // field.
  auto value = wire::parse_value(with(R"("terrain":{"nodes":[["mid",0,0,1,0.1]]},"ways":{"added":[]})"));
  // ASSERT, because the next line dereferences the value.
  ASSERT_TRUE(value);
  auto layer = EditLayer::from_value(*value);
  ASSERT_TRUE(layer) << layer.error();
  EXPECT_EQ(layer->version, 1u);
  EXPECT_EQ(layer->route_id, "x");
  // A record left out stays unset; it is not filled with defaults the way an absent section is.
  EXPECT_FALSE(layer->baked_from);
  // The size is asserted first, since the next check indexes the list.
  ASSERT_EQ(layer->terrain.nodes.size(), 1u);
  EXPECT_EQ(layer->terrain.nodes[0].change_m, 0.1f) << "held as the nearest 32-bit float";
  // A default-made value is null, and null is refused as a whole layer; it does not read as an
  // empty one.
  EXPECT_EQ(EditLayer::from_value(wire::Value()).error(), "invalid type: null, expected struct EditLayer");
}

}  // namespace
}  // namespace kestrun::client
