// The route server's operations against the services stand-in: the view
// derived from each status, the list with its quota and queue, the fetch
// again after a reply without a route, and the failure codes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "online/directory_testing.hpp"
#include "kestrun/client/online/filmed_route_service.hpp"

namespace kestrun::client {
namespace {

using testing::DirectoryFixture;

std::string route_json(std::string_view id, std::string_view status) {
  return fmt::format(R"({{"route_id":"{}","name":"N {}","status":{},"created_at":5,"stages":[]}})", id, id, status);
}

TEST(ServerRouteView, EachStatusOpensAtItsStepWithItsRideabilityAndFreshness) {
  struct Case {
    std::string status;
    std::string derived;  // opens, freshness and rideable as the page gets them
  };
  // In these cases a route is rideable just when it opens at "finish", and it then has a freshness
  // as well. A failed job has a freshness but is not rideable. A status word the client does not
  // know opens at "processing" and is no error, so a newer server does not break the list.
  const std::vector<Case> cases = {
      {R"({"is":"uploading","fraction":0.5})", R"("trim",null,false)"},
      {R"({"is":"checking_the_video"})", R"("trim",null,false)"},
      {R"({"is":"ready_to_process"})", R"("trim",null,false)"},
      {R"({"is":"process_again"})", R"("check",null,false)"},
      {R"({"is":"refused","reason":"dark"})", R"("processing",null,false)"},
      {R"({"is":"waiting","position":2})", R"("processing",null,false)"},
      {R"({"is":"processing","fraction":0.1})", R"("processing",null,false)"},
      {R"({"is":"expired"})", R"("processing",null,false)"},
      {R"({"is":"unknown"})", R"("processing",null,false)"},
      {R"({"is":"a_new_word"})", R"("processing",null,false)"},
      {R"({"is":"job_failed","failure":"no gps"})", R"("processing",{"state":"failed","failure":"no gps"},false)"},
      {R"({"is":"ready_to_finish"})", R"("finish",{"state":"up_to_date"},true)"},
      {R"({"is":"submitted"})", R"("finish",{"state":"up_to_date"},true)"},
      {R"({"is":"out_of_date"})", R"("finish",{"state":"out_of_date"},true)"},
      {R"({"is":"updating","fraction":0.25})", R"("finish",{"state":"updating","fraction":0.25},true)"},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so the status text of each case must be valid
    // JSON.
    auto view = read_route_view(*wire::parse_value(route_json("r1", c.status)), "/p/r1.json");
    ASSERT_TRUE(view.has_value()) << c.status;
    EXPECT_EQ(view->route_id, "r1");
    EXPECT_EQ(view->name, "N r1");
    EXPECT_EQ(view->created_at, 5);
    EXPECT_EQ(view->path, "/p/r1.json");
    // Joins the three derived values into one string for a single comparison. An update at 0.25
    // gives "finish", then its freshness object, then true.
    const std::string derived = wire::to_json_text(view->opens) + "," + wire::to_json_text(view->freshness) + "," +
                                (view->rideable ? "true" : "false");
    EXPECT_EQ(derived, c.derived) << c.status;
  }
  // A value that is no object, an object without a status, and an id that is a number all give the
  // same code, with no partly filled view.
  for (const char* broken : {"null", "7", "{}", R"({"route_id":"r1"})", R"({"route_id":3,"status":{"is":"expired"}})"}) {
    auto view = read_route_view(*wire::parse_value(broken), std::nullopt);
    ASSERT_FALSE(view.has_value()) << broken;
    EXPECT_EQ(view.error(), "unreadable");
  }
}

TEST(ServerRouteList, QuotaNeedsTwoByteCountsAndTheWaitAnyNumber) {
  struct Case {
    std::string quota;
    std::optional<StorageQuota> read;
  };
  // Bytes become units of 10^9 cut to one decimal: 1234567890 reads as 1.2. The 99999999 case
  // shows that it is cut and not rounded, as rounding would give 0.1. If either count is negative,
  // fractional, missing or a string, there is no quota at all.
  for (const auto& c : std::vector<Case>{
           {R"({"used_bytes":1234567890,"limit_bytes":50000000000})", StorageQuota{1.2, 50.0}},
           {R"({"used_bytes":0,"limit_bytes":99999999})", StorageQuota{0.0, 0.0}},
           {R"({"used_bytes":-1,"limit_bytes":50000000000})", std::nullopt},
           {R"({"used_bytes":1.5,"limit_bytes":50000000000})", std::nullopt},
           {R"({"used_bytes":1234567890})", std::nullopt},
           {R"({"used_bytes":"1","limit_bytes":2})", std::nullopt},
           {"null", std::nullopt},
           {"[1,2]", std::nullopt},
       }) {
    EXPECT_EQ(read_storage_quota(*wire::parse_value(c.quota)), c.read) << c.quota;
  }
  EXPECT_EQ(read_queue_wait(*wire::parse_value(R"({"wait_s":90})")), 90.0);
  EXPECT_EQ(read_queue_wait(*wire::parse_value(R"({"wait_s":12.5})")), 12.5);
  // Unlike the byte counts, the wait may be fractional or negative and is passed on as it came.
  // Only a value that is no number, or a missing one, gives no wait.
  EXPECT_EQ(read_queue_wait(*wire::parse_value(R"({"wait_s":-3})")), -3.0);
  for (const char* none : {R"({"wait_s":"90"})", "{}", "null", "[90]"}) {
    EXPECT_EQ(read_queue_wait(*wire::parse_value(none)), std::nullopt) << none;
  }
}

class ServerRoutes : public DirectoryFixture {
 protected:
  // Returns the paths in the order the requests were recorded, from the start of the test.
  std::vector<std::string> paths_asked() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.find("path")->as_string());
    return out;
  }
};

TEST_F(ServerRoutes, TheListKeepsReadableRoutesWithTheirPathsQuotaAndWait) {
  const DirectoryLink l = link();
  // Of the three entries only the first is readable: 7 is no object and r2 has no status. The bad
  // ones are dropped one by one without failing the list.
  answer("filmed/list", 200,
         fmt::format(R"({{"routes":[{},7,{}],"quota":{{"used_bytes":1234567890,"limit_bytes":50000000000}},)"
                     R"("queue":{{"wait_s":90}}}})",
                     route_json("r1", R"({"is":"waiting"})"), R"({"route_id":"r2"})"));
  // The paths are matched by route id. The one for r2 goes unused because its entry is dropped.
  auto list = run(list_directory_routes(l, {{"r1", "/projects/r1/recipe.json"}, {"r2", "/x"}}));
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->routes.size(), 1u);
  EXPECT_EQ(list->routes[0].route_id, "r1");
  EXPECT_EQ(list->routes[0].path, "/projects/r1/recipe.json");
  EXPECT_EQ(list->quota, (StorageQuota{1.2, 50.0}));
  EXPECT_EQ(list->queue_wait_s, 90.0);
  // The list request adds no fields of its own.
  EXPECT_EQ(wire::to_json_text(last_fields()), "{}");

  // A reply without a routes array counts as an empty list and not as a failure, and quota and
  // wait are then absent.
  for (const char* body : {"{}", R"({"routes":{}})"}) {
    answer("filmed/list", 200, body);
    auto empty = run(list_directory_routes(l, {}));
    ASSERT_TRUE(empty.has_value()) << body;
    EXPECT_TRUE(empty->routes.empty());
    EXPECT_EQ(empty->quota, std::nullopt);
    EXPECT_EQ(empty->queue_wait_s, std::nullopt);
  }
  // A route without a known path has none.
  answer("filmed/list", 200, fmt::format(R"({{"routes":[{}]}})", route_json("r9", R"({"is":"expired"})")));
  auto unknown = run(list_directory_routes(l, {{"r1", "/p"}}));
  ASSERT_TRUE(unknown.has_value() && unknown->routes.size() == 1u);
  EXPECT_EQ(unknown->routes[0].path, std::nullopt);
}

TEST_F(ServerRoutes, AnUpdateAnsweredWithoutARouteFetchesAgainAndThatIsFinal) {
  const DirectoryLink l = link();
  // The update succeeds but brings no route, which makes the command ask filmed/get. That second
  // answer decides the outcome, so the refusal there becomes the error although the update went
  // through.
  answer("filmed/update", 200, "{}");
  answer("filmed/get", 403, R"({"error":{"reason":"not_yours","message":"M"}})");
  auto updated = run(update_directory_route(l, "r1", *wire::parse_value(R"({"trim":[1,2]})"), "/p"));
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error(), "not_yours");
  const auto sent = bodies();
  // This must be an ASSERT, because sent[0] is read below. sent[0] is the update with its recipe,
  // while last_fields() holds the fetch, which carries only the id.
  ASSERT_EQ(paths_asked(), (std::vector<std::string>{"/v1/filmed/update", "/v1/filmed/get"}));
  EXPECT_EQ(wire::to_json_text(*sent[0].find("recipe")), R"({"trim":[1,2]})");
  EXPECT_EQ(sent[0].find("route_id")->as_string(), "r1");
  EXPECT_EQ(wire::to_json_text(last_fields()), R"({"route_id":"r1"})");

  // An unreadable route in the reply also fetches again; here the fetch
  // answers a readable route.
  answer("filmed/update", 200, R"({"route":{"route_id":"r1","status":7}})");
  answer("filmed/get", 200, fmt::format(R"({{"route":{}}})", route_json("r1", R"({"is":"ready_to_process"})")));
  // The path given by the caller must also reach a view that came from the second fetch.
  updated = run(update_directory_route(l, "r1", wire::Value::object(), "/p"));
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ(updated->path, "/p");
  EXPECT_EQ(paths_asked().back(), "/v1/filmed/get");
}

TEST_F(ServerRoutes, ActionsPostToTheirPathsAndReadTheRouteOfTheReply) {
  const DirectoryLink l = link();
  for (const auto& [action, path] : std::vector<std::pair<RouteAction, std::string>>{
           {RouteAction::process, "/v1/filmed/process"},
           {RouteAction::stop, "/v1/filmed/stop"},
           {RouteAction::submit, "/v1/filmed/submit"}}) {
    // Dropping the four characters of "/v1/" turns "/v1/filmed/stop" into "filmed/stop", the form
    // that answer() takes.
    answer(path.substr(4), 200, fmt::format(R"({{"route":{}}})", route_json("r1", R"({"is":"submitted"})")));
    // Requests pile up over the loop, so the count is taken anew in each round. One more request
    // means that the route in the reply was used directly.
    const std::size_t before = requests().size();
    auto view = run(act_on_directory_route(l, "r1", action, std::nullopt));
    ASSERT_TRUE(view.has_value()) << view.error();
    EXPECT_TRUE(view->rideable);
    EXPECT_EQ(requests().size(), before + 1);  // no second fetch
    EXPECT_EQ(paths_asked().back(), path);
    EXPECT_EQ(wire::to_json_text(last_fields()), R"({"route_id":"r1"})");
  }
}

TEST_F(ServerRoutes, FailuresAreShortCodes) {
  const DirectoryLink l = link();
  answer("filmed/get", 401, R"({"error":{"reason":"not_signed_in"}})");
  // A 401 becomes "sign_in" and also makes the identity forget its sign-in, once.
  EXPECT_EQ(run(fetch_directory_route(l, "r1", std::nullopt)).error(), "sign_in");
  EXPECT_EQ(identity.forgotten, 1);
  answer("filmed/get", 500, "<html/>");
  // A server error whose body is not JSON is reported like a failed connection.
  EXPECT_EQ(run(fetch_directory_route(l, "r1", std::nullopt)).error(), "unreachable");
  answer("filmed/get", 200, R"({"route":null})");
  // The call itself succeeded, but a fetch without a route has nothing to return.
  EXPECT_EQ(run(fetch_directory_route(l, "r1", std::nullopt)).error(), "unreadable");
  answer("filmed/list", 404, R"({"error":{"reason":"no_route_maker"}})");
  // Other refusals keep the directory's own reason as the code.
  EXPECT_EQ(run(list_directory_routes(l, {})).error(), "no_route_maker");
}

TEST_F(ServerRoutes, TheTaskFetchNeedsTheSharedIdentity) {
  // Nothing has been put into this handle, so there is no identity to ask with. The command must
  // stop before it sends a request.
  webshell::AppHandle app;
  auto fetched = run(fetch_route_for_task(app, "r1", "/p"));
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), "sign_in");
  EXPECT_TRUE(requests().empty());
}

TEST_F(ServerRoutes, TheVideoAnswerIsReadOrUnreachable) {
  const DirectoryLink l = link();
  answer("filmed/video", 200,
         R"({"url":"https://127.0.0.1:9/package/abc/1/hls/master.m3u8?token=t&expires=9","expires_at_s":9})");
  // The video address must begin with https and its expiry must not be negative. Each rejected
  // body below breaks one of these rules, and both give "unreachable" even though the reply was a
  // 200.
  auto video = run(fetch_route_video(l, "abc"));
  ASSERT_TRUE(video.has_value()) << video.error();
  EXPECT_TRUE(video->url.starts_with("https://"));
  EXPECT_EQ(wire::to_json_text(last_fields()), R"({"route_id":"abc"})");
  for (const char* rejected : {R"({"url":"http://v/m.m3u8","expires_at_s":5})",
                               R"({"url":"https://v/m.m3u8","expires_at_s":-1})"}) {
    answer("filmed/video", 200, rejected);
    EXPECT_EQ(run(fetch_route_video(l, "abc")).error(), "unreachable") << rejected;
  }
  // A refusal from the directory keeps its reason, in contrast to a reply that cannot be used.
  answer("filmed/video", 404, R"({"error":{"reason":"unknown_route"}})");
  EXPECT_EQ(run(fetch_route_video(l, "abc")).error(), "unknown_route");
}

}  // namespace
}  // namespace kestrun::client
