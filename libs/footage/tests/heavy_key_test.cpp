// The heavy key: the canonical text and its digest, and which stage keys a
// change of the recipe or the settings moves.
#include "kestrun/footage/heavy_key.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrun/wire/text.hpp"

namespace kestrun::footage {
namespace {

using wire::Value;

// A parse failure is recorded and a null value returned, since gtest's ASSERT macros cannot be
// used in a function that returns a value. The calling test then goes on with null, already marked
// as failed.
Value parsed(std::string_view text) {
  auto v = wire::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Keys sort by their bytes, so "é", whose first UTF-8 byte is 0xC3, comes after "z". A float keeps
// its ".0" (2.0 stays "2.0") and goes to an exponent of at least two digits below 0.0001 and from
// 1e16 on: 1e15 is still written out in full. In strings the control byte 0x01 is escaped, while
// "/", "é" and 0x7f pass through as they are.
TEST(CanonicalText, SortedCompactAndFloatsInTheirOneForm) {
  struct Case {
    Value value;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {parsed(R"({"b":[1,2.0,"x"],"a":null})"), R"({"a":null,"b":[1,2.0,"x"]})"},
      {parsed(R"({ "z" : { "y" : [ ] , "x" : { } }, "é": true, "e": -3 })"),
       R"({"e":-3,"z":{"x":{},"y":[]},"é":true})"},
      {60.0, "60.0"},
      {0.15, "0.15"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {123456.789, "123456.789"},
      {-2.5, "-2.5"},
      {2.5e20, "2.5e+20"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {std::int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {Value::object({{"a\nb", Value("\x01/é\"\\\t\x7f")}}), "{\"a\\nb\":\"\\u0001/é\\\"\\\\\\t\x7f\"}"},
  };
  // Comparing text rather than numbers tells 0.0 from -0.0, which are equal as doubles.
  for (const Case& c : cases) EXPECT_EQ(write_canonical_value(c.value), c.canonical) << c.canonical;
}

// An empty object has the canonical text "{}", and the literal is the first 12 bytes of that
// text's SHA-256 in hex. The other values are checked for length and lower-case digits alone.
TEST(CanonicalDigest, TwentyFourHexOfTheSha256) {
  EXPECT_EQ(canonical_digest(Value::object()), "44136fa355b3678a1146ad16");
  for (const Value& v : {Value(), Value("é"), parsed(R"([1,{"a":2.5}])")}) {
    const std::string d = canonical_digest(v);
    EXPECT_EQ(d.size(), 24u);
    EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos) << d;
  }
}

// The literal keys in PresetKeys hold for this recipe, so a change here can move them.
Recipe base_recipe() {
  Recipe r;
  r.footage.parts = {{"GX010001.MP4", std::string(64, 'a')}};
  return r;
}

TEST(HeavyKey, PresetKeys) {
  const BakeSettings preset = BakeSettings::default_settings();
  Recipe recipe = base_recipe();
  // Taken before keep is set. The reconstruct key does not depend on keep, as the "keep" row of
  // the table further down shows.
  EXPECT_EQ(heavy_key_document(recipe, preset, {}).reconstruct, "5e574113b1d5ae52307bfb29");
  recipe.keep = {{12.5, 300.0}};
  const StageKeys keys = heavy_key_document(recipe, preset, {});
  EXPECT_EQ(keys.fuse, "349a7d6d6aea9ed1ced1298d");
  EXPECT_EQ(heavy_key(recipe, preset), "f91fdc254cdd478099f7337e");
  // heavy_key is the key of the encode stage, which moves in each row of the table below where
  // some other stage's key moves.
  EXPECT_EQ(keys.encode, heavy_key(recipe, preset));
  // The stage versions enter their documents.
  EXPECT_NE(heavy_key_document(recipe, preset, {.encode_format = 3}).encode, keys.encode);
  EXPECT_EQ(heavy_key_document(recipe, preset, {.privacy_cache = 7}), keys);  // follow is off
}

// The stages whose keys differ between two inputs, as "fuse layers encode".
std::string changed(const StageKeys& a, const StageKeys& b) {
  std::string out;
  // Names are joined by single spaces in the order of the calls below, so the expected strings in
  // the tables must list the stages in that same order.
  auto one = [&](const char* name, const std::string& x, const std::string& y) {
    if (x == y) return;
    if (!out.empty()) out += ' ';
    out += name;
  };
  one("reconstruct", a.reconstruct, b.reconstruct);
  one("fuse", a.fuse, b.fuse);
  one("layers", a.layers, b.layers);
  one("privacy", a.privacy, b.privacy);
  one("blurs", a.blurs, b.blurs);
  one("encode", a.encode, b.encode);
  return out.empty() ? "none" : out;
}

// The preset as a tree, changed, then read as a settings document.
BakeSettings settings_from(const std::function<void(Value&)>& edit) {
  // The edited tree is written out and read back as text, so the reader's own handling of versions
  // and absent keys takes part in the result.
  Value tree = parsed(quality_preset_text());
  edit(tree);
  auto read = BakeSettings::from_json(wire::to_json_text(tree));
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(read.has_value()) << read.error().text();
  return read ? *read : BakeSettings::default_settings();
}

// Returns a reference into the tree, so an insert or erase through it edits the tree itself. Each
// key on the path, apart from "", must exist, because the result of find is followed unchecked.
// The const_cast is allowed since the tree it came from is not const.
Value& at(Value& tree, std::initializer_list<std::string_view> path) {
  Value* v = &tree;
  for (std::string_view key : path) {
    if (!key.empty()) v = const_cast<Value*>(v->find(key));  // "" is the top
  }
  return *v;
}

// An empty section addresses the top level, which is how the tests of older settings set
// "version".
void set(Value& tree, std::string_view section, std::string_view key, Value value) {
  at(tree, {section}).insert(std::string(key), std::move(value));
}

TEST(HeavyKey, WhichStageKeysAChangeMoves) {
  Recipe recipe = base_recipe();
  // The "keep" row shortens this range from 300.0 to 299.0, so it tests a changed bound and not
  // merely the presence of a range.
  recipe.keep = {{12.5, 300.0}};
  const BakeSettings preset = BakeSettings::default_settings();
  const StageKeys base = heavy_key_document(recipe, preset, {});

  // A row edits the settings, the recipe or neither half it leaves as {}: an empty std::function
  // means that half stays as in the base. The last member lists the keys expected to move, in the
  // order that changed() writes them.
  struct Case {
    const char* what;
    std::function<void(Value&)> settings;
    std::function<void(Recipe&)> recipe;
    std::string changed;
  };
  const std::vector<Case> cases = {
      {"the map source on", [](Value& t) { at(t, {"fuse", "sources", "map"}).insert("on", true); }, {},
       "fuse layers encode"},
      {"blur", [](Value& t) { at(t, {"privacy", "blur"}).insert("strength", 0.75); }, {}, "encode"},
      {"mask", [](Value& t) { at(t, {"privacy", "mask"}).insert("feather_px", 8); }, {}, "encode"},
      {"min_score", [](Value& t) { at(t, {"privacy", "min_score"}).insert("face", 0.6); }, {}, "blurs encode"},
      {"the global mapper", [](Value& t) { set(t, "reconstruct", "mapper", "colmap-global"); }, {},
       "reconstruct fuse layers encode"},
      {"layers at fp16 → fp32", [](Value& t) { set(t, "layers", "precision", "fp32"); }, {}, "layers encode"},
      {"another depth model", [](Value& t) { set(t, "layers", "depth_model", "da3mono-large"); }, {},
       "layers encode"},
      {"follow", [](Value& t) { set(t, "privacy", "follow", true); }, {}, "privacy blurs encode"},
      {"privacy at fp32", [](Value& t) { set(t, "privacy", "precision", "fp32"); }, {}, "privacy blurs encode"},
      {"a privacy model twice", [](Value& t) {
         set(t, "privacy", "models", parsed(R"(["egoblur-face-gen1","egoblur-plate-gen1","egoblur-face-gen1"])"));
       }, {}, "blurs encode"},
      {"an encode rung",
       [](Value& t) {
         at(t, {"encode"}).insert("rungs", parsed(R"([{"name":"720p","width":1280,"height":720,"bitrate":4000000}])"));
       },
       {}, "encode"},
      {"a crop of 0.1", {}, [](Recipe& r) { r.bottom_crop = BottomCrop{0.1}; },
       "reconstruct fuse layers privacy blurs encode"},
      {"keep", {}, [](Recipe& r) { r.keep = {{12.5, 299.0}}; }, "fuse layers blurs encode"},
      {"a mount", {}, [](Recipe& r) { r.mount = Mount{1.2}; }, "fuse layers encode"},
      {"the footage", {}, [](Recipe& r) { r.footage.parts.push_back({"GX020001.MP4", std::string(64, 'b')}); },
       "reconstruct fuse layers privacy blurs encode"},
      {"road, lighting, draw range, profile edits, segments, texts", {},
       [](Recipe& r) {
         // These are all set at once and must move no key. A failure names the stages that moved
         // but not which of the fields moved them.
         r.road = {{0, 0.5, 3}};
         r.lighting = {{0, 180, 40, 1, 0.5, 5600, 0.3}};
         r.draw_range = {{0, 60, 12}};
         r.profile_edits = {{20, 40, ProfileOp::smooth, 25.0}};
         r.segments = {{30, "climb"}};
         r.name = "Elbe";
         r.footage.filmer = "someone";
       },
       "none"},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh copy, so edits do not pile up from row to row.
    Recipe r = recipe;
    if (c.recipe) c.recipe(r);
    const BakeSettings s = c.settings ? settings_from(c.settings) : preset;
    EXPECT_EQ(changed(base, heavy_key_document(r, s, {})), c.changed) << c.what;
  }
  // The mount's height itself enters the fuse document.
  Recipe low = recipe;
  // The table's mount row compares against a recipe that sets no mount, and would pass even if
  // only the presence of one counted. Two different heights rule that out.
  low.mount = Mount{1.2};
  Recipe high = recipe;
  high.mount = Mount{1.5};
  EXPECT_EQ(changed(heavy_key_document(low, preset, {}), heavy_key_document(high, preset, {})),
            "fuse layers encode");
}

TEST(HeavyKey, AModelTheIdentitiesLackEntersAsNull) {
  const Recipe recipe = base_recipe();
  BakeSettings a = BakeSettings::default_settings();
  BakeSettings b = a;
  // Neither name is among the model identities, so the lookup has nothing to give for either of
  // them.
  a.layers.depth_model = "no-such-depth";
  b.layers.depth_model = "other-unknown";
  const StageKeys preset = heavy_key_document(recipe, BakeSettings::default_settings(), {});
  EXPECT_EQ(changed(preset, heavy_key_document(recipe, a, {})), "layers encode");
  // The name itself is in the settings; both entries are null.
  EXPECT_EQ(changed(heavy_key_document(recipe, a, {}), heavy_key_document(recipe, b, {})), "layers encode");
  // Listing a name twice leaves the privacy key as it was. The two settings still differ in
  // depth_model here, so the equality also shows that the privacy key takes nothing from that
  // field.
  a.privacy.models = {"no-such-face"};
  b.privacy.models = {"no-such-face", "no-such-face"};
  EXPECT_EQ(heavy_key_document(recipe, a, {}).privacy, heavy_key_document(recipe, b, {}).privacy);
}

TEST(HeavyKey, OlderSettingsWithTheirDefaultsGiveTheSameKeys) {
  const Recipe recipe = base_recipe();
  auto keys_of = [&](const std::function<void(Value&)>& edit) {
    return heavy_key_document(recipe, settings_from(edit), {});
  };
  // An absent precision is read as fp32, while the preset's layers run at fp16. The older
  // documents are therefore compared with the preset moved to fp32: filling the gap with the
  // preset's own value would give other keys, as the precision rows above show.
  auto at_fp32 = [](Value& t) {
    set(t, "layers", "precision", "fp32");
    set(t, "privacy", "precision", "fp32");
  };
  // Version 8 lacks the mapper, both precisions and follow.
  EXPECT_EQ(keys_of([&](Value& t) {
              set(t, "", "version", 8);
              for (auto [section, key] : {std::pair{"reconstruct", "mapper"}, {"layers", "precision"},
                                          {"privacy", "precision"}, {"privacy", "follow"}}) {
                at(t, {section}).erase(key);
              }
            }),
            keys_of(at_fp32));
  // Version 10 lacks the layers' precision.
  EXPECT_EQ(keys_of([&](Value& t) {
              set(t, "", "version", 10);
              // Only the layers' precision is erased here, so the privacy precision stays at the
              // preset's value on both sides.
              at(t, {"layers"}).erase("precision");
            }),
            keys_of([](Value& t) { set(t, "layers", "precision", "fp32"); }));
}

}  // namespace
}  // namespace kestrun::footage
