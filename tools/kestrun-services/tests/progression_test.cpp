// The directory's progression operations with state: a lease's scripted
// count, the progress it adds to, and purchases that charge once.
#include "services_testing.hpp"

namespace kestrun::services::testing {
namespace {

class Progression : public kestrun::testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    token_ = id_token_for(standin(), "u1");
  }

  Answer post(const std::string& operation, Value own = Value::object()) {
    return directory_post(standin(), operation, token_, std::move(own));
  }
  Value post_ok(const std::string& operation, Value own = Value::object()) {
    const Answer answer = post(operation, std::move(own));
    EXPECT_EQ(answer.status, 200) << operation << ": " << answer.body;
    return json(answer.body);
  }
  Value buy(const std::string& item, const std::string& purchase_id) {
    return json(post("items/purchase", with({{"item_id", Value(item)}, {"purchase_id", Value(purchase_id)}})).body);
  }
  static Value with(std::initializer_list<std::pair<const char*, Value>> members) {
    Value out = Value::object();
    for (const auto& [key, value] : members) out.insert(key, value);
    return out;
  }
  static std::string reason_of(const Value& refusal) {
    const Value* error = refusal.find("error");
    return error != nullptr ? text_of(*error, "reason") : std::string();
  }

  std::string token_;
};

constexpr const char* kCatalogue = R"([
  {"id":"jersey-plain-rosa","price":250,"min_rider_level":1,"starter":false,"retired":false,"rarity":"club"},
  {"id":"shoe-carbon-black","price":900,"min_rider_level":3,"starter":false,"retired":false,"rarity":"pro"},
  {"id":"helmet-cheap","price":300,"min_rider_level":1,"starter":false,"retired":false,"rarity":"club"},
  {"id":"sleeve-white-cuff","price":250,"min_rider_level":1,"starter":false,"retired":true,"rarity":"club"},
  {"id":"glasses-prism","price":0,"min_rider_level":1,"starter":false,"retired":false,"rarity":"legend",
   "feat":{"measure":"climbing_m","goal":50000}}])";

TEST_F(Progression, ALeaseCountsAsScriptedAndItsCloseAddsToTheProgress) {
  control_ok(standin(), "/account", R"({"account":"u1","xp":900,"cols":40})");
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
  EXPECT_EQ(wire::to_json_text(progress),
            R"({"cols":70,"feat_progress":{},"owned":[],"rider_level":2,"sets":[],"xp":1150,"xp_to_next":1850})");

  const Answer unknown = post("ride", with({{"lease", Value("L9")}}));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(reason_of(json(unknown.body)), "unknown_lease");
}

TEST_F(Progression, TheLeaseASessionGrantsFollowsTheSessionScript) {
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
  EXPECT_EQ(wire::to_json_text(post_ok("progress")),
            R"({"cols":0,"feat_progress":{"climbing_m":120},"owned":["a"],"rider_level":50,"sets":["club","pro"],"xp":1225000})");
  EXPECT_EQ(wire::to_json_text(post_ok("account")), R"({"account":{"route_maker":true},"route_maker":true})");
  EXPECT_EQ(wire::to_json_text(post_ok("items")),
            R"({"items":[{"id":"a","min_rider_level":1,"price":0,"retired":false,"starter":true}]})");
}

TEST_F(Progression, APurchaseChargesOnceForItsPurchaseId) {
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
    const Value refusal = buy(c.item, "q" + std::to_string(++n));
    EXPECT_EQ(reason_of(refusal), c.reason) << wire::to_json_text(refusal);
    EXPECT_FALSE(text_of(*refusal.find("error"), "message").empty());
  }
  // Enough cols later: the refused purchase id still answers its refusal.
  control_ok(standin(), "/account", R"({"account":"u1","cols":5000})");
  EXPECT_EQ(reason_of(buy("helmet-cheap", "q6")), "not_enough_cols");
  EXPECT_EQ(text_of(buy("helmet-cheap", "q7"), "item_id"), "helmet-cheap");
  EXPECT_EQ(post("items/purchase", with({{"item_id", Value("helmet-cheap")}})).status, 400);
}

TEST_F(Progression, TheControlPortRefusesBrokenStateInItsOwnWords) {
  struct Case {
    std::string path, body, error;
  };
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

}  // namespace
}  // namespace kestrun::services::testing
