// A server filmed route loaded for riding through the services stand-in:
// slugs refused before any request, the route lookup's and the session's
// refusals in the rider's words, and the grant's first instance.
#include "kestrun/client/worlds/route_loading.hpp"

#include <gtest/gtest.h>

#include "online/session_testing.hpp"
#include "kestrun/client/ride/start_failure.hpp"

namespace kestrun::client {
namespace {

constexpr std::string_view kUnreachable =
    "Dovozudi can't be reached right now. Check that you're online, then try again in a few minutes.";
constexpr std::string_view kSignedOut = "You've been signed out. Please sign in again.";
constexpr std::string_view kDefault =
    "Something went wrong starting your ride. Please try again. If it keeps happening, send us the details below.";
// The directory's reply carries the bare id "harbour"; the loaded road is expected under
// "filmed/harbour", so the prefix is added on the client's way from slug to road.
constexpr std::string_view kRoute = R"({"route":{"route_id":"harbour","name":"Harbour","status":{"is":"ready_to_finish"}}})";

class RouteLoading : public testing::SessionFixture {
 protected:
  std::vector<std::string> standin_args() const override {
    return {"--road", "r1=One@127.0.0.1:40001", "--road", "r2=Two@127.0.0.2:40002"};
  }
  void SetUp() override {
    SessionFixture::SetUp();
    keep_sign_in("u1");
  }

  expected<FilmedRideGrant, ErrorSentence> load(std::string slug) {
    return drive(load_route_for_riding(*state, standin().directory_url() + "/v1/session", std::move(slug)));
  }

  std::size_t directory_requests() {
    auto log = wire::parse_value(standin().control("GET", "/log").body);
    std::size_t n = 0;
    for (const auto& item : log->find("requests")->as_array()) n += item.find("service")->as_string() == "directory";
    return n;
  }
};

TEST_F(RouteLoading, ASlugThatIsNoRouteIdAsksNothing) {
  for (const std::string& slug : {std::string("ABC"), std::string("a_b"), std::string("a/b"), std::string(),
                                  std::string(65, 'a')}) {
    EXPECT_EQ(load(slug).error(), error_sentence(ROUTE_GONE_SENTENCE, "not a route id")) << slug;
  }
  // Zero after all five loads shows that the slugs were refused on the client; the error text
  // alone would not prove that no request went out.
  EXPECT_EQ(directory_requests(), 0u);

  // The length limit from its other side: 65 letters are refused locally, 64 pass and reach the
  // directory, whose 404 gives a different detail.
  answer("filmed/get", 404, R"({"error":{"reason":"unknown_route","message":"no"}})");
  EXPECT_EQ(load(std::string(64, 'a')).error(),
            error_sentence(ROUTE_GONE_SENTENCE, "the directory knows no such route of this rider's"));
  EXPECT_EQ(requests_to("/v1/filmed/get"), 1u);
}

// An unknown and a malformed route read the same to the rider, and an expired sign-in has its own
// sentence. The 409 becomes "can't be reached", and its message "harbour is busy" appears nowhere
// in the result.
TEST_F(RouteLoading, TheRouteLookupsRefusalsInTheRidersWords) {
  const struct {
    int status;
    std::string_view body;
    ErrorSentence out;
  } cases[] = {
      {404, R"({"error":{"reason":"unknown_route","message":"no"}})",
       error_sentence(ROUTE_GONE_SENTENCE, "the directory knows no such route of this rider's")},
      {400, R"({"error":{"reason":"malformed","message":"no"}})",
       error_sentence(ROUTE_GONE_SENTENCE, "the directory knows no such route of this rider's")},
      {401, R"({"error":{"reason":"not_signed_in","message":"again"}})",
       error_sentence(kSignedOut, "Your sign-in has expired. Sign in again.")},
      {409, R"({"error":{"reason":"not_now","message":"harbour is busy"}})",
       error_sentence(kUnreachable, "Can't reach Dovozudi right now (the directory could not say which route this is).")},
  };
  for (const auto& c : cases) {
    answer("filmed/get", c.status, c.body);
    EXPECT_EQ(load("harbour").error(), c.out) << c.body;
  }
  // A refused lookup ends the load, so no session is asked for in any of the four cases.
  EXPECT_EQ(requests_to("/v1/session"), 0u);
}

TEST_F(RouteLoading, TheSessionsRefusalIsItsMessageWithTheRouteRedactedFromTheDetail) {
  answer("filmed/get", 200, kRoute);
  answer("session", 409, R"({"error":{"reason":"full","message":"filmed/harbour is full; harbour waits"}})");
  const ErrorSentence out = load("harbour").error();
  EXPECT_EQ(out.sentence, "filmed/harbour is full; harbour waits");
  // The sentence keeps the message as sent, but the detail hides the route: "filmed/harbour"
  // becomes "your route" and the bare "harbour" an ellipsis. The prefixed form has to be matched
  // as a whole, or "filmed/" would be left standing.
  EXPECT_EQ(out.detail, "full: your route is full; \u2026 waits (Dovozudi 0.17.1)");
}

TEST_F(RouteLoading, TheGrantsFirstRoadIsTheTarget) {
  answer("filmed/get", 200, kRoute);
  auto target = load("harbour");
  ASSERT_TRUE(target.has_value()) << target.error().detail;
  EXPECT_EQ(target->road, (Road{"filmed/harbour", "Harbour", "127.0.0.1", 40001}));
  EXPECT_FALSE(target->ticket.empty());
  EXPECT_TRUE(target->lease.has_value());
  EXPECT_EQ(requests_to("/v1/filmed/get"), 1u);
  EXPECT_EQ(requests_to("/v1/session"), 1u);

  answer("filmed/get", 200, kRoute);
  // A session answer with a ticket but no roads is still a failure, since there is no address to
  // ride on.
  answer("session", 200, R"({"ticket":"t","roads":[],"client_download_url":"https://x"})");
  EXPECT_EQ(load("harbour").error(), error_sentence(kDefault, "the directory offered no instance host to ride on"));
}

// With the route id "1", "filmed/1 gave 1" turns into "your route gave …", while the 1s in the
// version 0.17.1 stay. Redaction must therefore not reach the version.
TEST(DirectoryErrorSentence, TheRouteIsRedactedAndTheVersionKept) {
  const ErrorSentence out = directory_error_sentence(DirectoryError::unreachable("filmed/1 gave 1"), "1");
  EXPECT_EQ(out.sentence, kUnreachable);
  EXPECT_EQ(out.detail, "Can't reach Dovozudi right now (your route gave \u2026). (Dovozudi 0.17.1)");
}

}  // namespace
}  // namespace kestrun::client
