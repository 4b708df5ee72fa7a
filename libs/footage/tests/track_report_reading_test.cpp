// The track report read from the light report's kept value, with its
// version looked at first, and its inner records from a tree. The cases are
// in cases/track_report_reading.jsonl.
#include <gtest/gtest.h>

#include "kestrun/footage/track_report.hpp"
#include "kestrun/testing/record_cases.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::footage {
namespace {

using kestrun::testing::CaseRecord;
constexpr auto track_report_reading_footage = wire::Profile::footage;

// The report is read from a parsed value, not from text, so there are two places to fail: the JSON
// itself and the reading of the report. Both end as the error's text, so a case can expect either
// one in the same way as a written report.
std::string track_report_reading_loaded(std::string_view json) {
  auto value = wire::parse_value(json);
  if (!value) return value.error().text();
  auto got = TrackReport::from_json(*value);
  return got ? wire::to_json_text(*got) : got.error().text();
}

// The first row uses the loader above for both function slots, so whole reports go through the
// version check of from_json. The inner records are read on their own through case_record.
constexpr CaseRecord kTrackReportReadingRecords[] = {
    {"TrackReport::from_json", &track_report_reading_loaded, &track_report_reading_loaded},
    kestrun::testing::case_record<ReportStretch, track_report_reading_footage>("ReportStretch"),
    kestrun::testing::case_record<ReportGap, track_report_reading_footage>("ReportGap"),
    kestrun::testing::case_record<ReportDisagreement, track_report_reading_footage>("ReportDisagreement"),
    kestrun::testing::case_record<LensNumbers, track_report_reading_footage>("LensNumbers"),
    kestrun::testing::case_record<SolvedLens, track_report_reading_footage>("SolvedLens"),
    kestrun::testing::case_record<SolvedMount, track_report_reading_footage>("SolvedMount"),
    kestrun::testing::case_record<SolvedSection, track_report_reading_footage>("SolvedSection"),
    kestrun::testing::case_record<Unknowns, track_report_reading_footage>("Unknowns"),
    kestrun::testing::case_record<Scores, track_report_reading_footage>("Scores"),
    kestrun::testing::case_record<GpsResidual, track_report_reading_footage>("GpsResidual"),
    kestrun::testing::case_record<Reprojection, track_report_reading_footage>("Reprojection"),
};

constexpr const char* kTrackReportReadingCases = "libs/footage/tests/cases/track_report_reading.jsonl";

KESTRUN_CASE_FILE_TESTS(TrackReportReading, TrackReportText, TrackReportTree, kTrackReportReadingCases, kTrackReportReadingRecords);

TEST(TrackReport, LeavesTheValueItReadsAsItWas) {
  // Two shapes that a reader might be tempted to tidy in place: a stretch with an extra key under
  // version 1, and scores given as a list under version 3.
  for (const char* json : {R"({"version": 1, "stretches": [{"from_s": 0, "to_s": 1, "sources": [], "x": 1}]})",
                           R"({"version": 3, "scores": [1, 2]})"}) {
    auto value = wire::parse_value(json);
    ASSERT_TRUE(value.has_value());
    // A copy, taken before the call, since comparing with the value itself would prove nothing.
    // The result of the read is thrown away: whether it succeeds does not matter here, just that
    // the input is unchanged.
    const wire::Value before = *value;
    (void)TrackReport::from_json(*value);
    EXPECT_EQ(*value, before) << json;
  }
}

}  // namespace
}  // namespace kestrun::footage
