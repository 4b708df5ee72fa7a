// The kit room's and the ride summary's commands through the dispatcher,
// against the services stand-in: the rider signed in with a kept session,
// the revealed items in a folder of the test's own, and the ride-earning
// waits on a virtual clock that only the test moves.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch_testing.hpp"
#include "kestrun/client/app/initial_state.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/store/revealed.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/testing/drive.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "online/directory_testing.hpp"
#include "online/training_testing.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using client::testing::call;
using client::testing::Dispatched;
using client::testing::file_text;
using client::testing::KeptSignIn;
using client::testing::object;
using webshell::Answer;
using wire::Value;

// Polls in real time, bounded, for what the command's task does.
bool progression_commands_soon(const std::function<bool()>& done) {
  // These ten seconds are real time. They let tasks run but never move the virtual clock, so a
  // command asleep on that clock stays asleep however long this polls.
  return kestrun::testing::poll_until(done, 10s, 1ms);
}

// A text that does not parse fails the test and gives an empty value, so the caller can go on
// without reading a failed result.
Value json(std::string_view text) {
  auto value = wire::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Value();
}
Answer shown(std::string_view text) { return Answer::of_value(json(text)); }

class ProgressionCommands : public client::testing::SignedInCommands {
 protected:
  void SetUp() override {
    SignedInCommands::SetUp();
    account = sign_in(app, kept);
    app.state().manage(std::make_shared<RevealedItems>(data / "revealed.json"));
    app.state().manage(std::make_shared<ItemPurchases>());
    app.state().manage(std::make_shared<RideEarnedState>());
    // A store that fails to open ends the set-up at the assertion, before the result is
    // dereferenced.
    auto db = open_ride_store(data / "rides.sqlite");
    ASSERT_TRUE(db.has_value()) << db.error().text();
    // The device factory returns null, so these tests run with no device session behind the ride.
    ride = std::make_shared<RideSessionState>(make_ride_store(std::move(*db)), data / "kestrun-server",
                                              data / "workouts",
                                              [](RideSessionState&) { return std::shared_ptr<DeviceSession>(); });
    app.state().manage(ride);
  }

  Answer run(std::string name, Value args = Value::object()) {
    return call(app, std::move(name), std::move(args)).wait();
  }
  // This is a full `items_status` call, not a plain read: it sends requests and can seed the
  // account's revealed items.
  Value items_view() {
    const Answer got = run("items_status");
    EXPECT_EQ(got.kind, Answer::Kind::Value) << wire::to_json_text(got.value);
    return got.value;
  }
  // The ids of the view's items marked new.
  std::vector<std::string> new_ids() {
    std::vector<std::string> out;
    // The view is kept in a local because the loop walks an array inside it.
    const Value view = items_view();
    for (const Value& item : view.find("items")->as_array()) {
      if (item.find("new")->as_bool()) out.push_back(item.find("id")->as_string());
    }
    return out;
  }
  Answer buy(std::string item) { return run("purchase_item", object({{"item_id", Value(std::move(item))}})); }

  // The stand-in's own state of the account: its catalogue and standing.
  void set_account(std::string_view fields) {
    // `fields` is spliced in as raw JSON members, without a leading comma. Members left out keep
    // their earlier values: a later post of "owned" alone leaves the catalogue and the cols as
    // they were.
    const auto reply =
        standin().control("POST", "/account", R"({"account":")" + account + "\"," + std::string(fields) + "}");
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  std::size_t asked(std::string_view operation) {
    std::size_t n = 0;
    // The whole path is compared, so "items" does not count the requests to "items/purchase". Each
    // match adds 1.
    for (const auto& request : requests()) n += request.find("path")->as_string() == "/v1/" + std::string(operation);
    return n;
  }
  // One id for each purchase attempt in the order sent, failed attempts included; bodies without
  // the field are passed over.
  std::vector<std::string> purchase_ids() {
    std::vector<std::string> out;
    for (const auto& body : bodies()) {
      if (const Value* id = body.find("purchase_id")) out.push_back(id->as_string());
    }
    return out;
  }

  // `ago` puts the end of the ride in the past. The end time also tells rides apart: the same
  // lease with another end counts as a new ride, so tests that reuse "L" move the clock or change
  // `ago` first. An empty lease is a ride with nothing to ask about.
  void ride_ends(std::optional<std::string> lease, runtime::Duration ago = {}) {
    *lock_anyway(ride->lease) = std::move(lease);
    *lock_anyway(ride->ride_ended_at) = clock.now() - ago;
  }
  // Waits until a call sleeps on the clock: the spacing of asks is then
  // the only sleeper, as no request is under way.
  void until_parked() { ASSERT_TRUE(progression_commands_soon([&] { return clock.sleepers() == 1; })); }

  std::shared_ptr<KeptSignIn> kept = std::make_shared<KeptSignIn>();
  std::string account;
  webshell::AppHandle app;
  kestrun::testing::TempDir data{"progression-commands"};
  std::shared_ptr<RideSessionState> ride;
};

// ---------------------------------------------------------------- items_status

TEST_F(ProgressionCommands, TheBuiltInCatalogueStandsInWhenTheDirectoryFails) {
  // Checks the view shown when the directory cannot give one: the whole built-in catalogue, with
  // just the starter items owned. An owned item that has a feat is still not `unlocked`, so the
  // two flags must not be taken for one another.
  const auto check_starter_only = [&](const std::string& message) -> Value {
    Value view = items_view();
    EXPECT_EQ(view.find("state")->as_string(), "starter_only");
    EXPECT_EQ(view.find("message")->as_string(), message);
    const auto& items = view.find("items")->as_array();
    EXPECT_EQ(items.size(), 98u);
    std::size_t owned = 0;
    for (const Value& item : items) {
      const bool starter = item.find("owned")->as_bool();
      owned += starter ? 1 : 0;
      EXPECT_EQ(item.find("unlocked")->as_bool(), starter && item.find("feat")->is_null());
      EXPECT_TRUE(item.find("ask")->is_null());
      EXPECT_FALSE(item.find("veiled")->as_bool());
      EXPECT_FALSE(item.find("new")->as_bool());
    }
    EXPECT_EQ(owned, 21u);
    return view;
  };
  // The items answered, the progress refused: the refusal's own sentence.
  answer("items", 200, R"({"items":[]})");
  answer("progress", 403, R"({"error":{"reason":"banned","message":"No progress for you."}})");
  // A refusal's message is shown as it came, while the 503 below is wrapped in a sentence about
  // reaching the service.
  check_starter_only("No progress for you.");
  answer("items", 503, R"({"error":{"reason":"unavailable","message":"down for upkeep"}})");
  const Value view = check_starter_only("Can't reach Dovozudi right now (down for upkeep).");
  // The second view failed at the items, so the progress was not asked again: the 1 is from the
  // first view.
  EXPECT_EQ(asked("progress"), 1u);

  // A built-in item as the kit room gets it.
  EXPECT_EQ(view.find("items")->as_array().at(2),
            json(R"({"id":"shorts-plain-black","rarity":"stock","price":0,"min_rider_level":1,"feat":null,)"
                 R"("owned":true,"unlocked":true,"retired":false,"ask":null,"veiled":false,"new":false})"));
  // A failed view must not seed the account. With only the starters recorded, items the rider had
  // long owned would show as new at the next good answer.
  EXPECT_FALSE(std::filesystem::exists(data / "revealed.json"));

  standin().stop();
  const Value down = items_view();
  // The middle of the message carries the connection error, so only its two ends are fixed. A
  // second view must then give the very same text.
  const std::string message = down.find("message")->as_string();
  EXPECT_TRUE(message.starts_with("Can't reach Dovozudi right now (the directory could not be reached: ")) << message;
  EXPECT_TRUE(message.ends_with(").")) << message;
  check_starter_only(message);
}

TEST_F(ProgressionCommands, EachItemAsksWhatStandsBetweenTheRiderAndIt) {
  // The cases stand in pairs around the limits: level short, cols short, nothing short, then the
  // two kinds of legend item just below and at a quarter of what they need.
  const struct {
    const char* progress;  // xp, rider_level, cols, feat_progress
    const char* item;      // after "id", "min_rider_level", "starter" and "retired"
    // Distance left is the missing XP at 20 a kilometre, rounded up: (15000 - 5500) / 20 = 475,
    // and (66000 - 16499) / 20 = 2475.05 gives 2476. For cols, 250 - 180 = 70 are missing, one per
    // metre climbed, with 180 / 250 = 0.72 done. A price equal to the cols held asks nothing. The
    // uneven fractions go through `to_json_text` so that they are printed as the program prints
    // them.
    std::string ask;
    // The limit itself is not veiled: a quarter of 66000 is 16500, so 16499 XP hides the item and
    // 16500 shows it; likewise 24 of 100 km hides and 25 shows. Feat progress that is absent
    // counts as 0 and leaves `have` null.
    bool veiled;
  } cases[] = {
      {R"("xp":5500,"rider_level":4,"cols":180)", R"("price":100,"min_rider_level":6,"rarity":"club")",
       R"({"kind":"rider_level","level":6,"km":475,"progress":)" + wire::to_json_text(Value(5500.0 / 15000.0)) + "}",
       false},
      {R"("xp":5500,"rider_level":4,"cols":180)", R"("price":250,"min_rider_level":4,"rarity":"pro")",
       R"({"kind":"cols_short","cols":70,"climbing_m":70,"progress":0.72})", false},
      {R"("xp":5500,"rider_level":4,"cols":180)", R"("price":180,"min_rider_level":1)", "null", false},
      // A legend item is veiled below a quarter of its level's XP.
      {R"("xp":16499,"rider_level":6,"cols":0)", R"("price":9000,"min_rider_level":12,"rarity":"legend")",
       R"({"kind":"rider_level","level":12,"km":2476,"progress":)" + wire::to_json_text(Value(16499.0 / 66000.0)) +
           "}",
       true},
      {R"("xp":16500,"rider_level":6,"cols":0)", R"("price":9000,"min_rider_level":12,"rarity":"legend")",
       R"({"kind":"rider_level","level":12,"km":2475,"progress":0.25})", false},
      // A legend feat item, below a quarter of its goal.
      {R"("xp":0,"rider_level":1,"cols":0)",
       R"("price":0,"min_rider_level":1,"rarity":"legend","feat":{"measure":"distance_km","goal":100})",
       R"({"kind":"feat","measure":"distance_km","goal":100,"have":null,"progress":0.0})", true},
      {R"("xp":0,"rider_level":1,"cols":0,"feat_progress":{"distance_km":24})",
       R"("price":0,"min_rider_level":1,"rarity":"legend","feat":{"measure":"distance_km","goal":100})",
       R"({"kind":"feat","measure":"distance_km","goal":100,"have":24,"progress":0.24})", true},
      {R"("xp":0,"rider_level":1,"cols":0,"feat_progress":{"distance_km":25})",
       R"("price":0,"min_rider_level":1,"rarity":"legend","feat":{"measure":"distance_km","goal":100})",
       R"({"kind":"feat","measure":"distance_km","goal":100,"have":25,"progress":0.25})", false},
  };
  // Each round queues one reply for the items and one for the progress, which its single view uses
  // up, so no case sees another's numbers.
  for (const auto& c : cases) {
    answer("items", 200,
           std::string(R"({"items":[{"id":"x","starter":false,"retired":false,)") + c.item + "}]}");
    answer("progress", 200, std::string("{") + c.progress + R"(,"owned":[]})");
    const Value view = items_view();
    // Has to stop the test: the built-in catalogue also has an item at index 0, and the checks
    // below would then compare the wrong one.
    ASSERT_EQ(view.find("state")->as_string(), "shown") << c.item;
    const Value& item = view.find("items")->as_array().at(0);
    EXPECT_EQ(*item.find("ask"), json(c.ask)) << c.progress << " " << c.item;
    EXPECT_EQ(item.find("veiled")->as_bool(), c.veiled) << c.progress << " " << c.item;
  }

  // Owned and retired items ask nothing and are never veiled; the owned
  // one is new, as the account was first seen owning nothing.
  answer("items", 200,
         R"({"items":[{"id":"a","price":9000,"min_rider_level":12,"starter":false,"retired":false,"rarity":"legend"},)"
         R"({"id":"b","price":9000,"min_rider_level":12,"starter":false,"retired":true,"rarity":"legend"}]})");
  answer("progress", 200, R"({"xp":0,"rider_level":1,"cols":3,"owned":["a"],"sets":["club","gold"]})");
  // Owning "a" does not make it `unlocked`, since the rider is at level 1 and it needs 12. Of the
  // two sets answered only "club" comes through; "gold" is dropped.
  EXPECT_EQ(run("items_status"),
            shown(R"({"state":"shown","cols":3,"rider_level":1,"items":[)"
                  R"({"id":"a","rarity":"legend","price":9000,"min_rider_level":12,"feat":null,"owned":true,)"
                  R"("unlocked":false,"retired":false,"ask":null,"veiled":false,"new":true},)"
                  R"({"id":"b","rarity":"legend","price":9000,"min_rider_level":12,"feat":null,"owned":false,)"
                  R"("unlocked":false,"retired":true,"ask":null,"veiled":false,"new":false}],)"
                  R"("completed_sets":["club"]})"));
}

// ---------------------------------------------------------------- reveals

constexpr char CATALOGUE[] =
    R"("catalogue":[{"id":"stock-a","price":0,"min_rider_level":1,"starter":true,"retired":false},)"
    R"({"id":"club-a","price":100,"min_rider_level":1,"starter":false,"retired":false,"rarity":"club"},)"
    R"({"id":"club-b","price":100,"min_rider_level":1,"starter":false,"retired":false},)"
    R"({"id":"stock-b","price":0,"min_rider_level":1,"starter":true,"retired":false,"rarity":"stock"},)"
    R"({"id":"pro-a","price":300,"min_rider_level":1,"starter":false,"retired":false,"rarity":"pro"}])";

// Follows one account from its first view through a later grant to the reveal. The catalogue is
// posted once and stays for the second post.
TEST_F(ProgressionCommands, ItemsOwnedLaterAreNewUntilRevealed) {
  set_account(std::string(CATALOGUE) + R"(,"owned":["stock-a","club-a"])");
  // The first sight of the account seeds it: nothing is new.
  EXPECT_EQ(new_ids(), std::vector<std::string>{});
  // The ids are written sorted, not in the directory's order, and under the account they belong
  // to. Starter items are recorded along with the rest.
  EXPECT_EQ(file_text(data / "revealed.json"),
            "{\n  \"format_version\": 1,\n  \"accounts\": {\n    \"" + account +
                "\": [\n      \"club-a\",\n      \"stock-a\"\n    ]\n  }\n}");

  // The directory grants two more; the stock one is never announced.
  set_account(R"("owned":["stock-a","club-a","club-b","stock-b"])");
  // Asked twice on purpose: looking at the kit room does not use up the mark, only `mark_revealed`
  // does. "club-b" has no rarity in the catalogue and is announced all the same.
  EXPECT_EQ(new_ids(), std::vector<std::string>{"club-b"});
  EXPECT_EQ(new_ids(), std::vector<std::string>{"club-b"});
  EXPECT_EQ(run("mark_revealed", object({{"item_id", Value("club-b")}})), Answer::of_value(nullptr));
  EXPECT_EQ(new_ids(), std::vector<std::string>{});
  EXPECT_EQ(run("mark_revealed", object({{"item_id", Value(7)}})),
            client::testing::error(
                "invalid args `item_id` for command `mark_revealed`: invalid type: integer `7`, expected a string"));
}

TEST_F(ProgressionCommands, SignedOutNothingIsRecordedOrNew) {
  // Takes the kept session away after the set-up signed in, so the commands find no one signed in.
  kept->kept.reset();
  set_account(std::string(CATALOGUE) + R"(,"owned":["stock-a"])");
  const Value view = items_view();
  EXPECT_EQ(view.find("message")->as_string(), "Your sign-in has expired. Sign in again.");
  // Answers null as it does for a signed-in rider, though there is no account to record the item
  // under and no file is written.
  EXPECT_EQ(run("mark_revealed", object({{"item_id", Value("club-b")}})), Answer::of_value(nullptr));
  EXPECT_EQ(buy("pro-a"), shown(R"({"state":"failed","message":"Your sign-in has expired. Sign in again."})"));
  EXPECT_FALSE(std::filesystem::exists(data / "revealed.json"));
  // The check comes before any request goes out. The control post made by `set_account` is not in
  // this list.
  EXPECT_TRUE(requests().empty());
}

// ---------------------------------------------------------------- purchases

TEST_F(ProgressionCommands, ARetriedPurchaseKeepsItsIdUntilTheDirectoryAnswers) {
  set_account(std::string(CATALOGUE) + R"(,"owned":["stock-a"],"cols":450)");
  // The two queued failures meet the first two attempts; the third reaches the account itself,
  // where 450 - 100 leaves 350 cols.
  answer("items/purchase", 503, R"({"error":{"reason":"unavailable","message":"busy"}})");
  answer("items/purchase", 401, R"({"error":{"reason":"not_signed_in","message":"expired"}})");
  EXPECT_EQ(buy("club-a"), shown(R"({"state":"failed","message":"Can't reach Dovozudi right now (busy)."})"));
  EXPECT_EQ(buy("club-a"), shown(R"({"state":"failed","message":"Your sign-in has expired. Sign in again."})"));
  EXPECT_EQ(buy("club-a"), shown(R"({"state":"bought","item_id":"club-a","cols":350,"owned":["stock-a","club-a"]})"));
  auto ids = purchase_ids();
  // All three attempts were sent, and the retries must carry the first one's id: it is what tells
  // a repeat from a second purchase. A lapsed sign-in settles nothing either, so it keeps the id
  // as the 503 does.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_EQ(ids[2], ids[0]);
  // The form of a random UUID: the third group starts with the version digit 4, the fourth with
  // one of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(ids[0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << ids[0];

  // Bought before the account was ever shown: seeded, and the item not new.
  EXPECT_EQ(new_ids(), std::vector<std::string>{});

  // A refusal is an answer too: the next attempt is a new purchase.
  EXPECT_EQ(buy("club-a"), shown(R"({"state":"refused","reason":"owned","message":"You already own club-a."})"));
  EXPECT_EQ(buy("club-a"), shown(R"({"state":"refused","reason":"owned","message":"You already own club-a."})"));
  ids = purchase_ids();
  ASSERT_EQ(ids.size(), 5u);
  // Entries 0 to 2 are the retried purchase, 3 and 4 the two refused ones. The first inequality
  // shows that a success gives up the id, the second that a refusal does.
  EXPECT_NE(ids[3], ids[0]);
  EXPECT_NE(ids[4], ids[3]);

  // Bought after the account was seeded: still never new, where a grant is.
  set_account(R"("owned":["stock-a","club-a","club-b"])");
  // The post above set only what is owned, so the cols are still 350, and 350 - 300 leaves 50.
  EXPECT_EQ(buy("pro-a"), shown(R"({"state":"bought","item_id":"pro-a","cols":50,)"
                                R"("owned":["stock-a","club-a","club-b","pro-a"]})"));
  // "club-b" came as a grant and is new. The purchase marked "pro-a" as revealed itself, without a
  // `mark_revealed` call.
  EXPECT_EQ(new_ids(), std::vector<std::string>{"club-b"});
}

// ---------------------------------------------------------------- ride_earned

constexpr char NONE[] = R"({"state":"none"})";

// The directory's reply to a ride ask. Only the XP and `closed` vary; the other numbers are fixed
// here and repeated in `earned_view`, so the two must be changed together.
std::string earning(int xp, bool closed) {
  return R"({"lease":"L","xp":)" + std::to_string(xp) +
         R"(,"cols":4,"boost_xp":2,"ride_ons":1,"capped":false,"paused":true,"closed":)" +
         (closed ? "true" : "false") + R"(,"feat_items":["f"]})";
}
// The view of those numbers, with the levels as given.
std::string earned_view(std::string_view state, int xp, std::string_view levels = R"(null,null,null,[])") {
  // `levels` is four JSON values joined by commas. The defaults are for a view without levels: one
  // still counting, or one whose progress could not be had.
  std::string levels_text(levels);
  // before, after, reached, unlocked
  std::vector<std::string> parts;
  std::size_t at = 0;
  // Cuts at the first three commas only and keeps the rest whole, because the unlocked list has
  // commas of its own. "2,3,3,[{…},{…}]" gives "2", "3", "3" and the complete list. The first
  // three values must therefore hold no comma.
  for (int i = 0; i < 3; ++i) {
    const std::size_t comma = levels_text.find(',', at);
    parts.push_back(levels_text.substr(at, comma - at));
    at = comma + 1;
  }
  parts.push_back(levels_text.substr(at));
  return R"({"state":")" + std::string(state) + R"(","xp":)" + std::to_string(xp) +
         R"(,"cols":4,"boost_xp":2,"ride_ons":1,"capped":false,"paused":true,"rider_level_before":)" + parts[0] +
         R"(,"rider_level_after":)" + parts[1] + R"(,"rider_level_reached":)" + parts[2] + R"(,"unlocked":)" +
         parts[3] + R"(,"feat_items":["f"]})";
}

// Three ways to get no numbers: no ride has ended, the ride has no lease, or the first ask fails.
// Only the last one sends a request.
TEST_F(ProgressionCommands, NoRideOrNoLeaseAsksNothing) {
  EXPECT_EQ(run("ride_earned"), shown(NONE));
  ride_ends(std::nullopt);
  EXPECT_EQ(run("ride_earned"), shown(NONE));
  EXPECT_EQ(run("ride_earned"), shown(NONE));
  EXPECT_EQ(asked("ride"), 0u);
  // A first ask that fails settles on none.
  clock.advance(1s);
  ride_ends("L");
  answer("ride", 503, R"({"error":{"reason":"unavailable","message":"busy"}})");
  EXPECT_EQ(run("ride_earned"), shown(NONE));
  // Three seconds is more than the two-second spacing of asks, so the count staying at 1 means
  // that the ride has settled, not that an ask is being held back.
  clock.advance(3s);
  EXPECT_EQ(run("ride_earned"), shown(NONE));
  EXPECT_EQ(asked("ride"), 1u);
  EXPECT_EQ(bodies().back().find("lease")->as_string(), "L");
}

// The answers the calls have had so far.
std::vector<Answer> answers_of(const std::vector<Dispatched>& calls) {
  // Takes each waiter's lock, as the tasks may be storing answers meanwhile. The result is in the
  // order of the calls, without those still waiting.
  std::vector<Answer> out;
  for (const auto& c : calls) {
    std::lock_guard lock(c.waiter->mutex);
    if (c.waiter->got) out.push_back(*c.waiter->got);
  }
  return out;
}

TEST_F(ProgressionCommands, CallsHalfASecondApartAskEveryTwoSeconds) {
  // The reply is queued 100 times, more than the seven asks need, so an ask too many shows up in
  // the counts and not as a different answer.
  answer("ride", 200, earning(10, false), 100);
  ride_ends("L");
  // Seven calls over the first 3 s; they answer at 0, 2, 4 … 12 s. Each
  // call is a task of its own, so the waiting calls take the lock in the
  // order their tasks reach it, not the order they were made in.
  std::vector<Dispatched> calls;
  std::size_t answered = 0;
  // Steps of 500 ms up to 12 s. Calls are made at steps 0 to 6 and one answer falls due at every
  // fourth step, so steps 0, 4, … 24 serve all seven. All this stays below the 15 s at which an
  // open count settles.
  for (int step = 0; step <= 24; ++step) {
    if (step <= 6) calls.push_back(call(app, "ride_earned"));
    // Every fourth step one waiting call asks and answers.
    if (step % 4 == 0) {
      ++answered;
      // The clock has already reached the due time, but the task still needs real time to ask and
      // store its answer.
      ASSERT_TRUE(progression_commands_soon([&] { return answers_of(calls).size() >= answered; })) << step;
    }
    // The next call must be asleep before the clock moves, or its two seconds would be measured
    // from a later moment and the schedule would slip. Once all calls are answered nobody sleeps,
    // so there is nothing to wait for.
    if (answered < calls.size()) until_parked();
    const auto answers = answers_of(calls);
    EXPECT_EQ(answers.size(), answered) << step;
    for (const Answer& a : answers) EXPECT_EQ(a, shown(earned_view("counting", 10))) << step;
    // One ask for each two seconds begun: at step 9, which is 4.5 s, 9 / 4 + 1 = 3 have gone out,
    // however many calls are waiting.
    EXPECT_EQ(asked("ride"), static_cast<std::size_t>(step / 4 + 1)) << step;
    clock.advance(500ms);
  }
  EXPECT_EQ(answered, calls.size());
}

// The limit counts from the end of the ride and includes the fifteenth second: 14.999 s is still
// counting, 15 s settles.
TEST_F(ProgressionCommands, AnOpenCountSettlesFifteenSecondsAfterTheRide) {
  const struct {
    runtime::Duration since_end;
    const char* state;
  } cases[] = {{14s, "counting"}, {14999ms, "counting"}, {15s, "still_counting"}};
  for (const auto& c : cases) {
    const bool settles = std::string(c.state) != "counting";
    answer("ride", 200, earning(10, false));
    // The progress is wanted only when the count settles; until then the levels stay null.
    if (settles) answer("progress", 200, R"({"xp":500,"rider_level":1,"cols":0,"owned":[]})");
    // The clock stands still through the loop. Each case has its own end time and so is a new
    // ride, asked about at once without the two-second spacing.
    ride_ends("L", c.since_end);
    const std::string levels = settles ? "1,1,null,[]" : "null,null,null,[]";
    EXPECT_EQ(run("ride_earned"), shown(earned_view(c.state, 10, levels))) << c.state;
  }
  // Settled: the same view, and nothing more asked.
  const std::size_t before = requests().size();
  // Goes past the spacing, so that an unchanged number of requests can only come from the settled
  // view.
  clock.advance(5s);
  EXPECT_EQ(run("ride_earned"), shown(earned_view("still_counting", 10, "1,1,null,[]")));
  EXPECT_EQ(requests().size(), before);
}

// A closed count settles at once, without the fifteen seconds. The levels come from the progress,
// the unlocked items from the catalogue.
TEST_F(ProgressionCommands, AClosedCountIsDoneWithTheLevelsItGained) {
  answer("ride", 200, earning(200, true));
  // The progress already includes the ride, so the level before is that of 3100 - 200 = 2900 XP,
  // which is 2, against 3 now.
  answer("progress", 200, R"({"xp":3100,"rider_level":3,"cols":0,"owned":[]})");
  // Only "three-a" and "three-b" belong in the unlocked list. Of the others, "two" was open before
  // the ride, "four" is still out of reach, "three-feat" is earned by a feat and "three-old" is
  // retired.
  answer("items", 200,
         R"({"items":[{"id":"two","price":1,"min_rider_level":2,"starter":false,"retired":false},)"
         R"({"id":"three-a","price":1,"min_rider_level":3,"starter":false,"retired":false},)"
         R"({"id":"three-feat","price":0,"min_rider_level":3,"starter":false,"retired":false,)"
         R"("feat":{"measure":"streak_days","goal":7}},)"
         R"({"id":"three-old","price":1,"min_rider_level":3,"starter":false,"retired":true},)"
         R"({"id":"four","price":1,"min_rider_level":4,"starter":false,"retired":false},)"
         R"({"id":"three-b","price":1,"min_rider_level":3,"starter":false,"retired":false}]})");
  ride_ends("L");
  const std::string done = earned_view(
      "done", 200,
      R"(2,3,3,[{"id":"three-a","min_rider_level":3},{"id":"three-b","min_rider_level":3}])");
  EXPECT_EQ(run("ride_earned"), shown(done));
  EXPECT_EQ(run("ride_earned"), shown(done));
  // The second call was answered from the settled view.
  EXPECT_EQ(asked("ride"), 1u);

  // Another ride; the progress cannot be had as it settles.
  clock.advance(1s);
  answer("ride", 200, earning(200, true));
  answer("progress", 503, R"({"error":{"reason":"unavailable","message":"busy"}})");
  // The same lease with a later end, so the done view of the ride before must not be shown again.
  ride_ends("L");
  EXPECT_EQ(run("ride_earned"), shown(earned_view("done", 200)));
  // Still the one ask of the first ride: without the progress there are no levels to match items
  // against. The ride's own numbers are shown all the same.
  EXPECT_EQ(asked("items"), 1u);
}

TEST_F(ProgressionCommands, AFailedAskShowsTheLastNumbersAndANewRideStartsAfresh) {
  answer("ride", 200, earning(10, false));
  answer("ride", 200, earning(30, false));
  // Two failures, one for the ask at 4 s and one for the ask at 16 s.
  answer("ride", 503, R"({"error":{"reason":"unavailable","message":"busy"}})", 2);
  answer("progress", 200, R"({"xp":500,"rider_level":1,"cols":0,"owned":[]})");
  ride_ends("L");
  EXPECT_EQ(run("ride_earned"), shown(earned_view("counting", 10)));
  clock.advance(2s);
  EXPECT_EQ(run("ride_earned"), shown(earned_view("counting", 30)));
  clock.advance(2s);
  // The ask failed, but the 30 XP from the ask at 2 s are kept and shown; one failure does not end
  // the counting.
  EXPECT_EQ(run("ride_earned"), shown(earned_view("counting", 30)));
  // Past 15 s the last numbers settle, closed or not.
  clock.advance(12s);
  // Now 16 s after the end, the ask fails again and the view settles on the kept numbers. 500 - 30
  // = 470 XP is level 1 as well, so no level is reached.
  EXPECT_EQ(run("ride_earned"), shown(earned_view("still_counting", 30, "1,1,null,[]")));
  EXPECT_EQ(asked("ride"), 4u);

  // A new ride asks at once, without the last ride's numbers.
  answer("ride", 503, R"({"error":{"reason":"unavailable","message":"busy"}})");
  // The clock has not moved since the last ask, so the fifth one shows that the spacing does not
  // carry over to a new ride. Its failure leaves nothing to show: the 30 XP belonged to "L".
  ride_ends("M");
  EXPECT_EQ(run("ride_earned"), shown(NONE));
  EXPECT_EQ(asked("ride"), 5u);
  EXPECT_EQ(bodies().back().find("lease")->as_string(), "M");
}

}  // namespace
}  // namespace kestrun::client
