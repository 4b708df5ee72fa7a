// The Strava and Garmin commands against the directory stand-in: the
// status folded from any reply, the connect address checked before the
// browser gets it, the failure codes, and any unlink reply a success.
#include "kestrun/client/online/service_link.hpp"

#include <gtest/gtest.h>

#include "directory_testing.hpp"
#include "kestrun/client/online/garmin.hpp"
#include "kestrun/client/online/strava.hpp"

namespace kestrun::client {
namespace {

using testing::DirectoryFixture;

// Runs the status, connect and disconnect commands of both linked services against scripted
// directory replies. Each test scripts an answer, builds a link with strava() or garmin(), and
// runs the command on it. The opener takes the place of the browser: it notes the address in
// opened and succeeds, so a test can tell which addresses got that far. It captures the fixture by
// pointer and so must not outlive the test.
class ServiceLinks : public DirectoryFixture {
 protected:
  StravaLink strava() { return StravaLink(link()); }
  GarminLink garmin() { return GarminLink(link()); }
  LinkOpener opener() {
    return [this](const std::string& address) -> expected<void, std::string> {
      opened.push_back(address);
      return {};
    };
  }
  std::vector<std::string> opened;
};

TEST_F(ServiceLinks, StatusFoldsEveryReplyAndEveryFailure) {
  struct Case {
    std::string body;
    std::string strava;  // the answers' JSON
    std::string garmin;
  };
  // Only a JSON true counts as connected, so "yes" reads as false. An empty athlete name becomes
  // null. An array body reads like an empty object, and the service still counts as available
  // because the directory answered.
  const std::vector<Case> cases = {
      {R"({"connected":true,"athlete_name":"Ann"})", R"({"available":true,"connected":true,"athlete_name":"Ann"})",
       R"({"available":true,"connected":true})"},
      {R"({"connected":"yes","athlete_name":""})", R"({"available":true,"connected":false,"athlete_name":null})",
       R"({"available":true,"connected":false})"},
      {R"({})", R"({"available":true,"connected":false,"athlete_name":null})", R"({"available":true,"connected":false})"},
      {R"([1])", R"({"available":true,"connected":false,"athlete_name":null})",
       R"({"available":true,"connected":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer("strava", 200, c.body);
    answer("garmin", 200, c.body);
    auto s = strava();
    auto g = garmin();
    EXPECT_EQ(wire::to_json_text(run(strava_status(s))), c.strava);
    EXPECT_EQ(wire::to_json_text(run(garmin_status(g))), c.garmin);
  }
  // A failed request is folded into an unavailable status, so the status command returns a value
  // here too and no error.
  answer("strava", 503, R"({"error":{"reason":"unavailable"}})");
  auto s = strava();
  EXPECT_EQ(wire::to_json_text(run(strava_status(s))), R"({"available":false,"connected":false,"athlete_name":null})");

  // Signed out: nothing is sent.
  identity.failure = DirectoryError::sign_in();
  auto g = garmin();
  EXPECT_EQ(wire::to_json_text(run(garmin_status(g))), R"({"available":false,"connected":false})");
  const auto sent = requests();
  // Four cases with two requests each, plus the 503, make 9. The signed-out Garmin call must not
  // have added a tenth.
  EXPECT_EQ(sent.size(), cases.size() * 2 + 1);
}

TEST_F(ServiceLinks, ConnectOpensOnlyAnHttpsAddress) {
  struct Case {
    std::string body;
    std::string outcome;  // "null" or the failure code
  };
  const std::vector<Case> cases = {
      {R"({"authorize_url":"https://strava.example/authorize?x=1"})", "null"},
      {R"({"authorize_url":"https://"})", "null"},
      {R"({"authorize_url":"http://a"})", "unreadable_answer"},
      {R"({"authorize_url":"HTTPS://a"})", "unreadable_answer"},
      {R"({"authorize_url":null})", "unreadable_answer"},
      {R"({"authorize_url":7})", "unreadable_answer"},
      {R"({})", "unreadable_answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer("strava/link", 200, c.body);
    auto s = strava();
    auto done = run(connect_strava(s, opener()));
    EXPECT_EQ(done ? "null" : done.error(), c.outcome);
  }
  // Only the two accepted addresses reached the opener, in order, so a rejected one was stopped
  // before it.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://strava.example/authorize?x=1", "https://"}));
  EXPECT_TRUE(last_fields().as_object().empty());

  // The opener's failure is the command's.
  answer("garmin/link", 200, R"({"authorize_url":"https://g.example/"})");
  auto g = garmin();
  // This opener fails after the address has passed the check, and its text must come back
  // unchanged.
  auto failed = run(connect_garmin(g, [](const std::string&) -> expected<void, std::string> {
    return unexpected(std::string("xdg-open: No such file or directory"));
  }));
  EXPECT_EQ(failed.error(), "xdg-open: No such file or directory");
}

TEST_F(ServiceLinks, FailureCodesAndUnlinking) {
  struct Case {
    int status;
    std::string body;
    std::string code;
  };
  // A 401 and a 503 map to the client's own codes, while the 409 passes its reason on. Connecting
  // and disconnecting must agree on each.
  const std::vector<Case> cases = {
      {401, R"({"error":{"reason":"not_signed_in"}})", "sign_in"},
      {503, R"({"error":{"reason":"unavailable","message":"later"}})", "unreachable"},
      {409, R"({"error":{"reason":"already_linked","message":"m","client_download_url":"https://d"}})",
       "already_linked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer("garmin/link", c.status, c.body);
    answer("garmin/unlink", c.status, c.body);
    auto g = garmin();
    EXPECT_EQ(run(connect_garmin(g, opener())).error(), c.code);
    EXPECT_EQ(run(disconnect_garmin(g)).error(), c.code);
  }
  EXPECT_TRUE(opened.empty());
  // Any reply at all, even one that says it failed.
  answer("strava/unlink", 200, R"({"ok":false})");
  auto s = strava();
  EXPECT_TRUE(run(disconnect_strava(s)).has_value());
  EXPECT_EQ(requests().back().find("path")->as_string(), "/v1/strava/unlink");
}

}  // namespace
}  // namespace kestrun::client
