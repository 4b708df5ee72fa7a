// The ride history queries and the TCX export over the ride store.
#include "kestrun/client/store/ride_history.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "kestrun/wire/text_file.hpp"
#include "store/stored_ride.hpp"
#include "kestrun/client/base/downloads.hpp"
#include "kestrun/client/base/locks.hpp"
#include "kestrun/client/store/tcx.hpp"

namespace kestrun::client {

// Takes the record by value and moves its texts into the row. The samples matter for unfinished
// rides alone.
RideRow ride_record_from_row(RideRecord record, std::span<const RideSample> samples,
                             std::vector<std::uint16_t> power_trace) {
  RideRow row;
  row.id = record.id;
  row.uid = std::move(record.uid);
  row.on_this_machine = true;
  row.name = std::move(record.name);
  row.started_at_unix_s = record.started_at_unix_s;
  row.finished = record.finished;
  // A finished ride has its summary stored. An unfinished one is summed up from the samples so
  // far, and without samples the row keeps its default summary.
  if (record.finished) {
    row.summary = std::move(record.summary);
  } else if (!samples.empty()) {
    row.summary = summarise_ride(samples);
  }
  row.workout_name = std::move(record.workout_name);
  row.workout_ftp_w = record.workout_ftp_w;
  row.ftp_test_protocol = std::move(record.ftp_test_protocol);
  row.ftp_test_ftp_w = record.ftp_test_ftp_w;
  row.ftp_test_effort_w = record.ftp_test_effort_w;
  row.ftp_test_effort_s = record.ftp_test_effort_s;
  row.ftp_test_invalid = std::move(record.ftp_test_invalid);
  row.ftp_offer = std::move(record.ftp_offer);
  row.power_trace = std::move(power_trace);
  return row;
}

// All reads happen under one lock, so the records, traces and samples belong to the same state of
// the store. One failed read fails the whole list rather than leaving a ride out.
expected<std::vector<RideRow>, std::string> list_rides(const RideStore& store) {
  std::vector<RideRow> rows;
  {
    auto db = store->lock();
    if (!db) return unexpected(std::string(RIDE_SESSION_LOCK_POISONED));
    auto records = select_rides(**db);
    if (!records) return unexpected(records.error().text());
    auto traces = select_all_power_traces(**db);
    if (!traces) return unexpected(traces.error().text());
    rows.reserve(records->size());
    for (auto& record : *records) {
      std::vector<std::uint16_t> trace;
      // A ride without a stored trace gets an empty one.
      if (auto found = traces->find(record.id); found != traces->end()) trace = found->second;
      std::vector<RideSample> samples;
      // Samples are read just for unfinished rides, which spares the finished ones a query each.
      if (!record.finished) {
        auto read = select_samples(**db, record.id);
        if (!read) return unexpected(read.error().text());
        samples = std::move(*read);
      }
      // The record is moved from here, so its id and finished flag must be read above this line.
      rows.push_back(ride_record_from_row(std::move(record), samples, std::move(trace)));
    }
  }
  // Turns round the order that select_rides gave; the lock is already released.
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// The samples are moved out as a result of their own, so the caller holds no lock while using
// them.
expected<std::vector<RideSample>, std::string> ride_samples(const RideStore& store, std::int64_t ride_id) {
  auto db = store->lock();
  if (!db) return unexpected(std::string(RIDE_SESSION_LOCK_POISONED));
  auto samples = select_samples(**db, ride_id);
  if (!samples) return unexpected(samples.error().text());
  return std::move(*samples);
}

std::string tcx_file_name(std::string_view ride_name) { return file_stem_slug(ride_name, "ride") + ".tcx"; }

// Copies what it needs out under the lock, then builds and writes the document after releasing it,
// so a slow disk does not hold up other users of the store. Returns the saved file's path in
// display form.
expected<std::string, std::string> save_tcx(const RideStore& store, std::int64_t ride_id) {
  RideRecord record;
  std::vector<RideSample> samples;
  std::vector<RideBlock> blocks;
  {
    auto db = store->lock();
    if (!db) return unexpected(std::string(RIDE_SESSION_LOCK_POISONED));
    auto ride = store_detail::ride_with_samples(**db, ride_id);
    if (!ride) return unexpected(std::move(ride.error()));
    record = std::move(ride->record);
    samples = std::move(ride->samples);
    blocks = std::move(ride->blocks);
  }
  const std::string document = write_tcx(record.name, record.started_at_unix_s, samples, blocks);
  auto saved = save_export_file(downloads_dir(), tcx_file_name(record.name), document);
  if (!saved) return unexpected(std::move(saved.error()));
  return wire::display_path(*saved);
}

}  // namespace kestrun::client
