// The route recipe: how one GoPro ride becomes a filmed route (its footage
// files, the kept stretches, the lane, light and draw-range tracks, the
// camera's height and crop, profile edits, segments and the route's texts).
// One strict field table per record reads the recipe's tree, the camera
// track's keyframes in text, and writes the `<name>.recipe.json` file; a
// video reading drafts a route's first recipe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/error.hpp"
#include "kestrun/footage/projection.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::footage {

struct RecipeEdit;
struct VideoReading;

// Which side of the road riders keep; only right is ridden so far.
enum class KeepSide : std::uint8_t { right, left };
constexpr auto json_words(KeepSide) { return wire::words("KeepSide", "right", "left"); }

enum class ProfileOp : std::uint8_t { smooth, straighten };
constexpr auto json_words(ProfileOp) { return wire::words("ProfileOp", "smooth", "straighten"); }

// One footage file; `sha256` is empty until the file has been hashed.
struct FootagePart {
  std::string file_name;
  std::string sha256;
  friend bool operator==(const FootagePart&, const FootagePart&) = default;
  static constexpr auto json = wire::record("FootagePart",                                //
                                            wire::field("file_name", &FootagePart::file_name),  //
                                            wire::field("sha256", &FootagePart::sha256))
                                   .deny_unknown();
};

struct FootageSource {
  std::string source;
  std::vector<FootagePart> parts;
  std::string licence;
  std::string filmer;
  Projection projection = Projection::rectilinear;
  friend bool operator==(const FootageSource&, const FootageSource&) = default;
  using S = FootageSource;
  static constexpr auto json = wire::record("FootageSource",                  //
                                            wire::field("source", &S::source),  //
                                            wire::field("parts", &S::parts),    //
                                            wire::field("licence", &S::licence),
                                            wire::field("filmer", &S::filmer),  //
                                            wire::field("projection", &S::projection))
                                   .deny_unknown();
};

// A stretch of footage time.
struct TimeRange {
  double from_s = 0;
  double to_s = 0;
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
  static constexpr auto json = wire::record("TimeRange",                              //
                                            wire::field("from_s", &TimeRange::from_s),  //
                                            wire::field("to_s", &TimeRange::to_s))
                                   .deny_unknown();
  static void serialize(const TimeRange& range, std::string& out);
  // The compact text of the range the two times form.
  static std::string to_json_value(double from_s, double to_s);
};

// A keyframe of the lane track.
struct RoadKeyframe {
  double at_s = 0;
  double centre_offset_m = 0;
  double width_m = 0;
  friend bool operator==(const RoadKeyframe&, const RoadKeyframe&) = default;
  using S = RoadKeyframe;
  static constexpr auto json = wire::record("RoadKeyframe",                                //
                                            wire::field("at_s", &S::at_s),                 //
                                            wire::field("centre_offset_m", &S::centre_offset_m),  //
                                            wire::field("width_m", &S::width_m))
                                   .deny_unknown();
};

// A keyframe of the lighting track; the camera track holds them too.
struct LightingKeyframe {
  double at_s = 0;
  double azimuth_deg = 0;
  double elevation_deg = 0;
  double intensity = 0;
  double shadow_strength = 0;
  double temperature_k = 0;
  double ambient = 0;
  friend bool operator==(const LightingKeyframe&, const LightingKeyframe&) = default;
  using S = LightingKeyframe;
  static constexpr auto json = wire::record("LightingKeyframe",                          //
                                            wire::field("at_s", &S::at_s),               //
                                            wire::field("azimuth_deg", &S::azimuth_deg),  //
                                            wire::field("elevation_deg", &S::elevation_deg),
                                            wire::field("intensity", &S::intensity),  //
                                            wire::field("shadow_strength", &S::shadow_strength),
                                            wire::field("temperature_k", &S::temperature_k),  //
                                            wire::field("ambient", &S::ambient))
                                   .deny_unknown();

  // NotFinite, or Lighting for the first value out of its range.
  static expected<void, FootageError> validate(const LightingKeyframe& keyframe, std::uint64_t index);
};

// A keyframe of the draw-range track; the camera track holds them too.
struct DrawRangeKeyframe {
  double at_s = 0;
  double ahead_m = 0;
  std::uint32_t max_riders = 0;
  friend bool operator==(const DrawRangeKeyframe&, const DrawRangeKeyframe&) = default;
  using S = DrawRangeKeyframe;
  static constexpr auto json = wire::record("DrawRangeKeyframe",             //
                                            wire::field("at_s", &S::at_s),     //
                                            wire::field("ahead_m", &S::ahead_m),  //
                                            wire::field("max_riders", &S::max_riders))
                                   .deny_unknown();

  static expected<void, FootageError> validate(const DrawRangeKeyframe& keyframe, std::uint64_t index);
};

// The camera's height above the road.
struct Mount {
  double height_m = 0;
  friend bool operator==(const Mount&, const Mount&) = default;
  static constexpr auto json = wire::record("Mount", wire::field("height_m", &Mount::height_m)).deny_unknown();

  // 0.3 to 3 m, both ends included.
  static expected<void, FootageError> validate(double height_m);
};

// The share of the picture, from its bottom edge, that is cut away.
struct BottomCrop {
  double share = 0;
  friend bool operator==(const BottomCrop&, const BottomCrop&) = default;
  static constexpr auto json = wire::record("BottomCrop", wire::field("share", &BottomCrop::share)).deny_unknown();

  // 0.02 to 0.4, both ends included.
  static expected<void, FootageError> validate(double share);
};

// An edit of the height profile over a stretch of footage.
struct ProfileEdit {
  double from_s = 0;
  double to_s = 0;
  ProfileOp op = ProfileOp::smooth;
  std::optional<double> window_m;
  friend bool operator==(const ProfileEdit&, const ProfileEdit&) = default;
  using S = ProfileEdit;
  static constexpr auto json = wire::record("ProfileEdit",                    //
                                            wire::field("from_s", &S::from_s),  //
                                            wire::field("to_s", &S::to_s),      //
                                            wire::field("op", &S::op),          //
                                            wire::field("window_m", &S::window_m, wire::omit_absent,
                                                        wire::missing_absent))
                                   .deny_unknown();
};

// The start of a named segment; the name is kept as written.
struct SegmentBoundary {
  double at_s = 0;
  std::string name;
  friend bool operator==(const SegmentBoundary&, const SegmentBoundary&) = default;
  static constexpr auto json = wire::record("SegmentBoundary",                          //
                                            wire::field("at_s", &SegmentBoundary::at_s),  //
                                            wire::field("name", &SegmentBoundary::name))
                                   .deny_unknown();
};

struct Recipe {
  static constexpr std::uint32_t current_version = 10;

  std::uint32_t version = current_version;
  FootageSource footage;
  std::vector<TimeRange> keep;
  std::vector<RoadKeyframe> road;
  KeepSide keep_side = KeepSide::right;
  std::optional<Mount> mount;
  std::optional<BottomCrop> bottom_crop;
  std::vector<LightingKeyframe> lighting;
  std::vector<DrawRangeKeyframe> draw_range;
  std::vector<ProfileEdit> profile_edits;
  std::vector<SegmentBoundary> segments;
  std::string name;
  std::string description;
  std::optional<double> thumbnail;
  friend bool operator==(const Recipe&, const Recipe&) = default;

  using S = Recipe;
  static constexpr auto json = wire::record("Recipe",                          //
                                            wire::field("version", &S::version),  //
                                            wire::field("footage", &S::footage),  //
                                            wire::field("keep", &S::keep),        //
                                            wire::field("road", &S::road),        //
                                            wire::field("keep_side", &S::keep_side),
                                            wire::field("mount", &S::mount, wire::omit_absent, wire::missing_absent),
                                            wire::field("bottom_crop", &S::bottom_crop, wire::omit_absent,
                                                        wire::missing_absent),
                                            wire::field("lighting", &S::lighting),
                                            wire::field("draw_range", &S::draw_range),
                                            wire::field("profile_edits", &S::profile_edits, wire::omit_empty),
                                            wire::field("segments", &S::segments, wire::omit_empty),
                                            wire::field("name", &S::name, wire::omit_empty),
                                            wire::field("description", &S::description, wire::omit_empty),
                                            wire::field("thumbnail", &S::thumbnail, wire::omit_absent,
                                                        wire::missing_absent))
                                   .deny_unknown();

  // The file's text parsed, a `version` other than 10 refused before the
  // shape is read, then the shape; no checks.
  static expected<Recipe, FootageError> parse(std::string_view text);
  // The shape of a value parsed already, without the early version test.
  static expected<Recipe, FootageError> from_value(const wire::Value& value);
  // The same reader with its bare message (no position, no prefix); the
  // value is consumed whatever the outcome.
  static expected<Recipe, wire::Error> deserialize_value(wire::Value value);

  // The first failed check, in the recipe's fixed order.
  static expected<void, FootageError> validate(const Recipe& recipe);
  static expected<Recipe, FootageError> from_json(std::string_view text);
  // validate, then every part must carry its digest.
  static expected<void, FootageError> validate_hashed(const Recipe& recipe);
  static expected<Recipe, FootageError> from_json_hashed(std::string_view text);
  // from_json while the footage is still being hashed, else from_json_hashed.
  static expected<Recipe, FootageError> load(std::string_view text, bool being_hashed);

  // The file layout with a line feed after the last brace; a number that is
  // not finite is written as null.
  static std::string to_json(const Recipe& recipe);
  // The same table compact, as the recipe commands answer.
  static std::string to_json_value(const Recipe& recipe);
  // The parts' digests in part order, empty ones included.
  static std::vector<std::string> footage_digests(const FootageSource& footage);

  // A changed copy; only the edit's own checks run, never validate.
  static expected<Recipe, FootageError> apply_edit(const Recipe& recipe, const RecipeEdit& edit);
  // The first recipe of a reading, every part's digest empty.
  static expected<Recipe, FootageError> draft_from_reading(const VideoReading& reading);
};

// A reading sent as a command argument, drafted.
expected<Recipe, FootageError> draft_recipe_from_json(const wire::Value& reading);
// The draft of a reading with one digest a part, checked, every part hashed.
expected<Recipe, FootageError> draft_recipe_build(const VideoReading& reading, std::span<const std::string> digests);
// A route folder's name from a footage file's name and a suffix: lower-case
// ASCII letters, digits and single inner hyphens; possibly empty.
std::string unique_route_name(std::string_view file_name, std::string_view suffix);

// The keyframe tracks: not empty, strictly increasing in time, the first at
// or before the kept start, every later one inside kept footage.
expected<void, FootageError> check_lane_track(std::span<const RoadKeyframe> road, std::span<const TimeRange> keep);
expected<void, FootageError> check_lighting_track(std::span<const LightingKeyframe> lighting,
                                                  std::span<const TimeRange> keep);
expected<void, FootageError> check_draw_range_track(std::span<const DrawRangeKeyframe> draw_range,
                                                    std::span<const TimeRange> keep);
// A track given alone (the camera track's): not empty, times finite and
// strictly increasing; nothing about kept footage.
expected<void, FootageError> check_increasing_times(std::span<const DrawRangeKeyframe> draw_range);
expected<void, FootageError> check_increasing_times(std::span<const LightingKeyframe> lighting);

expected<void, FootageError> check_profile_edit(const ProfileEdit& edit, std::uint64_t index,
                                                std::span<const TimeRange> keep);
expected<void, FootageError> check_segments(std::span<const SegmentBoundary> segments,
                                            std::span<const TimeRange> keep);

// Whether a time lies inside some kept range, both ends included.
bool is_kept(double at_s, std::span<const TimeRange> keep);
// Empty, or white space only by the Unicode definition.
bool is_blank(std::string_view text);

// A bare file name, safe to join to a folder: not empty, not "." or "..",
// without "/", "\" or NUL.
bool is_plain_file_name(std::string_view text);

}  // namespace kestrun::footage
