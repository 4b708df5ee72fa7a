// The checklist before processing, from small readings and recipes: its six
// rows, the stops it finds and what blocks processing.
#include "kestrun/footage/process_check.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::footage {
namespace {

// The fewest lines of height a video may have. It is an argument of the check, and the reasons
// quote it, so changing it here changes the expected texts.
constexpr std::uint32_t kLines = 1440;

// A reading that passes all six rows: 2160 lines, GPS and orientation present, no gaps and no
// stops. Each test spoils only the part it is about, so a changed verdict has one cause.
VideoReading reading() {
  VideoReading v;
  v.parts = {{"GX010042.MP4", 120}};
  v.duration_s = 120;
  v.width = 3840;
  v.height = 2160;
  v.gps = true;
  v.orientation = true;
  return v;
}

Recipe keeping(std::vector<TimeRange> keep) {
  Recipe r;
  r.footage.parts = {{"GX010042.MP4", ""}};
  r.keep = std::move(keep);
  return r;
}

// The enum's value is the index of the row, so this holds only while the rows come in the enum's
// order. `at` throws on a missing row where plain indexing would read past the end.
const FootageCheckLine& row(const StopsEstimate& e, FootageCheck check) {
  return e.rows.at(static_cast<std::size_t>(check));
}

// "verdict: reason (fix)" of one row.
std::string said(const StopsEstimate& e, FootageCheck check) {
  const FootageCheckLine& line = row(e, check);
  // Verdicts are written as JSON strings, which is why the expected texts carry quotation marks.
  // The row's `detail` is not part of this text, so tests that care about it compare it on its
  // own.
  std::string out = wire::to_json_text(line.verdict) + ": " + line.reason;
  if (line.fix) out += " (" + wire::to_json_text(*line.fix) + ")";
  return out;
}

TEST(ProcessCheck, AGoodVideoPassesEveryRow) {
  const StopsEstimate e = check_footage_for_processing(keeping({{0, 120}}), reading(), kLines);
  std::string rows;
  // Whole rows are compared as JSON, so their order and their keys are checked too: `fix` is
  // written as null when there is none, while `detail` appears only in the row that has one.
  for (const FootageCheckLine& line : e.rows) rows += wire::to_json_text(line) + "\n";
  EXPECT_EQ(
      rows,
      "{\"check\":\"resolution\",\"verdict\":\"ok\",\"reason\":\"3840 \u00D7 2160 \u00B7 at least 1440 "
      "lines\",\"fix\":null}\n"
      "{\"check\":\"kept_length\",\"verdict\":\"ok\",\"reason\":\"2:00 of 2:00 kept\",\"fix\":null}\n"
      "{\"check\":\"gps\",\"verdict\":\"ok\",\"reason\":\"120 of 120 seconds kept have a position\",\"fix\":null}\n"
      "{\"check\":\"camera_motion\",\"verdict\":\"ok\",\"reason\":\"found for the whole video\",\"fix\":null}\n"
      "{\"check\":\"stops\",\"verdict\":\"ok\",\"reason\":\"none longer than 10 s\",\"fix\":null}\n"
      "{\"check\":\"bottom_crop\",\"verdict\":\"ok\",\"reason\":\"nothing cropped\",\"detail\":\"If your bonnet "
      "or handlebars are in the picture, crop them out so riders see only the road. It can't be changed after "
      "processing.\",\"fix\":\"bottom_crop\"}\n");
  EXPECT_EQ(e.blocked, std::nullopt);
  EXPECT_TRUE(e.kept_stops.empty());
  EXPECT_EQ(e.estimate_s, 0) << "the caller's to fill";
}

TEST(ProcessCheck, ResolutionAndKeptLength) {
  VideoReading low = reading();
  low.width = 1920;
  low.height = 1080;
  // Nothing is kept either, so kept length fails along with resolution. The blocking text must
  // still be the resolution's, as that row comes first.
  StopsEstimate e = check_footage_for_processing(keeping({}), low, kLines);
  EXPECT_EQ(said(e, FootageCheck::resolution),
            "\"failure\": 1920 \u00D7 1080: a route needs at least 1440 lines (\"video\")");
  EXPECT_EQ(e.blocked, "This video's resolution is too low") << "the first failing row decides";

  VideoReading just = reading();
  just.width = 2704;
  // Exactly 1440 lines is enough. With resolution passing, the next failing row, kept length,
  // decides what blocks.
  just.height = 1440;
  e = check_footage_for_processing(keeping({}), just, kLines);
  EXPECT_EQ(said(e, FootageCheck::resolution), "\"ok\": 2704 \u00D7 1440 \u00B7 at least 1440 lines");
  EXPECT_EQ(said(e, FootageCheck::kept_length), "\"failure\": nothing is kept (\"trim\")");
  // With nothing kept there is no share to work out, and 0 of 0 seconds counts as a failure, not
  // as full cover.
  EXPECT_EQ(said(e, FootageCheck::gps),
            "\"failure\": 0 of 0 seconds kept have a position: a route needs 90% (\"trim\")");
  EXPECT_EQ(e.blocked, "Keep some of the video first");

  // 107.5 - 12.5 = 95 s, shown as 1:35.
  e = check_footage_for_processing(keeping({{12.5, 107.5}}), reading(), kLines);
  EXPECT_EQ(said(e, FootageCheck::kept_length), "\"ok\": 1:35 of 2:00 kept");
  VideoReading long_ride = reading();
  long_ride.duration_s = 4503;
  // The ranges are summed before rounding: 60.4 + 0.2 = 60.6, which gives 61 s or 1:01. Rounded
  // one by one they would give 1:00. The total of 4503 s shows as 75:03 because minutes do not
  // turn into hours.
  e = check_footage_for_processing(keeping({{0, 60.4}, {100, 100.2}}), long_ride, kLines);
  EXPECT_EQ(said(e, FootageCheck::kept_length), "\"ok\": 1:01 of 75:03 kept");
  // The range ends before it starts and sums to -5 s, which must read as nothing kept and not as a
  // negative time.
  e = check_footage_for_processing(keeping({{10, 5}}), reading(), kLines);
  EXPECT_EQ(said(e, FootageCheck::kept_length), "\"failure\": nothing is kept (\"trim\")")
      << "an unchecked recipe keeping less than nothing";
}

TEST(ProcessCheck, GpsCoverOfTheKeptFootage) {
  // The verdict goes by the exact share and the text by rounded seconds. So 89.9 of 100 s fails
  // though it reads "90 of 100", and 99.5 s is still a warning though it reads "100 of 100". A NaN
  // start leaves the gap running from the start of the kept range, so 95 s are lost and 5 remain.
  const struct {
    const char* what;
    bool gps;
    std::vector<TimeRange> gaps;
    std::string expect;
  } rows[] = {
      {"exactly 90% passes, warned", true, {{90, 100}}, "\"warning\": 90 of 100 seconds kept have a position"},
      {"89.9% fails",
       true,
       {{89.9, 100}},
       "\"failure\": 90 of 100 seconds kept have a position: a route needs 90% (\"trim\")"},
      {"a gap in cut footage counts for nothing",
       true,
       {{100, 120}},
       "\"ok\": 100 of 100 seconds kept have a position"},
      {"a NaN bound is passed over",
       true,
       {{std::numeric_limits<double>::quiet_NaN(), 95}},
       "\"failure\": 5 of 100 seconds kept have a position: a route needs 90% (\"trim\")"},
      {"halves round away from zero", true, {{99.5, 100}}, "\"warning\": 100 of 100 seconds kept have a position"},
      {"no GPS, whatever the cover", false, {}, "\"failure\": the video has no GPS (\"video\")"},
  };
  for (const auto& r : rows) {
    VideoReading v = reading();
    v.gps = r.gps;
    v.gps_coverage.gaps = r.gaps;
    const StopsEstimate e = check_footage_for_processing(keeping({{0, 100}}), v, kLines);
    EXPECT_EQ(said(e, FootageCheck::gps), r.expect) << r.what;
    // The expected block follows from the row's own text: a failure blocks processing, a warning
    // does not. The other rows pass for this reading, so GPS is the only one that can block.
    EXPECT_EQ(e.blocked, r.expect.starts_with("\"failure\"")
                             ? std::optional<std::string>("Keep only footage with GPS first")
                             : std::nullopt)
        << r.what;
  }
}

TEST(ProcessCheck, CameraMotionNeverFails) {
  VideoReading v = reading();
  // A video without orientation still has a direction to use, so this row warns and leaves
  // processing open.
  v.orientation = false;
  const StopsEstimate e = check_footage_for_processing(keeping({{0, 120}}), v, kLines);
  EXPECT_EQ(said(e, FootageCheck::camera_motion), "\"warning\": not found: the route's direction stands in for it");
  EXPECT_EQ(e.blocked, std::nullopt);
}

TEST(ProcessCheck, LongStopsInsideKeptFootage) {
  VideoReading v = reading();
  v.duration_s = 200;
  v.stops = {{100, 130}};
  // A stop counts as long by the seconds of it that are kept. Of the stop from 100 to 130, keeping
  // up to 109 leaves 9 s, up to 110 exactly 10 s, and the limit itself still passes.
  StopsEstimate e = check_footage_for_processing(keeping({{0, 109}}), v, kLines);
  EXPECT_EQ(e.kept_stops, v.stops) << "listed whole, not cut to the kept footage";
  EXPECT_TRUE(e.long_stops.empty()) << "9 s kept";
  e = check_footage_for_processing(keeping({{0, 110}}), v, kLines);
  EXPECT_TRUE(e.long_stops.empty()) << "exactly 10 s is not long";
  EXPECT_EQ(said(e, FootageCheck::stops), "\"ok\": none longer than 10 s");

  e = check_footage_for_processing(keeping({{0, 114.4}}), v, kLines);
  EXPECT_EQ(e.long_stops, v.stops);
  EXPECT_EQ(said(e, FootageCheck::stops), "\"failure\": 1 longer than 10 s (\"trim\")");
  // A single long stop is named by its kept length, 114.4 - 100 = 14.4 s shown as 14, not by its
  // full 30 s. With several, the text gives their number instead.
  EXPECT_EQ(e.blocked, "Cut the 14 s stop first");

  v.stops = {{5, 6}, {20, 40}, {50, 60}, {100, 130}, {150, 160}};
  // The cut from 45 to 55 leaves 5 s of the stop at 50, so it is listed but not long. The stop at
  // 100 keeps 20 s of its 30 and is long, and the one at 150 lies outside the kept footage and is
  // not listed.
  e = check_footage_for_processing(keeping({{0, 45}, {55, 120}}), v, kLines);
  EXPECT_EQ(e.kept_stops, (std::vector<TimeRange>{{5, 6}, {20, 40}, {50, 60}, {100, 130}}));
  EXPECT_EQ(e.long_stops, (std::vector<TimeRange>{{20, 40}, {100, 130}}));
  EXPECT_EQ(said(e, FootageCheck::stops), "\"failure\": 2 longer than 10 s (\"trim\")");
  EXPECT_EQ(e.blocked, "Cut the 2 stops first");
}

TEST(ProcessCheck, BottomCrop) {
  Recipe r = keeping({{0, 120}});
  // 12.5% rounds up to the 13% shown, but the height uses the exact share: 2160 × 0.875 = 1890.
  r.bottom_crop = BottomCrop{0.125};
  StopsEstimate e = check_footage_for_processing(r, reading(), kLines);
  // This refers into the rows of `e`, so it is read before `e` is assigned again below; the later
  // checks look the row up afresh.
  const FootageCheckLine& crop = row(e, FootageCheck::bottom_crop);
  EXPECT_EQ(said(e, FootageCheck::bottom_crop), "\"ok\": cropped 13% (\"bottom_crop\")");
  EXPECT_EQ(crop.detail, "Riders see 3840 \u00D7 1890, without the bonnet. It can't be changed after processing.");

  VideoReading odd = reading();
  odd.height = 1441;
  // 1441 × 0.9 = 1296.9. Plain rounding would give 1297, an odd number; of the even neighbours
  // 1296 is 0.9 away and 1298 is 1.1 away.
  r.bottom_crop = BottomCrop{0.1};
  e = check_footage_for_processing(r, odd, kLines);
  EXPECT_EQ(row(e, FootageCheck::bottom_crop).detail,
            "Riders see 3840 \u00D7 1296, without the bonnet. It can't be changed after processing.")
      << "the even number of lines nearest 1296.9";
  // A share of 2 would leave 1 - 2 = -1 times the height, so the lines are held at 0 and do not go
  // negative. The row still passes and nothing is blocked.
  r.bottom_crop = BottomCrop{2};
  e = check_footage_for_processing(r, odd, kLines);
  EXPECT_EQ(row(e, FootageCheck::bottom_crop).reason, "cropped 200%") << "an unchecked share";
  EXPECT_EQ(row(e, FootageCheck::bottom_crop).detail,
            "Riders see 3840 \u00D7 0, without the bonnet. It can't be changed after processing.");
  EXPECT_EQ(e.blocked, std::nullopt);
}

TEST(ProcessCheck, TheCommandReadsTheRecipeFirst) {
  const wire::Value recipe = wire::to_value(keeping({{0, 120}}));
  const wire::Value video = wire::parse_value(VideoReading::to_json_value(reading())).value();
  // This object lacks the keys of both documents. The two errors differ only in the missing field
  // they name, and that field tells which document was read first.
  const wire::Value broken = wire::parse_value(R"({"version": 10})").value();
  EXPECT_EQ(new_route_video_check(broken, broken, kLines).error().text(),
            "not readable as JSON of this shape: missing field `footage`");
  EXPECT_EQ(new_route_video_check(recipe, broken, kLines).error().text(),
            "not readable as JSON of this shape: missing field `parts`");
  auto got = new_route_video_check(recipe, video, kLines);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The command adds nothing of its own: on readable input it returns just what the direct call
  // does.
  EXPECT_EQ(*got, check_footage_for_processing(keeping({{0, 120}}), reading(), kLines));
}

}  // namespace
}  // namespace kestrun::footage
