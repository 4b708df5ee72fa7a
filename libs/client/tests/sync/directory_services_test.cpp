// The training, stored-ride, progression and account operations against
// the services stand-in: the fields each sends, how each reads its reply,
// each unreadable text, the token dropped on SignIn; the ride-server
// target; and the real identity state over a kept sign-in.
#include "kestrun/client/sync/training_services.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "online/directory_testing.hpp"
#include "kestrun/testing/scoped_env.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using kestrun::testing::ScopedEnv;
using testing::error_text;

class DirectoryServices : public testing::DirectoryFixture {
 protected:
  // The blocking services run their exchanges on a runtime of real time.
  DirectoryLink real_link() {
    // The clock belongs to rt, so a service made from this link must not outlive the fixture. The
    // tests keep their services as locals, which are gone before the fixture is.
    return DirectoryLink{identity, standin().directory_url() + "/v1/session", {&rt.clock(), pool.get_executor()}};
  }
  // Shows the operation's own fields of the latest request, without the client_version and
  // id_token that go with them. The keys are in alphabetical order, so the expected texts say
  // nothing about the order in which a service adds them.
  std::string fields_text() { return wire::to_json_text(last_fields()); }

  template <class E>
  static std::string failure(const E& result) {
    // A success turns into a text of its own, so a check on the expected prefix fails with a
    // readable message instead of reading an error that is not there.
    return result.has_value() ? std::string("no failure") : error_text(result.error());
  }

  runtime::Runtime rt;
};

TEST_F(DirectoryServices, PendingFtpIsTheUpdateAsItStandsOrNothing) {
  LinkedFtpPending service(real_link(), rt);
  // A missing update and a null one both count as success with nothing pending. The outer result
  // tells whether the exchange worked, the inner optional whether there is an update.
  for (const char* body : {"{}", R"({"update":null})"}) {
    answer("ftp/pending", 200, body);
    auto got = service.fetch_pending_ftp();
    ASSERT_TRUE(got.has_value()) << failure(got);
    EXPECT_FALSE(got->has_value()) << body;
  }
  answer("ftp/pending", 200, R"({"update":{"x":1}})");
  auto got = service.fetch_pending_ftp();
  ASSERT_TRUE(got.has_value() && got->has_value());
  // The two stars go through the result and then through the optional. The update's content is not
  // interpreted: an object with an unknown key comes back as it was.
  EXPECT_EQ(wire::to_json_text(**got), R"({"x":1})");
  EXPECT_EQ(fields_text(), "{}");
}

TEST_F(DirectoryServices, DeletedIsTrueOnlyForJsonTrue) {
  LinkedStoredRides service(real_link(), rt);
  // Neither a non-empty string nor the number 1 is taken as true, and a body that is a list is not
  // an error either. Each such reply is a successful exchange that reports the ride as not
  // deleted.
  for (const auto& [body, deleted] : std::vector<std::pair<std::string, bool>>{
           {"{}", false}, {R"({"deleted":"yes"})", false}, {R"({"deleted":1})", false}, {"[]", false},
           {R"({"deleted":true})", true}}) {
    answer("rides/delete", 200, body);
    auto got = service.delete_directory_ride("r-1");
    ASSERT_TRUE(got.has_value()) << failure(got);
    EXPECT_EQ(*got, deleted) << body;
  }
  EXPECT_EQ(fields_text(), R"({"uid":"r-1"})");
}

TEST_F(DirectoryServices, LevelsMustBeAnObjectOfNumbersOrNulls) {
  LinkedTraining training(real_link(), rt);
  LinkedTodaysRide today(real_link(), rt);
  // The bodies fail at different depths: no levels, null levels, a list instead of an object, and
  // a level that is text.
  for (const char* body : {"{}", R"({"levels":null})", R"({"levels":[1]})", R"({"levels":{"a":"x"}})"}) {
    SCOPED_TRACE(body);
    // The 2 makes the reply serve two requests, because both services fetch the levels in this
    // round. Their error texts differ by one word, "was" for one and "were" for the other, so they
    // are checked separately.
    answer("levels", 200, body, 2);
    auto trained = training.fetch_levels();
    EXPECT_TRUE(failure(trained).starts_with("Unreachable the directory's levels was unreadable: ")) << failure(trained);
    auto todays = today.fetch_levels();
    EXPECT_TRUE(failure(todays).starts_with("Unreachable the directory's levels were unreadable: ")) << failure(todays);
  }
  answer("levels", 200, R"({"levels":{"a":1.5,"b":null}})", 2);
  // A null level stays in the map as a name without a value, which is not the same as the name
  // being absent.
  const TrainingLevels expected_levels{{"a", 1.5}, {"b", std::nullopt}};
  auto trained = training.fetch_levels();
  ASSERT_TRUE(trained.has_value()) << failure(trained);
  EXPECT_EQ(*trained, expected_levels);
  auto todays = today.fetch_levels();
  ASSERT_TRUE(todays.has_value()) << failure(todays);
  EXPECT_EQ(*todays, expected_levels);
}

TEST_F(DirectoryServices, ListingSendsBeforeOnlyWhenGivenAndReadsTheRides) {
  LinkedStoredRides service(real_link(), rt);
  // The stand-in's own answer: nobody has uploaded a ride.
  auto none = service.list_directory_rides(20, std::nullopt);
  ASSERT_TRUE(none.has_value()) << failure(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fields_text(), R"({"limit":20})");
  // A negative bound is passed on as given. Without a bound the key is left out altogether, not
  // sent as null.
  auto before = service.list_directory_rides(5, -3);
  ASSERT_TRUE(before.has_value()) << failure(before);
  EXPECT_EQ(fields_text(), R"({"before":-3,"limit":5})");

  // A reply without rides is an error and does not count as an empty list, so a malformed answer
  // cannot pass for a rider who has no rides. An object in place of the list fails in the same
  // way.
  answer("rides/list", 200, "{}");
  auto missing = service.list_directory_rides(20, std::nullopt);
  EXPECT_TRUE(failure(missing).starts_with("Unreachable the directory's rides was unreadable: ")) << failure(missing);
  answer("rides/list", 200, R"({"rides":{}})");
  EXPECT_TRUE(failure(service.list_directory_rides(20, std::nullopt))
                  .starts_with("Unreachable the directory's rides was unreadable: "));
}

TEST_F(DirectoryServices, ARideMustBeAnObject) {
  LinkedStoredRides service(real_link(), rt);
  // The last body is an object and still fails, so an empty ride is refused along with the two
  // lists.
  for (const char* body : {"[]", R"(["x"])", "{}"}) {
    answer("rides/get", 200, body);
    auto got = service.fetch_directory_ride("r-1");
    const std::string text = failure(got);
    // The length check requires something after the fixed prefix, so the reader's own reason must
    // be part of the message.
    EXPECT_TRUE(text.starts_with("Unreachable the directory's ride was unreadable: ") &&
                text.size() > std::string_view("Unreachable the directory's ride was unreadable: ").size())
        << body << ": " << text;
  }
  EXPECT_EQ(fields_text(), R"({"uid":"r-1"})");
}

TEST_F(DirectoryServices, GoalFieldsAreNoneOrTheGoalWithAvailabilityWhenKnown) {
  LinkedTraining training(real_link(), rt);
  struct Case {
    PendingGoal goal;
    std::string fields;
  };
  // The flag none is sent exactly when there is no goal, with or without a known availability. A
  // goal replaces it, as the third case shows.
  const std::vector<Case> cases = {
      {PendingGoal{}, R"({"none":true})"},
      {PendingGoal{std::nullopt, wire::Value("weekends")}, R"({"availability":"weekends","none":true})"},
      {PendingGoal{*wire::parse_value(R"({"kind":"event"})"), std::nullopt}, R"({"goal":{"kind":"event"}})"},
  };
  for (const auto& c : cases) {
    answer("goal/set", 200, R"({"answered_at":7,"plan":null})");
    // The plan in the reply is null, and the answer is still readable.
    auto got = training.send_goal(c.goal);
    ASSERT_TRUE(got.has_value()) << failure(got);
    EXPECT_EQ(got->answered_at, 7u);
    EXPECT_EQ(fields_text(), c.fields);
  }
  auto whole = bodies().front();
  // The first request belongs to the empty goal. A count of three shows that the unknown
  // availability was left out and not sent as null.
  EXPECT_EQ(whole.size(), 3u);  // client_version, id_token, none
}

TEST_F(DirectoryServices, TodaysRideSendsAdjustAlwaysNullWhenNoneIsAsked) {
  LinkedTodaysRide today(real_link(), rt);
  // With no adjustment the key is still sent, as null. This differs from the listing's before,
  // which is dropped when it is not given.
  ASSERT_TRUE(today.fetch_todays_ride(std::nullopt).has_value());
  EXPECT_EQ(fields_text(), R"({"adjust":null})");
  ASSERT_TRUE(today.fetch_todays_ride("easier").has_value());
  EXPECT_EQ(fields_text(), R"({"adjust":"easier"})");
}

TEST_F(DirectoryServices, EachUnreadableReplyHasItsText) {
  LinkedTraining training(real_link(), rt);
  LinkedTodaysRide today(real_link(), rt);
  struct Case {
    std::string operation, body, prefix;
    // The calls are stored and made later in the loop, and they capture the services by reference.
    // The services are declared before the cases and so outlive them.
    std::function<std::string()> call;
  };
  // Some bodies have a field of the wrong type and others lack what is needed. Each operation puts
  // its own name in the message, so every case needs its own prefix.
  const std::vector<Case> cases = {
      {"rides/felt", R"({"recomputed":"no"})", "the directory's felt answer was unreadable: ",
       [&] { return failure(training.fetch_felt_answer("r-1", "hard")); }},
      {"today", R"({"duration_s":"long"})", "the directory's today's ride was unreadable: ",
       [&] { return failure(today.fetch_todays_ride(std::nullopt)); }},
      {"ftp/answer", "{}", "the directory's numbers was unreadable: ",
       [&] { return failure(training.send_ftp_answer(12, "accept")); }},
      {"goal", R"({"answered":true})", "the directory's goal was unreadable: ",
       [&] { return failure(training.fetch_goal()); }},
      {"goal/set", "{}", "the directory's plan summary was unreadable: ",
       [&] { return failure(training.send_goal(PendingGoal{})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    // The reply must be set before the stored call is made, since the call sends its request at
    // once.
    answer(c.operation, 200, c.body);
    const std::string text = c.call();
    // 12 is the length of "Unreachable " with its space. The text must be longer than that and the
    // prefix together, so a detail has to follow.
    EXPECT_TRUE(text.starts_with("Unreachable " + c.prefix) && text.size() > c.prefix.size() + 12) << text;
  }
  // The last case sends an empty goal, and its fields are what the latest request holds.
  EXPECT_EQ(fields_text(), R"({"none":true})");
}

TEST_F(DirectoryServices, TheOtherOperationsSendTheirFieldsAndPassRepliesOn) {
  LinkedTraining training(real_link(), rt);
  LinkedRideImport import(real_link(), rt);
  // The numbers are nested under current in the reply, and the service hands back that inner
  // record, so ftp_w is read directly.
  answer("ftp/answer", 200, R"({"current":{"ftp_w":250}})");
  auto numbers = training.send_ftp_answer(-4, "accept");
  ASSERT_TRUE(numbers.has_value()) << failure(numbers);
  EXPECT_EQ(numbers->ftp_w, 250);
  EXPECT_EQ(fields_text(), R"({"answer":"accept","id":-4})");

  // A plan has no fixed form here: a list of mixed types is returned as a generic value, without a
  // check of its content.
  answer("plan", 200, R"([1,"two"])");
  auto plan = training.fetch_plan();
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(wire::to_json_text(*plan), R"([1,"two"])");

  answer("rides/import", 200, R"({"uid":"u","created":true})");
  // The file's text is sent on exactly as given under file_b64, so encoding it is up to the
  // caller.
  auto imported = import.send_ride_import("a.fit", "AAEC");
  ASSERT_TRUE(imported.has_value()) << failure(imported);
  EXPECT_EQ(wire::to_json_text(*imported), R"({"created":true,"uid":"u"})");
  EXPECT_EQ(fields_text(), R"({"file_b64":"AAEC","file_name":"a.fit"})");

  const DirectoryLink l = link();
  auto uploaded = run(send_ride_upload(l, *wire::parse_value(R"({"uid":"x"})")));
  // The ride is wrapped under its own key. The request is checked although the upload fails,
  // because the fields were sent before the refusal came back.
  EXPECT_EQ(fields_text(), R"({"ride":{"uid":"x"}})");
  EXPECT_FALSE(uploaded.has_value());  // the stand-in wants a whole ride
}

TEST_F(DirectoryServices, SignInDropsTheTokenInEveryKindOfOperation) {
  LinkedTraining training(real_link(), rt);
  // One refusal is used for both ways of calling: a blocking service first, then an operation run
  // directly on a link. The counter keeps adding up, so the values 1 and 2 show that each refusal
  // drops the token exactly once.
  const std::string refusal = R"({"error":{"reason":"not_signed_in"}})";
  answer("plan", 401, refusal);
  EXPECT_EQ(failure(training.fetch_plan()), "SignIn");
  EXPECT_EQ(identity.forgotten, 1);
  answer("items", 401, refusal);
  const DirectoryLink l = link();
  EXPECT_EQ(failure(run(fetch_items(l))), "SignIn");
  EXPECT_EQ(identity.forgotten, 2);
}

TEST_F(DirectoryServices, TypedOperationsReadTheirRecords) {
  const DirectoryLink l = link();
  // The stand-in counts the rides of the leases it knows only.
  ASSERT_EQ(standin().control("POST", "/lease", R"({"account":"u1","lease":"lease-1"})").status, 200);
  auto earning = run(ask_ride_earning(l, "lease-1"));
  ASSERT_TRUE(earning.has_value()) << failure(earning);
  EXPECT_EQ(earning->lease, "lease-1");
  EXPECT_EQ(fields_text(), R"({"lease":"lease-1"})");

  auto progress = run(fetch_progress(l));
  ASSERT_TRUE(progress.has_value()) << failure(progress);

  answer("items/purchase", 200, R"({"item_id":"helmet-2","cols":3,"owned":["helmet-2"]})");
  auto bought = run(purchase_at_directory(l, "helmet-2", "p-9"));
  // The purchase id goes out with the item but does not come back in the reply.
  ASSERT_TRUE(bought.has_value()) << failure(bought);
  EXPECT_EQ(bought->cols, 3u);
  EXPECT_EQ(fields_text(), R"({"item_id":"helmet-2","purchase_id":"p-9"})");

  // The typed operations share one general text, "the directory's answer", where the services
  // above name what they were reading.
  answer("items", 200, R"({"items":"none"})");
  EXPECT_TRUE(failure(run(fetch_items(l))).starts_with("Unreachable the directory's answer was unreadable: "));
}

TEST_F(DirectoryServices, AccountAndFriendJoiningGoToTheSessionUrlOfTheSetting) {
  // These two calls take no link, only the identity and the HTTP runtime, so the address has to
  // come from this variable. It is set to the bare directory address, and the check on the path
  // below shows that /v1/session is added to it.
  ScopedEnv directory(std::string(DIRECTORY_URL_VARIABLE), standin().directory_url());
  auto account = run(fetch_account(identity, http()));
  ASSERT_TRUE(account.has_value()) << failure(account);
  EXPECT_FALSE(account->account.route_maker);
  answer("account", 200, R"({"account":{"route_maker":true}})");
  account = run(fetch_account(identity, http()));
  ASSERT_TRUE(account.has_value()) << failure(account);
  EXPECT_TRUE(account->account.route_maker);

  auto joined = run(join_friend_session(identity, http(), "Ada"));
  // The text joins the reason, the message and a download address built from the directory's, so
  // all three parts of the refusal have to survive.
  EXPECT_EQ(failure(joined), "Refused friend_not_riding | Ada is not riding now | " + standin().directory_url() +
                                 "/download");
  const auto sent = requests();
  // Joining a friend goes to the session path itself, and the field join_friend is what tells it
  // from other session requests.
  EXPECT_EQ(sent.back().find("path")->as_string(), "/v1/session");
  EXPECT_EQ(fields_text(), R"({"join_friend":"Ada"})");
}

// The real identity state, renewing its token from a kept sign-in of the
// stand-in's test rider, in front of the directory.
class MemoryStore : public identity::SessionStore {
 public:
  // Public, so that the test can put a sign-in in place and take it away without going through the
  // identity state. Empty means nobody is signed in, which load() returns as a success and not as
  // an error.
  std::optional<identity::Wire> kept;
  expected<std::optional<identity::Wire>, identity::SessionStoreError> load() override { return kept; }
  // Keeps whatever sign-in it is handed in place of the old one, so a later load() sees the
  // newest.
  expected<void, identity::SessionStoreError> save(const identity::Wire& wire) override {
    kept = wire;
    return {};
  }
  expected<void, identity::SessionStoreError> clear() override {
    kept.reset();
    return {};
  }
};

TEST_F(DirectoryServices, TheSignedInRiderIsServedThroughTheRealIdentityState) {
  auto tokens = wire::parse_value(standin().tokens("u1"));
  ASSERT_TRUE(tokens.has_value());
  auto store = std::make_shared<MemoryStore>();
  store->kept = identity::Wire{"u1", tokens->find("refresh_token")->as_string(), {}};
  IdentityState state(store, OAuthSettings::for_origin(standin().signin_url()), {&rt.clock(), pool.get_executor()});
  DirectoryLink l{state, standin().directory_url() + "/v1/session", {&rt.clock(), pool.get_executor()}};

  LinkedTraining training(l, rt);
  auto goal = training.fetch_goal();
  ASSERT_TRUE(goal.has_value()) << failure(goal);
  // A typed call with no fields of its own, sent to the session address itself and not to an
  // operation under it.
  auto granted = rt.block_on(call_directory_typed<Granted>(l, l.session_url, wire::Value::object()));
  ASSERT_TRUE(granted.has_value()) << failure(granted);

  // Signed out: nothing more reaches the directory.
  store->kept.reset();
  // The kept sign-in is already gone at this point, so once the token is forgotten there is
  // nothing left to renew it from. Forgetting the token alone would let the next call renew it.
  rt.block_on(state.forget_token());
  // Taken after signing out, so an unchanged count shows that the plan was refused on this side,
  // before any request was sent.
  const std::size_t before = requests().size();
  EXPECT_EQ(failure(training.fetch_plan()), "SignIn");
  EXPECT_EQ(requests().size(), before);
}

}  // namespace
}  // namespace kestrun::client
