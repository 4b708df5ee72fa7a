// Recipe edits: the route editor changes a recipe one small JSON edit at a
// time, each running only its own checks on a copy; the recipe checks run
// when the edited recipe is prepared for saving.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/error.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::footage {

// The keyframe tracks an edit can remove a keyframe from.
enum class KeyframeTrack : std::uint8_t { lane, lighting, draw_range };
constexpr auto json_words(KeyframeTrack) { return wire::words("KeyframeTrack", "lane", "lighting", "draw_range"); }

// The track's name in messages: "lane", "lighting", "draw range".
std::string_view track_name(KeyframeTrack track);

namespace edits {

struct Finish {
  double at_s = 0;
  friend bool operator==(const Finish&, const Finish&) = default;
  static constexpr auto json = wire::record("RecipeEdit::Finish", wire::field("at_s", &Finish::at_s)).deny_unknown();
};
struct Start {
  double at_s = 0;
  friend bool operator==(const Start&, const Start&) = default;
  static constexpr auto json = wire::record("RecipeEdit::Start", wire::field("at_s", &Start::at_s)).deny_unknown();
};
struct Trim {
  double from_s = 0;
  double to_s = 0;
  friend bool operator==(const Trim&, const Trim&) = default;
  static constexpr auto json = wire::record("RecipeEdit::Trim",                    //
                                            wire::field("from_s", &Trim::from_s),  //
                                            wire::field("to_s", &Trim::to_s))
                                   .deny_unknown();
};
struct PutBack {
  double from_s = 0;
  double to_s = 0;
  friend bool operator==(const PutBack&, const PutBack&) = default;
  static constexpr auto json = wire::record("RecipeEdit::PutBack",                    //
                                            wire::field("from_s", &PutBack::from_s),  //
                                            wire::field("to_s", &PutBack::to_s))
                                   .deny_unknown();
};
struct CameraHeight {
  double height_m = 0;
  friend bool operator==(const CameraHeight&, const CameraHeight&) = default;
  static constexpr auto json =
      wire::record("RecipeEdit::CameraHeight", wire::field("height_m", &CameraHeight::height_m)).deny_unknown();
};
// The bake measures the camera's height itself.
struct MeasuredCameraHeight {
  friend bool operator==(const MeasuredCameraHeight&, const MeasuredCameraHeight&) = default;
};
struct BottomCrop {
  double share = 0;
  friend bool operator==(const BottomCrop&, const BottomCrop&) = default;
  static constexpr auto json =
      wire::record("RecipeEdit::BottomCrop", wire::field("share", &BottomCrop::share)).deny_unknown();
};
struct NoBottomCrop {
  friend bool operator==(const NoBottomCrop&, const NoBottomCrop&) = default;
};
struct Lane {
  RoadKeyframe key;
  friend bool operator==(const Lane&, const Lane&) = default;
  static constexpr auto json = wire::record("RecipeEdit::Lane", wire::field("key", &Lane::key)).deny_unknown();
};
struct Lighting {
  LightingKeyframe key;
  friend bool operator==(const Lighting&, const Lighting&) = default;
  static constexpr auto json = wire::record("RecipeEdit::Lighting", wire::field("key", &Lighting::key)).deny_unknown();
};
struct DrawRange {
  DrawRangeKeyframe key;
  friend bool operator==(const DrawRange&, const DrawRange&) = default;
  static constexpr auto json =
      wire::record("RecipeEdit::DrawRange", wire::field("key", &DrawRange::key)).deny_unknown();
};
struct RemoveKeyframe {
  KeyframeTrack track = KeyframeTrack::lane;
  double at_s = 0;
  friend bool operator==(const RemoveKeyframe&, const RemoveKeyframe&) = default;
  static constexpr auto json = wire::record("RecipeEdit::RemoveKeyframe",                  //
                                            wire::field("track", &RemoveKeyframe::track),  //
                                            wire::field("at_s", &RemoveKeyframe::at_s))
                                   .deny_unknown();
};
struct KeepSide {
  footage::KeepSide side = footage::KeepSide::right;
  friend bool operator==(const KeepSide&, const KeepSide&) = default;
  static constexpr auto json =
      wire::record("RecipeEdit::KeepSide", wire::field("side", &KeepSide::side)).deny_unknown();
};
struct AddProfileEdit {
  ProfileEdit profile_edit;
  friend bool operator==(const AddProfileEdit&, const AddProfileEdit&) = default;
  static constexpr auto json =
      wire::record("RecipeEdit::AddProfileEdit", wire::field("profile_edit", &AddProfileEdit::profile_edit))
          .deny_unknown();
};
struct RemoveProfileEdit {
  std::uint64_t index = 0;
  friend bool operator==(const RemoveProfileEdit&, const RemoveProfileEdit&) = default;
  static constexpr auto json =
      wire::record("RecipeEdit::RemoveProfileEdit", wire::field("index", &RemoveProfileEdit::index, wire::usize))
          .deny_unknown();
};
struct PlaceBoundary {
  double at_s = 0;
  std::string name;
  friend bool operator==(const PlaceBoundary&, const PlaceBoundary&) = default;
  static constexpr auto json = wire::record("RecipeEdit::PlaceBoundary",                //
                                            wire::field("at_s", &PlaceBoundary::at_s),  //
                                            wire::field("name", &PlaceBoundary::name))
                                   .deny_unknown();
};
struct RenameBoundary {
  std::uint64_t index = 0;
  std::string name;
  friend bool operator==(const RenameBoundary&, const RenameBoundary&) = default;
  static constexpr auto json = wire::record("RecipeEdit::RenameBoundary",                               //
                                            wire::field("index", &RenameBoundary::index, wire::usize),  //
                                            wire::field("name", &RenameBoundary::name))
                                   .deny_unknown();
};
struct RemoveBoundary {
  std::uint64_t index = 0;
  friend bool operator==(const RemoveBoundary&, const RemoveBoundary&) = default;
  static constexpr auto json =
      wire::record("RecipeEdit::RemoveBoundary", wire::field("index", &RemoveBoundary::index, wire::usize))
          .deny_unknown();
};
struct Thumbnail {
  double at_s = 0;
  friend bool operator==(const Thumbnail&, const Thumbnail&) = default;
  static constexpr auto json =
      wire::record("RecipeEdit::Thumbnail", wire::field("at_s", &Thumbnail::at_s)).deny_unknown();
};

}  // namespace edits

// One edit of a recipe, tagged by "edit"; only ever read.
struct RecipeEdit : std::variant<edits::Finish, edits::Start, edits::Trim, edits::PutBack, edits::CameraHeight,
                                 edits::MeasuredCameraHeight, edits::BottomCrop, edits::NoBottomCrop, edits::Lane,
                                 edits::Lighting, edits::DrawRange, edits::RemoveKeyframe, edits::KeepSide,
                                 edits::AddProfileEdit, edits::RemoveProfileEdit, edits::PlaceBoundary,
                                 edits::RenameBoundary, edits::RemoveBoundary, edits::Thumbnail> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged(
      "RecipeEdit", "edit", "finish", "start", "trim", "put_back", "camera_height", "measured_camera_height",
      "bottom_crop", "no_bottom_crop", "lane", "lighting", "draw_range", "remove_keyframe", "keep_side",
      "add_profile_edit", "remove_profile_edit", "place_boundary", "rename_boundary", "remove_boundary", "thumbnail");
};

// The edit from a command argument; a complaint is Unreadable.
expected<RecipeEdit, FootageError> read_recipe_edit(const wire::Value& value);

// The recipe's shape, then the edit, then the edit applied; when both
// values are bad the recipe's complaint is the one returned.
expected<Recipe, FootageError> apply_recipe_edit_json(const wire::Value& recipe, const wire::Value& edit);

// The kept ranges after a finish, a start, a trim and footage put back.
expected<std::vector<TimeRange>, FootageError> keep_until(std::span<const TimeRange> keep, double at_s);
expected<std::vector<TimeRange>, FootageError> keep_from(std::span<const TimeRange> keep, double at_s);
expected<std::vector<TimeRange>, FootageError> trim_keep(std::span<const TimeRange> keep, double from_s, double to_s);
expected<std::vector<TimeRange>, FootageError> put_back_keep(std::span<const TimeRange> keep, double from_s,
                                                             double to_s);

// The recipe to write over the route's recipe file: the edited recipe read
// back and checked, held to the footage of the saved recipe (when that
// reads and checks) whose digests fill its empty ones, and every part
// hashed unless `allow_unhashed` (the footage is still being hashed).
expected<Recipe, FootageError> prepare_recipe_for_saving(const wire::Value& recipe,
                                                         std::optional<std::string_view> saved_text,
                                                         bool allow_unhashed);

}  // namespace kestrun::footage
