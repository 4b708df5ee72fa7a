// What still needs the route maker's attention before a filmed route is
// sent off: the review sheet the bake's review step writes
// (`<name>.review/review.json`), the seven checks of the review checklist,
// and the state of each section of the route editor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage/check_verdict.hpp"
#include "kestrun/footage/error.hpp"
#include "kestrun/footage/light_report.hpp"
#include "kestrun/footage/package.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::footage {

// ---------------------------------------------------------------- review sheet

enum class FrameWhy : std::uint8_t { spread, gap, disagreement };
// The words stand in enumerator order, so gap, the second enumerator, pairs with the second word.
// An enumerator added or moved needs the same change here, or a sheet would be written and read
// with the wrong reason.
constexpr auto json_words(FrameWhy) { return wire::words("FrameWhy", "spread", "gap", "disagreement"); }

// The first two values judge where riders stand. The last two say that there was nothing to judge,
// so code that looks for bad frames must not take everything other than on_the_road for
// off_the_road.
enum class RoadVerdict : std::uint8_t { on_the_road, off_the_road, no_rider_in_view, no_layers };
constexpr auto json_words(RoadVerdict) {
  return wire::words("RoadVerdict", "on_the_road", "off_the_road", "no_rider_in_view", "no_layers");
}

// A position relative to the camera in metres, ahead and across. Equality compares the doubles
// exactly, so two positions that differ only by rounding are unequal.
struct ReviewRider {
  double ahead_m = 0;
  double across_m = 0;
  friend bool operator==(const ReviewRider&, const ReviewRider&) = default;
  // The quoted keys are the file format and the member pointers only bind them. A member can be
  // renamed freely, but a changed key makes sheets already written unreadable, since deny_unknown
  // refuses the old one.
  static constexpr auto json = wire::record("ReviewRider",                             //
                                            wire::field("ahead_m", &ReviewRider::ahead_m),  //
                                            wire::field("across_m", &ReviewRider::across_m))
                                   .deny_unknown();
};

// One rider as found in one frame. The record does not tie its fields together: drawn and shown
// are separate flags, and a reader has to test off_m and wheel_px before using either.
struct FrameRider {
  double ahead_m = 0;
  bool drawn = false;
  bool shown = false;
  // None means that there is no measurement, which differs from 0, an offset of exactly nothing.
  // Code that sums or compares offsets must skip the absent ones and not count them as 0.
  std::optional<double> off_m;
  std::uint32_t points = 0;
  // Both pixel coordinates or neither: the optional wraps the whole pair, so half a position
  // cannot be held.
  std::optional<std::array<double, 2>> wheel_px;
  friend bool operator==(const FrameRider&, const FrameRider&) = default;
  using S = FrameRider;
  // off_m and wheel_px carry no omit flag, so an absent one is written as null and its key stays
  // in the sheet, unlike the optional figures of RoadCheckAt.
  static constexpr auto json = wire::record("FrameRider",                     //
                                            wire::field("ahead_m", &S::ahead_m),  //
                                            wire::field("drawn", &S::drawn),      //
                                            wire::field("shown", &S::shown),      //
                                            wire::field("off_m", &S::off_m),      //
                                            wire::field("points", &S::points),    //
                                            wire::field("wheel_px", &S::wheel_px))
                                   .deny_unknown();
};

struct ReviewFrame {
  std::string file;
  double t_s = 0;
  double distance_m = 0;
  FrameWhy why = FrameWhy::spread;
  // Optional because 0 is a usable frame number and so cannot stand for "none".
  std::optional<std::uint64_t> layer_frame;
  // Each entry carries its own ahead_m, so a frame's riders can be told apart by distance without
  // relying on their place in the list.
  std::vector<FrameRider> riders;
  std::optional<double> worst_m;
  // A newly made record already says on_the_road, and its reason is already spread. Code that
  // fills in a frame has to set both, or an unjudged frame reads as a good one.
  RoadVerdict verdict = RoadVerdict::on_the_road;
  friend bool operator==(const ReviewFrame&, const ReviewFrame&) = default;
  using S = ReviewFrame;
  static constexpr auto json = wire::record("ReviewFrame",                          //
                                            wire::field("file", &S::file),            //
                                            wire::field("t_s", &S::t_s),              //
                                            wire::field("distance_m", &S::distance_m),  //
                                            wire::field("why", &S::why),              //
                                            wire::field("layer_frame", &S::layer_frame),
                                            wire::field("riders", &S::riders),    //
                                            wire::field("worst_m", &S::worst_m),  //
                                            wire::field("verdict", &S::verdict))
                                   .deny_unknown();
};

// The figures for one distance ahead, gathered over `frames` frames. The three optionals are
// independent in the type, so the presence of median_m does not prove that worst_at_s is there.
struct RoadCheckAt {
  double ahead_m = 0;
  std::uint32_t frames = 0;
  std::optional<double> median_m;
  std::optional<double> worst_m;
  std::optional<double> worst_at_s;
  friend bool operator==(const RoadCheckAt&, const RoadCheckAt&) = default;
  using S = RoadCheckAt;
  // The three optional figures are left out when absent, and a sheet without their keys still
  // reads. The distance and the frame count are plain fields and are always written, even when 0.
  static constexpr auto json = wire::record("RoadCheckAt",                    //
                                            wire::field("ahead_m", &S::ahead_m),  //
                                            wire::field("frames", &S::frames),    //
                                            wire::field("median_m", &S::median_m, wire::omit_absent,
                                                        wire::missing_absent),
                                            wire::field("worst_m", &S::worst_m, wire::omit_absent, wire::missing_absent),
                                            wire::field("worst_at_s", &S::worst_at_s, wire::omit_absent,
                                                        wire::missing_absent))
                                   .deny_unknown();
};

// Whether drawn riders stay on the road.
struct RoadCheck {
  // Metres, as are the offsets it is held against. The distance from which it grows is kept in the
  // sheet too, so a reader can tell which limits the verdicts were made with.
  double tolerance_m = 0;
  double tolerance_grows_from_m = 0;
  std::vector<RoadCheckAt> by_distance;
  // The whole check's count, separate from the count in each by_distance entry. With 60 frames and
  // 3 off_frames, 5 percent are off the road; frames can be 0, so test it before dividing.
  std::uint32_t frames = 0;
  std::uint32_t off_frames = 0;
  friend bool operator==(const RoadCheck&, const RoadCheck&) = default;
  using S = RoadCheck;
  static constexpr auto json = wire::record("RoadCheck",                            //
                                            wire::field("tolerance_m", &S::tolerance_m),  //
                                            wire::field("tolerance_grows_from_m", &S::tolerance_grows_from_m),
                                            wire::field("by_distance", &S::by_distance),
                                            wire::field("frames", &S::frames),
                                            wire::field("off_frames", &S::off_frames))
                                   .deny_unknown();
};

// A stretch in seconds with the file that shows it: from_s 12 and to_s 20 make a clip of 8 s.
// Nothing in the record enforces that order.
struct ReviewClip {
  std::string file;
  double from_s = 0;
  double to_s = 0;
  // Free text, unlike ReviewFrame::why, which takes one of three fixed words.
  std::string why;
  friend bool operator==(const ReviewClip&, const ReviewClip&) = default;
  static constexpr auto json = wire::record("ReviewClip",                              //
                                            wire::field("file", &ReviewClip::file),      //
                                            wire::field("from_s", &ReviewClip::from_s),  //
                                            wire::field("to_s", &ReviewClip::to_s),      //
                                            wire::field("why", &ReviewClip::why))
                                   .deny_unknown();
};

struct ReviewSheet {
  // The sheet's own format number, independent of Recipe::current_version. A change to any record
  // nested in the sheet changes the sheet's format too, because those tables refuse unknown keys.
  static constexpr std::uint32_t current_version = 1;

  std::uint32_t version = current_version;
  // What the sheet was made from, kept as found.
  wire::Value inputs;
  std::vector<ReviewRider> riders;
  std::vector<ReviewFrame> frames;
  RoadCheck road_check;
  std::string sheet;
  ReviewClip clip;
  friend bool operator==(const ReviewSheet&, const ReviewSheet&) = default;
  using S = ReviewSheet;
  // The nested records are written through their own tables, so a key added to FrameRider, for
  // instance, belongs in that record's table and not here.
  static constexpr auto json = wire::record("ReviewSheet",                      //
                                            wire::field("version", &S::version),  //
                                            wire::field("inputs", &S::inputs),    //
                                            wire::field("riders", &S::riders),    //
                                            wire::field("frames", &S::frames),    //
                                            wire::field("road_check", &S::road_check),
                                            wire::field("sheet", &S::sheet),  //
                                            wire::field("clip", &S::clip))
                                   .deny_unknown();

  // The text parsed (a complaint with its position), a `version` other
  // than the integer 1 refused, then the shape (no position).
  static expected<ReviewSheet, FootageError> from_json(std::string_view text);
};

// ---------------------------------------------------------------- checklist

enum class ReviewCheck : std::uint8_t { footage, trims, gradient, lane, package, name, thumbnail };
constexpr auto json_words(ReviewCheck) {
  return wire::words("ReviewCheck", "footage", "trims", "gradient", "lane", "package", "name", "thumbnail");
}


// The sections of the route editor.
enum class EditorSection : std::uint8_t {
  start_finish,
  segments,
  lane,
  lighting,
  rider_visibility,
  height_profile,
  track_report,
  props,
  summary,
};
// Nine words for nine sections, in the order section_states also answers in: lane is the third
// word and the state at index 2. A new section needs its enumerator, its word and its state
// together.
constexpr auto json_words(EditorSection) {
  return wire::words("EditorSection", "start_finish", "segments", "lane", "lighting", "rider_visibility",
                     "height_profile", "track_report", "props", "summary");
}

// A section's state is its own scale, not a CheckVerdict: it adds later, so code that maps one to
// the other has to handle that value separately.
enum class SectionStateKind : std::uint8_t { ok, warning, failure, later };
constexpr auto json_words(SectionStateKind) {
  return wire::words("SectionStateKind", "ok", "warning", "failure", "later");
}

// What the checklist looks at. `picture_height` and `stops` are known only
// when the footage was read on this machine.
struct ReviewInputs {
  // None means the footage was not read on this machine, so the height is unknown. It must not be
  // replaced by 0, which would compare as lower than least_picture_height.
  std::optional<std::uint32_t> picture_height;
  Recipe recipe;
  // Held beside the recipe, and nothing in this struct recomputes it. Whoever changes the recipe
  // here must set the digest again, or the two no longer describe the same text.
  std::string recipe_sha256;
  std::optional<BakeState> bake;
  std::optional<LightReport> light;
  // Absent and empty differ: absent means that the stops are unknown, an empty list that the
  // footage was read and has none.
  std::optional<std::vector<TimeRange>> stops;
};

// One checklist line. all_done looks at the verdicts of these lines, and section_states takes the
// same list, so both should be given the lines of one review_checklist call.
struct SectionCheckLine {
  ReviewCheck check = ReviewCheck::footage;
  CheckVerdict verdict = CheckVerdict::ok;
  std::string reason;
  // Where in the editor the route maker can act on it.
  std::optional<EditorSection> section;
  friend bool operator==(const SectionCheckLine&, const SectionCheckLine&) = default;
  using S = SectionCheckLine;
  // A line without a section is written with section as null. Unlike the sheet's records, this
  // table does not call deny_unknown.
  static constexpr auto json = wire::record("SectionCheckLine",               //
                                            wire::field("check", &S::check),      //
                                            wire::field("verdict", &S::verdict),  //
                                            wire::field("reason", &S::reason),    //
                                            wire::field("section", &S::section));
};

struct SectionState {
  EditorSection section = EditorSection::start_finish;
  SectionStateKind state = SectionStateKind::ok;
  // Left out of the reply when there is none, whereas a count of 0 is written as 0, so the two
  // stay distinct for the editor.
  std::optional<std::uint64_t> count;
  // Independent of state: a section can be ok and updating at once, so this flag must be read
  // beside the state and not instead of it.
  bool updating = false;
  friend bool operator==(const SectionState&, const SectionState&) = default;
  using S = SectionState;
  static constexpr auto json = wire::record("SectionState",                   //
                                            wire::field("section", &S::section),  //
                                            wire::field("state", &S::state),      //
                                            wire::field("count", &S::count, wire::omit_absent),
                                            wire::field("updating", &S::updating));
};

// The least picture height, the 4K height, the longest stop kept (s) and
// the steepest gradient that needs no explanation (%).
inline constexpr std::uint32_t least_picture_height = 1440;
// In pixels, like ReviewInputs::picture_height, and one and a half times the least height: 1440 ×
// 1.5 = 2160.
inline constexpr std::uint32_t picture_height_4k = 2160;
// In seconds as a double, the unit of TimeRange, so a stop from 30 to 42.5 s lasts 12.5 s and
// exceeds it without any conversion.
inline constexpr double longest_stop_kept_s = 10;
// In percent, not as a fraction: 20 means a rise of 20 m over 100 m. A gradient held as 0.2 has to
// be multiplied by 100 before it is compared.
inline constexpr double steepest_unexplained_pct = 20;

// Seven lines, in ReviewCheck order.
std::vector<SectionCheckLine> review_checklist(const ReviewInputs& inputs);
// No line fails (warnings do not count).
bool all_done(const std::vector<SectionCheckLine>& lines);
// Nine states, in EditorSection order. `track` is the track report
// section's verdict, absent without a readable track report.
std::vector<SectionState> section_states(const std::vector<SectionCheckLine>& lines, const PackageStatus& package,
                                         std::uint64_t segment_count, std::optional<CheckVerdict> track);

}  // namespace kestrun::footage
