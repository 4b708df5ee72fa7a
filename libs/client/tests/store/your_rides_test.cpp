// The rides room's replies and the finished ride, written as the page
// reads them.
#include "kestrun/client/store/your_rides.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::client {
namespace {

// Both heart rates are left unset, which is what makes them null in kNoMonitorTotals. That text is
// the written form of exactly these values and is spliced into larger replies below, so the two
// must be changed together.
RideSummaryView no_monitor_totals() {
  RideSummaryView t;
  t.duration_s = 1800;
  t.distance_m = 15000.0;
  t.elevation_gain_m = 120.5;
  t.average_power_w = 180;
  t.max_power_w = 410;
  t.average_cadence_rpm = 86;
  t.normalised_power_w = 192;
  return t;
}

// Doubles keep a decimal point even when whole, as in 15000.0, while integers have none. Comparing
// text and not parsed values lets the tests catch a change of number type or key order.
constexpr const char* kNoMonitorTotals =
    R"({"duration_s":1800,"distance_m":15000.0,"elevation_gain_m":120.5,"average_power_w":180,"max_power_w":410,)"
    R"("average_cadence_rpm":86,"normalised_power_w":192,"average_heart_rate_bpm":null,"max_heart_rate_bpm":null})";

TEST(RideSummaryView, WithoutAMonitorTheHeartRatesAreNull) {
  EXPECT_EQ(wire::to_json_text(no_monitor_totals()), kNoMonitorTotals);
  RideSummaryView with = no_monitor_totals();
  // Resetting the normalised power while setting both heart rates shows that each optional field
  // is null on its own account. The key stays in the text either way.
  with.normalised_power_w.reset();
  with.average_heart_rate_bpm = 141;
  with.max_heart_rate_bpm = 255;
  EXPECT_EQ(wire::to_json_text(with),
            R"({"duration_s":1800,"distance_m":15000.0,"elevation_gain_m":120.5,"average_power_w":180,)"
            R"("max_power_w":410,"average_cadence_rpm":86,"normalised_power_w":null,"average_heart_rate_bpm":141,)"
            R"("max_heart_rate_bpm":255})");
}

TEST(RideSample, WritesItsEightKeys) {
  // The values are given by position, so reordering the fields of the struct would move them to
  // other keys. They are all different, which makes such a swap show up in the text.
  RideSample s{61, 250, 90, 8.25, 503.5, 12000.0, -2.5, std::nullopt};
  EXPECT_EQ(wire::to_json_text(s),
            R"({"t_s":61,"power_w":250,"cadence_rpm":90,"speed_ms":8.25,"distance_m":503.5,)"
            R"("route_distance_m":12000.0,"elevation_m":-2.5,"heart_rate_bpm":null})");
  s.heart_rate_bpm = 150;
  // JSON has no NaN, so the speed is written as null, just like a missing heart rate. A reader
  // cannot tell the two reasons apart from the text.
  s.speed_ms = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(wire::to_json_text(s),
            R"({"t_s":61,"power_w":250,"cadence_rpm":90,"speed_ms":null,"distance_m":503.5,)"
            R"("route_distance_m":12000.0,"elevation_m":-2.5,"heart_rate_bpm":150})");
}

TEST(RideBlock, TheFrontEndFormKeepsTheStoresWidths) {
  // Another positional list: the two false and true values at the end are skipped and resting, and
  // the nullopt is the average power.
  RideBlock b{0, 0, 300, 290, 250, std::nullopt, 150, 200, 60, false, true};
  EXPECT_EQ(wire::to_json_text(b),
            R"({"block_index":0,"started_t_s":0,"extent_s":300,"pedalled_s":290,"in_target_s":250,)"
            R"("average_power_w":null,"target_from_w":150,"target_to_w":200,"intensity_pct":60,"skipped":false,)"
            R"("resting":true})");
  // What the directory form could not hold is written as stored.
  b.block_index = 5'000'000'000;
  // Together with the block index above, these values need wide signed fields: 5,000,000,000 does
  // not fit in 32 bits, 70000 does not fit in 16, and -1 needs a sign. A narrower type anywhere on
  // the way would change the digits.
  b.target_to_w = -1;
  b.average_power_w = 70000;
  const std::string text = wire::to_json_text(b);
  EXPECT_NE(text.find(R"("block_index":5000000000,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("average_power_w":70000,"target_from_w":150,"target_to_w":-1,)"), std::string::npos)
      << text;
}

TEST(PowerBestView, FlattensTheStoresReport) {
  struct Case {
    PowerBestReport report;
    const char* text;
  };
  // A report lists duration, best, earlier record and outcome, and a best lists duration, start
  // and power. So PowerBest{5, 12, 900} gives start_t_s 12 and power_w 900. A missing best makes
  // both of those null, while the duration still comes from the report. In the last case 380 W
  // only equals the record of 380 W and goes with under_record.
  const Case cases[] = {
      // A ride under an hour has no 60-minute best.
      {{3600, std::nullopt, 240, PowerBestOutcome::no_best},
       R"({"duration_s":3600,"power_w":null,"start_t_s":null,"record_before_w":240,"outcome":"no_best"})"},
      {{3600, std::nullopt, std::nullopt, PowerBestOutcome::no_best},
       R"({"duration_s":3600,"power_w":null,"start_t_s":null,"record_before_w":null,"outcome":"no_best"})"},
      {{5, PowerBest{5, 12, 900}, 850, PowerBestOutcome::new_record},
       R"({"duration_s":5,"power_w":900,"start_t_s":12,"record_before_w":850,"outcome":"new_record"})"},
      {{30, PowerBest{30, 0, 400}, std::nullopt, PowerBestOutcome::first_record},
       R"({"duration_s":30,"power_w":400,"start_t_s":0,"record_before_w":null,"outcome":"first_record"})"},
      {{60, PowerBest{60, 7, 380}, 380, PowerBestOutcome::under_record},
       R"({"duration_s":60,"power_w":380,"start_t_s":7,"record_before_w":380,"outcome":"under_record"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::to_json_text(power_best_view(c.report)), c.text);
  // The list form must keep the number and the order of the reports. The element compared is the
  // third, a report that holds a best, so the match does not rest on nulls.
  std::vector<PowerBestReport> reports;
  for (const auto& c : cases) reports.push_back(c.report);
  EXPECT_EQ(power_best_views(reports).size(), reports.size());
  EXPECT_EQ(power_best_views(reports)[2], power_best_view(reports[2]));
}

// Absent optional values are null, but the power trace is an empty list, so a reader can loop over
// it without a null check.
constexpr const char* kUnfinishedRow =
    R"({"id":7,"uid":"u-7","on_this_machine":true,"name":"Lunch","started_at_unix_s":1700000000,"finished":false,)"
    R"("summary":null,"workout_name":null,"workout_ftp_w":null,"ftp_test_protocol":null,"ftp_test_ftp_w":null,)"
    R"("ftp_test_effort_w":null,"ftp_test_effort_s":null,"ftp_test_invalid":null,"ftp_offer":null,"power_trace":[]})";

// Leaves finished, the summary and the test fields at their defaults, so tests that need a
// complete row start from this one and fill in the rest.
RideRow unfinished_row() {
  RideRow row;
  row.id = 7;
  row.uid = "u-7";
  row.on_this_machine = true;
  row.name = "Lunch";
  row.started_at_unix_s = 1700000000;
  return row;
}

TEST(RideRow, ARideNeverFinishedHasNoSummary) {
  EXPECT_EQ(wire::to_json_text(unfinished_row()), kUnfinishedRow);
  // Takes the same row to a finished FTP test. The workout fields and ftp_test_invalid stay unset,
  // to show that a test result does not need them.
  RideRow test = unfinished_row();
  test.finished = true;
  test.summary = no_monitor_totals();
  test.ftp_test_protocol = "ramp";
  test.ftp_test_ftp_w = 263;
  test.ftp_test_effort_w = 350;
  test.ftp_test_effort_s = 60;
  test.ftp_offer = "used";
  test.power_trace = {120, 250};
  // The first piece is wrapped in std::string because kNoMonitorTotals is a plain pointer, and two
  // character pointers cannot be joined with +.
  EXPECT_EQ(wire::to_json_text(test),
            std::string(R"({"id":7,"uid":"u-7","on_this_machine":true,"name":"Lunch","started_at_unix_s":1700000000,)"
                        R"("finished":true,"summary":)") +
                kNoMonitorTotals +
                R"(,"workout_name":null,"workout_ftp_w":null,"ftp_test_protocol":"ramp","ftp_test_ftp_w":263,)"
                R"("ftp_test_effort_w":350,"ftp_test_effort_s":60,"ftp_test_invalid":null,"ftp_offer":"used",)"
                R"("power_trace":[120,250]})");
}

TEST(FinishedRide, ARideThatWasNoTestWritesNullForIt) {
  FinishedRide ride;
  ride.ride_id = 3;
  ride.summary = no_monitor_totals();
  ride.samples.push_back(RideSample{0, 100, 80, 5.0, 0.0, 0.0, 10.0, std::nullopt});
  ride.power_bests.push_back(power_best_view({3600, std::nullopt, std::nullopt, PowerBestOutcome::no_best}));
  // The quotes in the name check that text inside a nested record is escaped.
  ride.segment_times.push_back(SegmentTimeView{"s-1", "Col \"A\"", 93'500});
  EXPECT_EQ(wire::to_json_text(ride),
            std::string(R"({"ride_id":3,"summary":)") + kNoMonitorTotals +
                R"(,"samples":[{"t_s":0,"power_w":100,"cadence_rpm":80,"speed_ms":5.0,"distance_m":0.0,)"
                R"("route_distance_m":0.0,"elevation_m":10.0,"heart_rate_bpm":null}],"blocks":[],"ftp_test":null,)"
                R"("power_bests":[{"duration_s":3600,"power_w":null,"start_t_s":null,"record_before_w":null,)"
                R"("outcome":"no_best"}],"segment_times":[{"segment":"s-1","name":"Col \"A\"","elapsed_ms":93500}]})");

  // The lists are emptied so that the expected fragment can run from ftp_test straight into an
  // empty power_bests, which also pins the order of the two keys.
  ride.samples.clear();
  ride.power_bests.clear();
  ride.segment_times.clear();
  // The outcome becomes one flat object: its kind and protocol say which form it has, and the
  // reason is written by name and not as a number.
  ride.ftp_test = workout::ftp_test_outcome(workout::RampInvalid{workout::RampInvalidReason::ran_out});
  const std::string text = wire::to_json_text(ride);
  EXPECT_NE(text.find(R"("ftp_test":{"kind":"invalid","protocol":"ramp","reason":"ran_out"},"power_bests":[])"),
            std::string::npos)
      << text;
}

TEST(RideReport, APlanIsAGenericValueAndItsSourceGoesWithIt) {
  RideReport report;
  // The default report shows that an absent plan is null, unlike the samples, blocks and power
  // bests, which are empty lists.
  report.row = unfinished_row();
  EXPECT_EQ(wire::to_json_text(report), std::string(R"({"row":)") + kUnfinishedRow +
                                            R"(,"samples":[],"blocks":[],"plan":null,"plan_source":null,)"
                                            R"("power_bests":[]})");
  workout::WorkoutBlockView block;
  block.kind = workout::BlockViewKind::power;
  block.duration_s = 60;
  block.from_permille = 500;
  block.to_permille = 500;
  block.zone = workout::ZoneName::recovery;
  // Once the plan is a generic value its keys come out in alphabetical order, from cadence_cue to
  // zone, and no longer in the order of the record's fields. The unset cue, distance and set
  // position are kept as null. A text comparison with a directly written block would therefore not
  // have to match.
  report.plan = wire::to_value(std::vector<workout::WorkoutBlockView>{block});
  report.plan_source = PlanSource::library;
  const std::string text = wire::to_json_text(report);
  EXPECT_NE(text.find(R"("plan":[{"cadence_cue":null,"distance_m":null,"duration_s":60,"from_permille":500,)"
                      R"("kind":"power","set_position":null,"to_permille":500,"zone":"recovery"}],)"
                      R"("plan_source":"library",)"),
            std::string::npos)
      << text;
}

TEST(YourRidesList, ImportAndDeleteReplies) {
  YourRidesList list;
  // A list with one local ride but directory_loaded still false is a valid reply, so rides on this
  // machine can be shown before the directory's are there.
  list.rides.push_back(unfinished_row());
  EXPECT_EQ(wire::to_json_text(list),
            std::string(R"({"rides":[)") + kUnfinishedRow + R"(],"directory_loaded":false,"outdoor_uids":[]})");
  list.rides.clear();
  // The opposite case: with the directory loaded, the outdoor uids are written although the ride
  // list itself is empty.
  list.directory_loaded = true;
  list.outdoor_uids = {"u-1", "u-2"};
  EXPECT_EQ(wire::to_json_text(list), R"({"rides":[],"directory_loaded":true,"outdoor_uids":["u-1","u-2"]})");
  EXPECT_EQ(wire::to_json_text(ImportedRide{"u-9", false}), R"({"uid":"u-9","created":false})");
  EXPECT_EQ(wire::to_json_text(DeleteOutcome{true}), R"({"directory_pending":true})");
}

}  // namespace
}  // namespace kestrun::client
