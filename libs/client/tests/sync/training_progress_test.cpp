// "ride-answers.json" and "plan-state.json": the kept lists and their
// files, the ride-progress status, answering an FTP offer and the plan
// refresh, against a scripted directory.
#include "kestrun/client/sync/training_progress.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/text.hpp"
#include "sync/training_doubles.hpp"

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;
using testing::contents;
using testing::events_of;
using testing::FailAt;
using testing::json;
using testing::plant_failure;
using testing::remove_failure;
using testing::Rides;
using testing::ScriptedDirectory;

// These tests cover two kept lists of the same build, upload answers keyed by ride and plans keyed
// by account. Each is loaded from a directory, which also gives it the path it writes to, and is
// rewritten as it changes. Most tests check the list in memory, the file's bytes and the logged
// events together, because a failed read or write is only logged and does not stop the caller. A
// scripted directory stands in for the service, and a fresh list loaded from the same file shows
// what really reached the disk.
constexpr std::string_view kTrainingProgressTarget = "kestrun_client::training_progress";
constexpr std::string_view kUid = "00000000-0000-4000-8000-000000000001";

// Entries are pairs in an array and not an object keyed by ride, which lets the file carry the
// order of the list. Absent fields are written out as null.
constexpr std::string_view kOneRide =
    "{\n"
    "  \"format_version\": 1,\n"
    "  \"entries\": [\n"
    "    [\n"
    "      \"00000000-0000-4000-8000-000000000001\",\n"
    "      {\n"
    "        \"progress\": null,\n"
    "        \"ftp_update\": null,\n"
    "        \"analysis\": null\n"
    "      }\n"
    "    ]\n"
    "  ]\n"
    "}";

// The text "null" means no offer at all. The analysis is the same every time, so two answers from
// here differ only in their offer.
UploadAnswer answer_with(std::string_view ftp_update) {
  UploadAnswer answer;
  if (ftp_update != "null") answer.ftp_update = json(ftp_update);
  answer.analysis = json(R"({"tss":42})");
  return answer;
}

std::string key(int n) { return "ride-" + std::to_string(100 + n); }

// The list is not loaded on construction, because one test needs it without a path. The capture
// starts at Info, so both the INFO and the WARN events are seen.
class KeptAnswersTest : public ::testing::Test {
 protected:
  kestrun::testing::TempDir dir_{"kept"};
  fs::path path_ = dir_ / "ride-answers.json";
  log::Capture capture_{log::Level::Info};
  KeptAnswers kept_;

  void load() { load_kept_answers(kept_, dir_.path(), KEPT_ANSWERS_FILE_NAME); }
  std::vector<std::string> events() const { return events_of(capture_, kTrainingProgressTarget); }
};

TEST_F(KeptAnswersTest, OneAnswerWritesTheExampleByteForByte) {
  load();
  // The path is set although no file exists yet; the first keep creates it.
  EXPECT_EQ(kept_.path(), path_);
  kept_.keep(kUid, UploadAnswer::from_reply(json(R"({"progress":null})")));
  EXPECT_EQ(contents(path_), kOneRide);
  EXPECT_TRUE(events().empty());

  KeptAnswers again;
  load_kept_answers(again, dir_.path(), KEPT_ANSWERS_FILE_NAME);
  EXPECT_EQ(wire::to_json_text(again.entries()), wire::to_json_text(kept_.entries()));
}

TEST_F(KeptAnswersTest, FromReply) {
  // A missing field and a null one read alike. A reply that is not an object gives an empty
  // answer, and the array case shows that an object inside it is not searched.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"progress":{"xp":5},"ftp_update":{"id":7},"analysis":[1]})",
       R"({"progress":{"xp":5},"ftp_update":{"id":7},"analysis":[1]})"},
      {R"({"progress":null,"ftp_update":null})", R"({"progress":null,"ftp_update":null,"analysis":null})"},
      {R"({"analysis":null,"other":1})", R"({"progress":null,"ftp_update":null,"analysis":null})"},
      {R"([{"analysis":1}])", R"({"progress":null,"ftp_update":null,"analysis":null})"},
      {R"("accepted")", R"({"progress":null,"ftp_update":null,"analysis":null})"},
  };
  for (const auto& [reply, kept] : cases) EXPECT_EQ(wire::to_json_text(UploadAnswer::from_reply(json(reply))), kept);
}

TEST_F(KeptAnswersTest, TheListKeepsTheTwentyLatestOldestFirst) {
  load();
  // One more than the limit of twenty: ride-101 falls out and ride-102 to ride-121 remain.
  for (int i = 1; i <= 21; ++i) kept_.keep(key(i), answer_with("null"));
  std::vector<std::string> expected;
  for (int i = 2; i <= 21; ++i) expected.push_back(key(i));
  EXPECT_EQ(kept_.keys(), expected);

  // A ride kept again moves to the end, with its new answer.
  kept_.keep(key(5), answer_with(R"({"id":1})"));
  // The old entry goes before the new one is added, so the count stays at twenty and no other ride
  // is pushed out.
  std::erase(expected, key(5));
  expected.push_back(key(5));
  EXPECT_EQ(kept_.keys(), expected);
  EXPECT_EQ(kept_answer_lookup(kept_, key(5)), answer_with(R"({"id":1})"));
  EXPECT_EQ(kept_answer_lookup(kept_, key(1)), std::nullopt);

  KeptAnswers reloaded;
  load_kept_answers(reloaded, dir_.path(), KEPT_ANSWERS_FILE_NAME);
  EXPECT_EQ(wire::to_json_text(reloaded.entries()), wire::to_json_text(kept_.entries()));
}

TEST_F(KeptAnswersTest, ALongerFileLoadsWholeAndTheNextKeepTrimsIt) {
  // The file is built directly because `keep` would already have trimmed the list to twenty.
  KeptFile<UploadAnswer> written;
  for (int i = 1; i <= 30; ++i) written.entries.emplace_back(key(i), answer_with("null"));
  dir_.write("ride-answers.json", wire::to_pretty_json(written));
  load();
  EXPECT_EQ(kept_.keys().size(), 30u);
  kept_.keep(key(31), answer_with("null"));
  const auto keys = kept_.keys();
  ASSERT_EQ(keys.size(), 20u);
  // With the new ride there are 31 entries, so the eleven oldest go at once and ride-112 becomes
  // the first.
  EXPECT_EQ(keys.front(), key(12));
  EXPECT_EQ(keys.back(), key(31));
}

TEST_F(KeptAnswersTest, BrokenFilesStartEmptyAndStayUntilTheNextWrite) {
  const std::string corrupt = "WARN kept answers corrupt or in another format; none are kept path=" + path_.string();
  struct Case {
    const char* name;
    std::string bytes;
    std::string event;
  };
  // One bad entry discards the whole file, including the good entries before it. In the file
  // `analysis` is required, though a reply may leave it out, while `progress` and `ftp_update` may
  // be absent. The version must be the integer 1, so 1.0 is refused as well.
  const std::vector<Case> cases = {
      {"an entry without analysis", R"({"format_version":1,"entries":[["u1",{"progress":null}]]})", corrupt},
      {"a doubled key in an entry", R"({"format_version":1,"entries":[["u1",{"analysis":1,"analysis":2}]]})",
       corrupt},
      {"a good entry, then a bad one", R"({"format_version":1,"entries":[["u1",{"analysis":1}],["u2"]]})", corrupt},
      {"a key that is no text", R"({"format_version":1,"entries":[[7,{"analysis":1}]]})", corrupt},
      {"no entries", R"({"format_version":1})", corrupt},
      {"version 2", R"({"format_version":2,"entries":[]})", corrupt},
      {"version 1.0", R"({"format_version":1.0,"entries":[]})", corrupt},
      {"not JSON", "entries", corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("ride-answers.json", c.bytes);
    capture_.clear();
    KeptAnswers kept;
    load_kept_answers(kept, dir_.path(), KEPT_ANSWERS_FILE_NAME);
    EXPECT_TRUE(kept.entries().empty());
    EXPECT_EQ(events(), std::vector<std::string>{c.event});
    // Loading must not overwrite a file it could not read; the bytes stay until something is kept.
    EXPECT_EQ(contents(path_), c.bytes);
    // The path was kept: the next keep replaces the bad file.
    kept.keep(kUid, UploadAnswer::from_reply(json("{}")));
    EXPECT_EQ(contents(path_), kOneRide);
  }

  // Missing: silent. A directory in its place: unreadable, with the error.
  fs::remove(path_);
  capture_.clear();
  load();
  EXPECT_TRUE(events().empty());
  // A directory can be opened as a path but not read as a file, which gives a read error that is
  // not simply a missing file.
  fs::create_directory(path_);
  load();
  EXPECT_EQ(events(), std::vector<std::string>{"WARN kept answers unreadable; none are kept path=" + path_.string() +
                                               " error=Is a directory"});
}

TEST_F(KeptAnswersTest, WritesThatFailKeepTheChangeInMemory) {
  // Not loaded yet: no path, nothing written.
  kept_.keep(key(1), answer_with("null"));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(kept_.path(), std::nullopt);
  // Loading replaces what was in memory, so a ride kept before the load is lost.
  load();
  EXPECT_TRUE(kept_.keys().empty());

  // The two points cover a write that never starts and one that fails when the finished file is
  // moved into place.
  for (FailAt at : {FailAt::open, FailAt::rename}) {
    plant_failure(path_, at);
    capture_.clear();
    kept_.keep(key(2), answer_with("null"));
    const auto logged = events();
    ASSERT_EQ(logged.size(), 1u);
    // The rest of the message depends on the step that failed, so only the common start is
    // compared.
    EXPECT_TRUE(logged[0].starts_with("WARN could not keep an answer path=" + path_.string() + " error=could not "))
        << logged[0];
    remove_failure(path_);
  }
  kept_.keep(key(3), answer_with("null"));
  KeptAnswers reloaded;
  load_kept_answers(reloaded, dir_.path(), KEPT_ANSWERS_FILE_NAME);
  // Each write holds the whole list, so ride-102, whose own writes failed, reaches the file with
  // ride-103. It was kept twice but appears once.
  EXPECT_EQ(reloaded.keys(), (std::vector<std::string>{key(2), key(3)}));
}

// ---------------------------------------------------------------- ride progress

TEST_F(KeptAnswersTest, RideProgress) {
  Rides rides;
  load();
  const auto answered = rides.add(true, 1'700'000'100);
  const auto waiting = rides.add(true);
  const auto running = rides.add(false);
  const auto refused = rides.add(true, std::nullopt, "duplicate");
  // Added with the same kind of value as `answered`, but with no kept answer. It reads as none and
  // not as pending, which is left for a finished ride that has neither this value nor a refusal.
  const auto pushed_out = rides.add(true, 1'700'000'200);
  kept_.keep(answered.uid, UploadAnswer::from_reply(json(R"({"progress":{"xp":3},"analysis":"fine"})")));

  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {answered.id, R"({"status":"ready","progress":{"xp":3},"ftp_update":null,"analysis":"fine"})"},
      {waiting.id, R"({"status":"pending"})"},
      {running.id, R"({"status":"none"})"},
      {refused.id, R"({"status":"none"})"},
      {pushed_out.id, R"({"status":"none"})"},
      {42, "no ride 42"},
  };
  for (const auto& [id, reply] : cases) {
    auto status = kept_answer_for_ride(rides.store(), kept_, id);
    EXPECT_EQ(status ? wire::to_json_text(*status) : status.error(), reply) << id;
  }
  // A poisoned lock is reported as an error even for a ride whose answer is kept.
  rides.poison();
  EXPECT_EQ(kept_answer_for_ride(rides.store(), kept_, answered.id).error(), "the ride session lock was poisoned");
}

// ---------------------------------------------------------------- answering an FTP offer

protocol::RiderNumbers numbers() {
  // Only these two numbers are set, and only they show up under `current` in the expected view.
  protocol::RiderNumbers n;
  n.ftp_w = 265;
  n.ftp_source = protocol::NumberSource::Rider;
  return n;
}

TEST_F(KeptAnswersTest, AnsweringAnOfferClearsItFromEveryRideThatCarriesIt) {
  load();
  // Of the seven, only a and d carry the integer 7. The others have a float, a text, no id,
  // another id, or an offer that is not an object and so has no id to compare.
  kept_.keep("a", answer_with(R"({"id":7,"ftp_w":265})"));
  kept_.keep("b", answer_with(R"({"id":7.0})"));
  kept_.keep("c", answer_with(R"({"id":"7"})"));
  kept_.keep("d", answer_with(R"({"id":7})"));
  kept_.keep("e", answer_with(R"({"ftp_w":250})"));
  kept_.keep("f", answer_with(R"({"id":8})"));
  kept_.keep("g", answer_with(R"([7])"));

  // A failure at the temporary file shows each write as one event.
  plant_failure(path_, FailAt::open);
  capture_.clear();
  ScriptedDirectory directory;
  directory.ftp_answers.push_back(numbers());
  auto view = kept_.answer_ftp_update(directory, 7, "used");
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(wire::to_json_text(*view), R"({"answer":"used","current":{"ftp_w":265,"ftp_source":"rider"}})");
  EXPECT_EQ(directory.calls, std::vector<std::string>{"ftp/answer 7 used"});
  // Two offers were cleared, so there are two writes: one for each ride changed, none for the
  // other five.
  EXPECT_EQ(events().size(), 2u);
  remove_failure(path_);

  std::vector<std::string> offers;
  for (const auto& [k, answer] : kept_.entries()) {
    offers.push_back(k + " " + (answer.ftp_update ? wire::to_json_text(*answer.ftp_update) : "-"));
  }
  // The offers are cleared in memory although both writes failed. The order is still a to g, so
  // clearing an offer does not move its ride to the end as keeping it again would.
  EXPECT_EQ(offers, (std::vector<std::string>{"a -", R"(b {"id":7.0})", R"(c {"id":"7"})", "d -",
                                              R"(e {"ftp_w":250})", R"(f {"id":8})", "g [7]"}));
}

TEST_F(KeptAnswersTest, AnOfferNamedByAFloatIsNeverAnsweredAlsoAfterAReload) {
  dir_.write("ride-answers.json",
             R"({"format_version":1,"entries":[["x",{"ftp_update":{"id":7.0},"analysis":null}],)"
             R"(["y",{"ftp_update":{"id":7},"analysis":null}]]})");
  // The second round loads what the first one wrote, which would show a 7.0 that had turned into 7
  // on the way to disk.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    KeptAnswers kept;
    load_kept_answers(kept, dir_.path(), KEPT_ANSWERS_FILE_NAME);
    ScriptedDirectory directory;
    directory.ftp_answers.push_back(numbers());
    // By the second round no offer with the integer 7 is left, yet the call still succeeds: the
    // directory is asked whether or not a kept ride carries the offer.
    ASSERT_TRUE(kept.answer_ftp_update(directory, 7, "kept").has_value());
    // The first round rewrote the file; the float kept its fraction.
    kept.keep("z", answer_with("null"));
    EXPECT_NE(contents(path_)->find("\"id\": 7.0"), std::string::npos);
    EXPECT_EQ(kept_answer_lookup(kept, "x")->ftp_update, json(R"({"id":7.0})"));
    EXPECT_EQ(kept_answer_lookup(kept, "y")->ftp_update, std::nullopt);
  }
}

TEST_F(KeptAnswersTest, AnAnswerThatIsNotUsedOrKeptSendsNothing) {
  load();
  ScriptedDirectory directory;
  // The match is exact: other capitals, an empty text and a trailing space are all refused. No
  // reply is scripted, so a call to the directory would fail the test as well.
  for (const char* answer : {"Used", "KEPT", "", "used "}) {
    EXPECT_EQ(kept_.answer_ftp_update(directory, 7, answer).error(),
              std::string(answer) + " is not an answer to an FTP update");
  }
  EXPECT_TRUE(directory.calls.empty());
}

TEST_F(KeptAnswersTest, ADirectoryFailureChangesNothing) {
  load();
  kept_.keep("a", answer_with(R"({"id":7})"));
  const auto before = contents(path_);
  // A write puts a new file in place by renaming, so the inode would change even if the bytes came
  // out the same. Comparing it shows that nothing was written at all.
  struct stat st_before {};
  ASSERT_EQ(::stat(path_.c_str(), &st_before), 0);
  const std::vector<std::pair<DirectoryError, std::string>> cases = {
      {testing::sign_in(), "not_signed_in"},
      {testing::unreachable(), "unreachable"},
      {testing::refused("offer_expired"), "offer_expired"},
  };
  for (const auto& [error, text] : cases) {
    ScriptedDirectory directory;
    directory.ftp_answers.push_back(unexpected(error));
    // A refusal is passed on as its reason code and not as its message.
    EXPECT_EQ(kept_.answer_ftp_update(directory, 7, "kept").error(), text);
    EXPECT_EQ(kept_answer_lookup(kept_, "a"), answer_with(R"({"id":7})"));
  }
  struct stat st_after {};
  ASSERT_EQ(::stat(path_.c_str(), &st_after), 0);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);
  EXPECT_EQ(contents(path_), before);
}

// ---------------------------------------------------------------- the plan

class PlanStateTest : public ::testing::Test {
 protected:
  kestrun::testing::TempDir dir_{"plan"};
  fs::path path_ = dir_ / "plan-state.json";
  log::Capture capture_{log::Level::Info};
  PlanCache cache_;
  ScriptedDirectory directory_;

  // The directory is empty, so this only gives the cache its path; without it nothing would be
  // written.
  void SetUp() override { load_kept_answers(cache_, dir_.path(), PLAN_STATE_FILE_NAME); }
  std::string refresh(std::string_view account) {
    return wire::to_json_text(refresh_plan_state(directory_, cache_, account));
  }
  std::vector<std::string> events() const { return events_of(capture_, kTrainingProgressTarget); }
};

TEST_F(PlanStateTest, AFreshPlanIsKeptWithItsLevels) {
  directory_.plans.push_back(json(R"({"weeks":[1]})"));
  // Given out of order on purpose, since levels are written sorted by name. JSON has no infinity,
  // so `sprint` becomes null just like `tempo`, which has no level.
  directory_.levels.push_back(TrainingLevels{{"vo2", 3.0},
                                             {"endurance", 2.5},
                                             {"sprint", std::numeric_limits<double>::infinity()},
                                             {"tempo", std::nullopt}});
  EXPECT_EQ(refresh("rider-a"),
            R"({"status":"ready","plan":{"weeks":[1]},"levels":{"endurance":2.5,"sprint":null,"tempo":null,)"
            R"("vo2":3.0},"cached":false})");
  EXPECT_EQ(directory_.calls, (std::vector<std::string>{"plan", "levels"}));
  EXPECT_EQ(contents(path_),
            "{\n  \"format_version\": 1,\n  \"entries\": [\n    [\n      \"rider-a\",\n      {\n"
            "        \"plan\": {\n          \"weeks\": [\n            1\n          ]\n        },\n"
            "        \"levels\": {\n          \"endurance\": 2.5,\n          \"sprint\": null,\n"
            "          \"tempo\": null,\n          \"vo2\": 3.0\n        }\n      }\n    ]\n  ]\n}");
  PlanCache reloaded;
  load_kept_answers(reloaded, dir_.path(), PLAN_STATE_FILE_NAME);
  // The file holds null for `sprint`, so the two can only be equal if the cache in memory holds no
  // value there either, and not the infinity it was given.
  EXPECT_EQ(reloaded.cached("rider-a"), cache_.cached("rider-a"));
  EXPECT_TRUE(events().empty());
}

TEST_F(PlanStateTest, APlanThatCannotBeAskedAnswersTheKeptCopy) {
  directory_.plans.push_back(json(R"({"weeks":[]})"));
  directory_.levels.push_back(TrainingLevels{{"vo2", 4.0}});
  refresh("rider-a");
  const auto before = contents(path_);
  // Forgets the first refresh, so that the calls checked below belong to the failures alone.
  directory_.calls.clear();

  directory_.plans.push_back(unexpected(testing::unreachable()));
  EXPECT_EQ(refresh("rider-a"), R"({"status":"ready","plan":{"weeks":[]},"levels":{"vo2":4.0},"cached":true})");
  directory_.plans.push_back(unexpected(testing::refused("not_subscribed")));
  // The kept copy is rider-a's, so rider-b has nothing to fall back on.
  EXPECT_EQ(refresh("rider-b"), R"({"status":"unavailable"})");
  directory_.plans.push_back(unexpected(testing::sign_in()));
  EXPECT_EQ(refresh("rider-b"), R"({"status":"unavailable"})");
  // No levels are asked once the plan failed, and nothing is written.
  EXPECT_EQ(directory_.calls, (std::vector<std::string>{"plan", "plan", "plan"}));
  EXPECT_EQ(contents(path_), before);
  // All three failures are logged at INFO, also when a kept copy was served. A refusal shows its
  // reason and its message.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "INFO the plan could not be asked denied=the directory could not be reached: "
                          "Connection refused",
                          "INFO the plan could not be asked denied=not_subscribed: That offer has expired.",
                          "INFO the plan could not be asked denied=not signed in"}));
}

TEST_F(PlanStateTest, LevelsThatCannotBeAskedAreTheKeptOnesOrNone) {
  directory_.plans.push_back(json("1"));
  directory_.levels.push_back(TrainingLevels{{"vo2", 4.0}});
  refresh("rider-a");

  directory_.plans.push_back(json("2"));
  directory_.levels.push_back(unexpected(testing::unreachable()));
  // `cached` speaks of the plan only: it is false here although the levels are the kept ones from
  // the first refresh.
  EXPECT_EQ(refresh("rider-a"), R"({"status":"ready","plan":2,"levels":{"vo2":4.0},"cached":false})");
  directory_.plans.push_back(json("3"));
  directory_.levels.push_back(unexpected(testing::unreachable()));
  EXPECT_EQ(refresh("rider-b"), R"({"status":"ready","plan":3,"levels":null,"cached":false})");
  // A reply without levels has none.
  directory_.plans.push_back(json("null"));
  directory_.levels.push_back(std::optional<TrainingLevels>{});
  // A successful reply without levels replaces the kept 4.0 with none, whereas a failed request
  // would have kept it. A null plan counts as a plan and is still ready.
  EXPECT_EQ(refresh("rider-a"), R"({"status":"ready","plan":null,"levels":null,"cached":false})");

  PlanCache reloaded;
  load_kept_answers(reloaded, dir_.path(), PLAN_STATE_FILE_NAME);
  // rider-a was refreshed last and so moved behind rider-b.
  EXPECT_EQ(wire::to_json_text(reloaded.entries()),
            R"([["rider-b",{"plan":3,"levels":null}],["rider-a",{"plan":null,"levels":null}]])");
  // Levels that could not be asked leave no event here, unlike a plan that could not be asked.
  EXPECT_TRUE(events().empty());
}

TEST_F(PlanStateTest, TheSeventeenthAccountDropsTheOldest) {
  // The plan cache holds sixteen accounts, fewer than the twenty rides of the other list, so the
  // seventeenth pushes out rider-1.
  for (int i = 1; i <= 17; ++i) {
    directory_.plans.push_back(json(std::to_string(i)));
    directory_.levels.push_back(std::optional<TrainingLevels>{});
    refresh("rider-" + std::to_string(i));
  }
  const auto keys = cache_.keys();
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys.front(), "rider-2");
  EXPECT_EQ(cache_.cached("rider-1"), std::nullopt);
}

TEST_F(PlanStateTest, BrokenFiles) {
  const std::string corrupt = "WARN kept answers corrupt or in another format; none are kept path=" + path_.string();
  // In turn: an entry without its plan, a level that is not a number, a doubled key and an unknown
  // version. Each one empties the whole cache.
  for (std::string bytes : {R"({"format_version":1,"entries":[["a",{"levels":null}]]})",
                            R"({"format_version":1,"entries":[["a",{"plan":1,"levels":{"vo2":"high"}}]]})",
                            R"({"format_version":1,"entries":[["a",{"plan":1,"plan":2}]]})",
                            R"({"format_version":3,"entries":[]})"}) {
    dir_.write("plan-state.json", bytes);
    capture_.clear();
    PlanCache cache;
    load_kept_answers(cache, dir_.path(), PLAN_STATE_FILE_NAME);
    EXPECT_TRUE(cache.entries().empty()) << bytes;
    EXPECT_EQ(events(), std::vector<std::string>{corrupt}) << bytes;
  }
  // Levels missing or null both read as none.
  dir_.write("plan-state.json", R"({"format_version":1,"entries":[["a",{"plan":1}],["b",{"plan":2,"levels":null}]]})");
  PlanCache cache;
  load_kept_answers(cache, dir_.path(), PLAN_STATE_FILE_NAME);
  EXPECT_EQ(cache.cached("a"), (PlanAnswer{json("1"), std::nullopt}));
  EXPECT_EQ(cache.cached("b"), (PlanAnswer{json("2"), std::nullopt}));
}

}  // namespace
}  // namespace kestrun::client
