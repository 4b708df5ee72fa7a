// What a ride earned and where the rider stands, read from the directory's
// text, and the views written for the page.
#include "kestrun/progression/progress.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kestrun/testing/record_cases.hpp"

namespace kestrun::progression {
namespace {

using kestrun::testing::expect_text_reads;

// Rows 1 to 50 fit 500 * level * (level - 1), for example 500 * 20 * 19 = 190000 for level 20.
// Levels outside that range are clamped, not refused: 0 costs what level 1 does, and 51 and 255
// cost what level 50 does.
TEST(XpForLevel, FollowsTheCurveWithinOneToFifty) {
  const std::pair<std::uint8_t, std::uint64_t> cases[] = {
      {0, 0},          {1, 0},          {2, 1000},       {3, 3000},          {5, 10000},
      {10, 45000},     {20, 190000},    {49, 1176000},   {50, 1225000},      {51, 1225000},
      {255, 1225000},
  };
  // The cast makes a failure show the level as a number, since a std::uint8_t streams as a
  // character.
  for (auto [level, xp] : cases) EXPECT_EQ(xp_for_level(level), xp) << int(level);
}

// Thresholds are taken from both sides: 2999 XP is still level 2 and 3000 is level 3. XP past the
// last threshold stays at level 50, up to the largest 64-bit value.
TEST(LevelForXp, IsTheHighestLevelTheXpReaches) {
  const std::pair<std::uint64_t, int> cases[] = {
      {0, 1},         {999, 1},        {1000, 2},  {2999, 2}, {3000, 3}, {1224999, 49}, {1225000, 50},
      {1225001, 50},  {std::numeric_limits<std::uint64_t>::max(), 50},
  };
  for (auto [xp, level] : cases) EXPECT_EQ(int(level_for_xp(xp)), level) << xp;
  // Ties the two functions together for every level: the XP that opens a level must read back as
  // that level, and one XP less as the level below.
  for (int level = 1; level <= 50; ++level) {
    const auto l = static_cast<std::uint8_t>(level);
    EXPECT_EQ(int(level_for_xp(xp_for_level(l))), level);
    // Level 1 opens at 0 XP, so there is no smaller amount to try.
    if (level > 1) {
      EXPECT_EQ(int(level_for_xp(xp_for_level(l) - 1)), level - 1);
    }
  }
}

TEST(RideEarning, ReadsWithFeatItemsDefaultingToNone) {
  // The object without `feat_items` and the array of eight are both written as this one text, so a
  // missing list comes back as `[]`.
  const char* counted =
      R"({"lease":"l1","xp":120,"cols":30,"boost_xp":10,"ride_ons":2,"capped":false,"paused":false,"closed":true,)"
      R"("feat_items":[]})";
  // Only the ninth field may be missing: eight array elements read, seven are refused, and so is
  // the object without `closed`. Columns count from 1, and a missing field is reported at the
  // closing brace, here character 90.
  expect_text_reads<RideEarning>({
      {R"({"lease":"l1","xp":120,"cols":30,"boost_xp":10,"ride_ons":2,"capped":false,"paused":false,"closed":true})",
       counted},
      {R"(["l1",120,30,10,2,false,false,true])", counted},
      {R"({"lease":"l1","xp":120,"cols":30,"boost_xp":10,"ride_ons":2,"capped":false,"paused":false})",
       "missing field `closed` at line 1 column 90"},
      {R"(["l1",120,30,10,2,false,false])",
       "invalid length 7, expected struct RideEarning with 9 elements at line 1 column 30"},
      {R"({"lease":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"lease":"l1","xp":12)", "EOF while parsing an object at line 1 column 21"},
  });
}

TEST(Progress, ReadsSetsLenientlyAndFeatProgressAsAMap) {
  const auto with = [](const char* extra) {
    return std::string(R"({"xp":250,"rider_level":1,"cols":40,"owned":["a"])") + extra + "}";
  };
  // The expected text up to `xp_to_next`; the tail starts with that key's value, so a tail of
  // `null` also serves the cases where the key was missing.
  const auto shown = [](const char* tail) {
    return std::string(R"({"xp":250,"rider_level":1,"xp_to_next":)") + tail;
  };
  // The strings behind the c_str() pointers are temporaries that live until this whole call ends.
  // A case list stored in a variable first would be left with dangling pointers.
  expect_text_reads<Progress>({
      {with("").c_str(), shown(R"(null,"cols":40,"owned":["a"],"sets":[],"feat_progress":{}})")},
      {with(R"(,"xp_to_next":null)").c_str(), shown(R"(null,"cols":40,"owned":["a"],"sets":[],"feat_progress":{}})")},
      {with(R"(,"xp_to_next":750)").c_str(), shown(R"(750,"cols":40,"owned":["a"],"sets":[],"feat_progress":{}})")},
      // A word that is no rarity and a number are dropped; the rest keep their order.
      {with(R"(,"sets":["pro","gold",3])").c_str(),
       shown(R"(null,"cols":40,"owned":["a"],"sets":["pro"],"feat_progress":{}})")},
      {with(R"(,"sets":[{"legend":null},"PRO",{"club":1},"club"])").c_str(),
       shown(R"(null,"cols":40,"owned":["a"],"sets":["legend","club"],"feat_progress":{}})")},
      {with(R"(,"sets":{"pro":1})").c_str(), "invalid type: map, expected a sequence at line 1 column 57"},
      {with(R"(,"sets":null)").c_str(), "invalid type: null, expected a sequence at line 1 column 61"},
      // The later of two equal keys holds; a key that is no measure is kept.
      {with(R"(,"feat_progress":{"distance_km":5,"wings":1,"distance_km":7})").c_str(),
       shown(R"(null,"cols":40,"owned":["a"],"sets":[],"feat_progress":{"distance_km":7,"wings":1}})")},
      {with(R"(,"feat_progress":{"distance_km":-5})").c_str(),
       "invalid value: integer `-5`, expected u64 at line 1 column 83"},
      {R"([250,1,null,40,["a"]])", shown(R"(null,"cols":40,"owned":["a"],"sets":[],"feat_progress":{}})")},
      {R"([250,1,null,40])", "invalid length 4, expected struct Progress with 7 elements at line 1 column 15"},
      {R"({"xp":250,"rider_level":256,"cols":40,"owned":[]})",
       "invalid value: integer `256`, expected u8 at line 1 column 27"},
      {R"({"xp":250,"xp":300})", "duplicate field `xp` at line 1 column 14"},
  });
}

TEST(RideEarnedView, EarnedStandsBesideTheTag) {
  Earned earned{120, 30, 10, 2, true, false, 3, 4, 4, {{"jersey-col-green", 4}}, {"frame-gilded"}};
  EXPECT_EQ(wire::to_json_text(RideEarnedView(RideEarnedView::None{})), R"({"state":"none"})");
  EXPECT_EQ(wire::to_json_text(RideEarnedView(RideEarnedView::Done{earned})),
            R"({"state":"done","xp":120,"cols":30,"boost_xp":10,"ride_ons":2,"capped":true,"paused":false,)"
            R"("rider_level_before":3,"rider_level_after":4,"rider_level_reached":4,)"
            R"("unlocked":[{"id":"jersey-col-green","min_rider_level":4}],"feat_items":["frame-gilded"]})");
  // While counting the levels are not computed yet.
  const Earned counting{5, 1, 0, 0, false, true, {}, {}, {}, {}, {}};
  // Counting writes the same eleven keys after `state` as Done does: absent levels become null and
  // empty lists `[]`, so no key disappears.
  EXPECT_EQ(wire::to_json_text(RideEarnedView(RideEarnedView::Counting{counting})),
            R"({"state":"counting","xp":5,"cols":1,"boost_xp":0,"ride_ons":0,"capped":false,"paused":true,)"
            R"("rider_level_before":null,"rider_level_after":null,"rider_level_reached":null,"unlocked":[],)"
            R"("feat_items":[]})");
}

TEST(ProgressView, AbsentValuesAreWrittenAsNull) {
  EXPECT_EQ(wire::to_json_text(ProgressView(ProgressView::Hidden{})), R"({"state":"hidden"})");
  // Both optionals are empty here, yet their keys stay, and a whole fraction keeps its decimal
  // point as `1.0`.
  EXPECT_EQ(wire::to_json_text(ProgressView(ProgressView::Shown{50, std::nullopt, 9, 1.0, std::nullopt})),
            R"({"state":"shown","rider_level":50,"xp_to_next":null,"cols":9,"fraction":1.0,"set_mark":null})");
  EXPECT_EQ(wire::to_json_text(ProgressView(ProgressView::Shown{1, 750, 0, 0.25, Rarity::grand_tour})),
            R"({"state":"shown","rider_level":1,"xp_to_next":750,"cols":0,"fraction":0.25,"set_mark":"grand_tour"})");
}

}  // namespace
}  // namespace kestrun::progression
