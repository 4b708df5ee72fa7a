// Virtual gearing: shifting within the table, the drive-ratio estimate by
// speed and by revolution data with its resets and bounds, the felt gear
// kept when the estimate lands, and the one-time shift hint.
#include "kestrun/client/ride/core/core_gearing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrun::client {
namespace {

using hardware::Shift;
using hardware::TrainerReading;

TrainerReading speed_reading(double speed_mps, std::uint8_t cadence_rpm) {
  TrainerReading reading;
  reading.speed_mps = speed_mps;
  reading.cadence_rpm = cadence_rpm;
  reading.power_w = 200;
  return reading;
}

// One reading a tick from `first` to `last`, both included.
void feed(GearingState& gearing, std::uint64_t first, std::uint64_t last, const TrainerReading& reading) {
  for (std::uint64_t tick = first; tick <= last; ++tick) gearing.estimate_drive_ratio(tick, reading);
}

// Revolution data: every second (20 ticks) `cranks` crank turns and
// `wheels` wheel turns, each over exactly one second of sensor time.
void feed_revolutions(GearingState& gearing, std::uint64_t seconds, std::uint32_t wheels, std::uint16_t cranks) {
  hardware::WheelRevolutions wheel{0xFFFFFFF0U, 60000};  // near the top, so the counters wrap
  std::uint16_t crank_count = 65530;
  std::uint16_t crank_time = 64000;
  for (std::uint64_t s = 0; s <= seconds; ++s) {
    TrainerReading reading;
    reading.wheel_revolutions = wheel;
    reading.crank_revolutions = crank_count;
    reading.crank_event_time = crank_time;
    reading.cadence_rpm = 60;
    gearing.estimate_drive_ratio(s * 20, reading);
    wheel.cumulative += wheels;
    wheel.last_event_time = static_cast<std::uint16_t>(wheel.last_event_time + 2048);
    crank_count = static_cast<std::uint16_t>(crank_count + cranks);
    crank_time = static_cast<std::uint16_t>(crank_time + 1024);
  }
}

TEST(VirtualGearing, ShiftsStayWithinTheTable) {
  auto gearing = GearingState::start(false);
  gearing.gear = 1;
  gearing.shift(Shift::Easier);
  EXPECT_EQ(gearing.gear, 1);
  gearing.gear = 24;
  gearing.shift(Shift::Harder);
  EXPECT_EQ(gearing.gear, 24);

  auto fresh = GearingState::start(false);
  EXPECT_EQ(fresh.gear, 12);
  for (auto s : {Shift::Harder, Shift::Harder, Shift::Harder, Shift::Easier}) fresh.shift(s);
  EXPECT_EQ(fresh.gear, 14);
  EXPECT_TRUE(fresh.shifted);
  EXPECT_EQ(fresh.hint, GearingState::Hint::Done);

  EXPECT_EQ(gear_ratio(0), 0.75);
  EXPECT_EQ(gear_ratio(25), 5.49);
  EXPECT_EQ(nearest_gear(3.0), 15);
  EXPECT_EQ(nearest_gear(2.4), 12);
  EXPECT_EQ(nearest_gear(0.8), 1);
  EXPECT_EQ(nearest_gear(0.82), 2);
  EXPECT_EQ(nearest_gear(100.0), 24);
}

TEST(VirtualGearing, SpeedSamplesGiveTheRatioAfter300Ticks) {
  auto gearing = GearingState::start(false);
  const auto steady = speed_reading(12.0, 90);  // 12 / 1.5 / 2.096 ≈ 3.817
  feed(gearing, 0, 299, steady);
  EXPECT_FALSE(gearing.estimator.done);
  EXPECT_EQ(gearing.estimate, 2.4);
  feed(gearing, 300, 300, steady);
  EXPECT_TRUE(gearing.estimator.done);
  EXPECT_NEAR(gearing.estimate, 12.0 / 1.5 / 2.096, 1e-12);
  // 2.4 × 3.817 / 2.4 is nearest gear 18 (3.74): the felt gear is kept.
  EXPECT_EQ(gearing.gear, 18);
  EXPECT_TRUE(gearing.estimator.samples.empty());

  // Once finished it never runs again.
  feed(gearing, 301, 700, speed_reading(5.0, 90));
  EXPECT_NEAR(gearing.estimate, 12.0 / 1.5 / 2.096, 1e-12);
}

TEST(VirtualGearing, EstimateMovesTheGearToKeepTheFeel) {
  auto gearing = GearingState::start(false);
  feed(gearing, 0, 300, speed_reading(3.0 * 1.5 * 2.096, 90));
  EXPECT_NEAR(gearing.estimate, 3.0, 1e-9);
  EXPECT_EQ(gearing.gear, 15);

  // An estimate of exactly the fallback keeps the gear.
  auto same = GearingState::start(false);
  feed_revolutions(same, 20, 12, 5);  // 12 / 5 = 2.4
  EXPECT_TRUE(same.estimator.done);
  EXPECT_EQ(same.estimate, 2.4);
  EXPECT_EQ(same.gear, 12);
}

TEST(VirtualGearing, LowCadenceResetsTheCollection) {
  auto gearing = GearingState::start(false);
  const auto steady = speed_reading(12.0, 90);
  feed(gearing, 0, 149, steady);
  feed(gearing, 150, 150, speed_reading(12.0, 45));
  feed(gearing, 151, 450, steady);
  EXPECT_FALSE(gearing.estimator.done) << "the 300 ticks count from the sample after the reset";
  feed(gearing, 451, 451, steady);
  EXPECT_TRUE(gearing.estimator.done);

  // Outside the window at the top too, and when the cranks stop.
  auto fast = GearingState::start(false);
  feed(fast, 0, 400, speed_reading(12.0, 121));
  EXPECT_FALSE(fast.estimator.done);
  EXPECT_TRUE(fast.estimator.samples.empty());
}

TEST(VirtualGearing, RatiosOutsideOneToSixFallBackTo2_4) {
  struct Case {
    std::uint32_t wheels;
    std::uint16_t cranks;
    double estimate;
  };
  const Case cases[] = {
      {6, 1, 6.0},    // the top end is accepted
      {5, 5, 1.0},    // and the bottom end
      {13, 2, 2.4},   // 6.5
      {9, 10, 2.4},   // 0.9
      {12, 5, 2.4},   // exactly the fallback
      {7, 2, 3.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wheels) + " wheel turns per " + std::to_string(c.cranks) + " crank turns");
    auto gearing = GearingState::start(false);
    feed_revolutions(gearing, 20, c.wheels, c.cranks);
    ASSERT_TRUE(gearing.estimator.done);
    EXPECT_EQ(gearing.estimate, c.estimate);
  }

  // Samples whose quartiles disagree give 2.4 as well.
  auto uneven = GearingState::start(false);
  for (std::uint64_t tick = 0; tick <= 300; ++tick) {
    uneven.estimate_drive_ratio(tick, speed_reading(tick % 2 == 0 ? 9.0 : 13.0, 90));
  }
  EXPECT_TRUE(uneven.estimator.done);
  EXPECT_EQ(uneven.estimate, 2.4);
}

TEST(VirtualGearing, RevolutionDataTakeOverForGood) {
  auto gearing = GearingState::start(false);
  feed(gearing, 0, 100, speed_reading(12.0, 90));
  EXPECT_EQ(gearing.estimator.samples.size(), 101U);
  TrainerReading revolutions;
  revolutions.wheel_revolutions = hardware::WheelRevolutions{100, 0};
  revolutions.crank_revolutions = 10;
  revolutions.crank_event_time = 0;
  revolutions.cadence_rpm = 90;
  revolutions.speed_mps = 12.0;
  gearing.estimate_drive_ratio(101, revolutions);
  EXPECT_TRUE(gearing.estimator.revolution_data_seen);
  const auto kept = gearing.estimator.samples.size();
  feed(gearing, 102, 500, speed_reading(12.0, 90));
  EXPECT_EQ(gearing.estimator.samples.size(), kept) << "speed samples are no longer taken";
  EXPECT_FALSE(gearing.estimator.done);
}

TEST(DriveRatio, QuartilesWithinToleranceOfTheMedian) {
  const std::vector<double> close = {2.0, 2.1, 2.2, 2.0, 1.9};
  EXPECT_EQ(DriveRatio::accept(close, 0.1), std::pair(true, 2.0));
  const std::vector<double> spread = {1.0, 2.0, 3.0, 4.0};
  EXPECT_EQ(DriveRatio::accept(spread, 0.1), std::pair(false, 3.0));
  const std::vector<double> one = {4.2};
  EXPECT_EQ(DriveRatio::accept(one, 0.1), std::pair(true, 4.2));
}

TEST(ShiftHint, ShowsOnceForTenSecondsAfterFiveSecondsOfLowCadenceOnAClimb) {
  auto gearing = GearingState::start(false);
  EXPECT_FALSE(gearing.update_hint(false, 40, 7.0F, 0)) << "not before the ride has started";
  std::vector<std::uint64_t> shown;
  for (std::uint64_t tick = 1000; tick < 1500; ++tick) {
    if (gearing.update_hint(true, 40, 7.0F, tick)) shown.push_back(tick);
  }
  ASSERT_EQ(shown.size(), 200U);
  EXPECT_EQ(shown.front(), 1100U);
  EXPECT_EQ(shown.back(), 1299U);
  EXPECT_EQ(gearing.hint, GearingState::Hint::Done);

  // A shift while it shows hides it for the rest of the ride.
  auto shifting = GearingState::start(false);
  for (std::uint64_t tick = 0; tick <= 150; ++tick) shifting.update_hint(true, 40, 7.0F, tick);
  EXPECT_TRUE(shifting.update_hint(true, 40, 7.0F, 151));
  shifting.shift(Shift::Easier);
  EXPECT_FALSE(shifting.update_hint(true, 40, 7.0F, 152));

  // Already done for this rider: never.
  auto done = GearingState::start(true);
  for (std::uint64_t tick = 0; tick <= 400; ++tick) EXPECT_FALSE(done.update_hint(true, 40, 7.0F, tick));
}

TEST(ShiftHint, CadenceStopsTheTimerAndTheGradientOnlyHoldsIt) {
  auto gearing = GearingState::start(false);
  for (std::uint64_t tick = 0; tick < 90; ++tick) gearing.update_hint(true, 40, 7.0F, tick);
  gearing.update_hint(true, 65, 7.0F, 90);  // back to a good cadence: the timer stops
  for (std::uint64_t tick = 91; tick < 191; ++tick) EXPECT_FALSE(gearing.update_hint(true, 40, 7.0F, tick));
  EXPECT_TRUE(gearing.update_hint(true, 40, 7.0F, 191));

  // A flatter stretch does not stop the timer; the hint waits for 6 %.
  auto flat = GearingState::start(false);
  for (std::uint64_t tick = 0; tick <= 300; ++tick) EXPECT_FALSE(flat.update_hint(true, 40, 5.0F, tick));
  EXPECT_TRUE(flat.update_hint(true, 40, 6.0F, 301));

  // Cadence 0 is no pedalling, not low cadence.
  auto resting = GearingState::start(false);
  for (std::uint64_t tick = 0; tick <= 300; ++tick) EXPECT_FALSE(resting.update_hint(true, 0, 9.0F, tick));
}

}  // namespace
}  // namespace kestrun::client
