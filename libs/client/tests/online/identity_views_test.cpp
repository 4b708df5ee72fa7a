// The sign-in and session payloads the page gets.
#include "kestrun/client/online/identity.hpp"

#include <gtest/gtest.h>

#include "kestrun/wire/record.hpp"

namespace kestrun::client {
namespace {

// Builds each sign-in and access view by hand, writes it with wire::to_json_text and compares the
// whole text, so the tag coming first, the key order and the spelled-out nulls all count.
TEST(SignInView, VariantsWithoutDataHoldOnlyTheTag) {
  EXPECT_EQ(wire::to_json_text(SignInView(SignedIn{"rider-u1"})), R"({"state":"signed_in","alias":"rider-u1"})");
  EXPECT_EQ(wire::to_json_text(SignInView(SignedOut{})), R"({"state":"signed_out"})");
}

TEST(AccessView, AbsentProfileAndHintAreNull) {
  EXPECT_EQ(wire::to_json_text(AccessView(AccessView::Admitted{})),
            R"({"state":"admitted","roads":[],"profile":null,"name_hint":null})");
  // The road list, profile and name hint are filled by position, and each must come out under its
  // own key.
  AccessView::Admitted admitted{{{"r1", "Havel loop"}}, RiderName{"Ann", "Lee", "NZ"}, NameHint{"Ann", "Lee"}};
  EXPECT_EQ(wire::to_json_text(AccessView(admitted)),
            R"({"state":"admitted","roads":[{"id":"r1","name":"Havel loop"}],)"
            R"("profile":{"given_name":"Ann","family_name":"Lee","country":"NZ"},)"
            R"("name_hint":{"given_name":"Ann","family_name":"Lee"}})");
  // An empty address is kept as "", where an absent profile above becomes null.
  EXPECT_EQ(wire::to_json_text(AccessView(AccessView::Refused{"too_old", "Update first.", ""})),
            R"({"state":"refused","reason":"too_old","message":"Update first.","client_download_url":""})");
}

}  // namespace
}  // namespace kestrun::client
