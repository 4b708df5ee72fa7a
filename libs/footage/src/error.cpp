/*
 * Gives each footage error its sentence and its kind name, and holds small checks that other code
 * shares. FootageError is a variant: the sentence is chosen by visiting it, the kind name by using
 * its index in a table. A new kind of error thus needs a Message overload and a table entry at the
 * matching position. The checks return an empty success or the error to pass on.
 */
#include "kestrun/footage/error.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kestrun/wire/display.hpp"

namespace kestrun::footage {

namespace {

// Times, lengths and distances in the messages go through here, so they are all written alike;
// indexes and pixel sizes go to fmt directly.
std::string real(double x) { return wire::plain_number(x); }

std::string projection_name(Projection p) {
  // The default Projection only selects the overload by its type. The words are looked up by enum
  // value, so their order has to follow the enumerators and p must be one of them.
  return std::string(json_words(Projection{}).words[static_cast<std::size_t>(p)]);
}

// std::visit needs an overload for every alternative of the variant, so leaving one out stops the
// build. The texts are returned by value and do not depend on the error living on.
struct Message {
  std::string operator()(const errors::Unreadable& e) const {
    return "not readable as JSON of this shape: " + e.reason;
  }
  std::string operator()(const errors::Version& e) const {
    // The number found is not always literal: require_version reports 0 for a document with no
    // usable version, and versions too large for 32 bits arrive capped at 4294967295.
    return fmt::format("format version {} is not the one this build reads ({})", e.found, e.expected);
  }
  std::string operator()(const errors::UnsupportedSide& e) const {
    return fmt::format(
        "keep_side \"{}\" is not supported yet: riders keep right on every road until the sim learns a side per "
        "road",
        e.side);
  }
  std::string operator()(const errors::UnsupportedProjection& e) const {
    return fmt::format("footage of projection \"{}\" is not supported yet: only rectilinear (flat) footage is drawn",
                       projection_name(e.projection));
  }
  std::string operator()(const errors::ThumbnailNotKept& e) const {
    return fmt::format("the thumbnail at {} s is in cut footage: pick a frame of the route", real(e.at_s));
  }
  std::string operator()(const errors::NothingKept&) const { return "the recipe keeps no footage at all"; }
  std::string operator()(const errors::NoParts&) const {
    return "the recipe names no footage file: its footage has no parts";
  }
  std::string operator()(const errors::PartNotHashed& e) const {
    return fmt::format(
        "footage part {} has no sha256 yet: the video is still being read, and is saved once it has been",
        e.file_name);
  }
  std::string operator()(const errors::OtherFootage& e) const {
    return fmt::format("the recipe names the footage {}, not this route's ({})", e.saved, e.route);
  }
  std::string operator()(const errors::EmptyKeepRange& e) const {
    return fmt::format("keep range {} ({} s to {} s) does not run forwards", e.index, real(e.from_s), real(e.to_s));
  }
  std::string operator()(const errors::KeepOutOfOrder& e) const {
    return fmt::format("keep range {} starts at {} s, before the previous one ends at {} s", e.index,
                       real(e.from_s), real(e.prev_to_s));
  }
  std::string operator()(const errors::NoKeyframes& e) const {
    return fmt::format("the recipe sets no {} keyframe", e.what);
  }
  std::string operator()(const errors::KeyframeOutOfOrder& e) const {
    return fmt::format("{} keyframe {} at {} s does not come after the one before it, at {} s", e.what, e.index,
                       real(e.at_s), real(e.prev_at_s));
  }
  std::string operator()(const errors::KeyframesAfterStart& e) const {
    // The track name appears twice in the sentence, and plain placeholders take their arguments in
    // order, so it has to be passed twice.
    return fmt::format("the {} starts at {} s, after the kept footage starts at {} s: the {} must be set from the start",
                       e.what, real(e.at_s), real(e.start_s), e.what);
  }
  std::string operator()(const errors::KeyframeNotKept& e) const {
    return fmt::format("{} keyframe {} at {} s is in cut footage, so it would be lost; move or remove it first",
                       e.what, e.index, real(e.at_s));
  }
  std::string operator()(const errors::NoKeyframeAt& e) const {
    // The name comes from track_name for a removal, so it reads as words, as in "there is no draw
    // range keyframe".
    return fmt::format("there is no {} keyframe at {} s", e.what, real(e.at_s));
  }
  std::string operator()(const errors::FirstKeyframe& e) const {
    return fmt::format("the first {} keyframe sets it from the start: change it instead of removing it", e.what);
  }
  std::string operator()(const errors::FinishNotAfterStart& e) const {
    // The sentence names the finish first, whereas keep_until and keep_from build the error with
    // the start first.
    return fmt::format("the finish at {} s is not after the start at {} s", real(e.finish_s), real(e.start_s));
  }
  std::string operator()(const errors::EmptyTrim& e) const {
    // Also what put_back_keep answers when its span is empty or runs backwards.
    return fmt::format("a trim from {} s to {} s does not run forwards", real(e.from_s), real(e.to_s));
  }
  std::string operator()(const errors::Width& e) const {
    // The width may be NaN or infinite as well as zero or negative, since the lane edit sends all
    // of these here and not to NotFinite.
    return fmt::format("a width must be positive and finite, got {} m ({})", real(e.width_m), e.what);
  }
  std::string operator()(const errors::NotFinite& e) const {
    return fmt::format("a number is not finite ({})", e.what);
  }
  std::string operator()(const errors::Lighting& e) const {
    return fmt::format("lighting keyframe {} is not usable: {}", e.index, e.why);
  }
  std::string operator()(const errors::DrawRange& e) const {
    return fmt::format("draw range keyframe {} is not usable: {}", e.index, e.why);
  }
  std::string operator()(const errors::Mount& e) const { return "the mount is not usable: " + e.why; }
  std::string operator()(const errors::BottomCrop& e) const { return "the bottom crop is not usable: " + e.why; }
  std::string operator()(const errors::Footage& e) const {
    // The reason continues this sentence, so it has to be phrased to fit after the colon. The
    // telemetry reader's reasons begin with "its", giving for example "this video cannot be made
    // into a route: its GPMF telemetry is cut short at byte 16".
    return "this video cannot be made into a route: " + e.why;
  }
  std::string operator()(const errors::Lens& e) const { return "the lens is not usable: " + e.why; }
  std::string operator()(const errors::LayerSize& e) const {
    return fmt::format("the layer size {} x {} is empty", e.width_px, e.height_px);
  }
  std::string operator()(const errors::TooFewFrames& e) const {
    return fmt::format("a camera track needs at least two tracked frames, has {}", e.found);
  }
  std::string operator()(const errors::TimeNotIncreasing& e) const {
    return fmt::format("frame {}: video time {} s does not come after {} s", e.index, real(e.t_s), real(e.prev_t_s));
  }
  std::string operator()(const errors::DistanceNotIncreasing& e) const {
    return fmt::format("frame {}: route distance {} m does not come after {} m", e.index, real(e.distance_m),
                       real(e.prev_m));
  }
  std::string operator()(const errors::EmptyProfileEdit& e) const {
    return fmt::format("profile edit {} ({} s to {} s) does not run forwards", e.index, real(e.from_s),
                       real(e.to_s));
  }
  std::string operator()(const errors::ProfileEditNotKept& e) const {
    return fmt::format(
        "profile edit {} ({} s to {} s) is not inside one kept range of the footage: edit only what is ridden",
        e.index, real(e.from_s), real(e.to_s));
  }
  std::string operator()(const errors::SmoothingTooNarrow& e) const {
    // The 30 m is plain text here and not taken from the error, so it has to be changed by hand
    // along with the limit it describes. A window of exactly 30 m counts as too narrow by this
    // wording.
    return fmt::format(
        "profile edit {} smooths over {} m, which is no wider than the import's own 30 m: an edit may only smooth "
        "more",
        e.index, real(e.window_m));
  }
  std::string operator()(const errors::WindowWithoutSmoothing& e) const {
    return fmt::format("profile edit {} gives a window, but only smoothing takes one", e.index);
  }
  std::string operator()(const errors::NoSuchProfileEdit& e) const {
    // Indexes are printed as they are stored, counting from 0. With three profile edits the valid
    // ones are 0 to 2, so asking to remove 3 gives "there is no profile edit 3".
    return fmt::format("there is no profile edit {}", e.index);
  }
  std::string operator()(const errors::SegmentUnnamed& e) const {
    return fmt::format("segment boundary {} has no name", e.index);
  }
  std::string operator()(const errors::SegmentNotKept& e) const {
    return fmt::format("segment boundary {} at {} s is in cut footage, so it would be lost; move or remove it first",
                       e.index, real(e.at_s));
  }
  std::string operator()(const errors::SegmentsOutOfOrder& e) const {
    return fmt::format("segment boundary {} at {} s does not come after the one before it, at {} s", e.index,
                       real(e.at_s), real(e.prev_at_s));
  }
  std::string operator()(const errors::NoSuchBoundary& e) const {
    return fmt::format("there is no segment boundary {}", e.index);
  }
  std::string operator()(const errors::Rotation& e) const {
    // The length is shown because a unit quaternion has length 1, so the reader sees how far off
    // the rotation is.
    return fmt::format("frame {}: the rotation is not a unit quaternion (length {})", e.index, real(e.length));
  }
  std::string operator()(const errors::PartFileName& e) const {
    // The refused name is shown through debug_text, and the format puts no quotes of its own
    // around it.
    return fmt::format("footage part {} is named {}, which is not a plain file name", e.index,
                       wire::debug_text(e.file_name));
  }
  std::string operator()(const errors::PlanKey& e) const {
    return fmt::format(
        "the plan's {} {} is not a plain name: letters, digits, \".\", \"_\" and \"-\", not starting with \".\" or "
        "\"-\"",
        e.what, wire::debug_text(e.found));
  }
  std::string operator()(const errors::PlanPath& e) const {
    return fmt::format("the plan's {} {} is not a relative path inside the bake's folders", e.what,
                       wire::debug_text(e.found));
  }
};

// Read left to right and row by row, the names must stand in the order of the variant's
// alternatives, because kind_name uses the variant's index: 0 is Unreadable, 1 is Version, 4 is
// ThumbnailNotKept.
constexpr std::string_view kKindNames[] = {
    "Unreadable",         "Version",
    "UnsupportedSide",    "UnsupportedProjection",
    "ThumbnailNotKept",   "NothingKept",
    "NoParts",            "PartNotHashed",
    "OtherFootage",       "EmptyKeepRange",
    "KeepOutOfOrder",     "NoKeyframes",
    "KeyframeOutOfOrder", "KeyframesAfterStart",
    "KeyframeNotKept",    "NoKeyframeAt",
    "FirstKeyframe",      "FinishNotAfterStart",
    "EmptyTrim",          "Width",
    "NotFinite",          "Lighting",
    "DrawRange",          "Mount",
    "BottomCrop",         "Footage",
    "Lens",               "LayerSize",
    "TooFewFrames",       "TimeNotIncreasing",
    "DistanceNotIncreasing", "EmptyProfileEdit",
    "ProfileEditNotKept", "SmoothingTooNarrow",
    "WindowWithoutSmoothing", "NoSuchProfileEdit",
    "SegmentUnnamed",     "SegmentNotKept",
    "SegmentsOutOfOrder", "NoSuchBoundary",
    "Rotation",           "PartFileName",
    "PlanKey",            "PlanPath",
};
// Catches a missing or surplus name, but compares only the counts: two names in swapped places
// still build and would mislabel both errors.
static_assert(std::size(kKindNames) == std::variant_size_v<FootageError::variant>);

}  // namespace

std::string FootageError::text() const { return std::visit(Message{}, static_cast<const variant&>(*this)); }

// The view points at a string literal, so it stays valid after the error is gone.
std::string_view FootageError::kind_name() const { return kKindNames[index()]; }

// Stops at the first NaN or infinity. The error carries the group's name but neither the value nor
// its position, and an empty list passes.
expected<void, FootageError> check_finite(std::string_view group, std::span<const double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return unexpected(FootageError{errors::NotFinite{std::string(group)}});
  }
  return {};
}

expected<void, FootageError> check_finite(std::string_view group, std::initializer_list<double> values) {
  // The span is built explicitly to reach the other overload; handing on the list itself would
  // call this function again. The list's array lives until the call is over, and the error holds
  // its own copy of the name.
  return check_finite(group, std::span<const double>(values.begin(), values.size()));
}

// Only the text of the wire error is carried over, not its kind.
FootageError unreadable(const wire::Error& error) { return FootageError{errors::Unreadable{error.text()}}; }

expected<void, FootageError> check_version_first(const wire::Value& tree, std::uint32_t expected_version) {
  // More lenient than require_version: a tree that is no object, or whose version is missing,
  // negative or not an integer, passes here. Only a non-negative integer that differs is refused.
  if (!tree.is_object()) return {};
  const wire::Value* version = tree.find("version");
  if (version == nullptr || version->kind() != wire::Value::Kind::unsigned_integer) return {};
  std::uint64_t found = version->as_u64();
  // Compared in 64 bits, before any narrowing. Cut to 32 bits, 4294967297 would become 1 and could
  // pass for version 1; here it differs and is reported as 4294967295.
  if (found == expected_version) return {};
  constexpr std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
  return unexpected(
      FootageError{errors::Version{static_cast<std::uint32_t>(found < cap ? found : cap), expected_version}});
}

}  // namespace kestrun::footage
