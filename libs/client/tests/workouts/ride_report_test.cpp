// One ride's report: from the ride database by id or uid, its plan from the
// ride or the workout library, and a directory ride from its stored samples
// against the stored rides before it.
#include "kestrun/client/workouts/ride_report.hpp"

#include <gtest/gtest.h>

#include "kestrun/client/store/ride_list.hpp"
#include "kestrun/client/workouts/workout_commands.hpp"
#include "kestrun/wire/text.hpp"
#include "store/rides_room_doubles.hpp"

namespace kestrun::client {
namespace {

using namespace testing;
using Makeup = StoredRides::Makeup;

// Each test gets its own fixture object, so the ride store starts fresh and its ids start again
// from 1; the first test relies on that when it expects id 7. The store answers for rides on this
// machine, while the scripted directory plays the remote side: its rides are the answers to give
// and its calls record what was asked of it.
class Report : public ::testing::Test {
 protected:
  std::filesystem::path workouts() const { return stored.dir() / "workouts"; }
  expected<RideReport, std::string> by_id(std::int64_t id) { return ride_report_from_store(stored.store(), workouts(), id); }

  StoredRides stored;
  ScriptedRides directory;
};

TEST_F(Report, NamedByIdByUidOrNeither) {
  StoredRides::Ride seventh;
  // The rides differ in length, 30 to 36 samples, so a report taken from the wrong ride would not
  // match. The loop leaves the last one added in seventh.
  for (int i = 0; i < 7; ++i) seventh = stored.add(Makeup().samples(steady_samples(30 + i, 200)));
  ASSERT_EQ(seventh.id, 7);
  // The id comes with a uid that is not the seventh ride's, and the id decides.
  auto both = ride_report_named(stored.store(), workouts(), directory, 7, "x");
  ASSERT_TRUE(both.has_value()) << both.error();
  EXPECT_EQ(both->row.id, 7);
  auto by_uid = ride_report_named(stored.store(), workouts(), directory, std::nullopt, seventh.uid);
  ASSERT_TRUE(by_uid.has_value()) << by_uid.error();
  // Comparing the JSON text checks the whole report at once, not just the row.
  EXPECT_EQ(wire::to_json_text(*by_uid), wire::to_json_text(*both));
  // Both lookups were met from the store, so the directory must not have been asked.
  EXPECT_TRUE(directory.calls.empty());

  auto missing = by_id(9);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "no ride with id 9");
  auto nameless = ride_report_named(stored.store(), workouts(), directory, std::nullopt, std::nullopt);
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error(), "a ride is named by its id or its uid");
  // Poisoning comes last because it spoils the store for every later lookup. Id 7 was found a
  // moment ago, so the error can only come from the lock.
  stored.poison();
  EXPECT_EQ(by_id(7).error(), "the ride session lock was poisoned");
}

TEST_F(Report, StoredRidesCarryTheirSamplesTotalsAndBests) {
  const auto finished = stored.add(Makeup().samples(steady_samples(90, 220)));
  const auto running = stored.add(Makeup().samples(steady_samples(40, 180)).finished(false));
  // This ride has neither samples nor an end, the barest row a report can be asked for.
  const auto empty = stored.add(Makeup().finished(false));

  auto done = by_id(finished.id);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->samples.size(), 90u);
  // Six entries even though 90 samples cannot fill the longer durations: a duration the ride is
  // too short for is still listed.
  EXPECT_EQ(done->power_bests.size(), 6u);
  EXPECT_FALSE(done->row.power_trace.empty());
  EXPECT_TRUE(done->row.finished);

  auto unfinished = by_id(running.id);
  ASSERT_TRUE(unfinished.has_value()) << unfinished.error();
  EXPECT_FALSE(unfinished->row.finished);
  ASSERT_TRUE(unfinished->row.summary.has_value());
  // An unfinished ride still has totals, and they must equal a summary worked out afresh from the
  // same 40 samples.
  EXPECT_EQ(*unfinished->row.summary, summarise_ride(steady_samples(40, 180)));

  auto nothing = by_id(empty.id);
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  EXPECT_TRUE(nothing->samples.empty());
  EXPECT_TRUE(nothing->row.power_trace.empty());
  // With no samples at all the list is empty, unlike the short ride above, which still gets its
  // six entries.
  EXPECT_TRUE(nothing->power_bests.empty());
}

TEST_F(Report, ThePlanComesFromTheRideOrTheLibrary) {
  const auto library = workout_list(workouts());
  ASSERT_FALSE(library.empty());
  const auto& built_in = library.front();
  ASSERT_FALSE(built_in.blocks.empty());
  // The block lengths in the cases are taken from the library itself, so they stay right if the
  // built-in workout changes.
  const std::int64_t first_s = built_in.blocks[0].duration_s;
  const std::string library_plan = wire::to_json_text(wire::to_value(built_in.blocks));
  const std::pair<std::string, std::uint16_t> workout{built_in.name, 250};

  struct Case {
    const char* name;
    StoredRides::Makeup makeup;
    std::string plan;
    std::string source;
  };
  // The ride's own plan comes first, then the library's workout of the same name, but only if the
  // ridden blocks could belong to it. A first block of first_s seconds fits and one of first_s + 1
  // does not; a block index equal to the number of library blocks is already one past the end.
  // Without a match, plan and source are both absent, written here as "null".
  const std::vector<Case> cases{
      {"stored plan", Makeup().workout(workout).plan(R"([{"kind":"free"}])"), R"([{"kind":"free"}])", "\"snapshot\""},
      {"library, blocks fit", Makeup().workout(workout).blocks({block(0, first_s)}),
       library_plan, "\"library\""},
      {"library, no blocks", Makeup().workout(workout), library_plan, "\"library\""},
      {"a block outgrew the library", Makeup().workout(workout).blocks({block(0, first_s + 1)}),
       "null", "null"},
      {"a block past the library's end",
       Makeup().workout(workout).blocks({block(static_cast<std::int64_t>(built_in.blocks.size()), 0)}),
       "null", "null"},
      {"unparsable stored plan falls through", Makeup().workout(workout).plan("[oops"), library_plan, "\"library\""},
      {"unknown workout", Makeup().workout({"No such workout", 250}), "null", "null"},
      {"free ride", Makeup(), "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rides pile up in one store, so each is looked up by the id it was just given.
    const auto ride = stored.add(c.makeup);
    auto got = by_id(ride.id);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->plan ? wire::to_json_text(*got->plan) : "null", c.plan);
    EXPECT_EQ(got->plan_source ? wire::to_json_text(*got->plan_source) : "null", c.source);
  }
}

TEST_F(Report, ADirectoryRideIsReportedFromItsSamplesAgainstEarlierRides) {
  stored.add(Makeup().started(1000).samples(steady_samples(400, 300)));  // before: its bests are the records
  stored.add(Makeup().started(3000).samples(steady_samples(400, 500)));  // after: not compared
  const auto samples = steady_samples(400, 250);
  protocol::StoredRide ride;
  // The start of 2000 falls between the stored rides at 1000 and 3000, which makes one of them
  // earlier and the other later.
  ride.entry = entry("far-away", 2000, "outdoor");
  ride.samples_gz = protocol::encode_samples(columns_of(samples));
  protocol::RideBlock ridden;
  ridden.extent_s = 60;
  ride.blocks.push_back(ridden);
  directory.rides.emplace_back(ride);

  auto got = ride_report_body(stored.store(), workouts(), "far-away", directory);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(directory.calls, std::vector<std::string>{"rides/get far-away"});
  // The ride has no row in the local database, hence id 0.
  EXPECT_EQ(got->row.id, 0);
  EXPECT_FALSE(got->row.on_this_machine);
  EXPECT_EQ(got->row.power_trace, ride_power_trace(samples));
  // The 400 samples are thinned to a trace of at most 60 points.
  EXPECT_LE(got->row.power_trace.size(), 60u);
  EXPECT_EQ(got->samples, samples);
  ASSERT_EQ(got->blocks.size(), 1u);
  EXPECT_EQ(got->blocks[0].extent_s, 60);
  EXPECT_EQ(got->plan, std::nullopt);
  ASSERT_EQ(got->power_bests.size(), 6u);
  for (const auto& best : got->power_bests) {
    SCOPED_TRACE(best.duration_s);
    // 400 samples at a steady 250 W fill every duration up to 300 s, so each best there is 250.
    // The longer ones outlast the ride and get no_best.
    if (best.duration_s <= 300) {
      EXPECT_EQ(best.power_w, 250);
      // 300 comes from the ride at 1000. A value of 500 would mean the later ride had been
      // counted.
      EXPECT_EQ(best.record_before_w, 300);
      EXPECT_EQ(best.outcome, PowerBestOutcome::under_record);
    } else {
      EXPECT_EQ(best.outcome, PowerBestOutcome::no_best);
    }
  }
}

TEST_F(Report, ADirectoryRideThatCannotBeFetchedOrRead) {
  protocol::StoredRide broken;
  broken.entry = entry("r", 10);
  broken.samples_gz = "not base64!";
  struct Case {
    const char* name;
    expected<protocol::StoredRide, DirectoryError> answer;
    std::string error;
  };
  // The first three fail at the fetch, the last one after it, when the samples are decoded. Being
  // signed out and being offline give the same message, while a refusal reads as an unknown uid.
  const std::vector<Case> cases{
      {"signed out", unexpected(sign_in_needed()), std::string(REPORT_NOT_REACHED)},
      {"unreachable", unexpected(cannot_reach()), std::string(REPORT_NOT_REACHED)},
      {"refused", unexpected(refusal()), "no ride with uid r"},
      {"samples not base64", broken, "the samples are not valid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    directory.rides.push_back(c.answer);
    auto got = ride_report_body(stored.store(), workouts(), "r", directory);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace kestrun::client
