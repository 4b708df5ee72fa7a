/*
 * Turns catalogue entries, read from the wire or shipped with the program, into the views a kit
 * list shows. ItemsReply::catalogue runs each wire item through to_catalogue_item, and
 * catalogue_item_view then weighs an entry against the rider's owned ids and Progress, taking the
 * ask from item_ask and the veil from item_is_veiled. shipped_item_view needs no progress and
 * counts a starter as owned. The functions keep no state, so each result depends on the arguments
 * alone.
 */
#include "kestrun/progression/items.hpp"

#include <algorithm>
#include <limits>

namespace kestrun::progression {

namespace {

// A product too large for 64 bits stays at the largest value, so it is
// never below a goal.
std::uint64_t four_times(std::uint64_t v) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return v > max / 4 ? max : 4 * v;
}

// The rider's amount for the measure, when the progress lists one.
std::optional<std::uint64_t> amount_for(const Progress& progress, FeatMeasure measure) {
  // The words are indexed by the enumerator's number, so their order must follow the enum's.
  const auto& words = json_words(FeatMeasure{}).words;
  auto found = progress.feat_progress.find(std::string(words[static_cast<std::size_t>(measure)]));
  if (found == progress.feat_progress.end()) return std::nullopt;
  return found->second;
}

// A whole of zero counts as reached, which also avoids dividing by zero; amounts past the whole
// stop at 1.0.
double fraction(std::uint64_t have, std::uint64_t whole) {
  if (whole == 0) return 1.0;
  return std::min(1.0, static_cast<double>(have) / static_cast<double>(whole));
}

}  // namespace

Rarity CatalogueItem::shown_rarity() const {
  if (rarity) return *rarity;
  return starter ? Rarity::stock : Rarity::club;
}

CatalogueItem CatalogueItemWire::to_catalogue_item() const {
  CatalogueItem item{id, price, min_rider_level, starter, retired, std::nullopt, std::nullopt};
  if (rarity && !rarity->is_null()) {
    if (auto read = wire::from_value<Rarity>(*rarity)) item.rarity = *read;
  }
  if (feat && !feat->is_null()) {
    if (auto read = wire::from_value<Feat>(*feat)) {
      item.feat = *read;
    } else {
      // Without this, an item whose feat could not be read would look like one sold for its price.
      item.retired = true;
    }
  }
  return item;
}

bool item_is_veiled(const CatalogueItem& item, const Progress& progress) {
  // An entry without a rarity differs from legend too, so it is never veiled.
  if (item.rarity != Rarity::legend) return false;
  if (item.feat) return four_times(amount_for(progress, item.feat->measure).value_or(0)) < item.feat->goal;
  return four_times(progress.xp) < xp_for_level(item.min_rider_level);
}

std::optional<ProgressGoalView> item_ask(const CatalogueItem& item, const Progress& progress) {
  if (item.feat) {
    const auto have = amount_for(progress, item.feat->measure);
    return ProgressGoalView(
        FeatAsk{item.feat->measure, item.feat->goal, have, fraction(have.value_or(0), item.feat->goal)});
  }
  if (item.min_rider_level > progress.rider_level) {
    const std::uint64_t need = xp_for_level(item.min_rider_level);
    // XP can already exceed the need while the level lags, and an unsigned subtraction would then
    // wrap.
    const std::uint64_t short_of = need > progress.xp ? need - progress.xp : 0;
    // Twenty XP make one km, rounded up: 1,010 short gives 1,029 / 20 = 51.
    return ProgressGoalView(RiderLevelAsk{item.min_rider_level, (short_of + 19) / 20, fraction(progress.xp, need)});
  }
  if (item.price > progress.cols) {
    const std::uint64_t missing = item.price - progress.cols;
    return ProgressGoalView(ColsShortAsk{missing, missing, fraction(progress.cols, item.price)});
  }
  return std::nullopt;
}

CatalogueItemView catalogue_item_view(const CatalogueItem& item, std::span<const std::string> owned,
                                      const Progress& progress) {
  CatalogueItemView view;
  view.id = item.id;
  view.rarity = item.shown_rarity();
  view.price = item.price;
  view.min_rider_level = item.min_rider_level;
  view.feat = item.feat;
  view.owned = std::find(owned.begin(), owned.end(), item.id) != owned.end();
  // Unlocked ignores ownership and price; a feat keeps it false even once reached.
  view.unlocked = progress.rider_level >= item.min_rider_level && !item.feat;
  if (view.owned || item.retired) {
    view.retired = item.retired;
  } else {
    view.ask = item_ask(item, progress);
    view.veiled = item_is_veiled(item, progress);
  }
  return view;
}

CatalogueItemView shipped_item_view(const ShippedItem& item) {
  CatalogueItemView view;
  view.id = item.id;
  view.rarity = item.rarity;
  view.price = item.price;
  view.min_rider_level = item.min_rider_level;
  view.feat = item.feat;
  view.owned = item.starter;
  view.unlocked = item.starter && !item.feat;
  view.retired = item.retired;
  return view;
}

std::vector<CatalogueItem> ItemsReply::catalogue() const {
  std::vector<CatalogueItem> entries;
  entries.reserve(items.size());
  for (const auto& item : items) entries.push_back(item.to_catalogue_item());
  return entries;
}

}  // namespace kestrun::progression
