// The directory's catalogue read from its text and turned into entries, the
// purchase answer, and the kit room's views.
#include "kestrun/progression/items.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "kestrun/testing/record_cases.hpp"

namespace kestrun::progression {
namespace {

using kestrun::testing::expect_text_reads;

// The entry made of one catalogue item with the given extra keys, as
// "rarity shown-rarity feat retired".
std::string entry_of(const std::string& keys) {
  // The fixed keys leave out starter, so each row must give it, and extra keys must begin with a
  // comma because they follow retired. With no extra keys the closing brace of the item is
  // character 68, where the missing field is reported.
  auto reply = wire::from_json_text<ItemsReply>(
      R"({"items":[{"id":"x","price":900,"min_rider_level":3,"retired":false)" + keys + "}]}");
  if (!reply) return reply.error().text();
  CatalogueItem item = reply->catalogue().at(0);
  std::string out = item.rarity ? wire::to_json_text(*item.rarity) : "-";
  out += " " + wire::to_json_text(item.shown_rarity());
  out += " " + (item.feat ? wire::to_json_text(*item.feat) : std::string("-"));
  // The text sent says retired false throughout, so retired here can only come from a feat that
  // did not read.
  out += item.retired ? " retired" : " offered";
  return out;
}

// A rarity may also be written as an object with one key holding null, but two keys do not read. A
// feat may be an object or an array in field order. The leniency differs by key: an unreadable
// rarity falls back to the starter flag's choice, while an unreadable feat withdraws the item,
// which would otherwise appear without its requirement.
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
  // Each row pairs a text with what it writes back as, or with the reader's message. An item may
  // come as an array in field order: the last two values, rarity and feat, may be left out and are
  // written as null, so five values read but four fail, as retired is then missing.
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
  // Neither form has a default for owned, so a purchase answer without the list is refused instead
  // of reading as an empty collection.
  expect_text_reads<Purchased>({
      {R"({"item_id":"helmet-laurel","cols":5,"owned":["helmet-laurel"]})",
       R"({"item_id":"helmet-laurel","cols":5,"owned":["helmet-laurel"]})"},
      {R"({"item_id":"helmet-laurel","cols":5})", "missing field `owned` at line 1 column 36"},
      {R"(["helmet-laurel",5])", "invalid length 2, expected struct Purchased with 3 elements at line 1 column 19"},
  });
}

TEST(CatalogueItemView, WritesAbsentFeatAndAskAsNull) {
  // Values go by position, with three flags before the ask and two after it: owned, unlocked,
  // retired, then veiled, new. Swapping two of them still compiles, so a new field has to be added
  // here in its declared place.
  CatalogueItemView stock{"jersey-dovozudi-red", Rarity::stock, 0, 1, std::nullopt, true, true, false,
                          std::nullopt, false, true};
  EXPECT_EQ(wire::to_json_text(stock),
            R"({"id":"jersey-dovozudi-red","rarity":"stock","price":0,"min_rider_level":1,"feat":null,"owned":true,)"
            R"("unlocked":true,"retired":false,"ask":null,"veiled":false,"new":true})");
  // An amount not listed is written as null and kept apart from 0, while the progress is still
  // 0.0.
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
  // cols and climbing_m carry the same number, as item_ask fills both with what is missing.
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
  // The purchase's keys stand beside the state tag, not nested under one of their own.
  EXPECT_EQ(wire::to_json_text(PurchaseOutcome(Purchased{"helmet-laurel", 5, {"a", "helmet-laurel"}})),
            R"({"state":"bought","item_id":"helmet-laurel","cols":5,"owned":["a","helmet-laurel"]})");
  EXPECT_EQ(wire::to_json_text(PurchaseOutcome(PurchaseRefused{"too_poor", "Not enough cols."})),
            R"({"state":"refused","reason":"too_poor","message":"Not enough cols."})");
  EXPECT_EQ(wire::to_json_text(PurchaseOutcome(PurchaseFailed{"Your sign-in has expired. Sign in again."})),
            R"({"state":"failed","message":"Your sign-in has expired. Sign in again."})");
}

// ---------------------------------------------------------------- standing

Progress rider(std::uint8_t level, std::uint64_t xp, std::uint64_t cols,
               std::map<std::string, std::uint64_t> feats = {}) {
  // Level and XP are set apart, with no check that they agree, so a case can give 12,000 XP at
  // level 3. Feat keys are the measures' JSON words, such as climbing_m, as amount_for looks them
  // up by those.
  Progress p;
  p.rider_level = level;
  p.xp = xp;
  p.cols = cols;
  p.feat_progress = std::move(feats);
  return p;
}

CatalogueItem item(std::uint64_t price, std::uint8_t min_level, std::optional<Rarity> rarity = std::nullopt,
                   std::optional<Feat> feat = std::nullopt) {
  // Neither starter nor retired, and the id is always kit, which the ownership tests rely on.
  // Tests that need either flag set it afterwards.
  return CatalogueItem{"kit", price, min_level, false, false, rarity, feat};
}

std::string ask_of(const CatalogueItem& it, const Progress& p) {
  auto ask = item_ask(it, p);
  return ask ? wire::to_json_text(*ask) : "none";
}

TEST(ItemAsk, AsksFeatThenLevelThenCols) {
  const Feat climb{FeatMeasure::climbing_m, 1000};
  // Level n needs 500 * n * (n - 1) XP, so level 4 needs 6,000: a rider at 4,500 is 1,500 short,
  // which is 75 km at 20 XP each, with progress 0.75. Level 1 needs 0 XP and counts as fully
  // reached even for a rider at level 0. For cols, a price of 300 with 120 in hand leaves 180 and
  // 120 / 300 = 0.4; holding exactly the price asks nothing.
  const struct {
    CatalogueItem item;
    Progress progress;
    const char* ask;
  } cases[] = {
      // 1,010 short of level 5's 10,000: 50.5 km rounds up; 1,000 short is 50 exactly.
      {item(0, 5), rider(3, 8990, 0), R"({"kind":"rider_level","level":5,"km":51,"progress":0.899})"},
      {item(0, 5), rider(3, 9000, 0), R"({"kind":"rider_level","level":5,"km":50,"progress":0.9})"},
      {item(0, 4), rider(3, 4500, 0), R"({"kind":"rider_level","level":4,"km":75,"progress":0.75})"},
      {item(0, 6), rider(4, 5500, 0), R"({"kind":"rider_level","level":6,"km":475,"progress":0.36666666666666664})"},
      // The directory's level counts, even when the XP already reaches the item's.
      {item(0, 5), rider(3, 12000, 0), R"({"kind":"rider_level","level":5,"km":0,"progress":1.0})"},
      {item(0, 1), rider(0, 0, 0), R"({"kind":"rider_level","level":1,"km":0,"progress":1.0})"},
      // The level asked for comes before the cols.
      {item(300, 5), rider(3, 9000, 0), R"({"kind":"rider_level","level":5,"km":50,"progress":0.9})"},
      {item(300, 2), rider(3, 0, 120), R"({"kind":"cols_short","cols":180,"climbing_m":180,"progress":0.4})"},
      {item(250, 2), rider(3, 0, 180), R"({"kind":"cols_short","cols":70,"climbing_m":70,"progress":0.72})"},
      {item(300, 2), rider(3, 0, 300), "none"},
      {item(0, 3), rider(3, 0, 0), "none"},
      // A feat is asked whatever the level and cols, and stays asked once reached.
      {item(900, 9, std::nullopt, climb), rider(1, 0, 0),
       R"({"kind":"feat","measure":"climbing_m","goal":1000,"have":null,"progress":0.0})"},
      {item(0, 1, std::nullopt, climb), rider(9, 0, 0, {{"climbing_m", 250}, {"distance_km", 5000}}),
       R"({"kind":"feat","measure":"climbing_m","goal":1000,"have":250,"progress":0.25})"},
      {item(0, 1, std::nullopt, climb), rider(9, 0, 0, {{"climbing_m", 4000}}),
       R"({"kind":"feat","measure":"climbing_m","goal":1000,"have":4000,"progress":1.0})"},
      {item(0, 1, std::nullopt, Feat{FeatMeasure::streak_days, 0}), rider(9, 0, 0),
       R"({"kind":"feat","measure":"streak_days","goal":0,"have":null,"progress":1.0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask_of(c.item, c.progress), c.ask) << wire::to_json_text(c.progress);
  }
}

TEST(ItemVeil, OnlyLegendsBelowAQuarterOfTheirRequirement) {
  const Feat hundred{FeatMeasure::distance_km, 100};
  // Half the 64-bit maximum lies above the quarter at which four_times starts to saturate, so both
  // rows using it take that branch.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 2;
  // The quarter itself already lifts the veil: 4 * 16,499 = 65,996 stays under 66,000, and 4 *
  // 16,500 meets it. With a goal of 100 the step is from 24 to 25. A goal of 0 never veils, as 0
  // is not below 0. The rows with grand_tour or no rarity have the same level 12 and no XP, so the
  // rarity alone keeps them open.
  const struct {
    CatalogueItem item;
    Progress progress;
    bool veiled;
  } cases[] = {
      // Level 12 needs 66,000 XP: a quarter is 16,500.
      {item(0, 12, Rarity::legend), rider(1, 16499, 0), true},
      {item(0, 12, Rarity::legend), rider(1, 16500, 0), false},
      {item(0, 12, Rarity::grand_tour), rider(1, 0, 0), false},
      {item(0, 12), rider(1, 0, 0), false},
      {item(0, 1, Rarity::legend, hundred), rider(1, 0, 0), true},
      {item(0, 1, Rarity::legend, hundred), rider(1, 0, 0, {{"distance_km", 24}}), true},
      {item(0, 1, Rarity::legend, hundred), rider(1, 0, 0, {{"distance_km", 25}}), false},
      {item(0, 1, Rarity::legend, Feat{FeatMeasure::distance_km, 0}), rider(1, 0, 0), false},
      // Products saturate rather than wrap round to a small number.
      {item(0, 1, Rarity::legend, Feat{FeatMeasure::distance_km, huge + 1}),
       rider(1, 0, 0, {{"distance_km", huge}}), false},
      {item(0, 50, Rarity::legend), rider(1, huge, 0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(item_is_veiled(c.item, c.progress), c.veiled) << wire::to_json_text(c.progress);
  }
}

TEST(CatalogueItemViewOf, OwnedAndRetiredItemsAskNothing) {
  const std::vector<std::string> owned = {"other", "kit"};
  // No XP and no cols, so this rider would get an ask and a veil for the legend if neither rule
  // applied.
  const Progress poor = rider(1, 0, 0);

  auto legend = item(500, 12, Rarity::legend);
  // Owning the item empties the ask and veil but does not set unlocked, which still compares level
  // 1 with 12.
  auto owned_view = catalogue_item_view(legend, owned, poor);
  EXPECT_EQ(wire::to_json_text(owned_view),
            R"({"id":"kit","rarity":"legend","price":500,"min_rider_level":12,"feat":null,"owned":true,)"
            R"("unlocked":false,"retired":false,"ask":null,"veiled":false,"new":false})");

  legend.retired = true;
  auto owned_retired = catalogue_item_view(legend, owned, poor);
  EXPECT_TRUE(owned_retired.owned);
  EXPECT_TRUE(owned_retired.retired);
  EXPECT_FALSE(owned_retired.ask);

  // Retired and not owned: never veiled, even a legend far out of reach.
  auto retired = catalogue_item_view(legend, std::span<const std::string>{}, poor);
  EXPECT_FALSE(retired.owned);
  EXPECT_TRUE(retired.retired);
  EXPECT_FALSE(retired.ask);
  EXPECT_FALSE(retired.veiled);

  // Offering the same item again brings both back, so the empty results above come from the two
  // flags.
  legend.retired = false;
  auto veiled = catalogue_item_view(legend, std::span<const std::string>{}, poor);
  EXPECT_TRUE(veiled.veiled);
  // 66,000 XP at 20 per km is 3,300 km. The level is asked for although the 500 cols are missing
  // too.
  EXPECT_EQ(wire::to_json_text(*veiled.ask), R"({"kind":"rider_level","level":12,"km":3300,"progress":0.0})");

  // The id is compared exactly.
  const std::vector<std::string> near = {"Kit", "kit "};
  EXPECT_FALSE(catalogue_item_view(legend, near, poor).owned);
}

TEST(CatalogueItemViewOf, FeatItemsAreNeverUnlocked) {
  auto feat = item(0, 1, std::nullopt, Feat{FeatMeasure::climbing_m, 10});
  // 1,225,000 XP is what level 50 needs and the feat's 10 is reached, so nothing but the presence
  // of the feat keeps unlocked false.
  auto view = catalogue_item_view(feat, std::span<const std::string>{}, rider(50, 1225000, 99999, {{"climbing_m", 10}}));
  EXPECT_FALSE(view.unlocked);
  // The ask stays at full progress; its presence does not mean that something is still missing.
  EXPECT_EQ(wire::to_json_text(*view.ask), R"({"kind":"feat","measure":"climbing_m","goal":10,"have":10,"progress":1.0})");

  // The item's level itself is enough to unlock; one level below is not.
  EXPECT_TRUE(catalogue_item_view(item(0, 3), std::span<const std::string>{}, rider(3, 0, 0)).unlocked);
  EXPECT_FALSE(catalogue_item_view(item(0, 4), std::span<const std::string>{}, rider(3, 0, 0)).unlocked);

  auto starter = item(0, 1);
  // The flag alone turns the fallback rarity from club to stock, as the item names none.
  starter.starter = true;
  EXPECT_EQ(catalogue_item_view(starter, std::span<const std::string>{}, rider(1, 0, 0)).rarity, Rarity::stock);
  EXPECT_EQ(catalogue_item_view(item(0, 1), std::span<const std::string>{}, rider(1, 0, 0)).rarity, Rarity::club);
}

}  // namespace
}  // namespace kestrun::progression
