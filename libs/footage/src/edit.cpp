/*
 * Turns a recipe and one edit into a new recipe, or into a FootageError while the caller's recipe
 * stays as it was. The edit is a variant that Apply visits on a copy; edits of the kept footage go
 * through four free functions that build a fresh list of ranges. Those replace only the ranges, so
 * a cut leaves keyframes, boundaries and the thumbnail in place. Saving is a separate path: the
 * recipe goes through its text form, is validated there, and takes missing digests from the saved
 * recipe.
 */
#include "kestrun/footage/edit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kestrun/wire/write.hpp"

namespace kestrun::footage {

namespace {

using Keep = expected<std::vector<TimeRange>, FootageError>;
using Edited = expected<Recipe, FootageError>;

FootageError not_finite(const char* what) { return FootageError{errors::NotFinite{what}}; }

// A keyframe at the same time is replaced; the track stays in time order.
template <class Keyframe>
void put_keyframe(std::vector<Keyframe>& track, Keyframe keyframe) {
  // Times are compared exactly. The erase must come before the count, so that the position fits
  // the list that is left: with keys at 0, 5 and 9 and a new one at 5, the erase leaves 0 and 9,
  // the count is 1, and the key goes back between them.
  std::erase_if(track, [&](const Keyframe& k) { return k.at_s == keyframe.at_s; });
  auto before = std::count_if(track.begin(), track.end(), [&](const Keyframe& k) { return k.at_s < keyframe.at_s; });
  track.insert(track.begin() + before, std::move(keyframe));
}

template <class Keyframe>
expected<void, FootageError> remove_keyframe(std::vector<Keyframe>& track, KeyframeTrack which, double at_s) {
  // The caller has to pass the exact time the keyframe holds; a rounded one finds nothing.
  auto found = std::find_if(track.begin(), track.end(), [&](const Keyframe& k) { return k.at_s == at_s; });
  std::string what(track_name(which));
  // Tested before the first-keyframe case because in an empty track begin() equals end(), and the
  // answer there has to be that no such keyframe exists.
  if (found == track.end()) return unexpected(FootageError{errors::NoKeyframeAt{std::move(what), at_s}});
  // The first keyframe sets the value from the start, so it can be replaced but not removed. A
  // track with one keyframe therefore cannot be emptied here.
  if (found == track.begin()) return unexpected(FootageError{errors::FirstKeyframe{std::move(what)}});
  track.erase(found);
  return {};
}

// The boundary check of a rename and of a new boundary, at position `index`.
expected<void, FootageError> check_boundary(const SegmentBoundary& b, std::uint64_t index,
                                            std::span<const TimeRange> keep) {
  // Finiteness is settled first, so the range test below gets a real time to compare.
  if (!std::isfinite(b.at_s)) return unexpected(not_finite("a segment boundary"));
  if (is_blank(b.name)) return unexpected(FootageError{errors::SegmentUnnamed{index}});
  if (!is_kept(b.at_s, keep)) return unexpected(FootageError{errors::SegmentNotKept{index, b.at_s}});
  return {};
}

// Changes `r`, a copy, by one edit.
struct Apply {
  // Refers to the copy made in apply_edit, which is dropped when an edit fails. A handler may
  // therefore change it before its checks are through, as the rename does.
  Recipe& r;

  // The new ranges are complete before this runs, so assigning them cannot disturb the old ones
  // while they are still being read. A failed result leaves r.keep alone.
  expected<void, FootageError> set_keep(Keep keep) {
    if (!keep) return unexpected(keep.error());
    r.keep = std::move(*keep);
    return {};
  }

  expected<void, FootageError> operator()(const edits::Finish& e) { return set_keep(keep_until(r.keep, e.at_s)); }
  expected<void, FootageError> operator()(const edits::Start& e) { return set_keep(keep_from(r.keep, e.at_s)); }
  expected<void, FootageError> operator()(const edits::Trim& e) {
    return set_keep(trim_keep(r.keep, e.from_s, e.to_s));
  }
  expected<void, FootageError> operator()(const edits::PutBack& e) {
    return set_keep(put_back_keep(r.keep, e.from_s, e.to_s));
  }
  expected<void, FootageError> operator()(const edits::CameraHeight& e) {
    if (auto ok = Mount::validate(e.height_m); !ok) return ok;
    r.mount = Mount{e.height_m};
    return {};
  }
  expected<void, FootageError> operator()(const edits::MeasuredCameraHeight&) {
    r.mount.reset();
    return {};
  }
  expected<void, FootageError> operator()(const edits::BottomCrop& e) {
    if (auto ok = BottomCrop::validate(e.share); !ok) return ok;
    r.bottom_crop = BottomCrop{e.share};
    return {};
  }
  expected<void, FootageError> operator()(const edits::NoBottomCrop&) {
    r.bottom_crop.reset();
    return {};
  }
  expected<void, FootageError> operator()(const edits::Lane& e) {
    // The width is left out of this group because it has its own error below, which shows the
    // value.
    if (auto ok = check_finite("the lane", {e.key.at_s, e.key.centre_offset_m}); !ok) return ok;
    // Refuses NaN, infinities, zero and negative widths.
    if (!std::isfinite(e.key.width_m) || !(e.key.width_m > 0)) {
      return unexpected(FootageError{errors::Width{"the lane keyframe", e.key.width_m}});
    }
    put_keyframe(r.road, e.key);
    return {};
  }
  expected<void, FootageError> operator()(const edits::Lighting& e) {
    if (auto ok = LightingKeyframe::validate(e.key, 0); !ok) return ok;
    put_keyframe(r.lighting, e.key);
    return {};
  }
  expected<void, FootageError> operator()(const edits::DrawRange& e) {
    if (auto ok = DrawRangeKeyframe::validate(e.key, 0); !ok) return ok;
    put_keyframe(r.draw_range, e.key);
    return {};
  }
  expected<void, FootageError> operator()(const edits::RemoveKeyframe& e) {
    switch (e.track) {
      case KeyframeTrack::lane:
        return remove_keyframe(r.road, e.track, e.at_s);
      case KeyframeTrack::lighting:
        return remove_keyframe(r.lighting, e.track, e.at_s);
      case KeyframeTrack::draw_range:
        return remove_keyframe(r.draw_range, e.track, e.at_s);
    }
    // Reached only by a track value outside the three cases; the recipe then stays unchanged.
    return {};
  }
  expected<void, FootageError> operator()(const edits::KeepSide& e) {
    // A side the recipe checks refuse is refused when the recipe is saved.
    r.keep_side = e.side;
    return {};
  }
  expected<void, FootageError> operator()(const edits::AddProfileEdit& e) {
    // The size before the push is the position the new edit will take.
    if (auto ok = check_profile_edit(e.profile_edit, r.profile_edits.size(), r.keep); !ok) return ok;
    r.profile_edits.push_back(e.profile_edit);
    return {};
  }
  expected<void, FootageError> operator()(const edits::RemoveProfileEdit& e) {
    // Erasing past the end would be undefined, hence the check. After a removal the later edits
    // move down by one, so an index taken earlier may name another edit.
    if (e.index >= r.profile_edits.size()) return unexpected(FootageError{errors::NoSuchProfileEdit{e.index}});
    r.profile_edits.erase(r.profile_edits.begin() + static_cast<std::ptrdiff_t>(e.index));
    return {};
  }
  expected<void, FootageError> operator()(const edits::PlaceBoundary& e) {
    SegmentBoundary boundary{e.at_s, e.name};
    // This is the same count put_keyframe makes, so the index in an error is the position the
    // boundary would get. With boundaries at 10, 20 and 30 and a new one at 20 it is 1. For a NaN
    // time no comparison holds, the count is 0 and check_boundary refuses it.
    auto before =
        std::count_if(r.segments.begin(), r.segments.end(), [&](const SegmentBoundary& b) { return b.at_s < e.at_s; });
    if (auto ok = check_boundary(boundary, static_cast<std::uint64_t>(before), r.keep); !ok) return ok;
    put_keyframe(r.segments, std::move(boundary));
    return {};
  }
  expected<void, FootageError> operator()(const edits::RenameBoundary& e) {
    if (e.index >= r.segments.size()) return unexpected(FootageError{errors::NoSuchBoundary{e.index}});
    // The name is written first so that check_boundary judges the new one. That check covers the
    // time too, so renaming a boundary that lies in cut footage fails.
    SegmentBoundary& boundary = r.segments[e.index];
    boundary.name = e.name;
    return check_boundary(boundary, e.index, r.keep);
  }
  expected<void, FootageError> operator()(const edits::RemoveBoundary& e) {
    if (e.index >= r.segments.size()) return unexpected(FootageError{errors::NoSuchBoundary{e.index}});
    // Unlike a keyframe track, the boundary list may lose its first entry and may become empty.
    r.segments.erase(r.segments.begin() + static_cast<std::ptrdiff_t>(e.index));
    return {};
  }
  expected<void, FootageError> operator()(const edits::Thumbnail& e) {
    if (!std::isfinite(e.at_s)) return unexpected(not_finite("the thumbnail"));
    if (!is_kept(e.at_s, r.keep)) return unexpected(FootageError{errors::ThumbnailNotKept{e.at_s}});
    r.thumbnail = e.at_s;
    return {};
  }
};

std::string joined_names(const Recipe& recipe) {
  std::string out;
  for (const FootagePart& part : recipe.footage.parts) {
    if (!out.empty()) out += ", ";
    out += part.file_name;
  }
  return out;
}

// Read back from its text and checked.
Edited read_checked(std::string_view text) {
  auto recipe = Recipe::parse(text);
  if (!recipe) return recipe;
  // Missing digests are not this step's concern; prepare_recipe_for_saving asks for them once it
  // has filled in what it can.
  if (auto ok = Recipe::validate(*recipe); !ok) return unexpected(ok.error());
  return recipe;
}

bool same_file_names(const Recipe& a, const Recipe& b) {
  // With both ends given, std::equal also compares the lengths. A true result thus means equally
  // many parts in the same order, which the digest copy by index relies on.
  return std::equal(a.footage.parts.begin(), a.footage.parts.end(), b.footage.parts.begin(), b.footage.parts.end(),
                    [](const FootagePart& x, const FootagePart& y) { return x.file_name == y.file_name; });
}

}  // namespace

std::string_view track_name(KeyframeTrack track) {
  switch (track) {
    case KeyframeTrack::lane:
      return "lane";
    case KeyframeTrack::lighting:
      return "lighting";
    case KeyframeTrack::draw_range:
      return "draw range";
  }
  return "lane";
}

// Expects ranges in time order. With 0-10 and 20-30 kept, a finish at 25 gives 0-10 and 20-25, at
// 15 it gives 0-10, and at 40 it stretches the last range to 20-40.
Keep keep_until(std::span<const TimeRange> keep, double x) {
  if (!std::isfinite(x)) return unexpected(not_finite("the finish"));
  if (keep.empty()) return unexpected(FootageError{errors::NothingKept{}});
  // Past this check the first range starts before x, so at least that one survives and the result
  // is not empty.
  if (x <= keep.front().from_s) return unexpected(FootageError{errors::FinishNotAfterStart{keep.front().from_s, x}});
  std::vector<TimeRange> out(keep.begin(), keep.end());
  if (x >= keep.back().to_s) {
    out.back().to_s = x;
    return out;
  }
  // A range that starts exactly at x goes too, since clamping its end to x would leave it empty.
  std::erase_if(out, [&](const TimeRange& r) { return r.from_s >= x; });
  for (TimeRange& r : out) r.to_s = std::min(r.to_s, x);
  return out;
}

// The mirror of keep_until: with 0-10 and 20-30 kept, a start at 25 leaves 25-30, and a start
// before 0 stretches the first range back.
Keep keep_from(std::span<const TimeRange> keep, double x) {
  if (!std::isfinite(x)) return unexpected(not_finite("the start"));
  if (keep.empty()) return unexpected(FootageError{errors::NothingKept{}});
  if (x >= keep.back().to_s) return unexpected(FootageError{errors::FinishNotAfterStart{x, keep.back().to_s}});
  std::vector<TimeRange> out(keep.begin(), keep.end());
  if (x <= keep.front().from_s) {
    out.front().from_s = x;
    return out;
  }
  // The last range ends after x by the check above, so something is left for the clamp.
  std::erase_if(out, [&](const TimeRange& r) { return r.to_s <= x; });
  for (TimeRange& r : out) r.from_s = std::max(r.from_s, x);
  return out;
}

Keep trim_keep(std::span<const TimeRange> keep, double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) return unexpected(not_finite("the trim"));
  if (a >= b) return unexpected(FootageError{errors::EmptyTrim{a, b}});
  std::vector<TimeRange> out;
  for (const TimeRange& r : keep) {
    // Each range yields the piece before the cut and the piece after it, either of which may be
    // missing. Trimming 3-5 from 0-10 gives 0-3 and 5-10; a range of 20-30 passes only the second
    // test and comes out whole; one inside the cut gives nothing.
    if (a > r.from_s) out.push_back({r.from_s, std::min(r.to_s, a)});
    if (b < r.to_s) out.push_back({std::max(r.from_s, b), r.to_s});
  }
  if (out.empty()) return unexpected(FootageError{errors::NothingKept{}});
  return out;
}

Keep put_back_keep(std::span<const TimeRange> keep, double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) return unexpected(not_finite("the footage put back"));
  if (a >= b) return unexpected(FootageError{errors::EmptyTrim{a, b}});
  if (keep.empty()) return unexpected(FootageError{errors::NothingKept{}});
  std::vector<TimeRange> sorted(keep.begin(), keep.end());
  // Clamping to the outer ends means that only gaps are filled and the start and finish stay. With
  // 10-30 kept, putting back 0-5 gives from 10 and to 5, so nothing is added.
  const double from = std::max(a, keep.front().from_s);
  const double to = std::min(b, keep.back().to_s);
  if (from < to) sorted.push_back({from, to});
  // NaN starts (a recipe not yet checked) sort last, so the order stays strict.
  std::stable_sort(sorted.begin(), sorted.end(), [](const TimeRange& x, const TimeRange& y) {
    return !std::isnan(x.from_s) && (std::isnan(y.from_s) || x.from_s < y.from_s);
  });
  std::vector<TimeRange> out;
  for (const TimeRange& r : sorted) {
    // Touching ranges merge as well as overlapping ones: 0-10, 20-30 and a put-back of 8-20 become
    // 0-30. The max keeps the longer end when one range lies inside another.
    if (!out.empty() && r.from_s <= out.back().to_s) {
      out.back().to_s = std::max(out.back().to_s, r.to_s);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

Edited Recipe::apply_edit(const Recipe& recipe, const RecipeEdit& edit) {
  Recipe copy = recipe;
  // The result is not run through Recipe::validate here, so an edited recipe can still be refused
  // by prepare_recipe_for_saving.
  auto done = std::visit(Apply{copy}, static_cast<const RecipeEdit::variant&>(edit));
  if (!done) return unexpected(done.error());
  return copy;
}

expected<RecipeEdit, FootageError> read_recipe_edit(const wire::Value& value) {
  auto edit = wire::from_value<RecipeEdit>(value, wire::Profile::footage);
  if (!edit) return unexpected(unreadable(edit.error()));
  return std::move(*edit);
}

Edited apply_recipe_edit_json(const wire::Value& recipe, const wire::Value& edit) {
  auto read = Recipe::from_value(recipe);
  if (!read) return read;
  auto change = read_recipe_edit(edit);
  if (!change) return unexpected(change.error());
  return Recipe::apply_edit(*read, *change);
}

Edited prepare_recipe_for_saving(const wire::Value& value, std::optional<std::string_view> saved_text,
                                 bool allow_unhashed) {
  // The check runs on what the text reads back as, so the recipe returned is one that survived
  // being written out.
  auto recipe = read_checked(wire::to_json_text(value));
  if (!recipe) return recipe;
  // A saved recipe that does not read or check counts as absent.
  std::optional<Recipe> saved;
  if (saved_text) {
    if (auto read = read_checked(*saved_text)) saved = std::move(*read);
  }
  if (saved) {
    // Must come before the digests are copied: they are matched by position alone, and a different
    // list would hand a file the digest of another or index past the end.
    if (!same_file_names(*recipe, *saved)) {
      return unexpected(FootageError{errors::OtherFootage{joined_names(*recipe), joined_names(*saved)}});
    }
    for (std::size_t i = 0; i < recipe->footage.parts.size(); ++i) {
      std::string& digest = recipe->footage.parts[i].sha256;
      // Only an empty digest is filled; one the incoming recipe already carries stays, even where
      // the saved one differs.
      if (digest.empty()) digest = saved->footage.parts[i].sha256;
    }
  }
  if (allow_unhashed) return recipe;
  // Comes last, so that digests taken from the saved recipe count.
  if (auto ok = Recipe::validate_hashed(*recipe); !ok) return unexpected(ok.error());
  return recipe;
}

}  // namespace kestrun::footage
