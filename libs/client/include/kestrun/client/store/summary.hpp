// A ride's figures from its samples: the totals, normalised power, the best
// average powers over six fixed durations and a short power trace. Pure
// functions over the samples in recorded order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrun/wire/record.hpp"

namespace kestrun::client {

// One recorded second of riding.
struct RideSample {
  std::uint32_t t_s = 0;
  std::uint16_t power_w = 0;
  std::uint8_t cadence_rpm = 0;
  double speed_ms = 0.0;
  double distance_m = 0.0;  // ridden
  double route_distance_m = 0.0;
  double elevation_m = 0.0;
  std::optional<std::uint8_t> heart_rate_bpm;

  static constexpr auto json = wire::record(
      "RideSample", wire::field("t_s", &RideSample::t_s), wire::field("power_w", &RideSample::power_w),
      wire::field("cadence_rpm", &RideSample::cadence_rpm), wire::field("speed_ms", &RideSample::speed_ms),
      wire::field("distance_m", &RideSample::distance_m),
      wire::field("route_distance_m", &RideSample::route_distance_m),
      wire::field("elevation_m", &RideSample::elevation_m),
      wire::field("heart_rate_bpm", &RideSample::heart_rate_bpm));

  friend bool operator==(const RideSample&, const RideSample&) = default;
};

struct RideTotals {
  double distance_m = 0.0;
  double elevation_gain_m = 0.0;
  std::uint32_t duration_s = 0;
  std::uint16_t average_power_w = 0;
  std::uint16_t max_power_w = 0;
  std::uint8_t average_cadence_rpm = 0;
  std::optional<std::uint16_t> normalised_power_w;
  std::optional<std::uint8_t> average_heart_rate_bpm;
  std::optional<std::uint8_t> max_heart_rate_bpm;

  // The page's form (RideSummaryView): duration first.
  static constexpr auto json = wire::record(
      "RideSummaryView", wire::field("duration_s", &RideTotals::duration_s),
      wire::field("distance_m", &RideTotals::distance_m),
      wire::field("elevation_gain_m", &RideTotals::elevation_gain_m),
      wire::field("average_power_w", &RideTotals::average_power_w),
      wire::field("max_power_w", &RideTotals::max_power_w),
      wire::field("average_cadence_rpm", &RideTotals::average_cadence_rpm),
      wire::field("normalised_power_w", &RideTotals::normalised_power_w),
      wire::field("average_heart_rate_bpm", &RideTotals::average_heart_rate_bpm),
      wire::field("max_heart_rate_bpm", &RideTotals::max_heart_rate_bpm));

  friend bool operator==(const RideTotals&, const RideTotals&) = default;
};

// The best mean power over a window of `duration_s` seconds.
struct PowerBest {
  std::uint32_t duration_s = 0;
  std::uint32_t start_t_s = 0;
  std::uint16_t power_w = 0;

  friend bool operator==(const PowerBest&, const PowerBest&) = default;
};

// The windows of the power bests, in the order they are listed.
inline constexpr std::array<std::uint32_t, 6> POWER_BEST_DURATIONS_S = {5, 30, 60, 300, 1200, 3600};
inline constexpr std::size_t MAX_POWER_TRACE_POINTS = 60;

// Totals of the samples; with none, every figure is 0 and every optional
// one absent.
RideTotals summarise_ride(std::span<const RideSample> samples);

// Over windows of 30 samples (not seconds); absent below 30 samples.
std::optional<std::uint16_t> normalised_power(std::span<const RideSample> samples);

// Over the per-second series from the first second to the last, seconds
// without a sample at 0 W; a duration longer than the series, or whose
// best is 0 W, is left out.
std::vector<PowerBest> ride_power_bests(std::span<const RideSample> samples);

// ride_power_bests's two ways, which give the same bests: over the dense
// per-second series (used while it is at most four times the samples) and
// over the stored seconds only (for seconds far apart).
std::vector<PowerBest> dense_power_bests(std::span<const RideSample> samples);
std::vector<PowerBest> sparse_power_bests(std::span<const RideSample> samples);

// At most 60 mean powers, one per time slice that holds samples.
std::vector<std::uint16_t> ride_power_trace(std::span<const RideSample> samples);

}  // namespace kestrun::client
