/*
 * Decides whether a recording of one or more chapter files can become a route, and finds the files
 * that belong to it. group_chapter_files puts the names of a recording in order by the part
 * numbers that chapter_key reads from them. VideoReading::read takes parsed parts in playing
 * order, lays their telemetry on one running clock and derives GPS coverage, lock and stops from
 * it. Parts that disagree or telemetry that can't be read end the reading at once, whereas faults
 * of GPS, picture and resolution are gathered beside the values read.
 */
#include "kestrun/footage/video.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "kestrun/footage/gpmf.hpp"
#include "kestrun/wire/write.hpp"
#include "lossy_text.hpp"

namespace kestrun::footage {

namespace {

// A locked stretch this long counts; the tolerance keeps ten whole seconds
// of samples from falling short by a rounding.
constexpr int kLockSeconds = 10;
constexpr double kLockLeast = kLockSeconds - 1e-9;
constexpr double kStopSpeed = 1 / 3.6;  // 1 km/h in m/s
constexpr double kStopLeast = 3 - 1e-9;
// Times closer than this count as the same point, since sums of durations seldom match to the last
// bit.
constexpr double kTouching = 1e-9;

unexpected<FootageError> picture_fault(std::string why) {
  return unexpected(FootageError{errors::Footage{std::move(why)}});
}

// The stretches without cover, a gap that starts where the last one ends
// running on.
void add_gap(std::vector<TimeRange>& gaps, double from_s, double to_s) {
  // Just the last gap is compared, so gaps have to be added in order of time.
  if (!gaps.empty() && std::abs(gaps.back().to_s - from_s) < kTouching) {
    gaps.back().to_s = to_s;
  } else {
    gaps.push_back({from_s, to_s});
  }
}

// Expects spans in order of time. For a duration of 10 with 0-4 located, 4-6 not and 6-8 located,
// the gaps are 4-6 and 8-10 and the covered share is 6 / 10 = 0.6.
GpsCoverage coverage_of(std::span<const SampleSpan> spans, double duration) {
  GpsCoverage coverage;
  // Written as a negation so that a NaN duration leaves here too, before the division by it.
  if (!(duration > 0)) return coverage;
  double previous_end = 0;
  double covered = 0;
  for (const SampleSpan& span : spans) {
    // Telemetry can run past the stated length; what lies beyond it is cut off and adds neither
    // cover nor gap.
    const double s = std::min(span.start_s, duration);
    const double e = std::min(span.end_s, duration);
    const double c = std::max(previous_end, 0.0);
    if (c < s) add_gap(coverage.gaps, c, s);
    if (span.located) {
      covered += e - s;
    } else if (std::max(span.start_s, 0.0) < e) {
      add_gap(coverage.gaps, std::max(span.start_s, 0.0), e);
    }
    previous_end = span.end_s;
  }
  const double c = std::max(previous_end, 0.0);
  if (c < duration) add_gap(coverage.gaps, c, duration);
  // Spans can overlap where one part's telemetry outlasts its picture, so the sum may exceed the
  // duration and is held to 1.
  coverage.covered = std::clamp(covered / duration, 0.0, 1.0);
  return coverage;
}

// Joins touching located spans into stretches, then returns one range from the start of the first
// stretch that counts to the end of the last. Anything between lies inside it: located stretches
// 0-12, 15-18 and 30-45 give a lock of 0-45, though 15-18 is too short to count by itself.
std::optional<TimeRange> lock_of(std::span<const SampleSpan> spans, double duration) {
  std::vector<TimeRange> stretches;
  for (const SampleSpan& span : spans) {
    if (!span.located) continue;
    const double s = std::min(span.start_s, duration);
    const double e = std::min(span.end_s, duration);
    if (!stretches.empty() && std::abs(stretches.back().to_s - s) < kTouching) {
      stretches.back().to_s = e;
    } else {
      stretches.push_back({s, e});
    }
  }
  std::optional<TimeRange> lock;
  for (const TimeRange& r : stretches) {
    // The second condition lets a video shorter than ten seconds count when it is located from
    // beginning to end.
    const bool counts = r.to_s - r.from_s >= kLockLeast || (r.to_s >= duration - kTouching && r.from_s <= kTouching);
    if (!counts) continue;
    if (!lock) lock = TimeRange{r.from_s, r.to_s};
    lock->to_s = r.to_s;
  }
  return lock;
}

std::string camera_text(const PartReading& part) { return part.movie.model.value_or("an unknown camera"); }

std::string resolution_text(const PartReading& part) {
  if (part.movie.videos.empty()) return "no picture";
  const VideoTrack& v = part.movie.videos.front();
  return fmt::format("{}\u00D7{}", v.width, v.height);
}

std::string frame_rate_text(const PartReading& part) {
  if (part.movie.videos.empty()) return "no picture";
  // Parts are compared by this text, so rates that round to the same two decimals agree: 29.9700
  // and 29.9703 are both "29.97 fps".
  return fmt::format("{:.2f} fps", part.movie.videos.front().frame_rate);
}

bool finite(const TimeRange& r) { return std::isfinite(r.from_s) && std::isfinite(r.to_s); }

// What the writer writes the reader reads back: no real of a reading is
// null.
[[maybe_unused]] bool all_finite(const VideoReading& r) {
  // Called from an assert alone, so a build with NDEBUG has no caller for it.
  bool ok = std::isfinite(r.duration_s) && std::isfinite(r.frame_rate) && std::isfinite(r.gps_coverage.covered);
  for (const VideoPart& p : r.parts) ok = ok && std::isfinite(p.duration_s);
  for (const TimeRange& g : r.gps_coverage.gaps) ok = ok && finite(g);
  for (const TimeRange& s : r.stops) ok = ok && finite(s);
  return ok && (!r.gps_lock || finite(*r.gps_lock));
}

}  // namespace

void VideoPart::serialize(const VideoPart& part, std::string& out) { wire::append_json_text(out, part); }
void GpsCoverage::serialize(const GpsCoverage& coverage, std::string& out) { wire::append_json_text(out, coverage); }
void Refused::serialize(const Refused& refused, std::string& out) { wire::append_json_text(out, refused); }
void VideoReading::serialize(const VideoReading& reading, std::string& out) { wire::append_json_text(out, reading); }

std::string VideoReading::to_json_value(VideoReading reading) { return wire::to_json_text(reading); }

expected<VideoReading, FootageError> VideoReading::deserialize(const wire::Value& value) {
  auto reading = wire::from_value<VideoReading>(value, wire::Profile::footage);
  if (!reading) return unexpected(unreadable(reading.error()));
  return std::move(*reading);
}

std::string VideoRefusal::user_message() const {
  // One overload per kind of refusal: std::visit won't compile if an alternative of the variant
  // has no sentence here.
  struct Sentence {
    std::string operator()(const refusals::Unreadable& r) const {
      return "This file isn't a video we can read: " + r.why;
    }
    std::string operator()(const refusals::NotGoPro&) const {
      return "This doesn't look like a GoPro video: it carries no GoPro telemetry (GPMF).";
    }
    std::string operator()(const refusals::NoGps&) const {
      return "This video has no GPS, so it can't become a route: turn GPS on in the GoPro's settings and film again.";
    }
    std::string operator()(const refusals::NoGpsLock&) const {
      return fmt::format(
          "The GPS never held a position for {} seconds in this video, so it can't become a route: wait for the "
          "GoPro's GPS to lock before you start recording.",
          kLockSeconds);
    }
    std::string operator()(const refusals::Resolution& r) const {
      return fmt::format("This video is {} lines high. Routes need {} or more: film in 2.7K or 4K.", r.lines, r.needed);
    }
    std::string operator()(const refusals::MissingPart& r) const {
      return fmt::format("Part {} of {} is missing ({}). Copy all the parts into one folder.", r.part, r.of,
                         r.file_name);
    }
    std::string operator()(const refusals::PartsDisagree& r) const {
      return fmt::format("Its parts disagree on {}: {} is {}, the first part {}.", r.what, r.file_name, r.theirs,
                         r.first);
    }
    std::string operator()(const refusals::Footage& r) const {
      return "This video can't be made into a route: " + r.why;
    }
  };
  return std::visit(Sentence{}, static_cast<const variant&>(*this));
}

Refused Refused::of(VideoRefusal refusal) {
  // The sentence has to be made first, because the next line moves the refusal away.
  std::string reason = refusal.user_message();
  return {std::move(refusal), std::move(reason)};
}

VideoReading VideoReading::refused(VideoRefusal refusal) {
  // The other fields keep their defaults, so an early return from read drops whatever was already
  // filled in.
  VideoReading reading;
  reading.refusals.push_back(Refused::of(std::move(refusal)));
  return reading;
}

std::optional<refusals::PartsDisagree> check_parts_agree(const PartReading& part, std::string_view what,
                                                         std::string first, std::string theirs) {
  if (first == theirs) return std::nullopt;
  return refusals::PartsDisagree{std::string(what), part.file_name, std::move(first), std::move(theirs)};
}

// The checks run in a fixed order and the first fault is the one reported, so a part with several
// faults names just one.
expected<void, FootageError> check_video_picture(const PartReading& part) {
  const MovieReading& movie = part.movie;
  if (movie.videos.empty()) return picture_fault("it has no picture");
  const VideoTrack& video = movie.videos.front();
  // A MAX counts as 360 only when no lens letter was read; with a letter it goes on to the lens
  // check below. A second video track is enough for any camera.
  const bool spherical =
      (movie.model == "MAX" && !movie.lens) || movie.model == "Fusion" || movie.videos.size() > 1 || video.spherical;
  if (spherical) return picture_fault("it is 360 footage: only flat (rectilinear) footage is drawn today");
  static constexpr FourCC kDrawn[] = {fourcc("avc1"), fourcc("avc3"), fourcc("hvc1"), fourcc("hev1")};
  if (std::find(std::begin(kDrawn), std::end(kDrawn), video.codec) == std::end(kDrawn)) {
    return picture_fault(fmt::format("its picture is {}, not H.264 or HEVC", detail::utf8_lossy(video.codec)));
  }
  // A part without a lens letter passes; a letter other than W, L or N is refused.
  if (movie.lens && *movie.lens != 'W' && *movie.lens != 'L' && *movie.lens != 'N') {
    // The letter is a byte of the file: shown as text it must stay UTF-8.
    const std::uint8_t letter[] = {*movie.lens};
    return picture_fault(fmt::format(
        "it was filmed in the GoPro lens mode \"{}\" (SuperView or HyperView), which stretches the picture: film in "
        "Wide or Linear",
        detail::utf8_lossy(letter)));
  }
  // NaN, infinite, zero and negative lengths are all caught by these two tests.
  if (!std::isfinite(movie.duration_s) || !(movie.duration_s > 0)) return picture_fault("it has no length");
  return {};
}

std::string refusal_from_error(const FootageError& error) {
  // The bare reason is taken from a Footage error because user_message puts its own opening in
  // front of it.
  if (const auto* footage = std::get_if<errors::Footage>(&error)) return footage->why;
  return error.text();
}

std::vector<TimeRange> find_stops(std::span<const StopPoint> track) {
  std::vector<TimeRange> stops;
  std::optional<TimeRange> open;  // from the first slow time to the last
  for (const auto& [t, speed] : track) {
    if (speed < kStopSpeed) {
      if (!open) {
        open = TimeRange{t, t};
      } else {
        open->to_s = t;
      }
    } else if (open) {
      // A stop ends at the first moving point, not at the last slow one.
      if (t - open->from_s >= kStopLeast) stops.push_back({open->from_s, t});
      open.reset();
    }
  }
  // No moving point closes a stop that lasts to the end of the track, so its last slow point is
  // the end and the length is measured up to there.
  if (open && open->to_s - open->from_s >= kStopLeast) stops.push_back(*open);
  return stops;
}

VideoReading VideoReading::read(std::span<const PartReading> parts, std::uint32_t needed_lines) {
  if (parts.empty()) return refused(refusals::Unreadable{"there is no file"});
  const PartReading& first = parts.front();
  if (first.movie.videos.empty()) return refused(refusals::Footage{"it has no picture"});

  VideoReading reading;
  const VideoTrack& picture = first.movie.videos.front();
  reading.width = picture.width;
  reading.height = picture.height;
  reading.frame_rate = picture.frame_rate;
  reading.model = first.movie.model;

  for (const PartReading& part : parts.subspan(1)) {
    // Each later part is compared with the first, in the order camera, resolution, frame rate, and
    // the first difference is returned. The loop variable is a copy because the elements of an
    // initializer list are const and could not be moved from.
    for (auto differ : {check_parts_agree(part, "the camera", camera_text(first), camera_text(part)),
                        check_parts_agree(part, "the resolution", resolution_text(first), resolution_text(part)),
                        check_parts_agree(part, "the frame rate", frame_rate_text(first), frame_rate_text(part))}) {
      if (differ) return refused(std::move(*differ));
    }
  }

  // Held back until the telemetry has been read, so that it follows the GPS refusals in the list.
  // The first part at fault speaks for the recording.
  std::optional<VideoRefusal> picture_refusal;
  for (const PartReading& part : parts) {
    if (auto drawn = check_video_picture(part); !drawn) {
      picture_refusal = refusals::Footage{refusal_from_error(drawn.error())};
      break;
    }
  }

  bool telemetry_read = false;
  std::vector<StopPoint> stop_track;
  std::vector<SampleSpan> spans;
  double part_start = 0;
  for (const PartReading& part : parts) {
    const auto& samples = part.movie.telemetry_samples;
    // Payloads are paired with their durations by index; an entry without a partner is left out.
    const std::size_t count = std::min(samples.size(), part.telemetry.size());
    // Samples are chained from the start of their part, and the next part starts after this one's
    // movie duration. Telemetry that is a little short or long therefore doesn't shift the parts
    // that follow.
    double start = part_start;
    for (std::size_t j = 0; j < count; ++j) {
      const double end = start + samples[j].duration_s;
      auto telemetry = read_part_telemetry(part.telemetry[j]);
      if (!telemetry) {
        return refused(refusals::Unreadable{part.file_name + ": " + refusal_from_error(telemetry.error())});
      }
      telemetry_read = true;
      reading.gps = reading.gps || telemetry->gps_seen;
      reading.orientation = reading.orientation || telemetry->orientation_seen;
      const auto& gps = telemetry->gps_samples;
      bool located = false;
      for (std::size_t k = 0; k < gps.size(); ++k) {
        if (!gps[k].locked) continue;
        located = true;
        // Fixes are spread evenly over their payload: with 10 fixes in 20-21 s, the one at k = 3
        // falls at 20.3 s. Unlocked fixes are skipped but still counted in k and the size, so the
        // locked ones keep their places.
        const double at = start + static_cast<double>(k) / static_cast<double>(gps.size()) * (end - start);
        stop_track.emplace_back(at, gps[k].speed_2d);
      }
      // A single locked fix marks the whole span as located.
      spans.push_back({start, end, located});
      start = end;
    }
    part_start += part.movie.duration_s;
  }

  for (const PartReading& part : parts) {
    reading.parts.push_back({part.file_name, part.movie.duration_s});
    reading.duration_s += part.movie.duration_s;
  }
  // The total duration must be complete before this, since coverage and lock are both clipped to
  // it.
  reading.gps_coverage = coverage_of(spans, reading.duration_s);
  reading.gps_lock = lock_of(spans, reading.duration_s);
  reading.stops = find_stops(stop_track);

  // Each test presumes the one before, so at most one of these three refusals is given: no
  // telemetry, then no GPS, then no lasting lock.
  if (!telemetry_read) {
    reading.refusals.push_back(Refused::of(refusals::NotGoPro{}));
  } else if (!reading.gps) {
    reading.refusals.push_back(Refused::of(refusals::NoGps{}));
  } else if (!reading.gps_lock) {
    reading.refusals.push_back(Refused::of(refusals::NoGpsLock{}));
  }
  if (picture_refusal) reading.refusals.push_back(Refused::of(std::move(*picture_refusal)));
  // Independent of the refusals above and added to them; a height equal to needed_lines passes.
  if (needed_lines > reading.height) {
    reading.refusals.push_back(Refused::of(refusals::Resolution{reading.height, needed_lines}));
  }
  assert(all_finite(reading) && "the reals of a reading are ratios of whole numbers");
  return reading;
}

// ---------------------------------------------------------------- chapter files

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string two_digits(std::uint32_t n) { return fmt::format("{:02}", n); }

// The name the camera gives part `i` of the recording.
std::string chapter_name(const ChapterKey& key, std::uint32_t i) {
  std::string stem;
  // For recording 1234, old naming gives GOPR1234 for part 1 and GP011234 for part 2, one behind
  // the part number. New naming with prefix GX gives GX021234 for part 2.
  if (key.old_naming) {
    stem = i == 1 ? "GOPR" + key.recording : "GP" + two_digits(i - 1) + key.recording;
  } else {
    stem = key.prefix + two_digits(i) + key.recording;
  }
  return stem + "." + key.extension;
}

}  // namespace

// Returns nullopt for a name that doesn't follow the camera's pattern of eight characters before
// the last dot. GX021234.MP4 is part 2 of recording 1234, and so is GP011234.MP4 in the old
// naming.
std::optional<ChapterKey> chapter_key(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string stem(file_name.substr(0, dot));
  if (stem.size() != 8) return std::nullopt;
  for (char& c : stem) {
    // Lower-case names are matched as well, without regard to the locale; the extension keeps its
    // case as written.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!std::all_of(stem.begin() + 4, stem.end(), ascii_digit)) return std::nullopt;
  if (!std::all_of(stem.begin(), stem.begin() + 4, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> n;
  // Left empty when these are not digits, as in GOPR, where the part number is fixed below
  // instead.
  if (ascii_digit(stem[2]) && ascii_digit(stem[3])) {
    n = static_cast<std::uint32_t>((stem[2] - '0') * 10 + (stem[3] - '0'));
  }

  ChapterKey key;
  key.recording = stem.substr(4);
  key.extension = std::string(file_name.substr(dot + 1));
  key.prefix = stem.substr(0, 2);
  if (key.prefix == "GX" || key.prefix == "GH") {
    if (!n || *n == 0) return std::nullopt;
    key.part = *n;
  } else if (key.prefix == "GO") {
    if (stem.compare(0, 4, "GOPR") != 0) return std::nullopt;
    key.part = 1;
    key.old_naming = true;
  } else if (key.prefix == "GP") {
    if (!n) return std::nullopt;
    // Old continuation files are numbered from 01 for the second part, hence the added one.
    key.part = *n + 1;
    key.old_naming = true;
  } else {
    return std::nullopt;
  }
  return key;
}

expected<std::vector<std::string>, refusals::MissingPart> group_chapter_files(std::string_view chosen,
                                                                              std::span<const std::string> names) {
  const std::optional<ChapterKey> own = chapter_key(chosen);
  // A name outside the pattern has no siblings to look for and stands as a recording of its own.
  if (!own) return std::vector<std::string>{std::string(chosen)};
  std::vector<std::pair<std::uint32_t, std::string>> taken;
  bool chosen_taken = false;
  for (const std::string& name : names) {
    const std::optional<ChapterKey> key = chapter_key(name);
    if (!key || key->recording != own->recording || key->old_naming != own->old_naming) continue;
    // GX011234 and GH011234 are kept apart in the new naming. In the old one a recording mixes GO
    // and GP, so the prefix is not compared.
    if (!own->old_naming && key->prefix != own->prefix) continue;
    taken.emplace_back(key->part, name);
    chosen_taken = chosen_taken || name == chosen;
  }
  // The chosen file is added when the list lacks it, which also means taken is never empty when
  // back() is called below.
  if (!chosen_taken) taken.emplace_back(own->part, std::string(chosen));
  std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // unique removes neighbours only, so the sort must come first. Of several names for one part,
  // the one listed first stays.
  taken.erase(std::unique(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              taken.end());

  // The highest part number found serves as the total in the refusal.
  const std::uint32_t of = taken.back().first;
  std::vector<std::string> ordered;
  for (std::uint32_t i = 1; i <= taken.size(); ++i) {
    // With duplicates gone, part i must sit at index i - 1. For parts 1, 2 and 4, the check at i =
    // 3 finds 4 and reports part 3 of 4 missing, under the name the camera would have given it.
    if (taken[i - 1].first != i) return unexpected(refusals::MissingPart{i, of, chapter_name(*own, i)});
    ordered.push_back(std::move(taken[i - 1].second));
  }
  return ordered;
}

}  // namespace kestrun::footage
