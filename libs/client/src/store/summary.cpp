/*
 * Computes a ride's figures from its samples: totals, normalised power, best average power per
 * duration, and a short power trace. The functions keep no state and touch no database. Totals and
 * normalised power go by the samples in the order given, while bests and trace place them by their
 * second t_s. For the bests, stored_seconds first brings the samples into ascending order with one
 * per second; the dense or the sparse search then runs on that list and gives the same answer, at
 * a different cost.
 */
#include "kestrun/client/store/summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace kestrun::client {

namespace {

// Counted in samples, not in seconds of t_s.
constexpr std::size_t kNormalisedWindow = 30;

// The mean of `count` values summing to `sum`, halves away from zero.
std::uint64_t rounded_mean(std::uint64_t sum, std::uint64_t count) { return (2 * sum + count) / (2 * count); }

template <class T>
T clamped(std::uint64_t v) {
  // A value too large for T becomes its maximum instead of wrapping: 300 as an 8-bit value gives
  // 255, not 44.
  return static_cast<T>(std::min<std::uint64_t>(v, std::numeric_limits<T>::max()));
}

}  // namespace

RideTotals summarise_ride(std::span<const RideSample> samples) {
  RideTotals totals;
  if (samples.empty()) return totals;
  // Distance and duration are read from the last sample, so the samples must be in order of time.
  const RideSample& last = samples.back();
  totals.distance_m = last.distance_m;
  totals.duration_s = last.t_s;
  std::uint64_t power = 0;
  std::uint64_t cadence = 0;
  std::uint64_t heart = 0;
  std::uint64_t heart_count = 0;
  std::uint8_t heart_max = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const RideSample& s = samples[i];
    if (i > 0) {
      const double rise = s.elevation_m - samples[i - 1].elevation_m;
      // Climbs add up and descents are ignored: heights 10, 12, 11, 14 give 2 + 3 = 5.
      if (rise > 0) totals.elevation_gain_m += rise;
    }
    power += s.power_w;
    cadence += s.cadence_rpm;
    totals.max_power_w = std::max(totals.max_power_w, s.power_w);
    if (s.heart_rate_bpm) {
      heart += *s.heart_rate_bpm;
      ++heart_count;
      heart_max = std::max(heart_max, *s.heart_rate_bpm);
    }
  }
  // rounded_mean divides by its count, which the empty check above keeps from being 0. Powers 2
  // and 3 give (10 + 2) / 4 = 3.
  totals.average_power_w = clamped<std::uint16_t>(rounded_mean(power, samples.size()));
  totals.average_cadence_rpm = clamped<std::uint8_t>(rounded_mean(cadence, samples.size()));
  // Heart rate is averaged over the samples that have one; with none, both fields keep their
  // initial value.
  if (heart_count > 0) {
    totals.average_heart_rate_bpm = clamped<std::uint8_t>(rounded_mean(heart, heart_count));
    totals.max_heart_rate_bpm = heart_max;
  }
  totals.normalised_power_w = normalised_power(samples);
  return totals;
}

// Takes the mean of each run of 30 samples, averages the fourth powers of those means and returns
// the fourth root, which weighs hard stretches more than a plain mean. Fewer than 30 samples give
// no value.
std::optional<std::uint16_t> normalised_power(std::span<const RideSample> samples) {
  const std::size_t n = samples.size();
  if (n < kNormalisedWindow) return std::nullopt;
  std::uint64_t window = 0;
  for (std::size_t i = 0; i < kNormalisedWindow; ++i) window += samples[i].power_w;
  double fourth_powers = 0.0;
  for (std::size_t k = 0;; ++k) {
    const double mean = static_cast<double>(window) / static_cast<double>(kNormalisedWindow);
    fourth_powers += (mean * mean) * (mean * mean);
    // Tested before the window slides, so no sample past the end is read. With 31 samples, k = 0
    // slides once and k = 1 stops, matching the 31 - 30 + 1 = 2 windows below.
    if (k + kNormalisedWindow == n) break;
    window += samples[k + kNormalisedWindow].power_w;
    window -= samples[k].power_w;
  }
  const auto windows = static_cast<double>(n - kNormalisedWindow + 1);
  const double np = std::round(std::pow(fourth_powers / windows, 0.25));
  return static_cast<std::uint16_t>(std::clamp(np, 0.0, 65535.0));
}

namespace {

// One second of the series that holds a sample.
struct Second {
  std::uint32_t t;
  std::uint16_t power;
};

// The seconds that hold a sample, ascending; of one second the sample
// recorded last counts. The rest of the series is 0 W.
std::vector<Second> stored_seconds(std::span<const RideSample> samples) {
  std::vector<Second> seconds;
  seconds.reserve(samples.size());
  bool ascending = true;
  for (const RideSample& s : samples) {
    // Compared before the push, while back() is still the previous sample. An equal second also
    // counts as out of order, so duplicates reach the merge below.
    ascending = ascending && (seconds.empty() || seconds.back().t < s.t_s);
    seconds.push_back({s.t_s, s.power_w});
  }
  // A recorded ride comes in order, one sample a second: nothing to sort.
  if (ascending) return seconds;
  // The sort must be stable: equal seconds keep their recorded order, so the later one overwrites.
  // (5, 100), (3, 50), (5, 120) becomes (3, 50), (5, 120).
  std::stable_sort(seconds.begin(), seconds.end(), [](const Second& a, const Second& b) { return a.t < b.t; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    if (kept > 0 && seconds[kept - 1].t == seconds[i].t) {
      seconds[kept - 1] = seconds[i];
    } else {
      seconds[kept++] = seconds[i];
    }
  }
  seconds.resize(kept);
  return seconds;
}

void keep_best(std::vector<PowerBest>& bests, std::uint32_t d, std::uint64_t best, std::int64_t best_start) {
  // Rounds the mean to the nearest watt: a sum of 603 over 5 s gives 1211 / 10 = 121. A mean below
  // half a watt rounds to 0 and is left out.
  const std::uint64_t power = (2 * best + d) / (2 * static_cast<std::uint64_t>(d));
  if (power == 0) return;
  bests.push_back({d, static_cast<std::uint32_t>(best_start), clamped<std::uint16_t>(power)});
}

// Only the stored seconds are kept, so a ride with far-apart seconds costs
// no memory.
std::vector<PowerBest> sparse_bests(const std::vector<Second>& seconds) {
  std::vector<PowerBest> bests;
  if (seconds.empty()) return bests;
  // prefix[i] is the power of the first i stored seconds, so a difference of two entries is the
  // sum between them.
  std::vector<std::uint64_t> prefix(seconds.size() + 1, 0);
  for (std::size_t i = 0; i < seconds.size(); ++i) prefix[i + 1] = prefix[i] + seconds[i].power;

  const std::int64_t first = seconds.front().t;
  const std::int64_t last = seconds.back().t;
  const std::int64_t length = last - first + 1;

  for (const std::uint32_t d : POWER_BEST_DURATIONS_S) {
    const auto span = static_cast<std::int64_t>(d);
    // A duration longer than the ride has no full window and yields no best.
    if (span > length) continue;
    // The earliest best window starts at the first second or where a
    // sample enters it: only those starts are tried, in ascending order.
    std::size_t from = 0;  // first stored second >= start
    std::size_t to = 0;    // first stored second >= start + d
    auto window_sum = [&](std::int64_t start) {
      while (from < seconds.size() && seconds[from].t < start) ++from;
      while (to < seconds.size() && seconds[to].t < start + span) ++to;
      return prefix[to] - prefix[from];
    };
    std::int64_t best_start = first;
    std::uint64_t best = window_sum(first);
    for (const Second& s : seconds) {
      // The window that ends on this sample: with a sample at 110 and a span of 5 it covers 106 to
      // 110. Starts at or before the first second are skipped, as the first window is already
      // counted.
      const std::int64_t start = static_cast<std::int64_t>(s.t) - span + 1;
      if (start <= first) continue;
      const std::uint64_t sum = window_sum(start);
      // Strictly greater, so the earliest of equal windows stays.
      if (sum > best) {
        best = sum;
        best_start = start;
      }
    }
    keep_best(bests, d, best, best_start);
  }
  return bests;
}

// Prefix sums over every second from the first to the last; each window
// is one subtraction. The earliest of equal windows wins, as above.
std::vector<PowerBest> dense_bests(const std::vector<Second>& seconds) {
  std::vector<PowerBest> bests;
  if (seconds.empty()) return bests;
  const std::uint32_t first = seconds.front().t;
  const std::size_t length = static_cast<std::size_t>(seconds.back().t - first) + 1;
  std::vector<std::uint64_t> prefix(length + 1, 0);
  std::size_t next = 0;
  for (std::size_t i = 0; i < length; ++i) {
    std::uint64_t power = 0;
    // A second without a stored sample adds 0 W, which makes gaps count against the average.
    if (next < seconds.size() && seconds[next].t - first == i) power = seconds[next++].power;
    prefix[i + 1] = prefix[i] + power;
  }
  for (const std::uint32_t d : POWER_BEST_DURATIONS_S) {
    if (d > length) continue;
    std::size_t best_at = 0;
    std::uint64_t best = prefix[d];
    for (std::size_t at = 1; at + d <= length; ++at) {
      const std::uint64_t sum = prefix[at + d] - prefix[at];
      if (sum > best) {
        best = sum;
        best_at = at;
      }
    }
    keep_best(bests, d, best, static_cast<std::int64_t>(first) + static_cast<std::int64_t>(best_at));
  }
  return bests;
}

// The dense series pays off while it is not far longer than the samples.
constexpr std::size_t DENSE_SPAN_PER_SAMPLE = 4;

}  // namespace

std::vector<PowerBest> dense_power_bests(std::span<const RideSample> samples) {
  return dense_bests(stored_seconds(samples));
}
std::vector<PowerBest> sparse_power_bests(std::span<const RideSample> samples) {
  return sparse_bests(stored_seconds(samples));
}

std::vector<PowerBest> ride_power_bests(std::span<const RideSample> samples) {
  const std::vector<Second> seconds = stored_seconds(samples);
  if (seconds.empty()) return {};
  // Worked out in 64 bits, as a ride over the full 32-bit range of seconds would overflow with the
  // + 1.
  const std::uint64_t length = std::uint64_t{seconds.back().t} - seconds.front().t + 1;
  // Ten stored seconds spread over 40 use the dense series; over 41 they use the sparse search.
  if (length <= DENSE_SPAN_PER_SAMPLE * seconds.size()) return dense_bests(seconds);
  return sparse_bests(seconds);
}

// Cuts the time from 0 to the last second into m equal slices and returns the mean power of each
// slice that holds samples.
std::vector<std::uint16_t> ride_power_trace(std::span<const RideSample> samples) {
  std::vector<std::uint16_t> trace;
  if (samples.empty()) return trace;
  const std::uint64_t m = std::min<std::uint64_t>(samples.size(), MAX_POWER_TRACE_POINTS);
  std::uint64_t end = 0;
  for (const RideSample& s : samples) end = std::max<std::uint64_t>(end, s.t_s);
  // One past the last second, so the divisor is never 0 and t_s * m / end stays below m. With m =
  // 4 and end = 8, second 5 falls in slice 20 / 8 = 2.
  end += 1;
  struct Slice {
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
  };
  std::vector<Slice> slices(m);
  for (const RideSample& s : samples) {
    const std::uint64_t index = std::min(m * s.t_s / end, m - 1);
    slices[index].sum += s.power_w;
    ++slices[index].count;
  }
  for (const Slice& slice : slices) {
    // Empty slices are dropped, so the trace can be shorter than m: seconds 0, 1 and 100 fill
    // slices 0, 0 and 2 and give two points.
    if (slice.count > 0) trace.push_back(clamped<std::uint16_t>(rounded_mean(slice.sum, slice.count)));
  }
  return trace;
}

}  // namespace kestrun::client
