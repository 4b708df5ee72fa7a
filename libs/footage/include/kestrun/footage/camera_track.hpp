// The camera track: the solved camera path of a filmed route, as the video
// tool writes it beside the route (`<name>.camera.json`, a package's
// `camera.json`). It is read from text and checked, never written to disk;
// the page gets it as compact text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/error.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::footage {

// A pinhole camera with two radial and two tangential distortion terms, as
// in OpenCV's model; the numbers refer to a picture of width_px x height_px.
struct PinholeLens {
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  double fx = 0;
  double fy = 0;
  double cx = 0;
  double cy = 0;
  double k1 = 0;
  double k2 = 0;
  double p1 = 0;
  double p2 = 0;
  friend bool operator==(const PinholeLens&, const PinholeLens&) = default;
  using S = PinholeLens;
  static constexpr auto json = wire::record("PinholeLens",                      //
                                            wire::field("width_px", &S::width_px),  //
                                            wire::field("height_px", &S::height_px),
                                            wire::field("fx", &S::fx),  //
                                            wire::field("fy", &S::fy),  //
                                            wire::field("cx", &S::cx),  //
                                            wire::field("cy", &S::cy),  //
                                            wire::field("k1", &S::k1),  //
                                            wire::field("k2", &S::k2),  //
                                            wire::field("p1", &S::p1),  //
                                            wire::field("p2", &S::p2));
};

struct Lens : std::variant<PinholeLens> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("Lens", "kind", "pinhole");
  static void serialize(const Lens& lens, std::string& out);
};

// The view kind "fixed" carries nothing.
struct FixedView {
  friend bool operator==(const FixedView&, const FixedView&) = default;
};
struct ViewDirection : std::variant<FixedView> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("ViewDirection", "kind", "fixed");
  static void serialize(const ViewDirection& view, std::string& out);
};

// The pixel size of the route's layer pictures.
struct LayerSize {
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  friend bool operator==(const LayerSize&, const LayerSize&) = default;
  static constexpr auto json = wire::record("LayerSize",                              //
                                            wire::field("width_px", &LayerSize::width_px),  //
                                            wire::field("height_px", &LayerSize::height_px));
  static void serialize(const LayerSize& size, std::string& out);
};

// The camera at one tracked frame; t_s is the route video's time (footage
// time with the cut stretches left out).
struct TrackedFrame {
  double t_s = 0;
  double distance_m = 0;
  std::array<double, 3> position_m{};
  std::array<double, 4> rotation{};
  double road_height_m = 0;
  double road_centre_offset_m = 0;
  double road_width_m = 0;
  friend bool operator==(const TrackedFrame&, const TrackedFrame&) = default;
  using S = TrackedFrame;
  static constexpr auto json = wire::record("TrackedFrame",                         //
                                            wire::field("t_s", &S::t_s),            //
                                            wire::field("distance_m", &S::distance_m),  //
                                            wire::field("position_m", &S::position_m),  //
                                            wire::field("rotation", &S::rotation),      //
                                            wire::field("road_height_m", &S::road_height_m),
                                            wire::field("road_centre_offset_m", &S::road_centre_offset_m),
                                            wire::field("road_width_m", &S::road_width_m));
  // A value that is not finite is written as null, inside the arrays too.
  static void serialize(const TrackedFrame& frame, std::string& out);
};

struct CameraTrack {
  static constexpr std::uint32_t current_version = 4;

  std::uint32_t version = current_version;
  Lens lens;
  LayerSize layer_size;
  ViewDirection view;
  std::vector<LightingKeyframe> lighting;
  std::vector<DrawRangeKeyframe> draw_range;
  std::vector<TrackedFrame> frames;
  friend bool operator==(const CameraTrack&, const CameraTrack&) = default;
  using S = CameraTrack;
  static constexpr auto json = wire::record("CameraTrack",                      //
                                            wire::field("version", &S::version),  //
                                            wire::field("lens", &S::lens),        //
                                            wire::field("layer_size", &S::layer_size),
                                            wire::field("view", &S::view),  //
                                            wire::field("lighting", &S::lighting),
                                            wire::field("draw_range", &S::draw_range),
                                            wire::field("frames", &S::frames));

  // The document's text read whole (a reading complaint as Unreadable with
  // its position), then validate.
  static expected<CameraTrack, FootageError> load(std::string_view text);
  // The first failed check, in the track's fixed order.
  static expected<void, FootageError> validate(const CameraTrack& track);
  // The compact text the filmed-route payloads carry.
  static void serialize(const CameraTrack& track, std::string& out);
};

}  // namespace kestrun::footage
