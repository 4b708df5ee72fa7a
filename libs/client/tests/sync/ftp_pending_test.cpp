// The pending FTP update as the page gets it, and the Strava link.
#include "kestrun/client/sync/ftp_pending.hpp"

#include <gtest/gtest.h>

#include "kestrun/client/online/strava.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::client {
namespace {

// Pins the JSON text of the pending FTP view and of the Strava status, including how each writes
// an absent value.
TEST(FtpPendingView, TheDirectorysAnswerIsPassedOnUnchanged) {
  auto update = wire::parse_value(R"({"ftp_w":250,"source":[1,null]})");
  ASSERT_TRUE(update);
  EXPECT_EQ(wire::to_json_text(FtpPendingView(FtpPendingView::Ready{*update})),
            R"({"status":"ready","update":{"ftp_w":250,"source":[1,null]}})");
  // A ready view without an update still writes the member, as null, while an unavailable view has
  // no update member at all. A reader can therefore tell "nothing pending" from "could not ask".
  EXPECT_EQ(wire::to_json_text(FtpPendingView(FtpPendingView::Ready{})), R"({"status":"ready","update":null})");
  EXPECT_EQ(wire::to_json_text(FtpPendingView(FtpPendingView::Unavailable{})), R"({"status":"unavailable"})");
}

TEST(StravaStatus, AnUnknownAthleteNameIsNull) {
  EXPECT_EQ(wire::to_json_text(StravaStatus{true, false, std::nullopt}),
            R"({"available":true,"connected":false,"athlete_name":null})");
}

}  // namespace
}  // namespace kestrun::client
