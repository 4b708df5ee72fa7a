// The samples of a running ride kept every checkpoint span on a virtual
// clock: what a process killed between two checkpoints leaves, a normal end
// after checkpoints, a checkpoint that fails and the next that makes up for
// it; and the rides a crash cut short, finished at the next start.
#include "kestrun/client/store/sample_keeper.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "kestrun/client/store/cut_short.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using kestrun::testing::TempDir;

// Values change with t so that a lost, doubled or swapped sample shows when whole samples are
// compared. Power stays between 150 and 349: for t = 59, 59 * 37 = 2183, which leaves 183 after
// the modulo and gives 333 W. Distance uses t + 1 because the sample stands for the end of its
// second.
RideSample second(std::uint32_t t) {
  RideSample s;
  s.t_s = t;
  s.power_w = static_cast<std::uint16_t>(150 + (t * 37) % 200);
  s.cadence_rpm = 85;
  s.speed_ms = 8.5;
  s.distance_m = 8.5 * (t + 1);
  s.route_distance_m = 8.5 * (t + 1);
  s.elevation_m = 100.0 + (t % 11);
  s.heart_rate_bpm = static_cast<std::uint8_t>(120 + t % 30);
  return s;
}

// A ride as the loop runs it: each virtual second ends with that second's
// sample, offered to the keeper.
struct VirtualRide {
  // The keeper is handed the store but not the clock. What the ride tells it is the list of
  // samples.
  VirtualRide(RideStore store, runtime::VirtualClock& clock) : clock(clock), keeper(std::move(store)) {}

  // The argument is the ride's total length, not the seconds to add: ride_to(60) after ride_to(59)
  // adds one sample. The whole list is offered each time, so the keeper itself has to know how
  // much of it is already stored.
  void ride_to(std::uint32_t seconds) {
    while (samples.size() < seconds) {
      clock.advance(1s);
      // The current size is the next second, which keeps samples[i].t_s equal to i. The tests rely
      // on this when they cut the list at a count of kept samples.
      samples.push_back(second(static_cast<std::uint32_t>(samples.size())));
      keeper.offer(samples);
    }
  }

  runtime::VirtualClock& clock;
  SampleKeeper keeper;
  std::vector<RideSample> samples;
};

// Aborts when the database does not open, as there is no store to return and the callers use the
// result unchecked. In the forked child this ends the child alone, and the parent then sees that
// no byte arrives.
RideStore open_store(const std::filesystem::path& path) {
  auto db = open_ride_store(path);
  if (!db) {
    ADD_FAILURE() << db.error().text();
    std::abort();
  }
  return make_ride_store(std::move(*db));
}

// Enters an unfinished ride and returns its id. The lock is given up on return, so the keeper can
// write afterwards. The fixed start time is the one that the cut-short log line shows as a date.
std::int64_t enter_ride(const RideStore& store, std::optional<std::pair<std::string, std::uint16_t>> workout = {}) {
  auto db = store->lock();
  return insert_ride(**db, "Harbour loop", 1'766'019'300, workout).value();
}

// Takes the store's lock itself, so call it only when the test does not hold that lock.
std::vector<std::uint32_t> stored_seconds(const RideStore& store, std::int64_t ride_id) {
  auto db = store->lock();
  std::vector<std::uint32_t> out;
  const std::vector<RideSample> samples = select_samples(**db, ride_id).value();
  for (const RideSample& s : samples) out.push_back(s.t_s);
  return out;
}

// Gives 0 to n - 1, the seconds that a ride of n samples consists of.
std::vector<std::uint32_t> seconds_below(std::uint32_t n) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t t = 0; t < n; ++t) out.push_back(t);
  return out;
}

// Works through a connection of its own, next to the one the store holds. A trigger created here
// is part of the database file, so it also acts on the store's writes until it is dropped.
void run_sql(const std::filesystem::path& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error != nullptr ? error : "");
  // The message is allocated by SQLite and has to be freed by it; after a success the pointer is
  // null, which sqlite3_free accepts.
  sqlite3_free(error);
  sqlite3_close(db);
}

// The order of the members matters: path_ is built from dir_ and clock_ from io_. The database
// itself is opened by each test, as the kill test has to fork first.
class Checkpoints : public ::testing::Test {
 protected:
  TempDir dir_{"checkpoints"};
  std::filesystem::path path_ = dir_ / "rides.sqlite";
  asio::io_context io_;
  runtime::VirtualClock clock_{io_};
};

TEST_F(Checkpoints, AProcessKilledBetweenTwoCheckpointsLeavesExactlyTheFirstMinute) {
  // The pipe lets the child say that its checkpoint is stored, so the parent kills it at a known
  // point and needs no sleep.
  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  // The fork comes before any store is opened, because an SQLite connection must not be carried
  // into a child process. Each process opens the file for itself.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The riding process: past the first checkpoint, short of the second.
    ::close(to_parent[0]);
    RideStore store = open_store(path_);
    VirtualRide ride(store, clock_);
    ride.keeper.attach(enter_ride(store));
    // 100 seconds lie between the checkpoints at 60 and 120, so 40 seconds exist only in the
    // child's memory when it is killed.
    ride.ride_to(100);
    // Waits for the handed-over samples to be written. Without it the parent could kill the child
    // before the first minute is in the file.
    ride.keeper.flush();
    (void)!::write(to_parent[1], "r", 1);
    // The child must not return into the test runner, or the remaining tests would run twice. The
    // loop is needed because pause returns after a handled signal.
    for (;;) ::pause();
  }
  ::close(to_parent[1]);
  char said = 0;
  // Blocks until the child reports. The parent has closed its own write end, so a child that dies
  // early makes this return 0 and fail, not hang.
  ASSERT_EQ(::read(to_parent[0], &said, 1), 1);
  ::close(to_parent[0]);
  // SIGKILL cannot be caught, so no destructor or final write runs in the child. Only what was
  // already written can be found below.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Shows that the child really died from this signal and did not end by itself earlier.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  RideStore store = open_store(path_);
  auto db = store->lock();
  const auto rides = select_rides(**db).value();
  ASSERT_EQ(rides.size(), 1U);
  EXPECT_FALSE(rides[0].finished);
  const auto samples = select_samples(**db, rides[0].id).value();
  std::vector<std::uint32_t> kept;
  for (const RideSample& s : samples) kept.push_back(s.t_s);
  // Exactly seconds 0 to 59 are there: the first checkpoint is whole, and nothing of seconds 60 to
  // 99 got through.
  EXPECT_EQ(kept, seconds_below(60));
  EXPECT_EQ(samples[59], second(59));
}

TEST_F(Checkpoints, TheFirstCheckpointHoldsTheRidesFirstMinuteHoweverLongItsStartTook) {
  RideStore store = open_store(path_);
  VirtualRide ride(store, clock_);
  const std::int64_t id = enter_ride(store);
  ride.keeper.attach(id);
  // The world loads and the rider is placed: 40 s of the clock before the ride's first second.
  clock_.advance(40s);
  // The clock now stands at 99 s but the ride has only 59 samples. Checkpoints counted on the
  // clock since attaching would already have written something, so the empty result shows that
  // ride time decides.
  ride.ride_to(59);
  ride.keeper.flush();
  EXPECT_TRUE(stored_seconds(store, id).empty()) << "a checkpoint before the first minute of ride time";
  ride.ride_to(60);
  ride.keeper.flush();
  EXPECT_EQ(stored_seconds(store, id), seconds_below(60));
  // One sample short of the second checkpoint, so the stored count has to stay at 60.
  ride.ride_to(119);
  ride.keeper.flush();
  EXPECT_EQ(stored_seconds(store, id).size(), 60U);
  ride.ride_to(120);
  ride.keeper.flush();
  EXPECT_EQ(stored_seconds(store, id), seconds_below(120));
}

// A ride checkpointed on the way and one written whole at its end must come out the same. The
// second ride is entered only for that comparison and gets the same samples in one go.
TEST_F(Checkpoints, ANormalEndAfterTwoCheckpointsWritesEachSecondOnceAndTheSameSummary) {
  RideStore store = open_store(path_);
  VirtualRide ride(store, clock_);
  const std::int64_t id = enter_ride(store);
  ride.keeper.attach(id);
  ride.ride_to(150);
  ride.keeper.flush();
  EXPECT_EQ(stored_seconds(store, id), seconds_below(120));
  // Returns how many samples from the start of the ride are already stored. The ending code needs
  // this number to avoid writing them again.
  const std::size_t kept = ride.keeper.close();
  ASSERT_EQ(kept, 120U);

  const std::vector<RideSample>& all = ride.samples;
  const std::int64_t plain = enter_ride(store);
  {
    auto db = store->lock();
    // Leaves samples 120 to 149, the 30 that no checkpoint has taken.
    const auto rest = std::span<const RideSample>(all).subspan(kept);
    // Only the rest is inserted, but bests and summary are worked out from all 150 samples. Taken
    // from the rest alone, they would describe just the last half minute.
    ASSERT_TRUE(record_ride_end(**db, id, rest, {}, ride_power_bests(all), summarise_ride(all), std::nullopt));
    ASSERT_TRUE(record_ride_end(**db, plain, all, {}, ride_power_bests(all), summarise_ride(all), std::nullopt));
    const auto checkpointed = select_ride_by_id(**db, id).value();
    const auto unkept = select_ride_by_id(**db, plain).value();
    EXPECT_TRUE(checkpointed->finished);
    EXPECT_EQ(checkpointed->summary, unkept->summary);
    EXPECT_EQ(select_samples(**db, id).value(), select_samples(**db, plain).value());
  }
  EXPECT_EQ(stored_seconds(store, id), seconds_below(150));
}

TEST_F(Checkpoints, BeforeTheRideIsEnteredBatchesWaitAndNothingIsHandedOverBetweenCheckpoints) {
  RideStore store = open_store(path_);
  VirtualRide ride(store, clock_);
  // Seconds ridden before the ride has a row are held by the keeper, since there is no id to store
  // them under.
  ride.ride_to(59);
  ride.keeper.flush();
  const std::int64_t id = enter_ride(store);
  EXPECT_TRUE(stored_seconds(store, id).empty());
  // The 60 s mark is passed while the keeper is still unattached. That batch has to wait and is
  // written once attach gives it an id.
  ride.ride_to(70);
  ride.keeper.attach(id);
  ride.keeper.flush();
  // 70 seconds were ridden, but the last 10 wait for the next checkpoint.
  EXPECT_EQ(stored_seconds(store, id), seconds_below(60));
  // A ride start that never entered its row writes nothing.
  runtime::VirtualClock other_clock{io_};
  VirtualRide unentered(store, other_clock);
  unentered.ride_to(61);
  // 61 samples were offered without an id being attached, so none were kept and the count is 0.
  EXPECT_EQ(unentered.keeper.close(), 0U);
}

TEST_F(Checkpoints, AFailedCheckpointIsLoggedOnceAndTheNextWritesWhatItMissed) {
  RideStore store = open_store(path_);
  VirtualRide ride(store, clock_);
  const std::int64_t id = enter_ride(store);
  ride.keeper.attach(id);
  // Makes each insert into ride_samples fail while the rest of the database stays writable, so the
  // checkpoint fails but the ride can go on.
  run_sql(path_,
          "CREATE TRIGGER read_only BEFORE INSERT ON ride_samples "
          "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END");
  log::Capture capture(log::Level::Info);
  ride.ride_to(60);
  ride.keeper.flush();
  EXPECT_TRUE(stored_seconds(store, id).empty());
  ride.ride_to(120);  // fails too, and is not logged again
  ride.keeper.flush();
  // With the trigger gone, the checkpoint at 180 has to write seconds 0 to 179, including the two
  // minutes that failed before. A keeper that moved its mark forward on a failed write would leave
  // them out.
  run_sql(path_, "DROP TRIGGER read_only");
  ride.ride_to(180);
  ride.keeper.flush();
  EXPECT_EQ(stored_seconds(store, id), seconds_below(180));
  EXPECT_EQ(ride.keeper.close(), 180U);

  std::vector<std::string> warnings;
  for (const log::Record& r : capture.records()) {
    if (r.target == "kestrun_client::sample_keeper" && r.level == log::Level::Warn) {
      warnings.push_back(r.message + " / " + r.field_text("err").value_or(""));
    }
  }
  // Two checkpoints failed but one warning is expected, so a lasting fault does not fill the log
  // at each minute. The database's own message is carried in the "err" field.
  EXPECT_EQ(warnings, std::vector<std::string>{"the ride's samples could not be kept; the next checkpoint tries "
                                               "again / database error: attempt to write a readonly database"});
}

TEST_F(Checkpoints, AFailingEndKeepsTheCheckpointedSamples) {
  RideStore store = open_store(path_);
  VirtualRide ride(store, clock_);
  const std::int64_t id = enter_ride(store);
  ride.keeper.attach(id);
  ride.ride_to(90);
  ride.keeper.flush();  // the first minute is kept before the end begins
  const std::size_t kept = ride.keeper.close();
  ASSERT_EQ(kept, 60U);
  // The fault strikes when the ride is marked as finished, so it hits the end of the ride and
  // leaves the earlier checkpoint alone.
  run_sql(path_,
          "CREATE TRIGGER fault BEFORE UPDATE OF finished ON rides BEGIN SELECT RAISE(ABORT, 'injected'); END");
  {
    auto db = store->lock();
    const auto rest = std::span<const RideSample>(ride.samples).subspan(kept);
    EXPECT_FALSE(record_ride_end(**db, id, rest, {}, ride_power_bests(ride.samples), summarise_ride(ride.samples),
                                 std::nullopt));
  }
  // The end was to add seconds 60 to 89 and failed. None of those remain, so it is undone as a
  // whole, while the first minute, written separately, is still there.
  EXPECT_EQ(stored_seconds(store, id), seconds_below(60));
}

// ---- at the next start

TEST_F(Checkpoints, ACutShortRideIsFinishedFromItsSamplesAndOneWithoutIsRemoved) {
  RideStore store = open_store(path_);
  // The three rides are the cases to tell apart: one properly ended, one entered without any
  // sample, and one with samples but no end.
  const std::int64_t done = enter_ride(store);
  const std::int64_t empty = enter_ride(store);
  const std::int64_t cut = enter_ride(store);
  std::vector<RideSample> samples;
  for (std::uint32_t t = 0; t < 92; ++t) samples.push_back(second(t));
  std::string uid;
  {
    auto db = store->lock();
    // Stored with no power bests on purpose. If the clean-up handled this finished ride again,
    // bests would appear, and the check further down would notice.
    ASSERT_TRUE(record_ride_end(**db, done, samples, {}, {}, summarise_ride(samples), std::nullopt));
    ASSERT_TRUE(keep_samples(**db, cut, samples));
    uid = select_ride_by_id(**db, cut).value()->uid;
  }

  log::Capture capture(log::Level::Info);
  std::vector<CutShortRide> finished;
  {
    auto db = store->lock();
    finished = finish_cut_short_rides(**db).value();
  }
  // Only the cut ride is reported, with its id, its start and its riding time. The 92 samples run
  // from second 0 to second 91, which gives the 91.
  ASSERT_EQ(finished, (std::vector<CutShortRide>{{cut, 1'766'019'300, 91}}));
  auto db = store->lock();
  EXPECT_FALSE(select_ride_by_id(**db, empty).value().has_value());
  const auto ride = select_ride_by_id(**db, cut).value();
  ASSERT_TRUE(ride.has_value());
  EXPECT_TRUE(ride->finished);
  // Finishing keeps the ride's identity, so the uid read before the clean-up still names it.
  EXPECT_EQ(ride->uid, uid);
  EXPECT_FALSE(ride->uploaded_at_unix_s.has_value());
  EXPECT_EQ(ride->summary, summarise_ride(samples));
  EXPECT_EQ(select_samples(**db, cut).value(), samples);
  EXPECT_TRUE(select_blocks(**db, cut).value().empty());
  // No bests were stored with the samples, so these were worked out while the ride was being
  // finished.
  EXPECT_EQ(select_power_bests(**db, cut).value().size(), 6U);
  // The ride already finished is left as it was.
  EXPECT_TRUE(select_power_bests(**db, done).value().empty());

  std::vector<std::string> lines;
  for (const log::Record& r : capture.records()) {
    if (r.target == "kestrun_client::cut_short") lines.push_back(r.message);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"a ride cut short on 2025-12-18 00:55 UTC was kept with 91 s of riding"});
  // Nothing is left for a second start.
  EXPECT_TRUE(finish_cut_short_rides(**db).value().empty());
}

TEST_F(Checkpoints, ACutShortWorkoutGetsTheBlocksItsPlanGivesOverTheSamples) {
  using workout::BlockViewKind;
  using workout::WorkoutBlockView;
  // The targets are in thousandths of the 200 W given to blocks_from_samples: 500 to 600 means 100
  // to 120 W, and 900 to 1000 means 180 to 200 W. The second block is set by distance and has no
  // duration; the last has no power target.
  std::vector<WorkoutBlockView> plan(3);
  plan[0] = WorkoutBlockView{.kind = BlockViewKind::power, .duration_s = 30, .from_permille = 500, .to_permille = 600};
  plan[1] = WorkoutBlockView{.kind = BlockViewKind::power, .duration_s = 0, .distance_m = 170,
                             .from_permille = 900, .to_permille = 1000};
  plan[2] = WorkoutBlockView{.kind = BlockViewKind::free, .duration_s = 600};
  std::vector<RideSample> samples;
  for (std::uint32_t t = 0; t < 92; ++t) {
    RideSample s = second(t);
    // 110 W and 190 W lie inside the first and second target. From second 80 the rider stops
    // pedalling, which separates time passed from time pedalled in the last block.
    s.power_w = t < 30 ? 110 : 190;
    if (t >= 80) s.power_w = 0, s.cadence_rpm = 0;
    samples.push_back(s);
  }
  // 8.5 m a second: the 170 m block takes 20 s.
  const std::vector<RideBlock> blocks = blocks_from_samples(plan, 200, samples);
  ASSERT_EQ(blocks.size(), 3U);
  // Puts the fields to be compared in one list. A missing average becomes -1 so that it cannot be
  // confused with a real 0 W.
  const auto shape = [](const RideBlock& b) {
    return std::vector<std::int64_t>{b.block_index, b.started_t_s, b.extent_s, b.pedalled_s, b.in_target_s,
                                     b.average_power_w.value_or(-1), b.target_from_w, b.target_to_w};
  };
  EXPECT_EQ(shape(blocks[0]), (std::vector<std::int64_t>{0, 0, 30, 30, 30, 110, 100, 120}));
  EXPECT_EQ(shape(blocks[1]), (std::vector<std::int64_t>{1, 30, 20, 20, 20, 190, 180, 200}));
  // Begins at 30 + 20 = 50 s. The extent is the planned 600 s, although the samples stop at second
  // 91. Pedalling covers seconds 50 to 79, which is 30 s, and the average of 190 W leaves out the
  // seconds without pedalling; with them it would be about 136 W. Without a target, no time counts
  // as in target.
  EXPECT_EQ(shape(blocks[2]), (std::vector<std::int64_t>{2, 50, 600, 30, 0, 190, 0, 0}));
  EXPECT_TRUE(blocks_from_samples(plan, 200, {}).empty());

  RideStore store = open_store(path_);
  const std::int64_t id = enter_ride(store, std::make_pair(std::string("Sweet spot"), std::uint16_t{200}));
  {
    auto db = store->lock();
    // The plan is stored as text, as the clean-up has only the database to work from. It must read
    // the plan back and reach the same blocks as the direct call above.
    ASSERT_TRUE(set_workout_plan(**db, id, wire::to_json_text(plan)));
    ASSERT_TRUE(keep_samples(**db, id, samples));
    ASSERT_EQ(finish_cut_short_rides(**db).value().size(), 1U);
    EXPECT_EQ(select_blocks(**db, id).value(), blocks);
  }
}

TEST_F(Checkpoints, AnUnreadablePlanFinishesTheRideWithoutBlocks) {
  RideStore store = open_store(path_);
  const std::int64_t id = enter_ride(store, std::make_pair(std::string("Odd"), std::uint16_t{200}));
  // The lock is held to the end of the test, so the calls below use the database directly and not
  // the helpers that lock for themselves.
  auto db = store->lock();
  ASSERT_TRUE(set_workout_plan(**db, id, "{ not a plan"));
  // At least one sample is needed, because a ride without samples would be removed and not
  // finished.
  ASSERT_TRUE(keep_samples(**db, id, std::vector<RideSample>{second(0), second(1)}));
  ASSERT_EQ(finish_cut_short_rides(**db).value().size(), 1U);
  // A plan that does not parse costs the ride only its blocks. The ride is still finished, and the
  // clean-up as a whole reports success.
  EXPECT_TRUE(select_ride_by_id(**db, id).value()->finished);
  EXPECT_TRUE(select_blocks(**db, id).value().empty());
}

}  // namespace
}  // namespace kestrun::client
