// The review sheet as its owner reads it (cases in cases/review_reading.jsonl),
// the seven lines of the review checklist and the route editor's section
// states.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kestrun/footage/heavy_key.hpp"
#include "kestrun/footage/review.hpp"
#include "kestrun/testing/record_cases.hpp"

namespace kestrun::footage {
namespace {

using kestrun::testing::CaseRecord;
constexpr auto review_footage = wire::Profile::footage;

// Gives back one string either way: the sheet written as JSON when it loads, or the error's text
// when it does not. A case can so state its expected outcome as plain text, whether it is about a
// good sheet or a bad one.
std::string review_loaded(std::string_view json) {
  auto got = ReviewSheet::from_json(json);
  return got ? wire::to_json_text(*got) : got.error().text();
}

// The sheet's own row puts review_loaded in both function slots, since its loader takes JSON text.
// The inner records get their rows from case_record under the footage profile.
constexpr CaseRecord kReviewRecords[] = {
    {"ReviewSheet::from_json", &review_loaded, &review_loaded},
    kestrun::testing::case_record<ReviewRider, review_footage>("ReviewRider"),
    kestrun::testing::case_record<ReviewFrame, review_footage>("ReviewFrame"),
    kestrun::testing::case_record<FrameRider, review_footage>("FrameRider"),
    kestrun::testing::case_record<RoadCheck, review_footage>("RoadCheck"),
    kestrun::testing::case_record<RoadCheckAt, review_footage>("RoadCheckAt"),
    kestrun::testing::case_record<ReviewClip, review_footage>("ReviewClip"),
};

constexpr const char* kReviewCases = "libs/footage/tests/cases/review_reading.jsonl";

KESTRUN_CASE_FILE_TESTS(ReviewReading, ReviewSheetText, ReviewSheetTree, kReviewCases, kReviewRecords);

// ---------------------------------------------------------------- checklist

const std::string kReviewRecipeSha(64, 'a');

// A route that passes every check.
ReviewInputs passing() {
  // The tests start from this route and spoil one or two fields, so each value here has to keep
  // its checklist line at ok. A field that slips to a warning or a failure would also upset the
  // tests that count failures.
  ReviewInputs in;
  in.picture_height = 2160;
  in.recipe.footage.parts = {{"GX010001.MP4", std::string(64, 'c')}};
  in.recipe.keep = {{0, 100}};
  in.recipe.road = {{0, 0, 3}};
  in.recipe.name = "Col du Test";
  in.recipe.thumbnail = 12;
  in.recipe_sha256 = kReviewRecipeSha;
  // The heavy key is computed from the recipe as it stands here, so whatever it covers must be
  // filled in before this point. The footage hash of 64 c's is the same one the recipe's part
  // carries.
  BakeSettings settings = BakeSettings::default_settings();
  BakeState bake = BakeState::create({std::string(64, 'c')}, heavy_key(in.recipe, settings), settings, 0,
                                     {1, 1, 1, 1, 1, 1, 1}, nullptr, 9);
  // All stages have to be finished, because a stage that failed turns the package line into
  // "processing stopped before it was done".
  for (BakeStage stage : bake_stages()) bake.finish_stage(stage, 1);
  LightReport light;
  // The package counts as made from this recipe while this hash equals in.recipe_sha256. Both are
  // 64 a's here, and the package test breaks the match by changing the recipe's side to b's.
  light.inputs.recipe_sha256 = kReviewRecipeSha;
  // Read from bake while it still holds its value: the move into in.bake further down has to stay
  // after this line.
  light.inputs.heavy_key = bake.heavy_key;
  light.distance_m = 1000;
  // Reads as 1.5 points typical, within limits, 3.0 points at worst, found at 1200 m, and no
  // stretches over 4 points. These numbers come back in the reasons that the gradient test
  // expects.
  light.gradient_check = GradientCompared{"survey", 1.5, true, 3.0, 1200, {}};
  in.bake = std::move(bake);
  in.light = std::move(light);
  // An empty list means the stops were looked for and none was found. Leaving it as nullopt would
  // still pass, but with the reason that nobody has looked for them.
  in.stops = std::vector<TimeRange>{};
  return in;
}

// Uses the enum's value as the index into the checklist, which holds as long as the lines come in
// enum order; the first test below pins that order. at() throws if the list is too short, where []
// would read past its end.
SectionCheckLine line_of(const ReviewInputs& in, ReviewCheck check) {
  return review_checklist(in).at(static_cast<std::size_t>(check));
}

struct Expect {
  CheckVerdict verdict;
  std::string reason;
};

void expect_line(const ReviewInputs& in, ReviewCheck check, const Expect& e, const std::string& what) {
  SectionCheckLine l = line_of(in, check);
  EXPECT_EQ(l.verdict, e.verdict) << what;
  EXPECT_EQ(l.reason, e.reason) << what;
}

// Ties each line's position to its ReviewCheck value and to the editor section it belongs to. A
// nullopt entry is a line that no section of the editor takes up.
TEST(ReviewChecklist, SevenLinesInOrderWithTheirSections) {
  auto lines = review_checklist(passing());
  // Has to be an ASSERT: the loop indexes sections, which has seven entries, by the number of
  // lines, so an eighth line would read past the array.
  ASSERT_EQ(lines.size(), 7u);
  const std::optional<EditorSection> sections[] = {std::nullopt,
                                                   EditorSection::start_finish,
                                                   EditorSection::height_profile,
                                                   EditorSection::lane,
                                                   std::nullopt,
                                                   EditorSection::summary,
                                                   EditorSection::summary};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].check, static_cast<ReviewCheck>(i));
    EXPECT_EQ(lines[i].section, sections[i]) << i;
    EXPECT_EQ(lines[i].verdict, CheckVerdict::ok) << lines[i].reason;
  }
  EXPECT_TRUE(all_done(lines));
}

TEST(ReviewChecklist, FootagePicture) {
  struct Case {
    std::optional<std::uint32_t> height;
    Expect e;
  };
  // The heights sit on both sides of the two limits: up to 1439 fails, 1440 to 2159 warns, and
  // 2160 passes. A height that could not be measured is a failure and is not passed over.
  const Case cases[] = {
      {1080, {CheckVerdict::failure, "1080 lines high: at least 1440 are needed"}},
      {1439, {CheckVerdict::failure, "1439 lines high: at least 1440 are needed"}},
      {1440, {CheckVerdict::warning, "1440 lines high: 2160 (4K) would be sharper"}},
      {2159, {CheckVerdict::warning, "2159 lines high: 2160 (4K) would be sharper"}},
      {2160, {CheckVerdict::ok, "2160 lines high"}},
      {std::nullopt,
       {CheckVerdict::failure, "the footage file is not on this machine, so its picture cannot be measured"}},
  };
  for (const Case& c : cases) {
    ReviewInputs in = passing();
    in.picture_height = c.height;
    // The value_or(0) just labels the case without a height in a failure message; the input itself
    // stays nullopt.
    expect_line(in, ReviewCheck::footage, c.e, std::to_string(c.height.value_or(0)));
  }
}

// What counts is the part of a stop that lies in kept footage, added up over the kept ranges, and
// it must be over 10 s to fail. A stop from 95 to 115 s with footage kept to 100 keeps 5 s and
// passes. One from 5 to 20 s over the ranges 0 to 10 and 14 to 30 keeps 5 + 6 = 11 s and fails.
TEST(ReviewChecklist, StopsKeptOverTenSeconds) {
  const std::vector<TimeRange> one_range{{0, 100}};
  struct Case {
    std::vector<TimeRange> keep;
    std::optional<std::vector<TimeRange>> stops;
    Expect e;
  };
  // The limit is tested on the unrounded time and the text is rounded afterwards, so 20 to 30.4 s
  // fails while its reason says 10 s, and 20 to 30 s passes. Halves round up: a stop from 62.5 to
  // 80 s reads as 1:03 and 18 s, while one from 62.6 keeps 17.4 s and reads as 17 s. In the last
  // case two stops keep 20 s, and the earlier one is named.
  const Case cases[] = {
      {one_range, std::nullopt,
       {CheckVerdict::ok, "the footage's stops have not been looked for: no stops to check"}},
      {one_range, std::vector<TimeRange>{}, {CheckVerdict::ok, "no stop over 10 s is kept"}},
      {one_range, std::vector<TimeRange>{{62.6, 80}},
       {CheckVerdict::failure, "the stop at 1:03 keeps 17 s standing still: trim it to 10 s or less"}},
      {one_range, std::vector<TimeRange>{{62.5, 80}},
       {CheckVerdict::failure, "the stop at 1:03 keeps 18 s standing still: trim it to 10 s or less"}},
      {one_range, std::vector<TimeRange>{{20, 30.4}},
       {CheckVerdict::failure, "the stop at 0:20 keeps 10 s standing still: trim it to 10 s or less"}},
      {one_range, std::vector<TimeRange>{{20, 30}}, {CheckVerdict::ok, "no stop over 10 s is kept"}},
      {one_range, std::vector<TimeRange>{{95, 115}}, {CheckVerdict::ok, "no stop over 10 s is kept"}},
      {{{0, 10}, {14, 30}}, std::vector<TimeRange>{{5, 20}},
       {CheckVerdict::failure, "the stop at 0:05 keeps 11 s standing still: trim it to 10 s or less"}},
      {one_range, std::vector<TimeRange>{{1, 3}, {40, 60}, {70, 90}},
       {CheckVerdict::failure, "the stop at 0:40 keeps 20 s standing still: trim it to 10 s or less"}},
  };
  for (const Case& c : cases) {
    ReviewInputs in = passing();
    in.recipe.keep = c.keep;
    in.stops = c.stops;
    expect_line(in, ReviewCheck::trims, c.e, c.e.reason);
  }
}

TEST(ReviewChecklist, GradientAgainstTheSurvey) {
  ReviewInputs in = passing();
  expect_line(in, ReviewCheck::gradient,
              {CheckVerdict::ok,
               "the heights agree with the terrain survey: 1.5 points typical, 3.0 at worst over 100 m"},
              "within");
  // One stretch over 4 points is enough to fail the line, although the within flag is still true
  // and the worst value is still 3.0. The reason names the worst place, 1200 m, and not the bounds
  // of the stretch.
  std::get<GradientCompared>(*in.light->gradient_check).over_4_pts = {{1100, 1300}};
  expect_line(in, ReviewCheck::gradient,
              {CheckVerdict::failure,
               "the heights disagree with the terrain survey: 1.5 points typical, 3.0 over 100 m at 1200 m"},
              "typical within, one place over 4 points");
  in.light.reset();
  expect_line(in, ReviewCheck::gradient,
              {CheckVerdict::failure, "not processed yet: the gradient is measured while it is processed"},
              "no light report");
}

// Without a comparison the line rests on the steep bands of the ridden profile. A band is
// explained by a bridge that meets it or by a height in it that was edited; a band with neither
// fails the line.
TEST(ReviewChecklist, SteepBandsWithoutASurvey) {
  const std::string ok_reason =
      "the heights were not checked against a terrain survey, and no unexplained gradient over 20%";
  const std::string unexplained =
      "the heights were not checked against a terrain survey, and a gradient of 21.3% from 450 m to 520 m that "
      "nothing explains: over 20% needs a bridge or a profile edit";
  // Of the three points, just the one at 480 m lies inside the steep band from 450 to 520 m. Raw
  // and edited heights are equal, so nothing here explains the band, and the profiles below vary
  // this one.
  HeightProfile flat;
  flat.distance_m = {400, 480, 600};
  flat.raw_m = {10, 12, 14};
  flat.edited_m = {10, 12, 14};
  flat.ridden.steep = {{450, 520, 21.3}};
  HeightProfile edited = flat;
  edited.edited_m[1] = 11;
  // Changes the height at 600 m, which is past the band's end at 520 m, so the edit does not
  // explain the band.
  HeightProfile edited_outside = flat;
  edited_outside.edited_m[2] = 15;
  // NaN is unequal to itself, so a point that is NaN in both lists counts as edited and explains
  // the band.
  HeightProfile nan = flat;
  nan.raw_m[1] = std::nan("");
  nan.edited_m[1] = std::nan("");
  // Starts from the profile whose edit does explain the band, then cuts the raw list to one entry.
  // The edited point at index 1 has no raw height left to compare with, so the band is unexplained
  // again.
  HeightProfile short_list = edited;
  short_list.raw_m.resize(1);
  HeightProfile no_points;
  no_points.ridden.steep = flat.ridden.steep;
  HeightProfile no_bands = flat;
  no_bands.ridden.steep.clear();

  struct Case {
    const char* what;
    std::optional<HeightProfile> profile;
    std::vector<MetreSpan> bridges;
    Expect e;
  };
  // A bridge need not cover the band: 460 to 470 m is enough, and so is one that starts exactly at
  // its end, 520 m. One that starts at 521 m misses it. A missing profile is a failure of its own,
  // with a different reason from an unexplained band.
  const Case cases[] = {
      {"no profile", std::nullopt, {}, {CheckVerdict::failure, "the route has no height profile: process the route again"}},
      {"nothing explains it", flat, {}, {CheckVerdict::failure, unexplained}},
      {"a bridge over it", flat, {{460, 470}}, {CheckVerdict::ok, ok_reason}},
      {"a bridge touching its end", flat, {{520, 600}}, {CheckVerdict::ok, ok_reason}},
      {"a bridge elsewhere", flat, {{521, 600}}, {CheckVerdict::failure, unexplained}},
      {"an edited height in it", edited, {}, {CheckVerdict::ok, ok_reason}},
      {"an edited height outside it", edited_outside, {}, {CheckVerdict::failure, unexplained}},
      {"NaN heights differ", nan, {}, {CheckVerdict::ok, ok_reason}},
      {"only the points all lists have", short_list, {}, {CheckVerdict::failure, unexplained}},
      {"no points, no bridges", no_points, {}, {CheckVerdict::failure, unexplained}},
      {"no steep band", no_bands, {}, {CheckVerdict::ok, ok_reason}},
  };
  for (const Case& c : cases) {
    // Runs each case twice, with no gradient check at all and with one that was skipped, because
    // both must give the same line.
    for (std::optional<GradientCheck> check : {std::optional<GradientCheck>{},
                                               std::optional<GradientCheck>{GradientSkipped{"no survey"}}}) {
      ReviewInputs in = passing();
      in.light->gradient_check = check;
      in.light->profile = c.profile;
      in.light->bridges_m = c.bridges;
      expect_line(in, ReviewCheck::gradient, c.e, c.what);
    }
  }
}

TEST(ReviewChecklist, LanePackageNameThumbnail) {
  ReviewInputs in = passing();
  in.recipe.keep_side = KeepSide::left;
  expect_line(in, ReviewCheck::lane, {CheckVerdict::failure, "keep-left is not ridden yet: riders keep right"}, "left");
  // Keep-left is looked at before the lane, so clearing the road as well leaves the reason
  // unchanged. The missing lane shows once the side is back to right.
  in.recipe.road.clear();
  expect_line(in, ReviewCheck::lane, {CheckVerdict::failure, "keep-left is not ridden yet: riders keep right"},
              "left before the lane");
  in.recipe.keep_side = KeepSide::right;
  expect_line(in, ReviewCheck::lane, {CheckVerdict::failure, "no lane is set"}, "no lane");
  expect_line(passing(), ReviewCheck::lane, {CheckVerdict::ok, "set over the whole kept footage"}, "lane");

  expect_line(passing(), ReviewCheck::package, {CheckVerdict::ok, "made from this recipe"}, "fresh");
  in = passing();
  in.recipe_sha256 = std::string(64, 'b');
  expect_line(in, ReviewCheck::package,
              {CheckVerdict::failure, "the recipe changed after the package was made: Update to make it again"},
              "edited");
  // The recipe hash is still the changed one from above, so this also shows that a failed stage
  // takes precedence over a changed recipe.
  in.bake->fail_stage(BakeStage::light, "no report", 2);
  expect_line(in, ReviewCheck::package,
              {CheckVerdict::failure, "processing stopped before it was done: process the route again"}, "failed");
  // The light report is still in place: without a bake state the line says that there is no
  // package, whatever the report holds.
  in.bake.reset();
  expect_line(in, ReviewCheck::package, {CheckVerdict::failure, "not processed yet: there is no package"}, "none");

  struct Name {
    const char* name;
    Expect e;
  };
  // Trimming takes Unicode spaces off the ends too: the ideographic space in front, and the tab
  // and no-break space behind. The no-break space inside the name stays. The literals are split
  // after the escapes because C and d are hex digits and would be read as part of the \x escape
  // before them.
  const Name names[] = {
      {" A ", {CheckVerdict::ok, "\"A\""}},
      {"  ", {CheckVerdict::failure, "the route has no name"}},
      {"", {CheckVerdict::failure, "the route has no name"}},
      {"\xE3\x80\x80" "Col\xC2\xA0" "du\t\xC2\xA0", {CheckVerdict::ok, "\"Col\xC2\xA0" "du\""}},
  };
  for (const Name& n : names) {
    in = passing();
    in.recipe.name = n.name;
    expect_line(in, ReviewCheck::name, n.e, n.name);
  }

  struct Thumb {
    std::optional<double> at;
    Expect e;
  };
  // Seconds are rounded before they are split into minutes, so 59.5 becomes 60 and reads 1:00, not
  // 0:60. Minutes run on past the hour: 3725 s is 62 × 60 + 5 and reads 62:05.
  const Thumb thumbs[] = {
      {0.4, {CheckVerdict::ok, "the frame at 0:00"}},
      {59.5, {CheckVerdict::ok, "the frame at 1:00"}},
      {3725, {CheckVerdict::ok, "the frame at 62:05"}},
      {std::nullopt, {CheckVerdict::failure, "no thumbnail: pick a frame at the playhead"}},
  };
  for (const Thumb& t : thumbs) {
    in = passing();
    in.recipe.thumbnail = t.at;
    expect_line(in, ReviewCheck::thumbnail, t.e, t.e.reason);
  }
}

TEST(ReviewChecklist, AllDoneCountsOnlyFailures) {
  ReviewInputs in = passing();
  in.picture_height = 1440;
  auto lines = review_checklist(in);
  EXPECT_TRUE(all_done(lines)) << "a warning does not count";
  in.recipe.thumbnail.reset();
  EXPECT_FALSE(all_done(review_checklist(in)));
  // A list without lines has no failure in it, so it counts as done.
  EXPECT_TRUE(all_done({}));
}

TEST(SectionStates, NineSectionsFromTheLinesThePackageAndTheTrack) {
  using enum SectionStateKind;
  ReviewInputs in = passing();
  in.picture_height = 1440;         // footage warning: no section
  in.stops = std::vector<TimeRange>{{10, 40}};  // trims failure: start_finish
  in.recipe.name = " ";             // name failure: summary
  auto lines = review_checklist(in);
  // The section count of 3 shows up as the number on segments, and the missing track verdict turns
  // track_report into a warning. While the package is updating, the last field is true for the
  // sections up to track_report and false for props and summary. The summary's number counts the
  // failures of the whole checklist, here the stop of 30 s and the blank name, and leaves out the
  // footage warning.
  auto states = section_states(lines, package_status_kind::Updating{0.5}, 3, std::nullopt);
  const std::vector<SectionState> expected{
      {EditorSection::start_finish, failure, std::nullopt, true},
      {EditorSection::segments, ok, 3u, true},
      {EditorSection::lane, ok, std::nullopt, true},
      {EditorSection::lighting, ok, std::nullopt, true},
      {EditorSection::rider_visibility, ok, std::nullopt, true},
      {EditorSection::height_profile, ok, std::nullopt, true},
      {EditorSection::track_report, warning, std::nullopt, true},
      {EditorSection::props, later, std::nullopt, false},
      {EditorSection::summary, failure, 2u, false},
  };
  EXPECT_EQ(states, expected);

  in = passing();
  // The within flag alone fails the line here, as the list of stretches over 4 points is empty.
  // That failure reaches height_profile as its state and the summary as a count of 1.
  in.light->gradient_check = GradientCompared{"survey", 5, false, 7, 300, {}};
  states = section_states(review_checklist(in), package_status_kind::Ready{}, 0, CheckVerdict::ok);
  EXPECT_EQ(states[5], (SectionState{EditorSection::height_profile, failure, std::nullopt, false}));
  EXPECT_EQ(states[6], (SectionState{EditorSection::track_report, ok, std::nullopt, false}));
  EXPECT_EQ(states[8], (SectionState{EditorSection::summary, failure, 1u, false}));

  // A stale package leaves the summary's flag false, as a ready one does. The track report takes
  // the verdict passed in, and its warning does not reach the summary, which stays ok without a
  // number.
  states = section_states(review_checklist(passing()), package_status_kind::Stale{}, 0, CheckVerdict::warning);
  EXPECT_EQ(states[6].state, warning);
  EXPECT_EQ(states[8], (SectionState{EditorSection::summary, ok, std::nullopt, false}));
}

}  // namespace
}  // namespace kestrun::footage
