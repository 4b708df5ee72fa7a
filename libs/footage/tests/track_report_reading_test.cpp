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
constexpr auto footage = wire::Profile::footage;

std::string loaded(std::string_view json) {
  auto value = wire::parse_value(json);
  if (!value) return value.error().text();
  auto got = TrackReport::from_json(*value);
  return got ? wire::to_json_text(*got) : got.error().text();
}

constexpr CaseRecord kRecords[] = {
    {"TrackReport::from_json", &loaded, &loaded},
    testing::case_record<ReportStretch, footage>("ReportStretch"),
    testing::case_record<ReportGap, footage>("ReportGap"),
    testing::case_record<ReportDisagreement, footage>("ReportDisagreement"),
    testing::case_record<LensNumbers, footage>("LensNumbers"),
    testing::case_record<SolvedLens, footage>("SolvedLens"),
    testing::case_record<SolvedMount, footage>("SolvedMount"),
    testing::case_record<SolvedSection, footage>("SolvedSection"),
    testing::case_record<Unknowns, footage>("Unknowns"),
    testing::case_record<Scores, footage>("Scores"),
    testing::case_record<GpsResidual, footage>("GpsResidual"),
    testing::case_record<Reprojection, footage>("Reprojection"),
};

constexpr const char* kCases = "libs/footage/tests/cases/track_report_reading.jsonl";

KESTRUN_CASE_FILE_TESTS(TrackReportReading, TrackReportText, TrackReportTree, kCases, kRecords);

TEST(TrackReport, LeavesTheValueItReadsAsItWas) {
  for (const char* json : {R"({"version": 1, "stretches": [{"from_s": 0, "to_s": 1, "sources": [], "x": 1}]})",
                           R"({"version": 3, "scores": [1, 2]})"}) {
    auto value = wire::parse_value(json);
    ASSERT_TRUE(value.has_value());
    const wire::Value before = *value;
    (void)TrackReport::from_json(*value);
    EXPECT_EQ(*value, before) << json;
  }
}

}  // namespace
}  // namespace kestrun::footage
