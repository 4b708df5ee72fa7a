/*
 * Converts between XP and rider levels 1 to 50; level 5, for example, needs 500 * 5 * 4 = 10,000
 * XP and level 1 none.
 */
#include "kestrun/progression/progress.hpp"

#include <algorithm>

namespace kestrun::progression {

std::uint64_t xp_for_level(std::uint8_t level) {
  const std::uint64_t l = std::clamp<std::uint64_t>(level, 1, 50);
  return 500 * l * (l - 1);
}

std::uint8_t level_for_xp(std::uint64_t xp) {
  std::uint8_t level = 50;
  while (level > 1 && xp < xp_for_level(level)) --level;
  return level;
}

}  // namespace kestrun::progression
