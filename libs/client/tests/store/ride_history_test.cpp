// The ride history over a ride database of its own: the list entries, one
// ride's samples, a poisoned lock, and the TCX export into Downloads.
#include "kestrun/client/store/ride_history.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kestrun/client/store/tcx.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client {
namespace {

using kestrun::testing::ScopedEnv;
using kestrun::testing::TempDir;

// Depends on its arguments alone, so tests can build the same samples again and compare them with
// what the store gives back. At second 4 the distance is 32 m and the heart rate 110 + 4 % 3 =
// 111; the rate stays within 110 to 112, so the cast loses nothing.
RideSample sample(std::uint32_t t_s, std::uint16_t power_w) {
  RideSample s;
  s.t_s = t_s;
  s.power_w = power_w;
  s.cadence_rpm = 85;
  s.distance_m = t_s * 8.0;
  s.heart_rate_bpm = static_cast<std::uint8_t>(110 + t_s % 3);
  return s;
}

// Read in binary, so that comparisons see the exact bytes. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Opens a new ride database for each test. Rides are put in through `add`, under the same lock
// that the functions under test have to take.
class RideHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_ride_store(dir / "rides.sqlite");
    ASSERT_TRUE(db.has_value()) << db.error().text();
    store = make_ride_store(std::move(*db));
  }

  // A ride with `samples` seconds of riding, finished with its summary or not.
  std::int64_t add(std::string_view name, int samples, bool finished, std::vector<RideBlock> blocks = {}) {
    // Held until the function returns, so the ride, its samples, blocks and summary go in under
    // one hold of the lock.
    auto db = store->lock();
    EXPECT_TRUE(db.has_value());
    // All rides start at the same second, so a test of their order cannot rest on the start time
    // alone.
    auto id = insert_ride(**db, name, 1'700'000'000, std::pair<std::string, std::uint16_t>{"Steady", 250});
    EXPECT_TRUE(id.has_value());
    std::vector<RideSample> recorded;
    for (int t = 0; t < samples; ++t) {
      // Power rises by one watt a second from 150, which the tests repeat when they rebuild the
      // expected samples.
      recorded.push_back(sample(static_cast<std::uint32_t>(t), static_cast<std::uint16_t>(150 + t)));
      EXPECT_TRUE(insert_sample(**db, *id, recorded.back()).has_value());
    }
    for (const auto& b : blocks) EXPECT_TRUE(insert_block(**db, *id, b).has_value());
    if (finished) {
      RideSummaryView stored;
      stored.duration_s = 4242;  // not what the samples would give
      EXPECT_TRUE(store_ride_summary(**db, *id, stored).has_value());
    }
    return *id;
  }

  // Poisons the lock by throwing while it is held. `db` must be declared inside the try block, so
  // that unwinding lets go of it with the exception in flight. The handler has nothing to do, as
  // the poisoning is the point.
  void poison() {
    try {
      auto db = store->lock();
      throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
  }

  // Declared before the store, so it is destroyed after it and the directory outlives the
  // fixture's hold on the database.
  TempDir dir{"ride-history"};
  RideStore store;
};

TEST_F(RideHistory, NewestFirstWithStoredOrComputedSummaries) {
  // An empty database is a success with no rows, not an error.
  EXPECT_EQ(list_rides(store), std::vector<RideRow>{});

  // One ride of each kind: finished with a stored summary, unfinished with samples, and unfinished
  // with none.
  const auto finished = add("Finished", 90, true);
  const auto running = add("Running", 40, false);
  const auto bare = add("Bare", 0, false);
  auto rows = list_rides(store);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  // The rows come in the reverse of the order in which the rides were added.
  EXPECT_EQ(rows->at(0).id, bare);
  EXPECT_EQ(rows->at(1).id, running);
  EXPECT_EQ(rows->at(2).id, finished);

  for (const auto& row : *rows) {
    EXPECT_TRUE(row.on_this_machine);
    EXPECT_EQ(row.workout_name, std::optional<std::string>("Steady"));
    EXPECT_EQ(row.workout_ftp_w, std::optional<std::int64_t>(250));
    // 36 is the length of a UUID in text form, 32 hex digits and 4 hyphens.
    EXPECT_EQ(row.uid.size(), 36u);
  }
  // A ride with no samples: no summary, no trace.
  EXPECT_EQ(rows->at(0).summary, std::nullopt);
  EXPECT_TRUE(rows->at(0).power_trace.empty());
  // Unfinished: computed from its samples, though nothing is stored.
  std::vector<RideSample> forty;
  for (std::uint32_t t = 0; t < 40; ++t) forty.push_back(sample(t, static_cast<std::uint16_t>(150 + t)));
  EXPECT_FALSE(rows->at(1).finished);
  EXPECT_EQ(rows->at(1).summary, summarise_ride(forty));
  EXPECT_EQ(rows->at(1).power_trace, ride_power_trace(forty));
  // Finished: the stored summary.
  EXPECT_TRUE(rows->at(2).finished);
  ASSERT_TRUE(rows->at(2).summary.has_value());
  // Ninety samples cannot give 4242 seconds, so the value must be the stored one and not computed.
  EXPECT_EQ(rows->at(2).summary->duration_s, 4242u);
  // The trace is there for a finished ride too, although its summary does not come from the
  // samples.
  EXPECT_FALSE(rows->at(2).power_trace.empty());
}

TEST_F(RideHistory, AFinishedRecordWithoutSummaryHasNoneWhateverItsSamples) {
  RideRecord record;
  record.id = 7;
  record.finished = true;
  record.ftp_offer = "accepted";
  const RideSample samples[] = {sample(0, 100), sample(1, 200)};
  // The trace {5, 6} has nothing to do with samples of 100 and 200 W, so finding it in the row
  // shows that it is passed through and not computed here.
  const RideRow row = ride_record_from_row(record, samples, {5, 6});
  EXPECT_EQ(row.summary, std::nullopt);
  EXPECT_EQ(row.power_trace, (std::vector<std::uint16_t>{5, 6}));
  EXPECT_EQ(row.ftp_offer, std::optional<std::string>("accepted"));
  record.finished = false;
  // The same record, now unfinished, gets a summary from its samples. The finished flag alone
  // decides between the two.
  EXPECT_EQ(ride_record_from_row(record, samples, {}).summary, summarise_ride(samples));
}

TEST_F(RideHistory, SamplesOfARideOrNone) {
  const auto id = add("Ride", 3, true);
  auto samples = ride_samples(store, id);
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(*samples, (std::vector<RideSample>{sample(0, 150), sample(1, 151), sample(2, 152)}));
  // An unknown id gives an empty list here, whereas save_tcx treats it as an error.
  EXPECT_EQ(ride_samples(store, id + 100), std::vector<RideSample>{});
}

TEST_F(RideHistory, APoisonedLockAnswersTheSameToEveryQuery) {
  add("Ride", 3, true);
  poison();
  const std::string text = "the ride session lock was poisoned";
  EXPECT_EQ(list_rides(store), unexpected(text));
  EXPECT_EQ(ride_samples(store, 1), unexpected(text));
  EXPECT_EQ(save_tcx(store, 1), unexpected(text));
  // Asked a second time, because reporting the poisoned lock must not clear it.
  EXPECT_EQ(list_rides(store), unexpected(text));
}

// Points the home and temporary folders at directories of the test's own, so no export lands in
// the folders of whoever runs it. The variables are declared after the directories they name, so
// they are restored before those are removed.
class TcxExport : public RideHistory {
 protected:
  void SetUp() override {
    // This override hides the base's SetUp, so it has to be called here or there would be no
    // store.
    RideHistory::SetUp();
    std::filesystem::create_directories(home / "Downloads");
  }
  TempDir home{"tcx-home"};
  TempDir temp{"tcx-temp"};
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  ScopedEnv temp_env{"TMPDIR", temp.path().string()};
};

TEST_F(TcxExport, TheRideGoesToDownloadsUnderItsSlug) {
  const RideBlock warm{0, 0, 2, 2, 2, std::nullopt, 100, 120, 50, false, false};
  const auto morning = add("Morning Ride #3", 5, true, {warm});
  // In "Morning Ride #3" the space and the # become a hyphen each, which makes two before the 3.
  // "Ümlaut" loses its first letter and gets no leading hyphen, and "###" leaves nothing, so the
  // name falls back to "ride".
  const std::vector<std::pair<std::string, std::string>> names{
      {"Ümlaut", "mlaut.tcx"}, {"###", "ride.tcx"}, {"Morning Ride #3", "Morning-Ride--3.tcx"}};
  EXPECT_EQ(tcx_file_name("Morning Ride #3"), "Morning-Ride--3.tcx");
  for (const auto& [name, file] : names) {
    // The morning ride is reused, not added again: a two-sample ride of that name would overwrite
    // the file whose contents are compared below.
    const auto id = name == "Morning Ride #3" ? morning : add(name, 2, false);
    auto saved = save_tcx(store, id);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(*saved, (home / "Downloads" / file).string());
  }

  std::vector<RideSample> five;
  for (std::uint32_t t = 0; t < 5; ++t) five.push_back(sample(t, static_cast<std::uint16_t>(150 + t)));
  const RideBlock blocks[] = {warm};
  EXPECT_EQ(read_file(home / "Downloads" / "Morning-Ride--3.tcx"),
            write_tcx("Morning Ride #3", 1'700'000'000, five, blocks));

  // A second ride of the same name replaces the first's file.
  const auto again = add("Morning Ride #3", 1, true);
  ASSERT_TRUE(save_tcx(store, again).has_value());
  // One sample and no blocks, so nothing of the first ride's five samples may remain in the file.
  EXPECT_EQ(read_file(home / "Downloads" / "Morning-Ride--3.tcx"),
            write_tcx("Morning Ride #3", 1'700'000'000, std::vector<RideSample>{sample(0, 150)}, {}));
}

TEST_F(TcxExport, AnUnknownRideWritesNothing) {
  add("Ride", 1, true);
  // The store holds a single ride, so id 5 is not there and the export must end before it creates
  // a file.
  EXPECT_EQ(save_tcx(store, 5), unexpected(std::string("no ride with id 5")));
  EXPECT_TRUE(std::filesystem::is_empty(home / "Downloads"));
}

TEST_F(TcxExport, WithoutDownloadsItFallsBackAndNeverWritesThroughALink) {
  const auto id = add("Ride", 1, true);
  TempDir profile{"tcx-profile"};
  std::filesystem::create_directories(profile / "Downloads");
  {
    // Without HOME, the Downloads folder is looked for under USERPROFILE. Both variables go back
    // to the fixture's values when this block ends.
    ScopedEnv no_home{"HOME", std::nullopt};
    ScopedEnv with_profile{"USERPROFILE", profile.path().string()};
    EXPECT_EQ(save_tcx(store, id).value(), (profile / "Downloads" / "Ride.tcx").string());
  }

  // The shared temporary folder: a link planted at the name is replaced, its
  // target left alone.
  std::filesystem::remove_all(home / "Downloads");
  const auto victim = temp.write("victim", "someone else's");
  // Opening this name for writing would follow the link and overwrite the victim.
  std::filesystem::create_symlink(victim, temp / "Ride.tcx");
  auto saved = save_tcx(store, id);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, (temp / "Ride.tcx").string());
  EXPECT_EQ(read_file(victim), "someone else's");
  // The link itself gave way to a regular file, while the victim kept its text.
  EXPECT_FALSE(std::filesystem::is_symlink(temp / "Ride.tcx"));
  EXPECT_TRUE(read_file(temp / "Ride.tcx").starts_with("<?xml"));

  // With Downloads gone and the temporary folder missing as well, no place is left. The missing
  // folder is not created; the error names the full path and the system's reason.
  ScopedEnv gone{"TMPDIR", (temp / "missing").string()};
  auto failed = save_tcx(store, id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "could not save " + (temp / "missing" / "Ride.tcx").string() + ": No such file or directory");
}

}  // namespace
}  // namespace kestrun::client
