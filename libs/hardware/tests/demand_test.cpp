// The trainer demand: its packed form, the throttle by scripts of offers,
// and the demand errors' texts.
#include "kestrun/hardware/demand.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

namespace kestrun::hardware {
namespace {

using namespace std::chrono_literals;

const runtime::Instant t0 = runtime::Instant{} + 1h;

// The kind sits in the lowest bits (0 grade, 1 power, 2 none), the watts start at bit 16 and the
// grade's float bits fill the upper 32. 1.0F is 0x3F800000, hence the expected word.
TEST(TrainerDemand, PacksKindWattsAndGradeFromTheLowBits) {
  EXPECT_EQ(TrainerDemand::none().pack(), 2u);
  EXPECT_EQ(TrainerDemand::of_power(250).pack(), 1u | 250u << 16);
  EXPECT_EQ(TrainerDemand::of_grade(1.0F).pack(), 0x3F80000000000000u);
  // The extremes check that fields do not overlap: 65535 fills all 16 watt bits, and a negative
  // grade sets the topmost bit.
  for (const auto& demand : {TrainerDemand::of_grade(-4.5F), TrainerDemand::of_power(65535), TrainerDemand::none()}) {
    EXPECT_EQ(TrainerDemand::unpack(demand.pack()), demand);
  }
}

// One step of a script: the demand, its time counted from t0, and whether the throttle should let
// it through.
struct Offer {
  TrainerDemand demand;
  runtime::Duration at;
  bool sent;
};

// Each script gets its own throttle, so no last send or hold timer carries over.
void play(const std::vector<Offer>& offers, const char* what) {
  TrainerDemandThrottle throttle;
  for (const auto& offer : offers) {
    auto out = throttle.offer(offer.demand, t0 + offer.at);
    EXPECT_EQ(out.has_value(), offer.sent) << what << " at " << std::chrono::duration_cast<std::chrono::milliseconds>(offer.at).count() << " ms";
    if (out) {
      // Packed forms are compared because a NaN grade is unequal to itself as a float, while its
      // bits match.
      EXPECT_EQ(out->pack(), offer.demand.pack()) << what;
    }
  }
}

TEST(TrainerDemandThrottle, SendsChangesAtMostEvery250MsAndRepeatsAHeldDemandAfter2s) {
  using D = TrainerDemand;
  play({{D::of_grade(1.0F), 0ms, true}, {D::of_grade(1.1F), 300ms, false}, {D::of_grade(1.1F), 2300ms, true}},
       "an unchanged grade is held from 300 ms and sent 2 s later");
  // The throttle does not queue the early 3.0: the caller has to offer it again.
  play({{D::of_grade(1.0F), 0ms, true}, {D::of_grade(3.0F), 100ms, false}, {D::of_grade(3.0F), 260ms, true}},
       "a change within 250 ms waits for a later offer");
  play({{D::of_grade(1.0F), 0ms, true}, {D::of_grade(1.15F), 1000ms, false}, {D::of_grade(1.16F), 1100ms, true}},
       "more than 0.15 points is a change");
  play({{D::of_power(200), 0ms, true}, {D::of_power(202), 500ms, false}, {D::of_power(203), 600ms, true}},
       "more than 2 W is a change");
  // Exactly 250 ms after the last send is already late enough.
  play({{D::of_grade(2.0F), 0ms, true}, {D::of_power(200), 250ms, true}}, "another kind is a change");
  // Comparisons with NaN are false, so the difference never exceeds the limit. The offer is held
  // from 500 ms and goes out at 2500 ms, not a millisecond earlier.
  play({{D::of_grade(2.0F), 0ms, true},
        {D::of_grade(std::numeric_limits<float>::quiet_NaN()), 500ms, false},
        {D::of_grade(std::numeric_limits<float>::quiet_NaN()), 2499ms, false},
        {D::of_grade(std::numeric_limits<float>::quiet_NaN()), 2500ms, true}},
       "a NaN difference is no change");
  // The two seconds run from the first unchanged offer, not from the send: 100 to 2100 ms, then
  // 2200 to 4200 ms.
  play({{D::of_power(200), 0ms, true},
        {D::of_power(200), 100ms, false},
        {D::of_power(200), 2099ms, false},
        {D::of_power(200), 2100ms, true},
        {D::of_power(200), 2200ms, false},
        {D::of_power(200), 4200ms, true}},
       "each send clears the hold timer");
}

TEST(TrainerDemandThrottle, RecordsTheLastSendAndClearsTheHoldTimer) {
  TrainerDemandThrottle throttle;
  EXPECT_FALSE(throttle.last() || throttle.last_sent_at() || throttle.held_since());
  ASSERT_TRUE(throttle.offer(TrainerDemand::of_power(200), t0));
  // One watt more is no change, so this offer is withheld and starts the hold timer.
  EXPECT_FALSE(throttle.offer(TrainerDemand::of_power(201), t0 + 400ms));
  EXPECT_EQ(throttle.held_since(), t0 + 400ms);
  // 20 W more is a change and 500 ms have passed, so it goes out without waiting for the hold to
  // end.
  ASSERT_TRUE(throttle.offer(TrainerDemand::of_power(220), t0 + 500ms));
  EXPECT_EQ(throttle.last(), TrainerDemand::of_power(220));
  EXPECT_EQ(throttle.last_sent_at(), t0 + 500ms);
  EXPECT_FALSE(throttle.held_since());
}

TEST(DemandError, TextsCarryTheCause) {
  EXPECT_EQ(DemandError::not_connected().text(), "trainer is not connected");
  EXPECT_EQ(DemandError::control_point_write("the device has no Fitness Machine Control Point").text(),
            "control point write failed: the device has no Fitness Machine Control Point");
  EXPECT_EQ(DemandError::bluetooth("the device is not connected").text(), "bluetooth error: the device is not connected");
  EXPECT_EQ(DemandError::unsupported().text(), "trainer does not support this kind of demand");
}

}  // namespace
}  // namespace kestrun::hardware
