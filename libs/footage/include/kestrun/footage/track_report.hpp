// The track report: how well the light stage solved the camera's path
// through the footage. The light report carries it unread under
// `track_report`; it is read from that value only when asked for. Every
// record is lenient: keys it does not declare are passed over.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/error.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::footage {

// A key that is "none when absent or null" is a plain optional: its list
// form must still hold the value. One marked missing_absent may also be
// left off the end of a list form.

struct ReportStretch {
  // Holds the decoded result of the light stage's solve as plain value types, each paired with a
  // json description that ties its members to keys. The way in is from_json, which takes the light
  // report's untouched value, checks the version and then reads the shape, filling the nested
  // records up to TrackReport. That root keeps what happened along the footage as stretches, gaps
  // and disagreements, what was solved as Unknowns and how well it fits as Scores. A type must be
  // complete before another can hold it by value, so the small records come first and the root
  // last.
  double from_s = 0;
  double to_s = 0;
  std::vector<std::string> sources;
  // The one key in these records marked defaulted: a report that leaves it out still reads, and
  // the stretch then counts as no gap.
  bool gap = false;
  // Compares member by member and exactly: doubles that differ in their last bit make two records
  // unequal, and a NaN makes a record unequal even to itself. The other defaulted comparisons on
  // records with doubles behave the same way.
  friend bool operator==(const ReportStretch&, const ReportStretch&) = default;
  using S = ReportStretch;
  // The members have to be declared above this line, because the initializer of a static member
  // sees only what the class has declared so far. Field order is also the order of values in the
  // list form, so moving a field changes which value a list puts where. A new member needs a field
  // here too, or it is compared but never read.
  static constexpr auto json = wire::record("ReportStretch",                //
                                            wire::field("from_s", &S::from_s),  //
                                            wire::field("to_s", &S::to_s),      //
                                            wire::field("sources", &S::sources),
                                            wire::field("gap", &S::gap, wire::defaulted));
};

struct ReportGap {
  double from_s = 0;
  double to_s = 0;
  std::string why;
  double draw_range_m = 0;
  friend bool operator==(const ReportGap&, const ReportGap&) = default;
  using S = ReportGap;
  static constexpr auto json = wire::record("ReportGap",                    //
                                            wire::field("from_s", &S::from_s),  //
                                            wire::field("to_s", &S::to_s),      //
                                            wire::field("why", &S::why),        //
                                            wire::field("draw_range_m", &S::draw_range_m));
};

// The range can be given in seconds, in metres, in both or in neither, as the four ends are
// separate optionals. Nothing ties a start to its end, so code that uses a range must test both:
// from_s of 12 with no to_s is a value this type can hold.
struct ReportDisagreement {
  std::optional<double> from_s;
  std::optional<double> to_s;
  std::optional<double> from_m;
  std::optional<double> to_m;
  std::optional<double> worst_m;
  std::vector<std::string> sources;
  std::string won;
  std::string why;
  friend bool operator==(const ReportDisagreement&, const ReportDisagreement&) = default;
  using S = ReportDisagreement;
  // The five optional keys stand before three required ones. An object may leave out any of the
  // five, but a list can only be cut short at its end, so it must still hold all eight values:
  // null, null, 40, 55.5, null and then sources, won and why gives only the range from 40 to 55.5
  // m.
  static constexpr auto json = wire::record("ReportDisagreement",                    //
                                            wire::field("from_s", &S::from_s, wire::missing_absent),  //
                                            wire::field("to_s", &S::to_s, wire::missing_absent),      //
                                            wire::field("from_m", &S::from_m, wire::missing_absent),  //
                                            wire::field("to_m", &S::to_m, wire::missing_absent),      //
                                            wire::field("worst_m", &S::worst_m, wire::missing_absent),
                                            wire::field("sources", &S::sources),  //
                                            wire::field("won", &S::won),          //
                                            wire::field("why", &S::why));
};

// The route editor's view holds this same type, so a key renamed here changes both what is read
// from the light stage and what is written to the editor. The zeros are the state of a record not
// yet filled; on reading, all eight keys are required.
struct LensNumbers {
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  double fx = 0;
  double fy = 0;
  double cx = 0;
  double cy = 0;
  double k1 = 0;
  double k2 = 0;
  friend bool operator==(const LensNumbers&, const LensNumbers&) = default;
  using S = LensNumbers;
  static constexpr auto json = wire::record("LensNumbers",                      //
                                            wire::field("width_px", &S::width_px),  //
                                            wire::field("height_px", &S::height_px),
                                            wire::field("fx", &S::fx),  //
                                            wire::field("fy", &S::fy),  //
                                            wire::field("cx", &S::cx),  //
                                            wire::field("cy", &S::cy),  //
                                            wire::field("k1", &S::k1),  //
                                            wire::field("k2", &S::k2));
};

struct SolvedLens {
  LensNumbers lens;
  // Not marked missing_absent, so an object may leave the key out while a list must hold a second
  // value after the lens, null when there is no reason to give.
  std::optional<std::string> why;
  friend bool operator==(const SolvedLens&, const SolvedLens&) = default;
  static constexpr auto json = wire::record("SolvedLens",                        //
                                            wire::field("lens", &SolvedLens::lens),  //
                                            wire::field("why", &SolvedLens::why));
};

struct SolvedMount {
  double height_m = 0;
  std::string source;
  // Kept apart from height_m, which is required: none says that nothing was measured, which a 0
  // could not say.
  std::optional<double> measured_m;
  std::optional<std::uint32_t> observations;
  std::optional<double> tilt_deg;
  std::optional<double> pan_deg;
  std::optional<double> roll_deg;
  friend bool operator==(const SolvedMount&, const SolvedMount&) = default;
  using S = SolvedMount;
  // The five optional keys stand last and are marked, so a list may stop early: a height and a
  // source alone make a full record, and a third value adds measured_m. A required key placed
  // after them would end that, since a list would then have to reach it.
  static constexpr auto json = wire::record("SolvedMount",                      //
                                            wire::field("height_m", &S::height_m),  //
                                            wire::field("source", &S::source),      //
                                            wire::field("measured_m", &S::measured_m, wire::missing_absent),
                                            wire::field("observations", &S::observations, wire::missing_absent),
                                            wire::field("tilt_deg", &S::tilt_deg, wire::missing_absent),
                                            wire::field("pan_deg", &S::pan_deg, wire::missing_absent),
                                            wire::field("roll_deg", &S::roll_deg, wire::missing_absent));
};

struct SectionScale {
  double from = 0;
  double to = 0;
  // Stored as read and not worked out from the two values before it, so nothing here keeps the
  // three in step.
  double drift = 0;
  friend bool operator==(const SectionScale&, const SectionScale&) = default;
  static constexpr auto json = wire::record("SectionScale",                        //
                                            wire::field("from", &SectionScale::from),  //
                                            wire::field("to", &SectionScale::to),      //
                                            wire::field("drift", &SectionScale::drift));
};

// An object around a single optional, so absence has two levels: the object is required by
// SolvedSection, while its median may be absent or null.
struct SectionReprojection {
  std::optional<double> median;
  friend bool operator==(const SectionReprojection&, const SectionReprojection&) = default;
  static constexpr auto json =
      wire::record("SectionReprojection", wire::field("median", &SectionReprojection::median));
};

struct SolvedSection {
  // Comes from the report and not from the place in Unknowns::sections, so the type does not
  // promise that the two agree.
  std::uint32_t index = 0;
  double from_s = 0;
  double to_s = 0;
  SectionScale scale;
  SectionReprojection reprojection_px;
  friend bool operator==(const SolvedSection&, const SolvedSection&) = default;
  using S = SolvedSection;
  static constexpr auto json = wire::record("SolvedSection",                //
                                            wire::field("index", &S::index),    //
                                            wire::field("from_s", &S::from_s),  //
                                            wire::field("to_s", &S::to_s),      //
                                            wire::field("scale", &S::scale),    //
                                            wire::field("reprojection_px", &S::reprojection_px));
};

struct Unknowns {
  SolvedLens lens;
  SolvedMount mount;
  // None means no offset was given, while 0 is a given offset; test for a value before using it.
  std::optional<double> time_offset_s;
  // None, an empty list and a filled list are three different states. The type fixes three numbers
  // to an entry but not how many entries there are.
  std::optional<std::vector<std::array<double, 3>>> gyro_bias_deg_s;
  std::vector<SolvedSection> sections;
  friend bool operator==(const Unknowns&, const Unknowns&) = default;
  using S = Unknowns;
  static constexpr auto json = wire::record("Unknowns",                    //
                                            wire::field("lens", &S::lens),   //
                                            wire::field("mount", &S::mount),  //
                                            wire::field("time_offset_s", &S::time_offset_s),
                                            wire::field("gyro_bias_deg_s", &S::gyro_bias_deg_s),
                                            wire::field("sections", &S::sections));
};

// The three figures come together or not at all, so where they may be unknown the optional goes
// around the whole record, as in GpsResidual. Reprojection differs: there each figure may be none
// by itself.
struct Stats {
  double median = 0;
  double p95 = 0;
  double max = 0;
  friend bool operator==(const Stats&, const Stats&) = default;
  static constexpr auto json = wire::record("Stats",                         //
                                            wire::field("median", &Stats::median),  //
                                            wire::field("p95", &Stats::p95),        //
                                            wire::field("max", &Stats::max));
};

struct Reprojection {
  std::optional<double> median;
  std::optional<double> p95;
  friend bool operator==(const Reprojection&, const Reprojection&) = default;
  static constexpr auto json = wire::record("Reprojection",                            //
                                            wire::field("median", &Reprojection::median),  //
                                            wire::field("p95", &Reprojection::p95));
};

// Absence has two layers here as well: Scores::gps_residual_m may be none, and a residual that is
// present may lack either direction. Test the outer optional before the inner ones.
struct GpsResidual {
  std::optional<Stats> horizontal;
  std::optional<Stats> vertical;
  friend bool operator==(const GpsResidual&, const GpsResidual&) = default;
  static constexpr auto json = wire::record("GpsResidual",                                //
                                            wire::field("horizontal", &GpsResidual::horizontal),  //
                                            wire::field("vertical", &GpsResidual::vertical));
};

struct Scores {
  Reprojection reprojection_px;
  double reconstructed_share = 0;
  std::optional<GpsResidual> gps_residual_m;
  // Kept as found; null is none.
  std::optional<wire::Value> map;
  // Raw JSON like map, so its inner shape is not checked when the report is read, and code that
  // wants a figure from it must check for itself. Both are marked and stand last, so a list may
  // end after its first three values.
  std::optional<wire::Value> survey;
  friend bool operator==(const Scores&, const Scores&) = default;
  using S = Scores;
  static constexpr auto json = wire::record("Scores",  //
                                            wire::field("reprojection_px", &S::reprojection_px),
                                            wire::field("reconstructed_share", &S::reconstructed_share),
                                            wire::field("gps_residual_m", &S::gps_residual_m),
                                            wire::field("map", &S::map, wire::missing_absent),
                                            wire::field("survey", &S::survey, wire::missing_absent));
};

struct TrackReport {
  static constexpr std::uint32_t current_version = 1;

  // A report built in code starts at the current version. The record below treats this as an
  // ordinary number, so the comparison with 1 belongs to from_json, and reading through the record
  // alone would skip it.
  std::uint32_t version = current_version;
  std::vector<ReportStretch> stretches;
  std::vector<ReportGap> gaps;
  std::vector<ReportDisagreement> disagreements;
  Unknowns unknowns;
  Scores scores;
  friend bool operator==(const TrackReport&, const TrackReport&) = default;
  using S = TrackReport;
  // None of the six is optional or defaulted: a report without gaps says so with an empty list,
  // not by leaving the key out.
  static constexpr auto json = wire::record("TrackReport",                      //
                                            wire::field("version", &S::version),  //
                                            wire::field("stretches", &S::stretches),
                                            wire::field("gaps", &S::gaps),
                                            wire::field("disagreements", &S::disagreements),
                                            wire::field("unknowns", &S::unknowns),
                                            wire::field("scores", &S::scores));

  // The light report's `track_report` value, left as it is: a `version`
  // other than the integer 1 refused first, then the shape.
  static expected<TrackReport, FootageError> from_json(const wire::Value& value);
};

}  // namespace kestrun::footage
