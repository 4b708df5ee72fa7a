// The checklist shown before footage is sent off to be processed: one line
// a check, with its verdict, its sentences and the fix offered, built from
// the route's recipe and its footage's video reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/check_verdict.hpp"
#include "kestrun/footage/error.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/footage/video.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::footage {

enum class FootageCheck : std::uint8_t { resolution, kept_length, gps, camera_motion, stops, bottom_crop };
constexpr auto json_words(FootageCheck) {
  return wire::words("FootageCheck", "resolution", "kept_length", "gps", "camera_motion", "stops", "bottom_crop");
}


// Where the route maker puts it right: the trim step, another video, the
// bottom crop of the trim step.
enum class CheckFix : std::uint8_t { trim, video, bottom_crop };
constexpr auto json_words(CheckFix) { return wire::words("CheckFix", "trim", "video", "bottom_crop"); }

struct FootageCheckLine {
  FootageCheck check = FootageCheck::resolution;
  CheckVerdict verdict = CheckVerdict::ok;
  std::string reason;
  std::optional<std::string> detail;  // left out when there is none
  std::optional<CheckFix> fix;        // null when none is offered
  friend bool operator==(const FootageCheckLine&, const FootageCheckLine&) = default;
  using S = FootageCheckLine;
  static constexpr auto json = wire::record("FootageCheckLine",                   //
                                            wire::field("check", &S::check),      //
                                            wire::field("verdict", &S::verdict),  //
                                            wire::field("reason", &S::reason),    //
                                            wire::field("detail", &S::detail, wire::omit_absent, wire::missing_absent),
                                            wire::field("fix", &S::fix));

  static void serialize(const FootageCheckLine& line, std::string& out);
};

// The checklist with the stops it found and what blocks processing; the
// caller adds its own estimate of the processing time.
struct StopsEstimate {
  std::vector<FootageCheckLine> rows;  // six, in FootageCheck order
  std::vector<TimeRange> kept_stops;   // the stops touching kept footage, whole
  std::vector<TimeRange> long_stops;   // those with more than 10 s kept
  std::optional<std::string> blocked;  // the first failing row's remedy
  double estimate_s = 0;
  friend bool operator==(const StopsEstimate&, const StopsEstimate&) = default;
  using S = StopsEstimate;
  static constexpr auto json = wire::record("StopsEstimate",                  //
                                            wire::field("rows", &S::rows),        //
                                            wire::field("kept_stops", &S::kept_stops),
                                            wire::field("long_stops", &S::long_stops),
                                            wire::field("blocked", &S::blocked),
                                            wire::field("estimate_s", &S::estimate_s));

  // The process-check reply, compact; the estimate is consumed.
  static std::string serialize(StopsEstimate estimate);
};

// Never fails: every problem is a failing row. Reads only the recipe's keep
// and bottom crop; the recipe need not have been checked.
StopsEstimate check_footage_for_processing(const Recipe& recipe, const VideoReading& reading, std::uint32_t min_lines);

// The recipe, then the reading, from command arguments (the first that
// does not read is Unreadable), then checked.
expected<StopsEstimate, FootageError> new_route_video_check(const wire::Value& recipe, const wire::Value& reading,
                                                            std::uint32_t min_lines);

}  // namespace kestrun::footage
