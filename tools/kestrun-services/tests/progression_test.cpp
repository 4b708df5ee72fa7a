// The directory's progression operations with state: a lease's scripted
// count, the progress it adds to, and purchases that charge once; with
// --earn-rides and --shipped-items, the rule's count of an uploaded ride and
// the shipped catalogue.
#include <algorithm>
#include <cmath>

#include "kestrun/progression/catalogue.hpp"
#include "kestrun/progression/items.hpp"
#include "kestrun/wire/record.hpp"
#include "services/earning.hpp"
#include "services_testing.hpp"

namespace kestrun::services::testing {
namespace {

// Each test acts as the account u1. Requests go through post(), which hands back the raw answer;
// post_ok() and buy() build on it and return the parsed body. State is set beforehand through the
// control port.
class Progression : public kestrun::testing::ServicesFixture {
 protected:
  void SetUp() override {
    // The base must run first: the token is asked of the program it starts.
    ServicesFixture::SetUp();
    token_ = id_token_for(standin(), "u1");
  }

  Answer post(const std::string& operation, Value own = Value::object()) {
    return directory_post(standin(), operation, token_, std::move(own));
  }
  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns one. After a wrong status the body is therefore still parsed and
  // returned.
  Value post_ok(const std::string& operation, Value own = Value::object()) {
    const Answer answer = post(operation, std::move(own));
    EXPECT_EQ(answer.status, 200) << operation << ": " << answer.body;
    return json(answer.body);
  }
  // Does not check the status, so that one helper serves both outcomes: a sale carries item_id, a
  // refusal carries error. It needs a JSON body, so a purchase whose reply is dropped must go
  // through post().
  Value buy(const std::string& item, const std::string& purchase_id) {
    return json(post("items/purchase", with({{"item_id", Value(item)}, {"purchase_id", Value(purchase_id)}})).body);
  }
  static Value with(std::initializer_list<std::pair<const char*, Value>> members) {
    Value out = Value::object();
    // The members are copied, as the elements of an initializer list are const and cannot be moved
    // from.
    for (const auto& [key, value] : members) out.insert(key, value);
    return out;
  }
  // Gives an empty string when there is no error member, so a purchase that unexpectedly succeeds
  // fails the comparison instead of following a null pointer.
  static std::string reason_of(const Value& refusal) {
    const Value* error = refusal.find("error");
    return error != nullptr ? text_of(*error, "reason") : std::string();
  }

  std::string token_;
};

// One item for each refusal: a jersey to own already, shoes that need level 3, a helmet dearer
// than 250 cols, a retired sleeve, and glasses that are won by a feat.
constexpr const char* kCatalogue = R"([
  {"id":"jersey-plain-rosa","price":250,"min_rider_level":1,"starter":false,"retired":false,"rarity":"club"},
  {"id":"shoe-carbon-black","price":900,"min_rider_level":3,"starter":false,"retired":false,"rarity":"pro"},
  {"id":"helmet-cheap","price":300,"min_rider_level":1,"starter":false,"retired":false,"rarity":"club"},
  {"id":"sleeve-white-cuff","price":250,"min_rider_level":1,"starter":false,"retired":true,"rarity":"club"},
  {"id":"glasses-prism","price":0,"min_rider_level":1,"starter":false,"retired":false,"rarity":"legend",
   "feat":{"measure":"climbing_m","goal":50000}}])";

TEST_F(Progression, ALeaseCountsAsScriptedAndItsCloseAddsToTheProgress) {
  control_ok(standin(), "/account", R"({"account":"u1","xp":900,"cols":40})");
  // With counting 2 the first two asks find the lease open and the third closes it. The scripted
  // xp is reported on every ask, open or closed, but reaches the account only on closing.
  control_ok(standin(), "/lease", R"({"account":"u1","lease":"L1","counting":2,"xp":250,"cols":30,"ride_ons":2})");
  std::vector<bool> closed;
  for (int ask = 1; ask <= 4; ++ask) {
    const Value earning = post_ok("ride", with({{"lease", Value("L1")}}));
    closed.push_back(earning.find("closed")->as_bool());
    EXPECT_EQ(earning.find("xp")->as_u64(), 250u);
    EXPECT_EQ(earning.find("ride_ons")->as_u64(), 2u);
    EXPECT_EQ(text_of(earning, "lease"), "L1");
  }
  EXPECT_EQ(closed, (std::vector<bool>{false, false, true, true}));
  // Closed twice, added once: 900 + 250 is level 2, 1,850 short of level 3.
  const Value progress = post_ok("progress");
  // Cols are 40 + 30 = 70. With 1,150 xp and 1,850 to go, level 3 begins at 3,000. The text is
  // compared whole, so the members stand in alphabetical order.
  EXPECT_EQ(wire::to_json_text(progress),
            R"({"cols":70,"feat_progress":{},"owned":[],"rider_level":2,"sets":[],"xp":1150,"xp_to_next":1850})");

  const Answer unknown = post("ride", with({{"lease", Value("L9")}}));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(reason_of(json(unknown.body)), "unknown_lease");
}

TEST_F(Progression, TheLeaseASessionGrantsFollowsTheSessionScript) {
  // No lease id is given, so the script applies to the lease the next session grants. It must
  // therefore be set before the session is opened.
  control_ok(standin(), "/lease", R"({"account":"u1","counting":1,"xp":10})");
  const std::string lease = text_of(post_ok("session"), "lease");
  EXPECT_FALSE(post_ok("ride", with({{"lease", Value(lease)}})).find("closed")->as_bool());
  EXPECT_TRUE(post_ok("ride", with({{"lease", Value(lease)}})).find("closed")->as_bool());
  EXPECT_EQ(post_ok("progress").find("xp")->as_u64(), 10u);
}

TEST_F(Progression, TheTopLevelHasNoXpToNextAndTheSetStateComesBack) {
  control_ok(standin(), "/account",
             R"({"account":"u1","xp":1225000,"owned":["a"],"sets":["club","pro"],"feat_progress":{"climbing_m":120},
                 "route_maker":true,"catalogue":[{"id":"a","price":0,"min_rider_level":1,"starter":true,"retired":false}]})");
  // At 1,225,000 xp the rider is at level 50 and xp_to_next is left out altogether, not sent as 0
  // or null.
  EXPECT_EQ(wire::to_json_text(post_ok("progress")),
            R"({"cols":0,"feat_progress":{"climbing_m":120},"owned":["a"],"rider_level":50,"sets":["club","pro"],"xp":1225000})");
  EXPECT_EQ(wire::to_json_text(post_ok("account")), R"({"account":{"route_maker":true},"route_maker":true})");
  EXPECT_EQ(wire::to_json_text(post_ok("items")),
            R"({"items":[{"id":"a","min_rider_level":1,"price":0,"retired":false,"starter":true}]})");
}

TEST_F(Progression, APurchaseChargesOnceForItsPurchaseId) {
  // The std::string around the first piece is needed, as two plain character pointers cannot be
  // added.
  control_ok(standin(), "/account", std::string(R"({"account":"u1","cols":1000,"catalogue":)") + kCatalogue + "}");
  EXPECT_EQ(wire::to_json_text(buy("jersey-plain-rosa", "p1")),
            R"({"cols":750,"item_id":"jersey-plain-rosa","owned":["jersey-plain-rosa"]})");
  // The same purchase again: the same outcome, nothing charged.
  EXPECT_EQ(wire::to_json_text(buy("jersey-plain-rosa", "p1")),
            R"({"cols":750,"item_id":"jersey-plain-rosa","owned":["jersey-plain-rosa"]})");
  EXPECT_EQ(post_ok("progress").find("cols")->as_u64(), 750u);

  // The first attempt's answer is lost on the way; its retry is bought,
  // and charged once.
  standin().script(R"({"service":"directory","path":"/v1/items/purchase","drop_reply":true,"times":1})");
  // Status 0 shows that the reply was lost, while the purchase itself went through. The retry
  // under the same id p2 must therefore leave 750 - 300 = 450 cols; a second charge would leave
  // 150.
  EXPECT_EQ(post("items/purchase", with({{"item_id", Value("helmet-cheap")}, {"purchase_id", Value("p2")}})).status,
            0);
  EXPECT_EQ(wire::to_json_text(buy("helmet-cheap", "p2")),
            R"({"cols":450,"item_id":"helmet-cheap","owned":["jersey-plain-rosa","helmet-cheap"]})");
  EXPECT_EQ(post_ok("progress").find("cols")->as_u64(), 450u);
}

TEST_F(Progression, APurchaseIsRefusedForEachReasonAndTheRefusalRepeatsForItsId) {
  control_ok(standin(), "/account",
             std::string(R"({"account":"u1","cols":250,"owned":["jersey-plain-rosa"],"catalogue":)") + kCatalogue + "}");
  struct Case {
    std::string item, reason;
  };
  // The cases also fix which check wins. The shoes cost 900 against 250 cols, yet the answer is
  // rider_level, so the level is tested before the cols. The sleeve and the glasses could be paid
  // for, so only their state can refuse them.
  const Case cases[] = {
      {"nope", "unknown_item"},
      {"jersey-plain-rosa", "owned"},
      {"sleeve-white-cuff", "not_for_sale"},
      {"glasses-prism", "not_for_sale"},
      {"shoe-carbon-black", "rider_level"},
      {"helmet-cheap", "not_enough_cols"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    // The ids run from q1 to q6 in the order of the table, which makes q6 the helmet's refused
    // purchase used again below. Reordering the rows would break that link.
    const Value refusal = buy(c.item, "q" + std::to_string(++n));
    EXPECT_EQ(reason_of(refusal), c.reason) << wire::to_json_text(refusal);
    EXPECT_FALSE(text_of(*refusal.find("error"), "message").empty());
  }
  // Enough cols later: the refused purchase id still answers its refusal.
  control_ok(standin(), "/account", R"({"account":"u1","cols":5000})");
  EXPECT_EQ(reason_of(buy("helmet-cheap", "q6")), "not_enough_cols");
  // A fresh id is judged anew and succeeds with the same item and the same cols that q6 is still
  // refused on.
  EXPECT_EQ(text_of(buy("helmet-cheap", "q7"), "item_id"), "helmet-cheap");
  EXPECT_EQ(post("items/purchase", with({{"item_id", Value("helmet-cheap")}})).status, 400);
}

TEST_F(Progression, TheControlPortRefusesBrokenStateInItsOwnWords) {
  struct Case {
    std::string path, body, error;
  };
  // Where a message ends in "not readable: ", the rest is the reader's own wording and is left
  // unchecked.
  const Case cases[] = {
      {"/account", R"({"xp":1})", "the body is not readable: missing field `account`"},
      {"/account", R"({"account":"u1","xp":-1})", "the body is not readable: "},
      {"/account", R"({"account":"u1","catalogue":{}})", "catalogue must be a list of items"},
      {"/account", R"({"account":"u1","level":3})", "the body is not readable: unknown field `level`"},
      {"/lease", R"({"account":"u1","lease":""})", "lease must not be empty"},
      {"/lease", R"({"account":"u1","counting":"two"})", "the body is not readable: "},
      {"/settings", R"({"piece_bytes":0})", "piece_bytes must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto answer = standin().control("POST", c.path, c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(text_of(json(answer.body), "error").starts_with(c.error)) << answer.body;
  }
}

TEST(EarningRule, CountsWholeKilometresByFiftyMetresMinutesAndMetresClimbed) {
  // Distance counts in whole steps of 50 m and time in whole minutes. 4,120 m gives 82 and 605 s
  // gives 10 minutes, so xp is 82 + 10 x 10 = 182 and cols are 16 + 10 x 25 = 266. Each part is
  // rounded down before adding, so 49.9 m and 59.9 s earn nothing.
  const struct {
    const char* what;
    double distance_m, duration_s, climbed_m;
    RideEarned earned;
  } cases[] = {
      {"ten minutes of the demo's hill", 4120.0, 605.0, 16.6, {82 + 100, 16 + 250}},
      {"a minute short of a minute", 49.9, 59.9, 0.9, {0, 0}},
      {"an hour", 30000.0, 3600.0, 420.0, {600 + 600, 420 + 1500}},
      {"numbers that are no numbers of a ride", -5.0, std::nan(""), -3.0, {0, 0}},
  };
  for (const auto& c : cases) {
    // Negative values and NaN must count as zero. Converting NaN to an integer is undefined in
    // C++, so it has to be caught before any such conversion.
    EXPECT_EQ(earned_by_ride(c.distance_m, c.duration_s, c.climbed_m), c.earned) << c.what;
  }
}

// Keeps the account, token and helpers of Progression and changes only how the program is started.
// The tests of Progression are not run again under these flags.
class RideEarning : public Progression {
 protected:
  std::vector<std::string> standin_args() const override { return {"--earn-rides", "--shipped-items"}; }

  // The uid is the same every time, so a second call makes the same ride again. Distance, duration
  // and climb are those of the first EarningRule row, which is where 182 xp and 266 cols come
  // from.
  Value ride_with(const std::string& lease) {
    Value r = json(R"({"uid":"ride-1","name":"Demo Hill","started_at_unix_s":1797518101,"duration_s":605,
                       "distance_m":4120.0,"elevation_gain_m":16.6,"blocks":[],"samples_gz":"H4sI"})");
    r.insert("lease", Value(lease));
    return r;
  }
};

TEST_F(RideEarning, ASessionsRideCountsUntilItIsUploadedThenEarnsByTheRuleOnce) {
  control_ok(standin(), "/account", R"({"account":"u1","xp":900,"cols":40})");
  const std::string lease = text_of(post_ok("session"), "lease");
  const Value open = post_ok("ride", with({{"lease", Value(lease)}}));
  EXPECT_FALSE(open.find("closed")->as_bool());
  // Until the upload there is no ride to count, so the lease is open and shows 0.
  EXPECT_EQ(open.find("xp")->as_u64(), 0u);
  post_ok("rides/upload", with({{"ride", ride_with(lease)}}));
  // Asked twice, because asking about a closed lease must not add its earnings again.
  for (int ask = 0; ask < 2; ++ask) {
    const Value closed = post_ok("ride", with({{"lease", Value(lease)}}));
    EXPECT_TRUE(closed.find("closed")->as_bool());
    EXPECT_EQ(closed.find("xp")->as_u64(), 182u);
    EXPECT_EQ(closed.find("cols")->as_u64(), 266u);
  }
  // The same ride uploaded again, and a ride of no lease of the account's, earn nothing more.
  post_ok("rides/upload", with({{"ride", ride_with(lease)}}));
  // The upload is still answered with 200; a lease that is not the account's costs the ride its
  // earnings, not its acceptance.
  post_ok("rides/upload", with({{"ride", ride_with("someone-elses")}}));
  const Value progress = post_ok("progress");
  EXPECT_EQ(progress.find("xp")->as_u64(), 900u + 182u);
  EXPECT_EQ(progress.find("cols")->as_u64(), 40u + 266u);
  EXPECT_EQ(progress.find("rider_level")->as_u64(), 2u);
}

TEST_F(RideEarning, AScriptedSessionLeaseKeepsItsScript) {
  // Counting 0 closes the lease on the very first ask, which adds the 10 xp. The later upload
  // would be worth 182 by the rule, so a total of 10 shows that the script won.
  control_ok(standin(), "/lease", R"({"account":"u1","counting":0,"xp":10})");
  const std::string lease = text_of(post_ok("session"), "lease");
  EXPECT_TRUE(post_ok("ride", with({{"lease", Value(lease)}})).find("closed")->as_bool());
  post_ok("rides/upload", with({{"ride", ride_with(lease)}}));
  EXPECT_EQ(post_ok("progress").find("xp")->as_u64(), 10u);
}

TEST_F(RideEarning, TheCatalogueIsTheShippedOneAndItsItemsSell) {
  // find() points into the temporary reply, which is gone at the end of the statement. The value
  // is copied out here for that reason; keeping the pointer would leave it dangling.
  const Value items = *post_ok("items").find("items");
  const std::vector<progression::ShippedItem> shipped = progression::load_shipped_catalogue();
  // Equal sizes are needed before the loop below, which compares the two lists position by
  // position and so requires the same order as well.
  ASSERT_EQ(items.as_array().size(), shipped.size());
  const auto reply = wire::from_value<progression::ItemsReply>(post_ok("items"));
  ASSERT_TRUE(reply) << reply.error().text();
  for (std::size_t i = 0; i < shipped.size(); ++i) {
    const progression::CatalogueItem item = reply->items[i].to_catalogue_item();
    EXPECT_EQ(item.id, shipped[i].id);
    EXPECT_EQ(item.price, shipped[i].price) << item.id;
    EXPECT_EQ(item.min_rider_level, shipped[i].min_rider_level) << item.id;
    EXPECT_EQ(item.rarity, shipped[i].rarity) << item.id;
    EXPECT_EQ(item.feat, shipped[i].feat) << item.id;
    EXPECT_EQ(item.retired, shipped[i].retired) << item.id;
  }
  // The starters are the rider's from the start.
  const Value owned = *post_ok("progress").find("owned");
  for (const auto& item : shipped) {
    if (!item.starter) continue;
    const auto& list = owned.as_array();
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const Value& v) { return v.as_string() == item.id; }))
        << item.id;
  }
  // A ten-minute ride's cols buy a club item.
  const std::string lease = text_of(post_ok("session"), "lease");
  // The upload alone credits the cols: the purchase below is made without asking for the ride
  // first.
  post_ok("rides/upload", with({{"ride", ride_with(lease)}}));
  // Looks for an item this rider can buy: sold for cols and not won by a feat, not retired, open
  // to level 1, and at most the 266 cols the ride brings.
  const auto club = std::find_if(shipped.begin(), shipped.end(), [](const progression::ShippedItem& item) {
    return item.rarity == progression::Rarity::club && !item.feat && !item.retired && item.min_rider_level <= 1 &&
           item.price <= 266;
  });
  // Stops before the iterator is dereferenced, should the shipped catalogue hold no such item.
  ASSERT_NE(club, shipped.end());
  const Value bought = buy(club->id, "p1");
  EXPECT_EQ(text_of(bought, "item_id"), club->id) << wire::to_json_text(bought);
  // The account began with no cols, so what remains is the ride's 266 less the price.
  EXPECT_EQ(bought.find("cols")->as_u64(), 266u - club->price);
}

}  // namespace
}  // namespace kestrun::services::testing
