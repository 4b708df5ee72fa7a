// Bake settings documents: the preset, versions and their keys, the fuse
// against the preset, the limits, and writing.
#include "kestrun/footage/bake_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/wire/text.hpp"

namespace kestrun::footage {
namespace {

using wire::Value;

// One change to the preset: the value at a dotted path set to a JSON text,
// or removed (nullptr).
struct Edit {
  // Split at each dot, so a key that itself holds a dot cannot be reached.
  std::string_view path;
  // A null pointer removes the member, while the text "null" sets it to a JSON null. Other texts
  // must parse, since set_at takes the parsed value without checking it.
  const char* json;
};

// Rebuilds the object along the path, one recursion per key. For privacy.min_score.face with "0"
// it opens the document, then privacy, then min_score, and the fourth call, with no path left,
// returns the parsed 0. Members off the path are carried over as they were.
Value set_at(Value v, std::span<const std::string> path, const char* json) {
  // A removal from preset_with does not get here: it ends one level up, where the last key is
  // erased or found absent, so json is not null when it is read.
  if (path.empty()) return *wire::parse_value(json);
  Value::Object members = wire::release_object(std::move(v));
  bool found = false;
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->key != path[0]) continue;
    found = true;
    // Only the last key of the path erases. On the keys before it a null json is passed further
    // down.
    if (path.size() == 1 && !json) {
      members.erase(it);
    } else {
      it->value = set_at(std::move(it->value), path.subspan(1), json);
    }
    // Needed after the erase, which leaves the iterator invalid. It also means that only the first
    // member with this key is changed.
    break;
  }
  // A key that is absent is added, along with the objects leading to it: a.b set on an empty
  // object gives {"a":{"b":...}}. Removing an absent key changes nothing, so a list of edits may
  // remove the same key twice.
  if (!found && json) members.push_back({path[0], set_at(Value::object(), path.subspan(1), json)});
  return Value::object(std::move(members));
}

// Gives at least one part, so set_at starts with a key to look for. A path without a dot, such as
// version, comes back as one part.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    auto dot = path.find('.', from);
    // On the last part dot is npos, and npos - from is a count far past the end, which substr cuts
    // to the rest of the text.
    parts.emplace_back(path.substr(from, dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return parts;
}

// Edits apply in order, each to the result of the one before. The text is written from a parsed
// tree, so a number may be spelled differently from the edit: 4e2 is reported as 400.0 further
// down. Malformed JSON can't be made this way; such texts are passed to outcome directly.
std::string preset_with(std::span<const Edit> edits) {
  Value doc = *wire::parse_value(quality_preset_text());
  for (const Edit& e : edits) doc = set_at(std::move(doc), split(e.path), e.json);
  return wire::to_json_text(doc);
}

// The message of a refused document, or "read".
std::string outcome(const std::string& text) {
  auto read = BakeSettings::from_json(text);
  return read ? "read" : read.error().text();
}

// Begins the message of syntax, shape and limit faults. A refused version has a message of its
// own, without this prefix.
constexpr std::string_view kShape = "not readable as JSON of this shape: ";

// Lets a test pass its edits as a braced list. The span points into that list, which lives until
// the call's full expression ends, and the edits are used up before then.
std::string preset_with(std::initializer_list<Edit> edits) {
  return preset_with(std::span<const Edit>(edits.begin(), edits.size()));
}

std::string shape(std::string_view reason) { return std::string(kShape) + std::string(reason); }

struct Case {
  std::vector<Edit> edits;
  // Compared whole, so a case with several faults also fixes which of them is reported.
  std::string expect;  // a message, or "read"
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string doc = preset_with(c.edits);
    // On a failure the edited document is printed, since the cases carry no names.
    EXPECT_EQ(outcome(doc), c.expect) << doc;
  }
}

TEST(BakeSettings, ThePresetIsTheDefault) {
  auto read = BakeSettings::from_json(quality_preset_text());
  ASSERT_TRUE(read.has_value()) << read.error().text();
  BakeSettings def = BakeSettings::default_settings();
  EXPECT_EQ(*read, def);
  EXPECT_EQ(def.version, 11u);
  EXPECT_EQ(def.reconstruct.mapper, "colmap-incremental");
  EXPECT_EQ(def.layers.precision, "fp16");
  ASSERT_EQ(def.encode.rungs.size(), 3u);
  EXPECT_EQ(def.encode.rungs[0], (Rung{"2160p", 3840, 2160, 40000000}));
  // The fuse comes back as the preset holds it, number kinds too.
  const Value preset = *wire::parse_value(quality_preset_text());
  // Compared as text, where 30 and 30.0 differ. The pointer from find leads into a temporary tree,
  // which lasts until the end of this statement.
  EXPECT_EQ(wire::to_json_text(def.to_value().find("fuse") ? *def.to_value().find("fuse") : Value()),
            wire::to_json_text(*preset.find("fuse")));
  // The kinds matter beyond the spelling: a setting the preset holds as an integer refuses a
  // float, and one it holds as a float turns an integer into a float.
  EXPECT_TRUE(def.fuse.at("iterations").is_integer());
  EXPECT_TRUE(def.fuse.at("margin_s").is_float());
}

TEST(BakeSettings, WrittenAndReadBack) {
  const BakeSettings def = BakeSettings::default_settings();
  const std::string text = def.to_json();
  auto again = BakeSettings::from_json(text);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, def);
  // Table order at the top, byte order through the fuse.
  EXPECT_EQ(text.substr(0, 45), R"({"version":11,"reconstruct":{"section_s":60.0)");
  const auto fuse = text.find(R"("fuse":{"disagreement_m":5.0,"draw_range_m":60.0,"gap_draw_range_m":20.0,)"
                              R"("gps_rate_hz":1.0,"iterations":30,"margin_s":30.0,"sources":{"gps_position":)"
                              R"({"horizontal_m":1.5,"loss":"cauchy","on":true,)");
  EXPECT_NE(fuse, std::string::npos) << text;
  // The three closing braces end time, sources and fuse. So time is the last of the sources, and
  // layers follows the fuse directly.
  EXPECT_NE(text.find(R"("time":{"max_offset_s":1.0,"on":false,"prior_s":1.0}}},"layers":{"depth_model")"),
            std::string::npos);
  // As a generic value, floats stay floats and integers integers.
  const Value v = def.to_value();
  EXPECT_TRUE(v.find("reconstruct")->find("section_s")->is_float());
  EXPECT_TRUE(v.find("reconstruct")->find("width_px")->is_integer());
  EXPECT_TRUE(v.find("privacy")->find("follow")->is_bool());
}

TEST(BakeSettings, Versions) {
  // Version 0 stands for a version that can't be read as an unsigned 32-bit integer: a float, a
  // string, a negative number, a missing key, or 4294967296, one more than the largest such
  // integer. A document that is no object gets the same message.
  const std::string zero = "format version 0 is not the one this build reads (11)";
  expect_cases({
      {{{"version", "11.0"}}, zero},
      {{{"version", "\"11\""}}, zero},
      {{{"version", "-1"}}, zero},
      {{{"version", nullptr}}, zero},
      {{{"version", "4294967296"}}, zero},
      {{{"version", "7"}}, "format version 7 is not the one this build reads (11)"},
      {{{"version", "12"}}, "format version 12 is not the one this build reads (11)"},
  });
  EXPECT_EQ(outcome("[]"), zero);
  EXPECT_EQ(outcome("3"), zero);
  // The error is a structured value holding the version found and the version this build reads,
  // not just a message.
  EXPECT_EQ(BakeSettings::from_json("[]").error(), FootageError(errors::Version{0, 11}));
  // Broken JSON is reported ahead of the version, although a readable 11 stands before the fault.
  // Column 15 is the trailing comma, the last character of the text.
  EXPECT_EQ(outcome(R"({"version": 11,)"), shape("EOF while parsing a value at line 1 column 15"));
}

TEST(BakeSettings, KeysByVersion) {
  // The mapper belongs to versions from 9 on, privacy.precision and privacy.follow from 10, and
  // layers.precision from 11. A newer key is refused in an older document, and a key its version
  // has must be there. The preset at version 8 carries all four keys, yet the mapper is the one
  // named, so the checks stop at the first fault.
  expect_cases({
      {{{"version", "8"}}, shape("reconstruct.mapper: not a setting of bake settings version 8")},
      {{{"version", "9"}}, shape("privacy.precision: not a setting of bake settings version 9")},
      {{{"version", "9"}, {"privacy.precision", nullptr}},
       shape("privacy.follow: not a setting of bake settings version 9")},
      {{{"version", "10"}}, shape("layers.precision: not a setting of bake settings version 10")},
      {{{"layers.precision", nullptr}}, shape("layers.precision is missing")},
      {{{"version", "10"}, {"privacy.follow", nullptr}}, shape("privacy.follow is missing")},
      {{{"version", "9"}, {"reconstruct.mapper", nullptr}}, shape("reconstruct.mapper is missing")},
      {{{"version", "10"}, {"layers.precision", nullptr}}, "read"},
      // The presence checks skip a section that is absent; the reader refuses it.
      {{{"privacy", nullptr}}, shape("missing field `privacy`")},
      {{{"version", "8"}, {"reconstruct", "[]"}, {"layers.precision", nullptr}, {"privacy", nullptr}},
       shape("invalid length 0, expected struct ReconstructSettings with 13 elements")},
  });
  // A true version 8 document, without the four newer keys. The second removal of privacy.follow
  // finds nothing to remove.
  const std::string v8 = preset_with({{"version", "8"},
                                      {"reconstruct.mapper", nullptr},
                                      {"privacy.precision", nullptr},
                                      {"privacy.follow", nullptr},
                                      {"layers.precision", nullptr},
                                      {"privacy.follow", nullptr}});
  auto read = BakeSettings::from_json(v8);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // Reading brings the settings up to the current version, so the 8 is not kept.
  EXPECT_EQ(read->version, 11u);
  EXPECT_EQ(read->reconstruct.mapper, "colmap-incremental");
  // An older document gets fp32 here, not the default settings' fp16. Filling the gaps from the
  // default would change what that document means.
  EXPECT_EQ(read->layers.precision, "fp32");
  EXPECT_EQ(read->privacy.precision, "fp32");
  EXPECT_FALSE(read->privacy.follow);
}

TEST(BakeSettings, FuseAgainstThePreset) {
  // An unknown key is reported before a missing one, as the first case has both. Numbers are
  // checked for kind and not for range, so -3 iterations are read. An empty fuse is refused at
  // disagreement_m, its first key in byte order, and a list in place of the fuse gets the reader's
  // own complaint.
  expect_cases({
      {{{"fuse.sources.extra", "{}"}, {"fuse.sources.time", nullptr}},
       shape("fuse.sources.extra: not a setting this bake knows")},
      {{{"fuse.sources.time", nullptr}}, shape("fuse.sources.time is missing")},
      {{{"fuse.iterations", "30.0"}}, shape("fuse.iterations is 30.0, not a whole number")},
      {{{"fuse.sources.mount.points", "4e2"}}, shape("fuse.sources.mount.points is 400.0, not a whole number")},
      {{{"fuse.sources.map.on", "1"}}, shape("fuse.sources.map.on is 1, not what the quality preset holds there")},
      {{{"fuse.margin_s", "\"30\""}}, shape(R"(fuse.margin_s is "30", not what the quality preset holds there)")},
      {{{"fuse.sources.map.loss", "null"}},
       shape("fuse.sources.map.loss is null, not what the quality preset holds there")},
      {{{"fuse.sources", "[1,2]"}}, shape("fuse.sources is [1,2], not what the quality preset holds there")},
      {{{"fuse.iterations", "-3"}}, "read"},
      {{{"fuse", "{}"}}, shape("fuse.disagreement_m is missing")},
      {{{"fuse", "[]"}}, shape("invalid type: sequence, expected a map")},
  });
  auto read = BakeSettings::from_json(preset_with({{"fuse.margin_s", "30"}}));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // The integer 30 is accepted where the preset holds a float and is stored as 30.0, so such a
  // setting has one kind however it was written.
  EXPECT_TRUE(read->fuse.at("margin_s").is_float());
  EXPECT_EQ(read->fuse.at("margin_s"), Value(30.0));
}

TEST(BakeSettings, CheckAgainstPresetOnItsOwn) {
  const Value preset = *wire::parse_value(R"({"a": [1], "b": null})");
  // An array in the preset is matched by nothing, not even an equal array. The null in b would be
  // next, but a comes first.
  EXPECT_EQ(check_against_preset(*wire::parse_value(R"({"a": [1], "b": null})"), preset, "p").error(),
            "p.a is [1], not what the quality preset holds there");
  // The unknown c is reported although a, earlier in the order, has the wrong kind too.
  EXPECT_EQ(check_against_preset(*wire::parse_value(R"({"b": 1, "a": 1, "c": 1})"), preset, "p").error(),
            "p.c: not a setting this bake knows");
  // The result holds the document's value, not the preset's: the preset only decides the kind. So
  // true stays true against false, and 2 against 1.5 becomes 2.0.
  EXPECT_EQ(check_against_preset(Value(true), Value(false), "p").value(), Value(true));
  EXPECT_EQ(check_against_preset(Value(2), Value(1.5), "p").value(), Value(2.0));
}

TEST(BakeSettings, LimitsInOrder) {
  // Cases with two faults fix the order of the checks: the mapper before the rungs, the step
  // before the layers' precision, that before the layers' size, and the rungs before the privacy
  // models. With sections of 60 s a step of 60 is read, while 0 and 60.5 are refused. A layer of 1
  // x 2 is read, but 359 fails as an odd height.
  expect_cases({
      {{{"reconstruct.mapper", "\"x\""}, {"encode.rungs", "[]"}},
       shape("reconstruct.mapper is x, not a registered mapper (the mappers: colmap-global, colmap-incremental)")},
      {{{"reconstruct.mapper", "\"colmap-global\""}}, "read"},
      {{{"reconstruct.step_s", "0"}, {"layers.precision", "\"fp8\""}},
       shape("reconstruct.step_s is 0: sections of 60 s must start between 0 and a section's length apart, or "
             "footage falls between them")},
      {{{"reconstruct.step_s", "60.5"}},
       shape("reconstruct.step_s is 60.5: sections of 60 s must start between 0 and a section's length apart, or "
             "footage falls between them")},
      {{{"reconstruct.step_s", "60"}}, "read"},
      {{{"layers.precision", "\"fp8\""}, {"layers.height_px", "359"}},
       shape("layers.precision is fp8, not one of fp32, fp16")},
      {{{"layers.precision", "\"fp32\""}}, "read"},
      {{{"layers.height_px", "359"}},
       shape("layers.width_px x height_px is 640 x 359: a layer is computed at 640 x 360, and is no larger, and of "
             "an even height")},
      {{{"layers.width_px", "641"}},
       shape("layers.width_px x height_px is 641 x 360: a layer is computed at 640 x 360, and is no larger, and of "
             "an even height")},
      {{{"layers.width_px", "0"}, {"layers.height_px", "2"}},
       shape("layers.width_px x height_px is 0 x 2: a layer is computed at 640 x 360, and is no larger, and of an "
             "even height")},
      {{{"layers.width_px", "1"}, {"layers.height_px", "2"}}, "read"},
      {{{"encode.rungs", "[]"}, {"privacy.models", "[]"}},
       shape("encode.rungs names no rung: the footage ladder needs one at least")},
  });
}

TEST(BakeSettings, PrivacyLimitsInOrder) {
  // Whether an end belongs to its range differs by setting. Scores and the keyframe tolerance
  // refuse 1, a largest box accepts 1 but not 0, the seconds accept 0, and the depth margin
  // accepts 0 but not 1. Model names and the blur method pass without being compared with a list
  // here: "anything" and "box" are both read. A limit's message writes 1.0 as 1.
  expect_cases({
      {{{"privacy.models", "[]"}, {"privacy.stride_frames", "0"}},
       shape("privacy.models names no model: the privacy stage needs one privacy model at least")},
      {{{"privacy.models", "[\"anything\"]"}}, "read"},
      {{{"privacy.stride_frames", "0"}, {"privacy.precision", "\"int8\""}},
       shape("privacy.stride_frames is 0: the models run on every source frame at most")},
      {{{"privacy.precision", "\"int8\""}, {"privacy.min_score.face", "0"}},
       shape("privacy.precision is int8, not one of fp32, fp16")},
      {{{"privacy.min_score.face", "1.0"}}, shape("privacy.min_score.face is 1: a score, between 0 and 1")},
      {{{"privacy.min_score.face", "0"}}, shape("privacy.min_score.face is 0: a score, between 0 and 1")},
      {{{"privacy.min_score.plate", "1.5"}, {"privacy.keyframe_tolerance", "0"}},
       shape("privacy.min_score.plate is 1.5: a score, between 0 and 1")},
      {{{"privacy.keyframe_tolerance", "1"}}, shape("privacy.keyframe_tolerance is 1: a share, between 0 and 1")},
      {{{"privacy.largest_box.face.width", "1.0"}, {"privacy.largest_box.plate.height", "1"}}, "read"},
      {{{"privacy.largest_box.face.width", "1.5"}, {"privacy.largest_box.face.height", "0"}},
       shape("privacy.largest_box.face.width is 1.5: a share of the picture's width, more than none and no more "
             "than all of it")},
      {{{"privacy.largest_box.plate.height", "0"}},
       shape("privacy.largest_box.plate.height is 0: a share of the picture's width, more than none and no more "
             "than all of it")},
      {{{"privacy.bridge_s", "0"}, {"privacy.grow_s", "0"}}, "read"},
      {{{"privacy.bridge_s", "-0.5"}, {"privacy.grow_s", "-1"}},
       shape("privacy.bridge_s is -0.5: seconds, never fewer than none")},
      {{{"privacy.grow_s", "-0.25"}}, shape("privacy.grow_s is -0.25: seconds, never fewer than none")},
      {{{"privacy.mask.depth_margin", "0"}}, "read"},
      {{{"privacy.mask.depth_margin", "1.0"}, {"privacy.blur.strength", "0"}},
       shape("privacy.mask.depth_margin is 1: a share of the blur's distance, 0 to under 1")},
      {{{"privacy.blur.strength", "0"}}, shape("privacy.blur.strength is 0: a blur hides more than nothing")},
      {{{"privacy.blur.method", "\"box\""}}, "read"},
  });
}

// The tree hands keys over in byte order: `encode` before `reconstruct`.
TEST(BakeSettings, TheTreeRouteReportsInKeyOrder) {
  // The edits name the width first, yet the rungs' fault is reported, so neither the edits nor the
  // table decide the order. The message has no line and column, unlike that of a text that breaks
  // off.
  EXPECT_EQ(outcome(preset_with({{"reconstruct.width_px", "\"x\""}, {"encode.rungs", "1"}})),
            shape("invalid type: integer `1`, expected a sequence"));
}

}  // namespace
}  // namespace kestrun::footage
