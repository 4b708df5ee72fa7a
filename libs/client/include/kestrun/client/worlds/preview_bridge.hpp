// The route editor's preview rider: its playback state, the arithmetic of a
// seek and of a tick, and the ride-shaped snapshot the page draws it from.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrun/footage_bake/route_status.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

using footage_bake::PreviewPoint;

// Owned by one playback thread; distances increase along the profile.
struct PreviewPlayback {
  std::vector<PreviewPoint> profile;
  double distance = 0;  // metres along the route
  double speed = 0;     // metres per second
  double t = 0;         // seconds of playback

  // The distance of the last point; 0 without points.
  double route_end() const;
};

// Moves the rider to x clamped to the route; a non-finite x does nothing.
// At the end the rider stands still. The time is left alone.
void seek_playback(PreviewPlayback& state, double x);
// One tick of dt seconds at kmh; a speed that is not finite and above 0
// stands still. The rider stops at the end.
void advance_playback(PreviewPlayback& state, double dt, double kmh);

// One rider object; its gradient is the profile's at the playback distance.
wire::Value bridge_rider_json(const PreviewPlayback& state, std::uint64_t n, double distance, double speed);
// The ride's snapshot payload for the preview, keys in byte order; with
// `check`, riders 2 to 4 stand 20, 40 and 60 m ahead while within the route.
wire::Value bridge_snapshot(const PreviewPlayback& state, bool check);

}  // namespace kestrun::client
