#include "kestrun/progression/rarity.hpp"

#include <algorithm>

namespace kestrun::progression {

std::optional<Rarity> highest_rarity(std::span<const Rarity> rarities) {
  if (rarities.empty()) return std::nullopt;
  return *std::ranges::max_element(rarities);
}

}  // namespace kestrun::progression
