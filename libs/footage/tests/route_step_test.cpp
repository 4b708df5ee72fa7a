// The three axes of a baked route related to one another, and the route
// axis with its bands, marks, edits and segments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kestrun/footage/route_step.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::footage {
namespace {

// Fills in time and distance and leaves the other fields of a frame at their defaults. The frames
// stay in the order given, so callers list them by rising time.
CameraTrack track_of(std::initializer_list<std::pair<double, double>> frames) {
  CameraTrack t;
  for (auto [t_s, d] : frames) t.frames.push_back(TrackedFrame{.t_s = t_s, .distance_m = d});
  return t;
}

// Frames at video time 0, 10 and 30 s, at 0, 100 and 400 m.
const CameraTrack kTrack = track_of({{0, 0}, {10, 100}, {30, 400}});
// The cut makes route video time run shorter than the footage: 10 to 20 s becomes 0 to 10, and 30
// to 60 s becomes 10 to 40. Frame times are on the route video's axis, so a footage time goes
// through these ranges first.
const std::vector<TimeRange> kKeep{{10, 20}, {30, 60}};

TEST(RouteAxis, DistanceAtTime) {
  struct Case {
    double t_s;
    std::optional<double> distance;
  };
  // Footage time 40 is route video time 20, halfway between the frames at 10 and 30 s, so it gives
  // 250 m. Time 60 is route video time 40, past the last frame, and gives 400 m. The times 20 and
  // 30 are the two sides of the cut and share 100 m. Times outside the kept ranges, and NaN, give
  // nothing.
  const Case cases[] = {
      {10, 0},    {15, 50},   {20, 100}, {25, std::nullopt}, {30, 100}, {40, 250},
      {60, 400},  {5, std::nullopt}, {61, std::nullopt}, {std::nan(""), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(distance_at_time(kKeep, kTrack, c.t_s), c.distance) << c.t_s;

  const std::vector<TimeRange> touching{{0, 10}, {10, 20}};
  const CameraTrack steps = track_of({{0, 0}, {10, 100}, {20, 300}});
  EXPECT_EQ(distance_at_time(touching, steps, 10), 100) << "a shared boundary maps through the first range";
  // Footage time 5 is route video time 0 here, while the first frame is at 2 s. Outside the frames
  // the distance is held at the nearest frame's and is not extrapolated.
  const std::vector<TimeRange> late{{5, 50}};
  const CameraTrack later = track_of({{2, 20}, {10, 100}});
  EXPECT_EQ(distance_at_time(late, later, 5), 20) << "before the first frame";
  EXPECT_EQ(distance_at_time(late, later, 50), 100) << "after the last frame";
  EXPECT_EQ(distance_at_time({}, kTrack, 10), std::nullopt);
}

// The way back: distance to route video time through the frames, then to footage time through the
// kept ranges. 250 m is route video time 20, which is 10 s into the second range, so 40. 100 m
// falls on the cut and gives the end of the first range, 20, not the start of the second.
TEST(RouteAxis, TimeAtDistance) {
  EXPECT_EQ(time_at_distance(kKeep, kTrack, 250), 40);
  EXPECT_EQ(time_at_distance(kKeep, kTrack, 100), 20) << "a route video time at a range's end";
  EXPECT_EQ(time_at_distance(kKeep, kTrack, 1000), 50) << "beyond the route's end: the last frame";
  EXPECT_EQ(time_at_distance(kKeep, kTrack, -5), 10) << "before the start: the first frame";
  // These ranges keep 20 s in all, while the last frame is at route video time 30, so the answer
  // stops at the end of the last range.
  const std::vector<TimeRange> short_keep{{10, 20}, {30, 40}};
  EXPECT_EQ(time_at_distance(short_keep, kTrack, 1000), 40) << "beyond all kept footage";
  EXPECT_EQ(time_at_distance({}, kTrack, 250), 20) << "without kept ranges, the route video time";
}

LightReport report() {
  LightReport l;
  l.distance_m = 400;
  return l;
}

TEST(RouteAxis, GapBandsOnePerKeptRangeTouched) {
  Recipe r;
  // 15 s and 22 s are kept, so the second range starts at route video time 15. The track below
  // runs at a steady 10 m per second over those 37 s.
  r.keep = {{0, 15}, {18, 40}};
  const CameraTrack track = track_of({{0, 0}, {37, 370}});
  LightReport l = report();
  // The first gap spans the cut and becomes two bands: 10 to 15 s gives 100 to 150 m, and 18 to 22
  // s gives 150 to 190 m. Both carry the gap's full 12 s, not the 5 s and 4 s that were kept of
  // it.
  l.gaps = {{10, 22, "fog"}, {15.5, 17.5, "cut"}};
  auto axis = check_heights(r, track, l);
  const std::string reason =
      "The pictures could not carry the camera for 12.0 s (fog): GPS, speed, the gyro and gravity did, and riders "
      "are drawn only a short way ahead here";
  ASSERT_EQ(axis.bands.size(), 2u) << "a gap inside cut footage gives none";
  EXPECT_EQ(axis.bands[0],
            (ProfileIssue{ProfileIssueKind::gap, 100, 150, 12, reason, EditorSection::track_report, {}}));
  EXPECT_EQ(axis.bands[1],
            (ProfileIssue{ProfileIssueKind::gap, 150, 190, 12, reason, EditorSection::track_report, {}}));

  // The missing start becomes 0 in the first kept range, so the band runs to 5 s, or 50 m. In the
  // second range the gap would end before it starts and gives no band. The measured length stays
  // NaN, which is why it is tested with isnan and not by equality.
  l.gaps = {{std::nan(""), 5, "dark"}};
  axis = check_heights(r, track, l);
  ASSERT_EQ(axis.bands.size(), 1u) << "a NaN bound gives way to the kept range's";
  EXPECT_EQ(axis.bands[0].from_m, 0);
  EXPECT_EQ(axis.bands[0].to_m, 50);
  EXPECT_TRUE(std::isnan(*axis.bands[0].measured));
}

TEST(RouteAxis, GradientAndSteepBands) {
  Recipe r;
  r.keep = {{0, 30}};
  LightReport l = report();
  // The worst value, 6.25 at 150 m, belongs to the stretch from 100 to 200 m, so that band carries
  // it as measured. The stretch from 300 to 350 m does not contain the place, and its band says
  // "over 4 points" with no measured value.
  l.gradient_check = GradientCompared{"survey", 2, false, 6.25, 150, {{100, 200}, {300, 350}}};
  HeightProfile p;
  // Listed out of order on purpose: the expected bands are sorted by where they start, with the
  // gradient band ahead of the steep one at 100 m. The texts round to one decimal, with exact
  // halves going to the even digit, so 6.25 reads 6.2 and 12.25 reads 12.2.
  p.ridden.steep = {{120, 140, 12.25}, {100, 130, 3.46}};
  l.profile = p;
  auto axis = check_heights(r, kTrack, l);
  const std::vector<ProfileOp> fixes{ProfileOp::straighten, ProfileOp::smooth};
  const std::vector<ProfileIssue> expected{
      {ProfileIssueKind::gradient_disagrees, 100, 200, 6.25,
       "The heights differ from the terrain survey's by 6.2 points over 100 m", EditorSection::height_profile, fixes},
      {ProfileIssueKind::steep, 100, 130, 3.46, "The ridden gradient reaches 3.5%: review the height profile here",
       EditorSection::height_profile, fixes},
      {ProfileIssueKind::steep, 120, 140, 12.25, "The ridden gradient reaches 12.2%: review the height profile here",
       EditorSection::height_profile, fixes},
      {ProfileIssueKind::gradient_disagrees, 300, 350, std::nullopt,
       "The heights differ from the terrain survey's by over 4 points over 100 m", EditorSection::height_profile,
       fixes},
  };
  EXPECT_EQ(axis.bands, expected);
  EXPECT_EQ(axis.profile, p);
  EXPECT_EQ(axis.height_fixes, fixes);

  l.gradient_check = GradientSkipped{"no survey"};
  l.profile.reset();
  axis = check_heights(r, kTrack, l);
  EXPECT_TRUE(axis.bands.empty()) << "skipped: no gradient bands; no profile: no steep bands";
  EXPECT_EQ(axis.profile, std::nullopt);
}

TEST(RouteAxis, BandsFromOneDistanceKeepGapGradientSteep) {
  Recipe r;
  r.keep = {{0, 30}};
  LightReport l = report();
  l.gaps = {{10, 12, "glare"}};  // from 100 m
  // Three bands start at 100 m and two at zero, one of them at minus zero, so the order has to
  // come from the kind where the distances are equal.
  l.gradient_check = GradientCompared{"survey", 2, false, 5, 100, {{100, 150}, {-0.0, 20}}};
  HeightProfile p;
  p.ridden.steep = {{100, 110, 15}, {0.0, 5, 11}};
  l.profile = p;
  auto axis = check_heights(r, kTrack, l);
  std::vector<std::pair<ProfileIssueKind, double>> got;
  for (const auto& b : axis.bands) got.emplace_back(b.kind, b.from_m);
  const std::vector<std::pair<ProfileIssueKind, double>> order{
      {ProfileIssueKind::gradient_disagrees, -0.0}, {ProfileIssueKind::steep, 0.0},
      {ProfileIssueKind::gap, 100},                 {ProfileIssueKind::gradient_disagrees, 100},
      {ProfileIssueKind::steep, 100}};
  EXPECT_EQ(got, order);
  // The pair comparison above takes -0.0 and 0.0 as equal, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(axis.bands[0].from_m)) << "-0 sorts before +0";
}

TEST(RouteAxis, MarksEditsAndSegments) {
  Recipe r;
  r.keep = kKeep;
  r.road = {{10, 0, 3}, {25, 0, 3}, {40, 0, 3}};
  r.lighting = {LightingKeyframe{.at_s = 15}};
  r.draw_range = {DrawRangeKeyframe{.at_s = 5}, DrawRangeKeyframe{.at_s = 60}};
  // The second edit starts in kept footage but ends at 25 s, inside the cut, and is left out. The
  // others keep their index in the recipe, 0 and 2, so that a mark on the axis still leads back to
  // its edit. The same goes for the lane mark at 25 s and the draw range at 5 s, which fall in cut
  // footage and give no mark.
  r.profile_edits = {{12, 18, ProfileOp::smooth, 50.0}, {18, 25, ProfileOp::straighten, std::nullopt},
                     {30, 40, ProfileOp::straighten, std::nullopt}};
  // A segment runs to the start of the next one that is kept: "climb" goes from 50 m to 250 m,
  // past the segment at 25 s that was cut out. The last one runs to the report's length, 400 m.
  r.segments = {{5, "cut"}, {15, "climb"}, {25, "cut too"}, {40, "descent"}};
  auto axis = check_heights(r, kTrack, report());
  EXPECT_EQ(axis.length_m, 400);
  EXPECT_EQ(axis.lane, (std::vector<DistanceMark>{{10, 0}, {40, 250}}));
  EXPECT_EQ(axis.lighting, (std::vector<DistanceMark>{{15, 50}}));
  EXPECT_EQ(axis.draw_range, (std::vector<DistanceMark>{{60, 400}}));
  EXPECT_EQ(axis.profile_edits,
            (std::vector<SectionEdit>{{0, 20, 80, r.profile_edits[0]}, {2, 100, 250, r.profile_edits[2]}}));
  EXPECT_EQ(axis.segments, (std::vector<SegmentView>{{1, "climb", 15, 50, 250}, {3, "descent", 40, 250, 400}}));

  // A lone segment still starts at its own mark, 250 m, and is not stretched back to the start of
  // the route.
  r.segments = {{40, "only"}};
  EXPECT_EQ(check_heights(r, kTrack, report()).segments, (std::vector<SegmentView>{{0, "only", 40, 250, 400}}));
  r.segments = {{25, "cut"}};
  EXPECT_TRUE(check_heights(r, kTrack, report()).segments.empty());
}

TEST(RouteAxis, ReadLightAndCameraReportsTheFirstFault) {
  const std::string track =
      R"({"version": 4, "lens": {"kind": "pinhole", "width_px": 1920, "height_px": 1080, "fx": 1000, "fy": 1000,)"
      R"( "cx": 960, "cy": 540, "k1": 0, "k2": 0, "p1": 0, "p2": 0}, "layer_size": {"width_px": 640,)"
      R"( "height_px": 360}, "view": {"kind": "fixed"}, "lighting": [{"at_s": 0, "azimuth_deg": 180,)"
      R"( "elevation_deg": 30, "intensity": 2.6, "shadow_strength": 0.5, "temperature_k": 5500, "ambient": 1.4}],)"
      R"( "draw_range": [{"at_s": 0, "ahead_m": 60, "max_riders": 8}], "frames": [)"
      R"({"t_s": 0, "distance_m": 0, "position_m": [0, 0, 1], "rotation": [1, 0, 0, 0], "road_height_m": 0,)"
      R"( "road_centre_offset_m": 0, "road_width_m": 3}, {"t_s": 10, "distance_m": 100, "position_m": [100, 0, 1],)"
      R"( "rotation": [1, 0, 0, 0], "road_height_m": 0, "road_centre_offset_m": 0, "road_width_m": 3}]})";
  const std::string inputs =
      R"({"recipe_sha256": "", "footage_sha256s": [], "heavy_key": "", "ladder_sha256": "", "layers_sha256": "",)"
      R"( "lens_sha256": "", "fuse_sha256": "", "blurs_sha256": "", "picture_sha256s": []})";
  const std::string light = R"({"version": 4, "inputs": )" + inputs +
                            R"(, "distance_m": 100, "ascent_m": 0, "bridges_m": [], "gaps": [{"from_s": 2,)"
                            R"( "to_s": 4, "why": "fog"}], "track_report": null, "blurs": {}, "outputs": {}})";
  auto recipe = wire::parse_value(
      R"({"version": 10, "footage": {"source": "a.MP4", "parts": [], "licence": "", "filmer": "",)"
      R"( "projection": "rectilinear"}, "keep": [{"from_s": 0, "to_s": 10}], "road": [], "keep_side": "left",)"
      R"( "lighting": [], "draw_range": []})");
  ASSERT_TRUE(recipe.has_value());

  auto axis = read_light_and_camera(*recipe, track, light);
  ASSERT_TRUE(axis.has_value()) << axis.error().text();
  EXPECT_EQ(axis->length_m, 100);
  ASSERT_EQ(axis->bands.size(), 1u) << "the recipe is read, not checked";
  // The gap from 2 to 4 s lies on a track of 10 m per second, so its band ends at 40 m.
  EXPECT_EQ(axis->bands[0].to_m, 40);

  auto bad_recipe = wire::parse_value(R"({"version": 10})");
  // The recipe, the track and the light report are all unreadable here, and the recipe's error is
  // the one returned. The calls below mend them one at a time to show the order: recipe, track,
  // light report.
  auto failed = read_light_and_camera(*bad_recipe, "{", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "not readable as JSON of this shape: missing field `footage`");
  failed = read_light_and_camera(*recipe, "{", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "not readable as JSON of this shape: EOF while parsing an object at line 1 column 1");
  failed = read_light_and_camera(*recipe, track, "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "not readable as JSON of this shape: EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace kestrun::footage
