/*
 * Turns the built-in item list and its lock list into checked, priced items, or into an error for
 * the first rule broken. The rarity defaults are checked first, then each line as written; only
 * then are lines resolved against the defaults and the results checked again. Last, the ids in the
 * lock text are looked up among the parsed ones. parse_items_file hands an error back to its
 * caller, while the loaders built on it end the process.
 */
#include "kestrun/progression/catalogue.hpp"

#include <array>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <span>
#include <utility>

#include "kestrun/embedded_file.hpp"
#include "kestrun/wire/display.hpp"

namespace kestrun::progression {

namespace detail {
// items.json and items.lock, carried at build time in that order.
std::span<const EmbeddedFile> item_catalogue_files();
}  // namespace detail

namespace {

using Kind = ItemCatalogueError::Kind;

constexpr std::array<Rarity, 4> PRICED = {Rarity::club, Rarity::pro, Rarity::grand_tour, Rarity::legend};

// The error's rarity is left at stock here, so RarityDefaultMissing, the kind whose rarity is
// printed, is built without this helper.
unexpected<ItemCatalogueError> fail(Kind kind, std::string text = {}, std::uint64_t number = 0) {
  return unexpected(ItemCatalogueError{kind, std::move(text), Rarity::stock, number});
}

bool level_out_of_range(std::uint8_t level) { return level == 0 || level > 50; }

expected<void, ItemCatalogueError> check_rarities(const RarityDefaults& rarities) {
  if (rarities.contains(Rarity::stock)) return fail(Kind::RarityDefaultStock);
  for (Rarity rarity : PRICED) {
    auto found = rarities.find(rarity);
    if (found == rarities.end()) {
      return unexpected(ItemCatalogueError{Kind::RarityDefaultMissing, {}, rarity, 0});
    }
    if (level_out_of_range(found->second.min_rider_level)) {
      return fail(Kind::RiderLevelOutOfRange, std::string(debug_name(rarity)), found->second.min_rider_level);
    }
  }
  // The loop above has proved all four entries present, so at() cannot throw. Prices must rise
  // strictly while levels may tie: with club at 1000 cols and level 5, pro at 1200 and level 5
  // passes, but pro at 1000 fails.
  for (std::size_t i = 1; i < PRICED.size(); ++i) {
    const RarityDefault& lower = rarities.at(PRICED[i - 1]);
    const RarityDefault& higher = rarities.at(PRICED[i]);
    if (higher.price <= lower.price || higher.min_rider_level < lower.min_rider_level) {
      return fail(Kind::RaritiesOutOfOrder);
    }
  }
  return {};
}

// The checks of one line as written, before anything is resolved.
expected<void, ItemCatalogueError> check_line(const ItemLine& line, const RarityDefaults& rarities) {
  if (line.min_rider_level && level_out_of_range(*line.min_rider_level)) {
    return fail(Kind::RiderLevelOutOfRange, line.id, *line.min_rider_level);
  }
  if ((line.rarity == Rarity::stock) != line.starter) return fail(Kind::StockNotStarter, line.id);
  if (line.starter) {
    if (line.price_percent || (line.min_rider_level && *line.min_rider_level != 1)) {
      return fail(Kind::StarterNotFree, line.id);
    }
    if (line.feat) return fail(Kind::FeatNotEarnedOnly, line.id);
  } else if (line.feat) {
    if (line.price_percent || line.min_rider_level) return fail(Kind::FeatNotEarnedOnly, line.id);
    if (line.feat->goal == 0) return fail(Kind::FeatGoalZero, line.id);
  } else if (line.price_percent && (*line.price_percent < 50 || *line.price_percent > 200)) {
    return fail(Kind::PriceOutsideRarity, line.id, *line.price_percent);
  }
  auto rarity = rarities.find(line.rarity);
  // A line can raise its rarity's level but not lower it: with a default of 10, 12 passes and 8
  // fails. Stock has no default entry, hence the test against end().
  if (line.min_rider_level && rarity != rarities.end() && *line.min_rider_level < rarity->second.min_rider_level) {
    return fail(Kind::RiderLevelBelowRarity, line.id);
  }
  return {};
}

bool promise_holds(const CollectionPromise& promise) {
  const RegularWeek& week = promise.regular_week;
  const OwnEverythingWeeks& weeks = promise.own_everything_weeks;
  return std::isfinite(week.distance_km) && week.distance_km > 0 && std::isfinite(week.climbing_m) &&
         week.climbing_m >= 0 && std::isfinite(weeks.at_least) && std::isfinite(weeks.at_most) &&
         weeks.at_least <= weeks.at_most;
}

// The percentage of a price, rounded half up to whole tens; a price too
// large for 64 bits stays at the largest.
std::uint64_t percent_of(std::uint64_t price, std::uint16_t percent) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Dividing first keeps price * percent + 500 from wrapping; the zero test avoids a division by
  // zero.
  if (percent != 0 && price > (max - 500) / percent) return max;
  // Dividing by 1000 takes off the percentage and the last digit at once, and the 500 rounds half
  // up: 55 percent of 100 gives (5500 + 500) / 1000 = 6 tens, so 60.
  const std::uint64_t tens = (percent * price + 500) / 1000;
  return tens > max / 10 ? max : tens * 10;
}

// Fills in what the line leaves out. A line's own level wins over the rarity's default, and a
// percentage scales the default price. Feat and starter items skip the defaults and stay at price
// 0, with level 1 unless the line gives one.
ShippedItem resolve(const ItemLine& line, const RarityDefaults& rarities) {
  ShippedItem item{line.id, line.slot, line.rarity, 0, line.min_rider_level.value_or(1), line.feat,
                   line.starter, line.retired, line.stats};
  auto rarity = rarities.find(line.rarity);
  if (!line.feat && !line.starter && rarity != rarities.end()) {
    item.price = line.price_percent ? percent_of(rarity->second.price, *line.price_percent) : rarity->second.price;
    item.min_rider_level = line.min_rider_level.value_or(rarity->second.min_rider_level);
  }
  return item;
}

expected<void, ItemCatalogueError> check_resolved(const ShippedItem& item) {
  if (item.slot == Slot::skin && (!item.starter || item.price != 0)) return fail(Kind::SkinNotStarter, item.id);
  if (item.starter && (item.price != 0 || item.min_rider_level != 1)) return fail(Kind::StarterNotFree, item.id);
  if (!item.stats.empty()) return fail(Kind::StatsNotEmpty, item.id);
  if (item.slot == Slot::sleeve && !item.retired) return fail(Kind::RetiredSlotOffered, item.id);
  return {};
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Unreadable: return "Unreadable";
    case Kind::RarityDefaultStock: return "RarityDefaultStock";
    case Kind::RarityDefaultMissing: return "RarityDefaultMissing";
    case Kind::RiderLevelOutOfRange: return "RiderLevelOutOfRange";
    case Kind::RaritiesOutOfOrder: return "RaritiesOutOfOrder";
    case Kind::DuplicateId: return "DuplicateId";
    case Kind::StockNotStarter: return "StockNotStarter";
    case Kind::StarterNotFree: return "StarterNotFree";
    case Kind::FeatNotEarnedOnly: return "FeatNotEarnedOnly";
    case Kind::FeatGoalZero: return "FeatGoalZero";
    case Kind::PriceOutsideRarity: return "PriceOutsideRarity";
    case Kind::RiderLevelBelowRarity: return "RiderLevelBelowRarity";
    case Kind::PromiseInvalid: return "PromiseInvalid";
    case Kind::SkinNotStarter: return "SkinNotStarter";
    case Kind::StatsNotEmpty: return "StatsNotEmpty";
    case Kind::RetiredSlotOffered: return "RetiredSlotOffered";
    case Kind::ShippedIdMissing: return "ShippedIdMissing";
  }
  return "?";
}

// The index follows the order of item_catalogue_files, so reordering the embedded files means
// changing both callers below.
std::string_view embedded(std::size_t index) {
  auto files = detail::item_catalogue_files();
  assert(files.size() == 2);
  return files[index].text;
}

}  // namespace

std::string ItemCatalogueError::debug() const {
  const std::string name(kind_name(kind));
  switch (kind) {
    case Kind::RarityDefaultStock:
    case Kind::RaritiesOutOfOrder:
    case Kind::PromiseInvalid: return wire::DebugStruct(name).finish();
    case Kind::RarityDefaultMissing: return name + "(" + std::string(debug_name(rarity)) + ")";
    case Kind::RiderLevelOutOfRange: return wire::DebugStruct(name).field("id", text).field("level", number).finish();
    case Kind::PriceOutsideRarity: return wire::DebugStruct(name).field("id", text).field("percent", number).finish();
    // A new kind lands here and prints its text alone, so one that carries a number or a rarity
    // needs its own case.
    default: return name + "(" + wire::debug_text(text) + ")";
  }
}

// Ids come back trimmed, in file order and with repeats kept. Only a # at the start of a trimmed
// line makes it a comment; further along it stays part of the id. The text " a1 \r\n# old\nb2"
// gives a1 and b2.
std::vector<std::string> read_shipped_ids(std::string_view lock_text) {
  std::vector<std::string> ids;
  constexpr std::string_view blank = " \t\r\n\v\f";
  while (!lock_text.empty()) {
    const std::size_t end = lock_text.find('\n');
    std::string_view line = lock_text.substr(0, end);
    // A last line without a newline leaves end at npos, which must empty the text: npos + 1 wraps
    // to 0 and would read that line again forever.
    lock_text = end == std::string_view::npos ? std::string_view{} : lock_text.substr(end + 1);
    const std::size_t first = line.find_first_not_of(blank);
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(blank) - first + 1);
    if (line.front() != '#') ids.emplace_back(line);
  }
  return ids;
}

expected<ShippedCatalogue, ItemCatalogueError> parse_items_file(std::string_view items_text,
                                                                std::string_view lock_text) {
  auto file = wire::from_json_text<ItemsFile>(items_text);
  if (!file) return fail(Kind::Unreadable, file.error().text());
  if (auto checked = check_rarities(file->rarities); !checked) return unexpected(std::move(checked.error()));

  // The views point into file->items, which must stay alive and unchanged until the lock check at
  // the end has used them.
  std::set<std::string_view> seen;
  for (const ItemLine& line : file->items) {
    if (!seen.insert(line.id).second) return fail(Kind::DuplicateId, line.id);
    // This has to see the line as written: once resolve has filled in the defaults, a written
    // level or price can no longer be told from an inherited one.
    if (auto checked = check_line(line, file->rarities); !checked) return unexpected(std::move(checked.error()));
  }
  if (!promise_holds(file->promise)) return fail(Kind::PromiseInvalid);

  ShippedCatalogue catalogue{file->promise, file->rarities, {}};
  catalogue.items.reserve(file->items.size());
  for (const ItemLine& line : file->items) catalogue.items.push_back(resolve(line, file->rarities));
  for (const ShippedItem& item : catalogue.items) {
    if (auto checked = check_resolved(item); !checked) return unexpected(std::move(checked.error()));
  }

  // An id in the lock must still have a line in the items text, so an item is withdrawn by its
  // retired flag and not by deleting its line. The reverse is not checked: an item that the lock
  // does not list passes.
  for (const std::string& id : read_shipped_ids(lock_text)) {
    if (!seen.contains(id)) return fail(Kind::ShippedIdMissing, id);
  }
  return catalogue;
}

std::string_view shipped_items_text() { return embedded(0); }
std::string_view shipped_lock_text() { return embedded(1); }

std::vector<ShippedItem> load_shipped_catalogue() {
  return load_catalogue_texts(shipped_items_text(), shipped_lock_text());
}

// Does not return when the catalogue fails a check: it prints the error to stderr and aborts. On
// success only the items are kept; the promise and the rarity defaults are dropped.
std::vector<ShippedItem> load_catalogue_texts(std::string_view items_text, std::string_view lock_text) {
  auto catalogue = parse_items_file(items_text, lock_text);
  if (!catalogue) {
    const std::string message =
        "the shipped item catalogue loads, which progression's and the directory's tests prove: " +
        catalogue.error().debug();
    std::fputs(message.c_str(), stderr);
    std::fputc('\n', stderr);
    std::abort();
  }
  return std::move(catalogue->items);
}

}  // namespace kestrun::progression
