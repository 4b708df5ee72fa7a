// The light report read as its owner reads it (text parsed, the version
// looked at, then the tree), and its inner records from a tree. The cases
// are in cases/light_report_reading.jsonl.
#include <gtest/gtest.h>

#include "kestrun/footage/light_report.hpp"
#include "kestrun/testing/record_cases.hpp"

namespace kestrun::footage {
namespace {

using kestrun::testing::CaseRecord;
constexpr auto light_report_reading_footage = wire::Profile::footage;

std::string light_report_reading_loaded(std::string_view json) {
  auto got = LightReport::from_json(json);
  return got ? wire::to_json_text(*got) : got.error().text();
}

constexpr CaseRecord kLightReportReadingRecords[] = {
    {"LightReport::from_json", &light_report_reading_loaded, &light_report_reading_loaded},
    testing::case_record<GradientCheck, light_report_reading_footage>("GradientCheck"),
    testing::case_record<TrackGap, light_report_reading_footage>("TrackGap"),
    testing::case_record<HeightProfile, light_report_reading_footage>("HeightProfile"),
};

constexpr const char* kLightReportReadingCases = "libs/footage/tests/cases/light_report_reading.jsonl";

KESTRUN_CASE_FILE_TESTS(LightReportReading, LightReportText, LightReportTree, kLightReportReadingCases, kLightReportReadingRecords);

}  // namespace
}  // namespace kestrun::footage
