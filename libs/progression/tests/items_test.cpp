// The directory's catalogue read from its text and turned into entries, the
// purchase answer, and the kit room's views.
#include "kestrun/progression/items.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrun/testing/record_cases.hpp"

namespace kestrun::progression {
namespace {

using kestrun::testing::expect_text_reads;

// The entry made of one catalogue item with the given extra keys, as
// "rarity shown-rarity feat retired".
std::string entry_of(const std::string& keys) {
  auto reply = wire::from_json_text<ItemsReply>(
      R"({"items":[{"id":"x","price":900,"min_rider_level":3,"retired":false)" + keys + "}]}");
  if (!reply) return reply.error().text();
  CatalogueItem item = reply->catalogue().at(0);
  std::string out = item.rarity ? wire::to_json_text(*item.rarity) : "-";
  out += " " + wire::to_json_text(item.shown_rarity());
  out += " " + (item.feat ? wire::to_json_text(*item.feat) : std::string("-"));
  out += item.retired ? " retired" : " offered";
  return out;
}

TEST(CatalogueItemWire, RarityAndFeatAreTurnedLeniently) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(,"starter":false)", R"(- "club" - offered)"},
      {R"(,"starter":true,"rarity":null,"feat":null)", R"(- "stock" - offered)"},
      {R"(,"starter":false,"rarity":"pro")", R"("pro" "pro" - offered)"},
      {R"(,"starter":false,"rarity":{"legend":null})", R"("legend" "legend" - offered)"},
      // A rarity that does not read is none, and the kit room falls back.
      {R"(,"starter":true,"rarity":"PRO")", R"(- "stock" - offered)"},
      {R"(,"starter":false,"rarity":"mythic")", R"(- "club" - offered)"},
      {R"(,"starter":false,"rarity":4)", R"(- "club" - offered)"},
      {R"(,"starter":false,"rarity":{"pro":null,"club":null})", R"(- "club" - offered)"},
      {R"(,"starter":false,"feat":{"measure":"climbing_m","goal":500})",
       R"(- "club" {"measure":"climbing_m","goal":500} offered)"},
      {R"(,"starter":false,"feat":["ride_climbing_m",8849])",
       R"(- "club" {"measure":"ride_climbing_m","goal":8849} offered)"},
      // A feat that does not read leaves the item featless and retired.
      {R"(,"starter":false,"feat":{"measure":"walking_km","goal":5})", R"(- "club" - retired)"},
      {R"(,"starter":false,"feat":{"measure":"climbing_m"})", R"(- "club" - retired)"},
      {R"(,"starter":false,"feat":{"measure":"climbing_m","goal":-1})", R"(- "club" - retired)"},
      {R"(,"starter":false,"feat":{"measure":"climbing_m","goal":2.5})", R"(- "club" - retired)"},
      {R"(,"starter":false,"feat":["climbing_m"])", R"(- "club" - retired)"},
      {R"(,"starter":false,"feat":"climbing_m")", R"(- "club" - retired)"},
      // Only the two tolerant keys are tolerant.
      {"", "missing field `starter` at line 1 column 68"},
      {R"(,"starter":"no")", "invalid type: string \"no\", expected a boolean at line 1 column 82"},
      {R"(,"starter":false,"min_rider_level":4)", "duplicate field `min_rider_level` at line 1 column 101"},
  };
  for (auto [keys, entry] : cases) EXPECT_EQ(entry_of(keys), entry) << keys;
}

TEST(ItemsReply, ReadsItemsInOrder) {
  expect_text_reads<ItemsReply>({
      {R"({"items":[]})", R"({"items":[]})"},
      {R"({"items":[["a",0,1,true,false],["b",250,1,false,true,"club",null]]})",
       R"({"items":[{"id":"a","price":0,"min_rider_level":1,"starter":true,"retired":false,"rarity":null,)"
       R"("feat":null},{"id":"b","price":250,"min_rider_level":1,"starter":false,"retired":true,)"
       R"("rarity":"club","feat":null}]})"},
      {R"({"items":[["a",0,1,true]]})",
       "invalid length 4, expected struct CatalogueItemWire with 7 elements at line 1 column 24"},
      {R"({"items":[{"id":"a","price":-1}]})", "invalid value: integer `-1`, expected u64 at line 1 column 30"},
      {R"({})", "missing field `items` at line 1 column 2"},
      {R"([])", "invalid length 0, expected struct ItemsReply with 1 element at line 1 column 2"},
      {R"({"items":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
  });
}

TEST(Purchased, AllThreeKeysAreRequired) {
  expect_text_reads<Purchased>({
      {R"({"item_id":"helmet-laurel","cols":5,"owned":["helmet-laurel"]})",
       R"({"item_id":"helmet-laurel","cols":5,"owned":["helmet-laurel"]})"},
      {R"({"item_id":"helmet-laurel","cols":5})", "missing field `owned` at line 1 column 36"},
      {R"(["helmet-laurel",5])", "invalid length 2, expected struct Purchased with 3 elements at line 1 column 19"},
  });
}

TEST(CatalogueItemView, WritesAbsentFeatAndAskAsNull) {
  CatalogueItemView stock{"jersey-dovozudi-red", Rarity::stock, 0, 1, std::nullopt, true, true, false,
                          std::nullopt, false, true};
  EXPECT_EQ(wire::to_json_text(stock),
            R"({"id":"jersey-dovozudi-red","rarity":"stock","price":0,"min_rider_level":1,"feat":null,"owned":true,)"
            R"("unlocked":true,"retired":false,"ask":null,"veiled":false,"new":true})");
  CatalogueItemView prism{"glasses-prism", Rarity::legend, 0, 1, Feat{FeatMeasure::climbing_m, 50000}, false,
                          false, false, ProgressGoalView(FeatAsk{FeatMeasure::climbing_m, 50000, std::nullopt, 0.0}),
                          true, false};
  EXPECT_EQ(wire::to_json_text(prism),
            R"({"id":"glasses-prism","rarity":"legend","price":0,"min_rider_level":1,)"
            R"("feat":{"measure":"climbing_m","goal":50000},"owned":false,"unlocked":false,"retired":false,)"
            R"("ask":{"kind":"feat","measure":"climbing_m","goal":50000,"have":null,"progress":0.0},)"
            R"("veiled":true,"new":false})");
}

TEST(ProgressGoalView, EachKindWritesItsKeysAfterTheTag) {
  EXPECT_EQ(wire::to_json_text(ProgressGoalView(RiderLevelAsk{12, 2, 0.5})),
            R"({"kind":"rider_level","level":12,"km":2,"progress":0.5})");
  EXPECT_EQ(wire::to_json_text(ProgressGoalView(ColsShortAsk{750, 750, 0.25})),
            R"({"kind":"cols_short","cols":750,"climbing_m":750,"progress":0.25})");
  EXPECT_EQ(wire::to_json_text(ProgressGoalView(FeatAsk{FeatMeasure::streak_days, 0, 3, 1.0})),
            R"({"kind":"feat","measure":"streak_days","goal":0,"have":3,"progress":1.0})");
}

TEST(ItemsView, StatesCarryTheirKeys) {
  EXPECT_EQ(wire::to_json_text(ItemsView(ItemsView::StarterOnly{"Can't reach Dovozudi right now (offline).", {}})),
            R"({"state":"starter_only","message":"Can't reach Dovozudi right now (offline).","items":[]})");
  EXPECT_EQ(wire::to_json_text(ItemsView(ItemsView::Shown{40, 3, {}, {Rarity::stock, Rarity::club}})),
            R"({"state":"shown","cols":40,"rider_level":3,"items":[],"completed_sets":["stock","club"]})");
}

TEST(PurchaseOutcome, BoughtCarriesThePurchase) {
  EXPECT_EQ(wire::to_json_text(PurchaseOutcome(Purchased{"helmet-laurel", 5, {"a", "helmet-laurel"}})),
            R"({"state":"bought","item_id":"helmet-laurel","cols":5,"owned":["a","helmet-laurel"]})");
  EXPECT_EQ(wire::to_json_text(PurchaseOutcome(PurchaseRefused{"too_poor", "Not enough cols."})),
            R"({"state":"refused","reason":"too_poor","message":"Not enough cols."})");
  EXPECT_EQ(wire::to_json_text(PurchaseOutcome(PurchaseFailed{"Your sign-in has expired. Sign in again."})),
            R"({"state":"failed","message":"Your sign-in has expired. Sign in again."})");
}

}  // namespace
}  // namespace kestrun::progression
