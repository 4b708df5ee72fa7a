// Small-loop removal: a GPS track that wanders off and comes back within a
// few metres after a short excursion has the excursion cut out, unless the
// return reverses the direction of travel (a real turnaround).
#include <algorithm>
#include <cmath>
#include <numbers>

#include "kestrun/sim/route.hpp"

namespace kestrun::sim {
namespace {

constexpr double kLookAheadM = 40.001;
constexpr double kReturnRadiusM = 3.001;
constexpr double kMinExcursionM = 3.999;
constexpr double kArmM = 5.0;
constexpr double kArmGuardM = 1.0;
constexpr double kTurnaroundDeg = 134.999999;
constexpr double kMetresPerDegree = 111194.92664455873;
constexpr double kSmallLoopsEarthRadiusM = 6371000.0;
constexpr double kPi = std::numbers::pi;
// Samples kept at each end of a long segment. A loop leaves within the
// look-ahead of a bend and its heading arms reach a little further, so the
// samples of a straight stretch farther than that from both of its ends
// can neither start, hold nor measure a loop: they are left out, which
// keeps a track of far-apart points from making one sample per metre of
// its whole length.
constexpr std::size_t kEndSamples = 50;

// One sample of the track resampled at about a metre, on a local plane.
struct Sample {
  std::size_t segment = 0;  // the input point that starts the sample's segment
  double fraction = 0.0;
  double distance_m = 0.0;
  double east = 0.0;
  double north = 0.0;
};

struct Plane {
  double east = 0.0;
  double north = 0.0;
};

double straight(const Sample& a, const Sample& b) {
  const double de = b.east - a.east;
  const double dn = b.north - a.north;
  return std::sqrt(de * de + dn * dn);
}

std::vector<Sample> dense_track(std::span<const GpsPoint> track) {
  const double lat0 = track.front().lat;
  const double lon0 = track.front().lon;
  const double east_scale = std::cos(lat0 * kPi / 180.0);
  std::vector<Plane> plane;
  plane.reserve(track.size());
  for (const GpsPoint& p : track) {
    plane.push_back({(p.lon - lon0) * east_scale * kSmallLoopsEarthRadiusM * kPi / 180.0,
                     (p.lat - lat0) * kMetresPerDegree});
  }

  std::vector<Sample> samples;
  double before = 0.0;
  for (std::size_t k = 0; k + 1 < track.size(); ++k) {
    const Plane& a = plane[k];
    const Plane& b = plane[k + 1];
    const double de = b.east - a.east;
    const double dn = b.north - a.north;
    const double len = std::sqrt(de * de + dn * dn);
    // A length that is not finite only comes from positions that are not
    // numbers; it is sampled like a zero-length segment.
    if (len != 0.0 && std::isfinite(len)) {
      const auto n = static_cast<std::size_t>(std::ceil(len));
      for (std::size_t i = 0; i < n; ++i) {
        if (i == kEndSamples && n > 2 * kEndSamples) i = n - kEndSamples;
        const double t = static_cast<double>(i) / static_cast<double>(n);
        samples.push_back({k, t, before + len * t, a.east + t * de, a.north + t * dn});
      }
      before += len;
    } else {
      samples.push_back({k, 0.0, before, a.east, a.north});
    }
  }
  const std::size_t last = track.size() - 1;
  samples.push_back({last, 0.0, before, plane[last].east, plane[last].north});
  return samples;
}

// The first sample at or past `distance`, or the last sample.
std::size_t first_at_or_past(const std::vector<Sample>& samples, double distance) {
  const auto it = std::partition_point(samples.begin(), samples.end(), [distance](const Sample& s) {
    return s.distance_m < distance;
  });
  const auto index = static_cast<std::size_t>(it - samples.begin());
  return std::min(index, samples.size() - 1);
}

bool is_turnaround(const std::vector<Sample>& samples, std::size_t l, std::size_t r) {
  const std::size_t c = first_at_or_past(samples, samples[l].distance_m - kArmM);
  const std::size_t a = first_at_or_past(samples, samples[r].distance_m + kArmM);
  // Arms too short to give a heading: the loop goes.
  if (samples[l].distance_m - samples[c].distance_m < kArmGuardM ||
      samples[a].distance_m - samples[r].distance_m < kArmGuardM) {
    return false;
  }
  const double heading_in =
      std::atan2(samples[l].east - samples[c].east, samples[l].north - samples[c].north);
  const double heading_out =
      std::atan2(samples[a].east - samples[r].east, samples[a].north - samples[r].north);
  double wrapped = std::fmod(heading_out - heading_in + kPi, 2.0 * kPi);
  if (wrapped < 0.0) wrapped += 2.0 * kPi;
  const double turn = std::abs(wrapped - kPi) * 57.29577951308232;
  return !(turn < kTurnaroundDeg);
}

std::vector<std::pair<std::size_t, std::size_t>> find_loops(const std::vector<Sample>& samples) {
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  std::vector<std::size_t> candidates;
  std::size_t l = 0;
  while (l < samples.size()) {
    candidates.clear();
    double maxd = 0.0;
    for (std::size_t q = l + 1;
         q < samples.size() && samples[q].distance_m - samples[l].distance_m <= kLookAheadM; ++q) {
      const double h = straight(samples[l], samples[q]);
      if (h <= kReturnRadiusM && maxd >= kMinExcursionM) candidates.push_back(q);
      if (h > maxd) maxd = h;  // a NaN leaves it as it was
    }
    std::size_t next = l + 1;
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
      if (!is_turnaround(samples, l, *it)) {
        cuts.emplace_back(l, *it);
        next = *it;
        break;
      }
    }
    l = next;
  }
  return cuts;
}

GpsPoint interpolate(std::span<const GpsPoint> track, std::size_t k, double t) {
  const GpsPoint& a = track[k];
  const GpsPoint& b = track[std::min(k + 1, track.size() - 1)];
  return {a.lat + (b.lat - a.lat) * t, a.lon + (b.lon - a.lon) * t,
          a.elevation_m + (b.elevation_m - a.elevation_m) * t};
}

}  // namespace

CleanedTrack remove_small_loops(std::span<const GpsPoint> track) {
  CleanedTrack out;
  if (track.size() <= 2) {
    out.points.assign(track.begin(), track.end());
    return out;
  }
  const std::vector<Sample> samples = dense_track(track);
  const auto loops = find_loops(samples);
  if (loops.empty()) {
    out.points.assign(track.begin(), track.end());
    return out;
  }

  std::size_t u = 0;  // the next input point to copy
  for (const auto& [l, r] : loops) {
    const Sample& leave = samples[l];
    for (std::size_t i = u; i <= leave.segment; ++i) out.points.push_back(track[i]);
    if (leave.fraction > 0.0) out.points.push_back(interpolate(track, leave.segment, leave.fraction));
    out.cuts.push_back({out.points.size() - 1,
                        samples[r].distance_m - samples[l].distance_m - straight(samples[l], samples[r])});
    const Sample& back = samples[r];
    if (back.fraction > 0.0) {
      out.points.push_back(interpolate(track, back.segment, back.fraction));
    } else {
      out.points.push_back(track[back.segment]);
    }
    u = back.segment + 1;
  }
  for (std::size_t i = u; i < track.size(); ++i) out.points.push_back(track[i]);
  return out;
}

}  // namespace kestrun::sim
