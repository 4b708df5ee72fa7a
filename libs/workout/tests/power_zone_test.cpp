// Zones at the edges of each band, the rounding of the permille, and no FTP.
#include "kestrun/workout/power_zone.hpp"

#include <gtest/gtest.h>

namespace kestrun::workout {
namespace {

TEST(PowerZone, ZonesFollowThePermilleOfFtpRoundedHalfUp) {
  struct Case {
    std::uint16_t power_w;
    std::uint16_t ftp_w;
    std::uint8_t zone;
  };
  const Case cases[] = {
      {0, 250, 0},
      {300, 250, 4},  // 1200 permille
      {303, 250, 5},  // 1212
      {139, 250, 0},  // 556
      {140, 250, 1},  // 560 exactly starts zone 1
      {189, 250, 1},  // 756
      {190, 250, 2},  // 760
      {227, 250, 2},  // 908
      {228, 250, 3},  // 912
      {264, 250, 3},  // 1056
      {265, 250, 4},  // 1060
      {302, 250, 4},  // 1208
      // 559.5 permille rounds up to 560.
      {1119, 2000, 1},
      {1118, 2000, 0},  // 559
      {65535, 1, 5},    // no overflow at the top
      {100, 0, NO_ZONE},
      {0, 0, NO_ZONE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(power_zone(c.power_w, c.ftp_w), c.zone) << c.power_w << " W at FTP " << c.ftp_w;
  }
}

TEST(PowerZone, PermilleBands) {
  EXPECT_EQ(zone_of_permille(0), 0);
  EXPECT_EQ(zone_of_permille(559), 0);
  EXPECT_EQ(zone_of_permille(560), 1);
  EXPECT_EQ(zone_of_permille(1209), 4);
  EXPECT_EQ(zone_of_permille(1210), 5);
  EXPECT_EQ(zone_of_permille(0xFFFFFFFFU), 5);
}

}  // namespace
}  // namespace kestrun::workout
