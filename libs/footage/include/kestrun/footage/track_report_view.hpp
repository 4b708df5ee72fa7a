// The track report as the route editor shows it: how the camera was placed
// on the footage, what carried it along the route and how drawn riders fit
// the road. Written compact, only; the lens, scale, statistics, road check
// and review clip are the records the light stage's reports read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage/review.hpp"
#include "kestrun/footage/track_report.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::footage {

// Reshapes the solved report into what the route editor shows. Stretches and gaps, which the
// report places in seconds, are placed in metres here, nested values are lifted a level, and
// report records that already fit are held unchanged. TrackReportView is the root and owns the
// other views by value. The json descriptions serve writing alone, so no field is marked defaulted
// or missing_absent. These types convert nothing themselves: the code that builds a view must set
// each value, because a member left alone goes out as its default, such as 0 or false.
struct StretchView {
  double from_m = 0;
  double to_m = 0;
  std::vector<std::string> sources;
  bool gap = false;
  friend bool operator==(const StretchView&, const StretchView&) = default;
  using S = StretchView;
  static constexpr auto json = wire::record("StretchView",                 //
                                            wire::field("from_m", &S::from_m),  //
                                            wire::field("to_m", &S::to_m),      //
                                            wire::field("sources", &S::sources),  //
                                            wire::field("gap", &S::gap));
};

struct GapView {
  double from_m = 0;
  double to_m = 0;
  // Needs a field of its own because the place is given in metres: a duration can't be worked out
  // from from_m and to_m, which could even be equal if the camera stood still.
  double seconds = 0;
  std::string why;
  double draw_range_m = 0;
  friend bool operator==(const GapView&, const GapView&) = default;
  using S = GapView;
  static constexpr auto json = wire::record("GapView",                     //
                                            wire::field("from_m", &S::from_m),  //
                                            wire::field("to_m", &S::to_m),      //
                                            wire::field("seconds", &S::seconds),  //
                                            wire::field("why", &S::why),          //
                                            wire::field("draw_range_m", &S::draw_range_m));
};

struct DisagreementView {
  // Plain here although ReportDisagreement makes its ends optional, and the view has no fields for
  // its seconds. A disagreement known only by time must be placed in metres before it can be
  // shown; an end left unset would read as 0, which looks like a real place.
  double from_m = 0;
  double to_m = 0;
  // Stays optional so that an unknown figure is not shown as 0, which would read as no
  // disagreement at all.
  std::optional<double> worst_m;
  std::vector<std::string> sources;
  std::string won;
  std::string why;
  friend bool operator==(const DisagreementView&, const DisagreementView&) = default;
  using S = DisagreementView;
  static constexpr auto json = wire::record("DisagreementView",             //
                                            wire::field("from_m", &S::from_m),  //
                                            wire::field("to_m", &S::to_m),      //
                                            wire::field("worst_m", &S::worst_m),  //
                                            wire::field("sources", &S::sources),  //
                                            wire::field("won", &S::won),          //
                                            wire::field("why", &S::why));
};

struct MountView {
  std::optional<double> measured_m;
  std::optional<std::uint32_t> observations;
  // SolvedMount has no such key, so this can't be filled from the track report. None keeps a
  // missing override apart from an override of 0.
  std::optional<double> override_m;
  // The one height that is not optional, since measured_m and override_m may both be none. The
  // type does not choose between them, so the builder must set the result here or 0 is written.
  double used_m = 0;
  std::optional<double> tilt_deg;
  std::optional<double> pan_deg;
  std::optional<double> roll_deg;
  friend bool operator==(const MountView&, const MountView&) = default;
  using S = MountView;
  static constexpr auto json = wire::record("MountView",                        //
                                            wire::field("measured_m", &S::measured_m),  //
                                            wire::field("observations", &S::observations),
                                            wire::field("override_m", &S::override_m),  //
                                            wire::field("used_m", &S::used_m),          //
                                            wire::field("tilt_deg", &S::tilt_deg),      //
                                            wire::field("pan_deg", &S::pan_deg),        //
                                            wire::field("roll_deg", &S::roll_deg));
};

struct SectionView {
  std::uint32_t index = 0;
  // Sections keep the report's seconds, while stretches, gaps and disagreements in this view use
  // metres, so the two can't be compared without mapping time to distance.
  double from_s = 0;
  double to_s = 0;
  SectionScale scale;
  // Lifted out of SectionReprojection: a section whose reprojection_px has a median of 0.8 becomes
  // 0.8 here, and one without a median becomes none. The unit moves into the name because the
  // outer key that carried it is gone.
  std::optional<double> reprojection_median_px;
  friend bool operator==(const SectionView&, const SectionView&) = default;
  using S = SectionView;
  static constexpr auto json = wire::record("SectionView",                 //
                                            wire::field("index", &S::index),    //
                                            wire::field("from_s", &S::from_s),  //
                                            wire::field("to_s", &S::to_s),      //
                                            wire::field("scale", &S::scale),    //
                                            wire::field("reprojection_median_px", &S::reprojection_median_px));
};

// Gives map and survey one fixed shape, where Scores keeps them as raw values. It starts as not
// used, with no residual and no reason, and nothing forces the three to agree.
struct FitView {
  bool used = false;
  std::optional<double> residual_median_m;
  std::optional<std::string> why;
  friend bool operator==(const FitView&, const FitView&) = default;
  using S = FitView;
  static constexpr auto json = wire::record("FitView",               //
                                            wire::field("used", &S::used),  //
                                            wire::field("residual_median_m", &S::residual_median_m),
                                            wire::field("why", &S::why));
};

struct ScoresView {
  Reprojection reprojection_px;
  double reconstructed_share = 0;
  // The two halves of GpsResidual, brought up a level. The flat form can't tell a report without
  // gps_residual_m from one whose residual has neither half: both leave these two fields none.
  std::optional<Stats> gps_horizontal_m;
  std::optional<Stats> gps_vertical_m;
  FitView map;
  FitView survey;
  friend bool operator==(const ScoresView&, const ScoresView&) = default;
  using S = ScoresView;
  static constexpr auto json = wire::record("ScoresView",  //
                                            wire::field("reprojection_px", &S::reprojection_px),
                                            wire::field("reconstructed_share", &S::reconstructed_share),
                                            wire::field("gps_horizontal_m", &S::gps_horizontal_m),
                                            wire::field("gps_vertical_m", &S::gps_vertical_m),
                                            wire::field("map", &S::map),  //
                                            wire::field("survey", &S::survey));
};

struct StageTimingView {
  BakeStage stage = BakeStage::plan;
  double took_s = 0;
  // Stored beside took_s and not derived from it here; this record holds no footage length, so a
  // reader can't work out one from the other.
  double per_footage_hour_s = 0;
  std::vector<std::string> on;
  bool reused = false;
  friend bool operator==(const StageTimingView&, const StageTimingView&) = default;
  using S = StageTimingView;
  static constexpr auto json = wire::record("StageTimingView",             //
                                            wire::field("stage", &S::stage),    //
                                            wire::field("took_s", &S::took_s),  //
                                            wire::field("per_footage_hour_s", &S::per_footage_hour_s),
                                            wire::field("on", &S::on),  //
                                            wire::field("reused", &S::reused));
};

struct FrameView {
  std::string file;
  double t_s = 0;
  double distance_m = 0;
  FrameWhy why = FrameWhy::spread;
  std::optional<double> worst_m;
  // Starts at on_the_road, so a frame whose verdict was never set looks just like one that was
  // judged so. Set it explicitly for each frame.
  RoadVerdict verdict = RoadVerdict::on_the_road;
  friend bool operator==(const FrameView&, const FrameView&) = default;
  using S = FrameView;
  static constexpr auto json = wire::record("FrameView",                       //
                                            wire::field("file", &S::file),         //
                                            wire::field("t_s", &S::t_s),           //
                                            wire::field("distance_m", &S::distance_m),  //
                                            wire::field("why", &S::why),           //
                                            wire::field("worst_m", &S::worst_m),   //
                                            wire::field("verdict", &S::verdict));
};

struct ReviewView {
  std::vector<FrameView> frames;
  std::string sheet;
  // Part of any review that is present. Leaving out a review happens one level up, at
  // TrackReportView::review, which drops frames, sheet and clip together.
  ReviewClip clip;
  friend bool operator==(const ReviewView&, const ReviewView&) = default;
  static constexpr auto json = wire::record("ReviewView",                          //
                                            wire::field("frames", &ReviewView::frames),  //
                                            wire::field("sheet", &ReviewView::sheet),    //
                                            wire::field("clip", &ReviewView::clip));
};

// The "report" of the track-report reply.
struct TrackReportView {
  // The root carries TrackReport without its version and with Unknowns spread out into lens,
  // mount, time offset, gyro bias and sections. The members road_check, review, stages and state
  // match no key of that report, so the builder needs other sources for them.
  std::vector<StretchView> stretches;
  std::vector<GapView> gaps;
  std::vector<DisagreementView> disagreements;
  LensNumbers lens;
  // SolvedLens is split in two here: its numbers go to lens and its reason to this field.
  std::optional<std::string> lens_why;
  MountView mount;
  std::optional<double> time_offset_s;
  // Room for one triple, where Unknowns has a list of them. Given (0.1, 0, 0) and (0.3, 0, 0), the
  // builder must choose or combine before setting this; an empty list has no triple to give.
  std::optional<std::array<double, 3>> gyro_bias_deg_s;
  std::vector<SectionView> sections;
  ScoresView scores;
  std::optional<RoadCheck> road_check;
  std::optional<ReviewView> review;
  std::vector<StageTimingView> stages;
  // Starts at ok, so a state that was never set can't be told from a real ok; the builder has to
  // set it whenever something else holds.
  SectionStateKind state = SectionStateKind::ok;
  friend bool operator==(const TrackReportView&, const TrackReportView&) = default;
  using S = TrackReportView;
  // A member without a field here still takes part in the comparison but does not reach the
  // editor, so add both together.
  static constexpr auto json = wire::record("TrackReportView",                 //
                                            wire::field("stretches", &S::stretches),  //
                                            wire::field("gaps", &S::gaps),            //
                                            wire::field("disagreements", &S::disagreements),
                                            wire::field("lens", &S::lens),            //
                                            wire::field("lens_why", &S::lens_why),    //
                                            wire::field("mount", &S::mount),          //
                                            wire::field("time_offset_s", &S::time_offset_s),
                                            wire::field("gyro_bias_deg_s", &S::gyro_bias_deg_s),
                                            wire::field("sections", &S::sections),  //
                                            wire::field("scores", &S::scores),      //
                                            wire::field("road_check", &S::road_check),
                                            wire::field("review", &S::review),  //
                                            wire::field("stages", &S::stages),  //
                                            wire::field("state", &S::state));
};

}  // namespace kestrun::footage
