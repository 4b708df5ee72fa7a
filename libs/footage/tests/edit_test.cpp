// What each recipe edit does to a recipe, the kept-range operations, the
// edit command's reading order and the preparation of a recipe for saving.
#include "kestrun/footage/edit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kestrun/wire/display.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::footage {
namespace {

constexpr double edit_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double edit_inf = std::numeric_limits<double>::infinity();

// Only the time varies, so two keyframes made here differ in at_s alone. The elevation is above 0,
// which the lighting check asks for.
LightingKeyframe noon(double at_s) { return {at_s, 180, 30, 2.6, 0.5, 5500, 1.4}; }

// A hashed two-chapter route keeping two stretches, with a keyframe of each
// track inside them.
Recipe route() {
  // The tests below rely on these times. The two kept ranges touch at 10 s yet stay two ranges,
  // and footage ends at 20 s. Each range has one boundary, at 2 s and 15 s, while road and draw
  // range have keyframes at 0 and 10 s and lighting has one at 0 s.
  Recipe r;
  r.footage = {"GX010042.MP4", {{"GX010042.MP4", "aa"}, {"GX020042.MP4", "bb"}}, "", "", Projection::rectilinear};
  r.keep = {{0, 10}, {10, 20}};
  r.road = {{0, 0, 2.5}, {10, 0.5, 3}};
  r.lighting = {noon(0)};
  r.draw_range = {{0, 60, 8}, {10, 80, 4}};
  r.segments = {{2, "Start"}, {15, "Climb"}};
  return r;
}

// The opening bracket makes the size 1 before the first range, so a comma is written only from the
// second range on. An empty list gives [].
std::string ranges(const std::vector<TimeRange>& keep) {
  std::string out = "[";
  for (const TimeRange& r : keep) {
    if (out.size() > 1) out += ",";
    out += "[" + wire::plain_number(r.from_s) + "," + wire::plain_number(r.to_s) + "]";
  }
  return out + "]";
}

// A refusal is shown as its text, so the table below can hold results and refusals in one column.
std::string shown(const expected<std::vector<TimeRange>, FootageError>& keep) {
  return keep ? ranges(*keep) : keep.error().text();
}

using KeepOp = std::function<expected<std::vector<TimeRange>, FootageError>(std::span<const TimeRange>)>;
// The four helpers bind the times now and take the ranges later, so every operation fits one
// column of the table. The times are captured by value because the returned function outlives the
// call.
KeepOp finish(double x) {
  return [x](auto keep) { return keep_until(keep, x); };
}
KeepOp start(double x) {
  return [x](auto keep) { return keep_from(keep, x); };
}
KeepOp trim(double a, double b) {
  return [a, b](auto keep) { return trim_keep(keep, a, b); };
}
KeepOp put_back(double a, double b) {
  return [a, b](auto keep) { return put_back_keep(keep, a, b); };
}

// A finish or start outside the kept extent moves the outer end, but one inside a gap does not
// fill the gap: with 0-10 and 15-20 kept, a finish at 30 gives 15-30, while a finish at 12 leaves
// just 0-10. Putting footage back is held to the extent from first start to last end, so -5 to 40
// gives 0-20. No operation may leave nothing kept.
TEST(KeepEdits, ChangeTheKeptRanges) {
  const std::vector<TimeRange> gap = {{0, 10}, {15, 20}};
  const std::vector<TimeRange> one = {{5, 10}};
  const std::vector<TimeRange> whole = {{0, 20}};
  const std::vector<TimeRange> touching = {{0, 10}, {10, 20}};
  const std::vector<TimeRange> none;
  struct Row {
    const char* what;
    // A reference, so it must be bound to one of the named vectors above, which live until the end
    // of the test; a temporary made for a row would not be held reliably in every form of
    // initialisation.
    const std::vector<TimeRange>& keep;
    KeepOp op;
    std::string expect;
  } rows[] = {
      {"a finish past the end lengthens the last range", gap, finish(30), "[[0,10],[15,30]]"},
      {"a finish in a gap drops the later range", gap, finish(12), "[[0,10]]"},
      {"a finish inside a range cuts it", gap, finish(17), "[[0,10],[15,17]]"},
      {"a finish at a range's start drops it", gap, finish(15), "[[0,10]]"},
      {"a finish at the first start", one, finish(5), "the finish at 5 s is not after the start at 5 s"},
      {"a finish of nothing kept", none, finish(5), "the recipe keeps no footage at all"},
      {"a finish not finite", gap, finish(edit_nan), "a number is not finite (the finish)"},
      {"a start in a gap drops the earlier range", gap, start(12), "[[15,20]]"},
      {"a start before the first range lengthens it backwards", gap, start(-5), "[[-5,10],[15,20]]"},
      {"a start inside a range cuts it", gap, start(5), "[[5,10],[15,20]]"},
      {"a start at the last end", one, start(10), "the finish at 10 s is not after the start at 10 s"},
      {"a start of nothing kept", none, start(1), "the recipe keeps no footage at all"},
      {"a start not finite", gap, start(-edit_inf), "a number is not finite (the start)"},
      {"a trim inside a range splits it", whole, trim(3, 8), "[[0,3],[8,20]]"},
      {"a trim over one end cuts it", whole, trim(15, 25), "[[0,15]]"},
      {"a trim over a whole range drops it", gap, trim(12, 25), "[[0,10]]"},
      {"a trim of all kept footage", whole, trim(0, 20), "the recipe keeps no footage at all"},
      {"a trim of nothing kept", none, trim(0, 20), "the recipe keeps no footage at all"},
      {"a trim that does not run forwards", whole, trim(5, 5), "a trim from 5 s to 5 s does not run forwards"},
      {"a trim not finite", whole, trim(0, edit_inf), "a number is not finite (the trim)"},
      {"a put_back over a gap joins the ranges", gap, put_back(8, 17), "[[0,20]]"},
      {"a put_back inside a gap adds a range", gap, put_back(11, 12), "[[0,10],[11,12],[15,20]]"},
      {"a put_back is held to the kept extent", gap, put_back(-5, 40), "[[0,20]]"},
      {"a put_back outside still joins touching ranges", touching, put_back(30, 40), "[[0,20]]"},
      {"a put_back that does not run forwards", gap, put_back(5, 3), "a trim from 5 s to 3 s does not run forwards"},
      {"a put_back of nothing kept", none, put_back(0, 3), "the recipe keeps no footage at all"},
      {"a put_back not finite", gap, put_back(edit_nan, 3), "a number is not finite (the footage put back)"},
  };
  for (const Row& row : rows) EXPECT_EQ(shown(row.op(row.keep)), row.expect) << row.what;
}

// Returns the refusal's text, or "done" with the edited recipe dropped, so it suits tests of
// refusals. Tests that look at the result call apply_edit themselves.
std::string edited(const Recipe& r, RecipeEdit edit) {
  auto got = Recipe::apply_edit(r, edit);
  return got ? "done" : got.error().text();
}

TEST(RecipeEdits, KeyframesGoIntoTheirTrackInTimeOrder) {
  const Recipe r = route();
  // The route has a road keyframe at 10 s already, so the new one takes its place and the track
  // keeps two keyframes.
  auto lane = Recipe::apply_edit(r, edits::Lane{{10, -1, 4}});
  ASSERT_TRUE(lane.has_value());
  EXPECT_EQ(lane->road, (std::vector<RoadKeyframe>{{0, 0, 2.5}, {10, -1, 4}})) << "the keyframe at 10 s is replaced";
  // Goes on from the result of the edit before. No keyframe stands at 5 s, so it is inserted
  // between those at 0 and 10 s and not appended.
  lane = Recipe::apply_edit(*lane, edits::Lane{{5, 0, 3}});
  EXPECT_EQ(lane->road, (std::vector<RoadKeyframe>{{0, 0, 2.5}, {5, 0, 3}, {10, -1, 4}}));

  auto light = Recipe::apply_edit(r, edits::Lighting{noon(12)});
  EXPECT_EQ(light->lighting, (std::vector<LightingKeyframe>{noon(0), noon(12)}));
  auto range = Recipe::apply_edit(r, edits::DrawRange{{0, 100, 2}});
  EXPECT_EQ(range->draw_range, (std::vector<DrawRangeKeyframe>{{0, 100, 2}, {10, 80, 4}}));

  // An elevation of exactly 0 is refused: the sun must be above the horizon, not on it. The
  // keyframe is at 3 s, after the route's own at 0 s, but the message calls it keyframe 0, so the
  // number there is not its place in the track.
  LightingKeyframe low = noon(3);
  low.elevation_deg = 0;
  const struct {
    RecipeEdit edit;
    std::string expect;
  } refused[] = {
      {edits::Lane{{edit_nan, 0, 3}}, "a number is not finite (the lane)"},
      {edits::Lane{{1, 0, 0}}, "a width must be positive and finite, got 0 m (the lane keyframe)"},
      {edits::Lane{{1, 0, edit_inf}}, "a width must be positive and finite, got inf m (the lane keyframe)"},
      {edits::Lighting{low}, "lighting keyframe 0 is not usable: the sun is not above the horizon"},
      {edits::Lighting{noon(edit_inf)}, "a number is not finite (lighting)"},
      {edits::DrawRange{{1, 501, 4}}, "draw range keyframe 0 is not usable: the range ahead is not in (0, 500] m"},
      {edits::DrawRange{{1, 60, 0}}, "draw range keyframe 0 is not usable: at least one rider must be drawn"},
      {edits::DrawRange{{1, edit_nan, 1}}, "a number is not finite (draw range)"},
  };
  // Every row starts from the same unchanged route, so the order of the rows does not matter.
  for (const auto& row : refused) EXPECT_EQ(edited(r, row.edit), row.expect);
}

TEST(RecipeEdits, RemovingAKeyframeMatchesItsTimeExactly) {
  const Recipe r = route();
  auto removed = Recipe::apply_edit(r, edits::RemoveKeyframe{KeyframeTrack::draw_range, 10});
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->draw_range, (std::vector<DrawRangeKeyframe>{{0, 60, 8}}));
  // One microsecond away from the keyframe at 10 s counts as no keyframe: times are compared
  // without a tolerance.
  EXPECT_EQ(edited(r, edits::RemoveKeyframe{KeyframeTrack::lane, 10.000001}),
            "there is no lane keyframe at 10.000001 s");
  // The first keyframe holds the value from the start of the route. It is refused although a
  // second one at 10 s would remain, so the rule concerns the first place and not the last
  // keyframe left.
  EXPECT_EQ(edited(r, edits::RemoveKeyframe{KeyframeTrack::lane, 0}),
            "the first lane keyframe sets it from the start: change it instead of removing it");
  EXPECT_EQ(edited(r, edits::RemoveKeyframe{KeyframeTrack::draw_range, 0}),
            "the first draw range keyframe sets it from the start: change it instead of removing it");
  // The lighting track has just the keyframe at 0 s, so 10 s matches nothing and the message is
  // about the missing time, not the first keyframe.
  EXPECT_EQ(edited(r, edits::RemoveKeyframe{KeyframeTrack::lighting, 10}), "there is no lighting keyframe at 10 s");
}

TEST(RecipeEdits, ProfileEditsMaySmoothOnlyMoreInsideOneKeptRange) {
  const Recipe r = route();
  // The window must be wider than the import's 30 m, so an equal one is refused. The edit added
  // below with 30.5 m is accepted.
  EXPECT_EQ(edited(r, edits::AddProfileEdit{{2, 8, ProfileOp::smooth, 30.0}}),
            "profile edit 0 smooths over 30 m, which is no wider than the import's own 30 m: an edit may only smooth "
            "more");
  // A smoothing edit without a window is reported as 0 m and fails the same width test. Just the
  // first 31 characters are compared, which end after that width.
  EXPECT_EQ(edited(r, edits::AddProfileEdit{{2, 8, ProfileOp::smooth, std::nullopt}}).substr(0, 31),
            "profile edit 0 smooths over 0 m");
  // The kept ranges 0-10 and 10-20 touch, so no footage is missing between 5 and 15 s, but an edit
  // across the join at 10 s is still refused. It must lie inside one range.
  EXPECT_EQ(edited(r, edits::AddProfileEdit{{5, 15, ProfileOp::straighten, std::nullopt}}),
            "profile edit 0 (5 s to 15 s) is not inside one kept range of the footage: edit only what is ridden");
  EXPECT_EQ(edited(r, edits::AddProfileEdit{{2, 8, ProfileOp::straighten, 50.0}}),
            "profile edit 0 gives a window, but only smoothing takes one");
  EXPECT_EQ(edited(r, edits::AddProfileEdit{{8, 2, ProfileOp::straighten, std::nullopt}}),
            "profile edit 0 (8 s to 2 s) does not run forwards");
  // NaN makes every ordering comparison false, so the finite test has its own message and does not
  // leave the case to the forwards or kept range tests.
  EXPECT_EQ(edited(r, edits::AddProfileEdit{{edit_nan, 2, ProfileOp::straighten, std::nullopt}}),
            "a number is not finite (a profile edit)");

  // Lies inside the second range, 10-20, with a window just above 30 m.
  auto added = Recipe::apply_edit(r, edits::AddProfileEdit{{12, 18, ProfileOp::smooth, 30.5}});
  ASSERT_TRUE(added.has_value());
  added = Recipe::apply_edit(*added, edits::AddProfileEdit{{2, 8, ProfileOp::straighten, std::nullopt}});
  ASSERT_TRUE(added.has_value()) << "the second is numbered 1 and appended, not sorted";
  EXPECT_EQ(added->profile_edits,
            (std::vector<ProfileEdit>{{12, 18, ProfileOp::smooth, 30.5}, {2, 8, ProfileOp::straighten, std::nullopt}}));
  // Two edits are in the list, so the refused one is numbered 2, the index it would have taken.
  // The prefix of 14 characters ends right after that number.
  EXPECT_EQ(edited(*added, edits::AddProfileEdit{{2, 8, ProfileOp::smooth, 1.0}}).substr(0, 14), "profile edit 2");
  // Edits are removed by index in the order they were added. Index 0 is therefore the one from 12
  // to 18 s, although the other comes earlier in the footage.
  auto removed = Recipe::apply_edit(*added, edits::RemoveProfileEdit{0});
  EXPECT_EQ(removed->profile_edits, (std::vector<ProfileEdit>{{2, 8, ProfileOp::straighten, std::nullopt}}));
  // With two edits the valid indices are 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(edited(*added, edits::RemoveProfileEdit{2}), "there is no profile edit 2");
}

TEST(RecipeEdits, BoundariesKeepTheirNamesAndTimeOrder) {
  const Recipe r = route();
  // The spaces around the name are kept as given. Leading and trailing space matters only for
  // deciding whether a name is blank.
  auto placed = Recipe::apply_edit(r, edits::PlaceBoundary{8, " A "});
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->segments, (std::vector<SegmentBoundary>{{2, "Start"}, {8, " A "}, {15, "Climb"}}));
  placed = Recipe::apply_edit(*placed, edits::PlaceBoundary{15, "Summit"});
  EXPECT_EQ(placed->segments.back(), (SegmentBoundary{15, "Summit"})) << "a boundary at the same time is replaced";
  // After the insertion at 8 s there are three boundaries, and the one at 15 s was replaced, so
  // the count stays at three.
  EXPECT_EQ(placed->segments.size(), 3u);

  // The number in the message is the place in time order: 8 s falls between 2 and 15 s, hence 1.
  EXPECT_EQ(edited(r, edits::PlaceBoundary{8, "  "}), "segment boundary 1 has no name");
  // An ideographic space and a tab also make a blank name, so the test has to know Unicode white
  // space and not just ASCII.
  EXPECT_EQ(edited(r, edits::PlaceBoundary{8, "\u3000\t"}), "segment boundary 1 has no name");
  // The kept footage ends at 20 s, so 25 s is in no range. The boundary would come after the
  // existing two and is numbered 2.
  EXPECT_EQ(edited(r, edits::PlaceBoundary{25, "Late"}),
            "segment boundary 2 at 25 s is in cut footage, so it would be lost; move or remove it first");
  // Both the time and the name are unusable here. The time is reported, so the finite test runs
  // before the tests of name and place.
  EXPECT_EQ(edited(r, edits::PlaceBoundary{edit_inf, ""}), "a number is not finite (a segment boundary)");

  auto renamed = Recipe::apply_edit(r, edits::RenameBoundary{1, " Col "});
  EXPECT_EQ(renamed->segments[1], (SegmentBoundary{15, " Col "}));
  EXPECT_EQ(edited(r, edits::RenameBoundary{1, ""}), "segment boundary 1 has no name");
  EXPECT_EQ(edited(r, edits::RenameBoundary{2, "X"}), "there is no segment boundary 2");
  Recipe cut = r;
  // Dropping the second range leaves the boundary at 15 s in cut footage. Its name is fine, so the
  // refusal comes from its place alone.
  cut.keep = {{0, 10}};
  EXPECT_EQ(edited(cut, edits::RenameBoundary{1, "X"}),
            "segment boundary 1 at 15 s is in cut footage, so it would be lost; move or remove it first")
      << "a rename checks the boundary it names";

  auto removed = Recipe::apply_edit(r, edits::RemoveBoundary{0});
  EXPECT_EQ(removed->segments, (std::vector<SegmentBoundary>{{15, "Climb"}}));
  EXPECT_EQ(edited(r, edits::RemoveBoundary{2}), "there is no segment boundary 2");
}

TEST(RecipeEdits, MountCropSideAndThumbnail) {
  const Recipe r = route();
  EXPECT_EQ(Recipe::apply_edit(r, edits::CameraHeight{1.5})->mount, Mount{1.5});
  EXPECT_EQ(edited(r, edits::CameraHeight{0.2}),
            "the mount is not usable: the height 0.2 m is not a bike camera's (0.3 to 3 m)");
  // NaN is reported by the height's range check, in the same words as 0.2 m, and not by the
  // general message about numbers that are not finite.
  EXPECT_EQ(edited(r, edits::CameraHeight{edit_nan}),
            "the mount is not usable: the height NaN m is not a bike camera's (0.3 to 3 m)");
  Recipe set = r;
  // Both fields are set first, because the route has neither and clearing an empty field would
  // show nothing.
  set.mount = Mount{1};
  set.bottom_crop = BottomCrop{0.1};
  EXPECT_EQ(Recipe::apply_edit(set, edits::MeasuredCameraHeight{})->mount, std::nullopt);
  EXPECT_EQ(Recipe::apply_edit(set, edits::NoBottomCrop{})->bottom_crop, std::nullopt);
  // 0.4 is the upper limit and is accepted, so the range of 2% to 40% includes its upper end.
  EXPECT_EQ(Recipe::apply_edit(r, edits::BottomCrop{0.4})->bottom_crop, BottomCrop{0.4});
  EXPECT_EQ(edited(r, edits::BottomCrop{0.5}),
            "the bottom crop is not usable: a share of 0.5 of the picture is not a bottom crop's (2% to 40%)");
  // 10 s is where the two kept ranges meet and counts as kept. 21 s is past the end at 20 s.
  EXPECT_EQ(Recipe::apply_edit(r, edits::Thumbnail{10})->thumbnail, 10.0);
  EXPECT_EQ(edited(r, edits::Thumbnail{21}), "the thumbnail at 21 s is in cut footage: pick a frame of the route");
  EXPECT_EQ(edited(r, edits::Thumbnail{edit_nan}), "a number is not finite (the thumbnail)");

  // Only the edit's field changes.
  auto left = Recipe::apply_edit(r, edits::KeepSide{KeepSide::left});
  // Saving refuses this same keep_side, as the last test shows, but the edit itself goes through.
  // The whole recipe is then compared, so a change to any other field would fail.
  ASSERT_TRUE(left.has_value()) << "an edit runs no recipe checks";
  Recipe expect = r;
  expect.keep_side = KeepSide::left;
  EXPECT_EQ(*left, expect);
}

TEST(RecipeEdits, ARefusedEditLeavesTheRecipeAsItWas) {
  Recipe r = route();
  // With 5-10 kept, a finish at 5 would leave an empty range and a boundary at 30 s lies in cut
  // footage, so both edits below are refused.
  r.keep = {{5, 10}};
  const Recipe before = r;
  EXPECT_FALSE(Recipe::apply_edit(r, edits::Finish{5}).has_value());
  EXPECT_FALSE(Recipe::apply_edit(r, edits::PlaceBoundary{30, "x"}).has_value());
  EXPECT_EQ(r, before);
  auto finished = Recipe::apply_edit(r, edits::Finish{8});
  EXPECT_EQ(finished->keep, (std::vector<TimeRange>{{5, 8}}));
  // The route has road keyframes at 0 and 10 s, both outside the new range 5-8, and they stay.
  // Cutting footage does not remove the keyframes in it.
  EXPECT_EQ(finished->road, before.road) << "the keep edits change the kept ranges alone";
}

wire::Value value_of(std::string_view json) {
  auto value = wire::parse_value(json);
  // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns without a value and cannot
  // be used in a function that returns one. After a failure the caller gets a default value.
  EXPECT_TRUE(value.has_value()) << json;
  return value ? std::move(*value) : wire::Value();
}

TEST(RecipeEditCommand, ReadsTheRecipeThenTheEditThenApplies) {
  const wire::Value recipe = wire::to_value(route());
  const wire::Value bad_recipe = value_of(R"({"version": 10})");
  const wire::Value edit = value_of(R"(["trim", 3, 8])");
  const wire::Value bad_edit = value_of("5");

  auto got = apply_recipe_edit_json(recipe, edit);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The trim from 3 to 8 s splits 0-10 into 0-3 and 8-10. The range 10-20 touches the second piece
  // but is not joined to it, unlike when footage is put back.
  EXPECT_EQ(got->keep, (std::vector<TimeRange>{{0, 3}, {8, 10}, {10, 20}}));
  // Both arguments are bad, and the recipe's error is the one returned, so the recipe is read
  // before the edit.
  EXPECT_EQ(apply_recipe_edit_json(bad_recipe, bad_edit).error().text(),
            "not readable as JSON of this shape: missing field `footage`");
  EXPECT_EQ(apply_recipe_edit_json(recipe, bad_edit).error().text(),
            "not readable as JSON of this shape: invalid type: integer `5`, expected internally tagged enum "
            "RecipeEdit");
  // The edit is in object form here, while the trim above is in array form; both are read. A
  // finish at 0 s equals the first start, so the error comes from applying the edit and not from
  // reading it.
  EXPECT_EQ(apply_recipe_edit_json(recipe, value_of(R"({"edit": "finish", "at_s": 0})")).error().text(),
            "the finish at 0 s is not after the start at 0 s");

  // A recipe the checks refuse is still edited.
  Recipe unsaveable = route();
  // A recipe with no footage parts and another version number must still take an edit. It has no
  // bottom crop to remove, so the result has to equal the recipe that went in.
  unsaveable.footage.parts.clear();
  unsaveable.version = 7;
  got = apply_recipe_edit_json(wire::to_value(unsaveable), value_of(R"({"edit": "no_bottom_crop"})"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, unsaveable);
}

// Shows the footage parts alone, since the saved recipe's part in preparing is to match the names
// and fill in digests.
std::string prepared(const Recipe& r, std::optional<std::string> saved, bool allow_unhashed) {
  auto got = prepare_recipe_for_saving(wire::to_value(r), saved, allow_unhashed);
  return got ? wire::to_json_text(got->footage.parts) : got.error().text();
}

TEST(RecipeSaving, HoldsTheRecipeToTheSavedFootage) {
  const std::string saved = Recipe::to_json(route());
  Recipe other = route();
  // Missing digests are allowed in both calls on this recipe, so the names are the one thing left
  // to refuse.
  other.footage.parts = {{"GX010001.MP4", ""}};
  EXPECT_EQ(prepared(other, saved, true),
            "the recipe names the footage GX010001.MP4, not this route's (GX010042.MP4, GX020042.MP4)");
  other.footage.parts = {{"GX020042.MP4", ""}, {"GX010042.MP4", ""}};
  EXPECT_EQ(prepared(other, saved, true),
            "the recipe names the footage GX020042.MP4, GX010042.MP4, not this route's (GX010042.MP4, GX020042.MP4)")
      << "the same names in another order";

  Recipe edited = route();
  // Part 0 has no digest and gets aa from the saved part. Part 1 has its own, cc, and keeps it
  // although the saved one is bb. With both filled, the recipe passes even where a missing digest
  // is refused.
  edited.footage.parts[0].sha256 = "";
  edited.footage.parts[1].sha256 = "cc";
  EXPECT_EQ(prepared(edited, saved, false),
            R"([{"file_name":"GX010042.MP4","sha256":"aa"},{"file_name":"GX020042.MP4","sha256":"cc"}])")
      << "an empty digest is taken from the saved part at its position";

  // A saved recipe that does not read or check counts as absent.
  Recipe unchecked = other;
  // This recipe reads but keeps no footage, so it fails the checks. Its names are in the swapped
  // order, so if it were used after all, the save would be refused for its names.
  unchecked.keep.clear();
  edited.footage.parts[0].sha256 = "";
  // Four ways to have no usable saved recipe: none at all, broken JSON, one that does not read,
  // and one that fails the checks. The element type is spelled out because a braced list of such
  // different values has no common type to deduce.
  for (const std::optional<std::string>& ignored : std::initializer_list<std::optional<std::string>>{
           std::nullopt, "{", R"({"version": 11})", Recipe::to_json(unchecked)}) {
    // No digest can be filled in now, so part 0 stays empty. That is accepted while missing
    // digests are allowed and refused by name when they are not.
    EXPECT_EQ(prepared(edited, ignored, true),
              R"([{"file_name":"GX010042.MP4","sha256":""},{"file_name":"GX020042.MP4","sha256":"cc"}])");
    EXPECT_EQ(prepared(edited, ignored, false),
              "footage part GX010042.MP4 has no sha256 yet: the video is still being read, and is saved once it has "
              "been");
  }
  EXPECT_EQ(prepared(route(), saved, false),
            R"([{"file_name":"GX010042.MP4","sha256":"aa"},{"file_name":"GX020042.MP4","sha256":"bb"}])");
}

TEST(RecipeSaving, TheRecipeChecksRunOnSaving) {
  const std::string saved = Recipe::to_json(route());
  auto left = Recipe::apply_edit(route(), edits::KeepSide{KeepSide::left});
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(prepared(*left, saved, true),
            "keep_side \"left\" is not supported yet: riders keep right on every road until the sim learns a side per "
            "road");
  Recipe escaping = route();
  // Without a saved recipe there are no names to compare, so the refusal comes from the rule that
  // a part's name is a plain file name.
  escaping.footage.parts[0].file_name = "../x";
  EXPECT_EQ(prepared(escaping, std::nullopt, true), "footage part 0 is named \"../x\", which is not a plain file name");
  Recipe later = route();
  later.version = 11;
  EXPECT_EQ(prepared(later, std::nullopt, true), "format version 11 is not the one this build reads (10)");
  // A recipe may also be given as an array of its fields, so an empty array is refused for its
  // length and not for its type.
  EXPECT_EQ(prepare_recipe_for_saving(value_of("[]"), std::nullopt, true).error().text(),
            "not readable as JSON of this shape: invalid length 0, expected struct Recipe with 14 elements");
}

}  // namespace
}  // namespace kestrun::footage
