// The built-in item catalogue: the records of items.json, the list of every
// id it has shipped (items.lock), the checks a catalogue passes and each
// item's resolved price and minimum rider level.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/progression/rarity.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::progression {

// Where an item is worn or shown.
enum class Slot : std::uint8_t { jersey, sleeve, shorts, sock, shoe, helmet, glasses, skin, frame, bike };
constexpr auto json_words(Slot) {
  return wire::words("Slot", "jersey", "sleeve", "shorts", "sock", "shoe", "helmet", "glasses", "skin", "frame",
                     "bike");
}

// The riding week the catalogue is sized for.
struct RegularWeek {
  double distance_km = 0.0;
  double climbing_m = 0.0;

  static constexpr auto json = wire::record("RegularWeek", wire::field("distance_km", &RegularWeek::distance_km),
                                            wire::field("climbing_m", &RegularWeek::climbing_m));

  friend bool operator==(const RegularWeek&, const RegularWeek&) = default;
};

// How many such weeks it should take to own everything.
struct OwnEverythingWeeks {
  double at_least = 0.0;
  double at_most = 0.0;

  static constexpr auto json =
      wire::record("OwnEverythingWeeks", wire::field("at_least", &OwnEverythingWeeks::at_least),
                   wire::field("at_most", &OwnEverythingWeeks::at_most));

  friend bool operator==(const OwnEverythingWeeks&, const OwnEverythingWeeks&) = default;
};

// What the catalogue promises a regular rider; only checked here.
struct CollectionPromise {
  RegularWeek regular_week;
  OwnEverythingWeeks own_everything_weeks;

  static constexpr auto json =
      wire::record("CollectionPromise", wire::field("regular_week", &CollectionPromise::regular_week),
                   wire::field("own_everything_weeks", &CollectionPromise::own_everything_weeks));

  friend bool operator==(const CollectionPromise&, const CollectionPromise&) = default;
};

// A rarity's price and minimum rider level, for items that name neither.
struct RarityDefault {
  std::uint64_t price = 0;  // cols
  std::uint8_t min_rider_level = 0;

  static constexpr auto json = wire::record("RarityDefault", wire::field("price", &RarityDefault::price),
                                            wire::field("min_rider_level", &RarityDefault::min_rider_level));

  friend bool operator==(const RarityDefault&, const RarityDefault&) = default;
};

using RarityDefaults = std::map<Rarity, RarityDefault>;

// One line of the catalogue's items, as written.
struct ItemLine {
  std::string id;
  Slot slot = Slot::jersey;
  Rarity rarity = Rarity::stock;
  std::optional<std::uint16_t> price_percent;  // of the rarity's price
  std::optional<std::uint8_t> min_rider_level;
  std::optional<Feat> feat;  // earned by the feat, never bought
  bool starter = false;      // owned by every rider from the start
  bool retired = false;      // kept for its owners, no longer offered
  std::map<std::string, wire::Value> stats;

  static constexpr auto json = wire::record(
      "ItemLine", wire::field("id", &ItemLine::id), wire::field("slot", &ItemLine::slot),
      wire::field("rarity", &ItemLine::rarity),
      wire::field("price_percent", &ItemLine::price_percent, wire::missing_absent),
      wire::field("min_rider_level", &ItemLine::min_rider_level, wire::missing_absent),
      wire::field("feat", &ItemLine::feat, wire::missing_absent),
      wire::field("starter", &ItemLine::starter, wire::defaulted),
      wire::field("retired", &ItemLine::retired, wire::defaulted),
      wire::field("stats", &ItemLine::stats, wire::defaulted));

  friend bool operator==(const ItemLine&, const ItemLine&) = default;
};

// The text of items.json.
struct ItemsFile {
  CollectionPromise promise;
  RarityDefaults rarities;
  std::vector<ItemLine> items;

  static constexpr auto json =
      wire::record("ItemsFile", wire::field("promise", &ItemsFile::promise),
                   wire::field("rarities", &ItemsFile::rarities), wire::field("items", &ItemsFile::items));

  friend bool operator==(const ItemsFile&, const ItemsFile&) = default;
};

// One catalogue entry with its price and level resolved.
struct ShippedItem {
  std::string id;
  Slot slot = Slot::jersey;
  Rarity rarity = Rarity::stock;
  std::uint64_t price = 0;  // cols
  std::uint8_t min_rider_level = 1;
  std::optional<Feat> feat;
  bool starter = false;
  bool retired = false;
  std::map<std::string, wire::Value> stats;

  friend bool operator==(const ShippedItem&, const ShippedItem&) = default;
};

// A catalogue that passed every check; items in file order.
struct ShippedCatalogue {
  CollectionPromise promise;
  RarityDefaults rarities;
  std::vector<ShippedItem> items;

  friend bool operator==(const ShippedCatalogue&, const ShippedCatalogue&) = default;
};

// The check a catalogue failed first. `text` is the reader's message for
// Unreadable and the item's id otherwise (a rarity's debug name when a
// rarity default's level is out of range); `rarity` is the missing one,
// `number` the level or percent.
struct ItemCatalogueError {
  enum class Kind : std::uint8_t {
    Unreadable,
    RarityDefaultStock,
    RarityDefaultMissing,
    RiderLevelOutOfRange,
    RaritiesOutOfOrder,
    DuplicateId,
    StockNotStarter,
    StarterNotFree,
    FeatNotEarnedOnly,
    FeatGoalZero,
    PriceOutsideRarity,
    RiderLevelBelowRarity,
    PromiseInvalid,
    SkinNotStarter,
    StatsNotEmpty,
    RetiredSlotOffered,
    ShippedIdMissing,
  };
  Kind kind = Kind::Unreadable;
  std::string text;
  Rarity rarity = Rarity::stock;
  std::uint64_t number = 0;

  // `DuplicateId("x")`, `PriceOutsideRarity { id: "x", percent: 49 }`,
  // `RarityDefaultMissing(Pro)`, `PromiseInvalid`.
  std::string debug() const;

  friend bool operator==(const ItemCatalogueError&, const ItemCatalogueError&) = default;
};

// The ids of an items.lock text in order: lines split at line feeds (a
// carriage return before one dropped), trimmed, empty and "#" lines skipped.
// An item's number is its 1-based place in this list.
std::vector<std::string> read_shipped_ids(std::string_view lock_text);

// Reads and checks a catalogue text against its shipped-id list; the first
// failing check wins. Pure: no files, no logging.
expected<ShippedCatalogue, ItemCatalogueError> parse_items_file(std::string_view items_text,
                                                                std::string_view lock_text);

// The program's own items.json and items.lock, as built in.
std::string_view shipped_items_text();
std::string_view shipped_lock_text();

// The built-in catalogue's items, parsed anew on every call. It always
// loads (the tests prove it); if it did not, the program ends.
std::vector<ShippedItem> load_shipped_catalogue();

// What load_shipped_catalogue does with the built-in texts, for any texts.
std::vector<ShippedItem> load_catalogue_texts(std::string_view items_text, std::string_view lock_text);

}  // namespace kestrun::progression
