// The ride database "rides.sqlite": opening and migrating it, and every
// write and read of rides, samples, workout blocks and power bests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/client/store/summary.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/runtime/locks.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::client {

// The error of every store operation.
struct StoreError {
  enum class Kind : std::uint8_t { Database, Open, NoValidFtpTestResult };
  Kind kind = Kind::Database;
  std::string source;        // the database's own message (Database, Open)
  std::string path;          // Open: the database path as displayed
  std::int64_t ride_id = 0;  // NoValidFtpTestResult

  static StoreError database(std::string source);
  static StoreError open(std::string path, std::string source);
  static StoreError no_valid_ftp_test_result(std::int64_t ride_id);

  // "database error: …", "could not open the ride database at …: …",
  // "ride … has no valid FTP test result to record an offer for".
  std::string text() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

namespace store_detail {
class Connection;
}

// The one open connection to the ride database. It is opened without the
// database's own mutex: whoever uses it holds the RideStore lock.
class RideDatabase {
 public:
  explicit RideDatabase(std::unique_ptr<store_detail::Connection> connection);
  RideDatabase(RideDatabase&&) noexcept;
  RideDatabase& operator=(RideDatabase&&) noexcept;
  ~RideDatabase();

  store_detail::Connection& connection() { return *connection_; }

 private:
  std::unique_ptr<store_detail::Connection> connection_;
};

// The ride store handle: the connection behind one lock, shared by every
// user of the store; a holder that fails leaves the lock poisoned.
using RideStore = std::shared_ptr<runtime::Poisonable<RideDatabase>>;
RideStore make_ride_store(RideDatabase database);

// The totals stored with a finished ride.
using RideSummaryView = RideTotals;

// One block of the workout ridden.
struct RideBlock {
  std::int64_t block_index = 0;
  std::int64_t started_t_s = 0;
  std::int64_t extent_s = 0;
  std::int64_t pedalled_s = 0;
  std::int64_t in_target_s = 0;
  std::optional<std::int64_t> average_power_w;
  std::int64_t target_from_w = 0;
  std::int64_t target_to_w = 0;
  std::int64_t intensity_pct = 0;
  bool skipped = false;
  bool resting = false;

  // The page's form: the store's own widths, every key written.
  static constexpr auto json = wire::record(
      "RideBlock", wire::field("block_index", &RideBlock::block_index),
      wire::field("started_t_s", &RideBlock::started_t_s), wire::field("extent_s", &RideBlock::extent_s),
      wire::field("pedalled_s", &RideBlock::pedalled_s), wire::field("in_target_s", &RideBlock::in_target_s),
      wire::field("average_power_w", &RideBlock::average_power_w),
      wire::field("target_from_w", &RideBlock::target_from_w), wire::field("target_to_w", &RideBlock::target_to_w),
      wire::field("intensity_pct", &RideBlock::intensity_pct), wire::field("skipped", &RideBlock::skipped),
      wire::field("resting", &RideBlock::resting));

  friend bool operator==(const RideBlock&, const RideBlock&) = default;
};

// The outcome of an FTP test ridden in the ride: a valid test has the three
// numbers and no `invalid`, an invalid one only the reason word.
struct FtpTestRecord {
  std::string protocol;
  std::optional<std::int64_t> ftp_w;
  std::optional<std::int64_t> effort_w;
  std::optional<std::int64_t> effort_s;
  std::optional<std::string> invalid;

  friend bool operator==(const FtpTestRecord&, const FtpTestRecord&) = default;
};

// One `rides` row as read.
struct RideRecord {
  std::int64_t id = 0;
  std::string name;
  std::int64_t started_at_unix_s = 0;
  bool finished = false;
  std::optional<RideSummaryView> summary;  // present exactly when finished
  std::optional<std::string> workout_name;
  std::optional<std::int64_t> workout_ftp_w;
  std::optional<std::string> workout_plan;
  std::optional<std::string> ftp_test_protocol;
  std::optional<std::int64_t> ftp_test_ftp_w;
  std::optional<std::int64_t> ftp_test_effort_w;
  std::optional<std::int64_t> ftp_test_effort_s;
  std::optional<std::string> ftp_test_invalid;
  std::optional<std::string> ftp_offer;
  std::optional<std::string> ride_sha256;
  std::string uid;
  std::optional<std::int64_t> ftp_w;
  std::optional<double> rider_kg;
  std::optional<std::string> lease;
  std::optional<std::int64_t> uploaded_at_unix_s;
  std::optional<std::string> upload_refused;

  friend bool operator==(const RideRecord&, const RideRecord&) = default;
};

// How a ride's best for one duration compares with the earlier rides.
enum class PowerBestOutcome : std::uint8_t { new_record, first_record, under_record, no_best };
constexpr auto json_words(PowerBestOutcome) {
  return wire::words("PowerBestOutcome", "new_record", "first_record", "under_record", "no_best");
}

struct PowerBestReport {
  std::uint32_t duration_s = 0;
  std::optional<PowerBest> best;
  std::optional<std::uint16_t> record_before_w;
  PowerBestOutcome outcome = PowerBestOutcome::no_best;

  friend bool operator==(const PowerBestReport&, const PowerBestReport&) = default;
};

// ---- opening and schema

// Opens (creating when missing) and migrates the database at `path`.
expected<RideDatabase, StoreError> open_ride_store(const std::filesystem::path& path);

// Brings a database of any older shape up to date; run by open_ride_store.
expected<void, StoreError> migrate_schema(RideDatabase& db);

// Whether `table` has a column named exactly `column`. Both names come from
// the store's own fixed lists, never from input; a table name of anything
// but letters, digits and "_" is refused.
expected<bool, StoreError> has_column(RideDatabase& db, std::string_view table, std::string_view column);

// A fresh random version-4 UUID, 36 lower-case characters.
std::string new_ride_uid();

// ---- writes (each commits on its own unless said otherwise)

// Enters a ride (unfinished, with a fresh uid); answers its id. The workout
// is its name and the FTP it is scaled to.
expected<std::int64_t, StoreError> insert_ride(RideDatabase& db, std::string_view name, std::int64_t started_at_unix_s,
                                               const std::optional<std::pair<std::string, std::uint16_t>>& workout);
expected<void, StoreError> set_ride_rider_numbers(RideDatabase& db, std::int64_t ride_id,
                                                  std::optional<std::uint16_t> ftp_w, double rider_kg);
expected<void, StoreError> set_ride_sha256(RideDatabase& db, std::int64_t ride_id, std::string_view sha256);
expected<void, StoreError> set_workout_plan(RideDatabase& db, std::int64_t ride_id, std::string_view plan_json);
expected<void, StoreError> set_lease(RideDatabase& db, std::int64_t ride_id, std::string_view lease);
expected<void, StoreError> insert_sample(RideDatabase& db, std::int64_t ride_id, const RideSample& sample);
expected<void, StoreError> insert_block(RideDatabase& db, std::int64_t ride_id, const RideBlock& block);
// In list order, a later best of one duration replacing an earlier one; the
// first failure stops the call, the rows before it stay.
expected<void, StoreError> insert_power_best(RideDatabase& db, std::int64_t ride_id, std::span<const PowerBest> bests);
// The one write that marks a ride finished.
expected<void, StoreError> store_ride_summary(RideDatabase& db, std::int64_t ride_id, const RideSummaryView& summary);
expected<void, StoreError> set_ftp_test_result(RideDatabase& db, std::int64_t ride_id, const FtpTestRecord& result);
// NoValidFtpTestResult when no row changed (no such ride, or no valid test).
expected<void, StoreError> set_ftp_offer(RideDatabase& db, std::int64_t ride_id, std::string_view answer);
expected<void, StoreError> set_uploaded_at(RideDatabase& db, std::int64_t ride_id, std::int64_t at_unix_s);
expected<void, StoreError> set_upload_refused(RideDatabase& db, std::int64_t ride_id, std::string_view reason);
// The ride and all its child rows, in one transaction: on failure the file
// is as before. An unknown id deletes nothing and succeeds.
expected<void, StoreError> delete_ride(RideDatabase& db, std::int64_t ride_id);

// Samples of a running ride kept as it goes, in one transaction: all of
// them or, on failure, none.
expected<void, StoreError> keep_samples(RideDatabase& db, std::int64_t ride_id, std::span<const RideSample> samples);

// The write of record_ride_end that failed. `begin` and `commit` are the
// transaction around the writes: a failed commit keeps none of them.
enum class RecordStep : std::uint8_t { begin, sample, block, power_bests, summary, ftp_test_result, commit };

struct RecordError {
  RecordStep step = RecordStep::begin;
  StoreError error;

  friend bool operator==(const RecordError&, const RecordError&) = default;
};

// The end of a ride in one transaction: every sample, every block, the
// bests, the summary (finished = 1) and the FTP test result when there is
// one. The first failure rolls all of it back, so the ride keeps
// finished = 0 and no row of these (samples kept while it ran stay).
expected<void, RecordError> record_ride_end(RideDatabase& db, std::int64_t ride_id, std::span<const RideSample> samples,
                                            std::span<const RideBlock> blocks, std::span<const PowerBest> bests,
                                            const RideSummaryView& summary,
                                            const std::optional<FtpTestRecord>& ftp_test);

// ---- reads (a row that breaks the column rules fails the whole call)

// Every ride, by increasing id, unfinished ones included.
expected<std::vector<RideRecord>, StoreError> select_rides(RideDatabase& db);
expected<std::optional<RideRecord>, StoreError> select_ride_by_id(RideDatabase& db, std::int64_t ride_id);
expected<std::optional<RideRecord>, StoreError> select_ride_by_uid(RideDatabase& db, std::string_view uid);
// By increasing t_s.
expected<std::vector<RideSample>, StoreError> select_samples(RideDatabase& db, std::int64_t ride_id);
// By increasing block_index.
expected<std::vector<RideBlock>, StoreError> select_blocks(RideDatabase& db, std::int64_t ride_id);

// At most 60 slice means, computed in the database; what ride_power_trace
// gives for the same samples.
expected<std::vector<std::uint16_t>, StoreError> select_power_trace(RideDatabase& db, std::int64_t ride_id);
// The trace of every ride that has samples, in one query.
expected<std::map<std::int64_t, std::vector<std::uint16_t>>, StoreError> select_all_power_traces(RideDatabase& db);

// Empty when the ride has no bests, else six entries, one per standard
// duration in order, against the rides before it in (start, id) order.
expected<std::vector<PowerBestReport>, StoreError> select_power_bests(RideDatabase& db, std::int64_t ride_id);
// The six entries of a ride's bests against the earlier bests (duration,
// watts); empty when the ride has none.
std::vector<PowerBestReport> power_best_reports(std::span<const PowerBest> own,
                                                std::span<const std::pair<std::uint32_t, std::uint16_t>> earlier);
// (duration, highest best) of the rides started strictly before the
// instant, by increasing duration.
expected<std::vector<std::pair<std::uint32_t, std::uint16_t>>, StoreError> select_power_bests_before(
    RideDatabase& db, std::int64_t before_unix_s);

}  // namespace kestrun::client
