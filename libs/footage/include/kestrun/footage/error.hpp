// The one error of the footage library: its document readers, recipe and
// camera-track checks, recipe edits and footage reading all fail with a
// FootageError, whose text() is the sentence the route maker reads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kestrun/expected.hpp"
#include "kestrun/footage/projection.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::footage {

// The kinds, in their declaration order. Times end in _s (seconds),
// lengths in _m (metres); `index` counts a list's entries from 0; `what`
// names a keyframe track ("lane", "lighting", "draw range") or a group of
// numbers.
namespace errors {

struct Unreadable {
  std::string reason;
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};
struct Version {
  std::uint32_t found = 0;
  std::uint32_t expected = 0;
  friend bool operator==(const Version&, const Version&) = default;
};
struct UnsupportedSide {
  std::string side;
  friend bool operator==(const UnsupportedSide&, const UnsupportedSide&) = default;
};
struct UnsupportedProjection {
  Projection projection = Projection::rectilinear;
  friend bool operator==(const UnsupportedProjection&, const UnsupportedProjection&) = default;
};
struct ThumbnailNotKept {
  double at_s = 0;
  friend bool operator==(const ThumbnailNotKept&, const ThumbnailNotKept&) = default;
};
struct NothingKept {
  friend bool operator==(const NothingKept&, const NothingKept&) = default;
};
struct NoParts {
  friend bool operator==(const NoParts&, const NoParts&) = default;
};
struct PartNotHashed {
  std::string file_name;
  friend bool operator==(const PartNotHashed&, const PartNotHashed&) = default;
};
struct OtherFootage {
  std::string saved;
  std::string route;
  friend bool operator==(const OtherFootage&, const OtherFootage&) = default;
};
struct EmptyKeepRange {
  std::uint64_t index = 0;
  double from_s = 0;
  double to_s = 0;
  friend bool operator==(const EmptyKeepRange&, const EmptyKeepRange&) = default;
};
struct KeepOutOfOrder {
  std::uint64_t index = 0;
  double from_s = 0;
  double prev_to_s = 0;
  friend bool operator==(const KeepOutOfOrder&, const KeepOutOfOrder&) = default;
};
struct NoKeyframes {
  std::string what;
  friend bool operator==(const NoKeyframes&, const NoKeyframes&) = default;
};
struct KeyframeOutOfOrder {
  std::string what;
  std::uint64_t index = 0;
  double at_s = 0;
  double prev_at_s = 0;
  friend bool operator==(const KeyframeOutOfOrder&, const KeyframeOutOfOrder&) = default;
};
struct KeyframesAfterStart {
  std::string what;
  double at_s = 0;
  double start_s = 0;
  friend bool operator==(const KeyframesAfterStart&, const KeyframesAfterStart&) = default;
};
struct KeyframeNotKept {
  std::string what;
  std::uint64_t index = 0;
  double at_s = 0;
  friend bool operator==(const KeyframeNotKept&, const KeyframeNotKept&) = default;
};
struct NoKeyframeAt {
  std::string what;
  double at_s = 0;
  friend bool operator==(const NoKeyframeAt&, const NoKeyframeAt&) = default;
};
struct FirstKeyframe {
  std::string what;
  friend bool operator==(const FirstKeyframe&, const FirstKeyframe&) = default;
};
// Holds the start first; its message names the finish first.
struct FinishNotAfterStart {
  double start_s = 0;
  double finish_s = 0;
  friend bool operator==(const FinishNotAfterStart&, const FinishNotAfterStart&) = default;
};
struct EmptyTrim {
  double from_s = 0;
  double to_s = 0;
  friend bool operator==(const EmptyTrim&, const EmptyTrim&) = default;
};
struct Width {
  std::string what;
  double width_m = 0;
  friend bool operator==(const Width&, const Width&) = default;
};
struct NotFinite {
  std::string what;
  friend bool operator==(const NotFinite&, const NotFinite&) = default;
};
struct Lighting {
  std::uint64_t index = 0;
  std::string why;
  friend bool operator==(const Lighting&, const Lighting&) = default;
};
struct DrawRange {
  std::uint64_t index = 0;
  std::string why;
  friend bool operator==(const DrawRange&, const DrawRange&) = default;
};
struct Mount {
  std::string why;
  friend bool operator==(const Mount&, const Mount&) = default;
};
struct BottomCrop {
  std::string why;
  friend bool operator==(const BottomCrop&, const BottomCrop&) = default;
};
// A content problem of an MP4 or GPMF file, with a short lower-case reason.
struct Footage {
  std::string why;
  friend bool operator==(const Footage&, const Footage&) = default;
};
struct Lens {
  std::string why;
  friend bool operator==(const Lens&, const Lens&) = default;
};
struct LayerSize {
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  friend bool operator==(const LayerSize&, const LayerSize&) = default;
};
struct TooFewFrames {
  std::uint64_t found = 0;
  friend bool operator==(const TooFewFrames&, const TooFewFrames&) = default;
};
struct TimeNotIncreasing {
  std::uint64_t index = 0;
  double t_s = 0;
  double prev_t_s = 0;
  friend bool operator==(const TimeNotIncreasing&, const TimeNotIncreasing&) = default;
};
struct DistanceNotIncreasing {
  std::uint64_t index = 0;
  double distance_m = 0;
  double prev_m = 0;
  friend bool operator==(const DistanceNotIncreasing&, const DistanceNotIncreasing&) = default;
};
struct EmptyProfileEdit {
  std::uint64_t index = 0;
  double from_s = 0;
  double to_s = 0;
  friend bool operator==(const EmptyProfileEdit&, const EmptyProfileEdit&) = default;
};
struct ProfileEditNotKept {
  std::uint64_t index = 0;
  double from_s = 0;
  double to_s = 0;
  friend bool operator==(const ProfileEditNotKept&, const ProfileEditNotKept&) = default;
};
struct SmoothingTooNarrow {
  std::uint64_t index = 0;
  double window_m = 0;
  friend bool operator==(const SmoothingTooNarrow&, const SmoothingTooNarrow&) = default;
};
struct WindowWithoutSmoothing {
  std::uint64_t index = 0;
  friend bool operator==(const WindowWithoutSmoothing&, const WindowWithoutSmoothing&) = default;
};
struct NoSuchProfileEdit {
  std::uint64_t index = 0;
  friend bool operator==(const NoSuchProfileEdit&, const NoSuchProfileEdit&) = default;
};
struct SegmentUnnamed {
  std::uint64_t index = 0;
  friend bool operator==(const SegmentUnnamed&, const SegmentUnnamed&) = default;
};
struct SegmentNotKept {
  std::uint64_t index = 0;
  double at_s = 0;
  friend bool operator==(const SegmentNotKept&, const SegmentNotKept&) = default;
};
struct SegmentsOutOfOrder {
  std::uint64_t index = 0;
  double at_s = 0;
  double prev_at_s = 0;
  friend bool operator==(const SegmentsOutOfOrder&, const SegmentsOutOfOrder&) = default;
};
struct NoSuchBoundary {
  std::uint64_t index = 0;
  friend bool operator==(const NoSuchBoundary&, const NoSuchBoundary&) = default;
};
struct Rotation {
  std::uint64_t index = 0;
  double length = 0;
  friend bool operator==(const Rotation&, const Rotation&) = default;
};
// A footage part's name that could reach outside the route's folder.
struct PartFileName {
  std::uint64_t index = 0;
  std::string file_name;
  friend bool operator==(const PartFileName&, const PartFileName&) = default;
};
// A unit key or needed key of a heavy plan that is no plain name; `what`
// says which ("unit key", "need of unit k1").
struct PlanKey {
  std::string what;
  std::string found;
  friend bool operator==(const PlanKey&, const PlanKey&) = default;
};
// A path of a heavy plan that could reach outside the bake's folders.
struct PlanPath {
  std::string what;
  std::string found;
  friend bool operator==(const PlanPath&, const PlanPath&) = default;
};

}  // namespace errors

struct FootageError
    : std::variant<errors::Unreadable, errors::Version, errors::UnsupportedSide, errors::UnsupportedProjection,
                   errors::ThumbnailNotKept, errors::NothingKept, errors::NoParts, errors::PartNotHashed,
                   errors::OtherFootage, errors::EmptyKeepRange, errors::KeepOutOfOrder, errors::NoKeyframes,
                   errors::KeyframeOutOfOrder, errors::KeyframesAfterStart, errors::KeyframeNotKept,
                   errors::NoKeyframeAt, errors::FirstKeyframe, errors::FinishNotAfterStart, errors::EmptyTrim,
                   errors::Width, errors::NotFinite, errors::Lighting, errors::DrawRange, errors::Mount,
                   errors::BottomCrop, errors::Footage, errors::Lens, errors::LayerSize, errors::TooFewFrames,
                   errors::TimeNotIncreasing, errors::DistanceNotIncreasing, errors::EmptyProfileEdit,
                   errors::ProfileEditNotKept, errors::SmoothingTooNarrow, errors::WindowWithoutSmoothing,
                   errors::NoSuchProfileEdit, errors::SegmentUnnamed, errors::SegmentNotKept,
                   errors::SegmentsOutOfOrder, errors::NoSuchBoundary, errors::Rotation,
                   errors::PartFileName, errors::PlanKey, errors::PlanPath> {
  using variant::variant;

  // The message: reals in their shortest plain form ("12.5", "0.001", "-0",
  // "NaN", "-inf"), texts as they are.
  std::string text() const;
  // The kind's name, as "EmptyKeepRange".
  std::string_view kind_name() const;
};

// Ok when every value is finite, else NotFinite naming the group.
expected<void, FootageError> check_finite(std::string_view group, std::span<const double> values);
expected<void, FootageError> check_finite(std::string_view group, std::initializer_list<double> values);

// A reading error as Unreadable: the reader's text, with its position where
// it read text.
FootageError unreadable(const wire::Error& error);

// The version test some documents make before their record is read: a
// `version` of the top-level object that is a non-negative integer other
// than `expected_version` fails with Version (found capped at 4294967295).
// Any other `version`, or a tree that is no object, passes on to the reader.
expected<void, FootageError> check_version_first(const wire::Value& tree, std::uint32_t expected_version);

}  // namespace kestrun::footage
