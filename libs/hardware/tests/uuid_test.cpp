/*
 * Checks that Uuid converts between 16-bit ids and text in both directions, and that parse answers
 * nullopt for malformed strings.
 */
#include "kestrun/hardware/ble/uuid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrun::hardware {
namespace {

TEST(Uuid, SigIdsLieOnTheBluetoothBase) {
  const Uuid hr = Uuid::from_u16(0x180D);
  EXPECT_EQ(hr.text(), "0000180d-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(hr.short_id(), 0x180D);
  EXPECT_EQ(Uuid::parse("180D"), hr);
  EXPECT_EQ(Uuid::parse("0000180D-0000-1000-8000-00805F9B34FB"), hr);
  EXPECT_LT(Uuid::from_u16(0x1818), Uuid::from_u16(0x1826));

  // Its tail is not the Bluetooth base, so short_id gives nullopt even though the leading field,
  // 2, would fit in 16 bits.
  auto vendor = Uuid::parse("00000002-19ca-4651-86e5-fa29dcdd09d1");
  ASSERT_TRUE(vendor);
  EXPECT_EQ(vendor->text(), "00000002-19ca-4651-86e5-fa29dcdd09d1");
  EXPECT_EQ(vendor->short_id(), std::nullopt);
}

TEST(Uuid, TextThatIsNotAUuidIsRefused) {
  // "18Dx" has the accepted length of four and fails on its x; the last entry has the right length
  // but a plus for a hyphen.
  const std::vector<std::string> broken = {
      "", "18", "180", "18Dx", "1800d",
      "0000180d-0000-1000-8000-00805f9b34f",     // short
      "0000180d-0000-1000-8000-00805f9b34fbb",   // long
      "0000180d00000-1000-8000-00805f9b34fb",    // a hyphen missing
      "0000180d-0000-1000-8000-00805f9b34fg",    // not hex
      "0000180d-0000-1000-8000+00805f9b34fb",
  };
  for (const auto& text : broken) EXPECT_EQ(Uuid::parse(text), std::nullopt) << text;
}

}  // namespace
}  // namespace kestrun::hardware
