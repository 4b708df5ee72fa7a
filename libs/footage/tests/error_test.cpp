// The footage error's kinds and texts, and the helpers documents share.
#include "kestrun/footage/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kestrun::footage {
namespace {

using namespace errors;

// Pins what the footage errors say and how the shared checks make them. A table holds one row for
// each error kind, in the order of the variant, with its name and its full text. The later tests
// call the helpers that return such errors: the finite check, the wrapper around the JSON reader's
// faults, and the version check that runs before a document is read. Since the texts are compared
// whole, a changed word in an error needs the same change here.
TEST(FootageError, EveryKindInDeclarationOrderWithItsText) {
  // These two feed rows whose text shows a number that is not finite, spelled NaN, inf and -inf.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    // The row's position in the table counts as well as its fields: it is compared with the index
    // of this error's alternative.
    FootageError error;
    const char* kind;
    const char* text;
  };
  // Several rows carry numbers chosen for how they print: 1e20 is written with all its digits and
  // no exponent, -0.0 keeps its sign, 0.001 stays a decimal, and whole numbers such as 5 have no
  // ".0". Quotes inside a name are part of the expected text. The 30 m in the smoothing row comes
  // from the error's own text, not from the row's values.
  const Case cases[] = {
      {Unreadable{"missing field `stages` at line 40 column 1"}, "Unreadable",
       "not readable as JSON of this shape: missing field `stages` at line 40 column 1"},
      {Version{12, 10}, "Version", "format version 12 is not the one this build reads (10)"},
      {UnsupportedSide{"left"}, "UnsupportedSide",
       "keep_side \"left\" is not supported yet: riders keep right on every road until the sim learns a side per "
       "road"},
      {UnsupportedProjection{Projection::equirectangular}, "UnsupportedProjection",
       "footage of projection \"equirectangular\" is not supported yet: only rectilinear (flat) footage is drawn"},
      {ThumbnailNotKept{12.5}, "ThumbnailNotKept", "the thumbnail at 12.5 s is in cut footage: pick a frame of the route"},
      {NothingKept{}, "NothingKept", "the recipe keeps no footage at all"},
      {NoParts{}, "NoParts", "the recipe names no footage file: its footage has no parts"},
      {PartNotHashed{"GX010042.MP4"}, "PartNotHashed",
       "footage part GX010042.MP4 has no sha256 yet: the video is still being read, and is saved once it has been"},
      {OtherFootage{"a.MP4", "b.MP4"}, "OtherFootage", "the recipe names the footage a.MP4, not this route's (b.MP4)"},
      {EmptyKeepRange{0, 12.5, 0.001}, "EmptyKeepRange", "keep range 0 (12.5 s to 0.001 s) does not run forwards"},
      {KeepOutOfOrder{2, 1e20, -0.0}, "KeepOutOfOrder",
       "keep range 2 starts at 100000000000000000000 s, before the previous one ends at -0 s"},
      {NoKeyframes{"lane"}, "NoKeyframes", "the recipe sets no lane keyframe"},
      {KeyframeOutOfOrder{"draw range", 3, nan, -inf}, "KeyframeOutOfOrder",
       "draw range keyframe 3 at NaN s does not come after the one before it, at -inf s"},
      {KeyframesAfterStart{"lighting", 3, 1.5}, "KeyframesAfterStart",
       "the lighting starts at 3 s, after the kept footage starts at 1.5 s: the lighting must be set from the start"},
      {KeyframeNotKept{"lane", 1, 0}, "KeyframeNotKept",
       "lane keyframe 1 at 0 s is in cut footage, so it would be lost; move or remove it first"},
      {NoKeyframeAt{"lighting", inf}, "NoKeyframeAt", "there is no lighting keyframe at inf s"},
      {FirstKeyframe{"lane"}, "FirstKeyframe",
       "the first lane keyframe sets it from the start: change it instead of removing it"},
      {FinishNotAfterStart{5, 4}, "FinishNotAfterStart", "the finish at 4 s is not after the start at 5 s"},
      {EmptyTrim{12.5, 12.5}, "EmptyTrim", "a trim from 12.5 s to 12.5 s does not run forwards"},
      {Width{"the lane keyframe", 0}, "Width", "a width must be positive and finite, got 0 m (the lane keyframe)"},
      {NotFinite{"the trim"}, "NotFinite", "a number is not finite (the trim)"},
      {Lighting{0, "the intensity is negative"}, "Lighting",
       "lighting keyframe 0 is not usable: the intensity is negative"},
      {DrawRange{0, "at least one rider must be drawn"}, "DrawRange",
       "draw range keyframe 0 is not usable: at least one rider must be drawn"},
      {Mount{"the height is not positive"}, "Mount", "the mount is not usable: the height is not positive"},
      {BottomCrop{"it covers the picture"}, "BottomCrop", "the bottom crop is not usable: it covers the picture"},
      {Footage{"no gps stream"}, "Footage", "this video cannot be made into a route: no gps stream"},
      {Lens{"no focal length"}, "Lens", "the lens is not usable: no focal length"},
      {LayerSize{0, 360}, "LayerSize", "the layer size 0 x 360 is empty"},
      {TooFewFrames{1}, "TooFewFrames", "a camera track needs at least two tracked frames, has 1"},
      {TimeNotIncreasing{7, 0.001, 12.5}, "TimeNotIncreasing", "frame 7: video time 0.001 s does not come after 12.5 s"},
      {DistanceNotIncreasing{7, 12.5, 12.5}, "DistanceNotIncreasing",
       "frame 7: route distance 12.5 m does not come after 12.5 m"},
      {EmptyProfileEdit{1, 5, 4}, "EmptyProfileEdit", "profile edit 1 (5 s to 4 s) does not run forwards"},
      {ProfileEditNotKept{1, 0, 12.5}, "ProfileEditNotKept",
       "profile edit 1 (0 s to 12.5 s) is not inside one kept range of the footage: edit only what is ridden"},
      {SmoothingTooNarrow{1, 12.5}, "SmoothingTooNarrow",
       "profile edit 1 smooths over 12.5 m, which is no wider than the import's own 30 m: an edit may only smooth "
       "more"},
      {WindowWithoutSmoothing{4}, "WindowWithoutSmoothing", "profile edit 4 gives a window, but only smoothing takes one"},
      {NoSuchProfileEdit{4}, "NoSuchProfileEdit", "there is no profile edit 4"},
      {SegmentUnnamed{2}, "SegmentUnnamed", "segment boundary 2 has no name"},
      {SegmentNotKept{2, 0.001}, "SegmentNotKept",
       "segment boundary 2 at 0.001 s is in cut footage, so it would be lost; move or remove it first"},
      {SegmentsOutOfOrder{2, 0, 12.5}, "SegmentsOutOfOrder",
       "segment boundary 2 at 0 s does not come after the one before it, at 12.5 s"},
      {NoSuchBoundary{18446744073709551615u}, "NoSuchBoundary", "there is no segment boundary 18446744073709551615"},
      {Rotation{9, 1.5}, "Rotation", "frame 9: the rotation is not a unit quaternion (length 1.5)"},
      {PartFileName{0, "../x"}, "PartFileName", "footage part 0 is named \"../x\", which is not a plain file name"},
      {PlanKey{"unit key", "../k"}, "PlanKey",
       "the plan's unit key \"../k\" is not a plain name: letters, digits, \".\", \"_\" and \"-\", not starting with "
       "\".\" or \"-\""},
      {PlanPath{"output of unit k1", "../o"}, "PlanPath",
       "the plan's output of unit k1 \"../o\" is not a relative path inside the bake's folders"},
  };
  // A new kind needs a row at its own place and a higher count here. The check is fatal, so the
  // rows are not compared while the count is off.
  ASSERT_EQ(std::size(cases), 44u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Row 1 must be the alternative with index 1, which is Version. A kind put in the middle of
    // the variant moves all later ones, so rows from there on fail until the table follows. The
    // kind is printed to tell which row failed.
    EXPECT_EQ(c.error.index(), i) << c.kind;
    EXPECT_EQ(c.error.kind_name(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(FootageError, CheckFinite) {
  // Negative zero and values close to the largest double are finite and must pass: the check is
  // about NaN and infinity, not size.
  EXPECT_TRUE(check_finite("the trim", {0.0, -0.0, 1e308, -1e308}).has_value());
  // With no numbers there is nothing to refuse, so an empty list passes.
  EXPECT_TRUE(check_finite("nothing", {}).has_value());
  // NaN and both infinities are tried in turn, since a test for one of them need not catch the
  // others.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The bad value stands between two good ones, so a check that looked at just the first or the
    // last number would fail here.
    auto checked = check_finite("the lane", {1.0, bad, 2.0});
    // Fatal, because the lines below read the error, which exists only when the check has failed.
    ASSERT_FALSE(checked.has_value());
    // Equality covers the kind and the label, so the caller's own label must arrive unchanged.
    EXPECT_EQ(checked.error(), FootageError{NotFinite{"the lane"}});
    EXPECT_EQ(checked.error().text(), "a number is not finite (the lane)");
  }
}

TEST(FootageError, UnreadableCarriesTheReadersText) {
  // 7.0 is a whole number but is written as floating point, so it is not taken as an unsigned
  // integer. Read from text, the fault ends with its position: column 3 is the last of the three
  // characters.
  auto text = wire::from_json_text<std::uint32_t>("7.0");
  EXPECT_EQ(unreadable(text.error()).text(),
            "not readable as JSON of this shape: invalid type: floating point `7.0`, expected u32 at line 1 column 3");
  // The same number as a finished tree has no text behind it, so the message must come without a
  // line and column.
  auto tree = wire::from_value<std::uint32_t>(wire::Value(7.0));
  EXPECT_EQ(unreadable(tree.error()), FootageError{Unreadable{"invalid type: floating point `7.0`, expected u32"}});
  // Empty text fails in the parser itself, before any type is asked for, and column 0 shows that
  // no character was read.
  auto empty = wire::parse_value("");
  EXPECT_EQ(unreadable(empty.error()).text(),
            "not readable as JSON of this shape: EOF while parsing a value at line 1 column 0");
}

TEST(FootageError, TheVersionTestedFirst) {
  // Gives "reader" when the version check lets the document through, else the text of its error,
  // so each case below is one string comparison.
  auto first = [](const char* json) {
    auto tree = wire::parse_value(json);
    EXPECT_TRUE(tree.has_value()) << json;
    // 10 is the version this pretend build reads; it comes back in brackets in each refusal.
    auto checked = check_version_first(*tree, 10);
    return checked ? std::string("reader") : checked.error().text();
  };
  // The unknown key x does not matter at this step, which looks at the version alone.
  EXPECT_EQ(first(R"({"version": 10, "x": 1})"), "reader");
  EXPECT_EQ(first(R"({"version": 11})"), "format version 11 is not the one this build reads (10)");
  EXPECT_EQ(first(R"({"version": 0})"), "format version 0 is not the one this build reads (10)");
  // The largest 32-bit number is still reported as it stands.
  EXPECT_EQ(first(R"({"version": 4294967295})"), "format version 4294967295 is not the one this build reads (10)");
  // This version needs 64 bits. It must still be refused as a version, and is reported as the
  // largest 32-bit number, 4294967295.
  EXPECT_EQ(first(R"({"version": 18446744073709551615})"),
            "format version 4294967295 is not the one this build reads (10)");
  // Any other version goes to the reader, which judges its kind.
  for (const char* json : {R"({"version": 10.0})", R"({"version": -1})", R"({"version": "10"})",
                           R"({"version": null})", R"({"x": 1})", R"([11])", R"(11)"}) {
    // The last two documents are an array and a bare number: their 11 is not under a version key,
    // so it must not be refused as version 11.
    EXPECT_EQ(first(json), "reader") << json;
  }
}

}  // namespace
}  // namespace kestrun::footage
