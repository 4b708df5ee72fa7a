// The page's tests script the core with checked-in payloads; these are the
// same payloads as the core's own writers produce them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kestrun/client/online/garmin.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/online/rider_name.hpp"
#include "kestrun/client/online/social_commands.hpp"
#include "kestrun/client/online/strava.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::client {
namespace {

// Checks that records written by the client equal the JSON payloads the page's own tests use. The
// fixture file is parsed once, on first use, into a function-local static that the tests share. A
// file that does not parse throws inside the initializer, so the test that asked fails and a later
// call tries again. Most checks write a record to text, parse it and compare parsed values, while
// the place of a tag is checked on the text itself.
const wire::Value& fixtures() {
  static const wire::Value all = [] {
    std::ifstream file(kestrun::testing::source_dir() / "web/tests/fixtures/account-payloads.json", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    auto value = wire::parse_value(text.str());
    if (!value) throw std::runtime_error("the page's account fixtures do not read: " + value.error().text());
    return std::move(*value);
  }();
  return all;
}

// Going through text and back puts both sides in the same form, so the spacing of the fixture file
// does not matter. A failed ASSERT leaves only this helper, and the calling test goes on with its
// next fixture.
template <class T>
void expect_fixture(const char* name, const T& record) {
  SCOPED_TRACE(name);
  const wire::Value* expected = fixtures().find(name);
  ASSERT_NE(expected, nullptr) << "no fixture " << name;
  const std::string text = wire::to_json_text(record);
  auto written = wire::parse_value(text);
  ASSERT_TRUE(written.has_value()) << text;
  EXPECT_EQ(*written, *expected) << text;
}

// A tagged record names its variant in its first member.
template <class T>
void expect_tag_first(const T& record, const char* tag) {
  // With a start position of 0, rfind can match only at index 0, so this is a test for the prefix,
  // such as {"state": at the very start.
  EXPECT_EQ(wire::to_json_text(record).rfind(std::string("{\"") + tag + "\":", 0), 0u) << wire::to_json_text(record);
}

TEST(PageFixtures, SignInViews) {
  expect_fixture("signed_in", SignInView(SignedIn{"rider-u1"}));
  expect_fixture("signed_out", SignInView(SignedOut{}));
  expect_tag_first(SignInView(SignedIn{"rider-u1"}), "state");
}

TEST(PageFixtures, AccessViews) {
  const std::vector<RoadChoice> havel{{"r1", "Havel loop"}};
  // The three members are the roads, the saved rider name and the name hint. The three admitted
  // fixtures cover neither name, a saved name, and a hint with no roads.
  expect_fixture("access_admitted", AccessView(AccessView::Admitted{havel, std::nullopt, std::nullopt}));
  expect_fixture("access_admitted_profile",
                 AccessView(AccessView::Admitted{havel, RiderName{"Ann", "Lee", "NZ"}, std::nullopt}));
  expect_fixture("access_admitted_hint", AccessView(AccessView::Admitted{{}, std::nullopt, NameHint{"Zoë", "O'Neill"}}));
  expect_fixture("access_sign_in", AccessView(AccessView::SignIn{}));
  expect_fixture("access_unreachable",
                 AccessView(AccessView::Unreachable{"the directory could not be reached: timed out"}));
  const AccessView refused(AccessView::Refused{"build_too_old", "This version of Dovozudi is too old for the live roads.",
                                               "https://example.invalid/get"});
  expect_fixture("access_refused_too_old", refused);
  expect_tag_first(refused, "state");
}

TEST(PageFixtures, LinkStatuses) {
  expect_fixture("strava_connected", StravaStatus{true, true, "Ann Lee"});
  expect_fixture("strava_connected_nameless", StravaStatus{true, true, std::nullopt});
  // A default-constructed status must mean unavailable and not connected.
  expect_fixture("strava_unavailable", StravaStatus{});
  expect_fixture("garmin_available", GarminStatus{true, false});
  expect_fixture("garmin_connected", GarminStatus{true, true});
}

TEST(PageFixtures, RiderNameSaves) {
  expect_fixture("saved_rider_name", RiderName{"Ann", "Lee", "NZ"});
  // The failures leave the command layer as the rejection's own value.
  for (const char* reason : {"name_invalid", "not_signed_in", "unreachable"}) {
    SCOPED_TRACE(reason);
    // The key is put together from the reason, so "unreachable" looks up save_failure_unreachable.
    // A new reason needs a fixture under that pattern.
    const wire::Value* expected = fixtures().find(std::string("save_failure_") + reason);
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(wire::to_value(SocialRejection{reason}), *expected);
  }
}

}  // namespace
}  // namespace kestrun::client
