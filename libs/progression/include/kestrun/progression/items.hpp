// The directory's item catalogue and purchase answers, and the kit room's
// views of items, of what they ask and of a purchase.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kestrun/progression/catalogue.hpp"
#include "kestrun/progression/progress.hpp"
#include "kestrun/progression/rarity.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::progression {

// One catalogue entry as the progression logic uses it.
struct CatalogueItem {
  std::string id;
  std::uint64_t price = 0;  // cols
  std::uint8_t min_rider_level = 0;
  bool starter = false;
  bool retired = false;
  std::optional<Rarity> rarity;
  std::optional<Feat> feat;  // earned by the feat, never bought

  // The rarity the kit room shows: an entry without one is stock when it is
  // a starter and club otherwise.
  Rarity shown_rarity() const;

  friend bool operator==(const CatalogueItem&, const CatalogueItem&) = default;
};

// One catalogue entry as the directory sends it. `rarity` and `feat` are
// kept as they came and turned into a rarity and a feat afterwards, so that
// a word this client does not know never fails the catalogue.
struct CatalogueItemWire {
  std::string id;
  std::uint64_t price = 0;
  std::uint8_t min_rider_level = 0;
  bool starter = false;
  bool retired = false;
  std::optional<wire::Value> rarity;
  std::optional<wire::Value> feat;

  static constexpr auto json = wire::record(
      "CatalogueItemWire", wire::field("id", &CatalogueItemWire::id),
      wire::field("price", &CatalogueItemWire::price),
      wire::field("min_rider_level", &CatalogueItemWire::min_rider_level),
      wire::field("starter", &CatalogueItemWire::starter), wire::field("retired", &CatalogueItemWire::retired),
      wire::field("rarity", &CatalogueItemWire::rarity, wire::missing_absent),
      wire::field("feat", &CatalogueItemWire::feat, wire::missing_absent));

  // A rarity that does not read is none; a feat that does not read leaves
  // the entry without one and retired, since it could never be earned.
  CatalogueItem to_catalogue_item() const;

  friend bool operator==(const CatalogueItemWire&, const CatalogueItemWire&) = default;
};

// The directory's catalogue, retired items included.
struct ItemsReply {
  std::vector<CatalogueItemWire> items;

  static constexpr auto json = wire::record("ItemsReply", wire::field("items", &ItemsReply::items));

  // The entries, in the directory's order.
  std::vector<CatalogueItem> catalogue() const;

  friend bool operator==(const ItemsReply&, const ItemsReply&) = default;
};

// The directory's answer to a purchase; also the "bought" outcome.
struct Purchased {
  std::string item_id;
  std::uint64_t cols = 0;          // held after the purchase
  std::vector<std::string> owned;  // every item now owned

  static constexpr auto json =
      wire::record("Purchased", wire::field("item_id", &Purchased::item_id), wire::field("cols", &Purchased::cols),
                   wire::field("owned", &Purchased::owned));

  friend bool operator==(const Purchased&, const Purchased&) = default;
};

// What an item still asks of the rider, tagged by "kind".
struct RiderLevelAsk {
  std::uint8_t level = 0;  // the item's minimum level
  std::uint64_t km = 0;
  double progress = 0.0;

  static constexpr auto json =
      wire::record("ProgressGoalView::RiderLevel", wire::field("level", &RiderLevelAsk::level),
                   wire::field("km", &RiderLevelAsk::km), wire::field("progress", &RiderLevelAsk::progress));

  friend bool operator==(const RiderLevelAsk&, const RiderLevelAsk&) = default;
};

struct ColsShortAsk {
  std::uint64_t cols = 0;        // still missing
  std::uint64_t climbing_m = 0;  // the same number as cols
  double progress = 0.0;

  static constexpr auto json =
      wire::record("ProgressGoalView::ColsShort", wire::field("cols", &ColsShortAsk::cols),
                   wire::field("climbing_m", &ColsShortAsk::climbing_m),
                   wire::field("progress", &ColsShortAsk::progress));

  friend bool operator==(const ColsShortAsk&, const ColsShortAsk&) = default;
};

struct FeatAsk {
  FeatMeasure measure = FeatMeasure::distance_km;
  std::uint64_t goal = 0;
  std::optional<std::uint64_t> have;  // none when the rider has no amount yet
  double progress = 0.0;

  static constexpr auto json = wire::record(
      "ProgressGoalView::Feat", wire::field("measure", &FeatAsk::measure), wire::field("goal", &FeatAsk::goal),
      wire::field("have", &FeatAsk::have), wire::field("progress", &FeatAsk::progress));

  friend bool operator==(const FeatAsk&, const FeatAsk&) = default;
};

struct ProgressGoalView : std::variant<RiderLevelAsk, ColsShortAsk, FeatAsk> {
  using variant::variant;
  using RiderLevel = RiderLevelAsk;
  using ColsShort = ColsShortAsk;
  using Feat = FeatAsk;

  static constexpr auto json =
      wire::internally_tagged("ProgressGoalView", "kind", "rider_level", "cols_short", "feat");
};

// One item as the kit room shows it.
struct CatalogueItemView {
  std::string id;
  Rarity rarity = Rarity::stock;
  std::uint64_t price = 0;
  std::uint8_t min_rider_level = 0;
  std::optional<Feat> feat;
  bool owned = false;
  bool unlocked = false;  // open to purchase
  bool retired = false;
  std::optional<ProgressGoalView> ask;
  bool veiled = false;
  bool is_new = false;  // not yet revealed to the rider

  static constexpr auto json = wire::record(
      "CatalogueItemView", wire::field("id", &CatalogueItemView::id),
      wire::field("rarity", &CatalogueItemView::rarity), wire::field("price", &CatalogueItemView::price),
      wire::field("min_rider_level", &CatalogueItemView::min_rider_level),
      wire::field("feat", &CatalogueItemView::feat), wire::field("owned", &CatalogueItemView::owned),
      wire::field("unlocked", &CatalogueItemView::unlocked), wire::field("retired", &CatalogueItemView::retired),
      wire::field("ask", &CatalogueItemView::ask), wire::field("veiled", &CatalogueItemView::veiled),
      wire::field("new", &CatalogueItemView::is_new));

  friend bool operator==(const CatalogueItemView&, const CatalogueItemView&) = default;
};

// Whether the kit room shows the item as a silhouette: only a legend item
// whose requirement the rider has reached less than a quarter of.
bool item_is_veiled(const CatalogueItem& item, const Progress& progress);

// What still stands between the rider and the item: its feat, a rider
// level, or cols; none when the rider can buy it now.
std::optional<ProgressGoalView> item_ask(const CatalogueItem& item, const Progress& progress);

// One item's standing for this rider; `new` is left false for the caller.
CatalogueItemView catalogue_item_view(const CatalogueItem& item, std::span<const std::string> owned,
                                      const Progress& progress);

// A built-in item's standing when the directory's catalogue or the rider's
// progress could not be had: a starter is owned, and unlocked unless it has
// a feat; nothing asks, veils or is new.
CatalogueItemView shipped_item_view(const ShippedItem& item);

// The built-in catalogue's items, with the sentence for why the directory's
// could not be had.
struct ItemsStarterOnly {
  std::string message;
  std::vector<CatalogueItemView> items;

  static constexpr auto json =
      wire::record("ItemsView::StarterOnly", wire::field("message", &ItemsStarterOnly::message),
                   wire::field("items", &ItemsStarterOnly::items));

  friend bool operator==(const ItemsStarterOnly&, const ItemsStarterOnly&) = default;
};

struct ItemsShown {
  std::uint64_t cols = 0;
  std::uint8_t rider_level = 0;
  std::vector<CatalogueItemView> items;
  std::vector<Rarity> completed_sets;

  static constexpr auto json = wire::record(
      "ItemsView::Shown", wire::field("cols", &ItemsShown::cols), wire::field("rider_level", &ItemsShown::rider_level),
      wire::field("items", &ItemsShown::items), wire::field("completed_sets", &ItemsShown::completed_sets));

  friend bool operator==(const ItemsShown&, const ItemsShown&) = default;
};

// The reply of items_status, tagged by "state".
struct ItemsView : std::variant<ItemsStarterOnly, ItemsShown> {
  using variant::variant;
  using StarterOnly = ItemsStarterOnly;
  using Shown = ItemsShown;

  static constexpr auto json = wire::internally_tagged("ItemsView", "state", "starter_only", "shown");
};

// The directory refused the purchase: its reason word and sentence.
struct PurchaseRefused {
  std::string reason;
  std::string message;

  static constexpr auto json =
      wire::record("PurchaseOutcome::Refused", wire::field("reason", &PurchaseRefused::reason),
                   wire::field("message", &PurchaseRefused::message));

  friend bool operator==(const PurchaseRefused&, const PurchaseRefused&) = default;
};

// Any other failure, with its sentence for the rider.
struct PurchaseFailed {
  std::string message;

  static constexpr auto json =
      wire::record("PurchaseOutcome::Failed", wire::field("message", &PurchaseFailed::message));

  friend bool operator==(const PurchaseFailed&, const PurchaseFailed&) = default;
};

// The reply of purchase_item, tagged by "state"; "bought" carries the keys
// of the directory's Purchased.
struct PurchaseOutcome : std::variant<Purchased, PurchaseRefused, PurchaseFailed> {
  using variant::variant;
  using Bought = Purchased;
  using Refused = PurchaseRefused;
  using Failed = PurchaseFailed;

  static constexpr auto json = wire::internally_tagged("PurchaseOutcome", "state", "bought", "refused", "failed");
};

}  // namespace kestrun::progression
