/*
 * Reads a camera track from JSON and checks that its numbers can be used. load parses the text and
 * then calls validate, which goes from the version and the lens to the layer size, the two
 * keyframe tracks and last the frames, and returns the first fault it meets.
 */
#include "kestrun/footage/camera_track.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace kestrun::footage {

namespace {

using Result = expected<void, FootageError>;

Result fail(FootageError error) { return unexpected(std::move(error)); }
Result lens_fault(const char* why) { return fail(errors::Lens{why}); }

Result check_lens(const PinholeLens& l) {
  // Has to come first: a NaN makes every comparison further down false, so a NaN principal point
  // would pass the test for lying outside the image.
  if (auto finite = check_finite("lens", {l.fx, l.fy, l.cx, l.cy, l.k1, l.k2, l.p1, l.p2}); !finite) return finite;
  if (l.width_px == 0 || l.height_px == 0) return lens_fault("the image size is empty");
  if (!(l.fx > 0) || !(l.fy > 0)) return lens_fault("a focal length must be positive");
  const double width = l.width_px;
  const double height = l.height_px;
  // For an image 1920 pixels wide, fx must lie between 384 and 19200, ends included. fy only has
  // to be positive.
  if (l.fx < 0.2 * width || l.fx > 10 * width) {
    return lens_fault("the focal length is not a camera's for this image width");
  }
  // The edges count as inside, so cx may be 0 or the full width.
  if (l.cx < 0 || l.cx > width || l.cy < 0 || l.cy > height) {
    return lens_fault("the principal point is outside the image");
  }
  return {};
}

Result check_frame(const TrackedFrame& f, std::size_t i, const TrackedFrame* previous) {
  if (auto finite = check_finite("frame", {f.t_s, f.distance_m, f.road_height_m, f.road_centre_offset_m}); !finite) {
    return finite;
  }
  if (auto finite = check_finite("frame position", f.position_m); !finite) return finite;
  if (auto finite = check_finite("frame rotation", f.rotation); !finite) return finite;
  // Width is tested apart from the other numbers so that its error can carry the frame and the
  // value.
  if (!std::isfinite(f.road_width_m) || !(f.road_width_m > 0)) {
    return fail(errors::Width{"frame " + std::to_string(i), f.road_width_m});
  }
  double squares = 0;
  for (double q : f.rotation) squares += q * q;
  const double length = std::sqrt(squares);
  // The rotation must have length 1 to within 0.001: 0.9995 passes, 0.99 does not. A NaN length
  // would pass here, which is why the finite check runs earlier.
  if (std::abs(length - 1) > 0.001) return fail(errors::Rotation{i, length});
  // Null for the first frame, which has nothing to follow. For the others time and distance must
  // both grow, so a frame at which the camera stands still is refused.
  if (previous != nullptr) {
    if (!(f.t_s > previous->t_s)) return fail(errors::TimeNotIncreasing{i, f.t_s, previous->t_s});
    if (!(f.distance_m > previous->distance_m)) {
      return fail(errors::DistanceNotIncreasing{i, f.distance_m, previous->distance_m});
    }
  }
  return {};
}

}  // namespace

expected<CameraTrack, FootageError> CameraTrack::load(std::string_view text) {
  auto track = wire::from_json_text<CameraTrack>(text, wire::Profile::footage);
  if (!track) return unexpected(unreadable(track.error()));
  if (auto ok = validate(*track); !ok) return unexpected(ok.error());
  return std::move(*track);
}

// Writing does not call validate; only load does so here.
void Lens::serialize(const Lens& lens, std::string& out) { wire::append_json_text(out, lens); }
void ViewDirection::serialize(const ViewDirection& view, std::string& out) { wire::append_json_text(out, view); }
void LayerSize::serialize(const LayerSize& size, std::string& out) { wire::append_json_text(out, size); }
void TrackedFrame::serialize(const TrackedFrame& frame, std::string& out) { wire::append_json_text(out, frame); }
void CameraTrack::serialize(const CameraTrack& track, std::string& out) { wire::append_json_text(out, track); }

Result CameraTrack::validate(const CameraTrack& t) {
  if (t.version != current_version) return fail(errors::Version{t.version, current_version});
  if (auto ok = check_lens(std::get<PinholeLens>(t.lens)); !ok) return ok;
  if (t.layer_size.width_px == 0 || t.layer_size.height_px == 0) {
    return fail(errors::LayerSize{t.layer_size.width_px, t.layer_size.height_px});
  }
  // Each track's order first, then its keyframes' values; the track is not
  // held to kept footage.
  if (auto ok = check_increasing_times(t.lighting); !ok) return ok;
  for (std::size_t j = 0; j < t.lighting.size(); ++j) {
    if (auto ok = LightingKeyframe::validate(t.lighting[j], j); !ok) return ok;
  }
  if (auto ok = check_increasing_times(t.draw_range); !ok) return ok;
  for (std::size_t j = 0; j < t.draw_range.size(); ++j) {
    if (auto ok = DrawRangeKeyframe::validate(t.draw_range[j], j); !ok) return ok;
  }
  // Checked before the loop, so a track with no frame or a single one is refused for its count,
  // whatever the frame holds.
  if (t.frames.size() < 2) return fail(errors::TooFewFrames{t.frames.size()});
  for (std::size_t i = 0; i < t.frames.size(); ++i) {
    if (auto ok = check_frame(t.frames[i], i, i > 0 ? &t.frames[i - 1] : nullptr); !ok) return ok;
  }
  return {};
}

}  // namespace kestrun::footage
