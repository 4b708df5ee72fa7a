/*
 * Places the findings of a light report and the entries of a recipe along the route in metres. Two
 * conversions carry this: distance_at_time and time_at_distance go between a time in the uncut
 * video and a distance on the camera track, by way of the cut video's clock, on which the kept
 * ranges lie end to end. check_heights sends gaps, profile edits, keyframes and segment boundaries
 * through the first of them, while read_light_and_camera parses the three inputs it needs.
 */
#include "kestrun/footage/route_step.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <utility>

#include <fmt/format.h>

#include "kestrun/wire/display.hpp"

namespace kestrun::footage {

namespace {

const std::vector<ProfileOp> kHeightFixes{ProfileOp::straighten, ProfileOp::smooth};

// Linear interpolation that divides by b_at - a_at, so the two positions must differ; the searches
// in both callers see to that.
double between(double a_value, double b_value, double at, double a_at, double b_at) {
  return a_value + (b_value - a_value) * ((at - a_at) / (b_at - a_at));
}

}  // namespace

// Gives nullopt for a time that was cut away. With ranges 0-10 and 20-30 kept, t_s 25 becomes 25 +
// 10 - 20 = 15 s of the cut video, and that is looked up in the frames.
std::optional<double> distance_at_time(std::span<const TimeRange> keep, const CameraTrack& track, double t_s) {
  double passed = 0;
  std::optional<double> video_s;
  for (const TimeRange& k : keep) {
    if (k.from_s <= t_s && t_s <= k.to_s) {
      video_s = t_s + passed - k.from_s;
      break;
    }
    passed += k.to_s - k.from_s;
  }
  if (!video_s) return std::nullopt;
  const auto& frames = track.frames;
  if (frames.empty()) return std::nullopt;
  double v = *video_s;
  // The first frame later than v is sought, so a.t_s <= v < b.t_s and the interpolation never
  // divides by zero. The frames must be sorted by time.
  auto n = static_cast<std::size_t>(
      std::upper_bound(frames.begin(), frames.end(), v, [](double x, const TrackedFrame& f) { return x < f.t_s; }) -
      frames.begin());
  // Times outside the tracked frames are held at the nearest end instead of being extrapolated.
  if (n == 0) return frames.front().distance_m;
  if (n == frames.size()) return frames.back().distance_m;
  const TrackedFrame& a = frames[n - 1];
  const TrackedFrame& b = frames[n];
  return between(a.distance_m, b.distance_m, v, a.t_s, b.t_s);
}

double time_at_distance(std::span<const TimeRange> keep, const CameraTrack& track, double distance_m) {
  const auto& frames = track.frames;
  double v = 0;
  if (!frames.empty()) {
    // The first frame at or past the distance is taken, so where the camera stood still the
    // earliest time wins. The frames must not run backwards in distance.
    auto n = static_cast<std::size_t>(
        std::lower_bound(frames.begin(), frames.end(), distance_m,
                         [](const TrackedFrame& f, double d) { return f.distance_m < d; }) -
        frames.begin());
    if (n == 0) {
      v = frames.front().t_s;
    } else if (n == frames.size()) {
      v = frames.back().t_s;
    } else {
      const TrackedFrame& a = frames[n - 1];
      const TrackedFrame& b = frames[n];
      v = between(a.t_s, b.t_s, distance_m, a.distance_m, b.distance_m);
    }
  }
  if (keep.empty()) return v;
  double passed = 0;
  for (const TimeRange& k : keep) {
    double length = k.to_s - k.from_s;
    // The way back from the cut clock: with 0-10 and 20-30 kept, v = 15 passes the first range and
    // gives 20 + (15 - 10) = 25. A v of exactly 10 stays at the end of the first range.
    if (passed + length >= v) return k.from_s + std::max(v - passed, 0.0);
    passed += length;
  }
  return keep.back().to_s;
}

RoutePreviewReply check_heights(const Recipe& recipe, const CameraTrack& track, const LightReport& light) {
  const std::span<const TimeRange> keep = recipe.keep;
  auto distance = [&](double t_s) { return distance_at_time(keep, track, t_s); };
  RoutePreviewReply out;

  for (const TrackGap& g : light.gaps) {
    for (const TimeRange& k : keep) {
      // fmax and fmin pass a NaN over in favour of the other bound.
      double a = std::fmax(g.from_s, k.from_s);
      double b = std::fmin(g.to_s, k.to_s);
      // A gap that merely touches a kept range leaves no band; one that spans a cut gives a band
      // on either side.
      if (a >= b) continue;
      auto from = distance(a);
      auto to = distance(b);
      if (!from || !to) continue;
      // The length of the whole gap, even where a cut leaves just a piece of it in this band.
      double seconds = g.to_s - g.from_s;
      out.bands.push_back({ProfileIssueKind::gap, *from, *to, seconds,
                           fmt::format("The pictures could not carry the camera for {} s ({}): GPS, speed, the gyro "
                                       "and gravity did, and riders are drawn only a short way ahead here",
                                       wire::fixed_decimals(seconds, 1), g.why),
                           EditorSection::track_report,
                           {}});
    }
  }

  if (const auto* compared = light.gradient_check ? std::get_if<GradientCompared>(&*light.gradient_check) : nullptr) {
    for (const MetreSpan& s : compared->over_4_pts) {
      ProfileIssue band{ProfileIssueKind::gradient_disagrees, s[0], s[1], std::nullopt,
                        "The heights differ from the terrain survey's by over 4 points over 100 m",
                        EditorSection::height_profile, kHeightFixes};
      // The report has one worst figure, so it goes to the span that contains its position; other
      // spans keep the general wording.
      if (s[0] <= compared->worst_at_m && compared->worst_at_m <= s[1]) {
        band.measured = compared->worst_100m_pts;
        band.reason = fmt::format("The heights differ from the terrain survey's by {} points over 100 m",
                                  wire::fixed_decimals(compared->worst_100m_pts, 1));
      }
      out.bands.push_back(std::move(band));
    }
  }

  if (light.profile) {
    for (const SteepBand& s : light.profile->ridden.steep) {
      out.bands.push_back({ProfileIssueKind::steep, s.from_m, s.to_m, s.worst_pct,
                           fmt::format("The ridden gradient reaches {}%: review the height profile here",
                                       wire::fixed_decimals(s.worst_pct, 1)),
                           EditorSection::height_profile, kHeightFixes});
    }
  }

  // IEEE total order: -0 before +0, and a NaN has its place too.
  std::ranges::stable_sort(out.bands, [](const ProfileIssue& a, const ProfileIssue& b) {
    // Being stable, the sort leaves bands that start at the same metre in the order added: gaps,
    // gradient differences, steep stretches.
    return std::strong_order(a.from_m, b.from_m) < 0;
  });

  for (std::size_t i = 0; i < recipe.profile_edits.size(); ++i) {
    const ProfileEdit& e = recipe.profile_edits[i];
    auto from = distance(e.from_s);
    auto to = distance(e.to_s);
    // The index i is the place in the recipe's own list, so it still points to the right edit when
    // others were skipped for lying in a cut.
    if (from && to) out.profile_edits.push_back({i, *from, *to, e});
  }

  auto marks = [&](const auto& keyframes, std::vector<DistanceMark>& into) {
    for (const auto& k : keyframes) {
      if (auto d = distance(k.at_s)) into.push_back({k.at_s, *d});
    }
  };
  marks(recipe.road, out.lane);
  marks(recipe.lighting, out.lighting);
  marks(recipe.draw_range, out.draw_range);

  out.length_m = track.frames.empty() ? 0 : track.frames.back().distance_m;

  for (std::size_t i = 0; i < recipe.segments.size(); ++i) {
    const SegmentBoundary& s = recipe.segments[i];
    auto d = distance(s.at_s);
    if (!d) continue;
    // A segment ends where the next kept boundary starts, and the last runs to length_m, which
    // must be set by now. On 1000 m, boundaries at 0 and 400 m give 0-400 and 400-1000.
    if (!out.segments.empty()) out.segments.back().to_m = *d;
    out.segments.push_back({i, s.name, s.at_s, *d, out.length_m});
  }

  out.profile = light.profile;
  out.height_fixes = kHeightFixes;
  return out;
}

expected<RoutePreviewReply, FootageError> read_light_and_camera(const wire::Value& recipe,
                                                                std::string_view camera_track,
                                                                std::string_view light_report) {
  auto r = Recipe::from_value(recipe);
  if (!r) return unexpected(r.error());
  auto track = CameraTrack::load(camera_track);
  if (!track) return unexpected(track.error());
  auto light = LightReport::from_json(light_report);
  if (!light) return unexpected(light.error());
  return check_heights(*r, *track, *light);
}

}  // namespace kestrun::footage
