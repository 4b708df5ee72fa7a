// Reading ride files through the JSON record tables, and the road-shape
// check that refuses a shape sampled other than this build reads it.
#include "kestrun/sim/ride_file.hpp"

#include <cmath>
#include <utility>

#include "kestrun/wire/display.hpp"

namespace kestrun::sim {
namespace {

constexpr double kStepM = 1.0;
constexpr double kWindowM = 20.0;

std::string shape_failure(const std::string& what) {
  return "its road shape " + what +
         ". Regenerate it: `make worlds W=<id>` bakes the world and writes it, and "
         "`kestrun-edit segments <world.ksw>` writes it from a world already baked";
}

}  // namespace

expected<RoadShape, std::string> RoadShape::from_in(const In& in) {
  const CurvatureIn& c = in.curvature;
  // Compared exactly, with no tolerance: samples taken at another spacing or window would be read
  // at the wrong places or with a different smoothing.
  if (c.step_m != kStepM || c.window_m != kWindowM) {
    return unexpected(shape_failure("is sampled every " + wire::plain_number(c.step_m) +
                                    " m over a " + wire::plain_number(c.window_m) +
                                    " m window, and this build reads every " +
                                    wire::plain_number(kStepM) + " m over " +
                                    wire::plain_number(kWindowM) + " m"));
  }
  // Counted as a float: a huge length must not overflow the count.
  const double needed = c.total_m > 0.0 ? std::ceil(c.total_m) + 1.0 : 0.0;
  const auto given = c.rad_per_m_x1e5.size();
  // A 1234.5 m road rounds up to 1235 and needs 1236 samples, one at each end included. A length
  // of zero or less needs none. The finite test is needed because a NaN length also yields a need
  // of 0 and would match an empty list.
  if (!std::isfinite(c.total_m) || static_cast<double>(given) != needed) {
    return unexpected(shape_failure("has " + wire::plain_number(given) +
                                    " curvature samples for a " + wire::plain_number(c.total_m) +
                                    " m road, which needs " + wire::plain_number(needed)));
  }
  RoadShape shape;
  shape.curvature.reserve(given);
  for (const std::int32_t sample : c.rad_per_m_x1e5) {
    // Samples are stored as whole numbers of 1/100000 rad per metre, so 250 becomes 0.0025.
    shape.curvature.push_back(static_cast<double>(sample) / 100000.0);
  }
  shape.spans.reserve(in.shaped.spans.size());
  for (const SpanFile& span : in.shaped.spans) shape.spans.push_back({span.from_m, span.to_m});
  shape.total_m = c.total_m;
  shape.pad_m = in.shaped.pad_m;
  shape.loops = c.loops;
  return shape;
}

// Any decoding failure is reduced to its text, so a caller gets a message to show but no error
// kind to branch on.
expected<RideProfile, ProfileError> RideProfile::from_json(std::string_view text) {
  auto profile = wire::from_json_text<RideProfile>(text);
  if (!profile) return unexpected(ProfileError{profile.error().text()});
  return *std::move(profile);
}

std::filesystem::path segments_json_path(const std::filesystem::path& folder) {
  return folder / "segments.json";
}

}  // namespace kestrun::sim
