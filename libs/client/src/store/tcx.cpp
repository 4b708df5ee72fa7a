// The TCX document, written line by line into one text.
#include "kestrun/client/store/tcx.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <optional>
#include <vector>

namespace kestrun::client {
namespace {

// The ns3 prefix bound here is the one put_lap writes on its TPX and Watts elements, so the two
// places must change together.
constexpr std::string_view ROOT_TAG =
    "<TrainingCenterDatabase xmlns=\"http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2\" "
    "xmlns:ns3=\"http://www.garmin.com/xmlschemas/ActivityExtension/v2\">";

// Shortest text that reads back the same, never in exponent form.
void put_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed form gets long at the extremes: the largest double has 309 digits, and 5e-324 takes 326
  // characters. 400 leaves room for either, with a sign.
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  out.append(buffer, error == std::errc{} ? end : buffer);
}

void line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

struct Lap {
  std::optional<std::int64_t> start;  // none: from the beginning
  std::optional<std::int64_t> end;    // none: to the end
  bool resting = false;
};

// Two time origins meet here: lap_start_unix_s dates the lap, while a sample's t_s counts from
// ride_start_unix_s. distance_m is the lap's own distance, but the trackpoints carry the ride's
// running distance.
void put_lap(std::string& out, std::int64_t lap_start_unix_s, std::int64_t total_s, double distance_m, bool resting,
             std::span<const RideSample> samples, std::int64_t ride_start_unix_s) {
  out += fmt::format("<Lap StartTime=\"{}\">\n", tcx_timestamp(lap_start_unix_s));
  out += fmt::format("<TotalTimeSeconds>{}</TotalTimeSeconds>\n", total_s);
  out += "<DistanceMeters>";
  put_number(out, distance_m);
  out += "</DistanceMeters>\n";
  line(out, "<Calories>0</Calories>");
  // Samples without a reading add to neither sum nor count, so a sensor dropout does not pull the
  // mean down.
  std::uint64_t sum = 0;
  std::uint64_t count = 0;
  std::uint8_t maximum = 0;
  for (const auto& s : samples) {
    if (!s.heart_rate_bpm) continue;
    sum += *s.heart_rate_bpm;
    ++count;
    maximum = std::max(maximum, *s.heart_rate_bpm);
  }
  // With no readings both elements are left out, which also keeps the mean from dividing by zero.
  if (count > 0) {
    // Readings of 120, 121 and 121 sum to 362; 362 / 3 is about 120.67 and is written as 121.
    const double mean = std::round(static_cast<double>(sum) / static_cast<double>(count));
    out += fmt::format("<AverageHeartRateBpm><Value>{}</Value></AverageHeartRateBpm>\n",
                       static_cast<unsigned>(std::clamp(mean, 0.0, 255.0)));
    out += fmt::format("<MaximumHeartRateBpm><Value>{}</Value></MaximumHeartRateBpm>\n", maximum);
  }
  line(out, resting ? "<Intensity>Resting</Intensity>" : "<Intensity>Active</Intensity>");
  line(out, "<TriggerMethod>Manual</TriggerMethod>");
  line(out, "<Track>");
  for (const auto& s : samples) {
    line(out, "<Trackpoint>");
    // The TCX schema fixes the order of a trackpoint's children, so a new element has to go in at
    // its own place and not simply at the end.
    out += fmt::format("<Time>{}</Time>\n", tcx_timestamp(ride_start_unix_s + s.t_s));
    out += "<AltitudeMeters>";
    put_number(out, s.elevation_m);
    out += "</AltitudeMeters>\n<DistanceMeters>";
    put_number(out, s.distance_m);
    out += "</DistanceMeters>\n";
    if (s.heart_rate_bpm) out += fmt::format("<HeartRateBpm><Value>{}</Value></HeartRateBpm>\n", *s.heart_rate_bpm);
    out += fmt::format("<Cadence>{}</Cadence>\n", s.cadence_rpm);
    out += fmt::format("<Extensions>\n<ns3:TPX>\n<ns3:Watts>{}</ns3:Watts>\n</ns3:TPX>\n</Extensions>\n", s.power_w);
    line(out, "</Trackpoint>");
  }
  line(out, "</Track>");
  line(out, "</Lap>");
}

// Leaves Activities and Activity open for the laps; close_document has to follow. The name is the
// one free text in the document, hence the one value that goes through xml_escape.
std::string open_document(std::string_view name, std::int64_t started_at_unix_s) {
  std::string out;
  line(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  line(out, ROOT_TAG);
  line(out, "<Activities>");
  line(out, "<Activity Sport=\"Biking\">");
  out += fmt::format("<Id>{}</Id>\n<Notes>{}</Notes>\n", tcx_timestamp(started_at_unix_s), xml_escape(name));
  return out;
}

void close_document(std::string& out) {
  line(out, "</Activity>");
  line(out, "</Activities>");
  line(out, "</TrainingCenterDatabase>");
}

}  // namespace

// Looks at each input byte once, so the ampersands it writes are not escaped a second time. Bytes
// outside the five cases are copied as they are, which keeps multi-byte UTF-8 characters whole.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string tcx_timestamp(std::int64_t unix_s) {
  // Integer division rounds towards zero, so times before 1970 need one day less. For -1 the
  // quotient is 0 and the remainder negative: days becomes -1 and second 86399, giving
  // 1969-12-31T23:59:59Z.
  const std::int64_t days = unix_s / 86'400 - (unix_s % 86'400 < 0 ? 1 : 0);
  const std::int64_t second = unix_s - days * 86'400;
  // Days to a civil date (Howard Hinnant's algorithm).
  const std::int64_t z = days + 719'468;
  // An era is 400 years, or 146097 days, after which the calendar repeats. Shifting negative z
  // first makes this round down, so doe stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years are counted from 1 March here, so the leap day falls at the end and mp 0 is March. For
  // unix_s 0, doe is 135080, yoe 369, doy 306 and mp 10, which comes out as day 1, month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they get one added: 369 + 4 *
  // 400 + 1 = 1970.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  const std::string year_text =
      year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year_text, month, day, second / 3600, second / 60 % 60,
                     second % 60);
}

std::string write_tcx_one_lap(std::string_view name, std::int64_t started_at_unix_s,
                              std::span<const RideSample> samples) {
  std::string out = open_document(name, started_at_unix_s);
  const std::int64_t total = samples.empty() ? 0 : samples.back().t_s;
  const double distance = samples.empty() ? 0.0 : samples.back().distance_m;
  put_lap(out, started_at_unix_s, total, distance, false, samples, started_at_unix_s);
  close_document(out);
  return out;
}

std::string write_tcx(std::string_view name, std::int64_t started_at_unix_s, std::span<const RideSample> samples,
                      std::span<const RideBlock> blocks) {
  if (blocks.empty()) return write_tcx_one_lap(name, started_at_unix_s, samples);

  std::vector<Lap> laps;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    Lap lap;
    // The first lap has no lower bound, so samples from before the first block still land in it.
    if (k > 0) lap.start = blocks[k].started_t_s;
    // A lap runs up to the next block's start, so a gap between blocks goes to the earlier lap.
    // Blocks at 0 (300 s long) and 310 (60 s long) give laps up to 310, then 310 to 370.
    lap.end = k + 1 < blocks.size() ? blocks[k + 1].started_t_s : blocks[k].started_t_s + blocks[k].extent_s;
    lap.resting = blocks[k].resting;
    laps.push_back(lap);
  }
  // Catches what was ridden after the last block. back() is valid because empty blocks returned
  // above.
  laps.push_back(Lap{laps.back().end, std::nullopt, false});

  std::string out = open_document(name, started_at_unix_s);
  double distance_before = 0.0;
  std::vector<RideSample> in_lap;
  for (const auto& lap : laps) {
    in_lap.clear();
    for (const auto& s : samples) {
      const std::int64_t t = s.t_s;
      if ((!lap.start || *lap.start <= t) && (!lap.end || t < *lap.end)) in_lap.push_back(s);
    }
    // A lap without samples is not written, and front() and back() below rely on that.
    if (in_lap.empty()) continue;
    const auto& first = in_lap.front();
    const auto& last = in_lap.back();
    // Time runs from the lap's first sample to its last, but distance from the last sample of the
    // lap written before, so the metres between two laps are not lost.
    put_lap(out, started_at_unix_s + first.t_s, static_cast<std::int64_t>(last.t_s) - first.t_s,
            last.distance_m - distance_before, lap.resting, in_lap, started_at_unix_s);
    distance_before = last.distance_m;
  }
  close_document(out);
  return out;
}

}  // namespace kestrun::client
