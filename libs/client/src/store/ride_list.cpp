/*
 * Builds the rider's ride list from two sources, the local database and the account's directory,
 * and deletes a ride from both. For listing, local rows are paired with an uploaded mark, the
 * directory is read page by page, and the two are merged by uid. If the directory cannot be read,
 * the local rows are still returned. Deletes go through PendingDeletes, whose uids also hide
 * directory rides whose deletion is still waiting. The store's lock is released before the
 * directory is asked, so a slow network does not hold up the database.
 */
#include "kestrun/client/store/ride_list.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "kestrun/client/online/directory_services.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/base/locks.hpp"
#include "kestrun/client/store/ride_history.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"

namespace kestrun::client {

namespace {

template <class T>
std::optional<std::int64_t> widened(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// A rate above 255 does not fit the view's byte and becomes absent; it is not cut down to a false
// reading.
std::optional<std::uint8_t> heart_rate(const std::optional<std::uint16_t>& bpm) {
  if (!bpm || *bpm > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*bpm);
}

LinkedStoredRides linked_rides(IdentityState& identity) {
  return LinkedStoredRides(DirectoryLink{identity, session_url(), identity.http()}, runtime::Runtime::shared());
}

}  // namespace

RideRow ride_list_row(const protocol::StoredRideEntry& ride) {
  const protocol::RideSummary& s = ride.summary;
  RideRow row;
  // Id 0 stands for a ride without a local row; such a ride is identified by its uid, and the
  // merge's sort puts it after local rides with the same start.
  row.id = 0;
  row.uid = ride.uid;
  row.on_this_machine = false;
  row.name = s.name;
  row.started_at_unix_s = s.started_at_unix_s;
  row.finished = true;
  RideSummaryView totals;
  totals.duration_s = s.duration_s;
  totals.distance_m = s.distance_m;
  totals.elevation_gain_m = s.elevation_gain_m;
  totals.normalised_power_w = s.normalised_power_w;
  totals.average_power_w = s.average_power_w.value_or(0);
  totals.max_power_w = s.max_power_w.value_or(0);
  // Cadence is clamped where heart rate is dropped: 300 becomes 255, and a missing value becomes
  // 0.
  totals.average_cadence_rpm = static_cast<std::uint8_t>(std::min<std::uint16_t>(s.average_cadence_rpm.value_or(0), 255));
  totals.average_heart_rate_bpm = heart_rate(s.average_heart_rate_bpm);
  totals.max_heart_rate_bpm = heart_rate(s.max_heart_rate_bpm);
  row.summary = totals;
  row.workout_name = s.workout_name;
  row.workout_ftp_w = widened(s.workout_ftp_w);
  row.ftp_test_protocol = s.ftp_test_protocol;
  row.ftp_test_ftp_w = widened(s.ftp_test_ftp_w);
  row.ftp_test_effort_w = widened(s.ftp_test_effort_w);
  row.ftp_test_effort_s = widened(s.ftp_test_effort_s);
  row.ftp_test_invalid = s.ftp_test_invalid;
  row.ftp_offer = s.ftp_offer;
  return row;
}

expected<std::vector<LocalRideRow>, std::string> local_ride_rows(const RideStore& store) {
  auto rows = list_rides(store);
  if (!rows) return unexpected(std::move(rows.error()));
  // The uploaded marks come from a second read of the database. A ride missing from that read
  // counts as not uploaded, which keeps it in the merged list.
  std::set<std::string> uploaded;
  {
    auto db = store->lock();
    if (!db) return unexpected(std::string(RIDE_SESSION_LOCK_POISONED));
    auto records = select_rides(**db);
    if (!records) return unexpected(records.error().text());
    for (const RideRecord& record : *records) {
      if (record.uploaded_at_unix_s) uploaded.insert(record.uid);
    }
  }
  // The history lists newest first; this list starts from increasing id.
  std::vector<LocalRideRow> out;
  out.reserve(rows->size());
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    // Looked up before the next line moves the row, and its uid, away.
    const bool sent = uploaded.contains(it->uid);
    out.push_back({std::move(*it), sent});
  }
  return out;
}

// Pages backwards through time until a short page ends the list. An error on a later page discards
// the rides gathered so far, so a caller gets either a list or an error. The complete flag tells
// the merge whether a ride's absence from the list means anything.
expected<DirectoryRideList, DirectoryError> collect_directory_rides(RidesDirectory& directory) {
  DirectoryRideList list;
  std::set<std::string> seen;
  std::optional<std::int64_t> before;
  for (;;) {
    auto page = directory.list_directory_rides(RIDE_LIST_PAGE, before);
    if (!page) return unexpected(std::move(page.error()));
    const std::size_t n = page->size();
    // One second past the last ride's start, so that rides sharing that second are not lost
    // between pages. If a page ends at 1000, the next asks before 1001 and may bring the ride at
    // 1000 again; the seen set drops the repeat.
    if (n > 0) before = page->back().summary.started_at_unix_s + 1;
    bool added = false;
    for (auto& ride : *page) {
      if (!seen.insert(ride.uid).second) continue;
      // Checked only for a uid not seen before, so a directory holding exactly the maximum can
      // still end as complete.
      if (list.rides.size() >= MAX_DIRECTORY_RIDES) {
        list.complete = false;
        return list;
      }
      list.rides.push_back(std::move(ride));
      added = true;
    }
    if (n < RIDE_LIST_PAGE) {
      list.complete = true;
      return list;
    }
    // A full page of repeats means the cursor cannot move on, for example when more than a page of
    // rides share one second. Stopping here prevents an endless loop.
    if (!added) {
      list.complete = false;
      return list;
    }
  }
}

// Joins by uid, with the local row winning when both sides have the ride. The hidden uids filter
// directory rides only.
std::vector<RideRow> merge_ride_lists(std::vector<LocalRideRow> local, const DirectoryRideList& directory,
                                      const std::set<std::string>& hidden) {
  std::set<std::string> in_directory;
  for (const auto& ride : directory.rides) in_directory.insert(ride.uid);
  std::set<std::string> in_local;
  std::vector<RideRow> rows;
  for (LocalRideRow& entry : local) {
    in_local.insert(entry.row.uid);
    // Uploaded, then deleted from the account elsewhere: kept in the
    // database, left out of the list.
    if (directory.complete && entry.uploaded && !in_directory.contains(entry.row.uid)) continue;
    rows.push_back(std::move(entry.row));
  }
  for (const auto& ride : directory.rides) {
    if (in_local.contains(ride.uid) || hidden.contains(ride.uid)) continue;
    rows.push_back(ride_list_row(ride));
  }
  // Newest start first, then the higher id, then uid in ascending order. With equal starts, local
  // ids 8 and 5 come in that order, followed by directory rides with id 0 sorted by uid.
  std::stable_sort(rows.begin(), rows.end(), [](const RideRow& a, const RideRow& b) {
    if (a.started_at_unix_s != b.started_at_unix_s) return a.started_at_unix_s > b.started_at_unix_s;
    if (a.id != b.id) return a.id > b.id;
    return a.uid < b.uid;
  });
  return rows;
}

expected<YourRidesList, std::string> list_your_rides_merged(const RideStore& store, RidesDirectory& directory,
                                                            const std::set<std::string>& hidden) {
  auto local = local_ride_rows(store);
  if (!local) return unexpected(std::move(local.error()));
  YourRidesList reply;
  auto collected = collect_directory_rides(directory);
  // A directory failure is logged and is not an error for the caller; directory_loaded is set only
  // on the path where the merge took place.
  if (!collected) {
    log::info(YOUR_RIDES_TARGET, "the directory's rides could not be loaded",
              {{"denied", describe_directory_error(collected.error())}});
    for (LocalRideRow& entry : *local) reply.rides.push_back(std::move(entry.row));
    return reply;
  }
  reply.rides = merge_ride_lists(std::move(*local), *collected, hidden);
  reply.directory_loaded = true;
  // Taken from the directory's entries, since the kind is read there. A ride that also has a local
  // row is included.
  for (const auto& ride : collected->rides) {
    if (ride.kind == "outdoor" && !hidden.contains(ride.uid)) reply.outdoor_uids.push_back(ride.uid);
  }
  return reply;
}

expected<YourRidesList, std::string> list_your_rides(const RideStore& store, IdentityState& identity,
                                                     PendingDeletes& pending) {
  // The key must be made the same way as in delete_ride_everywhere, or the queued uids would not
  // be found and deleted rides would show again.
  const std::set<std::string> hidden = pending.uids(deletes_account_key(*identity.store()));
  auto directory = linked_rides(identity);
  return list_your_rides_merged(store, directory, hidden);
}

expected<DeleteOutcome, std::string> delete_ride_local_and_remote(const RideStore& store, std::string_view uid,
                                                                  RidesDirectory& directory, PendingDeletes& pending,
                                                                  std::string_view account) {
  // Queued first: whatever happens next, the directory hears of it.
  pending.add(account, uid);
  std::optional<std::string> failed;
  {
    auto db = store->lock();
    if (!db) {
      failed = std::string(RIDE_SESSION_LOCK_POISONED);
    } else if (auto ride = select_ride_by_uid(**db, uid); !ride) {
      failed = ride.error().text();
    } else if (ride->has_value()) {
      if (auto deleted = delete_ride(**db, (*ride)->id); !deleted) failed = deleted.error().text();
    }
  }
  if (failed) {
    // The local copy is still there, so the queued delete is withdrawn; left in place, it would
    // stand for a ride the caller was told is not deleted.
    pending.remove(account, uid);
    return unexpected(std::move(*failed));
  }
  auto answered = directory.delete_directory_ride(uid);
  // Success and refusal both settle the matter and clear the queue. A sign-in or connection
  // failure leaves the entry queued, and the outcome's true tells the caller so.
  if (answered || answered.error().kind == DirectoryError::Kind::Refused) {
    pending.remove(account, uid);
    return DeleteOutcome{false};
  }
  return DeleteOutcome{true};
}

expected<DeleteOutcome, std::string> delete_ride_everywhere(const RideStore& store, IdentityState& identity,
                                                            PendingDeletes& pending, std::string_view uid) {
  const std::string account = deletes_account_key(*identity.store());
  auto directory = linked_rides(identity);
  return delete_ride_local_and_remote(store, uid, directory, pending, account);
}

}  // namespace kestrun::client
