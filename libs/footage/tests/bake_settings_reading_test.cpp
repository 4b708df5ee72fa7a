// The bake settings' records read by both routes: a bake state's text and
// a settings document's tree. The cases are in cases/bake_settings.jsonl.
#include <gtest/gtest.h>

#include "kestrun/footage/bake_settings.hpp"
#include "kestrun/testing/record_cases.hpp"

namespace kestrun::footage {
namespace {

using kestrun::testing::CaseLine;
using kestrun::testing::CaseRecord;
using kestrun::testing::Route;
constexpr auto footage = wire::Profile::footage;

constexpr CaseRecord kRecords[] = {
    testing::case_record<BakeSettings, footage>("BakeSettings"),
    testing::case_record<ReconstructSettings, footage>("ReconstructSettings"),
    testing::case_record<FuseSection, footage>("Fuse"),
    testing::case_record<LayersSettings, footage>("LayersSettings"),
    testing::case_record<EncodeSettings, footage>("EncodeSettings"),
    testing::case_record<Rung, footage>("Rung"),
    testing::case_record<PrivacySettings, footage>("PrivacySettings"),
    testing::case_record<ScoreFloors, footage>("ScoreFloors"),
    testing::case_record<LargestBox, footage>("LargestBox"),
    testing::case_record<MaskSettings, footage>("MaskSettings"),
};

constexpr const char* kCases = "libs/footage/tests/cases/bake_settings.jsonl";

class BakeSettingsText : public ::testing::TestWithParam<CaseLine> {};
class BakeSettingsTree : public ::testing::TestWithParam<CaseLine> {};

TEST_P(BakeSettingsText, ReadsAsTheCaseSays) {
  const CaseLine& c = GetParam();
  EXPECT_EQ(testing::run_case(c, Route::text, kRecords), c.expect) << c.where << ": " << c.input;
}
TEST_P(BakeSettingsTree, ReadsAsTheCaseSays) {
  const CaseLine& c = GetParam();
  EXPECT_EQ(testing::run_case(c, Route::tree, kRecords), c.expect) << c.where << ": " << c.input;
}

INSTANTIATE_TEST_SUITE_P(BakeSettingsReading, BakeSettingsText,
                         ::testing::ValuesIn(testing::load_cases(kCases, Route::text)), testing::case_name);
INSTANTIATE_TEST_SUITE_P(BakeSettingsReading, BakeSettingsTree,
                         ::testing::ValuesIn(testing::load_cases(kCases, Route::tree)), testing::case_name);

}  // namespace
}  // namespace kestrun::footage
