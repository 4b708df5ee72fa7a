// The directory as the client's requests meet it: the token check and the
// refusal form, bad requests, the seeded replies, and what each account
// keeps of its round trips.
#include "services_testing.hpp"

namespace kestrun::services::testing {
namespace {

class Directory : public kestrun::testing::ServicesFixture {
 protected:
  std::vector<std::string> standin_args() const override {
    return {"--road", "r1=Hill Loop@127.0.0.1:47900", "--road", "r2=Flat@localhost:47901"};
  }

  // Sends one operation and returns its parsed reply. The status is checked with EXPECT because
  // ASSERT cannot be used in a function that returns a value, so after a refusal the test goes on
  // with the refusal's body.
  Value post_ok(const std::string& operation, const std::string& token, Value own = Value::object()) {
    const Answer answer = directory_post(standin(), operation, token, std::move(own));
    EXPECT_EQ(answer.status, 200) << operation << ": " << answer.body;
    return json(answer.body);
  }
};

// A complete ride for an upload. Only the uid and the start vary: the uid is what a ride is
// fetched, rated and deleted by, and the start decides its place in the list. The lease is null,
// so the upload belongs to no session.
Value ride(const std::string& uid, std::int64_t started) {
  Value r = json(R"({"name":"Morning","duration_s":600,"distance_m":5000.5,"elevation_gain_m":12,
                     "average_power_w":180,"blocks":[],"samples_gz":"H4sI","lease":null})");
  r.insert("uid", Value(uid));
  r.insert("started_at_unix_s", Value(started));
  return r;
}

// Builds a request's own members, or an expected reply, from pairs. Called with an empty list it
// would give an empty object, not null.
Value with(std::initializer_list<std::pair<const char*, Value>> members) {
  Value out = Value::object();
  for (const auto& [key, value] : members) out.insert(key, value);
  return out;
}

TEST_F(Directory, ItsOwnTokensPassAndOthersAreRefusedNotSignedIn) {
  EXPECT_EQ(directory_post(standin(), "session", id_token_for(standin(), "u1")).status, 200);
  const Value expired = json(standin().control("POST", "/tokens", R"({"account":"u1","expires_in_s":0})").body);
  struct Case {
    std::string name;
    std::string token;
  };
  // The made-up token has the three dotted parts of a real one, so its shape alone does not give
  // it away; the empty one checks that a blank text is refused in the same way as a bad token.
  const Case cases[] = {
      {"made up", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2ln"},
      {"empty", ""},
      {"expired", text_of(expired, "id_token")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is valid, which leaves the token as the only ground for a refusal.
    const Answer answer = directory_post(standin(), "rides/list", c.token, with({{"limit", Value(5)}}));
    EXPECT_EQ(answer.status, 401);
    const Value refusal = json(answer.body);
    EXPECT_EQ(text_of(*refusal.find("error"), "reason"), "not_signed_in");
    EXPECT_FALSE(text_of(*refusal.find("error"), "message").empty());
    // The download address comes with a refusal as well, so a client that is not signed in can
    // still learn it.
    EXPECT_TRUE(text_of(refusal, "client_download_url").starts_with("https://127.0.0.1:"));
  }
}

// Each case breaks one thing, and the table pins which status, reason word and message it leads
// to. A client can act on the reason; the message is for people.
TEST_F(Directory, BadRequestsAreRefusedInTheRefusalForm) {
  struct Case {
    std::string name, method, path, body, type;
    int status;
    std::string reason, message;
  };
  const std::string token = id_token_for(standin(), "u1");
  // The smallest body that passes the common checks: a version and a valid token. Cases about the
  // path or the content type send it unchanged, so nothing in the body can explain their refusal.
  // The goal case sends it too, because there the missing members are the mistake.
  const std::string good = R"({"client_version":"0.17.1","id_token":")" + token + "\"}";
  // Some cases also fix finer rules. A missing token gives 401 where a missing version gives 400,
  // and the source word is case-sensitive, so Rider is refused although rider is accepted
  // elsewhere in these tests.
  const Case cases[] = {
      {"malformed JSON", "POST", "/v1/items", "{\"id_token\":", "application/json", 400, "bad_request",
       "the request is not JSON: "},
      {"an array", "POST", "/v1/items", "[]", "application/json", 400, "bad_request",
       "the request is not a JSON object"},
      {"a form", "POST", "/v1/items", good, "application/x-www-form-urlencoded", 415, "bad_request",
       "the request must be of Content-Type application/json"},
      {"no version", "POST", "/v1/items", R"({"id_token":")" + token + "\"}", "application/json", 400,
       "bad_request", "the request carries no client_version text"},
      {"no token", "POST", "/v1/items", R"({"client_version":"0.17.1"})", "application/json", 401,
       "not_signed_in", "the request carries no ID token"},
      {"GET", "GET", "/v1/items", "", "", 405, "bad_request", "/v1/items takes POST, not GET"},
      {"an unknown operation", "POST", "/v1/nothing", good, "application/json", 404, "unknown_operation",
       "the directory has no operation nothing"},
      {"outside /v1", "POST", "/v2/items", good, "application/json", 404, "unknown_operation",
       "the directory has no /v2/items"},
      {"a limit that is text", "POST", "/v1/rides/list",
       R"({"client_version":"0.17.1","limit":"5","id_token":")" + token + "\"}", "application/json", 400,
       "bad_request", "`limit` must be a whole number"},
      {"a ride without its name", "POST", "/v1/rides/upload",
       R"({"client_version":"0.17.1","ride":{"uid":"x"},"id_token":")" + token + "\"}", "application/json", 400,
       "bad_ride", "`ride.name` must be a text"},
      {"numbers with both", "POST", "/v1/numbers/set",
       R"({"client_version":"0.17.1","ftp_w":200,"rider_kg":70,"source":"rider","set_at":5,"id_token":")" + token +
           "\"}",
       "application/json", 400, "bad_request", "give one of `ftp_w` and `rider_kg`"},
      {"numbers from nowhere", "POST", "/v1/numbers/set",
       R"({"client_version":"0.17.1","ftp_w":200,"source":"Rider","set_at":5,"id_token":")" + token + "\"}",
       "application/json", 400, "bad_request", "`source` is not a number source word"},
      {"a goal of nothing", "POST", "/v1/goal/set", good, "application/json", 400, "bad_request",
       "give `goal`, or `none`: true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Posts the case's own body and content type as they stand, since the broken ones could not be
    // built from a token and a set of members.
    auto client = client_for(standin().directory_url(), standin().ca_file());
    const Answer answer = c.method == "GET" ? answer_of(client->Get(c.path))
                                            : answer_of(client->Post(c.path, c.body, c.type.c_str()));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    const Value refusal = json(answer.body);
    // ASSERT, because the checks after it dereference the error member and would crash on a reply
    // without one.
    ASSERT_TRUE(refusal.is_object() && refusal.find("error") != nullptr) << answer.body;
    EXPECT_EQ(text_of(*refusal.find("error"), "reason"), c.reason);
    // Compared as a prefix: the message for malformed JSON goes on after the colon with details
    // that the table does not fix.
    EXPECT_TRUE(text_of(*refusal.find("error"), "message").starts_with(c.message)) << answer.body;
  }
}

TEST_F(Directory, TheSessionGrantNamesTheRoadsOfTheCommandLine) {
  const Value grant = post_ok("session", id_token_for(standin(), "u1"));
  // Compared as text, so the order of the roads counts as well. Members stand in alphabetical
  // order in the written form, here and in the other expected texts, whatever order they were
  // given in.
  EXPECT_EQ(wire::to_json_text(*grant.find("roads")),
            R"([{"host":"127.0.0.1","id":"r1","name":"Hill Loop","port":47900},)"
            R"({"host":"localhost","id":"r2","name":"Flat","port":47901}])");
  // The ticket and the lease are checked only for being there, as their content is not fixed.
  EXPECT_FALSE(text_of(grant, "ticket").empty());
  EXPECT_FALSE(text_of(grant, "lease").empty());
  EXPECT_TRUE(text_of(grant, "client_download_url").starts_with("https://"));
  // Until a profile is saved the member is left out altogether; it is not sent as null.
  EXPECT_EQ(grant.find("profile"), nullptr);
  // Asking to join a friend who is not riding refuses the whole session with 404, even though the
  // token is good and a plain session was granted just before.
  const Answer join = directory_post(standin(), "session", id_token_for(standin(), "u1"),
                                     with({{"join_friend", Value("p-u2")}}));
  EXPECT_EQ(join.status, 404);
  EXPECT_NE(join.body.find("friend_not_riding"), std::string::npos);
}

TEST_F(Directory, TwoAccountsKeepTheirOwnRidesAndNumbers) {
  const std::string one = id_token_for(standin(), "u1");
  const std::string two = id_token_for(standin(), "u2");
  EXPECT_EQ(post_ok("rides/upload", one, with({{"ride", ride("ride-a", 100)}})), Value::object());
  post_ok("rides/upload", one, with({{"ride", ride("ride-b", 200)}}));
  post_ok("rides/upload", two, with({{"ride", ride("ride-c", 150)}}));

  // Lists the uids in the order of the reply, without sorting, so the comparisons below check the
  // order too.
  const auto uids = [&](const std::string& token, Value ask) {
    std::vector<std::string> out;
    const Value listed = post_ok("rides/list", token, std::move(ask));
    for (const Value& entry : listed.find("rides")->as_array()) {
      out.push_back(text_of(entry, "uid"));
    }
    return out;
  };
  // The newest start comes first: ride-b at 200, then ride-a at 100, although ride-a was uploaded
  // first.
  EXPECT_EQ(uids(one, with({{"limit", Value(10)}})), (std::vector<std::string>{"ride-b", "ride-a"}));
  // The limit cuts after sorting, so one entry means the newest.
  EXPECT_EQ(uids(one, with({{"limit", Value(1)}})), (std::vector<std::string>{"ride-b"}));
  // The bound is exclusive: before 200 leaves out ride-b, which started at exactly 200. A client
  // can therefore page by passing the start of the last ride it got.
  EXPECT_EQ(uids(one, with({{"limit", Value(10)}, {"before", Value(200)}})), (std::vector<std::string>{"ride-a"}));
  EXPECT_EQ(uids(two, with({{"limit", Value(10)}})), (std::vector<std::string>{"ride-c"}));

  // A fetched ride has the uploaded members plus two from the directory: the time of the upload
  // and an analysis, which is null here.
  const Value stored = post_ok("rides/get", one, with({{"uid", Value("ride-a")}}));
  EXPECT_EQ(text_of(stored, "name"), "Morning");
  EXPECT_EQ(text_of(stored, "samples_gz"), "H4sI");
  EXPECT_TRUE(stored.find("blocks")->is_array());
  EXPECT_TRUE(stored.find("uploaded_at_unix_s")->is_integer());
  EXPECT_TRUE(stored.find("analysis")->is_null());
  // Another account's ride is answered as one that does not exist, for reading and for rating
  // alike.
  EXPECT_EQ(directory_post(standin(), "rides/get", two, with({{"uid", Value("ride-a")}})).status, 404);
  EXPECT_EQ(directory_post(standin(), "rides/felt", two, with({{"uid", Value("ride-a")}, {"felt", Value("hard")}}))
                .status,
            404);
  EXPECT_EQ(post_ok("rides/felt", one, with({{"uid", Value("ride-a")}, {"felt", Value("hard")}})),
            with({{"recomputed", Value(false)}}));

  // Deleting a ride the account does not hold is no error but answers false. The true that follows
  // for its owner proves that this first call left the ride alone.
  EXPECT_EQ(post_ok("rides/delete", two, with({{"uid", Value("ride-a")}})), with({{"deleted", Value(false)}}));
  EXPECT_EQ(post_ok("rides/delete", one, with({{"uid", Value("ride-a")}})), with({{"deleted", Value(true)}}));
  EXPECT_EQ(uids(one, with({{"limit", Value(10)}})), (std::vector<std::string>{"ride-b"}));

  // The three members sent come back under the number's own prefix: source becomes ftp_source and
  // set_at becomes ftp_set_at.
  const Value set = post_ok("numbers/set", one,
                            with({{"ftp_w", Value(250)}, {"source", Value("rider")}, {"set_at", Value(100)}}));
  EXPECT_EQ(wire::to_json_text(set), R"({"current":{"ftp_set_at":100,"ftp_source":"rider","ftp_w":250}})");
  // An older change does not replace a newer number.
  post_ok("numbers/set", one, with({{"ftp_w", Value(200)}, {"source", Value("test")}, {"set_at", Value(90)}}));
  // Its time, 95, lies before the FTP's 100 and is still accepted: each number is compared with
  // its own last change only, and there was no weight yet. The FTP sent with time 90 lost against
  // 100.
  post_ok("numbers/set", one, with({{"rider_kg", Value(72.5)}, {"source", Value("rider")}, {"set_at", Value(95)}}));
  // The weight comes back with its time but without a source, although one was sent with it.
  EXPECT_EQ(wire::to_json_text(post_ok("numbers", one)),
            R"({"current":{"ftp_set_at":100,"ftp_source":"rider","ftp_w":250,"rider_kg":72.5,"rider_kg_set_at":95}})");
  // With no number set, current is an empty object and not null.
  EXPECT_EQ(wire::to_json_text(post_ok("numbers", two)), R"({"current":{}})");
}

TEST_F(Directory, AnImportedFileIsCreatedOnceAndKnownAgainByItsBytes) {
  const std::string one = id_token_for(standin(), "u1");
  const std::string two = id_token_for(standin(), "u2");
  // Imports the given Base64 text under the given name for one account and returns the reply,
  // which holds the ride's uid and whether it was created now.
  const auto import = [&](const std::string& token, const char* name, const char* bytes) {
    return post_ok("rides/import", token, with({{"file_name", Value(name)}, {"file_b64", Value(bytes)}}));
  };
  // The uid must be a text before the test goes on, because the later comparisons dereference it.
  const Value gpx = import(one, "a.gpx", "PGdweD4=");
  ASSERT_TRUE(gpx.find("uid") != nullptr && gpx.find("uid")->is_string()) << wire::to_json_text(gpx);
  EXPECT_EQ(*gpx.find("created"), Value(true));
  // Other bytes make another ride with a uid of its own.
  const Value tcx = import(one, "b.tcx", "PHRjeD4=");
  EXPECT_EQ(*tcx.find("created"), Value(true));
  EXPECT_NE(text_of(tcx, "uid"), text_of(gpx, "uid"));
  // The same bytes under another name are the same ride.
  const Value again = import(one, "renamed.gpx", "PGdweD4=");
  // The whole reply is compared: the first import's uid, and created now false.
  EXPECT_EQ(again, with({{"uid", *gpx.find("uid")}, {"created", Value(false)}}));
  // Another account imports its own.
  EXPECT_EQ(*import(two, "a.gpx", "PGdweD4=").find("created"), Value(true));
  // A known file name is no substitute for the bytes: without file_b64 the request is refused,
  // even though a.gpx was imported before.
  EXPECT_EQ(directory_post(standin(), "rides/import", one, with({{"file_name", Value("a.gpx")}})).status, 400);
}

TEST_F(Directory, TheGoalAndTheProfileComeBackAsSaved) {
  const std::string token = id_token_for(standin(), "u1");
  // Until the rider sets one, the directory holds the seeded goal.
  const Value seeded = post_ok("goal", token);
  // The seeded goal already counts as answered, so this flag does not tell whether the rider chose
  // it.
  EXPECT_TRUE(seeded.find("answered")->as_bool());
  EXPECT_EQ(seeded.find("goal")->find("why")->as_string(), "event");
  // The reply has the time of the answer and a null plan; the goal itself is read back with a
  // separate request.
  const Value set = post_ok("goal/set", token,
                            with({{"goal", json(R"({"kind":"event"})")}, {"availability", json("[1,2]")}}));
  EXPECT_TRUE(set.find("answered_at")->is_integer());
  EXPECT_TRUE(set.find("plan")->is_null());
  // Both parts come back exactly as sent, so the directory stores them without filling in or
  // dropping members.
  const Value held = post_ok("goal", token);
  EXPECT_TRUE(held.find("answered")->as_bool());
  EXPECT_EQ(wire::to_json_text(*held.find("goal")), R"({"kind":"event"})");
  EXPECT_EQ(wire::to_json_text(*held.find("availability")), "[1,2]");
  // When both are given, none wins: the goal text sent beside it is neither stored nor refused,
  // and the goal reads as null afterwards.
  post_ok("goal/set", token, with({{"none", Value(true)}, {"goal", Value("ignored")}}));
  EXPECT_TRUE(post_ok("goal", token).find("goal")->is_null());

  const Value name = with({{"given_name", Value("Aa")}, {"family_name", Value("Bb")}, {"country", Value("NL")}});
  // The reply wraps the saved profile in a member, while the request has the names at its top
  // level.
  EXPECT_EQ(post_ok("profile", token, name), with({{"profile", name}}));
  // From now on the session grant carries the profile, so a client has it without asking
  // separately; the other account's grant still lacks the member.
  EXPECT_EQ(*post_ok("session", token).find("profile"), name);
  EXPECT_EQ(post_ok("session", id_token_for(standin(), "u2")).find("profile"), nullptr);
}

// The cases run in order against one account, and a few of them change it. The friends case
// expects a profile without a handle, so it must stay ahead of friends/handle, which sets one.
TEST_F(Directory, TheOperationsWithoutStateHaveASeededReply) {
  const std::string token = id_token_for(standin(), "u1");
  struct Case {
    std::string operation;
    Value own;
    std::string reply;  // exact, or a prefix when it ends in "*"
  };
  const std::string base = standin().directory_url();
  // The leaderboards operation answers in three shapes, chosen by the member sent: segments takes
  // a road's id and names the road, segment gives one segment's board, and metric gives a board
  // for a number such as xp. An invite is compared by prefix because its code is not fixed.
  const Case cases[] = {
      {"items", Value::object(), R"({"items":[]})"},
      {"progress", Value::object(),
       R"({"cols":0,"feat_progress":{},"owned":[],"rider_level":1,"sets":[],"xp":0,"xp_to_next":1000})"},
      {"account", Value::object(), R"({"account":{"route_maker":false},"route_maker":false})"},
      {"levels", Value::object(),
       R"({"levels":{"endurance":4.2,"sweet_spot":3.1,"tempo":3.6,"threshold":2.4,"vo2max":1.8}})"},
      {"plan", Value::object(), R"({"fatigue":{"form":6.5,"light":"green"},"fitness":{"on_track":"on_track",*)"},
      {"presence/hub", with({{"name", Value("Hub")}}), "{}"},
      {"friends", Value::object(), R"({"friends":[],"incoming":[],"me":{"display_name":"Test Rider","public_id":"p-u1"},"outgoing":[]})"},
      {"friends/search", with({{"prefix", Value("")}}), R"({"results":[]})"},
      {"friends/respond", with({{"public_id", Value("p-u2")}, {"accept", Value(true)}}), "{}"},
      {"friends/remove", with({{"public_id", Value("p-u2")}}), "{}"},
      {"friends/handle", with({{"handle", Value("ace")}}),
       R"({"me":{"display_name":"Test Rider","handle":"ace","public_id":"p-u1"}})"},
      {"friends/invite", Value::object(), R"({"code":*)"},
      {"leaderboards", with({{"segments", Value("r1")}}), R"({"road":{"id":"r1","name":"Hill Loop"},"segments":[]})"},
      {"leaderboards", with({{"segment", Value("s1")}, {"window", Value("all")}}),
       R"({"neighbourhood":[],"segment":"s1","top":[],"window":{"id":"all","kind":"all"}})"},
      {"leaderboards", with({{"metric", Value("xp")}, {"window", Value("season")}}),
       R"({"metric":"xp","neighbourhood":[],"top":[],"window":{"id":"season","kind":"season"}})"},
      {"garmin", Value::object(), "{}"},
      {"garmin/link", Value::object(), R"({"authorize_url":")" + base + R"(/link/garmin"})"},
      {"garmin/unlink", Value::object(), "{}"},
      {"strava", Value::object(), "{}"},
      {"strava/link", Value::object(), R"({"authorize_url":")" + base + R"(/link/strava"})"},
      {"strava/unlink", Value::object(), "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    const std::string reply = wire::to_json_text(post_ok(c.operation, token, c.own));
    if (c.reply.ends_with('*')) {
      // The star is cut off before comparing, so it marks a prefix and is not itself expected in
      // the reply.
      EXPECT_TRUE(reply.starts_with(c.reply.substr(0, c.reply.size() - 1))) << reply;
    } else {
      EXPECT_EQ(reply, c.reply);
    }
  }
}

TEST_F(Directory, TodaysRideIsAWorkoutOnTheFirstGrantedRoad) {
  const std::string token = id_token_for(standin(), "u1");
  // A null adjust is accepted and asks for the ride as it is.
  const Value ride = post_ok("today", token, with({{"adjust", Value()}}));
  EXPECT_EQ(ride.find("workout_id")->as_string(), "builtin:sweet-spot-starter");
  EXPECT_EQ(wire::to_json_text(*ride.find("place")), R"({"road_id":"r1","road_name":"Hill Loop"})");
  // The word shorter gives a ride of 1800 seconds, half an hour.
  EXPECT_EQ(post_ok("today", token, with({{"adjust", Value("shorter")}})).find("duration_s")->as_u64(), 1800u);
  // A number is neither null nor a word, so it is refused and not taken as no adjustment.
  EXPECT_EQ(directory_post(standin(), "today", token, with({{"adjust", Value(3)}})).status, 400);
}

TEST_F(Directory, TheFtpOfferRaisesTheFtpWhenUsedAndGoesOnceAnswered) {
  const std::string one = id_token_for(standin(), "u1");
  // The offer is seeded for the account: nothing has set an FTP here, yet it goes from 200 to 212.
  EXPECT_EQ(wire::to_json_text(post_ok("ftp/pending", one)),
            R"({"update":{"from_ftp_w":200,"ftp_w":212,"id":7,"reason":"raised"}})");
  // The client sends only the offer's id and its answer. The new FTP of 212 comes from the offer
  // itself, and its source becomes estimate, which tells it apart from a number the rider typed.
  const Value used = post_ok("ftp/answer", one, with({{"id", Value(7)}, {"answer", Value("used")}}));
  EXPECT_EQ(used.find("current")->find("ftp_w")->as_i64(), 212);
  EXPECT_EQ(used.find("current")->find("ftp_source")->as_string(), "estimate");
  EXPECT_EQ(wire::to_json_text(post_ok("ftp/pending", one)), R"({"update":null})");
  // After the first answer the id is unknown, so a second one gets 404 and cannot undo the first,
  // even with a different word.
  EXPECT_EQ(directory_post(standin(), "ftp/answer", one, with({{"id", Value(7)}, {"answer", Value("kept")}})).status,
            404);

  // Kept, the offer goes and the FTP stays.
  const std::string two = id_token_for(standin(), "u2");
  // The second account has its own offer under the same id 7, untouched by the first one's answer.
  // As it never set an FTP, current stays empty: the offer's 200 is not stored either.
  EXPECT_EQ(wire::to_json_text(post_ok("ftp/answer", two, with({{"id", Value(7)}, {"answer", Value("kept")}}))),
            R"({"current":{}})");
  // By now this account's offer is gone, yet the reply is 400 and not 404: the word is checked
  // before the offer is looked up.
  EXPECT_EQ(directory_post(standin(), "ftp/answer", two, with({{"id", Value(7)}, {"answer", Value("maybe")}})).status,
            400);
}

TEST_F(Directory, AnInviteCodeBefriendsTheRedeemerWithItsMaker) {
  // The code is made by u1 and redeemed by u2, so the two sides of the friendship cannot be
  // confused in the reply.
  const std::string code = text_of(post_ok("friends/invite", id_token_for(standin(), "u1")), "code");
  const std::string other = id_token_for(standin(), "u2");
  // The profile returned is that of the code's maker, p-u1, which lets the redeemer see whom they
  // befriended.
  EXPECT_EQ(wire::to_json_text(post_ok("friends/redeem", other, with({{"code", Value(code)}}))),
            R"({"outcome":"befriended","profile":{"display_name":"Test Rider","public_id":"p-u1"}})");
  // An unknown code is refused with 404; it is not reported as an outcome in a normal reply.
  EXPECT_EQ(directory_post(standin(), "friends/redeem", other, with({{"code", Value("nope")}})).status, 404);
}

}  // namespace
}  // namespace kestrun::services::testing
