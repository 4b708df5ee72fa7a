/*
 * Turns what is known about a route into a review checklist, and that list into the state of each
 * editor section. Each check yields one line with a verdict and a reason, whether or not its input
 * is present, and the package line takes its reason from the freshness check. The section states
 * then take the worst verdict among a section's lines, while segments, track report, props and
 * summary follow rules of their own. A separate reader loads a review sheet from JSON, with its
 * version checked before its fields.
 */
#include "kestrun/footage/review.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "document_version.hpp"
#include "kestrun/wire/display.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/utf8.hpp"

namespace kestrun::footage {

expected<ReviewSheet, FootageError> ReviewSheet::from_json(std::string_view text) {
  auto tree = wire::parse_value(text);
  if (!tree) return unexpected(unreadable(tree.error()));
  if (auto version = detail::require_version(*tree, current_version); !version) {
    return unexpected(version.error());
  }
  auto sheet = wire::from_value<ReviewSheet>(*tree, wire::Profile::footage);
  if (!sheet) return unexpected(unreadable(sheet.error()));
  return std::move(*sheet);
}

namespace {

using wire::fixed_decimals;
using wire::minutes_seconds;

// Footage and package belong to no section, so their verdicts reach the editor only through the
// summary's count of failures.
std::optional<EditorSection> section_of(ReviewCheck check) {
  switch (check) {
    case ReviewCheck::trims: return EditorSection::start_finish;
    case ReviewCheck::gradient: return EditorSection::height_profile;
    case ReviewCheck::lane: return EditorSection::lane;
    case ReviewCheck::name:
    case ReviewCheck::thumbnail: return EditorSection::summary;
    case ReviewCheck::footage:
    case ReviewCheck::package: break;
  }
  return std::nullopt;
}

// The section is derived from the check, so a line cannot name a section that disagrees with
// section_of.
SectionCheckLine review_line(ReviewCheck check, CheckVerdict verdict, std::string reason) {
  return {check, verdict, std::move(reason), section_of(check)};
}

// An unknown height fails like one that is too low. The two limits are tested from the lower up,
// and a height equal to a limit passes it.
SectionCheckLine footage_line(std::optional<std::uint32_t> height) {
  constexpr auto check = ReviewCheck::footage;
  if (!height) {
    return review_line(check, CheckVerdict::failure,
                "the footage file is not on this machine, so its picture cannot be measured");
  }
  if (*height < least_picture_height) {
    return review_line(check, CheckVerdict::failure,
                fmt::format("{} lines high: at least {} are needed", *height, least_picture_height));
  }
  if (*height < picture_height_4k) {
    return review_line(check, CheckVerdict::warning,
                fmt::format("{} lines high: {} (4K) would be sharper", *height, picture_height_4k));
  }
  return review_line(check, CheckVerdict::ok, fmt::format("{} lines high", *height));
}

SectionCheckLine trims_line(const std::optional<std::vector<TimeRange>>& stops, const std::vector<TimeRange>& keep) {
  constexpr auto check = ReviewCheck::trims;
  const std::string longest = fixed_decimals(longest_stop_kept_s, 0);
  // Stops that were never looked for are not held against the route, unlike an empty light report
  // or footage height.
  if (!stops) {
    return review_line(check, CheckVerdict::ok, "the footage's stops have not been looked for: no stops to check");
  }
  for (const TimeRange& stop : *stops) {
    // Adds up what is left of one stop over all kept ranges, so cutting out its middle helps: for
    // a stop from 60 to 80 with [0, 65] and [75, 200] kept, 5 + 5 = 10 s remain.
    double kept = 0;
    for (const TimeRange& k : keep) {
      kept += std::max(0.0, std::min(stop.to_s, k.to_s) - std::max(stop.from_s, k.from_s));
    }
    // Exactly the limit passes. The first stop over it ends the check, so the reason names one
    // stop even if there are more.
    if (kept > longest_stop_kept_s) {
      return review_line(check, CheckVerdict::failure,
                  fmt::format("the stop at {} keeps {} s standing still: trim it to {} s or less",
                              minutes_seconds(stop.from_s), fixed_decimals(kept, 0), longest));
    }
  }
  return review_line(check, CheckVerdict::ok, fmt::format("no stop over {} s is kept", longest));
}

// A bridge overlaps the band (the ends counting), or a profile edit changed
// a height inside it.
bool explained(const SteepBand& band, const LightReport& light) {
  for (const MetreSpan& bridge : light.bridges_m) {
    // A bridge from 200 to 240 m explains a band from 100 to 200 m, since touching ends are
    // enough.
    if (bridge[0] <= band.to_m && bridge[1] >= band.from_m) return true;
  }
  // The profile must be present; gradient_line returns before this call when it is not.
  const HeightProfile& p = *light.profile;
  // The shortest of the three lists bounds the loop, so every index is valid in each.
  std::size_t n = std::min({p.distance_m.size(), p.raw_m.size(), p.edited_m.size()});
  for (std::size_t i = 0; i < n; ++i) {
    bool inside = band.from_m <= p.distance_m[i] && p.distance_m[i] <= band.to_m;
    // Compared exactly: any difference between raw and edited height counts as an edit, however
    // small.
    if (inside && !(p.raw_m[i] == p.edited_m[i])) return true;
  }
  return false;
}

SectionCheckLine gradient_line(const std::optional<LightReport>& light) {
  constexpr auto check = ReviewCheck::gradient;
  if (!light) {
    return review_line(check, CheckVerdict::failure, "not processed yet: the gradient is measured while it is processed");
  }
  // Null both when no check was made and when the check holds something other than a comparison;
  // both cases go on to the steep bands.
  const GradientCompared* compared =
      light->gradient_check ? std::get_if<GradientCompared>(&*light->gradient_check) : nullptr;
  if (compared != nullptr) {
    // A comparison with the survey settles the matter either way. It passes only if the typical
    // difference is within bounds and the list of places over 4 points is empty.
    if (compared->typical_within && compared->over_4_pts.empty()) {
      return review_line(check, CheckVerdict::ok,
                  fmt::format("the heights agree with the terrain survey: {} points typical, {} at worst over 100 m",
                              fixed_decimals(compared->typical_pts, 1), fixed_decimals(compared->worst_100m_pts, 1)));
    }
    return review_line(check, CheckVerdict::failure,
                fmt::format("the heights disagree with the terrain survey: {} points typical, {} over 100 m at {} m",
                            fixed_decimals(compared->typical_pts, 1), fixed_decimals(compared->worst_100m_pts, 1),
                            fixed_decimals(compared->worst_at_m, 0)));
  }
  // Needed only without a comparison, as the bands and the heights in explained come from it.
  if (!light->profile) {
    return review_line(check, CheckVerdict::failure, "the route has no height profile: process the route again");
  }
  const std::string steepest = fixed_decimals(steepest_unexplained_pct, 0);
  // The bands are taken as listed: worst_pct goes into the text and is not compared with the limit
  // here. The first band without an explanation gives the verdict.
  for (const SteepBand& band : light->profile->ridden.steep) {
    if (explained(band, *light)) continue;
    return review_line(check, CheckVerdict::failure,
                fmt::format("the heights were not checked against a terrain survey, and a gradient of {}% from {} m "
                            "to {} m that nothing explains: over {}% needs a bridge or a profile edit",
                            fixed_decimals(band.worst_pct, 1), fixed_decimals(band.from_m, 0),
                            fixed_decimals(band.to_m, 0), steepest));
  }
  return review_line(check, CheckVerdict::ok,
              fmt::format("the heights were not checked against a terrain survey, and no unexplained gradient over {}%",
                          steepest));
}

// Recipe::validate refuses both of these cases, but here they become lines of the checklist, so a
// recipe that was not validated still gets a full review.
SectionCheckLine lane_line(const Recipe& recipe) {
  constexpr auto check = ReviewCheck::lane;
  if (recipe.keep_side == KeepSide::left) {
    return review_line(check, CheckVerdict::failure, "keep-left is not ridden yet: riders keep right");
  }
  if (recipe.road.empty()) return review_line(check, CheckVerdict::failure, "no lane is set");
  return review_line(check, CheckVerdict::ok, "set over the whole kept footage");
}

SectionCheckLine package_line(const ReviewInputs& in) {
  constexpr auto check = ReviewCheck::package;
  const BakeState* bake = in.bake ? &*in.bake : nullptr;
  auto freshness = package_freshness(in.recipe_sha256, bake, in.light ? &*in.light : nullptr);
  // Asked before the failed stages, so a package that still matches passes even if a stage of the
  // bake failed.
  if (!freshness) return review_line(check, CheckVerdict::ok, "made from this recipe");
  bool failed = bake != nullptr && std::ranges::any_of(bake->stages, [](const StageState& s) {
                  return std::holds_alternative<progress::Failed>(s.state);
                });
  // Replaces the freshness reason, which for a failed bake may say no more than that there is no
  // light report.
  if (failed) {
    return review_line(check, CheckVerdict::failure, "processing stopped before it was done: process the route again");
  }
  return review_line(check, CheckVerdict::failure, std::move(*freshness));
}

SectionCheckLine name_line(const Recipe& recipe) {
  // A name of white space only counts as missing.
  std::string_view name = wire::trim_white_space(recipe.name);
  if (name.empty()) return review_line(ReviewCheck::name, CheckVerdict::failure, "the route has no name");
  return review_line(ReviewCheck::name, CheckVerdict::ok, fmt::format("\"{}\"", name));
}

SectionCheckLine thumbnail_line(const Recipe& recipe) {
  // Only its presence is tested; that the frame lies in kept footage is a rule of
  // Recipe::validate.
  if (!recipe.thumbnail) {
    return review_line(ReviewCheck::thumbnail, CheckVerdict::failure, "no thumbnail: pick a frame at the playhead");
  }
  return review_line(ReviewCheck::thumbnail, CheckVerdict::ok, "the frame at " + minutes_seconds(*recipe.thumbnail));
}

SectionStateKind state_of(CheckVerdict verdict) {
  switch (verdict) {
    case CheckVerdict::ok: return SectionStateKind::ok;
    case CheckVerdict::warning: return SectionStateKind::warning;
    case CheckVerdict::failure: break;
  }
  // Also reached by a value outside the three verdicts, which so counts as a failure.
  return SectionStateKind::failure;
}

}  // namespace

// The order here is the order of the list; section_states matches lines by check and does not
// depend on it.
std::vector<SectionCheckLine> review_checklist(const ReviewInputs& inputs) {
  return {footage_line(inputs.picture_height),  trims_line(inputs.stops, inputs.recipe.keep),
          gradient_line(inputs.light),          lane_line(inputs.recipe),
          package_line(inputs),                 name_line(inputs.recipe),
          thumbnail_line(inputs.recipe)};
}

// Warnings do not stand in the way, and an empty list counts as done.
bool all_done(const std::vector<SectionCheckLine>& lines) {
  return std::ranges::none_of(lines, [](const SectionCheckLine& l) { return l.verdict == CheckVerdict::failure; });
}

std::vector<SectionState> section_states(const std::vector<SectionCheckLine>& lines, const PackageStatus& package,
                                         std::uint64_t segment_count, std::optional<CheckVerdict> track) {
  const bool updating = std::holds_alternative<package_status_kind::Updating>(package);
  auto worst_for = [&](EditorSection section) {
    CheckVerdict worst = CheckVerdict::ok;
    for (const SectionCheckLine& l : lines) {
      // An empty section equals none, so footage and package lines are passed over. Taking the
      // maximum needs the verdicts to be declared from ok up to failure. A section without lines
      // stays ok.
      if (section_of(l.check) == section) worst = std::max(worst, l.verdict);
    }
    return state_of(worst);
  };
  // Counts over all lines, those without a section included.
  std::uint64_t failures = static_cast<std::uint64_t>(std::ranges::count_if(
      lines, [](const SectionCheckLine& l) { return l.verdict == CheckVerdict::failure; }));

  std::vector<SectionState> out;
  // Walks the sections by number, which needs their values to run from 0 without gaps and to have
  // one word each.
  for (std::size_t i = 0; i < json_words(EditorSection{}).words.size(); ++i) {
    auto section = static_cast<EditorSection>(i);
    SectionState s{section, SectionStateKind::ok, std::nullopt, updating};
    switch (section) {
      case EditorSection::segments: s.count = segment_count; break;
      // A track report that was not made shows as a warning, not as ok.
      case EditorSection::track_report: s.state = state_of(track.value_or(CheckVerdict::warning)); break;
      case EditorSection::props:
        s.state = SectionStateKind::later;
        s.updating = false;
        break;
      case EditorSection::summary:
        // A missing name and a stale package give a count of 2 and a failure. Warnings alone leave
        // the summary ok and without a count.
        if (failures != 0) {
          s.count = failures;
          s.state = SectionStateKind::failure;
        }
        // The summary does not show the package's update, whatever was set at the start of the
        // loop.
        s.updating = false;
        break;
      default: s.state = worst_for(section); break;
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace kestrun::footage
