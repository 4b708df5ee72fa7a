// Today's ride as the directory sends it and as the page gets it back, and
// the kept suggestions behind the two commands, against the stand-in.
#include "kestrun/client/sync/training_services.hpp"
#include "kestrun/client/sync/todays_ride.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "kestrun/testing/record_cases.hpp"
#include "online/training_testing.hpp"

namespace kestrun::client {
namespace {

using kestrun::testing::expect_reads;

// Checks how today's ride and a level change are read and written as JSON, then the two commands
// on top of them: one asks the directory and keeps plain answers by account, the other answers
// only from what is kept. In the command tests ask() runs the first over a working or a dead link,
// and keep_one() puts a known suggestion in the cache for the account that SetUp signed in.
// Answers are compared as the page's JSON, while the recorded requests, the log and the cache file
// show what happened behind them.
TEST(TodaysRideWire, ReadsAndWritesBack) {
  // What a ride without any input is written as. These keys are present even when they hold
  // nothing; rest, tomorrow, fatigue and instead_of appear only when set, so an explicit false or
  // null for them gives this same text.
  const std::string empty =
      R"({"workout_id":null,"workout_name":"","focus":null,"difficulty":null,"duration_s":0,"reason":null,)"
      R"("place":null})";
  // Being absent and being null are different things here: workout_name, duration_s and rest may
  // be left out but refuse null, while fields such as focus accept both. The same holds by
  // position, so ["w",null] fails on the name. A duration must be a whole number from zero up,
  // which rules out -1 and even 60.0, whereas a difficulty of 3 is read as a float and written as
  // 3.0. Unknown keys are dropped.
  expect_reads<TodaysRideWire>({
      {"{}", empty},
      {"[]", empty},
      {R"({"workout_id":null,"focus":null,"difficulty":null,"place":null,"tomorrow":null,"rest":false})", empty},
      {R"({"workout_id":"builtin:sst","workout_name":"Sweet spot","focus":"sweet_spot","difficulty":3,)"
       R"("duration_s":3600,"reason":{"kind":"plan"},"place":{"road_id":"r"},"rest":true,"tomorrow":{"a":1},)"
       R"("fatigue":"high","instead_of":{"workout_name":"Z"},"unknown":[1]})",
       R"({"workout_id":"builtin:sst","workout_name":"Sweet spot","focus":"sweet_spot","difficulty":3.0,)"
       R"("duration_s":3600,"reason":{"kind":"plan"},"place":{"road_id":"r"},"rest":true,"tomorrow":{"a":1},)"
       R"("fatigue":"high","instead_of":{"workout_name":"Z"}})"},
      // The array form takes the values in order; the trailing ones may be left off.
      {R"(["w","Tempo",null,1.5,60])",
       R"({"workout_id":"w","workout_name":"Tempo","focus":null,"difficulty":1.5,"duration_s":60,"reason":null,)"
       R"("place":null})"},
      {R"(["w",null])", "invalid type: null, expected a string"},
      {R"({"duration_s":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"duration_s":60.0})", "invalid type: floating point `60.0`, expected u32"},
      {R"({"workout_name":null})", "invalid type: null, expected a string"},
      {R"({"duration_s":null})", "invalid type: null, expected u32"},
      {R"({"rest":null})", "invalid type: null, expected a boolean"},
      {R"({"difficulty":"hard"})", "invalid type: string \"hard\", expected f64"},
      {R"("today")", "invalid type: string \"today\", expected struct TodaysRideWire"},
  });
}

TEST(LevelChangeWire, WritesFromAsNullWhenAbsent) {
  // JSON has no infinity, so the number is written as null, just like the absent from.
  LevelChangeWire change{"vo2max", std::nullopt, std::numeric_limits<double>::infinity(), "first_workout"};
  EXPECT_EQ(wire::to_json_text(change), R"({"focus":"vo2max","from":null,"to":null,"reason":"first_workout"})");
  // The second input lacks both from and reason, but only reason is reported: from is optional.
  expect_reads<LevelChangeWire>({
      {R"(["sprint",1,2,"held_hard"])", R"({"focus":"sprint","from":1.0,"to":2.0,"reason":"held_hard"})"},
      {R"({"focus":"sprint","to":2})", "missing field `reason`"},
  });
}

}  // namespace
}  // namespace kestrun::client

// ---------------------------------------------------------------- the cache and the commands

namespace kestrun::client {
namespace {

using testing::file_text;

// States rest as false so that a test can check that it is left out when the ride is kept. The
// text must agree with kFreshRide in the fixture, which is this ride as written back.
constexpr std::string_view kRide = R"({"workout_name":"Tempo","duration_s":3600,"rest":false,"reason":{"why":"plan"}})";
// Deliberately unsorted and with a whole number: written back, the names are in order and 3
// becomes 3.0, as kFreshLevels has it.
constexpr std::string_view kLevels = R"({"levels":{"tempo":2.5,"vo2max":3,"sprint":null}})";
constexpr std::string_view kDown = R"({"error":{"reason":"unavailable","message":"down for a moment"}})";

class TodaysRideCommands : public testing::TrainingFixture {
 protected:
  void SetUp() override {
    TrainingFixture::SetUp();
    // Tests start signed in as u1; those about a second account sign in u2 later, with the same
    // cache.
    sessions.sign_in("u1");
  }
  std::filesystem::path file() const { return data / "todays-ride.json"; }
  std::string ask(TodaysRideCache& cache, std::optional<std::string_view> adjust, bool reachable = true) {
    // Made anew for each call, so that one test can switch between a working and a dead link while
    // the cache stays the same.
    LinkedTodaysRide directory(reachable ? real_link() : down_link(), rt);
    return wire::to_json_text(todays_ride(sessions, directory, cache, adjust));
  }
  // One plain suggestion fetched and kept for the signed-in account.
  void keep_one(TodaysRideCache& cache) {
    // One ask uses up both answers, the ride and then the levels. A test that asks again over the
    // working link has to script its own.
    answer("today", 200, kRide);
    answer("levels", 200, kLevels);
    ASSERT_EQ(ask(cache, std::nullopt), ready(false));
  }

  // The kept suggestion as the page gets it.
  static std::string ready(bool cached) {
    // Doubled braces are literal ones in a format string, and a bool is formatted as true or
    // false, which is also valid JSON.
    return fmt::format(R"({{"status":"ready","ride":{},"levels":{},"cached":{}}})", kFreshRide, kFreshLevels, cached);
  }

  static constexpr std::string_view kFreshRide =
      R"({"workout_id":null,"workout_name":"Tempo","focus":null,"difficulty":null,"duration_s":3600,)"
      R"("reason":{"why":"plan"},"place":null})";
  static constexpr std::string_view kFreshLevels = R"({"sprint":null,"tempo":2.5,"vo2max":3.0})";
};

TEST_F(TodaysRideCommands, AWordOtherThanTheFourAsksNothing) {
  auto cache = load_todays_ride_cache(data.path());
  // Words are matched by exact case, and the empty word is refused as well: asking without an
  // adjustment is std::nullopt.
  for (std::string_view adjust : {"Easier", "uphill", ""}) {
    EXPECT_EQ(ask(cache, adjust), R"({"status":"unavailable"})") << adjust;
  }
  // The link was working, so an empty list shows that the words were turned down before anything
  // was sent.
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(TodaysRideCommands, APlainSuggestionIsKeptAndAnAdjustedOneIsNot) {
  auto cache = load_todays_ride_cache(data.path());
  keep_one(cache);
  // A plain request still sends the key, with null, rather than leaving it out.
  EXPECT_EQ(fields_of("today"), R"({"adjust":null})");
  const auto kept_text = file_text(file());
  ASSERT_TRUE(kept_text.has_value());
  // rest false is left out; a level keeps its fraction, a whole one gets ".0".
  EXPECT_EQ(kept_text->find("\"rest\""), std::string::npos) << *kept_text;
  EXPECT_NE(kept_text->find("\"tempo\": 2.5"), std::string::npos) << *kept_text;
  EXPECT_NE(kept_text->find("\"format_version\": 1"), std::string::npos) << *kept_text;

  answer("today", 200, R"({"workout_name":"Short tempo","duration_s":1800})");
  answer("levels", 200, kLevels);
  const std::string shorter = ask(cache, "shorter");
  EXPECT_TRUE(shorter.find(R"("workout_name":"Short tempo")") != std::string::npos) << shorter;
  EXPECT_TRUE(shorter.ends_with(R"("cached":false})")) << shorter;
  EXPECT_EQ(fields_of("today"), R"({"adjust":"shorter"})");
  // The text read before the adjusted request is compared with the file after it: the shorter ride
  // was shown but not written. The next check shows the same for the cache in memory.
  EXPECT_EQ(file_text(file()), kept_text);
  EXPECT_EQ(wire::to_json_text(todays_ride_cached(sessions, cache)), ready(true));

  // A new start reads the same back.
  auto reloaded = load_todays_ride_cache(data.path());
  // Comparing the loaded view with the one in memory shows that nothing is lost on the way through
  // the file, including the rest flag that is not written.
  EXPECT_EQ(todays_ride_cached_view(reloaded, "u1"), todays_ride_cached_view(cache, "u1"));
}

TEST_F(TodaysRideCommands, UnreachableAPlainRequestAnswersTheAccountsKeptSuggestionOnly) {
  auto cache = load_todays_ride_cache(data.path());
  keep_one(cache);
  capture.clear();

  const std::string cached = ask(cache, std::nullopt, false);
  EXPECT_EQ(cached, ready(true));
  // A plain suggestion is not an answer to "harder", so the kept one is not offered in its place.
  EXPECT_EQ(ask(cache, "harder", false), R"({"status":"unavailable"})");

  auto logged = events("kestrun_client::todays_ride");
  // Both failed requests are logged, the one answered from the cache as well as the one that got
  // nothing.
  ASSERT_EQ(logged.size(), 2u);
  for (const log::Record* event : logged) {
    EXPECT_EQ(event->level, log::Level::Info);
    EXPECT_EQ(event->message, "today's ride could not be asked");
    EXPECT_FALSE(event->field_text("denied").value_or("").empty());
  }

  // Suggestions are kept by account: what u1 has in this same cache must not reach u2.
  sessions.sign_in("u2");
  EXPECT_EQ(ask(cache, std::nullopt, false), R"({"status":"unavailable"})");
  EXPECT_EQ(wire::to_json_text(todays_ride_cached(sessions, cache)), R"({"status":"unavailable"})");
}

TEST_F(TodaysRideCommands, AFreshRideWhoseLevelsFailKeepsTheKeptLevels) {
  auto cache = load_todays_ride_cache(data.path());
  keep_one(cache);
  capture.clear();
  answer("today", 200, R"({"workout_name":"Sprints"})");
  answer("levels", 503, kDown);
  const std::string fresh = ask(cache, std::nullopt);
  EXPECT_TRUE(fresh.find(R"("workout_name":"Sprints")") != std::string::npos) << fresh;
  // The ride is new, so cached is false, although the levels beside it are the ones kept earlier.
  EXPECT_TRUE(fresh.ends_with(fmt::format(R"("levels":{},"cached":false}})", kFreshLevels)))
      << fresh;
  EXPECT_TRUE(events("kestrun_client::todays_ride").empty());
  // The new ride is kept together with the old levels, so a failed levels request does not wipe
  // them.
  auto kept = todays_ride_cached_view(cache, "u1");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->ride.workout_name, "Sprints");
  EXPECT_EQ(wire::to_json_text(kept->levels), kFreshLevels);

  // Another account with nothing kept gets no levels.
  sessions.sign_in("u2");
  answer("today", 200, R"({"workout_name":"Sprints"})");
  answer("levels", 503, kDown);
  EXPECT_TRUE(ask(cache, std::nullopt).ends_with(R"("levels":null,"cached":false})"));
}

TEST_F(TodaysRideCommands, SignedOutOrAnUnreadableSignInAsksNothing) {
  auto cache = load_todays_ride_cache(data.path());
  keep_one(cache);
  // Counted after keep_one, whose own requests are already in the list.
  const std::size_t asked = requests().size();
  sessions.kept.reset();
  EXPECT_EQ(ask(cache, std::nullopt), R"({"status":"unavailable"})");
  EXPECT_EQ(wire::to_json_text(todays_ride_cached(sessions, cache)), R"({"status":"unavailable"})");
  sessions.sign_in("u1");
  // The account is still there but reading it fails. That is treated like being signed out, even
  // though u1 has a kept suggestion.
  sessions.broken = true;
  EXPECT_EQ(ask(cache, std::nullopt), R"({"status":"unavailable"})");
  EXPECT_EQ(wire::to_json_text(todays_ride_cached(sessions, cache)), R"({"status":"unavailable"})");
  EXPECT_EQ(requests().size(), asked);
}

TEST_F(TodaysRideCommands, AFileOfAnotherFormatStaysUntilTheFirstKeptAnswer) {
  {
    // A missing file is the normal first start and is not logged, unlike the unreadable ones
    // below.
    auto missing = load_todays_ride_cache(data.path());
    EXPECT_TRUE(events("kestrun_client::todays_ride").empty());
  }
  const std::string other = R"({"format_version": 2, "answers": {}})";
  // Another version, text that is cut off, and valid JSON of the wrong shape all get the same
  // warning.
  for (const std::string& text : {other, std::string("{\"format_version\": 1"), std::string("[]")}) {
    SCOPED_TRACE(text);
    data.write("todays-ride.json", text);
    capture.clear();
    auto cache = load_todays_ride_cache(data.path());
    auto logged = events("kestrun_client::todays_ride");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]->level, log::Level::Warn);
    EXPECT_EQ(logged[0]->message, "today's ride cache corrupt or in another format; none is kept");
    EXPECT_EQ(logged[0]->field_text("path"), file().string());
    EXPECT_EQ(file_text(file()), text);
    EXPECT_EQ(wire::to_json_text(todays_ride_cached(sessions, cache)), R"({"status":"unavailable"})");
    EXPECT_EQ(ask(cache, std::nullopt, false), R"({"status":"unavailable"})");
    // Neither loading nor a request that failed may touch the file; only an answer worth keeping
    // replaces it.
    EXPECT_EQ(file_text(file()), text);
  }
  // The last text of the loop is still on disk, so this cache starts empty and keep_one has to
  // overwrite a bad file.
  auto cache = load_todays_ride_cache(data.path());
  keep_one(cache);
  EXPECT_NE(file_text(file()).value_or("").find("\"format_version\": 1"), std::string::npos);
}

TEST_F(TodaysRideCommands, AFileThatCannotBeWrittenKeepsTheAnswerInMemory) {
  // A directory under the temporary file's name makes the write fail, while the folder itself
  // stays usable.
  std::filesystem::create_directories(data / "todays-ride.json.tmp");
  auto cache = load_todays_ride_cache(data.path());
  capture.clear();
  // Its own check expects the normal fresh answer, so the failed write must not show in what the
  // page gets.
  keep_one(cache);
  auto logged = events("kestrun_client::todays_ride");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]->message, "could not keep today's ride");
  EXPECT_EQ(logged[0]->field_text("path"), file().string());
  EXPECT_TRUE(logged[0]->field_text("error").has_value());
  // The answer stays available for as long as this cache object lives, though no file holds it.
  EXPECT_TRUE(todays_ride_cached_view(cache, "u1").has_value());
}

}  // namespace
}  // namespace kestrun::client
