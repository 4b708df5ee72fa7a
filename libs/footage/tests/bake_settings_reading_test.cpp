// The bake settings' records read by both routes: a bake state's text and
// a settings document's tree. The cases are in cases/bake_settings.jsonl.
#include <gtest/gtest.h>

#include "kestrun/footage/bake_settings.hpp"
#include "kestrun/testing/record_cases.hpp"

namespace kestrun::footage {
namespace {

using kestrun::testing::CaseRecord;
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

KESTRUN_CASE_FILE_TESTS(BakeSettingsReading, BakeSettingsText, BakeSettingsTree, kCases, kRecords);

}  // namespace
}  // namespace kestrun::footage
