// The queue of unsent ride deletes: its file, its loads, the delete
// command's body, the resend pass and the resend thread's body.
#include "kestrun/client/store/pending_deletes.hpp"

#include <gtest/gtest.h>

#include "kestrun/client/base/locks.hpp"
#include "kestrun/client/store/ride_list.hpp"
#include "rides_room_doubles.hpp"
#include "state_doubles.hpp"

namespace kestrun::client {
namespace {

using namespace testing;
using Makeup = StoredRides::Makeup;

// In-memory sign-in store for the resend thread's tests. Load answers `kept`, where an empty
// optional stands for nobody signed in, and `broken` makes load fail without touching `kept`. Save
// and clear take no notice of `broken`.
class KeptSignIn : public identity::SessionStore {
 public:
  std::optional<identity::Wire> kept;
  bool broken = false;
  expected<std::optional<identity::Wire>, identity::SessionStoreError> load() override {
    // Tested before `kept` is looked at, so a sign-in can be present and still unreadable. The
    // thread's test uses exactly that pair.
    if (broken) return unexpected(identity::SessionStoreError{});
    return kept;
  }
  expected<void, identity::SessionStoreError> save(const identity::Wire& wire) override {
    kept = wire;
    return {};
  }
  expected<void, identity::SessionStoreError> clear() override {
    kept.reset();
    return {};
  }
};

// Each test gets a directory of its own and a fresh log capture, so the queue file starts out
// missing and the events counted are the test's own.
class Deletes : public ::testing::Test {
 protected:
  // Has to match the path that load_pending_deletes derives from the directory, because tests
  // read, remove and break the file through it.
  fs::path file() const { return dir / "ride-deletes-pending.json"; }
  kestrun::testing::TempDir dir{"deletes"};
  log::Capture logs;
};

// The adds come as uid-2, uid-3, uid-1, yet the text is sorted: "" before "rider-a", uid-1 before
// uid-2. The whole text is compared, so the indentation and the missing newline at the end count
// too.
TEST_F(Deletes, TheFileKeepsAccountsAndUidsInByteOrder) {
  PendingDeletes pending = load_pending_deletes(dir.path());
  pending.add("rider-a", "uid-2");
  pending.add("", "uid-3");
  pending.add("rider-a", "uid-1");
  EXPECT_EQ(contents(file()), R"({
  "format_version": 1,
  "accounts": {
    "": [
      "uid-3"
    ],
    "rider-a": [
      "uid-1",
      "uid-2"
    ]
  }
})");
  // An account's uids are its own set joined with the signed-out one. rider-a has two of its own
  // plus uid-3, while rider-b has none of its own and gets uid-3 alone.
  EXPECT_EQ(pending.uids("rider-a"), (std::set<std::string>{"uid-1", "uid-2", "uid-3"}));
  EXPECT_EQ(pending.uids("rider-b"), (std::set<std::string>{"uid-3"}));

  // A removal takes the uid from the account and from "", dropping empty sets.
  pending.add("rider-b", "uid-3");
  pending.remove("rider-b", "uid-3");
  // A second load is compared instead of `pending`, which shows that the removal reached the disk
  // and not just memory.
  PendingDeletes again = load_pending_deletes(dir.path());
  EXPECT_EQ(again.snapshot().accounts,
            (std::map<std::string, std::set<std::string>>{{"rider-a", {"uid-1", "uid-2"}}}));
  // Ordinary adds, removals and loads log nothing, and neither did the first load, when there was
  // no file yet.
  EXPECT_TRUE(events_of(logs, YOUR_RIDES_TARGET).empty());
}

TEST_F(Deletes, BadFilesLoadAsAnEmptyQueueAndStayUntilTheNextChange) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string event;
  };
  // The byte 0xff occurs nowhere in UTF-8, so the third case counts as unreadable text. The fourth
  // is valid JSON, but its accounts are an array where an object is needed, so it counts as
  // corrupt. `event` is compared as a prefix, since more detail may follow it.
  const std::vector<Case> cases{
      {"another version", R"({"format_version":2,"accounts":{}})",
       "WARN unsent ride deletes in a format this build does not read; none are pending path=" + file().string() +
           " version=2"},
      {"no version", R"({"accounts":{}})",
       "WARN unsent ride deletes in a format this build does not read; none are pending path=" + file().string() +
           " version=none"},
      {"not UTF-8", std::string("{\"format_version\":1,\"accounts\":{\"\xff\":[]}}"), "WARN unsent ride deletes unreadable; none are pending"},
      {"accounts of the wrong type", R"({"format_version":1,"accounts":[]})",
       "WARN unsent ride deletes corrupt; none are pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is shared by all cases. Without the clear, the second case would see two events
    // and fail the count below.
    logs.clear();
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before the load reads them. Opening it also truncates what the previous case left.
    std::ofstream(file(), std::ios::binary) << c.bytes;
    PendingDeletes pending = load_pending_deletes(dir.path());
    EXPECT_TRUE(pending.snapshot().accounts.empty());
    auto seen = events_of(logs, YOUR_RIDES_TARGET);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].starts_with(c.event)) << seen[0];
    // Loading must not write the empty queue back, or a file in another format would lose its uids
    // by merely being opened.
    EXPECT_EQ(contents(file()), c.bytes);
  }
  // A missing file is the normal first start, not a bad file: the queue is empty and nothing is
  // logged.
  fs::remove(file());
  logs.clear();
  EXPECT_TRUE(load_pending_deletes(dir.path()).snapshot().accounts.empty());
  EXPECT_TRUE(events_of(logs, YOUR_RIDES_TARGET).empty());
}

TEST_F(Deletes, AFailedWriteIsLoggedAndTheChangeKept) {
  PendingDeletes pending = load_pending_deletes(dir.path());
  // Planted after the load, so the one event expected below can come only from the write that add
  // makes.
  plant_failure(file(), FailAt::open);
  pending.add("", "uid-1");
  EXPECT_EQ(pending.uids(""), std::set<std::string>{"uid-1"});
  auto seen = events_of(logs, YOUR_RIDES_TARGET);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("WARN could not keep the unsent ride deletes path=")) << seen[0];
}

TEST_F(Deletes, DeleteOnlineRemovesTheRideAndLeavesNothingQueued) {
  StoredRides stored;
  const auto ride = stored.add(Makeup().samples(steady_samples(60, 200)).blocks({block(0, 60)}));
  const auto other = stored.add(Makeup().samples(steady_samples(60, 150)));
  PendingDeletes pending = load_pending_deletes(dir.path());
  ScriptedRides directory;
  // One scripted answer for the one call expected: the directory confirms the delete.
  directory.deletes.emplace_back(true);
  auto outcome = delete_ride_local_and_remote(stored.store(), ride.uid, directory, pending, "rider-a");
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_FALSE(outcome->directory_pending);
  EXPECT_EQ(directory.calls, std::vector<std::string>{"rides/delete " + ride.uid});
  EXPECT_TRUE(pending.snapshot().accounts.empty());
  auto db = stored.store()->lock();
  ASSERT_TRUE(db.has_value());
  // The outer dereference takes the query's success for granted, and the nullopt inside it says
  // that the row is gone. Samples, blocks and power bests are asked for separately, because
  // leftovers there would not show in the ride's own row.
  EXPECT_EQ(*select_ride_by_id(**db, ride.id), std::nullopt);
  EXPECT_TRUE(select_samples(**db, ride.id)->empty());
  EXPECT_TRUE(select_blocks(**db, ride.id)->empty());
  EXPECT_TRUE(select_power_bests(**db, ride.id)->empty());
  // The other ride keeps its 60 samples, so the delete is bound to one ride id.
  EXPECT_EQ(select_samples(**db, other.id)->size(), 60u);
}

// Any decision by the directory settles the delete, even "nothing deleted" or a refusal, and the
// uid leaves the queue. Without a decision, because a sign-in is needed or the directory is
// unreachable, the uid stays for a later pass.
TEST_F(Deletes, TheDirectorysAnswerDecidesWhetherTheUidStaysQueued) {
  struct Case {
    const char* name;
    expected<bool, DirectoryError> answer;
    bool pending;
  };
  const std::vector<Case> cases{
      {"confirmed, deleted false", false, false},
      {"refused", unexpected(refusal()), false},
      {"signed out", unexpected(sign_in_needed()), true},
      {"unreachable", unexpected(cannot_reach()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredRides stored;
    const auto ride = stored.add();
    // The signed-out case leaves its uid in the file. Without the removal the next case would load
    // it and not start from an empty queue.
    fs::remove(file());
    PendingDeletes pending = load_pending_deletes(dir.path());
    ScriptedRides directory;
    directory.deletes.push_back(c.answer);
    auto outcome = delete_ride_local_and_remote(stored.store(), ride.uid, directory, pending, "");
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->directory_pending, c.pending);
    EXPECT_EQ(pending.uids("").contains(ride.uid), c.pending);
    // The local part happened whatever the directory said.
    auto db = stored.store()->lock();
    EXPECT_EQ(*select_ride_by_id(**db, ride.id), std::nullopt);
  }
}

TEST_F(Deletes, SignedOutTheListHidesTheDirectorysCopy) {
  StoredRides stored;
  const auto ride = stored.add(Makeup().uploaded_at(1));
  PendingDeletes pending = load_pending_deletes(dir.path());
  ScriptedRides directory;
  directory.deletes.emplace_back(unexpected(sign_in_needed()));
  ASSERT_TRUE(delete_ride_local_and_remote(stored.store(), ride.uid, directory, pending, "").has_value());
  // The delete was made without an account, so the uid is filed under "".
  EXPECT_EQ(contents(file()), "{\n  \"format_version\": 1,\n  \"accounts\": {\n    \"\": [\n      \"" + ride.uid +
                                  "\"\n    ]\n  }\n}");
  // The delete never took effect in the directory, which therefore still lists the ride.
  directory.pages.emplace_back(std::vector<protocol::StoredRideEntry>{entry(ride.uid, 1'700'000'000, "outdoor")});
  // rider-a has queued nothing itself. The uid hides the ride because uids joins in the signed-out
  // queue.
  auto listed = list_your_rides_merged(stored.store(), directory, pending.uids("rider-a"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->rides.empty());
  // The entry came back as outdoor, so the hidden uid must be missing from this set as well as
  // from the rides.
  EXPECT_TRUE(listed->outdoor_uids.empty());
}

TEST_F(Deletes, AFailingStoreUnqueuesAndAsksNobody) {
  StoredRides stored;
  const auto ride = stored.add();
  stored.poison();
  wire::FaultyFileOps ops;
  // Built directly and not through load_pending_deletes, so that the counting file operations can
  // be passed in. They must outlive the queue, which is given their address.
  PendingDeletes pending(file(), &ops);
  ScriptedRides directory;
  auto outcome = delete_ride_local_and_remote(stored.store(), ride.uid, directory, pending, "rider-a");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), RIDE_SESSION_LOCK_POISONED);
  EXPECT_TRUE(directory.calls.empty());
  EXPECT_EQ(ops.fsync_calls, 2);
  // The test never writes this file, so the call itself did. No uid may remain, or a later pass
  // would delete the directory's copy of a ride whose local delete failed.
  EXPECT_EQ(contents(file()), "{\n  \"format_version\": 1,\n  \"accounts\": {}\n}");
}

TEST_F(Deletes, APassStopsAtTheFirstUnreachableAndDropsRefusals) {
  PendingDeletes pending = load_pending_deletes(dir.path());
  for (const char* uid : {"u1", "u2", "u3"}) pending.add("rider-a", uid);
  ScriptedRides directory;
  directory.deletes.emplace_back(true);
  // Only two answers are scripted for three uids, as the pass must end here without asking about
  // u3.
  directory.deletes.emplace_back(unexpected(cannot_reach()));
  KeptSignIn sessions;
  sessions.kept = identity::Wire{"rider-a", "refresh", {}};
  pending_deletes_thread(sessions, directory, pending);
  EXPECT_EQ(directory.calls, (std::vector<std::string>{"rides/delete u1", "rides/delete u2"}));
  // u1 was confirmed and left the queue. u2 got no decision and u3 was not asked about, so both
  // wait for the next pass.
  EXPECT_EQ(pending.uids("rider-a"), (std::set<std::string>{"u2", "u3"}));
  EXPECT_EQ(events_of(logs, YOUR_RIDES_TARGET),
            std::vector<std::string>{"INFO ride deletes are kept for the next sign-in denied=the directory could not be reached"});

  logs.clear();
  // The second pass starts with u2 and u3. u2 is refused and dropped, the pass goes on, and u3 is
  // confirmed, which empties the queue.
  directory.deletes.emplace_back(unexpected(refusal("not_yours")));
  directory.deletes.emplace_back(true);
  // A refusal does not make the pass fail; it costs one warning and the uid.
  ASSERT_TRUE(send_pending_deletes(directory, pending, "rider-a").has_value());
  EXPECT_TRUE(pending.snapshot().accounts.empty());
  EXPECT_EQ(events_of(logs, YOUR_RIDES_TARGET),
            std::vector<std::string>{"WARN the directory refused a ride delete; dropping it reason=not_yours"});
}

TEST_F(Deletes, TheThreadSendsTheSignedInAccountsAndTheSignedOutQueue) {
  PendingDeletes pending = load_pending_deletes(dir.path());
  pending.add("", "while-out");
  pending.add("rider-a", "of-a");
  pending.add("rider-b", "of-b");
  KeptSignIn sessions;
  ScriptedRides directory;

  // Nothing kept, or the kept sign-in unreadable: nothing is sent.
  pending_deletes_thread(sessions, directory, pending);
  sessions.kept = identity::Wire{"rider-b", "refresh", {}};
  // The sign-in for rider-b is in place by now, so only the failing load can hold the deletes
  // back.
  sessions.broken = true;
  pending_deletes_thread(sessions, directory, pending);
  EXPECT_TRUE(directory.calls.empty());

  sessions.broken = false;
  directory.deletes.emplace_back(true);
  directory.deletes.emplace_back(true);
  pending_deletes_thread(sessions, directory, pending);
  // The order is that of the joined set, of-b before while-out. The signed-out uid is sent under
  // rider-b's sign-in.
  EXPECT_EQ(directory.calls, (std::vector<std::string>{"rides/delete of-b", "rides/delete while-out"}));
  // rider-a's delete is neither sent nor dropped while another account is signed in.
  EXPECT_EQ(pending.snapshot().accounts, (std::map<std::string, std::set<std::string>>{{"rider-a", {"of-a"}}}));
}

}  // namespace
}  // namespace kestrun::client
