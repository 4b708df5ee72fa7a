/*
 * Turns a power and an FTP into a zone index by rounding their ratio to whole permille and
 * counting the upper bounds it has reached; an FTP of zero gives NO_ZONE.
 */
#include "kestrun/workout/power_zone.hpp"

#include <array>

namespace kestrun::workout {

std::uint8_t zone_of_permille(std::uint32_t permille) {
  constexpr std::array<std::uint32_t, 5> upper = {560, 760, 910, 1060, 1210};
  // A bound belongs to the zone above it: 559 gives 0, 560 gives 1, and 1210 or more gives 5.
  std::uint8_t zone = 0;
  while (zone < upper.size() && permille >= upper[zone]) ++zone;
  return zone;
}

std::uint8_t power_zone(std::uint16_t power_w, std::uint16_t ftp_w) {
  if (ftp_w == 0) return NO_ZONE;
  // 64 bits: 65535 W × 2000 overflows 32.
  const std::uint64_t permille =
      (static_cast<std::uint64_t>(power_w) * 2000 + ftp_w) / (2 * static_cast<std::uint64_t>(ftp_w));
  return zone_of_permille(permille > 0xFFFFFFFFU ? 0xFFFFFFFFU : static_cast<std::uint32_t>(permille));
}

}  // namespace kestrun::workout
