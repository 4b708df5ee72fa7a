// The item catalogue: a small catalogue broken one way at a time, the
// shipped-id list, resolved prices, and the built-in texts.
#include "kestrun/progression/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/testing/paths.hpp"

namespace kestrun::progression {
namespace {

// Four rarities and one item of each kind; "x" is the item the cases change.
const std::string SMALL_ITEMS =
    R"({"promise":{"regular_week":{"distance_km":90,"climbing_m":1020},)"
    R"("own_everything_weeks":{"at_least":100,"at_most":170}},)"
    R"("rarities":{"club":{"price":250,"min_rider_level":1},"pro":{"price":900,"min_rider_level":3},)"
    R"("grand_tour":{"price":4000,"min_rider_level":6},"legend":{"price":20000,"min_rider_level":12}},)"
    R"("items":[)"
    R"({"id":"jersey-red","slot":"jersey","rarity":"stock","starter":true},)"
    R"({"id":"skin-1","slot":"skin","rarity":"stock","starter":true,"note":"unknown keys pass"},)"
    R"({"id":"sleeve-red","slot":"sleeve","rarity":"stock","starter":true,"retired":true},)"
    R"({"id":"helmet-gold","slot":"helmet","rarity":"legend","feat":{"measure":"distance_km","goal":100}},)"
    R"({"id":"x","slot":"jersey","rarity":"pro"}]})";
// Same ids as SMALL_ITEMS, in the same order. An id listed here but absent from the items fails
// with ShippedIdMissing, so renaming an item in the fixture means renaming it here too.
const std::string SMALL_LOCK = "jersey-red\nskin-1\nsleeve-red\nhelmet-gold\nx\n";

using Edit = std::pair<std::string_view, std::string_view>;

// The text with each edit's first text replaced by its second; an edit
// whose first text is empty appends.
std::string edited(std::string text, const std::vector<Edit>& edits) {
  // Edits run in turn, each on the text the one before left, and replace just the first match.
  for (auto [from, to] : edits) {
    // This test must come first: find on an empty text answers 0, so the addition would land at
    // the front instead of the end.
    if (from.empty()) {
      text += to;
      continue;
    }
    const auto at = text.find(from);
    // An edit that matches nothing fails here, since the case would otherwise check the unbroken
    // fixture. The guard below is still needed because EXPECT_NE does not stop the function, and
    // replace throws when its position is npos.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// "ok", or the error's debug form.
std::string outcome(const std::string& items, const std::string& lock = SMALL_LOCK) {
  auto parsed = parse_items_file(items, lock);
  return parsed ? "ok" : parsed.error().debug();
}

// The last item of SMALL_ITEMS, character for character. Cases replace it whole, so a change to
// either text must be made in both or the edit finds nothing. Being last, it is also what
// items.back() gives after parsing.
constexpr std::string_view X = R"({"id":"x","slot":"jersey","rarity":"pro"})";

// Columns in the Unreadable messages count from 1 over the whole one-line text, so a change to the
// fixture's length shifts them. The fixture is 698 characters: renaming items to things adds one,
// and the missing field is reported at the end, 699; appending a space and x puts the stray x at
// 700.
TEST(ParseItemsFile, EachCheckReportsItsForm) {
  // Limits are tested from both sides: levels 1 and 50 pass while 0 and 51 fail, and percentages
  // 50 and 200 pass while 49 and 201 fail. Between rarities the price must rise, so pro at club's
  // 250 is out of order, but equal levels are allowed. Some keys are refused by mere presence: a
  // starter may not state price_percent even at 100, nor a legend feat item min_rider_level even
  // at legend's own 12.
  const struct {
    // Several edits can put two faults in one text, which pins the order of the checks: rarity
    // defaults come before duplicate ids, and the promise before the shipped-id list. Empty edits
    // leave the fixture as it is and show that it passes before it is broken.
    std::vector<Edit> edits;
    const char* outcome;
  } cases[] = {
      {{}, "ok"},
      // Unreadable: the reader's message as it stands.
      {{{R"({"id":"x")", R"({"id" "x")"}}, R"(Unreadable("expected `:` at line 1 column 662"))"},
      {{{R"("items":[)", R"("items":[[)"}},
       R"(Unreadable("invalid type: map, expected a string at line 1 column 317"))"},
      {{{R"("items":)", R"("things":)"}}, R"(Unreadable("missing field `items` at line 1 column 699"))"},
      {{{X, R"({"id":"x","slot":"cape","rarity":"pro"})"}},
       R"(Unreadable("unknown variant `cape`, expected one of `jersey`, `sleeve`, `shorts`, `sock`, `shoe`, )"
       R"(`helmet`, `glasses`, `skin`, `frame`, `bike` at line 1 column 678"))"},
      {{{R"("legend":{)", R"("gold":{)"}},
       R"(Unreadable("unknown variant `gold`, expected one of `stock`, `club`, `pro`, `grand_tour`, `legend` )"
       R"(at line 1 column 266"))"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"pro","min_rider_level":256})"}},
       R"(Unreadable("invalid value: integer `256`, expected u8 at line 1 column 717"))"},
      {{{"", " x"}}, R"(Unreadable("trailing characters at line 1 column 700"))"},
      // Rarity defaults, then their order.
      {{{R"("club":{)", R"("stock":{"price":0,"min_rider_level":1},"club":{)"}}, "RarityDefaultStock"},
      {{{R"("pro":{"price":900,"min_rider_level":3},)", ""}}, "RarityDefaultMissing(Pro)"},
      {{{R"("price":250,"min_rider_level":1)", R"("price":250,"min_rider_level":0)"}},
       R"(RiderLevelOutOfRange { id: "Club", level: 0 })"},
      {{{R"("price":20000,"min_rider_level":12)", R"("price":20000,"min_rider_level":51)"}},
       R"(RiderLevelOutOfRange { id: "Legend", level: 51 })"},
      {{{R"("price":900,)", R"("price":250,)"}}, "RaritiesOutOfOrder"},
      {{{R"("price":20000,"min_rider_level":12)", R"("price":20000,"min_rider_level":5)"}}, "RaritiesOutOfOrder"},
      {{{R"("price":900,"min_rider_level":3)", R"("price":900,"min_rider_level":1)"}}, "ok"},
      // Each line as written.
      {{{X, R"({"id":"x","slot":"jersey","rarity":"pro"},{"id":"x","slot":"shoe","rarity":"pro"})"}},
       R"(DuplicateId("x"))"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"club","min_rider_level":51})"}},
       R"(RiderLevelOutOfRange { id: "x", level: 51 })"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"club","min_rider_level":0})"}},
       R"(RiderLevelOutOfRange { id: "x", level: 0 })"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"club","min_rider_level":1})"}}, "ok"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"club","min_rider_level":50})"}}, "ok"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"stock"})"}}, R"(StockNotStarter("x"))"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"stock","starter":false})"}}, R"(StockNotStarter("x"))"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"club","starter":true})"}}, R"(StockNotStarter("x"))"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"stock","starter":true,"price_percent":100})"}},
       R"(StarterNotFree("x"))"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"stock","starter":true,"min_rider_level":2})"}},
       R"(StarterNotFree("x"))"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"stock","starter":true,"min_rider_level":1})"}}, "ok"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"stock","starter":true,"feat":{"measure":"climbing_m","goal":5}})"}},
       R"(FeatNotEarnedOnly("x"))"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"legend","price_percent":300,"feat":["climbing_m",5]})"}},
       R"(FeatNotEarnedOnly("x"))"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"legend","min_rider_level":12,"feat":["climbing_m",5]})"}},
       R"(FeatNotEarnedOnly("x"))"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"legend","feat":["streak_days",0]})"}}, R"(FeatGoalZero("x"))"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"pro","price_percent":49})"}},
       R"(PriceOutsideRarity { id: "x", percent: 49 })"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"pro","price_percent":201})"}},
       R"(PriceOutsideRarity { id: "x", percent: 201 })"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"pro","price_percent":50})"}}, "ok"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"pro","price_percent":200})"}}, "ok"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"pro","min_rider_level":2})"}}, R"(RiderLevelBelowRarity("x"))"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"pro","min_rider_level":3})"}}, "ok"},
      // The promise.
      {{{R"("distance_km":90)", R"("distance_km":0)"}}, "PromiseInvalid"},
      {{{R"("distance_km":90)", R"("distance_km":-1.5)"}}, "PromiseInvalid"},
      {{{R"("climbing_m":1020)", R"("climbing_m":-1)"}}, "PromiseInvalid"},
      {{{R"("at_least":100)", R"("at_least":171)"}}, "PromiseInvalid"},
      {{{R"("climbing_m":1020)", R"("climbing_m":0)"}, {R"("at_least":100)", R"("at_least":170)"}}, "ok"},
      // Each resolved item.
      {{{X, R"({"id":"x","slot":"skin","rarity":"club"})"}}, R"(SkinNotStarter("x"))"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"pro","stats":{"speed":1}})"}}, R"(StatsNotEmpty("x"))"},
      {{{X, R"({"id":"x","slot":"jersey","rarity":"pro","stats":{}})"}}, "ok"},
      {{{X, R"({"id":"x","slot":"sleeve","rarity":"pro"})"}}, R"(RetiredSlotOffered("x"))"},
      {{{X, R"({"id":"x","slot":"sleeve","rarity":"pro","retired":true})"}}, "ok"},
      // The shipped-id list.
      {{{R"("id":"x")", R"("id":"z")"}}, R"(ShippedIdMissing("x"))"},
      // Two faults: the earlier check in the order wins.
      {{{R"("pro":{"price":900,"min_rider_level":3},)", ""}, {R"("id":"skin-1")", R"("id":"jersey-red")"}},
       "RarityDefaultMissing(Pro)"},
      {{{X, R"({"id":"x","slot":"skin","rarity":"stock","min_rider_level":51,"stats":{"a":1}})"}},
       R"(RiderLevelOutOfRange { id: "x", level: 51 })"},
      {{{R"("distance_km":90)", R"("distance_km":0)"}, {R"("id":"x")", R"("id":"z")"}}, "PromiseInvalid"},
      {{{X, R"({"id":"x","slot":"sleeve","rarity":"pro","stats":{"a":1}})"}}, R"(StatsNotEmpty("x"))"},
  };
  for (const auto& c : cases) {
    const std::string text = edited(SMALL_ITEMS, c.edits);
    EXPECT_EQ(outcome(text), c.outcome) << text;
  }
}

TEST(ParseItemsFile, ResolvesPricesAndLevels) {
  const struct {
    const char* line;
    std::uint64_t price;
    std::uint8_t level;
  } cases[] = {
      {R"({"id":"x","slot":"jersey","rarity":"pro"})", 900, 3},
      {R"({"id":"x","slot":"jersey","rarity":"pro","price_percent":125})", 1130, 3},
      {R"({"id":"x","slot":"jersey","rarity":"club","price_percent":101})", 250, 1},
      {R"({"id":"x","slot":"jersey","rarity":"grand_tour","price_percent":150,"min_rider_level":10})", 6000, 10},
      {R"({"id":"x","slot":"jersey","rarity":"legend","min_rider_level":15})", 20000, 15},
      {R"({"id":"x","slot":"jersey","rarity":"legend","feat":["distance_km",9000]})", 0, 1},
      {R"({"id":"x","slot":"jersey","rarity":"stock","starter":true,"min_rider_level":1})", 0, 1},
  };
  for (const auto& c : cases) {
    auto parsed = parse_items_file(edited(SMALL_ITEMS, {{X, c.line}}), SMALL_LOCK);
    ASSERT_TRUE(parsed) << parsed.error().debug();
    const ShippedItem& x = parsed->items.back();
    EXPECT_EQ(x.price, c.price) << c.line;
    // Cast to int because an 8-bit value would be printed as a character.
    EXPECT_EQ(int(x.min_rider_level), int(c.level)) << c.line;
  }
  // A price too large to take its percentage stays at the largest.
  const std::string huge_price =
      edited(SMALL_ITEMS, {{R"("price":20000,)", R"("price":18446744073709551615,)"},
                           {X, R"({"id":"x","slot":"jersey","rarity":"legend","price_percent":200})"}});
  auto huge = parse_items_file(huge_price, SMALL_LOCK);
  ASSERT_TRUE(huge) << huge.error().debug();
  // Twice the maximum does not fit in 64 bits, so the result stays at it. The number ends in 5,
  // which also shows that the rounding to tens is not applied here.
  EXPECT_EQ(huge->items.back().price, 18446744073709551615u);
}

TEST(ReadShippedIds, SkipsBlankAndCommentLines) {
  const std::vector<std::string> bare{"jersey-red", "skin-1", "sleeve-red", "helmet-gold", "x"};
  EXPECT_EQ(read_shipped_ids(SMALL_LOCK), bare);
  // Mixes both line endings, spaces and tabs around ids, an indented comment and a last line with
  // no newline. A carriage return kept on an id would make it match no catalogue item.
  const std::string messy = "# ids\r\n\r\n  jersey-red \r\nskin-1\t\n   # indented comment\n\nsleeve-red\r\n"
                            "helmet-gold\n \t \nx";
  EXPECT_EQ(read_shipped_ids(messy), bare);
  EXPECT_EQ(outcome(SMALL_ITEMS, messy), "ok");
  EXPECT_TRUE(read_shipped_ids("").empty());
  EXPECT_TRUE(read_shipped_ids("\n#\n").empty());
  // An id inside a line keeps its inner spaces; a catalogue line missing
  // from the list is no failure.
  EXPECT_EQ(read_shipped_ids(" a b \n"), std::vector<std::string>{"a b"});
  EXPECT_EQ(outcome(SMALL_ITEMS, "jersey-red\nx\n"), "ok");
  // x is found, so the error names the second line; the id is reported whole with its inner space
  // and not as two ids.
  EXPECT_EQ(outcome(SMALL_ITEMS, "x\njersey red\n"), R"(ShippedIdMissing("jersey red"))");
}

TEST(ItemCatalogueError, DebugFormsEscapeTheirText) {
  // The text holds a quote, a backslash and a newline, the three characters whose escapes are
  // checked. The rarity and the number are filler, as this form prints the id alone.
  const ItemCatalogueError quoted{ItemCatalogueError::Kind::DuplicateId, "a\"b\\c\n", Rarity::stock, 0};
  EXPECT_EQ(quoted.debug(), R"(DuplicateId("a\"b\\c\n"))");
  const ItemCatalogueError missing{ItemCatalogueError::Kind::RarityDefaultMissing, "", Rarity::grand_tour, 0};
  EXPECT_EQ(missing.debug(), "RarityDefaultMissing(GrandTour)");
}

// ---------------------------------------------------------------- the built-in texts

std::string repository_file(const char* name) {
  // Binary mode keeps line endings as they are on disk, since the caller compares byte for byte. A
  // file that cannot be opened gives an empty text, so the comparison fails rather than this
  // function.
  std::ifstream in(kestrun::testing::source_dir() / "libs/progression/data" / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pointer leads into the given vector, so the vector must outlive it and stay unchanged; a
// temporary would leave it dangling. An unknown id gives nullptr, which callers check before use.
const ShippedItem* find_item(const std::vector<ShippedItem>& items, std::string_view id) {
  auto found = std::find_if(items.begin(), items.end(), [&](const ShippedItem& item) { return item.id == id; });
  return found == items.end() ? nullptr : &*found;
}

TEST(ShippedCatalogue, HasTheCountsAndDefaults) {
  auto parsed = parse_items_file(shipped_items_text(), shipped_lock_text());
  ASSERT_TRUE(parsed) << parsed.error().debug();
  EXPECT_EQ(parsed->promise, (CollectionPromise{{90, 1020}, {100, 170}}));
  // Stock has no entry because a default for it is an error of its own, RarityDefaultStock.
  EXPECT_EQ(parsed->rarities, (RarityDefaults{{Rarity::club, {250, 1}},
                                              {Rarity::pro, {900, 3}},
                                              {Rarity::grand_tour, {4000, 6}},
                                              {Rarity::legend, {20000, 12}}}));
  const auto& items = parsed->items;
  ASSERT_EQ(items.size(), 98u);
  EXPECT_EQ(load_shipped_catalogue(), items);

  // operator[] starts a missing key at 0, so a rarity or slot appears only when an item has it,
  // and the map comparisons below also catch an unexpected or vanished kind.
  std::map<Rarity, int> by_rarity;
  std::map<Slot, int> by_slot;
  for (const ShippedItem& item : items) {
    ++by_rarity[item.rarity];
    ++by_slot[item.slot];
    // The slot is the id's first word.
    EXPECT_EQ(wire::to_json_text(item.slot), "\"" + item.id.substr(0, item.id.find('-')) + "\"") << item.id;
    EXPECT_TRUE(item.stats.empty()) << item.id;
    // Checks both directions: a sleeve must be retired and no other slot may be.
    EXPECT_EQ(item.retired, item.slot == Slot::sleeve) << item.id;
  }
  // These add up to the 98 items, as do the slot counts below.
  EXPECT_EQ(by_rarity, (std::map<Rarity, int>{
                           {Rarity::stock, 21}, {Rarity::club, 31}, {Rarity::pro, 22}, {Rarity::grand_tour, 14},
                           {Rarity::legend, 10}}));
  EXPECT_EQ(by_slot, (std::map<Slot, int>{{Slot::jersey, 45},
                                          {Slot::sleeve, 8},
                                          {Slot::shorts, 5},
                                          {Slot::sock, 4},
                                          {Slot::shoe, 3},
                                          {Slot::helmet, 6},
                                          {Slot::glasses, 6},
                                          {Slot::skin, 7},
                                          {Slot::frame, 10},
                                          {Slot::bike, 4}}));
  // The three are the sleeves among the starters, which the next test lists by name.
  EXPECT_EQ(std::count_if(items.begin(), items.end(),
                          [](const ShippedItem& item) { return item.retired && item.starter; }),
            3);
}

TEST(ShippedCatalogue, ResolvesTheExceptionsAndStarters) {
  const auto items = load_shipped_catalogue();
  // Prices off the rarity's default are shares of it: 5,000 is 125 percent of grand_tour's 4,000,
  // and 15,000 is 75 percent of legend's 20,000. Rows such as jersey-alpine-blue sit exactly on
  // their defaults. Every row with a feat has price 0 and level 1.
  const struct {
    const char* id;
    Rarity rarity;
    std::uint64_t price;
    std::uint8_t level;
    std::optional<Feat> feat;
  } cases[] = {
      {"jersey-summit-dots", Rarity::grand_tour, 5000, 7, {}},
      {"jersey-mountain-king", Rarity::grand_tour, 6000, 10, {}},
      {"jersey-maglia-nera", Rarity::legend, 15000, 12, {}},
      {"helmet-laurel", Rarity::legend, 20000, 15, {}},
      {"jersey-arc-en-ciel", Rarity::legend, 24000, 20, {}},
      {"jersey-alpine-blue", Rarity::club, 250, 1, {}},
      {"shoe-gold-soles", Rarity::grand_tour, 4000, 6, {}},
      {"frame-dovozudi", Rarity::pro, 900, 3, {}},
      {"jersey-everesting", Rarity::legend, 0, 1, Feat{FeatMeasure::ride_climbing_m, 8849}},
      {"frame-gilded", Rarity::legend, 0, 1, Feat{FeatMeasure::distance_km, 9000}},
      {"glasses-prism", Rarity::legend, 0, 1, Feat{FeatMeasure::climbing_m, 50000}},
      {"jersey-nocturne", Rarity::grand_tour, 0, 1, Feat{FeatMeasure::streak_days, 7}},
      {"jersey-alpha-tester", Rarity::legend, 0, 1, Feat{FeatMeasure::distance_km, 100}},
  };
  for (const auto& c : cases) {
    const ShippedItem* item = find_item(items, c.id);
    ASSERT_NE(item, nullptr) << c.id;
    EXPECT_EQ(item->rarity, c.rarity) << c.id;
    EXPECT_EQ(item->price, c.price) << c.id;
    EXPECT_EQ(int(item->min_rider_level), int(c.level)) << c.id;
    EXPECT_EQ(item->feat, c.feat) << c.id;
    EXPECT_FALSE(item->starter) << c.id;
  }
  // Five is also the number of feat rows above, so the table covers every item with a feat.
  EXPECT_EQ(std::count_if(items.begin(), items.end(), [](const ShippedItem& item) { return item.feat.has_value(); }),
            5);

  // In catalogue order, since whole vectors are compared. The 21 ids equal the number of stock
  // items counted in the test above, so together with the rarity check in the loop, starter and
  // stock are the same set.
  const std::vector<std::string> starters{
      "jersey-dovozudi-red", "sleeve-dovozudi-red", "shorts-plain-black", "sock-plain-white",
      "shoe-plain-white",    "jersey-plain-azzurro", "jersey-plain-noir", "sleeve-plain-azzurro",
      "sleeve-plain-noir",   "helmet-plain-white",  "glasses-smoke",     "skin-tone-1",
      "skin-tone-2",         "skin-tone-3",         "skin-tone-4",       "skin-tone-5",
      "skin-tone-6",         "skin-tone-7",         "frame-navy-black",  "jersey-dovozudi-classic",
      "bike-race"};
  std::vector<std::string> found;
  for (const ShippedItem& item : items) {
    if (!item.starter) continue;
    found.push_back(item.id);
    EXPECT_EQ(item.rarity, Rarity::stock) << item.id;
    EXPECT_EQ(item.price, 0u) << item.id;
    EXPECT_EQ(int(item.min_rider_level), 1) << item.id;
  }
  EXPECT_EQ(found, starters);

  std::vector<std::string> retired;
  for (const ShippedItem& item : items) {
    if (item.retired) retired.push_back(item.id);
  }
  EXPECT_EQ(retired, (std::vector<std::string>{"sleeve-dovozudi-red", "sleeve-white-cuff", "sleeve-plain-azzurro",
                                                "sleeve-plain-noir", "sleeve-plain-verde", "sleeve-plain-rosa",
                                                "sleeve-plain-arancio", "sleeve-plain-indigo"}));
}

TEST(ShippedCatalogue, TheLockListsEveryIdInCatalogueOrder) {
  const std::string_view lock = shipped_lock_text();
  int comments = 0;
  std::size_t at = 0;
  while (at < lock.size() && lock[at] == '#') {
    ++comments;
    at = lock.find('\n', at) + 1;
  }
  EXPECT_EQ(comments, 9);
  const auto ids = read_shipped_ids(lock);
  const auto items = load_shipped_catalogue();
  // The sizes must agree before the loop indexes both lists with one counter.
  ASSERT_EQ(ids.size(), items.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], items[i].id) << i;
  // Item numbers count from 1.
  EXPECT_EQ(ids.at(83 - 1), "jersey-dovozudi-classic");
  EXPECT_EQ(ids.at(3 - 1), "shorts-plain-black");
  EXPECT_EQ(ids.at(92 - 1), "bike-race");

  // The built-in texts must match the data files byte for byte, so a change to one without the
  // other fails here.
  EXPECT_EQ(shipped_items_text(), repository_file("items.json"));
  EXPECT_EQ(lock, repository_file("items.lock"));
}

// The program ends rather than show a broken built-in catalogue.
TEST(LoadCatalogueTextsDeathTest, ABrokenTextEndsTheProgram) {
  // Runs the test binary afresh for the child process instead of only forking, which is the style
  // meant for programs with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string twice =
      edited(SMALL_ITEMS, {{X, R"({"id":"x","slot":"jersey","rarity":"pro"},{"id":"x","slot":"shoe","rarity":"pro"})"}});
  // The call runs in a child process, so the parent goes on to the next check. The text is a
  // regular expression matched against the child's standard error, hence the escaped parentheses.
  EXPECT_DEATH(load_catalogue_texts(twice, SMALL_LOCK),
               "the shipped item catalogue loads, which progression's and the directory's tests prove: "
               "DuplicateId\\(\"x\"\\)");
  // The unbroken fixture loads its five items, so the exit above comes from the duplicate.
  EXPECT_EQ(load_catalogue_texts(SMALL_ITEMS, SMALL_LOCK).size(), 5u);
}

}  // namespace
}  // namespace kestrun::progression
