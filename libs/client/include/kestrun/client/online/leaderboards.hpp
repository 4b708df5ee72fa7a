// Leaderboards: the query the page asks with, the directory's boards and a
// road's timed segments, and the view the page gets back.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/webshell/call.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::client {

// The span a board covers.
enum class Window : std::uint8_t { season, all };
constexpr auto json_words(Window) { return wire::words("Window", "season", "all"); }

// What a progression board ranks.
enum class Metric : std::uint8_t { xp, distance, climbing };
constexpr auto json_words(Metric) { return wire::words("Metric", "xp", "distance", "climbing"); }

enum class SegmentKind : std::uint8_t { climb, sprint };
constexpr auto json_words(SegmentKind) { return wire::words("SegmentKind", "climb", "sprint"); }

// The timed segments of one road (answered with RoadSegments).
struct SegmentsQuery {
  std::string segments;  // the road's identifier

  static constexpr auto json =
      wire::record("LeaderboardQuery::Segments", wire::field("segments", &SegmentsQuery::segments));

  friend bool operator==(const SegmentsQuery&, const SegmentsQuery&) = default;
};

// The board of one timed segment.
struct SegmentQuery {
  std::string segment;
  Window window = Window::season;

  static constexpr auto json = wire::record("LeaderboardQuery::Segment", wire::field("segment", &SegmentQuery::segment),
                                            wire::field("window", &SegmentQuery::window));

  friend bool operator==(const SegmentQuery&, const SegmentQuery&) = default;
};

// The progression board of one metric.
struct ProgressionQuery {
  Metric metric = Metric::xp;
  Window window = Window::season;

  static constexpr auto json =
      wire::record("LeaderboardQuery::Progression", wire::field("metric", &ProgressionQuery::metric),
                   wire::field("window", &ProgressionQuery::window));

  friend bool operator==(const ProgressionQuery&, const ProgressionQuery&) = default;
};

// What the page asks for. The variants are tried in this order, each
// against the whole object, and each is written with its own keys alone.
struct LeaderboardQuery : std::variant<SegmentsQuery, SegmentQuery, ProgressionQuery> {
  using variant::variant;
  using Segments = SegmentsQuery;
  using Segment = SegmentQuery;
  using Progression = ProgressionQuery;

  static constexpr auto json = wire::untagged("LeaderboardQuery");
};

// The span of a board at the directory.
struct LeaderboardWindow {
  Window kind = Window::season;
  std::string id;
  std::optional<std::string> name;
  std::optional<std::int64_t> start;  // the directory's instants, passed on unchanged
  std::optional<std::int64_t> end;

  static constexpr auto json = wire::record(
      "LeaderboardWindow", wire::field("kind", &LeaderboardWindow::kind), wire::field("id", &LeaderboardWindow::id),
      wire::field("name", &LeaderboardWindow::name), wire::field("start", &LeaderboardWindow::start),
      wire::field("end", &LeaderboardWindow::end));

  friend bool operator==(const LeaderboardWindow&, const LeaderboardWindow&) = default;
};

// One line of a board.
struct LeaderboardEntry {
  std::uint64_t rank = 0;
  std::string alias;
  std::optional<std::string> country;  // as the directory gives it, unchecked
  std::int64_t value = 0;              // in the board's measure
  bool you = false;                    // the signed-in rider's own line

  static constexpr auto json = wire::record(
      "LeaderboardEntry", wire::field("rank", &LeaderboardEntry::rank), wire::field("alias", &LeaderboardEntry::alias),
      wire::field("country", &LeaderboardEntry::country), wire::field("value", &LeaderboardEntry::value),
      wire::field("you", &LeaderboardEntry::you));

  friend bool operator==(const LeaderboardEntry&, const LeaderboardEntry&) = default;
};

// One board: a segment's or a metric's, the other key left out.
struct Leaderboard {
  LeaderboardWindow window;
  std::optional<std::string> segment;
  std::optional<Metric> metric;
  std::vector<LeaderboardEntry> top;
  std::optional<LeaderboardEntry> you;  // none: the rider is not on the board
  std::vector<LeaderboardEntry> neighbourhood;

  static constexpr auto json = wire::record(
      "Leaderboard", wire::field("window", &Leaderboard::window),
      wire::field("segment", &Leaderboard::segment, wire::omit_absent),
      wire::field("metric", &Leaderboard::metric, wire::omit_absent), wire::field("top", &Leaderboard::top),
      wire::field("you", &Leaderboard::you), wire::field("neighbourhood", &Leaderboard::neighbourhood));

  friend bool operator==(const Leaderboard&, const Leaderboard&) = default;
};

// A road as the segment lists name it.
struct LeaderboardRoad {
  std::string id;
  std::string name;

  static constexpr auto json = wire::record("LeaderboardRoad", wire::field("id", &LeaderboardRoad::id),
                                            wire::field("name", &LeaderboardRoad::name));

  friend bool operator==(const LeaderboardRoad&, const LeaderboardRoad&) = default;
};

// The rider's best times on a segment, in milliseconds.
struct SegmentBests {
  std::optional<std::int64_t> season;
  std::optional<std::int64_t> all;

  static constexpr auto json = wire::record("SegmentBests", wire::field("season", &SegmentBests::season),
                                            wire::field("all", &SegmentBests::all));

  friend bool operator==(const SegmentBests&, const SegmentBests&) = default;
};

// One timed segment of a road.
struct SegmentLine {
  std::string id;  // what a segment query names
  std::string name;
  SegmentKind kind = SegmentKind::climb;
  double length_m = 0.0;
  double average_gradient_pct = 0.0;
  SegmentBests best;

  static constexpr auto json = wire::record(
      "SegmentLine", wire::field("id", &SegmentLine::id), wire::field("name", &SegmentLine::name),
      wire::field("kind", &SegmentLine::kind), wire::field("length_m", &SegmentLine::length_m),
      wire::field("average_gradient_pct", &SegmentLine::average_gradient_pct),
      wire::field("best", &SegmentLine::best));

  friend bool operator==(const SegmentLine&, const SegmentLine&) = default;
};

// The timed segments of one road, with the season the directory names.
struct RoadSegments {
  LeaderboardRoad road;
  std::optional<LeaderboardWindow> season;
  std::vector<SegmentLine> segments;

  static constexpr auto json =
      wire::record("RoadSegments", wire::field("road", &RoadSegments::road),
                   wire::field("season", &RoadSegments::season), wire::field("segments", &RoadSegments::segments));

  friend bool operator==(const RoadSegments&, const RoadSegments&) = default;
};

struct LeaderboardNoSeason {
  friend bool operator==(const LeaderboardNoSeason&, const LeaderboardNoSeason&) = default;
};
struct LeaderboardUnknown {
  friend bool operator==(const LeaderboardUnknown&, const LeaderboardUnknown&) = default;
};
struct LeaderboardSignedOut {
  friend bool operator==(const LeaderboardSignedOut&, const LeaderboardSignedOut&) = default;
};

struct LeaderboardUnreachable {
  std::string message;

  static constexpr auto json =
      wire::record("LeaderboardView::Unreachable", wire::field("message", &LeaderboardUnreachable::message));

  friend bool operator==(const LeaderboardUnreachable&, const LeaderboardUnreachable&) = default;
};

struct LeaderboardRefused {
  std::string reason;
  std::string message;

  static constexpr auto json =
      wire::record("LeaderboardView::Refused", wire::field("reason", &LeaderboardRefused::reason),
                   wire::field("message", &LeaderboardRefused::message));

  friend bool operator==(const LeaderboardRefused&, const LeaderboardRefused&) = default;
};

struct LeaderboardLocal {
  friend bool operator==(const LeaderboardLocal&, const LeaderboardLocal&) = default;
};

// The reply of leaderboard, tagged by "state"; a board or a road's segments
// put their keys beside the tag.
struct LeaderboardView
    : std::variant<RoadSegments, Leaderboard, LeaderboardNoSeason, LeaderboardUnknown, LeaderboardSignedOut,
                   LeaderboardUnreachable, LeaderboardRefused, LeaderboardLocal> {
  using variant::variant;
  using Segments = RoadSegments;
  using Board = Leaderboard;
  using NoSeason = LeaderboardNoSeason;
  using Unknown = LeaderboardUnknown;
  using SignedOut = LeaderboardSignedOut;
  using Unreachable = LeaderboardUnreachable;
  using Refused = LeaderboardRefused;
  using Local = LeaderboardLocal;

  static constexpr auto json =
      wire::internally_tagged("LeaderboardView", "state", "segments", "leaderboard", "no_season", "unknown",
                              "signed_out", "unreachable", "refused", "local");
};

// The view of a directory failure: signed out, unreachable with the rider's
// text, no season, unknown, or refused with the refusal's reason and message.
LeaderboardView leaderboard_failure_view(const DirectoryError& error);

// One "leaderboards" request for the query's own members at 10 s, its reply
// read as RoadSegments for a Segments query and as a Leaderboard otherwise;
// every failure becomes a view, and a SignIn drops the cached token.
asio::awaitable<LeaderboardView> fetch_leaderboard(const DirectoryLink& link, LeaderboardQuery query);

// The command's `query` argument, with the command layer's texts; unlike
// other records it is not read from an array.
expected<LeaderboardQuery, std::string> leaderboard_query_argument(const webshell::Payload& payload);

// The body of the leaderboard command.
inline asio::awaitable<LeaderboardView> leaderboard(const DirectoryLink& link, LeaderboardQuery query) {
  return fetch_leaderboard(link, std::move(query));
}

}  // namespace kestrun::client
