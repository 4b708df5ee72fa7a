// The route editor's payloads as the page gets them: the route axis with
// its height profile, the build state, the finish sections and the check
// lines, written compact.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kestrun/footage/package.hpp"
#include "kestrun/footage/process_check.hpp"
#include "kestrun/footage/review.hpp"
#include "kestrun/footage/route_step.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::footage {
namespace {

using wire::to_json_text;

// Builds the editor's reply types by hand and compares their JSON text with exact strings, so key
// order, number form and the choice between null and a missing key are all pinned. The profile
// helper feeds the axis test, which writes it alone and then a preview reply around bands, edits
// and segments. The later tests do the same for build states, section states, check lines and the
// process check. No value is computed here: what goes in by hand must come out in the text.
HeightProfile small_profile() {
  HeightProfile p;
  p.distance_m = {0, 10};
  p.raw_m = {100, 101};
  p.edited_m = {100, 100.5};
  p.ridden = {{0, 10}, {100, 100.5}, {5, 5}, {{0, 5}}, {{0, 10, 5}}};
  return p;
}

TEST(EditorPayloads, TheAxisAndItsProfile) {
  // An edit without a window leaves the window_m key out, where many other empty fields on this
  // page are written as null.
  EXPECT_EQ(to_json_text(ProfileEdit{12, 30.5, ProfileOp::straighten, std::nullopt}),
            R"({"from_s":12.0,"to_s":30.5,"op":"straighten"})");
  // Both profile texts below end with this block, so it is kept once. It closes its own brace, and
  // the outer one is added where it is used. A gradient point becomes a two-number array, while a
  // steep stretch becomes an object.
  const std::string ridden =
      R"("ridden":{"distance_m":[0.0,10.0],"elevation_m":[100.0,100.5],"gradient_pct":[5.0,5.0],)"
      R"("gradient_10m":[[0.0,5.0]],"steep":[{"from_m":0.0,"to_m":10.0,"worst_pct":5.0}]})";
  HeightProfile profile = small_profile();
  EXPECT_EQ(to_json_text(profile),
            R"({"distance_m":[0.0,10.0],"raw_m":[100.0,101.0],"edited_m":[100.0,100.5],)" + ridden + "}");
  // The survey heights are optional: unset, their key is missing as above; set, it stands between
  // edited_m and ridden.
  profile.survey_m = std::vector<double>{99, 100};
  EXPECT_EQ(to_json_text(profile), R"({"distance_m":[0.0,10.0],"raw_m":[100.0,101.0],"edited_m":[100.0,100.5],)"
                                   R"("survey_m":[99.0,100.0],)" +
                                       ridden + "}");

  RoutePreviewReply axis;
  axis.length_m = 1200;
  // The gap band has no measured value and no fixes, which must give null and an empty array,
  // while the steep band fills both.
  axis.bands = {{ProfileIssueKind::gap, 10, 20, std::nullopt, "No track here.", EditorSection::track_report, {}},
                {ProfileIssueKind::steep, 30, 40, 22.5, "Steep.", EditorSection::height_profile,
                 {ProfileOp::smooth, ProfileOp::straighten}}};
  axis.lane = {{0, 0}};
  // The outer numbers 1, 5, 9 are the index and a stretch in metres; the inner 2 and 3 are the
  // edit's own times in seconds. A swap of the two ranges would show in the text.
  axis.profile_edits = {{1, 5, 9, {2, 3, ProfileOp::smooth, 25.0}}};
  axis.segments = {{0, "Col", 12, 100, 900}};
  axis.height_fixes = {ProfileOp::smooth};
  // Lighting, draw range and profile were not set: the two lists must come out as [] and the
  // profile as null, so the page finds each key.
  EXPECT_EQ(to_json_text(axis),
            R"({"length_m":1200.0,"bands":[{"kind":"gap","from_m":10.0,"to_m":20.0,"measured":null,)"
            R"("reason":"No track here.","section":"track_report","fixes":[]},{"kind":"steep","from_m":30.0,)"
            R"("to_m":40.0,"measured":22.5,"reason":"Steep.","section":"height_profile","fixes":["smooth","straighten"]}],)"
            R"("lane":[{"at_s":0.0,"distance_m":0.0}],"lighting":[],"draw_range":[],"profile_edits":[{"index":1,)"
            R"("from_m":5.0,"to_m":9.0,"edit":{"from_s":2.0,"to_s":3.0,"op":"smooth","window_m":25.0}}],)"
            R"("profile":null,"segments":[{"index":0,"name":"Col","at_s":12.0,"from_m":100.0,"to_m":900.0}],)"
            R"("height_fixes":["smooth"]})");
}

TEST(EditorPayloads, BuildStatesSectionsAndCheckLines) {
  using namespace package_status_kind;
  // The state word is not the type's name: Ready writes up_to_date and Stale writes out_of_date.
  EXPECT_EQ(to_json_text(PackageStatus{Ready{}}), R"({"state":"up_to_date"})");
  EXPECT_EQ(to_json_text(PackageStatus{Stale{}}), R"({"state":"out_of_date"})");
  // An update with no known progress keeps its fraction key with null, so it differs from a
  // fraction of 0.
  EXPECT_EQ(to_json_text(PackageStatus{Updating{}}), R"({"state":"updating","fraction":null})");
  EXPECT_EQ(to_json_text(PackageStatus{Updating{0.25}}), R"({"state":"updating","fraction":0.25})");
  EXPECT_EQ(to_json_text(PackageStatus{Failed{"light failed", {"a", "b"}}}),
            R"({"state":"failed","reason":"light failed","log_tail":["a","b"]})");

  // An unset count drops its key here, unlike the unset section of a check line below, which is
  // written as null.
  EXPECT_EQ(to_json_text(SectionState{EditorSection::rider_visibility, SectionStateKind::later, std::nullopt, false}),
            R"({"section":"rider_visibility","state":"later","updating":false})");
  EXPECT_EQ(to_json_text(SectionState{EditorSection::segments, SectionStateKind::warning, 3, true}),
            R"({"section":"segments","state":"warning","count":3,"updating":true})");

  EXPECT_EQ(to_json_text(SectionCheckLine{ReviewCheck::thumbnail, CheckVerdict::warning, "Pick one.", std::nullopt}),
            R"({"check":"thumbnail","verdict":"warning","reason":"Pick one.","section":null})");
  EXPECT_EQ(to_json_text(SectionCheckLine{ReviewCheck::trims, CheckVerdict::failure, "Trim.", EditorSection::lane}),
            R"({"check":"trims","verdict":"failure","reason":"Trim.","section":"lane"})");
}

TEST(EditorPayloads, TheProcessCheckReply) {
  StopsEstimate estimate;
  // The first row has no detail and the second no fix. The missing detail loses its key, but the
  // missing fix is written as null.
  estimate.rows = {{FootageCheck::gps, CheckVerdict::failure, "No GPS.", std::nullopt, CheckFix::video},
                   {FootageCheck::stops, CheckVerdict::ok, "Fine.", std::string("2 stops"), std::nullopt}};
  estimate.kept_stops = {{10, 25}};
  estimate.blocked = "Pick another video.";
  // JSON has no NaN, so an estimate that is not a number must reach the page as null.
  estimate.estimate_s = std::numeric_limits<double>::quiet_NaN();
  // The estimate is moved into the call, so nothing may read it after this line.
  EXPECT_EQ(StopsEstimate::serialize(std::move(estimate)),
            R"({"rows":[{"check":"gps","verdict":"failure","reason":"No GPS.","fix":"video"},)"
            R"({"check":"stops","verdict":"ok","reason":"Fine.","detail":"2 stops","fix":null}],)"
            R"("kept_stops":[{"from_s":10.0,"to_s":25.0}],"long_stops":[],"blocked":"Pick another video.",)"
            R"("estimate_s":null})");
}

}  // namespace
}  // namespace kestrun::footage
