// Training zones: which of the six power zones a power falls in for an FTP,
// shown for every rider of a ride and for a workout's targets.
#pragma once

#include <cstdint>

namespace kestrun::workout {

// What power_zone answers when there is no FTP to measure against.
inline constexpr std::uint8_t NO_ZONE = 255;

// The zone (0 to 5) of a power in permille of FTP: below 560, 760, 910,
// 1060 and 1210, then 5 from 1210 up.
std::uint8_t zone_of_permille(std::uint32_t permille);

// The zone of `power_w` at `ftp_w`, its permille rounded half up; NO_ZONE
// for an FTP of 0.
std::uint8_t power_zone(std::uint16_t power_w, std::uint16_t ftp_w);

}  // namespace kestrun::workout
