// The merged ride list over a ride database of its own and a scripted
// directory: the paging loop, the merge and its order, the rows of
// directory rides, and the answers when the directory or the store fails.
#include "kestrun/client/store/ride_list.hpp"

#include <gtest/gtest.h>

#include "kestrun/client/base/locks.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/wire/text.hpp"
#include "rides_room_doubles.hpp"

namespace kestrun::client {
namespace {

using namespace testing;
using Makeup = StoredRides::Makeup;

// n distinct entries "d<first>"…, starts falling one second each.
std::vector<protocol::StoredRideEntry> page(int first, int n) {
  std::vector<protocol::StoredRideEntry> out;
  // Uid and start both come from i, not from the place in the page, so overlapping ranges give
  // identical entries. page(150, 50) repeats the last 50 entries of page(0, 200).
  for (int i = first; i < first + n; ++i) out.push_back(entry("d" + std::to_string(i), 1'000'000 - i));
  return out;
}

std::vector<std::string> uids(const std::vector<RideRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.uid);
  return out;
}

// The message has to match in full. A reworded log line gives an empty list, and the size checks
// of the callers then fail.
std::vector<log::Record> events(const log::Capture& logs, std::string_view message) {
  std::vector<log::Record> out;
  for (auto& r : logs.records()) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

TEST(RideListPaging, PagesUntilShortRepeatedOrFull) {
  struct Case {
    const char* name;
    std::vector<std::vector<protocol::StoredRideEntry>> pages;
    std::size_t requests;
    std::size_t collected;
    bool complete;
  };
  std::vector<std::vector<protocol::StoredRideEntry>> full_run;
  // 25 full pages hold d0 to d4999, which is exactly 5000 rides. The page added after them is full
  // of new ones, so the 26th request is the one that meets the 5001st ride.
  for (int p = 0; p < 25; ++p) full_run.push_back(page(p * 200, 200));
  full_run.push_back(page(5000, 200));
  // 50 known rides and 30 new ones make a page of 80. It is shorter than 200, so it ends the
  // paging as complete, and 200 + 30 gives the 230 rides expected.
  auto repeats_some = page(150, 50);
  for (auto& e : page(200, 30)) repeats_some.push_back(e);
  // A list counts as complete only when the last page was short. A full page that brings nothing
  // new ends the loop as well, since asking on would gain nothing, but the list is then marked
  // incomplete.
  const std::vector<Case> cases{
      {"150 rides: one page", {page(0, 150)}, 1, 150, true},
      {"a full page, then only repeats", {page(0, 200), page(0, 200)}, 2, 200, false},
      {"a short page repeating some", {page(0, 200), repeats_some}, 2, 230, true},
      {"the 5001st ride stops the loop", full_run, 26, 5000, false},
      {"nothing at all", {{}}, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRides directory;
    // The double fails the test on a call without a scripted answer, so a loop that asks once too
    // often is caught here as well as by the request count.
    for (const auto& p : c.pages) directory.pages.emplace_back(p);
    auto got = collect_directory_rides(directory);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(directory.calls.size(), c.requests);
    EXPECT_EQ(got->rides.size(), c.collected);
    EXPECT_EQ(got->complete, c.complete);
    // Whatever overlap the pages have, a uid may be collected once only; insert reports false for
    // a second one.
    std::set<std::string> seen;
    for (const auto& r : got->rides) EXPECT_TRUE(seen.insert(r.uid).second) << r.uid;
  }
}

TEST(RideListPaging, TheNextPageStartsOneSecondAfterTheLastStartReceived) {
  ScriptedRides directory;
  directory.pages.emplace_back(page(0, 200));
  directory.pages.emplace_back(page(0, 200));
  ASSERT_TRUE(collect_directory_rides(directory).has_value());
  // The first call has no bound and is recorded as "-". The last start received is 1'000'000 - 199
  // = 999'801, so the second call asks with 999'802. Pages can overlap because of this, which is
  // why the loop has to drop repeated uids.
  EXPECT_EQ(directory.calls,
            (std::vector<std::string>{"rides/list 200 -", "rides/list 200 " + std::to_string(1'000'000 - 199 + 1)}));
}

// The starts are 300, 100 and 200, so neither rising nor falling start time would give the order
// a, b, c; only the order of entry does. Ride b is marked as uploaded and still listed, because
// without the directory's list its absence there proves nothing.
TEST(RideList, SignedOutAnswersTheLocalRowsInIncreasingId) {
  StoredRides stored;
  const auto a = stored.add(Makeup().started(300));
  const auto b = stored.add(Makeup().started(100).uploaded_at(5));
  const auto c = stored.add(Makeup().started(200));
  log::Capture logs;
  ScriptedRides directory;
  directory.pages.emplace_back(unexpected(sign_in_needed()));
  auto got = list_your_rides_merged(stored.store(), directory, {});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(uids(got->rides), (std::vector<std::string>{a.uid, b.uid, c.uid}));
  EXPECT_FALSE(got->directory_loaded);
  EXPECT_TRUE(got->outdoor_uids.empty());
  auto info = events(logs, "the directory's rides could not be loaded");
  ASSERT_EQ(info.size(), 1u);
  // Being signed out is an ordinary state, so it is logged at Info, with the reason in the
  // "denied" field.
  EXPECT_EQ(info[0].level, log::Level::Info);
  EXPECT_EQ(info[0].target, YOUR_RIDES_TARGET);
  EXPECT_EQ(info[0].field_text("denied"), "not signed in");
}

TEST(RideList, AFailingLaterPageDropsWhatWasCollected) {
  StoredRides stored;
  const auto here = stored.add(Makeup().started(100).uploaded_at(5));
  log::Capture logs;
  ScriptedRides directory;
  // The page is full, so the loop has to ask again, and that second request is the one that fails.
  directory.pages.emplace_back(page(0, 200));
  directory.pages.emplace_back(unexpected(cannot_reach()));
  auto got = list_your_rides_merged(stored.store(), directory, {});
  ASSERT_TRUE(got.has_value()) << got.error();
  // None of the 200 rides already received are shown. The uploaded local ride stays although the
  // first page did not hold it, since a partial list must not be used to judge what was deleted.
  EXPECT_EQ(uids(got->rides), std::vector<std::string>{here.uid});
  EXPECT_FALSE(got->directory_loaded);
  EXPECT_EQ(events(logs, "the directory's rides could not be loaded").size(), 1u);
}

TEST(RideList, AFailingStoreFailsBeforeTheDirectoryIsAsked) {
  StoredRides stored;
  stored.add();
  // From here on the store refuses its lock. The empty call list below shows that the local rows
  // are read first, so a broken store costs no request.
  stored.poison();
  ScriptedRides directory;
  auto got = list_your_rides_merged(stored.store(), directory, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), RIDE_SESSION_LOCK_POISONED);
  EXPECT_TRUE(directory.calls.empty());
}

TEST(RideList, MergesHidesAndOrders) {
  StoredRides stored;
  // Uploaded but absent from the directory's list, which means it was deleted elsewhere, though
  // only if that list is complete. The ride after it was not uploaded, so its absence there says
  // nothing and it stays in both cases.
  const auto gone_elsewhere = stored.add(Makeup().started(500).uploaded_at(1));
  const auto never_sent = stored.add(Makeup().started(400));
  // The samples give this ride a power trace. Directory rows have an empty one, so the trace tells
  // below which of the two rows survived the merge.
  const auto both = stored.add(Makeup().started(300).samples(steady_samples(120, 200)).uploaded_at(1));
  const auto same_second = stored.add(Makeup().started(250));

  // Builds a fresh list on each call, as the merge is run once for each case and the whole listing
  // once more.
  auto directory_rides = [&] {
    std::vector<protocol::StoredRideEntry> rides{entry(both.uid, 300), entry("queued", 280),
                                                 entry("outside", 270, "outdoor"), entry("zz", 250),
                                                 entry("aa", 250)};
    // This is the "queued" ride. It is made outdoor so that its absence from outdoor_uids can only
    // come from being hidden.
    rides[1].kind = "outdoor";
    return rides;
  };
  struct Case {
    const char* name;
    bool complete;
    std::vector<std::string> order;
  };
  // The order is newest start first: 500, 400, 300, 270, 250. At 250 the local ride comes before
  // the directory's two, and "aa" comes before "zz" although the directory sent them the other way
  // round. "queued" at 280 is hidden in both cases.
  const std::vector<Case> cases{
      {"complete: the ride deleted elsewhere is left out", true,
       {never_sent.uid, both.uid, "outside", same_second.uid, "aa", "zz"}},
      {"cut short: nothing local is left out", false,
       {gone_elsewhere.uid, never_sent.uid, both.uid, "outside", same_second.uid, "aa", "zz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = local_ride_rows(stored.store());
    ASSERT_TRUE(local.has_value());
    // Merging directly lets the test set the complete flag by hand, without scripting enough pages
    // to cut the list short.
    const auto rows = merge_ride_lists(*local, DirectoryRideList{directory_rides(), c.complete}, {"queued"});
    EXPECT_EQ(uids(rows), c.order);
    // The ride at both places is the stored row, trace and id included.
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const RideRow& r) { return r.uid == both.uid; });
    ASSERT_NE(found, rows.end());
    EXPECT_TRUE(found->on_this_machine);
    EXPECT_EQ(found->id, both.id);
    EXPECT_FALSE(found->power_trace.empty());
  }

  // Hidden uids stay out of outdoor_uids too; the page's own stop, by kind.
  ScriptedRides directory;
  // Five entries are a short page, so one scripted answer is enough.
  directory.pages.emplace_back(directory_rides());
  auto got = list_your_rides_merged(stored.store(), directory, {"queued"});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->directory_loaded);
  EXPECT_EQ(got->outdoor_uids, std::vector<std::string>{"outside"});
}

TEST(RideList, DirectoryRowsCopyAndLimitTheTotals) {
  // The totals are chosen to be outside what a row can hold, or missing. A cadence of 300 is
  // capped at 255, missing powers become 0, and a heart rate of 300 becomes null and not 255,
  // while the valid average of 140 is copied.
  auto ride = entry("r1", 42);
  ride.summary.average_cadence_rpm = 300;
  ride.summary.average_power_w.reset();
  ride.summary.max_power_w.reset();
  ride.summary.max_heart_rate_bpm = 300;
  ride.summary.average_heart_rate_bpm = 140;
  ride.summary.workout_name = "Steady";
  ride.summary.ftp_test_effort_s = 1200;
  const RideRow row = ride_list_row(ride);
  // A directory ride has no row in the local database, so its id is 0 and only the uid identifies
  // it.
  EXPECT_EQ(row.id, 0);
  EXPECT_FALSE(row.on_this_machine);
  EXPECT_TRUE(row.finished);
  EXPECT_TRUE(row.power_trace.empty());
  ASSERT_TRUE(row.summary.has_value());
  EXPECT_EQ(row.summary->average_cadence_rpm, 255);
  EXPECT_EQ(row.summary->average_power_w, 0);
  EXPECT_EQ(row.summary->max_power_w, 0);
  EXPECT_EQ(row.summary->max_heart_rate_bpm, std::nullopt);
  EXPECT_EQ(row.summary->average_heart_rate_bpm, 140);
  // Comparing the whole text fixes key names, their order and the nulls written for absent values.
  // It also shows that the workout name and the test effort, which the directory keeps inside the
  // summary, move up to the row itself.
  EXPECT_EQ(wire::to_json_text(row),
            R"({"id":0,"uid":"r1","on_this_machine":false,"name":"Directory r1","started_at_unix_s":42,"finished":true,)"
            R"("summary":{"duration_s":600,"distance_m":0.0,"elevation_gain_m":0.0,"average_power_w":0,"max_power_w":0,)"
            R"("average_cadence_rpm":255,"normalised_power_w":null,"average_heart_rate_bpm":140,"max_heart_rate_bpm":null},)"
            R"("workout_name":"Steady","workout_ftp_w":null,"ftp_test_protocol":null,"ftp_test_ftp_w":null,)"
            R"("ftp_test_effort_w":null,"ftp_test_effort_s":1200,"ftp_test_invalid":null,"ftp_offer":null,"power_trace":[]})");
}

}  // namespace
}  // namespace kestrun::client
