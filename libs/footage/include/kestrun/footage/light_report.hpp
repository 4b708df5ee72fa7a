// The light report: what the bake's light stage leaves beside the recipe
// (`<name>.light.json`, a package's `light.json`): the inputs the package
// was made from, the route's length and climb, its height profile, the
// comparison with the terrain survey and the track report kept unread. The
// video tool writes it; this program only reads it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage/error.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::footage {

// The privacy classes the blurs are counted by.
enum class PrivacyClass : std::uint8_t { face, plate };
constexpr auto json_words(PrivacyClass) { return wire::words("PrivacyClass", "face", "plate"); }

// [from, to] in metres along the route.
using MetreSpan = std::array<double, 2>;

// The heights compared with the terrain survey, in points of gradient.
struct GradientCompared {
  std::string against;
  double typical_pts = 0;
  bool typical_within = false;
  double worst_100m_pts = 0;
  double worst_at_m = 0;
  std::vector<MetreSpan> over_4_pts;
  friend bool operator==(const GradientCompared&, const GradientCompared&) = default;
  using S = GradientCompared;
  static constexpr auto json = wire::record("GradientCompared",                 //
                                            wire::field("against", &S::against),  //
                                            wire::field("typical_pts", &S::typical_pts),
                                            wire::field("typical_within", &S::typical_within),
                                            wire::field("worst_100m_pts", &S::worst_100m_pts),
                                            wire::field("worst_at_m", &S::worst_at_m),
                                            wire::field("over_4_pts", &S::over_4_pts))
                                   .deny_unknown();
};

// Why no comparison was made. Read from an object only, other keys passed
// over.
struct GradientSkipped {
  std::string skipped;
  friend bool operator==(const GradientSkipped&, const GradientSkipped&) = default;
  static constexpr auto json =
      wire::record("GradientCheck::Skipped", wire::field("skipped", &GradientSkipped::skipped));
};

// Told apart by content: an exact comparison, else an object with `skipped`.
struct GradientCheck : std::variant<GradientCompared, GradientSkipped> {
  using variant::variant;
  static constexpr auto json = wire::untagged("GradientCheck");
};

// A stretch of footage time without a usable camera track.
struct TrackGap {
  double from_s = 0;
  double to_s = 0;
  std::string why;
  friend bool operator==(const TrackGap&, const TrackGap&) = default;
  static constexpr auto json = wire::record("TrackGap",                            //
                                            wire::field("from_s", &TrackGap::from_s),  //
                                            wire::field("to_s", &TrackGap::to_s),      //
                                            wire::field("why", &TrackGap::why))
                                   .deny_unknown();
};

struct SteepBand {
  double from_m = 0;
  double to_m = 0;
  double worst_pct = 0;
  friend bool operator==(const SteepBand&, const SteepBand&) = default;
  static constexpr auto json = wire::record("SteepBand",                             //
                                            wire::field("from_m", &SteepBand::from_m),  //
                                            wire::field("to_m", &SteepBand::to_m),      //
                                            wire::field("worst_pct", &SteepBand::worst_pct))
                                   .deny_unknown();
};

// The profile as it will be ridden.
struct RiddenProfile {
  std::vector<double> distance_m;
  std::vector<double> elevation_m;
  std::vector<double> gradient_pct;
  std::vector<std::array<double, 2>> gradient_10m;
  std::vector<SteepBand> steep;
  friend bool operator==(const RiddenProfile&, const RiddenProfile&) = default;
  using S = RiddenProfile;
  static constexpr auto json = wire::record("RiddenProfile",                      //
                                            wire::field("distance_m", &S::distance_m),  //
                                            wire::field("elevation_m", &S::elevation_m),
                                            wire::field("gradient_pct", &S::gradient_pct),
                                            wire::field("gradient_10m", &S::gradient_10m),
                                            wire::field("steep", &S::steep))
                                   .deny_unknown();
};

// Parallel lists: entry i of each belongs to point i.
struct HeightProfile {
  std::vector<double> distance_m;
  std::vector<double> raw_m;
  std::vector<double> edited_m;
  std::optional<std::vector<double>> survey_m;
  RiddenProfile ridden;
  friend bool operator==(const HeightProfile&, const HeightProfile&) = default;
  using S = HeightProfile;
  static constexpr auto json = wire::record("HeightProfile",                      //
                                            wire::field("distance_m", &S::distance_m),  //
                                            wire::field("raw_m", &S::raw_m),            //
                                            wire::field("edited_m", &S::edited_m),
                                            wire::field("survey_m", &S::survey_m, wire::omit_absent,
                                                        wire::missing_absent),
                                            wire::field("ridden", &S::ridden))
                                   .deny_unknown();
};

struct LightReport {
  static constexpr std::uint32_t current_version = 4;

  std::uint32_t version = current_version;
  LightInputs inputs;
  double distance_m = 0;
  double ascent_m = 0;
  std::optional<GradientCheck> gradient_check;
  std::vector<MetreSpan> bridges_m;
  std::vector<TrackGap> gaps;
  std::optional<HeightProfile> profile;
  // The camera track's solve report, kept as found; TrackReport reads it.
  wire::Value track_report;
  std::map<PrivacyClass, std::uint32_t> blurs;
  std::map<std::string, std::string> outputs;
  friend bool operator==(const LightReport&, const LightReport&) = default;
  using S = LightReport;
  static constexpr auto json = wire::record("LightReport",                      //
                                            wire::field("version", &S::version),  //
                                            wire::field("inputs", &S::inputs),    //
                                            wire::field("distance_m", &S::distance_m),
                                            wire::field("ascent_m", &S::ascent_m),
                                            wire::field("gradient_check", &S::gradient_check, wire::omit_absent,
                                                        wire::missing_absent),
                                            wire::field("bridges_m", &S::bridges_m),
                                            wire::field("gaps", &S::gaps),
                                            wire::field("profile", &S::profile, wire::omit_absent,
                                                        wire::missing_absent),
                                            wire::field("track_report", &S::track_report),
                                            wire::field("blurs", &S::blurs),
                                            wire::field("outputs", &S::outputs))
                                   .deny_unknown();

  // The text parsed (a complaint with its position), a `version` other than
  // 4 refused before the shape is read, the shape (no position), then the
  // two totals checked.
  static expected<LightReport, FootageError> from_json(std::string_view text);
};

}  // namespace kestrun::footage

namespace kestrun::wire {

// The skipped form has no list form.
template <>
struct Codec<footage::GradientSkipped> : detail::RecordOps<footage::GradientSkipped> {
  template <class Src>
  static bool read(Src& src, footage::GradientSkipped& out) {
    switch (src.peek()) {
      case detail::Tok::object: return read_object(src, out);
      case detail::Tok::error: return false;
      default: return src.invalid_type(detail::struct_expecting(table.name));
    }
  }
};

}  // namespace kestrun::wire
