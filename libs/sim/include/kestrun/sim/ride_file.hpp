// Ride files: the JSON description of a route's riding line (points with
// road width, gaps, width stretches, named climbs and sprints, and the
// road's curvature), as the world and footage bakes write them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::sim {

struct RideProfilePoint {
  double distance_m = 0.0;
  double elevation_m = 0.0;
  double lat = 0.0;
  double lon = 0.0;
  double width_m = 0.0;
  std::optional<std::uint8_t> lanes;

  static constexpr auto json = wire::record(
      "RideProfilePoint", wire::field("distance_m", &RideProfilePoint::distance_m),
      wire::field("elevation_m", &RideProfilePoint::elevation_m),
      wire::field("lat", &RideProfilePoint::lat), wire::field("lon", &RideProfilePoint::lon),
      wire::field("width_m", &RideProfilePoint::width_m),
      wire::field("lanes", &RideProfilePoint::lanes));

  friend bool operator==(const RideProfilePoint&, const RideProfilePoint&) = default;
};

// A stretch of the route given by its distances.
struct RideGap {
  double from_m = 0.0;
  double to_m = 0.0;

  static constexpr auto json = wire::record("RideGap", wire::field("from_m", &RideGap::from_m),
                                            wire::field("to_m", &RideGap::to_m));

  friend bool operator==(const RideGap&, const RideGap&) = default;
};

// A stretch with its own road width, tapering to `width_end_m` when given.
struct RideWidth {
  double from_m = 0.0;
  double to_m = 0.0;
  double width_m = 0.0;
  std::optional<std::uint8_t> lanes;
  std::optional<double> width_end_m;

  static constexpr auto json = wire::record(
      "RideWidth", wire::field("from_m", &RideWidth::from_m), wire::field("to_m", &RideWidth::to_m),
      wire::field("width_m", &RideWidth::width_m), wire::field("lanes", &RideWidth::lanes),
      wire::field("width_end_m", &RideWidth::width_end_m));

  friend bool operator==(const RideWidth&, const RideWidth&) = default;
};

enum class SegmentKind : std::uint8_t { Climb, Sprint };
constexpr auto json_words(SegmentKind) { return wire::words("SegmentKind", "climb", "sprint"); }

enum class SegmentSource : std::uint8_t { Detected, Authored };
constexpr auto json_words(SegmentSource) {
  return wire::words("SegmentSource", "detected", "authored");
}

// A named climb or sprint.
struct RideSegment {
  std::string name;
  SegmentKind kind = SegmentKind::Climb;
  SegmentSource source = SegmentSource::Detected;
  double from_m = 0.0;
  double to_m = 0.0;

  static constexpr auto json = wire::record(
      "RideSegment", wire::field("name", &RideSegment::name),
      wire::field("kind", &RideSegment::kind), wire::field("source", &RideSegment::source),
      wire::field("from_m", &RideSegment::from_m), wire::field("to_m", &RideSegment::to_m));

  friend bool operator==(const RideSegment&, const RideSegment&) = default;
};

// The road's curvature as written: radians per metre × 100000, one sample
// every `step_m` over `total_m`, smoothed over `window_m`.
struct CurvatureIn {
  double total_m = 0.0;
  bool loops = false;
  double step_m = 0.0;
  double window_m = 0.0;
  std::vector<std::int32_t> rad_per_m_x1e5;

  static constexpr auto json = wire::record(
      "CurvatureIn", wire::field("total_m", &CurvatureIn::total_m),
      wire::field("loops", &CurvatureIn::loops), wire::field("step_m", &CurvatureIn::step_m),
      wire::field("window_m", &CurvatureIn::window_m),
      wire::field("rad_per_m_x1e5", &CurvatureIn::rad_per_m_x1e5));
};

struct SpanFile {
  double from_m = 0.0;
  double to_m = 0.0;

  static constexpr auto json = wire::record("SpanFile", wire::field("from_m", &SpanFile::from_m),
                                            wire::field("to_m", &SpanFile::to_m));
};

struct ShapedFile {
  double pad_m = 0.0;
  std::vector<SpanFile> spans;

  static constexpr auto json = wire::record("ShapedFile", wire::field("pad_m", &ShapedFile::pad_m),
                                            wire::field("spans", &ShapedFile::spans));
};

// The road shape as written in the file.
struct In {
  CurvatureIn curvature;
  ShapedFile shaped;

  static constexpr auto json = wire::record("In", wire::field("curvature", &In::curvature),
                                            wire::field("shaped", &In::shaped));
};

struct RoadSpan {
  double from_m = 0.0;
  double to_m = 0.0;

  friend bool operator==(const RoadSpan&, const RoadSpan&) = default;
};

// The road shape checked and converted: curvature in radians per metre,
// one sample per metre.
struct RoadShape {
  std::vector<double> curvature;
  std::vector<RoadSpan> spans;
  double total_m = 0.0;
  double pad_m = 0.0;
  bool loops = false;

  // Checks the sampling this build reads and the sample count; the error
  // is the whole "its road shape …" sentence.
  static expected<RoadShape, std::string> from_in(const In& in);

  friend bool operator==(const RoadShape&, const RoadShape&) = default;
};

// Why a ride file could not be read: the reader's message with its line
// and column.
struct ProfileError {
  std::string message;

  const std::string& text() const { return message; }

  friend bool operator==(const ProfileError&, const ProfileError&) = default;
};

struct RideProfile {
  std::vector<RideProfilePoint> points;
  bool loops = false;
  std::vector<RideGap> gaps;
  std::optional<RoadShape> shape;
  std::optional<std::vector<RideWidth>> widths;
  std::vector<RideSegment> segments;

  static constexpr auto json = wire::record(
      "RideProfile", wire::field("points", &RideProfile::points),
      wire::field("loops", &RideProfile::loops),
      wire::field("gaps", &RideProfile::gaps, wire::defaulted),
      wire::field("shape", &RideProfile::shape), wire::field("widths", &RideProfile::widths),
      wire::field("segments", &RideProfile::segments, wire::defaulted));

  static expected<RideProfile, ProfileError> from_json(std::string_view text);

  friend bool operator==(const RideProfile&, const RideProfile&) = default;
};

// A world route's ride file: "segments.json" in the folder of its world.
std::filesystem::path segments_json_path(const std::filesystem::path& folder);

}  // namespace kestrun::sim

namespace kestrun::wire {

// The shape is read in its written form and converted on the spot; a failed
// check fails the read where the shape's value ends.
template <>
struct Codec<sim::RoadShape> {
  template <class Src>
  static bool read(Src& src, sim::RoadShape& out) {
    sim::In in;
    if (!Codec<sim::In>::read(src, in)) return false;
    auto shape = sim::RoadShape::from_in(in);
    if (!shape) return src.fail(std::move(shape.error()));
    out = std::move(*shape);
    return true;
  }
};

}  // namespace kestrun::wire
