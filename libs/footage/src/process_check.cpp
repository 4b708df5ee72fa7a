/*
 * Judges whether a video and the recipe's kept ranges are fit for processing, and explains it row
 * by row. The rows are added in a fixed order, from resolution to bottom crop, and the first
 * failed row then supplies the one sentence that blocks processing. Warnings never block. A
 * wrapper reads recipe and video reading from wire values before running the same check, and the
 * result can be written as JSON text.
 */
#include "kestrun/footage/process_check.hpp"

#include <cmath>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "kestrun/wire/display.hpp"

namespace kestrun::footage {

namespace {

// A stop of exactly 10 s passes. The row texts write out this limit and the needed share
// themselves, so they must change together.
constexpr double kLongStop_s = 10;
constexpr double kNeededShare = 0.9;
constexpr const char* kCropFinal = "It can't be changed after processing.";

// Rounded to a whole number, halves away from zero, and never "-0".
std::string whole(double x) {
  // Rounding -0.4 gives -0, which equals 0 and is replaced by a plain 0.0.
  double r = std::round(x);
  return wire::plain_number(r == 0 ? 0.0 : r);
}

// Seconds of [a, b] inside kept footage; fmin and fmax pass over a NaN bound.
double kept_overlap(double a, double b, std::span<const TimeRange> keep) {
  // A range that misses [a, b] gives a negative length, clamped to 0. For [5, 20] with [0, 10] and
  // [15, 30] kept, the sum is 5 + 5 = 10.
  double sum = 0;
  for (const TimeRange& k : keep) sum += std::fmax(0.0, std::fmin(b, k.to_s) - std::fmax(a, k.from_s));
  return sum;
}

FootageCheckLine line(FootageCheck check, CheckVerdict verdict, std::string reason, std::optional<CheckFix> fix) {
  return {check, verdict, std::move(reason), std::nullopt, fix};
}

}  // namespace

void FootageCheckLine::serialize(const FootageCheckLine& line, std::string& out) { wire::append_json_text(out, line); }

StopsEstimate check_footage_for_processing(const Recipe& recipe, const VideoReading& reading, std::uint32_t min_lines) {
  using enum FootageCheck;
  using enum CheckVerdict;
  const std::span<const TimeRange> keep = recipe.keep;
  StopsEstimate out;
  auto& rows = out.rows;

  const unsigned width = reading.width;
  const unsigned height = reading.height;
  if (height < min_lines) {
    rows.push_back(line(resolution, failure,
                        fmt::format("{} \u00D7 {}: a route needs at least {} lines", width, height, min_lines),
                        CheckFix::video));
  } else {
    rows.push_back(
        line(resolution, ok, fmt::format("{} \u00D7 {} \u00B7 at least {} lines", width, height, min_lines), {}));
  }

  double kept_s = 0;
  for (const TimeRange& k : keep) kept_s += k.to_s - k.from_s;
  if (kept_s > 0) {
    rows.push_back(line(
        kept_length, ok,
        fmt::format("{} of {} kept", wire::minutes_seconds(kept_s), wire::minutes_seconds(reading.duration_s)), {}));
  } else {
    rows.push_back(line(kept_length, failure, "nothing is kept", CheckFix::trim));
  }

  // Only gaps inside kept footage count. With 100 s kept, 8 s of gaps leave a share of 0.92 and a
  // warning, while 15 s leave 0.85 and a failure.
  double gap_s = 0;
  for (const TimeRange& gap : reading.gps_coverage.gaps) gap_s += kept_overlap(gap.from_s, gap.to_s, keep);
  const double located_s = std::fmax(kept_s - gap_s, 0.0);
  std::string located = fmt::format("{} of {} seconds kept have a position", whole(located_s), whole(kept_s));
  if (!reading.gps) {
    rows.push_back(line(gps, failure, "the video has no GPS", CheckFix::video));
  } else if (located_s / kept_s < kNeededShare || !(kept_s > 0)) {
    // With nothing kept, 0 / 0 is NaN and the share comparison is false; the second test brings
    // that case here.
    rows.push_back(line(gps, failure, fmt::format("{}: a route needs {}%", located, 90), CheckFix::trim));
  } else {
    rows.push_back(line(gps, gap_s > 0 ? warning : ok, std::move(located), {}));
  }

  if (reading.orientation) {
    rows.push_back(line(camera_motion, ok, "found for the whole video", {}));
  } else {
    rows.push_back(line(camera_motion, warning, "not found: the route's direction stands in for it", {}));
  }

  // Holds the last long stop's kept seconds, and is read only when there is exactly one.
  double single_long_s = 0;
  for (const TimeRange& stop : reading.stops) {
    const double inside = kept_overlap(stop.from_s, stop.to_s, keep);
    // The whole stop is stored, not just its kept part, though only the kept part is measured
    // against the limit.
    if (inside > 0) out.kept_stops.push_back(stop);
    if (inside > kLongStop_s) {
      out.long_stops.push_back(stop);
      single_long_s = inside;
    }
  }
  const std::size_t long_count = out.long_stops.size();
  if (long_count > 0) {
    rows.push_back(line(stops, failure, fmt::format("{} longer than {} s", long_count, 10), CheckFix::trim));
  } else {
    rows.push_back(line(stops, ok, "none longer than 10 s", {}));
  }

  if (recipe.bottom_crop) {
    const double share = recipe.bottom_crop->share;
    // Halving, rounding and doubling makes the line count even: 1080 lines with a share of 0.33
    // give 361.8, then 362, then 724.
    double lines_kept = 2 * std::round((1 - share) * height * 0.5);
    // Written as a negation so that NaN becomes 0 too.
    if (!(lines_kept > 0)) lines_kept = 0;
    FootageCheckLine crop =
        line(bottom_crop, ok, fmt::format("cropped {}%", whole(share * 100)), CheckFix::bottom_crop);
    crop.detail = fmt::format("Riders see {} \u00D7 {}, without the bonnet. {}", width, wire::plain_number(lines_kept),
                              kCropFinal);
    rows.push_back(std::move(crop));
  } else {
    FootageCheckLine crop = line(bottom_crop, ok, "nothing cropped", CheckFix::bottom_crop);
    crop.detail = fmt::format(
        "If your bonnet or handlebars are in the picture, crop them out so riders see only the road. {}", kCropFinal);
    rows.push_back(std::move(crop));
  }

  // Row order is the priority: with low resolution and a long stop, the resolution is named. The
  // break after the switch ends the search at the first failure that has a sentence.
  for (const FootageCheckLine& row : rows) {
    if (row.verdict != failure) continue;
    switch (row.check) {
      case resolution:
        out.blocked = "This video's resolution is too low";
        break;
      case kept_length:
        out.blocked = "Keep some of the video first";
        break;
      case gps:
        out.blocked = "Keep only footage with GPS first";
        break;
      case stops:
        out.blocked = long_count == 1 ? fmt::format("Cut the {} s stop first", whole(single_long_s))
                                      : fmt::format("Cut the {} stops first", long_count);
        break;
      case camera_motion:
      case bottom_crop:
        // Goes on to the next row of the loop, passing over the break below.
        continue;
    }
    break;
  }
  return out;
}

// The recipe is read first, so its error is the one returned when both are unreadable.
// Recipe::validate is not called here, so the check has to cope with an empty keep list.
expected<StopsEstimate, FootageError> new_route_video_check(const wire::Value& recipe, const wire::Value& reading,
                                                            std::uint32_t min_lines) {
  auto route = Recipe::from_value(recipe);
  if (!route) return unexpected(route.error());
  auto video = VideoReading::deserialize(reading);
  if (!video) return unexpected(video.error());
  return check_footage_for_processing(*route, *video, min_lines);
}

std::string StopsEstimate::serialize(StopsEstimate estimate) { return wire::to_json_text(estimate); }

}  // namespace kestrun::footage
