/*
 * Names rarities for debug text and finds the highest of a span, where the enumerators' own order
 * is the ranking and an empty span gives none.
 */
#include "kestrun/progression/rarity.hpp"

#include <algorithm>

namespace kestrun::progression {

std::string_view debug_name(Rarity rarity) {
  switch (rarity) {
    case Rarity::stock: return "Stock";
    case Rarity::club: return "Club";
    case Rarity::pro: return "Pro";
    case Rarity::grand_tour: return "GrandTour";
    case Rarity::legend: return "Legend";
  }
  return "?";
}

std::optional<Rarity> highest_rarity(std::span<const Rarity> rarities) {
  if (rarities.empty()) return std::nullopt;
  return *std::ranges::max_element(rarities);
}

}  // namespace kestrun::progression
