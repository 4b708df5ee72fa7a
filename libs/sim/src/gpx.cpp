// GPX reading over pugixml, and the route builders. Elements are matched by
// their local name, so "trkpt" and "gpx:trkpt" read alike.
#include "kestrun/sim/gpx.hpp"

#include <charconv>
#include <cmath>
#include <pugixml.hpp>
#include <system_error>

namespace kestrun::sim {
namespace {

// The name without its namespace prefix, for elements and attributes.
template <class Named>
std::string_view local_name(const Named& named) {
  // The returned view points into the node's own name, so it lasts only as long as the parsed
  // document.
  const std::string_view name = named.name();
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The element children of `node` with the local name `name`, in order.
template <class Visit>
void for_each_child(const pugi::xml_node& node, std::string_view name, Visit&& visit) {
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element && local_name(child) == name) visit(child);
  }
}

// Finding nothing yields an empty node, which tests false; `track_point` relies on that to tell an
// absent elevation from one that is there.
pugi::xml_node first_child(const pugi::xml_node& node, std::string_view name) {
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element && local_name(child) == name) return child;
  }
  return {};
}

// An absent attribute comes back as a null one, which `coordinate` reports before it looks at any
// value.
pugi::xml_attribute attribute(const pugi::xml_node& node, std::string_view name) {
  for (const pugi::xml_attribute& a : node.attributes()) {
    if (local_name(a) == name) return a;
  }
  return {};
}

// "line L column C" of a byte offset into the text, both counted from 1.
std::string place(std::string_view text, std::ptrdiff_t offset) {
  // This must come before the cast below, which would turn a negative offset into a huge unsigned
  // one.
  if (offset < 0) return "an unknown place";
  // An offset past the text is held at its end, so the loop never reads beyond the last byte.
  const auto end = std::min(static_cast<std::size_t>(offset), text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An XML number: surrounding white space allowed, a leading '+' allowed,
// and the whole text must be one finite number.
std::optional<double> parse_number(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  // `from_chars` refuses a leading plus, so it is dropped here. "+-5" keeps its plus and therefore
  // fails, as does a lone "+".
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  double value = 0.0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, value);
  // Empty text fails through `ec`, and "12abc" fails because `ptr` stops before the end.
  // `from_chars` also accepts words such as "inf" and "nan", which the finite test turns away.
  if (ec != std::errc{} || ptr != last || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Turns one track point element into checked numbers. It keeps a view of the source text because
// error places are worked out from byte offsets into it, so that text must outlive the reader.
struct Reader {
  std::string_view text;

  std::string at(const pugi::xml_node& node) const { return " at " + place(text, node.offset_debug()); }

  // The checks run from absent to unreadable to out of range, and each failure names the point's
  // place. The raw text is quoted in the message, so the user sees the value as it was written.
  expected<double, GpxReadError> coordinate(const pugi::xml_node& point, std::string_view name,
                                            std::string_view what, double low, double high,
                                            bool high_included) const {
    const pugi::xml_attribute a = attribute(point, name);
    if (!a) {
      return unexpected(GpxReadError{"a track point has no " + std::string(name) + " attribute" +
                                     at(point)});
    }
    const std::string_view raw = a.value();
    const std::optional<double> value = parse_number(raw);
    if (!value) {
      return unexpected(GpxReadError{"the " + std::string(what) + " `" + std::string(raw) +
                                     "` is not a number" + at(point)});
    }
    // Latitude includes both of its bounds, while longitude takes -180 but refuses 180, so the
    // same meridian has just one spelling.
    const bool inside = *value >= low && (high_included ? *value <= high : *value < high);
    if (!inside) {
      // The range text follows from `high_included` alone and fits the two calls in `track_point`;
      // a call with other bounds would need its own wording.
      const std::string range = high_included ? "-90..90" : "-180..180 (180 excluded)";
      return unexpected(GpxReadError{"the " + std::string(what) + " " + std::string(raw) +
                                     " is outside " + range + at(point)});
    }
    return *value;
  }

  // Latitude is checked before longitude and elevation, so a point with several bad values reports
  // the latitude.
  expected<GpxTrackPoint, GpxReadError> track_point(const pugi::xml_node& node) const {
    auto lat = coordinate(node, "lat", "latitude", -90.0, 90.0, true);
    if (!lat) return unexpected(lat.error());
    auto lon = coordinate(node, "lon", "longitude", -180.0, 180.0, false);
    if (!lon) return unexpected(lon.error());
    GpxTrackPoint point{*lat, *lon, std::nullopt};
    // A point without an elevation is still a valid reading; `route_from_gpx` is what refuses it.
    // An element that is present but empty fails, because an empty text is not a number.
    if (const pugi::xml_node ele = first_child(node, "ele")) {
      const std::string_view raw = ele.child_value();
      point.elevation_m = parse_number(raw);
      if (!point.elevation_m) {
        return unexpected(GpxReadError{"the elevation `" + std::string(raw) +
                                       "` is not a number" + at(ele)});
      }
    }
    return point;
  }
};

}  // namespace

// Parses the bytes, checks the root element, then walks tracks, segments and points in document
// order. The result holds tracks even when they have no segments, and segments even when they have
// no points.
expected<GpxDocument, GpxReadError> read_gpx(std::string_view bytes) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) {
    return unexpected(
        GpxReadError{std::string(parsed.description()) + " at " + place(bytes, parsed.offset)});
  }
  const pugi::xml_node root = doc.document_element();
  if (local_name(root) != "gpx") {
    return unexpected(GpxReadError{"not a GPX document: its root element is <" +
                                   std::string(root.name()) + ">"});
  }

  const Reader reader{bytes};
  GpxDocument out;
  // The visitors cannot stop the walk, so the first failure is remembered and later points are
  // skipped. Without the check in the innermost visitor, a later bad point would replace the first
  // error.
  std::optional<GpxReadError> failure;
  for_each_child(root, "trk", [&](const pugi::xml_node& trk) {
    // The reference stays valid because no other track is added until this visitor returns; the
    // segment reference below follows the same rule.
    GpxTrack& track = out.tracks.emplace_back();
    for_each_child(trk, "trkseg", [&](const pugi::xml_node& seg) {
      GpxSegment& segment = track.segments.emplace_back();
      for_each_child(seg, "trkpt", [&](const pugi::xml_node& node) {
        if (failure) return;
        auto point = reader.track_point(node);
        if (!point) {
          failure = point.error();
          return;
        }
        segment.points.push_back(*point);
      });
    });
  });
  if (failure) return unexpected(*std::move(failure));
  return out;
}

std::string GpxRouteError::text() const {
  switch (kind) {
    case Kind::TooFewPoints:
      return "TooFewPoints";
    case Kind::MissingElevation:
      return "MissingElevation";
    // Only this kind carries a message, so it leaves the switch to be quoted and escaped below. A
    // message a"b comes out as Parse("a\"b").
    case Kind::Parse:
      break;
  }
  std::string out = "Parse(\"";
  for (const char c : message) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += "\")";
  return out;
}

// The order matters: loops are cut before distances are summed, heights are closed before they are
// smoothed, and grades are read from the smoothed heights.
expected<SimRoute, GpxRouteError> route_from_track(std::string name,
                                                   std::span<const GpsPoint> track) {
  const CleanedTrack cleaned = remove_small_loops(track);
  std::vector<ProfilePoint> profile = profile_from_gps(cleaned.points);
  // Counted after repeated positions are dropped, so five points at one spot are too few.
  if (profile.size() < 2) return unexpected(GpxRouteError::too_few_points());

  SimRoute route;
  route.name = std::move(name);
  // Cut indices rise, so one running sum places them all; it adds the same
  // terms in the same order as measuring each from the start.
  double along = 0.0;
  std::size_t reached = 0;
  for (const LoopCut& cut : cleaned.cuts) {
    // `reached` carries over between cuts. With cuts at 3 and 7, the first pass adds the legs from
    // 0 to 3 and the second only those from 3 to 7.
    for (; reached < cut.index; ++reached) {
      along += haversine_m(cleaned.points[reached], cleaned.points[reached + 1]);
    }
    route.cuts.push_back({along, cut.removed_m});
  }

  const double length = profile.back().distance_m;
  route.points = resample_profile(profile, length, route_step_m);
  route.loops = ends_within(cleaned.points, route_loop_gap_m).within;
  if (route.loops && length > 0.0) {
    // The height difference between the ends is spread along the lap so that they meet. Starting
    // at 100 m and ending at 104 m, the rise is 4: the midpoint drops by 2 and the end by 4. It is
    // read before the loop, which changes the last point.
    const double rise = route.points.back().elevation_m - route.points.front().elevation_m;
    for (ProfilePoint& p : route.points) p.elevation_m -= rise * p.distance_m / length;
  }
  smooth_elevations(route.points);
  route.grades = point_grades(route.points, route_grade_window_m);
  return route;
}

// All tracks and segments are joined into one line, so a gap between two segments becomes a
// straight stretch. A single point without elevation refuses the whole route.
expected<SimRoute, GpxRouteError> route_from_gpx(std::string name, std::string_view bytes) {
  auto doc = read_gpx(bytes);
  if (!doc) return unexpected(GpxRouteError::parse(std::move(doc.error().message)));
  std::vector<GpsPoint> track;
  for (const GpxTrack& trk : doc->tracks) {
    for (const GpxSegment& segment : trk.segments) {
      for (const GpxTrackPoint& p : segment.points) {
        if (!p.elevation_m) return unexpected(GpxRouteError::missing_elevation());
        track.push_back({p.lat, p.lon, *p.elevation_m});
      }
    }
  }
  return route_from_track(std::move(name), track);
}

// The profile is taken as given: nothing is cut, levelled or smoothed, and `loops` is the caller's
// word, not tested. The last point's distance serves as the length.
expected<SimRoute, GpxRouteError> route_from_profile(std::string name,
                                                     std::span<const ProfilePoint> points,
                                                     bool loops) {
  if (points.size() < 2) return unexpected(GpxRouteError::too_few_points());
  SimRoute route;
  route.name = std::move(name);
  route.points = resample_profile(points, points.back().distance_m, route_step_m);
  route.grades = point_grades(route.points, route_grade_window_m);
  route.loops = loops;
  return route;
}

}  // namespace kestrun::sim
