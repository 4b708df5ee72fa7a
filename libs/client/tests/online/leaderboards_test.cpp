// Leaderboard queries from the page, boards and segment lists from the
// directory's text, and the view that carries them back.
#include "kestrun/client/online/leaderboards.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kestrun/testing/record_cases.hpp"

namespace kestrun::client {
namespace {

using kestrun::testing::expect_reads;
using kestrun::testing::expect_text_reads;

// Reads queries, boards and segment lists and writes them back, each row pairing an input with
// either the rewritten record or the exact error. For a query the order of trial is segments, then
// segment with window, then metric with window; a shape that fails to read just passes the turn
// on. That is why a failed query gets one general message that names no key.
TEST(LeaderboardQuery, TheFirstVariantThatReadsWinsAndKeepsOnlyItsKeys) {
  const std::string none = "data did not match any variant of untagged enum LeaderboardQuery";
  expect_reads<LeaderboardQuery>({
      {R"({"segments":"r1"})", R"({"segments":"r1"})"},
      {R"({"segments":"r1","segment":"s1","window":"all"})", R"({"segments":"r1"})"},
      {R"({"segments":"r1","metric":"xp","window":"all"})", R"({"segments":"r1"})"},
      {R"({"segment":"s1","window":"all","metric":"xp"})", R"({"segment":"s1","window":"all"})"},
      {R"({"metric":"climbing","window":"season"})", R"({"metric":"climbing","window":"season"})"},
      // Neither segments nor segment reads, so the metric's board is asked for.
      {R"({"segments":5,"segment":7,"window":"season","metric":"xp"})", R"({"metric":"xp","window":"season"})"},
      {R"({"segment":"s1"})", none},
      {R"({"window":"all"})", none},
      {R"({"segment":"s1","window":"week"})", none},
      {R"({"metric":"speed","window":"all"})", none},
      {R"({"metric":"xp","window":"week"})", none},
      {R"({"metric":"XP","window":"all"})", none},
      {R"("r1")", none},
  });
}

// Two kinds of absence are kept apart: segment and metric vanish from the text, while you, country
// and the window's name, start and end are written as null.
TEST(Leaderboard, SegmentAndMetricAreLeftOutWhenAbsentAndYouIsNull) {
  // The full form that both the short object and the five-element array of the first two rows must
  // produce.
  const std::string window = R"({"kind":"all","id":"w1","name":null,"start":null,"end":null})";
  // A value may be below zero, as -40 is here, while a rank of -1 is refused below because ranks
  // are unsigned.
  const std::string entry = R"({"rank":3,"alias":"A. Lee","country":null,"value":-40,"you":true})";
  // Columns count from 1 and point at the character where reading stopped. A missing key is
  // noticed only at the closing brace: the text without neighbourhood is 44 characters long, hence
  // column 44. A wrong value is reported at its own end, as with "week" at column 24. A window
  // given as an object may leave out name, start and end, but as an array it needs all five
  // elements, so ["all","w1"] fails with length 2.
  expect_text_reads<Leaderboard>({
      {R"({"window":{"kind":"all","id":"w1"},"top":[],"neighbourhood":[]})",
       R"({"window":)" + window + R"(,"top":[],"you":null,"neighbourhood":[]})"},
      {R"({"window":["all","w1",null,null,null],"metric":"distance","top":[],"you":null,"neighbourhood":[]})",
       R"({"window":)" + window + R"(,"metric":"distance","top":[],"you":null,"neighbourhood":[]})"},
      {R"({"window":{"kind":"season","id":"s7","name":"Spring","start":-5,"end":90},"segment":"s1",)"
       R"("top":[{"rank":3,"alias":"A. Lee","value":-40,"you":true}],"you":[3,"A. Lee",null,-40,true],)"
       R"("neighbourhood":[]})",
       R"({"window":{"kind":"season","id":"s7","name":"Spring","start":-5,"end":90},"segment":"s1","top":[)" +
           entry + R"(],"you":)" + entry + R"(,"neighbourhood":[]})"},
      {R"({"window":{"kind":"all","id":"w1"},"top":[]})", "missing field `neighbourhood` at line 1 column 44"},
      {R"({"window":{"kind":"all"},"top":[],"neighbourhood":[]})", "missing field `id` at line 1 column 24"},
      {R"({"window":{"kind":"week","id":"w"},"top":[],"neighbourhood":[]})",
       "unknown variant `week`, expected `season` or `all` at line 1 column 24"},
      {R"({"window":["all","w1",null,null,null],"metric":"XP","top":[],"neighbourhood":[]})",
       "unknown variant `XP`, expected one of `xp`, `distance`, `climbing` at line 1 column 51"},
      {R"({"window":["all","w1",null,null,null],"top":[{"rank":-1,"alias":"a","value":0,"you":false}],)"
       R"("neighbourhood":[]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 55"},
      {R"({"window":["all","w1",null,null,null],"top":[{"rank":1,"alias":"a","value":0}],"neighbourhood":[]})",
       "missing field `you` at line 1 column 77"},
      {R"({"window":["all","w1"],"top":[],"neighbourhood":[]})",
       "invalid length 2, expected struct LeaderboardWindow with 5 elements at line 1 column 22"},
  });
}

TEST(RoadSegments, SeasonAndBestTimesAreWrittenAsNullWhenAbsent) {
  // Left open inside the segment list, so a row with no segments only adds "]}".
  const std::string road = R"({"road":{"id":"r1","name":"Havel loop"},"season":null,"segments":[)";
  // Stops just before the value of best; each row adds that value and then closes the segment, the
  // list and the record.
  const std::string line =
      R"({"id":"s1","name":"Wall","kind":"climb","length_m":1200.0,"average_gradient_pct":6.5,"best":)";
  // The whole number 1200 is accepted for a length and comes back as 1200.0. The key best must be
  // present, but its contents may be empty: {} gives null for both times, while [null,61000] fills
  // only the second. Kinds are matched by case, so "Climb" is refused.
  expect_text_reads<RoadSegments>({
      {R"({"road":{"id":"r1","name":"Havel loop"},"segments":[]})", road + "]}"},
      {R"({"road":["r1","Havel loop"],"season":null,"segments":[]})", road + "]}"},
      {R"({"road":["r1","Havel loop"],"segments":[{"id":"s1","name":"Wall","kind":"climb","length_m":1200,)"
       R"("average_gradient_pct":6.5,"best":{}}]})",
       road + line + R"({"season":null,"all":null}}]})"},
      {R"({"road":["r1","Havel loop"],"segments":[["s1","Wall","climb",1200,6.5,[null,61000]]]})",
       road + line + R"({"season":null,"all":61000}}]})"},
      {R"({"road":["r1","Havel loop"],"segments":[["s1","Wall","Climb",1200,6.5,{}]]})",
       "unknown variant `Climb`, expected `climb` or `sprint` at line 1 column 60"},
      {R"({"road":["r1","Havel loop"],"segments":[{"id":"s1","name":"Wall","kind":"sprint","length_m":1,)"
       R"("average_gradient_pct":0}]})",
       "missing field `best` at line 1 column 119"},
      {R"({"road":["r1","Havel loop"],"segments":[["s1","Wall","sprint",1200,6.5]]})",
       "invalid length 5, expected struct SegmentLine with 6 elements at line 1 column 71"},
      {R"({"road":["r1","Havel loop"],"segments":[["s1","Wall","sprint",null,6.5,{}]]})",
       "invalid type: null, expected f64 at line 1 column 66"},
      {R"({"road":["r1","Havel loop"],"season":{"kind":"season"},"segments":[]})",
       "missing field `id` at line 1 column 54"},
      {R"({"road":"r1","segments":[]})",
       "invalid type: string \"r1\", expected struct LeaderboardRoad at line 1 column 12"},
  });
  // A length that is not a number is written as null, which no reader takes back.
  SegmentLine odd{"s1", "Wall", SegmentKind::sprint, std::numeric_limits<double>::quiet_NaN(), 2.0, {}};
  // Only the field that JSON cannot express changes; the gradient beside it is still written as
  // 2.0.
  EXPECT_EQ(wire::to_json_text(odd),
            R"({"id":"s1","name":"Wall","kind":"sprint","length_m":null,"average_gradient_pct":2.0,)"
            R"("best":{"season":null,"all":null}})");
}

TEST(LeaderboardView, ABoardOrASegmentListStandsBesideTheTag) {
  // Filled in the order window, segment, metric, top, you, neighbourhood. With no segment set,
  // that key is missing from the view while metric stays.
  Leaderboard board{{Window::season, "s7", std::nullopt, std::nullopt, std::nullopt}, std::nullopt, Metric::xp,
                    {}, std::nullopt, {}};
  EXPECT_EQ(wire::to_json_text(LeaderboardView(board)),
            R"({"state":"leaderboard","window":{"kind":"season","id":"s7","name":null,"start":null,"end":null},)"
            R"("metric":"xp","top":[],"you":null,"neighbourhood":[]})");
  // The list's own keys stand next to the tag instead of under a key of their own, so the page
  // reads both kinds of view at one level.
  EXPECT_EQ(wire::to_json_text(LeaderboardView(RoadSegments{{"r1", "Havel loop"}, std::nullopt, {}})),
            R"({"state":"segments","road":{"id":"r1","name":"Havel loop"},"season":null,"segments":[]})");
  EXPECT_EQ(wire::to_json_text(LeaderboardView(LeaderboardView::NoSeason{})), R"({"state":"no_season"})");
  EXPECT_EQ(wire::to_json_text(LeaderboardView(LeaderboardView::Refused{"banned", "No."})),
            R"({"state":"refused","reason":"banned","message":"No."})");
}

}  // namespace
}  // namespace kestrun::client
