// A valid camera track of two frames, as the video tool writes it.
#pragma once

#include <string>

#include "kestrun/footage/camera_track.hpp"

namespace kestrun::client::testing {

inline std::string camera_track_text() {
  footage::CameraTrack t;
  t.lens = footage::PinholeLens{1920, 1080, 1000, 1000, 960, 540, 0, 0, 0, 0};
  t.layer_size = {640, 360};
  t.lighting = {{0, 180, 30, 2.6, 0.5, 5500, 1.4}};
  t.draw_range = {{0, 60, 8}};
  t.frames = {{0, 0, {0, 0, 1.2}, {1, 0, 0, 0}, 0, 0, 3}, {0.5, 4, {4, 0, 1.2}, {1, 0, 0, 0}, 0.1, 0, 3}};
  std::string out;
  footage::CameraTrack::serialize(t, out);
  return out;
}

}  // namespace kestrun::client::testing
