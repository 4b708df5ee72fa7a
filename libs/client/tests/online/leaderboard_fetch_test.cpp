// The leaderboard command against the directory stand-in: the query's own
// members posted, every failure turned into a view state, and the rider's
// text of a directory failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory_testing.hpp"
#include "kestrun/client/online/leaderboards.hpp"
#include "kestrun/client/online/online.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client {
namespace {

// Runs the leaderboard command from its JSON arguments to the view's JSON text: view_of reads the
// query, hands it to leaderboard() with the fixture's link and writes out the view that comes
// back. A test sets the directory's reply with answer(), or a failure on identity, before it calls
// view_of; fields() and requests() then show what was posted.
class LeaderboardFetch : public testing::DirectoryFixture {
 protected:
  // The view answered for the command's JSON arguments.
  std::string view_of(std::string_view arguments) {
    auto query = leaderboard_query_argument(*wire::parse_value(arguments));
    // A query that cannot be read ends here with the reader's error text in place of a view, so
    // leaderboard() is not called.
    if (!query) return query.error();
    return wire::to_json_text(run(leaderboard(link(), std::move(*query))));
  }
  std::string fields() { return wire::to_json_text(last_fields()); }
};

// Kept in the exact form the writer produces (key order, 1200.0, explicit nulls), because the
// expected view is cut from this same text.
constexpr std::string_view kSegments =
    R"({"road":{"id":"r1","name":"Col"},"season":null,"segments":[{"id":"s1","name":"Climb","kind":"climb",)"
    R"("length_m":1200.0,"average_gradient_pct":6.5,"best":{"season":null,"all":301000}}]})";
constexpr std::string_view kBoard =
    R"({"window":{"kind":"all","id":"w1","name":null,"start":null,"end":null},"segment":"s1","top":[],)"
    R"("you":null,"neighbourhood":[]})";

TEST_F(LeaderboardFetch, EachShapePostsOnlyItsOwnMembersAndGetsItsRecord) {
  answer("leaderboards", 200, kSegments);
  // substr(1) drops the reply's opening brace, so the tag becomes the first key of the same
  // object.
  EXPECT_EQ(view_of(R"({"query":{"segments":"r1","segment":"s1","window":"all"}})"),
            R"({"state":"segments",)" + std::string(kSegments.substr(1)));
  EXPECT_EQ(fields(), R"({"segments":"r1"})");
  EXPECT_EQ(requests().back().find("path")->as_string(), "/v1/leaderboards");

  answer("leaderboards", 200, kBoard);
  EXPECT_EQ(view_of(R"({"query":{"segment":"s1","metric":"xp","window":"season"}})"),
            R"({"state":"leaderboard",)" + std::string(kBoard.substr(1)));
  // The metric sent along is dropped, because a segment with a window is a complete query of its
  // own.
  EXPECT_EQ(fields(), R"({"segment":"s1","window":"season"})");

  answer("leaderboards", 200, kBoard);
  // kBoard names a segment although a metric was asked for, and it is still shown: the reply is
  // not matched against the query, so only the start of the view is compared.
  EXPECT_TRUE(view_of(R"({"query":{"metric":"climbing","window":"all"}})").starts_with(R"({"state":"leaderboard")"));
  EXPECT_EQ(fields(), R"({"metric":"climbing","window":"all"})");
}

TEST_F(LeaderboardFetch, AQueryThatFitsNoShapeIsRefusedBeforeAnythingIsSent) {
  const std::string refused = "invalid args `query` for command `leaderboard`: data did not match any variant of "
                              "untagged enum LeaderboardQuery";
  // The last two would fill a record by position, yet a query given as an array is refused as
  // well.
  for (const char* arguments : {R"({"query":{"segment":"s1"}})", R"({"query":{"metric":"speed","window":"all"}})",
                                R"({"query":{"metric":"xp","window":"week"}})", R"({"query":"r1"})",
                                R"({"query":["r1"]})", R"({"query":["s1","all"]})"}) {
    EXPECT_EQ(view_of(arguments), refused) << arguments;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(LeaderboardFetch, FailuresBecomeViewStates) {
  struct Case {
    int status;
    std::string reply;
    // The whole view for a failure status, but only a fragment of the message for the 200 row.
    std::string view;
  };
  // The two 404 replies are told apart by their reason alone. The 410 view leaves out the download
  // address, and the 401 needs no message.
  for (const Case& c : std::vector<Case>{
           {404, R"({"error":{"reason":"no_season","message":"M"}})", R"({"state":"no_season"})"},
           {404, R"({"error":{"reason":"unknown","message":"M"}})", R"({"state":"unknown"})"},
           {410, R"({"error":{"reason":"gone","message":"M"},"client_download_url":"https://x"})",
            R"({"state":"refused","reason":"gone","message":"M"})"},
           {503, R"({"error":{"reason":"unavailable","message":"M"}})",
            R"({"state":"unreachable","message":"Can't reach Dovozudi right now (M)."})"},
           {401, R"({"error":{"reason":"not_signed_in"}})", R"({"state":"signed_out"})"},
           // A board where the road's segments were asked for.
           {200, std::string(kBoard), "the directory's answer was unreadable: "},
       }) {
    SCOPED_TRACE(c.reply);
    answer("leaderboards", c.status, c.reply);
    const std::string view = view_of(R"({"query":{"segments":"r1"}})");
    if (c.status == 200) {
      // The raw literal ends at its )" pair, so the compared prefix stops at the opening bracket
      // and the reader's own detail follows it.
      EXPECT_TRUE(view.starts_with(R"({"state":"unreachable","message":"Can't reach Dovozudi right now ()"));
      EXPECT_NE(view.find(c.view), std::string::npos) << view;
    } else {
      EXPECT_EQ(view, c.view);
    }
  }
  // Counted over all six replies, so the other five leave the token alone.
  EXPECT_EQ(identity.forgotten, 1) << "the refused token is dropped, so the next call fetches a new one";
}

TEST_F(LeaderboardFetch, SignedOutPostsNothing) {
  identity.failure = DirectoryError::sign_in();
  EXPECT_EQ(view_of(R"({"query":{"segments":"r1"}})"), R"({"state":"signed_out"})");
  identity.failure = DirectoryError::unreachable("the sign-in service could not be reached: x");
  EXPECT_EQ(view_of(R"({"query":{"segments":"r1"}})"),
            R"({"state":"unreachable","message":"Can't reach Dovozudi right now (the sign-in service could not be reached: x)."})");
  EXPECT_TRUE(requests().empty());
  // Here the token was never obtained, so there is none to drop.
  EXPECT_EQ(identity.forgotten, 0);
}

TEST(OnlineErrorText, EachKindInTheRidersWords) {
  EXPECT_EQ(online_error_text(DirectoryError::sign_in()), "Your sign-in has expired. Sign in again.");
  EXPECT_EQ(online_error_text(DirectoryError::unreachable("t")), "Can't reach Dovozudi right now (t).");
  EXPECT_EQ(online_error_text(DirectoryError::unreachable("")), "Can't reach Dovozudi right now ().");
  EXPECT_EQ(online_error_text(DirectoryError::refused("gone", "It is gone.", "https://x")), "It is gone.");
  // A refusal shows its message alone, without the reason or address, and an empty message stays
  // empty with no text put in its place.
  EXPECT_EQ(online_error_text(DirectoryError::refused("gone", "", "")), "");
}

}  // namespace
}  // namespace kestrun::client
