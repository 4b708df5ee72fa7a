// The light report read as its owner reads it (text parsed, the version
// looked at, then the tree), and its inner records from a tree. The cases
// are in cases/light_report_reading.jsonl.
#include <gtest/gtest.h>

#include "kestrun/footage/light_report.hpp"
#include "kestrun/testing/record_cases.hpp"

namespace kestrun::footage {
namespace {

using kestrun::testing::CaseRecord;
constexpr auto footage = wire::Profile::footage;

std::string loaded(std::string_view json) {
  auto got = LightReport::from_json(json);
  return got ? wire::to_json_text(*got) : got.error().text();
}

constexpr CaseRecord kRecords[] = {
    {"LightReport::from_json", &loaded, &loaded},
    testing::case_record<GradientCheck, footage>("GradientCheck"),
    testing::case_record<TrackGap, footage>("TrackGap"),
    testing::case_record<HeightProfile, footage>("HeightProfile"),
};

constexpr const char* kCases = "libs/footage/tests/cases/light_report_reading.jsonl";

KESTRUN_CASE_FILE_TESTS(LightReportReading, LightReportText, LightReportTree, kCases, kRecords);

}  // namespace
}  // namespace kestrun::footage
