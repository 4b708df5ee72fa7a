// Every read of the ride database: rides, samples, blocks, the power traces
// computed in the database and the power bests against earlier rides.
#include <limits>

#include "kestrun/client/store/store.hpp"
#include "store_sqlite.hpp"

namespace kestrun::client {

using store_detail::Connection;
using store_detail::RowReader;
using store_detail::Statement;

namespace {

// The select list of every ride query, in the order of RideRecord.
constexpr std::string_view kRideColumns =
    "id, name, started_at_unix_s, finished, duration_s, distance_m, elevation_gain_m, average_power_w, "
    "max_power_w, average_cadence_rpm, normalised_power_w, average_heart_rate_bpm, max_heart_rate_bpm, "
    "workout_name, workout_ftp_w, workout_plan, ftp_test_protocol, ftp_test_ftp_w, ftp_test_effort_w, "
    "ftp_test_effort_s, ftp_test_invalid, ftp_offer, ride_sha256, uid, ftp_w, rider_kg, lease, "
    "uploaded_at_unix_s, upload_refused";

// The caller's text is pasted in after the column list, so values belong in bound parameters and
// not in this text.
std::string ride_query(std::string_view rest) {
  return "SELECT " + std::string(kRideColumns) + " " + std::string(rest);
}

constexpr std::string_view kSelectSamples =
    "SELECT t_s, power_w, cadence_rpm, speed_ms, distance_m, route_distance_m, elevation_m, heart_rate_bpm "
    "FROM ride_samples WHERE ride_id = ?1 ORDER BY t_s ASC";
constexpr std::string_view kSelectBlocks =
    "SELECT block_index, started_t_s, extent_s, pedalled_s, in_target_s, average_power_w, target_from_w, "
    "target_to_w, intensity_pct, skipped, resting FROM ride_blocks WHERE ride_id = ?1 ORDER BY block_index ASC";
// Averages a ride's power over at most 60 equal slices of its time. With 3600 samples at seconds 0
// to 3599, t_s * 60 / 3600 puts second 119 in slice 1 and the last second in slice 59. A ride of
// 10 samples without gaps gets 10 slices of one sample each. The + 1 keeps the last sample inside
// the last slice. A slice that no sample falls into yields no row, so a ride with gaps can have a
// shorter trace.
constexpr std::string_view kSelectPowerTrace =
    "WITH enriched AS ( SELECT t_s, power_w, COUNT(*) OVER () AS n_samples, MAX(t_s) OVER () AS last_t_s "
    "FROM ride_samples WHERE ride_id = ?1 ), sliced AS ( SELECT power_w, (t_s * MIN(60, n_samples)) / "
    "(last_t_s + 1) AS slice FROM enriched ) SELECT CAST(ROUND(AVG(power_w)) AS INTEGER) FROM sliced "
    "GROUP BY slice ORDER BY slice";
// The same slicing for all rides in one query; the partitions keep each ride's sample count and
// last second its own.
constexpr std::string_view kSelectAllPowerTraces =
    "WITH enriched AS ( SELECT ride_id, t_s, power_w, COUNT(*) OVER (PARTITION BY ride_id) AS n_samples, "
    "MAX(t_s) OVER (PARTITION BY ride_id) AS last_t_s FROM ride_samples ), sliced AS ( SELECT ride_id, "
    "power_w, (t_s * MIN(60, n_samples)) / (last_t_s + 1) AS slice FROM enriched ) SELECT ride_id, slice, "
    "CAST(ROUND(AVG(power_w)) AS INTEGER) FROM sliced GROUP BY ride_id, slice ORDER BY ride_id, slice";
// No order is asked for, as power_best_reports looks each duration up by value.
constexpr std::string_view kSelectOwnBests =
    "SELECT duration_s, power_w, start_t_s FROM ride_power_bests WHERE ride_id = ?1";
// Compares start and id as a pair, so rides with the same start still have a fixed order: if rides
// 7 and 9 start together, 7 is earlier than 9 but not the reverse. The ride itself is never among
// its own earlier rides.
constexpr std::string_view kSelectEarlierBests =
    "SELECT b.duration_s, MAX(b.power_w) FROM ride_power_bests b JOIN rides r ON r.id = b.ride_id "
    "WHERE (r.started_at_unix_s, r.id) < ((SELECT started_at_unix_s FROM rides WHERE id = ?1), ?1) "
    "GROUP BY b.duration_s";
// Strictly before the given time: a ride starting in that very second does not count.
constexpr std::string_view kSelectBestsBefore =
    "SELECT b.duration_s, MAX(b.power_w) FROM ride_power_bests b JOIN rides r ON r.id = b.ride_id "
    "WHERE r.started_at_unix_s < ?1 GROUP BY b.duration_s ORDER BY b.duration_s";

constexpr std::size_t kEveryRow = std::numeric_limits<std::size_t>::max();

// The rows of `sql` (bound by `bind`), each made by `read`, up to `limit`;
// any row that breaks a column rule fails the whole read.
template <class Bind, class Read>
auto select_rows(Connection& c, std::string_view sql, Bind&& bind, Read&& read, std::size_t limit = kEveryRow)
    -> expected<std::vector<decltype(read(std::declval<RowReader&>()))>, StoreError> {
  using Row = decltype(read(std::declval<RowReader&>()));
  // Prepare, bind, then step. The row type follows from what `read` returns, and a failure at any
  // point drops the rows already read.
  auto statement = c.prepare(sql);
  if (!statement) return unexpected(statement.error());
  bind(*statement);
  std::vector<Row> rows;
  // The limit is tested before stepping, so a limit of 1 never asks the database for a second row.
  while (rows.size() < limit) {
    auto more = statement->step();
    if (!more) return unexpected(more.error());
    if (!*more) break;
    RowReader reader(*statement);
    Row row = read(reader);
    // The reader gathers failures while the columns are read, so the row is judged once it is
    // built and before it is added.
    if (reader.failed()) return unexpected(reader.failure());
    rows.push_back(std::move(row));
  }
  return rows;
}

// Fills the bind argument for queries without parameters.
void bind_nothing(Statement&) {}

// The column numbers are positions in kRideColumns. A column inserted there shifts all the later
// ones, so both must change together; adding at the end is simplest.
RideRecord read_ride(RowReader& r) {
  RideRecord ride;
  ride.id = r.i64(0);
  ride.name = r.text(1);
  ride.started_at_unix_s = r.i64(2);
  ride.finished = r.flag(3);
  // An unfinished ride's summary columns are not looked at.
  if (ride.finished) {
    RideSummaryView summary;
    summary.duration_s = r.unsigned_int<std::uint32_t>(4);
    summary.distance_m = r.f64(5);
    summary.elevation_gain_m = r.f64(6);
    summary.average_power_w = r.unsigned_int<std::uint16_t>(7);
    summary.max_power_w = r.unsigned_int<std::uint16_t>(8);
    summary.average_cadence_rpm = r.unsigned_int<std::uint8_t>(9);
    summary.normalised_power_w = r.optional_unsigned<std::uint16_t>(10);
    summary.average_heart_rate_bpm = r.optional_unsigned<std::uint8_t>(11);
    summary.max_heart_rate_bpm = r.optional_unsigned<std::uint8_t>(12);
    ride.summary = summary;
  }
  ride.workout_name = r.optional_text(13);
  ride.workout_ftp_w = r.optional_i64(14);
  ride.workout_plan = r.optional_text(15);
  ride.ftp_test_protocol = r.optional_text(16);
  ride.ftp_test_ftp_w = r.optional_i64(17);
  ride.ftp_test_effort_w = r.optional_i64(18);
  ride.ftp_test_effort_s = r.optional_i64(19);
  ride.ftp_test_invalid = r.optional_text(20);
  ride.ftp_offer = r.optional_text(21);
  ride.ride_sha256 = r.optional_text(22);
  // Read as required text, which holds for older rides because migrate_schema gives them uids on
  // opening.
  ride.uid = r.text(23);
  ride.ftp_w = r.optional_i64(24);
  ride.rider_kg = r.optional_f64(25);
  ride.lease = r.optional_text(26);
  ride.uploaded_at_unix_s = r.optional_i64(27);
  ride.upload_refused = r.optional_text(28);
  return ride;
}

// Positions follow kSelectSamples. Only the heart rate may be missing; route_distance_m is read as
// required although the column allows NULL, relying on the fill in migrate_schema.
RideSample read_sample(RowReader& r) {
  RideSample sample;
  sample.t_s = r.unsigned_int<std::uint32_t>(0);
  sample.power_w = r.unsigned_int<std::uint16_t>(1);
  sample.cadence_rpm = r.unsigned_int<std::uint8_t>(2);
  sample.speed_ms = r.f64(3);
  sample.distance_m = r.f64(4);
  sample.route_distance_m = r.f64(5);
  sample.elevation_m = r.f64(6);
  sample.heart_rate_bpm = r.optional_unsigned<std::uint8_t>(7);
  return sample;
}

// Positions follow kSelectBlocks. The average power is the one optional value here.
RideBlock read_block(RowReader& r) {
  RideBlock block;
  block.block_index = r.i64(0);
  block.started_t_s = r.i64(1);
  block.extent_s = r.i64(2);
  block.pedalled_s = r.i64(3);
  block.in_target_s = r.i64(4);
  block.average_power_w = r.optional_i64(5);
  block.target_from_w = r.i64(6);
  block.target_to_w = r.i64(7);
  block.intensity_pct = r.i64(8);
  block.skipped = r.flag(9);
  block.resting = r.flag(10);
  return block;
}

// A slice mean of 16-bit powers always fits; the low bits are kept.
std::uint16_t trace_value(RowReader& r, int column) { return static_cast<std::uint16_t>(r.i64(column)); }

std::pair<std::uint32_t, std::uint16_t> read_duration_best(RowReader& r) {
  return {r.unsigned_int<std::uint32_t>(0), r.unsigned_int<std::uint16_t>(1)};
}

// Keeps three results apart: a failed read is an error, no matching row is an empty optional, and
// otherwise the first ride is moved out.
expected<std::optional<RideRecord>, StoreError> first_ride(expected<std::vector<RideRecord>, StoreError> rides) {
  if (!rides) return unexpected(rides.error());
  if (rides->empty()) return std::optional<RideRecord>();
  return std::optional<RideRecord>(std::move(rides->front()));
}

}  // namespace

// One row that breaks a column rule fails the whole list, so a caller never gets a list with rides
// silently left out.
expected<std::vector<RideRecord>, StoreError> select_rides(RideDatabase& db) {
  return select_rows(db.connection(), ride_query("FROM rides ORDER BY id ASC"), bind_nothing, read_ride);
}

expected<std::optional<RideRecord>, StoreError> select_ride_by_id(RideDatabase& db, std::int64_t ride_id) {
  return first_ride(select_rows(
      db.connection(), ride_query("FROM rides WHERE id = ?1"), [&](Statement& s) { s.bind(1, ride_id); }, read_ride,
      1));
}

// The uid is unique through the index made in migrate_schema, so one row is all there can be.
expected<std::optional<RideRecord>, StoreError> select_ride_by_uid(RideDatabase& db, std::string_view uid) {
  return first_ride(select_rows(
      db.connection(), ride_query("FROM rides WHERE uid = ?1"), [&](Statement& s) { s.bind(1, uid); }, read_ride, 1));
}

// In time order; an unknown ride id gives an empty list, not an error.
expected<std::vector<RideSample>, StoreError> select_samples(RideDatabase& db, std::int64_t ride_id) {
  return select_rows(
      db.connection(), kSelectSamples, [&](Statement& s) { s.bind(1, ride_id); }, read_sample);
}

expected<std::vector<RideBlock>, StoreError> select_blocks(RideDatabase& db, std::int64_t ride_id) {
  return select_rows(
      db.connection(), kSelectBlocks, [&](Statement& s) { s.bind(1, ride_id); }, read_block);
}

expected<std::vector<std::uint16_t>, StoreError> select_power_trace(RideDatabase& db, std::int64_t ride_id) {
  return select_rows(
      db.connection(), kSelectPowerTrace, [&](Statement& s) { s.bind(1, ride_id); },
      [](RowReader& r) { return trace_value(r, 0); });
}

expected<std::map<std::int64_t, std::vector<std::uint16_t>>, StoreError> select_all_power_traces(RideDatabase& db) {
  // Field 1, the slice number, is there only for grouping and order; the mean power is field 2.
  auto rows = select_rows(db.connection(), kSelectAllPowerTraces, bind_nothing,
                          [](RowReader& r) { return std::pair(r.i64(0), trace_value(r, 2)); });
  if (!rows) return unexpected(rows.error());
  // The rows come in slice order within each ride.
  std::map<std::int64_t, std::vector<std::uint16_t>> traces;
  // Appending relies on the query's order. A ride without samples gets no entry in the map.
  for (const auto& [ride_id, value] : *rows) traces[ride_id].push_back(value);
  return traces;
}

// Compares a ride's best powers with the highest ones from rides before it. Later rides are left
// out, so a report on an old ride shows what was a record at that time.
expected<std::vector<PowerBestReport>, StoreError> select_power_bests(RideDatabase& db, std::int64_t ride_id) {
  auto own = select_rows(
      db.connection(), kSelectOwnBests, [&](Statement& s) { s.bind(1, ride_id); },
      [](RowReader& r) {
        PowerBest best;
        best.duration_s = r.unsigned_int<std::uint32_t>(0);
        best.power_w = r.unsigned_int<std::uint16_t>(1);
        best.start_t_s = r.unsigned_int<std::uint32_t>(2);
        return best;
      });
  if (!own) return unexpected(own.error());
  // Without bests of its own the ride has nothing to compare, so the second query is skipped.
  if (own->empty()) return std::vector<PowerBestReport>{};

  auto earlier = select_rows(
      db.connection(), kSelectEarlierBests, [&](Statement& s) { s.bind(1, ride_id); }, read_duration_best);
  if (!earlier) return unexpected(earlier.error());

  return power_best_reports(*own, *earlier);
}

// Returns one report for each duration in POWER_BEST_DURATIONS_S, in that order, and ignores
// stored durations outside it. An empty `own` gives an empty list and not a row of no_best
// entries. The inputs may come in any order, since both are searched for each duration.
std::vector<PowerBestReport> power_best_reports(std::span<const PowerBest> own,
                                                std::span<const std::pair<std::uint32_t, std::uint16_t>> earlier) {
  std::vector<PowerBestReport> reports;
  if (own.empty()) return reports;
  for (const std::uint32_t d : POWER_BEST_DURATIONS_S) {
    PowerBestReport report;
    report.duration_s = d;
    for (const PowerBest& best : own) {
      if (best.duration_s == d) {
        report.best = best;
        break;
      }
    }
    for (const auto& [duration, power] : earlier) {
      if (duration == d) {
        report.record_before_w = power;
        break;
      }
    }
    // The order of the tests matters: the power comparison reads both values, so their absence is
    // ruled out first.
    if (!report.best) {
      report.outcome = PowerBestOutcome::no_best;
    } else if (!report.record_before_w) {
      report.outcome = PowerBestOutcome::first_record;
    } else if (report.best->power_w > *report.record_before_w) {
      report.outcome = PowerBestOutcome::new_record;
    } else {
      report.outcome = PowerBestOutcome::under_record;
    }
    reports.push_back(report);
  }
  return reports;
}

// Takes a time and not a ride, so it also serves a start time that has no row in the database.
// Durations without an earlier best are absent from the result.
expected<std::vector<std::pair<std::uint32_t, std::uint16_t>>, StoreError> select_power_bests_before(
    RideDatabase& db, std::int64_t before_unix_s) {
  return select_rows(
      db.connection(), kSelectBestsBefore, [&](Statement& s) { s.bind(1, before_unix_s); }, read_duration_best);
}

}  // namespace kestrun::client
