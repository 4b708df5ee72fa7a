/*
 * Reads, checks, drafts and writes route recipes. Text is parsed to a tree, its version is looked
 * at, the fields are read, and then the rules are applied; the hashed variants also ask for a
 * digest on every footage part. The rules stop at the first one broken and return it as an error,
 * and they run in an order in which later ones lean on earlier ones, above all on a kept list that
 * is not empty. A draft made from a video reading goes through the same rules before it is
 * returned.
 */
#include "kestrun/footage/recipe.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kestrun/footage/video.hpp"
#include "kestrun/wire/display.hpp"
#include "kestrun/wire/write.hpp"
#include "kestrun/wire/utf8.hpp"

namespace kestrun::footage {

namespace {

using Result = expected<void, FootageError>;
// Below every finite time, so the first item of a list passes the order tests without a special
// case.
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// Lets each rule return its own error type directly: the argument converts to FootageError, which
// is then moved into the result.
Result recipe_fail(FootageError error) { return unexpected(std::move(error)); }

// The track rule; `keep` null for a track given alone.
template <class Keyframe>
Result check_track(std::span<const Keyframe> track, std::string_view name, const std::span<const TimeRange>* keep) {
  // A track must have at least one keyframe, with or without kept ranges to compare.
  if (track.empty()) return recipe_fail(errors::NoKeyframes{std::string(name)});
  double prev = kMinusInfinity;
  for (std::size_t i = 0; i < track.size(); ++i) {
    double at = track[i].at_s;
    // Must come before the order test: a comparison with NaN is false, so a NaN time would pass
    // it. Two keyframes at the same time are refused as out of order.
    if (!std::isfinite(at)) return recipe_fail(errors::NotFinite{std::string(name)});
    if (at <= prev) return recipe_fail(errors::KeyframeOutOfOrder{std::string(name), i, at, prev});
    if (keep != nullptr) {
      // The first keyframe only has to be at or before the kept start, so that the track has a
      // value from there on. With footage kept from 12 s, a first keyframe at 0 s passes though 0
      // s is not kept, and one at 13 s fails. Later keyframes must lie in a kept range.
      if (i == 0) {
        // A recipe's checks come here with its kept ranges known not empty.
        double start = keep->empty() ? std::numeric_limits<double>::infinity() : keep->front().from_s;
        if (at > start) return recipe_fail(errors::KeyframesAfterStart{std::string(name), at, start});
      } else if (!is_kept(at, *keep)) {
        return recipe_fail(errors::KeyframeNotKept{std::string(name), i, at});
      }
    }
    prev = at;
  }
  return {};
}

// Leaves an empty list alone; Recipe::validate refuses that before it calls this.
Result check_keep(std::span<const TimeRange> keep) {
  double prev = kMinusInfinity;
  for (std::size_t i = 0; i < keep.size(); ++i) {
    const TimeRange& r = keep[i];
    if (!std::isfinite(r.from_s) || !std::isfinite(r.to_s)) return recipe_fail(errors::NotFinite{"keep"});
    if (r.from_s < 0 || r.from_s >= r.to_s) return recipe_fail(errors::EmptyKeepRange{i, r.from_s, r.to_s});
    // Ranges may touch but not overlap: [0, 10] then [10, 20] passes, [0, 10] then [8, 20] fails.
    // Code that sums over kept ranges depends on this to count no second twice.
    if (r.from_s < prev) return recipe_fail(errors::KeepOutOfOrder{i, r.from_s, prev});
    prev = r.to_s;
  }
  return {};
}

}  // namespace

// Both ends count as kept, and a NaN time is kept nowhere.
bool is_kept(double at_s, std::span<const TimeRange> keep) {
  for (const TimeRange& r : keep) {
    if (r.from_s <= at_s && at_s <= r.to_s) return true;
  }
  return false;
}

// Empty, or Unicode white space only.
bool is_blank(std::string_view text) {
  return wire::trim_white_space(text).empty();
}

bool is_plain_file_name(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  // The length 3 is needed to search for the NUL byte as well; without it the view would end
  // before that byte. Both kinds of slash are refused on every platform.
  return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The index is used only to name the keyframe in the error. The finite check runs first, so
// infinities and NaN are reported as such and not as out of range.
Result LightingKeyframe::validate(const LightingKeyframe& k, std::uint64_t index) {
  if (auto finite = check_finite("lighting", {k.at_s, k.azimuth_deg, k.elevation_deg, k.intensity, k.shadow_strength,
                                              k.temperature_k, k.ambient});
      !finite) {
    return finite;
  }
  // Run on the spot, it gives the first reason found or null. The azimuth takes 0 but not 360,
  // which is the same direction; the elevation takes 90 but not 0.
  auto why = [&]() -> const char* {
    if (!(k.azimuth_deg >= 0 && k.azimuth_deg < 360)) return "the sun's azimuth is not in [0, 360) degrees";
    if (!(k.elevation_deg > 0 && k.elevation_deg <= 90)) return "the sun is not above the horizon";
    if (!(k.intensity >= 0 && k.intensity <= 10)) return "the intensity is not in [0, 10]";
    if (!(k.shadow_strength >= 0 && k.shadow_strength <= 1)) return "the shadow strength is not in [0, 1]";
    if (!(k.temperature_k >= 1500 && k.temperature_k <= 12000)) return "the temperature is not in [1500, 12000] K";
    if (!(k.ambient >= 0 && k.ambient <= 5)) return "the ambient light is not in [0, 5]";
    return nullptr;
  }();
  if (why != nullptr) return recipe_fail(errors::Lighting{index, why});
  return {};
}

void TimeRange::serialize(const TimeRange& range, std::string& out) { wire::append_json_text(out, range); }

std::string TimeRange::to_json_value(double from_s, double to_s) {
  return wire::to_json_text(TimeRange{from_s, to_s});
}

Result DrawRangeKeyframe::validate(const DrawRangeKeyframe& k, std::uint64_t index) {
  if (auto finite = check_finite("draw range", {k.at_s, k.ahead_m}); !finite) return finite;
  // The range is open at 0 and closed at 500, so exactly 500 m passes.
  if (!(k.ahead_m > 0 && k.ahead_m <= 500)) {
    return recipe_fail(errors::DrawRange{index, "the range ahead is not in (0, 500] m"});
  }
  if (k.max_riders == 0) return recipe_fail(errors::DrawRange{index, "at least one rider must be drawn"});
  return {};
}

Result Mount::validate(double height_m) {
  // Both limits pass. A NaN height fails both comparisons and so ends in the error below.
  if (height_m >= 0.3 && height_m <= 3) return {};
  return recipe_fail(errors::Mount{
      fmt::format("the height {} m is not a bike camera's (0.3 to 3 m)", wire::plain_number(height_m))});
}

// A share of 0 is refused: a recipe without a crop leaves bottom_crop empty instead.
Result BottomCrop::validate(double share) {
  if (share >= 0.02 && share <= 0.4) return {};
  return recipe_fail(errors::BottomCrop{
      fmt::format("a share of {} of the picture is not a bottom crop's (2% to 40%)", wire::plain_number(share))});
}

// Ties the track to the name its errors carry. The ranges are passed by pointer so that the shared
// rule can also run without them.
Result check_lane_track(std::span<const RoadKeyframe> road, std::span<const TimeRange> keep) {
  return check_track(road, "lane", &keep);
}

Result check_lighting_track(std::span<const LightingKeyframe> lighting, std::span<const TimeRange> keep) {
  return check_track(lighting, "lighting", &keep);
}

Result check_draw_range_track(std::span<const DrawRangeKeyframe> draw_range, std::span<const TimeRange> keep) {
  return check_track(draw_range, "draw range", &keep);
}

// With no kept ranges given, only three rules are left: not empty, finite times, strictly
// increasing.
Result check_increasing_times(std::span<const DrawRangeKeyframe> draw_range) {
  return check_track(draw_range, "draw range", nullptr);
}

Result check_increasing_times(std::span<const LightingKeyframe> lighting) {
  return check_track(lighting, "lighting", nullptr);
}

Result check_profile_edit(const ProfileEdit& edit, std::uint64_t index, std::span<const TimeRange> keep) {
  if (!std::isfinite(edit.from_s) || !std::isfinite(edit.to_s)) return recipe_fail(errors::NotFinite{"a profile edit"});
  if (edit.from_s >= edit.to_s) return recipe_fail(errors::EmptyProfileEdit{index, edit.from_s, edit.to_s});
  bool inside = false;
  // The edit must fit within one kept range. With [0, 10] and [10, 20] kept, an edit from 5 to 15
  // is refused even though all of it is kept.
  for (const TimeRange& r : keep) inside = inside || (r.from_s <= edit.from_s && edit.to_s <= r.to_s);
  if (!inside) return recipe_fail(errors::ProfileEditNotKept{index, edit.from_s, edit.to_s});
  // Smoothing needs a window wider than 30 m, so exactly 30 fails, and every other operation must
  // have no window. A missing window is reported as a width of 0.
  if (edit.op == ProfileOp::smooth) {
    if (!edit.window_m) return recipe_fail(errors::SmoothingTooNarrow{index, 0});
    double w = *edit.window_m;
    if (!std::isfinite(w) || !(w > 30)) return recipe_fail(errors::SmoothingTooNarrow{index, w});
  } else if (edit.window_m) {
    return recipe_fail(errors::WindowWithoutSmoothing{index});
  }
  return {};
}

// No segments at all is allowed. The order test comes last, so a boundary that is both unnamed and
// out of order is reported as unnamed.
Result check_segments(std::span<const SegmentBoundary> segments, std::span<const TimeRange> keep) {
  double prev = kMinusInfinity;
  for (std::size_t n = 0; n < segments.size(); ++n) {
    const SegmentBoundary& b = segments[n];
    if (!std::isfinite(b.at_s)) return recipe_fail(errors::NotFinite{"a segment boundary"});
    if (is_blank(b.name)) return recipe_fail(errors::SegmentUnnamed{n});
    if (!is_kept(b.at_s, keep)) return recipe_fail(errors::SegmentNotKept{n, b.at_s});
    if (b.at_s <= prev) return recipe_fail(errors::SegmentsOutOfOrder{n, b.at_s, prev});
    prev = b.at_s;
  }
  return {};
}

expected<Recipe, FootageError> Recipe::parse(std::string_view text) {
  auto tree = wire::parse_value(text);
  if (!tree) return unexpected(unreadable(tree.error()));
  // Done on the raw tree before the fields are read, so a recipe of another version is reported by
  // its version and not by some field that fails to read. The rules of validate are not applied
  // here.
  if (auto version = check_version_first(*tree, current_version); !version) return unexpected(version.error());
  return from_value(*tree);
}

// Calls neither the version check nor validate; a caller that needs them must run them on the
// result.
expected<Recipe, FootageError> Recipe::from_value(const wire::Value& value) {
  auto recipe = wire::from_value<Recipe>(value, wire::Profile::footage);
  if (!recipe) return unexpected(unreadable(recipe.error()));
  return std::move(*recipe);
}

// Same reading as from_value, but the wire error is handed on unchanged.
expected<Recipe, wire::Error> Recipe::deserialize_value(wire::Value value) {
  return wire::from_value<Recipe>(value, wire::Profile::footage);
}

Result Recipe::validate(const Recipe& r) {
  // Checked again here because a recipe can also come from from_value or be built in memory,
  // without passing through parse.
  if (r.version != current_version) return recipe_fail(errors::Version{r.version, current_version});
  if (r.keep_side == KeepSide::left) return recipe_fail(errors::UnsupportedSide{"left"});
  if (r.footage.parts.empty()) return recipe_fail(errors::NoParts{});
  // Hashing, upload and the bake join a part's name to the route's folder.
  for (std::size_t i = 0; i < r.footage.parts.size(); ++i) {
    const std::string& name = r.footage.parts[i].file_name;
    if (!is_plain_file_name(name)) return recipe_fail(errors::PartFileName{i, name});
  }
  if (r.footage.projection != Projection::rectilinear) return recipe_fail(errors::UnsupportedProjection{r.footage.projection});
  // Must come before the track checks: with an empty list they would let a first keyframe through
  // at any finite time.
  if (r.keep.empty()) return recipe_fail(errors::NothingKept{});
  if (auto ok = check_keep(r.keep); !ok) return ok;

  if (auto ok = check_lane_track(r.road, r.keep); !ok) return ok;
  // The offset may be any finite number, negative too, while the width must be above 0.
  for (std::size_t j = 0; j < r.road.size(); ++j) {
    const RoadKeyframe& k = r.road[j];
    if (!std::isfinite(k.centre_offset_m)) return recipe_fail(errors::NotFinite{"road"});
    if (!std::isfinite(k.width_m) || !(k.width_m > 0)) {
      return recipe_fail(errors::Width{"lane keyframe " + std::to_string(j), k.width_m});
    }
  }
  if (auto ok = check_lighting_track(r.lighting, r.keep); !ok) return ok;
  for (std::size_t j = 0; j < r.lighting.size(); ++j) {
    if (auto ok = LightingKeyframe::validate(r.lighting[j], j); !ok) return ok;
  }
  if (auto ok = check_draw_range_track(r.draw_range, r.keep); !ok) return ok;
  for (std::size_t j = 0; j < r.draw_range.size(); ++j) {
    if (auto ok = DrawRangeKeyframe::validate(r.draw_range[j], j); !ok) return ok;
  }

  if (r.mount) {
    if (auto ok = Mount::validate(r.mount->height_m); !ok) return ok;
  }
  if (r.bottom_crop) {
    if (auto ok = BottomCrop::validate(r.bottom_crop->share); !ok) return ok;
  }
  if (r.thumbnail) {
    double t = *r.thumbnail;
    if (!std::isfinite(t)) return recipe_fail(errors::NotFinite{"the thumbnail"});
    // The ends of a kept range count, so a thumbnail on the exact cut passes.
    if (!is_kept(t, r.keep)) return recipe_fail(errors::ThumbnailNotKept{t});
  }
  for (std::size_t i = 0; i < r.profile_edits.size(); ++i) {
    if (auto ok = check_profile_edit(r.profile_edits[i], i, r.keep); !ok) return ok;
  }
  return check_segments(r.segments, r.keep);
}

// Accepts parts without a digest, which is the state of a fresh draft.
expected<Recipe, FootageError> Recipe::from_json(std::string_view text) {
  auto recipe = parse(text);
  if (!recipe) return recipe;
  if (auto ok = validate(*recipe); !ok) return unexpected(ok.error());
  return recipe;
}

// Applies every rule of validate first, so a missing digest is reported only for a recipe that is
// otherwise valid.
Result Recipe::validate_hashed(const Recipe& recipe) {
  if (auto ok = validate(recipe); !ok) return ok;
  for (const FootagePart& part : recipe.footage.parts) {
    if (part.sha256.empty()) return recipe_fail(errors::PartNotHashed{part.file_name});
  }
  return {};
}

expected<Recipe, FootageError> Recipe::from_json_hashed(std::string_view text) {
  auto recipe = parse(text);
  if (!recipe) return recipe;
  if (auto ok = validate_hashed(*recipe); !ok) return unexpected(ok.error());
  return recipe;
}

// While the footage is still being hashed its digests may be missing, so only the plain rules
// apply; at other times a missing digest is an error.
expected<Recipe, FootageError> Recipe::load(std::string_view text, bool being_hashed) {
  return being_hashed ? from_json(text) : from_json_hashed(text);
}

std::string Recipe::to_json_value(const Recipe& recipe) { return wire::to_json_text(recipe); }

std::string Recipe::to_json(const Recipe& recipe) {
  // The file layout plus a final line feed sets this apart from to_json_value, which has neither.
  std::string out = wire::to_json_text(recipe, wire::Layout::file);
  out += '\n';
  return out;
}

// Keeps the order of the parts and leaves an empty entry for an unhashed one, so index i here is
// part i there.
std::vector<std::string> Recipe::footage_digests(const FootageSource& footage) {
  std::vector<std::string> digests;
  digests.reserve(footage.parts.size());
  for (const FootagePart& part : footage.parts) digests.push_back(part.sha256);
  return digests;
}

expected<Recipe, FootageError> draft_recipe_from_json(const wire::Value& reading) {
  auto read = VideoReading::deserialize(reading);
  if (!read) return unexpected(read.error());
  return Recipe::draft_from_reading(*read);
}

expected<Recipe, FootageError> Recipe::draft_from_reading(const VideoReading& reading) {
  // The placeholder lets the build's digest rule pass; a draft never keeps it.
  const std::vector<std::string> placeholders(reading.parts.size(), std::string(64, '0'));
  auto recipe = draft_recipe_build(reading, placeholders);
  if (!recipe) return recipe;
  // Clearing the digests leaves a draft that from_json accepts and from_json_hashed refuses until
  // the parts are hashed.
  for (FootagePart& part : recipe->footage.parts) part.sha256.clear();
  return recipe;
}

expected<Recipe, FootageError> draft_recipe_build(const VideoReading& reading, std::span<const std::string> digests) {
  // Any refusal ends the draft; the reasons are joined with spaces into a single error.
  if (!reading.refusals.empty()) {
    std::string why;
    for (const Refused& refused : reading.refusals) {
      if (!why.empty()) why += ' ';
      why += refused.reason;
    }
    return unexpected(FootageError{errors::Footage{std::move(why)}});
  }
  // The loop below pairs parts and digests by index, so unequal counts would read past the end or
  // leave digests unused.
  if (digests.size() != reading.parts.size()) {
    return unexpected(FootageError{
        errors::Footage{fmt::format("{} parts were read and {} hashed", reading.parts.size(), digests.size())}});
  }
  Recipe r;
  // front() must not be called on an empty list. A reading without parts goes on to
  // validate_hashed, which reports it.
  r.footage.source = reading.parts.empty() ? std::string() : reading.parts.front().file_name;
  for (std::size_t i = 0; i < reading.parts.size(); ++i) {
    r.footage.parts.push_back({reading.parts[i].file_name, digests[i]});
  }
  // Keeps the span with a GPS lock, or the whole video when there is none. A duration of 0 gives
  // an empty range, which validate_hashed refuses below.
  r.keep = {reading.gps_lock.value_or(TimeRange{0, reading.duration_s})};
  // Each track starts with one keyframe at 0 s. That passes the track rule wherever the kept range
  // begins, since a kept range cannot start below 0.
  r.road = {{0, 0, 2.5}};
  r.lighting = {{0, 180, 30, 2.6, 0.5, 5500, 1.4}};
  r.draw_range = {{0, 60, 8}};
  if (auto ok = Recipe::validate_hashed(r); !ok) return unexpected(ok.error());
  return r;
}

// "Alps Day_2.MP4" with the suffix "x7" becomes "alps-day-2-x7". Nothing here looks at existing
// names: uniqueness rests on the suffix passed in.
std::string unique_route_name(std::string_view file_name, std::string_view suffix) {
  const std::size_t dot = file_name.rfind('.');
  // A leading dot does not start an extension, so ".mp4" is kept whole and gives "mp4-x7".
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? file_name : file_name.substr(0, dot);
  std::string joined = std::string(stem) + "-" + std::string(suffix);
  std::string name;
  for (char c : joined) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      name += c;
    } else if (c >= 'A' && c <= 'Z') {
      name += static_cast<char>(c - 'A' + 'a');
    } else if (!name.empty() && name.back() != '-') {
      // Every byte of a character beyond ASCII lands here, adding at most one.
      name += '-';
    }
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  // Empty when neither the stem nor the suffix has an ASCII letter or digit.
  return name;
}

}  // namespace kestrun::footage
