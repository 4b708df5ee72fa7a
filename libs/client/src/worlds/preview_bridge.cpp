/*
 * Moves a preview ride along a route profile and renders it as a JSON snapshot. seek_playback and
 * advance_playback change a PreviewPlayback in place, while bridge_snapshot only reads it and
 * builds its riders through bridge_rider_json. The profile must be sorted by distance, because its
 * last point is taken as the route's end and the gradient is found by binary search.
 */
#include "kestrun/client/worlds/preview_bridge.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace kestrun::client {

namespace {

// Non-finite numbers have no JSON form: they are written as null.
wire::Value number(double x) { return std::isfinite(x) ? wire::Value(x) : wire::Value(nullptr); }

// Slope in percent of the segment around `distance`: between 0 m at height 10 and 100 m at height
// 15, a distance of 50 gives 5 * 100 / 100 = 5. Before the first point the first segment counts,
// past the last point the last one; with fewer than two points the result is 0.
double gradient_at(const std::vector<PreviewPoint>& profile, double distance) {
  const std::size_t k = profile.size();
  const auto past = std::upper_bound(profile.begin(), profile.end(), distance,
                                     [](double d, const PreviewPoint& p) { return d < p.distance_m; });
  const auto h = static_cast<std::size_t>(past - profile.begin());
  const std::size_t i = h == 0 ? 1 : std::min(h, std::max<std::size_t>(k, 2) - 1);
  if (i >= k) return 0;
  const PreviewPoint& a = profile[i - 1];
  const PreviewPoint& b = profile[i];
  // Written as a negation so that a NaN distance also ends here, along with two points at the same
  // distance, which would divide by zero.
  if (!(b.distance_m > a.distance_m)) return 0;
  return (b.elevation_m - a.elevation_m) * 100 / (b.distance_m - a.distance_m);
}

}  // namespace

double PreviewPlayback::route_end() const { return profile.empty() ? 0 : profile.back().distance_m; }

void seek_playback(PreviewPlayback& state, double x) {
  if (!std::isfinite(x)) return;
  const double end = state.route_end();
  // std::clamp needs its upper bound not to be below the lower one, hence the inner max.
  state.distance = std::clamp(x, 0.0, std::max(end, 0.0));
  if (state.distance >= end) state.speed = 0;
}

void advance_playback(PreviewPlayback& state, double dt, double kmh) {
  state.t += dt;
  // Kilometres per hour to metres per second: 36 becomes 10. Zero, negative and non-finite speeds
  // stand still, though `t` still moves on.
  const double v = std::isfinite(kmh) && kmh > 0 ? kmh / 3.6 : 0;
  const double end = state.route_end();
  state.distance = std::min(state.distance + dt * v, end);
  state.speed = end <= state.distance ? 0 : v;
}

wire::Value bridge_rider_json(const PreviewPlayback& state, std::uint64_t n, double distance, double speed) {
  wire::Value rider = wire::Value::object();
  rider.insert("cadence_rpm", wire::Value(0));
  rider.insert("distance_m", number(distance));
  rider.insert("gradient", number(gradient_at(state.profile, state.distance)));
  rider.insert("id", wire::Value(n));
  rider.insert("offset", wire::Value(0.35));
  rider.insert("power_w", wire::Value(0));
  rider.insert("speed_ms", number(speed));
  return rider;
}

wire::Value bridge_snapshot(const PreviewPlayback& state, bool check) {
  wire::Value riders = wire::Value::array();
  riders.push_back(bridge_rider_json(state, 1, state.distance, state.speed));
  if (check) {
    constexpr std::array<double, 3> ahead{20, 40, 60};
    const double end = state.route_end();
    // The extra riders get ids 2, 3 and 4, and one past the end is left out: at 950 m of a 1000 m
    // route, those at 970 and 990 are added and the one at 1010 is not.
    for (std::size_t i = 0; i < ahead.size(); ++i) {
      const double at = state.distance + ahead[i];
      if (at <= end) riders.push_back(bridge_rider_json(state, i + 2, at, 0));
    }
  }
  wire::Value snapshot = wire::Value::object();
  snapshot.insert("average_power_w", wire::Value(nullptr));
  snapshot.insert("distance_ridden_m", number(state.distance));
  snapshot.insert("draft_cut", wire::Value(nullptr));
  snapshot.insert("draft_saved_w", wire::Value(nullptr));
  snapshot.insert("riders", std::move(riders));
  snapshot.insert("self_id", wire::Value(1));
  snapshot.insert("t", number(state.t));
  return snapshot;
}

}  // namespace kestrun::client
