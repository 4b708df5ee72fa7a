// Rides that an earlier run left unfinished (a crash, a power cut): at the
// next start each is finished from the samples kept while it ran, or
// removed when none were kept.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kestrun/client/store/store.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/workout/summary.hpp"

namespace kestrun::client {

// One ride finished from its kept samples.
struct CutShortRide {
  std::int64_t ride_id = 0;
  std::int64_t started_at_unix_s = 0;
  std::uint32_t riding_s = 0;  // the duration of its summary

  friend bool operator==(const CutShortRide&, const CutShortRide&) = default;
};

// The blocks of a workout plan that the samples reached, laid end to end
// from the ride's first second: a time block by its planned length, a
// distance block until the ride's distance covers it. Targets are the
// plan's fractions of `ftp_w`; the counts and averages are over the
// samples inside each block.
std::vector<RideBlock> blocks_from_samples(std::span<const workout::WorkoutBlockView> plan, std::uint16_t ftp_w,
                                           std::span<const RideSample> samples);

// "a ride cut short on 2026-12-18 00:55 UTC was kept with 92 s of riding"
std::string cut_short_line(const CutShortRide& ride);

// Finishes every unfinished ride that has samples (summary, bests and the
// blocks its workout plan gives, in one transaction) and deletes those
// without. Run at start-up, before any ride of this run is entered. A ride
// that cannot be finished is logged and left as it is.
expected<std::vector<CutShortRide>, StoreError> finish_cut_short_rides(RideDatabase& db);

}  // namespace kestrun::client
