// The route list's project statuses and the track report as the page gets
// them, written compact.
#include "kestrun/footage/track_report_view.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "kestrun/footage/package.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::footage {
namespace {

using wire::to_json_text;

// The comparison is on exact text, so it pins the order of the keys as well as their names, with
// "is" first to tell the variants apart.
TEST(BakeStatusView, EveryVariantWithItsKeysInOrder) {
  using namespace bake_status;
  struct Case {
    BakeStatus status;
    const char* text;
  };
  // An absent optional drops its key: Processing without a time left has no time_left_s, and
  // Updating without a fraction is just its name. Floating-point values keep a decimal, so 90 is
  // written 90.0, while the integer position stays 3.
  const Case cases[] = {
      {Draft{}, R"({"is":"draft"})"},
      {Processing{0.4, std::nullopt, false}, R"({"is":"processing","fraction":0.4,"taking_longer":false})"},
      {Processing{0.4, 90.0, true}, R"({"is":"processing","fraction":0.4,"time_left_s":90.0,"taking_longer":true})"},
      {Stalled{BakeStage::fuse}, R"({"is":"stalled","stage":"fuse"})"},
      {Failed{BakeStage::light, "no fix"}, R"({"is":"failed","stage":"light","reason":"no fix"})"},
      {Uploading{0.5}, R"({"is":"uploading","fraction":0.5})"},
      {bake_status::Refused{"too dark"}, R"({"is":"refused","reason":"too dark"})"},
      {Waiting{3}, R"({"is":"waiting","position":3})"},
      {JobFailed{"no gps"}, R"({"is":"job_failed","failure":"no gps"})"},
      {Updating{}, R"({"is":"updating"})"},
      {Updating{1.0}, R"({"is":"updating","fraction":1.0})"},
      {VideoMissing{}, R"({"is":"video_missing"})"},
      {Expired{}, R"({"is":"expired"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json_text(c.status), c.text);
  // An empty optional status is written as null, unlike the absent fields inside a status, which
  // lose their key.
  EXPECT_EQ(to_json_text(std::optional<BakeStatus>()), "null");
}

// Sets just enough for a report to be written and leaves the rest at defaults, which shows how
// unset parts look. The filled test builds on the same report, so a change here alters both.
TrackReportView bare_report() {
  TrackReportView r;
  r.stretches = {{0, 100, {"pictures"}, false}};
  // In order: width, height, fx, fy, cx, cy, k1 and k2. The two focal lengths differ so that
  // swapping them would show in the text.
  r.lens = {3840, 2160, 1800, 1801.5, 1920, 1080, -0.1, 0.01};
  r.mount.used_m = 1.2;
  r.scores.reconstructed_share = 0.9;
  r.stages = {{BakeStage::plan, 12, 1.5, {"local"}, true}};
  r.state = SectionStateKind::warning;
  return r;
}

TEST(TrackReportView, WithoutReviewRoadCheckOrBias) {
  // Unlike the statuses, the report keeps the keys of its missing parts and writes them as null,
  // down to the mount's angles and the score statistics. Lists without entries are written as [].
  EXPECT_EQ(to_json_text(bare_report()),
            R"({"stretches":[{"from_m":0.0,"to_m":100.0,"sources":["pictures"],"gap":false}],"gaps":[],)"
            R"("disagreements":[],"lens":{"width_px":3840,"height_px":2160,"fx":1800.0,"fy":1801.5,"cx":1920.0,)"
            R"("cy":1080.0,"k1":-0.1,"k2":0.01},"lens_why":null,"mount":{"measured_m":null,"observations":null,)"
            R"("override_m":null,"used_m":1.2,"tilt_deg":null,"pan_deg":null,"roll_deg":null},"time_offset_s":null,)"
            R"("gyro_bias_deg_s":null,"sections":[],"scores":{"reprojection_px":{"median":null,"p95":null},)"
            R"("reconstructed_share":0.9,"gps_horizontal_m":null,"gps_vertical_m":null,)"
            R"("map":{"used":false,"residual_median_m":null,"why":null},)"
            R"("survey":{"used":false,"residual_median_m":null,"why":null}},"road_check":null,"review":null,)"
            R"("stages":[{"stage":"plan","took_s":12.0,"per_footage_hour_s":1.5,"on":["local"],"reused":true}],)"
            R"("state":"warning"})");
}

TEST(TrackReportView, EveryPartFilled) {
  TrackReportView r = bare_report();
  r.gaps = {{5, 9, 2.5, "dark", 40}};
  r.disagreements = {{10, 20, 3.5, {"gps", "pictures"}, "pictures", "gps drifts"}};
  r.gyro_bias_deg_s = std::array<double, 3>{0.1, -0.2, 0};
  r.sections = {{0, 1, 60, {1, 1.02, 0.02}, 0.8}};
  // JSON has no NaN, so the median is expected as null, while the p95 and max beside it are
  // written as numbers.
  r.scores.gps_horizontal_m = Stats{std::numeric_limits<double>::quiet_NaN(), 2, 3};
  // The first distance has no measurements and loses the keys median_m, worst_m and worst_at_s,
  // while the second has them all. That differs from the review frame below, whose missing worst_m
  // is written as null.
  r.road_check = RoadCheck{0.3, 20, {{10, 12, std::nullopt, std::nullopt, std::nullopt}, {30, 12, 0.2, 0.5, 61}}, 24, 1};
  r.review = ReviewView{{{"f1.jpg", 25, 300, FrameWhy::gap, std::nullopt, RoadVerdict::no_layers}},
                        "sheet.jpg",
                        {"clip.mp4", 20, 30, "worst"}};
  const std::string text = to_json_text(r);
  // Looks for each filled part on its own in the text, so a failure names the part that is wrong.
  // Key order is pinned inside a part, while the order of the parts is left to the test above.
  for (const char* part : {
           R"("gaps":[{"from_m":5.0,"to_m":9.0,"seconds":2.5,"why":"dark","draw_range_m":40.0}])",
           R"("disagreements":[{"from_m":10.0,"to_m":20.0,"worst_m":3.5,"sources":["gps","pictures"],"won":"pictures","why":"gps drifts"}])",
           R"("gyro_bias_deg_s":[0.1,-0.2,0.0])",
           R"("sections":[{"index":0,"from_s":1.0,"to_s":60.0,"scale":{"from":1.0,"to":1.02,"drift":0.02},"reprojection_median_px":0.8}])",
           R"("gps_horizontal_m":{"median":null,"p95":2.0,"max":3.0})",
           R"("road_check":{"tolerance_m":0.3,"tolerance_grows_from_m":20.0,"by_distance":[{"ahead_m":10.0,"frames":12},)"
           R"({"ahead_m":30.0,"frames":12,"median_m":0.2,"worst_m":0.5,"worst_at_s":61.0}],"frames":24,"off_frames":1})",
           R"("review":{"frames":[{"file":"f1.jpg","t_s":25.0,"distance_m":300.0,"why":"gap","worst_m":null,"verdict":"no_layers"}],)"
           R"("sheet":"sheet.jpg","clip":{"file":"clip.mp4","from_s":20.0,"to_s":30.0,"why":"worst"}})",
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

}  // namespace
}  // namespace kestrun::footage
