#include "kestrun/progression/items.hpp"

namespace kestrun::progression {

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
      item.retired = true;
    }
  }
  return item;
}

std::vector<CatalogueItem> ItemsReply::catalogue() const {
  std::vector<CatalogueItem> entries;
  entries.reserve(items.size());
  for (const auto& item : items) entries.push_back(item.to_catalogue_item());
  return entries;
}

}  // namespace kestrun::progression
