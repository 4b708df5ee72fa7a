// A baked route's three axes related to one another (footage time, route
// video time, route distance) and the route editor's view of the route
// along its distance: the bands that need attention, where the recipe's
// keyframes, profile edits and segments fall, and the height profile.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/camera_track.hpp"
#include "kestrun/footage/error.hpp"
#include "kestrun/footage/light_report.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/footage/review.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::footage {

enum class ProfileIssueKind : std::uint8_t { gradient_disagrees, gap, steep };
constexpr auto json_words(ProfileIssueKind) {
  return wire::words("ProfileIssueKind", "gradient_disagrees", "gap", "steep");
}

// A stretch of the route that needs the route maker's attention.
struct ProfileIssue {
  ProfileIssueKind kind = ProfileIssueKind::gap;
  double from_m = 0;
  double to_m = 0;
  // Seconds for a gap, points or percent for the others.
  std::optional<double> measured;
  std::string reason;
  EditorSection section = EditorSection::track_report;
  std::vector<ProfileOp> fixes;
  friend bool operator==(const ProfileIssue&, const ProfileIssue&) = default;
  using S = ProfileIssue;
  static constexpr auto json = wire::record("ProfileIssue",                   //
                                            wire::field("kind", &S::kind),        //
                                            wire::field("from_m", &S::from_m),    //
                                            wire::field("to_m", &S::to_m),        //
                                            wire::field("measured", &S::measured),  //
                                            wire::field("reason", &S::reason),    //
                                            wire::field("section", &S::section),  //
                                            wire::field("fixes", &S::fixes));
};

// A keyframe's footage time and route distance.
struct DistanceMark {
  double at_s = 0;
  double distance_m = 0;
  friend bool operator==(const DistanceMark&, const DistanceMark&) = default;
  static constexpr auto json = wire::record("DistanceMark",                        //
                                            wire::field("at_s", &DistanceMark::at_s),  //
                                            wire::field("distance_m", &DistanceMark::distance_m));
};

// A profile edit along the route; `index` is its place in the recipe.
struct SectionEdit {
  std::uint64_t index = 0;
  double from_m = 0;
  double to_m = 0;
  ProfileEdit edit;
  friend bool operator==(const SectionEdit&, const SectionEdit&) = default;
  using S = SectionEdit;
  static constexpr auto json = wire::record("SectionEdit",                //
                                            wire::field("index", &S::index),  //
                                            wire::field("from_m", &S::from_m),  //
                                            wire::field("to_m", &S::to_m),      //
                                            wire::field("edit", &S::edit));
};

// A named segment along the route; `index` is its boundary's place in the
// recipe.
struct SegmentView {
  std::uint64_t index = 0;
  std::string name;
  double at_s = 0;
  double from_m = 0;
  double to_m = 0;
  friend bool operator==(const SegmentView&, const SegmentView&) = default;
  using S = SegmentView;
  static constexpr auto json = wire::record("SegmentView",                //
                                            wire::field("index", &S::index),  //
                                            wire::field("name", &S::name),    //
                                            wire::field("at_s", &S::at_s),    //
                                            wire::field("from_m", &S::from_m),  //
                                            wire::field("to_m", &S::to_m));
};

// The route axis.
struct RoutePreviewReply {
  double length_m = 0;
  // Sorted by from_m.
  std::vector<ProfileIssue> bands;
  std::vector<DistanceMark> lane;
  std::vector<DistanceMark> lighting;
  std::vector<DistanceMark> draw_range;
  std::vector<SectionEdit> profile_edits;
  std::optional<HeightProfile> profile;
  std::vector<SegmentView> segments;
  std::vector<ProfileOp> height_fixes;
  friend bool operator==(const RoutePreviewReply&, const RoutePreviewReply&) = default;
  // Compact in the route-preview and route-step replies; a missing
  // profile is null.
  using S = RoutePreviewReply;
  static constexpr auto json = wire::record("RoutePreviewReply",              //
                                            wire::field("length_m", &S::length_m),  //
                                            wire::field("bands", &S::bands),        //
                                            wire::field("lane", &S::lane),          //
                                            wire::field("lighting", &S::lighting),  //
                                            wire::field("draw_range", &S::draw_range),
                                            wire::field("profile_edits", &S::profile_edits),
                                            wire::field("profile", &S::profile),
                                            wire::field("segments", &S::segments),
                                            wire::field("height_fixes", &S::height_fixes));
};

// The route distance at a footage time; none in cut footage. The track has
// at least two frames, as CameraTrack::load leaves it.
std::optional<double> distance_at_time(std::span<const TimeRange> keep, const CameraTrack& track, double t_s);
// The footage time at a route distance; beyond the kept footage, the end of
// the last kept range.
double time_at_distance(std::span<const TimeRange> keep, const CameraTrack& track, double distance_m);

// The route axis; never fails.
RoutePreviewReply check_heights(const Recipe& recipe, const CameraTrack& track, const LightReport& light);

// The recipe's shape (not checked), the camera track, the light report,
// then check_heights; the first failure of the three reads is returned.
expected<RoutePreviewReply, FootageError> read_light_and_camera(const wire::Value& recipe,
                                                                std::string_view camera_track,
                                                                std::string_view light_report);

}  // namespace kestrun::footage
