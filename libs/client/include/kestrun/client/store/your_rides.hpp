// The replies of the rides room and of the end of a ride: a finished ride,
// the list of the rider's rides, one ride's report, an import and a delete.
// Written only, compact, every key present (an absent value as null); and
// the record of the queue of unsent deletes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrun/client/store/summary.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"
#include "kestrun/workout/ftp_test.hpp"

namespace kestrun::client {

// One ride's best over one duration as the page shows it (the record the
// page calls PowerBest), flattened from the store's report.
struct PowerBestView {
  std::uint32_t duration_s = 0;
  std::optional<std::uint16_t> power_w;  // none when the ride is shorter
  std::optional<std::uint32_t> start_t_s;
  std::optional<std::uint16_t> record_before_w;
  PowerBestOutcome outcome = PowerBestOutcome::no_best;

  static constexpr auto json = wire::record(
      "PowerBest", wire::field("duration_s", &PowerBestView::duration_s),
      wire::field("power_w", &PowerBestView::power_w), wire::field("start_t_s", &PowerBestView::start_t_s),
      wire::field("record_before_w", &PowerBestView::record_before_w),
      wire::field("outcome", &PowerBestView::outcome));

  friend bool operator==(const PowerBestView&, const PowerBestView&) = default;
};

PowerBestView power_best_view(const PowerBestReport& report);
std::vector<PowerBestView> power_best_views(const std::vector<PowerBestReport>& reports);

// A segment finished during the ride.
struct SegmentTimeView {
  std::string segment;
  std::string name;
  std::uint64_t elapsed_ms = 0;

  static constexpr auto json = wire::record("SegmentTimeView", wire::field("segment", &SegmentTimeView::segment),
                                            wire::field("name", &SegmentTimeView::name),
                                            wire::field("elapsed_ms", &SegmentTimeView::elapsed_ms));

  friend bool operator==(const SegmentTimeView&, const SegmentTimeView&) = default;
};

// One ride of the list or of a report, on this machine or at the directory.
struct RideRow {
  std::int64_t id = 0;
  std::string uid;
  bool on_this_machine = false;
  std::string name;
  std::int64_t started_at_unix_s = 0;
  bool finished = false;
  std::optional<RideSummaryView> summary;  // none for a ride never finished
  std::optional<std::string> workout_name;
  std::optional<std::int64_t> workout_ftp_w;
  std::optional<std::string> ftp_test_protocol;
  std::optional<std::int64_t> ftp_test_ftp_w;
  std::optional<std::int64_t> ftp_test_effort_w;
  std::optional<std::int64_t> ftp_test_effort_s;
  std::optional<std::string> ftp_test_invalid;
  std::optional<std::string> ftp_offer;
  std::vector<std::uint16_t> power_trace;  // at most 60 values

  static constexpr auto json = wire::record(
      "RideRow", wire::field("id", &RideRow::id), wire::field("uid", &RideRow::uid),
      wire::field("on_this_machine", &RideRow::on_this_machine), wire::field("name", &RideRow::name),
      wire::field("started_at_unix_s", &RideRow::started_at_unix_s), wire::field("finished", &RideRow::finished),
      wire::field("summary", &RideRow::summary), wire::field("workout_name", &RideRow::workout_name),
      wire::field("workout_ftp_w", &RideRow::workout_ftp_w),
      wire::field("ftp_test_protocol", &RideRow::ftp_test_protocol),
      wire::field("ftp_test_ftp_w", &RideRow::ftp_test_ftp_w),
      wire::field("ftp_test_effort_w", &RideRow::ftp_test_effort_w),
      wire::field("ftp_test_effort_s", &RideRow::ftp_test_effort_s),
      wire::field("ftp_test_invalid", &RideRow::ftp_test_invalid), wire::field("ftp_offer", &RideRow::ftp_offer),
      wire::field("power_trace", &RideRow::power_trace));

  friend bool operator==(const RideRow&, const RideRow&) = default;
};

// The reply of finish_ride.
struct FinishedRide {
  std::int64_t ride_id = 0;
  RideSummaryView summary;
  std::vector<RideSample> samples;
  std::vector<RideBlock> blocks;
  std::optional<workout::FtpTestOutcome> ftp_test;  // none for a ride that was no FTP test
  std::vector<PowerBestView> power_bests;
  std::vector<SegmentTimeView> segment_times;

  static constexpr auto json = wire::record(
      "FinishedRide", wire::field("ride_id", &FinishedRide::ride_id), wire::field("summary", &FinishedRide::summary),
      wire::field("samples", &FinishedRide::samples), wire::field("blocks", &FinishedRide::blocks),
      wire::field("ftp_test", &FinishedRide::ftp_test), wire::field("power_bests", &FinishedRide::power_bests),
      wire::field("segment_times", &FinishedRide::segment_times));

  friend bool operator==(const FinishedRide&, const FinishedRide&) = default;
};

// Where a report's plan came from: kept with the ride, or rebuilt from the
// workout library.
enum class PlanSource : std::uint8_t { snapshot, library };
constexpr auto json_words(PlanSource) { return wire::words("PlanSource", "snapshot", "library"); }

// The reply of ride_report.
struct RideReport {
  RideRow row;
  std::vector<RideSample> samples;
  std::vector<RideBlock> blocks;
  // A list of block views as a generic value, so its keys come out sorted.
  std::optional<wire::Value> plan;
  std::optional<PlanSource> plan_source;  // absent with plan
  std::vector<PowerBestView> power_bests;

  static constexpr auto json = wire::record(
      "RideReport", wire::field("row", &RideReport::row), wire::field("samples", &RideReport::samples),
      wire::field("blocks", &RideReport::blocks), wire::field("plan", &RideReport::plan),
      wire::field("plan_source", &RideReport::plan_source), wire::field("power_bests", &RideReport::power_bests));

  friend bool operator==(const RideReport&, const RideReport&) = default;
};

// The reply of list_your_rides.
struct YourRidesList {
  std::vector<RideRow> rides;
  bool directory_loaded = false;  // false: only this machine's rides
  std::vector<std::string> outdoor_uids;

  static constexpr auto json = wire::record(
      "YourRidesList", wire::field("rides", &YourRidesList::rides),
      wire::field("directory_loaded", &YourRidesList::directory_loaded),
      wire::field("outdoor_uids", &YourRidesList::outdoor_uids));

  friend bool operator==(const YourRidesList&, const YourRidesList&) = default;
};

// The reply of import_ride.
struct ImportedRide {
  std::string uid;
  bool created = false;  // false when the directory had the ride already

  static constexpr auto json = wire::record("ImportedRide", wire::field("uid", &ImportedRide::uid),
                                            wire::field("created", &ImportedRide::created));

  friend bool operator==(const ImportedRide&, const ImportedRide&) = default;
};

// The reply of delete_ride_everywhere.
struct DeleteOutcome {
  bool directory_pending = false;  // the directory's delete waits in the queue

  static constexpr auto json =
      wire::record("DeleteOutcome", wire::field("directory_pending", &DeleteOutcome::directory_pending));

  friend bool operator==(const DeleteOutcome&, const DeleteOutcome&) = default;
};

// The record of "ride-deletes-pending.json": per account key, the uids of
// rides deleted here whose delete the directory has not yet taken.
struct PendingDeletesFile {
  std::map<std::string, std::set<std::string>> accounts;

  static constexpr auto json =
      wire::record("PendingDeletesFile", wire::field("accounts", &PendingDeletesFile::accounts));

  friend bool operator==(const PendingDeletesFile&, const PendingDeletesFile&) = default;
};

}  // namespace kestrun::client
