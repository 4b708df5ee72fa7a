// The friends and rider-profile commands against the directory stand-in:
// arguments decoded as the command layer decodes them, the fields each
// sends, the rejection codes, and the feed woken only after a success.
#include "kestrun/client/online/social_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "directory_testing.hpp"
#include "kestrun/client/base/arguments.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client {
namespace {

// Runs each social command against a scripted directory reply and compares up to three things: the
// answer as JSON text, the fields of the last request, and whether the feed was woken. Replies are
// scripted with `answer` before the command runs, and `answer_of` folds success and rejection into
// one string so that tables of cases can hold both. Arguments go through `json_argument` where the
// decoding itself matters and are passed as plain values elsewhere. This helper dereferences the
// parse unchecked, so it takes valid JSON only.
webshell::Payload args(std::string_view json) { return *wire::parse_value(json); }

// Gives a rejection as its JSON object, a success without a value as `null`, and any other success
// as the JSON of its value. The choice is made at compile time because a `void` result has nothing
// to dereference.
template <class T>
std::string answer_of(const SocialResult<T>& result) {
  if (!result) return wire::to_json_text(result.error());
  if constexpr (std::is_void_v<T>) {
    return "null";
  } else {
    return wire::to_json_text(*result);
  }
}

class SocialCommands : public testing::DirectoryFixture {
 protected:
  // No poller is started in these tests, so a test that needs an unwoken feed after a success
  // makes a new one.
  bool woken() const { return feed->status().wake; }
  std::string fields() { return wire::to_json_text(last_fields()); }

  std::unique_ptr<SocialFeed> feed = std::make_unique<SocialFeed>();
};

// A rider target carries only a number; the host and road come from the ride set on the feed. With
// no ride set the command answers `rider_unknown` before any request goes out.
TEST_F(SocialCommands, ARiderTargetNamesTheRideItIsOnAndNeedsOne) {
  auto target = json_argument<RequestTarget>("social_request", args(R"({"target":{"rider":42}})"), "target");
  ASSERT_TRUE(target.has_value()) << target.error();

  EXPECT_EQ(answer_of(run(social_request(link(), *feed, *target))), R"({"reason":"rider_unknown"})");
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(woken());

  // `woken()` is asked before this line because setting the ride is a wake-up of its own. Rider 42
  // now goes out together with `h1.example:7000` and `col`.
  feed->set_presence(OwnRide{"h1.example:7000", "col"});
  answer("friends/request", 200, R"({"outcome":"sent","profile":{"public_id":"p2"}})");
  // The reply names only `public_id`; the fields it leaves out come back as explicit nulls.
  EXPECT_EQ(answer_of(run(social_request(link(), *feed, *target))),
            R"({"outcome":"sent","profile":{"public_id":"p2","handle":null,"display_name":null,"country":null}})");
  EXPECT_NE(requests().back().find("body")->as_string().find(
                R"("rider":{"host":"h1.example:7000","rider_id":42,"road":"col"})"),
            std::string::npos)
      << requests().back().find("body")->as_string();
  EXPECT_EQ(fields(), R"({"rider":{"host":"h1.example:7000","rider_id":42,"road":"col"}})");

  // A handle is sent alone, although a ride is still set on the feed.
  auto by_handle = json_argument<RequestTarget>("social_request", args(R"({"target":{"handle":"x"}})"), "target");
  ASSERT_TRUE(by_handle.has_value());
  answer("friends/request", 200, R"({"outcome":"already","profile":{"public_id":"p3"}})");
  EXPECT_TRUE(run(social_request(link(), *feed, *by_handle)).has_value());
  EXPECT_EQ(fields(), R"({"handle":"x"})");
}

TEST_F(SocialCommands, UnreadableArgumentsAreTheCommandLayersTexts) {
  // In turn: a bare word, two kinds of target at once, a negative rider number, and an unknown
  // key. Only the start of the message is compared, since the rest differs from case to case.
  for (const char* json : {R"({"target":"handle"})", R"({"target":{"handle":"x","rider":1}})",
                           R"({"target":{"rider":-1}})", R"({"target":{"name":"x"}})"}) {
    auto target = json_argument<RequestTarget>("social_request", args(json), "target");
    ASSERT_FALSE(target.has_value()) << json;
    EXPECT_TRUE(target.error().starts_with("invalid args `target` for command `social_request`: ")) << target.error();
  }
  // The text `"true"` is not taken for the boolean, and here the whole message is compared.
  auto accept = json_argument<bool>("social_respond", args(R"({"public_id":"p","accept":"true"})"), "accept");
  ASSERT_FALSE(accept.has_value());
  EXPECT_EQ(accept.error(), R"(invalid args `accept` for command `social_respond`: invalid type: string "true", expected a boolean)");
}

TEST_F(SocialCommands, SignedOutEveryCommandAnswersNotSignedInAndSendsNothing) {
  // The identity now fails when asked for a token, so each command ends before it reaches the
  // directory. The two checks at the end cover all the calls together.
  identity.failure = DirectoryError::sign_in();
  const std::string signed_out = R"({"reason":"not_signed_in"})";
  EXPECT_EQ(answer_of(run(social_search(link(), "a"))), signed_out);
  EXPECT_EQ(answer_of(run(social_request(link(), *feed, RequestTarget(std::string("x"))))), signed_out);
  EXPECT_EQ(answer_of(run(social_respond(link(), *feed, "p", true))), signed_out);
  EXPECT_EQ(answer_of(run(social_remove(link(), *feed, "p"))), signed_out);
  EXPECT_EQ(answer_of(run(social_set_handle(link(), *feed, "h"))), signed_out);
  EXPECT_EQ(answer_of(run(social_invite(link()))), signed_out);
  EXPECT_EQ(answer_of(run(social_redeem(link(), *feed, "c"))), signed_out);
  EXPECT_EQ(answer_of(run(save_rider_name(link(), "Ann", "Lee", "NZ"))), signed_out);
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(woken());
}

TEST_F(SocialCommands, ARespondReplyIsAnyObjectOrAnEmptyArray) {
  struct Case {
    const char* reply;
    std::string answer;
  };
  // An object passes whatever its keys and an array passes only when empty. `[1]` and a bare
  // string are rejected as `unreachable` although the status is 200.
  for (const Case& c : std::vector<Case>{{"{}", "null"},
                                         {R"({"ignored":[1]})", "null"},
                                         {"[]", "null"},
                                         {"[1]", R"({"reason":"unreachable"})"},
                                         {R"("done")", R"({"reason":"unreachable"})"}}) {
    SCOPED_TRACE(c.reply);
    // A new feed for each case: the wake left by the `[]` case would otherwise make the `[1]` case
    // look woken.
    feed = std::make_unique<SocialFeed>();
    answer("friends/respond", 200, c.reply);
    EXPECT_EQ(answer_of(run(social_respond(link(), *feed, "p7", false))), c.answer);
    EXPECT_EQ(woken(), c.answer == "null");
    // The same fields are expected in the rejected cases, because the request has gone out before
    // its reply is judged.
    EXPECT_EQ(fields(), R"({"accept":false,"public_id":"p7"})");
  }
}

TEST_F(SocialCommands, FailuresBecomeTheirCodesAndWakeNothing) {
  struct Case {
    int status;
    const char* reply;
    std::string answer;
  };
  // The 409 keeps the directory's own reason. The 503 names `unavailable` and the 500 carries no
  // JSON at all, yet both come out as `unreachable`. The first row is the success that shows the
  // wake.
  for (const Case& c : std::vector<Case>{
           {200, "{}", "null"},
           {409, R"({"error":{"reason":"not_friends","message":"M"}})", R"({"reason":"not_friends"})"},
           {503, R"({"error":{"reason":"unavailable","message":"M"}})", R"({"reason":"unreachable"})"},
           {500, "<html>", R"({"reason":"unreachable"})"},
           {401, R"({"error":{"reason":"not_signed_in"}})", R"({"reason":"not_signed_in"})"},
       }) {
    SCOPED_TRACE(c.reply);
    feed = std::make_unique<SocialFeed>();
    answer("friends/remove", c.status, c.reply);
    EXPECT_EQ(answer_of(run(social_remove(link(), *feed, "p7"))), c.answer);
    EXPECT_EQ(woken(), c.answer == "null");
    EXPECT_EQ(fields(), R"({"public_id":"p7"})");
  }
  // One in total over the five cases: the 401 drops the token, while the 409, 503 and 500 leave it
  // alone.
  EXPECT_EQ(identity.forgotten, 1) << "the refused token is dropped";
}

TEST_F(SocialCommands, EachCommandSendsItsFieldsAndAnswersItsRecord) {
  answer("friends/search", 200, R"({"results":[{"profile":{"public_id":"b"},"requested":true}]})");
  // An empty prefix is a valid search and is sent as an empty text, not left out. The answer is
  // the list inside `results`, without the wrapper.
  EXPECT_EQ(answer_of(run(social_search(link(), ""))),
            R"([{"profile":{"public_id":"b","handle":null,"display_name":null,"country":null},"requested":true}])");
  EXPECT_EQ(fields(), R"({"prefix":""})");

  answer("friends/handle", 200, R"({"me":{"public_id":"me","handle":"ann"}})");
  EXPECT_EQ(answer_of(run(social_set_handle(link(), *feed, "ann"))),
            R"({"public_id":"me","handle":"ann","display_name":null,"country":null})");
  EXPECT_EQ(fields(), R"({"handle":"ann"})");
  EXPECT_TRUE(woken());

  // The handle change above woke the old feed; a new one makes the later check speak for the
  // redeem alone.
  feed = std::make_unique<SocialFeed>();
  answer("friends/invite", 200, R"({"code":"K3X9","expires_at":1700000000})");
  EXPECT_EQ(answer_of(run(social_invite(link()))), R"({"code":"K3X9","expires_at":1700000000})");
  EXPECT_EQ(fields(), "{}");

  answer("friends/redeem", 200, R"({"outcome":"befriended","profile":{"public_id":"q"}})");
  EXPECT_EQ(answer_of(run(social_redeem(link(), *feed, "K3X9"))),
            R"({"outcome":"befriended","profile":{"public_id":"q","handle":null,"display_name":null,"country":null}})");
  EXPECT_EQ(fields(), R"({"code":"K3X9"})");
  EXPECT_TRUE(woken());

  // The wake flag is not compared after this rejection, since the successful redeem before it has
  // already set it.
  answer("friends/redeem", 404, R"({"error":{"reason":"unknown_code","message":"M"}})");
  EXPECT_EQ(answer_of(run(social_redeem(link(), *feed, "zz"))), R"({"reason":"unknown_code"})");
}

TEST_F(SocialCommands, SaveRiderNameSendsTheTextsAsGivenAndChecksTheReply) {
  // The spaces and the lower case reach the directory untouched, as the fields show. The reply is
  // then rejected despite its status 200; its country is `nz`, where the accepted reply below has
  // `NZ`.
  answer("profile", 200, R"({"profile":{"given_name":"Ann","family_name":"Lee","country":"nz"}})");
  EXPECT_EQ(answer_of(run(save_rider_name(link(), " Ann ", "Lee", "nz"))), R"({"reason":"unreachable"})");
  EXPECT_EQ(fields(), R"({"country":"nz","family_name":"Lee","given_name":" Ann "})");

  // Spaces around a name in the reply are no reason to reject it: `" Ann "` is answered as `Ann`.
  answer("profile", 200, R"({"profile":{"given_name":" Ann ","family_name":"Lee","country":"NZ"}})");
  EXPECT_EQ(answer_of(run(save_rider_name(link(), "Ann", "Lee", "NZ"))),
            R"({"given_name":"Ann","family_name":"Lee","country":"NZ"})");
}

}  // namespace
}  // namespace kestrun::client
