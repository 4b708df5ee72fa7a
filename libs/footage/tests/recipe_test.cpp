// The recipe's checks, the digest rule, the written file and the draft of a
// video reading.
#include "kestrun/footage/recipe.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kestrun/footage/video.hpp"
#include "kestrun/wire/display.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/digest.hpp"

namespace kestrun::footage {
namespace {

// The recipe's structs take any double, so these two go straight into fields. NaN makes every
// ordered comparison false and infinity satisfies a plain "runs forwards" test, so the range and
// order checks alone cannot be relied on to stop them.
constexpr double recipe_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double recipe_inf = std::numeric_limits<double>::infinity();

// The digest pins every byte of a written file, so a change in key order, indentation or number
// form shows up even where no other expectation looks.
std::string recipe_sha256_hex(const std::string& text) { return wire::sha256_hex(text); }

// After the time come azimuth, elevation, intensity, shadow strength, temperature and ambient
// light. Each value lies inside its allowed range, so a test can break one field and know that the
// message it gets is about that field.
LightingKeyframe recipe_noon(double at_s) { return {at_s, 180, 30, 2.6, 0.5, 5500, 1.4}; }

// The new-route flow's draft of a two-chapter ride.
Recipe draft() {
  // This must stay equal, field by field, to what Recipe::draft_from_reading makes of
  // two_chapters(). Both digests are empty, so the draft passes validate but not validate_hashed.
  // A change here also changes the pinned size and SHA-256 in two tests.
  Recipe r;
  r.footage = {"GX010042.MP4", {{"GX010042.MP4", ""}, {"GX020042.MP4", ""}}, "", "", Projection::rectilinear};
  // These are the ends of the GPS lock in two_chapters(), which the drafting takes over as the one
  // kept range.
  r.keep = {{12.5, 300}};
  // The lane keyframe stands at 0 s, ahead of the kept start at 12.5 s. That is allowed: a lane
  // must be set at or before the first kept second, and a later first keyframe is refused.
  r.road = {{0, 0, 2.5}};
  r.keep_side = KeepSide::right;
  r.lighting = {recipe_noon(0)};
  r.draw_range = {{0, 60, 8}};
  return r;
}

// A recipe that passes every check and sets every optional key.
Recipe recipe_valid() {
  // The base that the validation rows change one field at a time. Its values depend on one
  // another, so moving one of them can make rows fail for a reason they do not mean to test.
  Recipe r;
  r.footage = {"GX010042.MP4", {{"GX010042.MP4", "ab"}}, "CC BY 4.0", "Ana", Projection::rectilinear};
  // The segment at 10 s, the profile edit from 20 s to 40 s and the thumbnail at 50 s all lie
  // inside this range. Rows that need cut footage use 5 s, which lies before it.
  r.keep = {{10, 100}};
  r.road = {{0, 0, 3}};
  r.lighting = {recipe_noon(0)};
  r.draw_range = {{0, 60, 8}};
  r.mount = Mount{1.2};
  r.bottom_crop = BottomCrop{0.1};
  // The 50 m window is there because smoothing must be wider than 30 m. Changing only the
  // operation to straighten therefore fails, since the window stays behind.
  r.profile_edits = {{20, 40, ProfileOp::smooth, 50.0}};
  r.segments = {{10, "Start"}};
  r.name = "Col";
  r.thumbnail = 50;
  return r;
}

// Validation reports one error, the first it meets, so comparing the text pins both which check
// spoke and how it words its message.
std::string checked(const Recipe& r) {
  auto ok = Recipe::validate(r);
  return ok ? "passes" : ok.error().text();
}

// One row of a table: the change is made to a fresh recipe_valid(), and what labels the row when
// the result differs.
struct Mutation {
  const char* what;
  std::function<void(Recipe&)> change;
  std::string expect;  // "passes", or the message
};

// The recipe is built anew for each row, so no change leaks into the next one. EXPECT rather than
// ASSERT lets the remaining rows run after a mismatch.
void expect_checks(const std::vector<Mutation>& rows) {
  for (const Mutation& m : rows) {
    Recipe r = recipe_valid();
    m.change(r);
    EXPECT_EQ(checked(r), m.expect) << m.what;
  }
}

// The unchanged recipe has to pass first, or a row's message could come from the base and not from
// its own change. Only the rows with two faults prove an order between checks; a row with one
// fault proves just its message.
TEST(RecipeValidate, TheChecksInTheirOrder) {
  ASSERT_EQ(checked(recipe_valid()), "passes");
  expect_checks({
      {"version", [](Recipe& r) { r.version = 11; }, "format version 11 is not the one this build reads (10)"},
      {"keep side", [](Recipe& r) { r.keep_side = KeepSide::left; },
       "keep_side \"left\" is not supported yet: riders keep right on every road until the sim learns a side per "
       "road"},
      {"no parts", [](Recipe& r) { r.footage.parts.clear(); },
       "the recipe names no footage file: its footage has no parts"},
      {"part up a folder", [](Recipe& r) { r.footage.parts[0].file_name = "../x"; },
       "footage part 0 is named \"../x\", which is not a plain file name"},
      {"part in a folder", [](Recipe& r) { r.footage.parts.push_back({"a/b", "cd"}); },
       "footage part 1 is named \"a/b\", which is not a plain file name"},
      {"part unnamed", [](Recipe& r) { r.footage.parts[0].file_name = ""; },
       "footage part 0 is named \"\", which is not a plain file name"},
      {"fisheye", [](Recipe& r) { r.footage.projection = Projection::fisheye; },
       "footage of projection \"fisheye\" is not supported yet: only rectilinear (flat) footage is drawn"},
      {"nothing kept", [](Recipe& r) { r.keep.clear(); }, "the recipe keeps no footage at all"},
      {"backwards range", [](Recipe& r) { r.keep = {{5, 2}}; }, "keep range 0 (5 s to 2 s) does not run forwards"},
      {"overlapping ranges", [](Recipe& r) { r.keep = {{0, 10}, {9, 20}}; },
       "keep range 1 starts at 9 s, before the previous one ends at 10 s"},
      {"lane after the start",
       [](Recipe& r) {
         // The start is moved to 5 s and the lane to 6 s, one second too late. The range still
         // ends at 100 s, so the segment, the edit and the thumbnail stay inside it and cannot add
         // a fault of their own.
         r.keep = {{5, 100}};
         r.road[0].at_s = 6;
       },
       "the lane starts at 6 s, after the kept footage starts at 5 s: the lane must be set from the start"},
      {"lane width", [](Recipe& r) { r.road[0].width_m = 0; },
       "a width must be positive and finite, got 0 m (lane keyframe 0)"},
      {"sun down", [](Recipe& r) { r.lighting[0].elevation_deg = 0; },
       "lighting keyframe 0 is not usable: the sun is not above the horizon"},
      {"no riders", [](Recipe& r) { r.draw_range[0].max_riders = 0; },
       "draw range keyframe 0 is not usable: at least one rider must be drawn"},
      {"mount", [](Recipe& r) { r.mount = Mount{3.01}; },
       "the mount is not usable: the height 3.01 m is not a bike camera's (0.3 to 3 m)"},
      {"crop", [](Recipe& r) { r.bottom_crop = BottomCrop{0.41}; },
       "the bottom crop is not usable: a share of 0.41 of the picture is not a bottom crop's (2% to 40%)"},
      {"thumbnail cut", [](Recipe& r) { r.thumbnail = 5; },
       "the thumbnail at 5 s is in cut footage: pick a frame of the route"},
      {"smoothing at 30 m", [](Recipe& r) { r.profile_edits[0].window_m = 30; },
       "profile edit 0 smooths over 30 m, which is no wider than the import's own 30 m: an edit may only smooth "
       "more"},
      {"segment blank", [](Recipe& r) { r.segments[0].name = " "; }, "segment boundary 0 has no name"},
      // Two faults: the earlier check speaks.
      {"left and no parts",
       [](Recipe& r) {
         // Each of these two changes is refused when made alone. Together they give the side's
         // message, so the side is checked before the parts.
         r.keep_side = KeepSide::left;
         r.footage.parts.clear();
       },
       "keep_side \"left\" is not supported yet: riders keep right on every road until the sim learns a side per "
       "road"},
      {"fisheye of a bad name",
       [](Recipe& r) {
         // The file name's message wins over the projection's, so part names are checked before
         // the projection is.
         r.footage.projection = Projection::fisheye;
         r.footage.parts[0].file_name = "..";
       },
       "footage part 0 is named \"..\", which is not a plain file name"},
      {"sun down and no riders",
       [](Recipe& r) {
         // An elevation of 0 is already refused, as the sun must be above the horizon and not on
         // it. Its message comes before the riders' one, so the lighting track is checked ahead of
         // the draw range.
         r.lighting[0].elevation_deg = 0;
         r.draw_range[0].max_riders = 0;
       },
       "lighting keyframe 0 is not usable: the sun is not above the horizon"},
  });
}

// Pins which ends belong to a range. Mount height (0.3 to 3 m) and crop share (0.02 to 0.4)
// include both, azimuth takes 0 but not 360, and the range ahead takes 500 but not 0. Smoothing
// needs strictly more than 30 m, so 30.01 passes; a missing window counts as 0 m, and an infinite
// one is refused with the same message.
TEST(RecipeValidate, EdgesOfTheRanges) {
  expect_checks({
      {"mount 0.3", [](Recipe& r) { r.mount = Mount{0.3}; }, "passes"},
      {"mount 3", [](Recipe& r) { r.mount = Mount{3}; }, "passes"},
      {"mount 0.29", [](Recipe& r) { r.mount = Mount{0.29}; },
       "the mount is not usable: the height 0.29 m is not a bike camera's (0.3 to 3 m)"},
      {"mount NaN", [](Recipe& r) { r.mount = Mount{recipe_nan}; },
       "the mount is not usable: the height NaN m is not a bike camera's (0.3 to 3 m)"},
      {"crop 0.02", [](Recipe& r) { r.bottom_crop = BottomCrop{0.02}; }, "passes"},
      {"crop 0.4", [](Recipe& r) { r.bottom_crop = BottomCrop{0.4}; }, "passes"},
      {"crop 0.01", [](Recipe& r) { r.bottom_crop = BottomCrop{0.01}; },
       "the bottom crop is not usable: a share of 0.01 of the picture is not a bottom crop's (2% to 40%)"},
      {"azimuth 360", [](Recipe& r) { r.lighting[0].azimuth_deg = 360; },
       "lighting keyframe 0 is not usable: the sun's azimuth is not in [0, 360) degrees"},
      {"azimuth 0", [](Recipe& r) { r.lighting[0].azimuth_deg = 0; }, "passes"},
      {"elevation 90", [](Recipe& r) { r.lighting[0].elevation_deg = 90; }, "passes"},
      {"intensity 10.5", [](Recipe& r) { r.lighting[0].intensity = 10.5; },
       "lighting keyframe 0 is not usable: the intensity is not in [0, 10]"},
      {"shadow -0.1", [](Recipe& r) { r.lighting[0].shadow_strength = -0.1; },
       "lighting keyframe 0 is not usable: the shadow strength is not in [0, 1]"},
      {"temperature 1500", [](Recipe& r) { r.lighting[0].temperature_k = 1500; }, "passes"},
      {"temperature 12000", [](Recipe& r) { r.lighting[0].temperature_k = 12000; }, "passes"},
      {"temperature 12001", [](Recipe& r) { r.lighting[0].temperature_k = 12001; },
       "lighting keyframe 0 is not usable: the temperature is not in [1500, 12000] K"},
      {"ambient 5.5", [](Recipe& r) { r.lighting[0].ambient = 5.5; },
       "lighting keyframe 0 is not usable: the ambient light is not in [0, 5]"},
      {"first failing field in table order",
       [](Recipe& r) {
         // Both values are too high: 6 is over 5 and 11 is over 10. The intensity is reported
         // although the ambient light was set first, because the fields are checked in a fixed
         // order and the first failure ends the check.
         r.lighting[0].ambient = 6;
         r.lighting[0].intensity = 11;
       },
       "lighting keyframe 0 is not usable: the intensity is not in [0, 10]"},
      {"ahead 500", [](Recipe& r) { r.draw_range[0].ahead_m = 500; }, "passes"},
      {"ahead 500.5", [](Recipe& r) { r.draw_range[0].ahead_m = 500.5; },
       "draw range keyframe 0 is not usable: the range ahead is not in (0, 500] m"},
      {"ahead 0", [](Recipe& r) { r.draw_range[0].ahead_m = 0; },
       "draw range keyframe 0 is not usable: the range ahead is not in (0, 500] m"},
      {"smoothing 30.01", [](Recipe& r) { r.profile_edits[0].window_m = 30.01; }, "passes"},
      {"smoothing without a window", [](Recipe& r) { r.profile_edits[0].window_m.reset(); },
       "profile edit 0 smooths over 0 m, which is no wider than the import's own 30 m: an edit may only smooth "
       "more"},
      {"smoothing over an infinite window", [](Recipe& r) { r.profile_edits[0].window_m = recipe_inf; },
       "profile edit 0 smooths over inf m, which is no wider than the import's own 30 m: an edit may only smooth "
       "more"},
      {"straighten with a window", [](Recipe& r) { r.profile_edits[0].op = ProfileOp::straighten; },
       "profile edit 0 gives a window, but only smoothing takes one"},
      {"straighten", [](Recipe& r) { r.profile_edits[0] = {20, 40, ProfileOp::straighten, std::nullopt}; },
       "passes"},
      {"edit across touching ranges",
       [](Recipe& r) {
         // Touching ranges are valid by themselves, and every second from 20 to 40 is kept. The
         // edit is still refused, because it crosses the join at 30 s and must fit inside a single
         // range.
         r.keep = {{10, 30}, {30, 100}};
         r.profile_edits[0] = {20, 40, ProfileOp::straighten, std::nullopt};
       },
       "profile edit 0 (20 s to 40 s) is not inside one kept range of the footage: edit only what is ridden"},
      {"edit backwards", [](Recipe& r) { r.profile_edits[0].to_s = 20; },
       "profile edit 0 (20 s to 20 s) does not run forwards"},
      {"thumbnail at the range's end", [](Recipe& r) { r.thumbnail = 100; }, "passes"},
  });
}

// A range's end counts as kept, for keyframes as for touching ranges. The base's tracks begin at 0
// s although the footage is kept from 10 s, so a first keyframe may lie before the start. Segment
// boundaries have no such allowance: the first one at 5 s is refused. The second draw range
// keyframe at 0 s is also in cut footage, yet the order message speaks.
TEST(RecipeValidate, KeptFootageAndTracks) {
  expect_checks({
      {"touching ranges", [](Recipe& r) { r.keep = {{10, 20}, {20, 100}}; }, "passes"},
      {"range from -1 s", [](Recipe& r) { r.keep = {{-1, 100}}; },
       "keep range 0 (-1 s to 100 s) does not run forwards"},
      {"range [5, 5]", [](Recipe& r) { r.keep = {{5, 5}}; }, "keep range 0 (5 s to 5 s) does not run forwards"},
      {"keyframe before 0 s", [](Recipe& r) { r.road[0].at_s = -4; }, "passes"},
      {"keyframe at a range's end", [](Recipe& r) { r.road.push_back({100, 0, 3}); }, "passes"},
      {"keyframe in a gap",
       [](Recipe& r) {
         // The two ranges leave 50 s to 60 s cut, and the new keyframe at 55 s falls there. The
         // thumbnail at 50 s stays valid because it sits on the first range's end.
         r.keep = {{10, 50}, {60, 100}};
         r.profile_edits.clear();
         r.lighting.push_back(recipe_noon(55));
       },
       "lighting keyframe 1 at 55 s is in cut footage, so it would be lost; move or remove it first"},
      {"two keyframes at one time", [](Recipe& r) { r.draw_range.push_back({0, 80, 4}); },
       "draw range keyframe 1 at 0 s does not come after the one before it, at 0 s"},
      {"empty lane", [](Recipe& r) { r.road.clear(); }, "the recipe sets no lane keyframe"},
      {"empty draw range", [](Recipe& r) { r.draw_range.clear(); }, "the recipe sets no draw range keyframe"},
      {"first segment in cut footage", [](Recipe& r) { r.segments[0].at_s = 5; },
       "segment boundary 0 at 5 s is in cut footage, so it would be lost; move or remove it first"},
      {"segments at one time", [](Recipe& r) { r.segments.push_back({10, "Again"}); },
       "segment boundary 1 at 10 s does not come after the one before it, at 10 s"},
      {"segments in order", [](Recipe& r) { r.segments.push_back({60, "Top"}); }, "passes"},
      {"texts and digests unchecked",
       [](Recipe& r) {
         // None of these texts is looked at by validate. A blank recipe name passes where a blank
         // segment name is refused, and the digest's form is not checked at all.
         r.footage.source = "";
         r.footage.parts[0].sha256 = "not hex";
         r.name = " ";
       },
       "passes"},
  });
}

// The label in brackets says which check caught the number, and one lane keyframe can give three
// answers: its time is reported under "lane", its offset under "road", and its width by the width
// check. An infinite keep end needs the finite check, since 10 s to infinity does run forwards.
TEST(RecipeValidate, NumbersThatAreNotFinite) {
  expect_checks({
      {"keep", [](Recipe& r) { r.keep[0].to_s = recipe_inf; }, "a number is not finite (keep)"},
      {"lane time", [](Recipe& r) { r.road[0].at_s = recipe_nan; }, "a number is not finite (lane)"},
      {"lane offset", [](Recipe& r) { r.road[0].centre_offset_m = -recipe_inf; }, "a number is not finite (road)"},
      {"lane width", [](Recipe& r) { r.road[0].width_m = recipe_nan; },
       "a width must be positive and finite, got NaN m (lane keyframe 0)"},
      {"lighting", [](Recipe& r) { r.lighting[0].ambient = recipe_nan; }, "a number is not finite (lighting)"},
      {"draw range", [](Recipe& r) { r.draw_range[0].ahead_m = recipe_inf; }, "a number is not finite (draw range)"},
      {"thumbnail", [](Recipe& r) { r.thumbnail = recipe_nan; }, "a number is not finite (the thumbnail)"},
      {"profile edit", [](Recipe& r) { r.profile_edits[0].from_s = recipe_nan; }, "a number is not finite (a profile edit)"},
      {"segment", [](Recipe& r) { r.segments[0].at_s = recipe_inf; }, "a number is not finite (a segment boundary)"},
  });
}

// A name is blank when it is empty or holds nothing but Unicode white space, so a test for ASCII
// spaces alone would fail here. The list mixes single characters with runs of several.
TEST(RecipeValidate, ABlankSegmentNameIsUnicodeWhiteSpace) {
  for (const char* blank : {"", " ", "\t\n\v\f\r", "\u0085", "\u00a0", "\u1680", "\u2000\u200a", "\u2028\u2029",
                            "\u202f", "\u205f", "\u3000"}) {
    Recipe r = recipe_valid();
    r.segments[0].name = blank;
    EXPECT_EQ(checked(r), "segment boundary 0 has no name") << wire::debug_text(blank);
  }
  // Not white space: a zero-width space, a letter, a byte that is no UTF-8.
  for (const char* named : {"\u200b", " a ", "\xff", "\xe3\x80"}) {
    // The two-byte sample is U+3000 without its last byte. It must not be taken for that space:
    // bytes that do not decode count as content, so the name stands.
    Recipe r = recipe_valid();
    r.segments[0].name = named;
    EXPECT_EQ(checked(r), "passes") << wire::debug_text(named);
  }
}

TEST(RecipeValidate, PlainFileNames) {
  // Only the exact names "." and ".." are special. Three dots, a leading dot and a leading space
  // are all plain.
  for (const char* plain : {"GX010042.MP4", "a.b", "...", " x", ".hidden"}) {
    EXPECT_TRUE(is_plain_file_name(plain)) << plain;
  }
  // Views are used because of the last sample: its length of 3 keeps the NUL inside the name,
  // where a C string would end after "a" and be judged plain. Backslashes are refused like
  // slashes.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("/abs"), std::string_view("a/b"), std::string_view("a\\b"),
                               std::string_view("C:\\x"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_plain_file_name(bad)) << wire::debug_text(bad);
  }
}

// check_increasing_times looks at a track by itself, without the kept footage, so a first keyframe
// at 50 s is fine here. The name in each error follows from the keyframe's type, as the track is
// the only argument.
TEST(RecipeValidate, TracksGivenAlone) {
  std::vector<DrawRangeKeyframe> range = {{50, 60, 8}, {70, 60, 8}};
  EXPECT_TRUE(check_increasing_times(range).has_value()) << "no kept footage to start from";
  // The error holds the index, the keyframe's own time and the time before it. Here the third
  // keyframe repeats 70 s, which gives 2, 70, 70: equal times count as out of order.
  range.push_back({70, 10, 1});
  EXPECT_EQ(check_increasing_times(range).error(), (FootageError{errors::KeyframeOutOfOrder{"draw range", 2, 70, 70}}));
  EXPECT_EQ(check_increasing_times(std::span<const DrawRangeKeyframe>{}).error(),
            FootageError{errors::NoKeyframes{"draw range"}});
  std::vector<LightingKeyframe> light = {recipe_noon(4), recipe_noon(0)};
  EXPECT_EQ(check_increasing_times(light).error(), (FootageError{errors::KeyframeOutOfOrder{"lighting", 1, 0, 4}}));
  // A single keyframe has no neighbour to be compared with, so the refusal shows that finiteness
  // is tested separately from the order.
  light = {recipe_noon(recipe_nan)};
  EXPECT_EQ(check_increasing_times(light).error(), FootageError{errors::NotFinite{"lighting"}});
}

TEST(RecipeFile, TheDraftWritesAsFiled) {
  // The size, the line count and the digest all describe the same text. An intended change to the
  // format must update them together, along with the size and digest in the drafting test below.
  const std::string text = Recipe::to_json(draft());
  EXPECT_EQ(text.size(), 818u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 51);
  EXPECT_EQ(recipe_sha256_hex(text), "11edbcdace8e1d1d1c8ab9c90d697ac29dde6174019a0d23a37e5dee36ca757d") << text;
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 10,\n  \"footage\": {\n    \"source\": \"GX010042.MP4\",\n"));
  EXPECT_NE(text.find("      {\n        \"file_name\": \"GX010042.MP4\",\n        \"sha256\": \"\"\n      },"),
            std::string::npos);
  // A real number with a whole value keeps its ".0", while the rider count, an integer, is written
  // as a bare 8.
  EXPECT_NE(text.find("\"to_s\": 300.0"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"max_riders\": 8\n    }\n  ]\n}\n"));
  // Optional keys that are not set are left out instead of being written as null. The quotes
  // around name matter: without them the search would find the "file_name" keys.
  for (const char* absent : {"mount", "bottom_crop", "profile_edits", "segments", "\"name\"", "description",
                             "thumbnail"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }

  auto read = Recipe::parse(text);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, draft());
  EXPECT_TRUE(Recipe::from_json(text).has_value());
  EXPECT_EQ(Recipe::from_json_hashed(text).error().text(),
            "footage part GX010042.MP4 has no sha256 yet: the video is still being read, and is saved once it has "
            "been");
  // The second argument of load decides whether parts without a digest are let through. With true
  // the draft loads; with false the first part lacking a digest is named.
  EXPECT_TRUE(Recipe::load(text, true).has_value());
  EXPECT_EQ(Recipe::load(text, false).error(), FootageError{errors::PartNotHashed{"GX010042.MP4"}});
  EXPECT_EQ(Recipe::footage_digests(draft().footage), (std::vector<std::string>{"", ""}));
}

TEST(RecipeFile, TheDigestRuleComesAfterTheChecks) {
  Recipe r = draft();
  // With the first part filled in, the error moves on to the second, so parts are tried in order.
  // Any text that is not empty satisfies the rule, even a single letter.
  r.footage.parts[0].sha256 = "x";
  EXPECT_EQ(Recipe::validate_hashed(r).error(), FootageError{errors::PartNotHashed{"GX020042.MP4"}});
  r.footage.parts[1].sha256 = "y";
  EXPECT_TRUE(Recipe::validate_hashed(r).has_value()) << "the digest's form is not checked";
  EXPECT_EQ(Recipe::footage_digests(r.footage), (std::vector<std::string>{"x", "y"}));
  // This recipe has two faults, an unsupported side and empty digests, and the side is the one
  // reported. Letting unhashed parts through in load does not switch the other checks off.
  Recipe left = draft();
  left.keep_side = KeepSide::left;
  EXPECT_EQ(Recipe::validate_hashed(left).error().kind_name(), "UnsupportedSide");
  EXPECT_EQ(Recipe::load(Recipe::to_json(left), true).error().kind_name(), "UnsupportedSide");
}

TEST(RecipeFile, RoundTrips) {
  struct Case {
    const char* what;
    std::function<void(Recipe&)> change;
  };
  const Case cases[] = {
      {"every optional key set", [](Recipe&) {}},
      {"the draft", [](Recipe& r) { r = draft(); }},
      {"negative zero", [](Recipe& r) { r.road[0].centre_offset_m = -0.0; }},
      {"small and large reals",
       [](Recipe& r) {
         // Both values are beyond the reach of plain decimal notation here and are written with
         // exponents, as 1e-6 and 1e16.
         r.road[0].centre_offset_m = 1e-6;
         r.keep[0].to_s = 1e16;
       }},
      {"a sum with its float error", [](Recipe& r) { r.lighting[0].shadow_strength = 0.1 + 0.2; }},
      {"the most riders", [](Recipe& r) { r.draw_range[0].max_riders = 4294967295u; }},
      {"texts to escape",
       [](Recipe& r) {
         r.name = "\"Col\" \\ \u00e9\n";
         // The explicit length of 8 takes in the trailing NUL, which the string would otherwise
         // lose, so that escaping it is tested too.
         r.description = std::string("tab\tnul\0", 8);
       }},
      {"all three enumerations' other words",
       [](Recipe& r) {
         // The side and the projection set here are both refused by validate. The case still reads
         // back because Recipe::parse only turns text into a recipe and leaves those checks to
         // other calls.
         r.keep_side = KeepSide::left;
         r.footage.projection = Projection::equirectangular;
         r.profile_edits.push_back({50, 60, ProfileOp::straighten, std::nullopt});
       }},
  };
  for (const Case& c : cases) {
    Recipe r = recipe_valid();
    c.change(r);
    // The round trip is compared twice. Equal recipes show that no field is lost, and equal texts
    // catch what equality misses: -0.0 == 0.0 holds, so a dropped minus sign shows only in the
    // text.
    const std::string text = Recipe::to_json(r);
    auto read = Recipe::parse(text);
    ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error().text();
    EXPECT_EQ(*read, r) << c.what;
    EXPECT_EQ(Recipe::to_json(*read), text) << c.what;
  }
  // Pins the spelling of the numbers, which a round trip alone would not. 0.1 + 0.2 needs all 17
  // digits to read back as the same double, so it must not be rounded to 0.3.
  Recipe r = recipe_valid();
  r.road[0].centre_offset_m = -0.0;
  r.road[0].width_m = 1e-6;
  r.keep[0].to_s = 1e16;
  r.lighting[0].shadow_strength = 0.1 + 0.2;
  const std::string text = Recipe::to_json(r);
  for (const char* form : {"\"centre_offset_m\": -0.0", "\"width_m\": 1e-6", "\"to_s\": 1e16",
                           "\"shadow_strength\": 0.30000000000000004", "\"window_m\": 50.0"}) {
    EXPECT_NE(text.find(form), std::string::npos) << form << "\n" << text;
  }
  EXPECT_TRUE(std::signbit(Recipe::parse(text)->road[0].centre_offset_m));
}

TEST(RecipeFile, TheCompactFormLeavesOutWhatIsNotSet) {
  Recipe r = draft();
  // An empty list of a required key is still written, as [], unlike an optional key that is not
  // set. The writer does not validate, so this unusable recipe comes out all the same.
  r.keep.clear();
  r.road.clear();
  EXPECT_EQ(Recipe::to_json_value(r),
            R"({"version":10,"footage":{"source":"GX010042.MP4","parts":[{"file_name":"GX010042.MP4","sha256":""},)"
            R"({"file_name":"GX020042.MP4","sha256":""}],"licence":"","filmer":"","projection":"rectilinear"},)"
            R"("keep":[],"road":[],"keep_side":"right","lighting":[{"at_s":0.0,"azimuth_deg":180.0,"elevation_deg":30.0,)"
            R"("intensity":2.6,"shadow_strength":0.5,"temperature_k":5500.0,"ambient":1.4}],)"
            R"("draw_range":[{"at_s":0.0,"ahead_m":60.0,"max_riders":8}]})");
  r.name = "Col";
  const std::string named = Recipe::to_json_value(r);
  // The name closes the object because the only keys that come after it, description and
  // thumbnail, are not set.
  EXPECT_TRUE(named.ends_with(R"(,"name":"Col"})")) << named;
  // The compact and the file form are one table: both read back the same.
  for (const Recipe& each : {draft(), recipe_valid()}) {
    EXPECT_EQ(Recipe::parse(Recipe::to_json_value(each)), each);
    EXPECT_EQ(Recipe::parse(Recipe::to_json(each)), each);
  }
  // This overload takes the two ends as plain numbers, with no TimeRange built first. It follows
  // the same number rules as the recipe: 12 becomes 12.0 and NaN becomes null.
  EXPECT_EQ(TimeRange::to_json_value(12, 30.5), R"({"from_s":12.0,"to_s":30.5})");
  EXPECT_EQ(TimeRange::to_json_value(recipe_nan, 1e16), R"({"from_s":null,"to_s":1e16})");
}

TEST(RecipeFile, ANumberThatIsNotFiniteIsWrittenAsNull) {
  Recipe r = draft();
  // JSON has no spelling for NaN or infinity, so the writer puts null and reports nothing. Such a
  // recipe cannot round trip.
  r.road[0].width_m = recipe_nan;
  r.thumbnail = -recipe_inf;
  const std::string text = Recipe::to_json(r);
  EXPECT_NE(text.find("\"width_m\": null"), std::string::npos);
  EXPECT_NE(text.find("\"thumbnail\": null\n}\n"), std::string::npos);
  // Read back, the null width is refused; a null thumbnail reads as none.
  EXPECT_EQ(Recipe::parse(text).error().text(), "not readable as JSON of this shape: invalid type: null, expected f64");
}

TEST(RecipeFile, FromValueAndDeserializeValue) {
  // The same tree goes through both readers. They agree on good input and differ in their errors:
  // from_value puts the owner's sentence in front, deserialize_value gives the bare message.
  wire::Value v = wire::to_value(recipe_valid());
  auto read = Recipe::from_value(v);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, recipe_valid());
  EXPECT_EQ(*Recipe::deserialize_value(v), recipe_valid());
  // No early version test here; the reader's message with and without the
  // owner's words.
  auto version_text = wire::parse_value(R"({"version": 9, "later": 1})");
  // Format version 9 is not what gets reported; the unknown key is. The message lists the keys in
  // the order the file writes them, so adding or moving a key changes this text as well.
  EXPECT_EQ(Recipe::from_value(*version_text).error().text(),
            "not readable as JSON of this shape: unknown field `later`, expected one of `version`, `footage`, `keep`, "
            "`road`, `keep_side`, `mount`, `bottom_crop`, `lighting`, `draw_range`, `profile_edits`, `segments`, "
            "`name`, `description`, `thumbnail`");
  EXPECT_EQ(Recipe::deserialize_value(wire::parse_value("{}").value()).error().text(), "missing field `version`");
}

// A reading of the two-chapter ride, locked from 12.5 s.
VideoReading two_chapters() {
  VideoReading v;
  // The part lengths add up to the 320 s duration, 200 + 120. The first part's name also becomes
  // the draft's source text.
  v.parts = {{"GX010042.MP4", 200}, {"GX020042.MP4", 120}};
  v.duration_s = 320;
  v.width = 3840;
  v.height = 2160;
  v.gps = true;
  v.gps_lock = TimeRange{12.5, 300};
  return v;
}

// On success only the kept ranges are returned, since they are what the lock and the duration
// decide; on failure it is the message.
std::string drafted(const VideoReading& v) {
  auto got = Recipe::draft_from_reading(v);
  return got ? wire::to_json_text(got->keep) : got.error().text();
}

TEST(RecipeDraft, AReadingDraftsTheFiledDraft) {
  auto got = Recipe::draft_from_reading(two_chapters());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, draft());
  const std::string text = Recipe::to_json(*got);
  EXPECT_EQ(text.size(), 818u);
  EXPECT_EQ(recipe_sha256_hex(text), "11edbcdace8e1d1d1c8ab9c90d697ac29dde6174019a0d23a37e5dee36ca757d");
  EXPECT_EQ(Recipe::from_json_hashed(text).error().text(),
            "footage part GX010042.MP4 has no sha256 yet: the video is still being read, and is saved once it has "
            "been");

  VideoReading unlocked = two_chapters();
  // Without a lock the kept range falls back to 0 s up to the full duration of 320 s.
  unlocked.gps_lock.reset();
  EXPECT_EQ(drafted(unlocked), R"([{"from_s":0.0,"to_s":320.0}])") << "no lock keeps the whole footage";

  // From the reading as the front end sends it back.
  auto value = wire::parse_value(VideoReading::to_json_value(two_chapters()));
  ASSERT_TRUE(value.has_value());
  // Reading the JSON form has to lead to the same draft as the struct does, so no field the
  // drafting needs may be lost on the way through the front end.
  auto from_json = draft_recipe_from_json(*value);
  ASSERT_TRUE(from_json.has_value()) << from_json.error().text();
  EXPECT_EQ(*from_json, draft());
}

TEST(RecipeDraft, RefusalsAndBrokenReadingsDraftNothing) {
  VideoReading refused = two_chapters();
  // Both reasons must appear, in their order and joined by one space. A single refusal is enough
  // to stop the drafting.
  refused.refusals = {Refused::of(refusals::NoGps{}), Refused::of(refusals::Resolution{1080, 1440})};
  EXPECT_EQ(drafted(refused), "this video cannot be made into a route: " + refused.refusals[0].reason + " " +
                                  refused.refusals[1].reason);

  // The digests are matched to the parts by position, so their counts have to agree. Once digests
  // are given, an empty one is refused too, whereas draft_from_reading leaves all of them empty.
  EXPECT_EQ(draft_recipe_build(two_chapters(), std::vector<std::string>{"ab"}).error().text(),
            "this video cannot be made into a route: 2 parts were read and 1 hashed");
  EXPECT_EQ(draft_recipe_build(two_chapters(), std::vector<std::string>{"ab", ""}).error(),
            FootageError{errors::PartNotHashed{"GX020042.MP4"}});
  auto hashed = draft_recipe_build(two_chapters(), std::vector<std::string>{"ab", "cd"});
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(Recipe::footage_digests(hashed->footage), (std::vector<std::string>{"ab", "cd"}));

  // With neither lock nor duration the kept range becomes 0 s to 0 s. The message is the recipe's
  // own, which shows that a draft goes through the same checks before it is handed out.
  VideoReading empty = two_chapters();
  empty.gps_lock.reset();
  empty.duration_s = 0;
  EXPECT_EQ(drafted(empty), "keep range 0 (0 s to 0 s) does not run forwards");
  VideoReading none;
  EXPECT_EQ(drafted(none), "the recipe names no footage file: its footage has no parts");
  VideoReading escaping = two_chapters();
  escaping.parts[0].file_name = "../x";
  EXPECT_EQ(drafted(escaping), "footage part 0 is named \"../x\", which is not a plain file name");

  // An empty array is refused for its length and not its type, because a record may also be given
  // as a list of its fields in order. An empty object fails at the first required field, parts.
  for (const auto& [json, expect] : std::initializer_list<std::pair<const char*, const char*>>{
           {"{}", "not readable as JSON of this shape: missing field `parts`"},
           {"[]", "not readable as JSON of this shape: invalid length 0, expected struct VideoReading with 12 elements"},
           {"null", "not readable as JSON of this shape: invalid type: null, expected struct VideoReading"},
       }) {
    EXPECT_EQ(draft_recipe_from_json(wire::parse_value(json).value()).error().text(), expect) << json;
  }
}

TEST(RecipeDraft, RouteNames) {
  // Only the last extension is dropped, and a leading dot does not start one, so ".mp4" gives
  // "mp4". Letters are lowered, and each run of other characters becomes one dash, trimmed at the
  // ends: "My Ride (1)" turns into "my-ride-1". Bytes outside ASCII count as such characters, so
  // "Col du \xc3\x89pe" gives "col-du-pe". An empty suffix adds no dash, and the result can be
  // empty.
  const struct {
    const char* file_name;
    const char* suffix;
    const char* name;
  } rows[] = {
      {"GX010034.MP4", "2026-05-01", "gx010034-2026-05-01"},
      {"My Ride (1).mov", "2026-05-01", "my-ride-1-2026-05-01"},
      {"a.b.mp4", "x", "a-b-x"},
      {".mp4", "x", "mp4-x"},
      {"\xc3\x89tape.mp4", "x", "tape-x"},
      {"Col du \xc3\x89pe.mp4", "x", "col-du-pe-x"},
      {"GOPR0042", "", "gopr0042"},
      {"!!.?", "--", ""},
      {"", "", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(unique_route_name(row.file_name, row.suffix), row.name) << row.file_name;
}

}  // namespace
}  // namespace kestrun::footage
