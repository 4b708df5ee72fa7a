// Ride totals, normalised power, power bests and the power trace.
#include "kestrun/client/store/summary.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kestrun::client {
namespace {

// Only time and power are set; the other fields keep their defaults, so a sample built here
// carries no heart rate.
RideSample at(std::uint32_t t, std::uint16_t power) {
  RideSample s;
  s.t_s = t;
  s.power_w = power;
  return s;
}

// Times run from 0 to n - 1, one sample a second, so n is both the sample count and the number of
// seconds covered.
std::vector<RideSample> steady(std::size_t n, std::uint16_t power) {
  std::vector<RideSample> samples;
  for (std::size_t i = 0; i < n; ++i) samples.push_back(at(static_cast<std::uint32_t>(i), power));
  return samples;
}

TEST(SummariseRide, NoSamplesGiveZeros) {
  EXPECT_EQ(summarise_ride({}), RideTotals{});
  EXPECT_TRUE(ride_power_bests({}).empty());
  EXPECT_TRUE(ride_power_trace({}).empty());
  EXPECT_EQ(normalised_power({}), std::nullopt);
}

// Second 4 is missing on purpose: the average power divides by the four samples, not by the five
// seconds, which would give 100.
TEST(SummariseRide, TotalsOfARide) {
  std::vector<RideSample> ride(4);
  const std::uint32_t t[] = {1, 2, 3, 5};
  const std::uint16_t power[] = {100, 101, 0, 300};
  const std::uint8_t cadence[] = {90, 91, 0, 0};
  const double elevation[] = {10, 12.5, 11, 11.25};
  // Only samples with a reading enter the heart rate average, here (140 + 141) / 2; counting the
  // missing ones as zero would halve it.
  const std::optional<std::uint8_t> heart[] = {140, std::nullopt, 141, std::nullopt};
  for (std::size_t i = 0; i < 4; ++i) {
    ride[i].t_s = t[i];
    ride[i].power_w = power[i];
    ride[i].cadence_rpm = cadence[i];
    ride[i].distance_m = 7.5 * static_cast<double>(i);
    ride[i].elevation_m = elevation[i];
    ride[i].heart_rate_bpm = heart[i];
  }
  const RideTotals totals = summarise_ride(ride);
  EXPECT_EQ(totals.duration_s, 5U);  // the last sample's time, not a difference
  EXPECT_EQ(totals.distance_m, 22.5);
  // Only the rises add up: 10 to 12.5 gives 2.5 and 11 to 11.25 gives 0.25.
  EXPECT_DOUBLE_EQ(totals.elevation_gain_m, 2.75);  // drops are not subtracted
  EXPECT_EQ(totals.average_power_w, 125);           // 501 / 4 = 125.25
  EXPECT_EQ(totals.max_power_w, 300);
  EXPECT_EQ(totals.average_cadence_rpm, 45);  // 181 / 4 = 45.25, coasting counts
  EXPECT_EQ(totals.average_heart_rate_bpm, 141);  // 140.5 rounds away from zero
  EXPECT_EQ(totals.max_heart_rate_bpm, 141);
  // Four samples are fewer than the thirty that one window needs.
  EXPECT_EQ(totals.normalised_power_w, std::nullopt);

  // Halves round up.
  EXPECT_EQ(summarise_ride(std::vector{at(0, 100), at(1, 101)}).average_power_w, 101);
}

TEST(SummariseRide, OneSample) {
  RideSample s = at(42, 250);
  s.distance_m = 300;
  // A high starting elevation is no gain, since there is no earlier sample to climb from.
  s.elevation_m = 900;
  const RideTotals totals = summarise_ride(std::vector{s});
  EXPECT_EQ(totals.duration_s, 42U);
  EXPECT_EQ(totals.distance_m, 300.0);
  EXPECT_EQ(totals.elevation_gain_m, 0.0);
  EXPECT_EQ(totals.average_power_w, 250);
  EXPECT_EQ(totals.average_heart_rate_bpm, std::nullopt);
  EXPECT_EQ(totals.max_heart_rate_bpm, std::nullopt);
}

TEST(NormalisedPower, NeedsThirtySamples) {
  EXPECT_EQ(normalised_power(steady(29, 200)), std::nullopt);
  EXPECT_EQ(normalised_power(steady(30, 200)), 200);
  EXPECT_EQ(summarise_ride(steady(30, 200)).normalised_power_w, 200);
  // Windows of 0 to 30 hard samples: the fourth-power mean is 203.09.
  std::vector<RideSample> ride = steady(30, 0);
  // The 31 windows average 0, 10, 20 and so on up to 300 W.
  for (std::uint32_t i = 30; i < 60; ++i) ride.push_back(at(i, 300));
  EXPECT_EQ(normalised_power(ride), 203);
  // Windows count samples: a gap in time changes nothing.
  for (std::size_t i = 30; i < ride.size(); ++i) ride[i].t_s += 1000;
  EXPECT_EQ(normalised_power(ride), 203);
}

TEST(PowerBests, ShortRides) {
  EXPECT_TRUE(ride_power_bests(steady(4, 300)).empty());
  // A best reads as duration, start second, watts. Five samples cover seconds 0 to 4, just enough
  // for the 5 s window.
  const std::vector<PowerBest> five = {{5, 0, 300}};
  EXPECT_EQ(ride_power_bests(steady(5, 300)), five);
}

TEST(PowerBests, MissingSecondsCountAsZero) {
  // The window from 0 holds 300 W and four empty seconds, 300 / 5 = 60. The ride covers 11
  // seconds, so no 30 s window fits.
  const std::vector<PowerBest> want = {{5, 0, 60}};
  EXPECT_EQ(ride_power_bests(std::vector{at(0, 300), at(10, 100)}), want);
}

TEST(PowerBests, TheEarliestOfEqualWindowsWins) {
  // Every 5 s window over seconds 3..13 holds exactly one 100 W second.
  const std::vector<PowerBest> want = {{5, 3, 20}};
  EXPECT_EQ(ride_power_bests(std::vector{at(3, 100), at(8, 100), at(13, 100)}), want);
}

TEST(PowerBests, RoundingAndZeroWindows) {
  // A 0.4 W mean rounds to nothing and is left out.
  EXPECT_TRUE(ride_power_bests(std::vector{at(0, 2), at(4, 0)}).empty());
  // Means round half up: 45 W over 30 s is 1.5 W.
  std::vector<RideSample> ride = steady(30, 0);
  ride[0].power_w = 45;
  const auto bests = ride_power_bests(ride);
  ASSERT_EQ(bests.size(), 2U);
  EXPECT_EQ(bests[0], (PowerBest{5, 0, 9}));
  EXPECT_EQ(bests[1], (PowerBest{30, 0, 2}));
}

TEST(PowerBests, TheLaterSampleOfASecondCounts) {
  std::vector<RideSample> ride = steady(5, 0);
  // Appended last but timed at second 0, it replaces the 0 W sample there: 500 / 5 = 100.
  ride.push_back(at(0, 500));
  const std::vector<PowerBest> want = {{5, 0, 100}};
  EXPECT_EQ(ride_power_bests(ride), want);
}

TEST(PowerBests, FarApartSecondsCostNoMemory) {
  // The samples are out of order and span four billion seconds, so a series with one entry per
  // second would take gigabytes. Each best is 300 W spread over its duration, down to 300 / 300 =
  // 1.
  const auto bests = ride_power_bests(std::vector{at(4'000'000'000U, 100), at(0, 300)});
  const std::vector<PowerBest> want = {{5, 0, 60}, {30, 0, 10}, {60, 0, 5}, {300, 0, 1}};
  EXPECT_EQ(bests, want);
}

// The per-second series written out, every window tried.
std::vector<PowerBest> dense_bests(const std::vector<RideSample>& samples) {
  // Reads the first sample, so the ride must not be empty.
  std::uint32_t lo = samples[0].t_s;
  std::uint32_t hi = lo;
  for (const auto& s : samples) {
    lo = std::min(lo, s.t_s);
    hi = std::max(hi, s.t_s);
  }
  std::vector<std::uint64_t> series(hi - lo + 1, 0);
  // Assignment, not addition: a second recorded twice keeps its later sample, and seconds without
  // one stay at zero.
  for (const auto& s : samples) series[s.t_s - lo] = s.power_w;
  std::vector<PowerBest> out;
  for (std::uint32_t d : POWER_BEST_DURATIONS_S) {
    if (d > series.size()) continue;
    std::uint64_t best = 0;
    std::size_t best_at = 0;
    for (std::size_t s = 0; s + d <= series.size(); ++s) {
      std::uint64_t sum = 0;
      for (std::size_t i = s; i < s + d; ++i) sum += series[i];
      // The strict comparison keeps the earliest of equal windows; the first window is taken even
      // when its sum is zero.
      if (s == 0 || sum > best) {
        best = sum;
        best_at = s;
      }
    }
    // Rounds half up in integers: 45 W over 30 s is (90 + 30) / 60 = 2, and 2 W over 5 s is (4 +
    // 5) / 10 = 0, which is dropped.
    const std::uint64_t power = (2 * best + d) / (2 * d);
    if (power > 0) out.push_back({d, lo + static_cast<std::uint32_t>(best_at), static_cast<std::uint16_t>(power)});
  }
  return out;
}

TEST(PowerBests, AgreeWithTheWrittenOutSeries) {
  std::mt19937 random(20240611);
  for (int ride_index = 0; ride_index < 300; ++ride_index) {
    std::vector<RideSample> ride;
    // At least one sample, as dense_bests needs.
    const int n = 1 + static_cast<int>(random() % 120);
    const std::uint32_t start = random() % 50;
    const std::uint32_t spread = 1 + random() % 400;
    for (int i = 0; i < n; ++i) {
      // Times are drawn independently, so rides come unsorted, with gaps and repeated seconds. The
      // extra zeros make coasting common.
      ride.push_back(at(start + random() % spread, static_cast<std::uint16_t>(random() % 4 == 0 ? 0 : random() % 1200)));
    }
    ASSERT_EQ(ride_power_bests(ride), dense_bests(ride)) << "ride " << ride_index;
  }
}

TEST(PowerTrace, Slices) {
  std::vector<RideSample> ten;
  for (std::uint32_t t = 0; t < 10; ++t) ten.push_back(at(t, static_cast<std::uint16_t>(100 + t)));
  EXPECT_EQ(ride_power_trace(ten), (std::vector<std::uint16_t>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));

  std::vector<RideSample> long_ride;
  // Two samples fall in each of the 60 slices; the last averages 118 and 119 to 118.5, which
  // rounds to 119.
  for (std::uint32_t t = 0; t < 120; ++t) long_ride.push_back(at(t, static_cast<std::uint16_t>(t)));
  const auto trace = ride_power_trace(long_ride);
  ASSERT_EQ(trace.size(), 60U);
  EXPECT_EQ(trace[0], 1);  // 0.5 rounds away from zero
  EXPECT_EQ(trace[59], 119);

  // Slices without samples are left out.
  EXPECT_EQ(ride_power_trace(std::vector{at(0, 10), at(1, 20), at(1000, 30)}), (std::vector<std::uint16_t>{15, 30}));
}

}  // namespace
}  // namespace kestrun::client

namespace kestrun::client {
namespace {

// The dense and the sparse way agree, on rides dense and sparse, with gaps,
// a second recorded twice and windows of equal sums.
TEST(PowerBests, TheDenseAndTheSparseWayGiveTheSameBests) {
  std::vector<std::vector<RideSample>> rides;
  std::vector<RideSample> varied;
  std::uint32_t x = 12345;
  for (std::uint32_t t = 0; t < 4000; ++t) {
    // Unsigned arithmetic wraps, so the sequence is the same on every run.
    x = x * 1103515245U + 12345U;
    if (x % 7 == 0) continue;  // a missing second
    RideSample s;
    s.t_s = t;
    // Takes the high bits because the low bits of such a generator repeat after short cycles.
    // Powers lie between 100 and 399 W.
    s.power_w = static_cast<std::uint16_t>(100 + (x >> 16) % 300);
    varied.push_back(s);
  }
  rides.push_back(varied);
  auto twice = varied;
  // The copy has the same power as the original, so the second must count once, not twice.
  twice.insert(twice.begin() + 100, twice[400]);  // out of order, and recorded twice
  rides.push_back(twice);
  // All windows of one duration tie here, so both ways must settle on the same start.
  std::vector<RideSample> flat;
  for (std::uint32_t t = 10; t < 400; ++t) flat.push_back(at(t, 200));
  rides.push_back(flat);
  std::vector<RideSample> apart;
  // With 997 s between samples, a shorter window holds at most one of them.
  for (std::uint32_t t = 0; t < 100'000; t += 997) apart.push_back(at(t, 250));
  rides.push_back(apart);
  // A single second is too short for any window.
  rides.push_back({at(3, 90)});
  for (std::size_t i = 0; i < rides.size(); ++i) {
    EXPECT_EQ(dense_power_bests(rides[i]), sparse_power_bests(rides[i])) << "ride " << i;
    EXPECT_EQ(ride_power_bests(rides[i]), sparse_power_bests(rides[i])) << "ride " << i;
  }
  // Keeps the comparisons above from passing merely because every result is empty.
  EXPECT_FALSE(ride_power_bests(varied).empty());
}

}  // namespace
}  // namespace kestrun::client
