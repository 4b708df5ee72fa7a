// The catalogue manifest read from its text, and the route list's entries.
#include "kestrun/client/ride/world_catalogue.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrun/testing/record_cases.hpp"

namespace kestrun::client {
namespace {

using kestrun::testing::expect_text_reads;

// The members only, without braces or a comma at either end, so that the tests can put them before
// or after other keys. The tag `scenery` sits beside the entry's own keys, not in a nested object.
const char* const world_keys = R"("scenery":"world","file":"alps.ksw","sha256":"ab","bake_version":3)";
// The least a filmed entry needs: `credits` is left out, and the reader then gives an empty list.
const char* const footage_keys =
    R"("scenery":"footage","camera_track":"c.json","camera_track_sha256":"cd","still":"s.jpg",)"
    R"("video":"v/master.m3u8","layers":"v/layers.m3u8","levels":[720,1080])";

// A manifest of one entry made of `keys`.
std::string manifest_of(const std::string& keys) {
  // The text before `keys` is 51 characters long, and the columns expected in the broken entries
  // count from there. Changing the address or the order of the keys here shifts all of them.
  return R"({"download_url":"https://example.org/w","worlds":[{)" + keys + "}]}";
}

// Turns either result into one string, the reading error or a summary of the entry, so that good
// and broken cases can both be compared as text.
std::string entry_read(const std::string& keys) {
  auto manifest = wire::from_json_text<Manifest>(manifest_of(keys));
  if (!manifest) return manifest.error().text();
  const Entry& e = manifest->worlds.at(0);
  // A missing `ride_sha256` reads as an empty string and not as an absent value, so such an entry
  // prints a bare `sha=`. A missing `released` reads as true.
  std::string out = e.route_id + " sha=" + e.ride_sha256 + (e.released ? " released" : " held");
  // The dash makes an absent optional visible and tells it apart from an empty text.
  out += " gpx=" + e.gpx.value_or("-") + " description=" + e.description.value_or("-");
  if (const auto* world = std::get_if<WorldScenery>(&e.scenery)) {
    out += " world " + world->file + " v" + std::to_string(world->bake_version) +
           " layer=" + world->layer_sha256.value_or("-");
  } else {
    // The world case is ruled out above, so `std::get` finds the footage; with a third kind of
    // scenery it would throw.
    const auto& footage = std::get<FootageScenery>(e.scenery);
    out += " footage " + footage.still + " levels=" + wire::to_json_text(footage.levels) +
           " credits=" + wire::to_json_text(footage.credits);
  }
  return out;
}

// Only `download_url` and `worlds` are required. The second text also gives its keys in another
// order and adds an unknown `note`, which is ignored.
TEST(Manifest, GroupsAndScheduleDefault) {
  auto manifest = wire::from_json_text<Manifest>(R"({"download_url":"https://example.org/w","worlds":[]})");
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_TRUE(manifest->groups.empty());
  EXPECT_EQ(manifest->schedule, (Schedule{1, "1970-01-01"}));
  EXPECT_TRUE(manifest->worlds.empty());

  auto full = wire::from_json_text<Manifest>(
      R"({"worlds":[],"schedule":{"from":"2024-03-01","days_per_turn":7},"groups":[{"pacer":"p1","roads":["a","b"]},)"
      R"(["p2",["c"]]],"download_url":"u","note":1})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->schedule, (Schedule{7, "2024-03-01"}));
  // A group may be written as an object or as an array of its fields in order: `["p2",["c"]]`
  // reads like `{"pacer":"p2","roads":["c"]}`.
  EXPECT_EQ(full->groups, (std::vector<GroupEntry>{{"p1", {"a", "b"}}, {"p2", {"c"}}}));
}

// The column tells what the reader had consumed when it failed: a missing field is reported at the
// closing brace of its object (column 13 of a 13-character text), a duplicate at the end of the
// second key, a wrong number at its last digit.
TEST(Manifest, BrokenManifestsFailWithTheirPosition) {
  expect_text_reads<Manifest>({
      {R"({"worlds":[]})", "missing field `download_url` at line 1 column 13"},
      {R"({"download_url":"u"})", "missing field `worlds` at line 1 column 20"},
      {R"({"download_url":"u","worlds":[],"worlds":[]})", "duplicate field `worlds` at line 1 column 40"},
      {R"({"download_url":"u","worlds":{}})", "invalid type: map, expected a sequence at line 1 column 29"},
      {R"({"download_url":"u","worlds":[],"schedule":{"days_per_turn":-1,"from":"x"}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 62"},
      {R"({"download_url":"u","worlds":[],"schedule":{"days_per_turn":1}})",
       "missing field `from` at line 1 column 62"},
      {R"({"download_url":"u","worlds":[],"groups":[{"pacer":"p"}]})", "missing field `roads` at line 1 column 55"},
      {R"({"download_url":"u","worlds":[],"groups":null})", "invalid type: null, expected a sequence at line 1 column 45"},
      {R"({"download_url":"u","worlds":[])", "EOF while parsing an object at line 1 column 31"},
      {"", "EOF while parsing a value at line 1 column 0"},
  });
}

TEST(Entry, DefaultsAndSceneryWherever) {
  // Left out and null are the same for `gpx` and `description`: both print a dash. The scenery
  // keys may stand before, after or between the entry's own keys, since they are matched by name
  // and not by place.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(R"("route_id":"alps","name":"Alps","ride":"alps.ride.json","distance_m":1200,)"
                   R"("elevation_gain_m":12.5,)") + world_keys,
       "alps sha= released gpx=- description=- world alps.ksw v3 layer=-"},
      // The tag first, unknown keys anywhere: they read as if not there.
      {std::string(world_keys) + R"(,"route_id":"alps","extra":[1,2],"name":"Alps","ride":"r","gpx":"a.gpx",)"
                                 R"("distance_m":1,"elevation_gain_m":2,"ride_sha256":"ff","description":"Steep",)"
                                 R"("released":false,"layer_sha256":"ee","colour":"red")",
       "alps sha=ff held gpx=a.gpx description=Steep world alps.ksw v3 layer=ee"},
      {std::string(R"("route_id":"filmed/coast","name":"Coast","ride":"c.ride.json","distance_m":1,)"
                   R"("elevation_gain_m":2,"gpx":null,"description":null,)") + footage_keys,
       "filmed/coast sha= released gpx=- description=- footage s.jpg levels=[720,1080] credits=[]"},
      {std::string(R"("route_id":"f","name":"F","ride":"r","distance_m":1,"elevation_gain_m":2,)") + footage_keys +
           R"(,"credits":[{"text":"Film by A","licence_url":"https://l","dataset_url":"https://d"}])",
       R"(f sha= released gpx=- description=- footage s.jpg levels=[720,1080] credits=[{"text":"Film by A",)"
       R"("licence_url":"https://l","dataset_url":"https://d"}])"},
      // The tag may be the variant's position.
      {R"("scenery":0,"file":"w","sha256":"s","bake_version":1,"route_id":"w","name":"W","ride":"r",)"
       R"("distance_m":1,"elevation_gain_m":2)",
       "w sha= released gpx=- description=- world w v1 layer=-"},
  };
  for (const auto& [keys, read] : cases) EXPECT_EQ(entry_read(keys), read) << keys;
}

// One bad entry fails the whole manifest; it is not dropped from the list. That is why
// `entry_read` can return the manifest's error for it.
TEST(Entry, BrokenEntriesSpoilTheManifest) {
  // These keys are 72 characters long. With the 51 before them the entry's closing brace is at
  // column 124, where the missing `scenery` is reported.
  const std::string base = R"("route_id":"a","name":"A","ride":"r","distance_m":1,"elevation_gain_m":2)";
  // Faults in the scenery, even inside a credit, are reported at the entry's closing brace,
  // because its keys are read once the entry is complete. A second `scenery` therefore gives
  // column 209, the brace, while a second `name` gives 197, the end of that key. A null
  // `ride_sha256` is an error, unlike a null `gpx`: the field has a default but is not optional.
  const std::pair<std::string, std::string> cases[] = {
      {base, "missing field `scenery` at line 1 column 124"},
      {base + "," + world_keys + R"(,"scenery":"world")", "duplicate field `scenery` at line 1 column 209"},
      {base + R"(,"scenery":2,"file":"w","sha256":"s","bake_version":1)",
       "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 177"},
      {base + R"(,"scenery":"video")", "unknown variant `video`, expected `world` or `footage` at line 1 column 142"},
      {base + R"(,"scenery":"world","file":"w","sha256":"s")", "missing field `bake_version` at line 1 column 166"},
      {base + R"(,"scenery":"footage","camera_track":"c","camera_track_sha256":"d","still":"s","video":"v",)"
              R"("layers":"l")",
       "missing field `levels` at line 1 column 226"},
      {base + "," + footage_keys + R"(,"credits":[{"text":"t","licence_url":"l"}])",
       "missing field `dataset_url` at line 1 column 323"},
      {base + "," + world_keys + R"(,"ride_sha256":null)", "invalid type: null, expected a string at line 1 column 209"},
      {base + "," + world_keys + R"(,"name":"B")", "duplicate field `name` at line 1 column 197"},
      {R"("name":"A","ride":"r","distance_m":1,"elevation_gain_m":2,)" + std::string(world_keys),
       "missing field `route_id` at line 1 column 176"},
      {R"("route_id":"a","name":"A","ride":"r","distance_m":"far","elevation_gain_m":2,)" + std::string(world_keys),
       "invalid type: string \"far\", expected f64 at line 1 column 106"},
  };
  for (const auto& [keys, message] : cases) EXPECT_EQ(entry_read(keys), message) << keys;

  // An entry is an object only.
  expect_text_reads<Manifest>({
      {R"({"download_url":"u","worlds":[["a","A","r",null,1,2,"","",true]]})",
       "invalid type: sequence, expected struct Entry at line 1 column 30"},
  });
}

TEST(Manifest, ReadingFailureNamesTheFile) {
  // The entry lacks more than its name, but the first missing field in the entry's order is the
  // one named. Column 46 is the entry's closing brace; the path only goes in front of the message.
  auto bad = read_manifest(R"({"download_url":"u","worlds":[{"route_id":"a"}]})", "/usr/share/dovozudi/manifest.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "the catalogue manifest at /usr/share/dovozudi/manifest.json could not be read: missing field `name` at "
            "line 1 column 46");
  auto good = read_manifest(R"({"download_url":"u","worlds":[]})", "m.json");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->download_url, "u");
}

TEST(RouteListItem, WorldAndFilmedItems) {
  // The credit's keys are given with `dataset_url` first; the written item below has them in the
  // record's own order.
  auto manifest = wire::from_json_text<Manifest>(
      R"({"download_url":"u","worlds":[{"route_id":"alps","name":"Alps","ride":"r","distance_m":1200.5,)"
      R"("elevation_gain_m":12,)" + std::string(world_keys) + R"(},{"route_id":"filmed/c","name":"C","ride":"r",)"
      R"("distance_m":1,"elevation_gain_m":2,)" + footage_keys +
      R"(,"credits":[{"dataset_url":"https://d","text":"By A","licence_url":"https://l"}]}]})");
  ASSERT_TRUE(manifest) << manifest.error().text();

  // `of` fills in what the manifest knows. Whether there is a world, loops, the group count, plan
  // and profile keep their defaults until the caller sets them, as the filmed item below shows.
  auto world = RouteListItem::of(manifest->worlds[0]);
  world.has_world = true;
  world.loops = true;
  world.group_count = 2;
  // 0.1f must be written as 0.1, the shortest text that reads back to the same 32-bit float;
  // widened to a double first it would show as 0.10000000149011612.
  world.plan = {{0.0f, 0.25f}, {1.0f, 0.1f}};
  world.profile = {3.5f, 0.1f};
  // A world item writes `still` as null but has no `credits` key at all, while a filmed one has
  // both. Whole numbers in floating-point fields keep their `.0`.
  EXPECT_EQ(wire::to_json_text(world),
            R"({"id":"alps","name":"Alps","distance_m":1200.5,"has_world":true,"filmed":false,"still":null,)"
            R"("elevation_gain_m":12.0,"loops":true,"group_count":2,"plan":[[0.0,0.25],[1.0,0.1]],)"
            R"("profile":[3.5,0.1]})");

  // Written straight from `of`, with nothing set afterwards: this pins the defaults.
  EXPECT_EQ(wire::to_json_text(RouteListItem::of(manifest->worlds[1])),
            R"({"id":"filmed/c","name":"C","distance_m":1.0,"has_world":false,"filmed":true,"still":"s.jpg",)"
            R"("credits":[{"text":"By A","licence_url":"https://l","dataset_url":"https://d"}],)"
            R"("elevation_gain_m":2.0,"loops":false,"group_count":0,"plan":[],"profile":[]})");
}

}  // namespace
}  // namespace kestrun::client
