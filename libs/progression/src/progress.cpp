#include "kestrun/progression/progress.hpp"

#include <algorithm>

namespace kestrun::progression {

std::uint64_t xp_for_level(std::uint8_t level) {
  const std::uint64_t l = std::clamp<std::uint64_t>(level, 1, 50);
  return 500 * l * (l - 1);
}

}  // namespace kestrun::progression
