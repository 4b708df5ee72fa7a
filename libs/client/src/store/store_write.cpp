// Every write to the ride database, and the end of a ride in one
// transaction.
#include <array>

#include "kestrun/client/store/store.hpp"
#include "store_sqlite.hpp"

namespace kestrun::client {

using store_detail::Connection;
using store_detail::Statement;

namespace {

// A ride starts with finished = 0; kStoreSummary later sets it to 1.
constexpr std::string_view kInsertRide =
    "INSERT INTO rides (name, started_at_unix_s, finished, workout_name, workout_ftp_w, uid) "
    "VALUES (?1, ?2, 0, ?3, ?4, ?5)";
// The numbered parameters must agree with bind_sample: ?1 is the ride and ?2 to ?9 follow the
// order of the columns.
constexpr std::string_view kInsertSample =
    "INSERT INTO ride_samples (ride_id, t_s, power_w, cadence_rpm, speed_ms, distance_m, route_distance_m, "
    "elevation_m, heart_rate_bpm) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kInsertBlock =
    "INSERT INTO ride_blocks (ride_id, block_index, started_t_s, extent_s, pedalled_s, in_target_s, "
    "average_power_w, target_from_w, target_to_w, intensity_pct, skipped, resting) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
// A row that clashes with a unique key of the table is replaced instead of failing the write.
constexpr std::string_view kInsertPowerBest =
    "INSERT OR REPLACE INTO ride_power_bests (ride_id, duration_s, power_w, start_t_s) VALUES (?1, ?2, ?3, ?4)";
// The id is ?1 although it stands last in the text, so that bind_summary can bind the ride first
// like the other binders.
constexpr std::string_view kStoreSummary =
    "UPDATE rides SET finished = 1, duration_s = ?2, distance_m = ?3, elevation_gain_m = ?4, "
    "average_power_w = ?5, max_power_w = ?6, average_cadence_rpm = ?7, normalised_power_w = ?8, "
    "average_heart_rate_bpm = ?9, max_heart_rate_bpm = ?10 WHERE id = ?1";
constexpr std::string_view kSetFtpTestResult =
    "UPDATE rides SET ftp_test_protocol = ?2, ftp_test_ftp_w = ?3, ftp_test_effort_w = ?4, "
    "ftp_test_effort_s = ?5, ftp_test_invalid = ?6 WHERE id = ?1";

// Prepares `sql`, lets `bind` fill it and steps it once.
template <class Bind>
expected<void, StoreError> write_once(Connection& c, std::string_view sql, Bind&& bind) {
  auto statement = c.prepare(sql);
  if (!statement) return unexpected(statement.error());
  // Binding reports nothing here; a value SQLite refused comes back from run() as its error.
  bind(*statement);
  return statement->run();
}

// An update of one column of one ride, ?1 the id and ?2 the value.
template <class T>
expected<void, StoreError> set_column(RideDatabase& db, std::string_view sql, std::int64_t ride_id, const T& value) {
  // An UPDATE that matches no ride changes nothing and still succeeds, so an unknown ride_id is no
  // error for the setters built on this.
  return write_once(db.connection(), sql, [&](Statement& s) {
    s.bind(1, ride_id);
    // Text must arrive as a string_view: a bare char pointer would choose the bool overload of
    // bind and store 1.
    s.bind(2, value);
  });
}

// Shared by insert_sample, keep_samples and record_ride_end, so a new column needs a change both
// here and in kInsertSample. A sample without a heart rate stores NULL in ?9.
void bind_sample(Statement& s, std::int64_t ride_id, const RideSample& sample) {
  s.bind(1, ride_id);
  s.bind(2, sample.t_s);
  s.bind(3, sample.power_w);
  s.bind(4, sample.cadence_rpm);
  s.bind(5, sample.speed_ms);
  s.bind(6, sample.distance_m);
  s.bind(7, sample.route_distance_m);
  s.bind(8, sample.elevation_m);
  s.bind(9, sample.heart_rate_bpm);
}

// The indexes follow kInsertBlock's column list; a swap between two numeric columns would be
// stored without any error.
void bind_block(Statement& s, std::int64_t ride_id, const RideBlock& block) {
  s.bind(1, ride_id);
  s.bind(2, block.block_index);
  s.bind(3, block.started_t_s);
  s.bind(4, block.extent_s);
  s.bind(5, block.pedalled_s);
  s.bind(6, block.in_target_s);
  s.bind(7, block.average_power_w);
  s.bind(8, block.target_from_w);
  s.bind(9, block.target_to_w);
  s.bind(10, block.intensity_pct);
  s.bind(11, block.skipped);
  s.bind(12, block.resting);
}

void bind_power_best(Statement& s, std::int64_t ride_id, const PowerBest& best) {
  s.bind(1, ride_id);
  s.bind(2, best.duration_s);
  s.bind(3, best.power_w);
  s.bind(4, best.start_t_s);
}

// Parameters ?2 to ?10 match the SET list of kStoreSummary, one field for each column.
void bind_summary(Statement& s, std::int64_t ride_id, const RideSummaryView& summary) {
  s.bind(1, ride_id);
  s.bind(2, summary.duration_s);
  s.bind(3, summary.distance_m);
  s.bind(4, summary.elevation_gain_m);
  s.bind(5, summary.average_power_w);
  s.bind(6, summary.max_power_w);
  s.bind(7, summary.average_cadence_rpm);
  s.bind(8, summary.normalised_power_w);
  s.bind(9, summary.average_heart_rate_bpm);
  s.bind(10, summary.max_heart_rate_bpm);
}

void bind_ftp_test_result(Statement& s, std::int64_t ride_id, const FtpTestRecord& result) {
  s.bind(1, ride_id);
  s.bind(2, result.protocol);
  s.bind(3, result.ftp_w);
  s.bind(4, result.effort_w);
  s.bind(5, result.effort_s);
  s.bind(6, result.invalid);
}

// One statement run for every element of `items`, reset in between.
template <class T, class Bind>
expected<void, StoreError> write_each(Connection& c, std::string_view sql, std::int64_t ride_id,
                                      std::span<const T> items, Bind bind) {
  // With no items the SQL is not even prepared, and the step counts as done.
  if (items.empty()) return {};
  auto statement = c.prepare(sql);
  if (!statement) return unexpected(statement.error());
  for (const T& item : items) {
    // SQLite refuses to bind a statement that has been stepped and not reset, so this comes before
    // the binding. On the first round it changes nothing.
    statement->reset();
    bind(*statement, ride_id, item);
    // The first failure ends the loop. Rows already written stay until the caller rolls back,
    // which is why both callers run inside a transaction.
    if (auto done = statement->run(); !done) return done;
  }
  return {};
}

// Undoes an open transaction; the outcome of the undo itself is not
// reported, the failure that led to it is.
void roll_back(Connection& c) {
  // SQLite ends the transaction by itself after some errors, such as a full disk; a ROLLBACK would
  // then fail for want of one.
  if (c.in_transaction()) (void)c.run_plain("ROLLBACK");
}

// Writes the parts of a finished ride in a fixed order and names the part that failed through
// RecordStep. It neither begins nor ends the transaction: record_ride_end does both, and undoes
// the earlier parts when a later one fails.
expected<void, RecordError> record_steps(Connection& c, std::int64_t ride_id, std::span<const RideSample> samples,
                                         std::span<const RideBlock> blocks, std::span<const PowerBest> bests,
                                         const RideSummaryView& summary, const std::optional<FtpTestRecord>& ftp_test) {
  auto failed = [](RecordStep step, StoreError error) { return unexpected(RecordError{step, std::move(error)}); };
  if (auto done = write_each(c, kInsertSample, ride_id, samples, bind_sample); !done) {
    return failed(RecordStep::sample, done.error());
  }
  if (auto done = write_each(c, kInsertBlock, ride_id, blocks, bind_block); !done) {
    return failed(RecordStep::block, done.error());
  }
  if (auto done = write_each(c, kInsertPowerBest, ride_id, bests, bind_power_best); !done) {
    return failed(RecordStep::power_bests, done.error());
  }
  // This is the write that sets finished = 1. Inside the caller's transaction the mark becomes
  // permanent together with the samples and blocks, or not at all.
  if (auto done = write_once(c, kStoreSummary, [&](Statement& s) { bind_summary(s, ride_id, summary); }); !done) {
    return failed(RecordStep::summary, done.error());
  }
  // Without a test result the ride's ftp_test columns are left as they are, not set to NULL.
  if (ftp_test) {
    auto done = write_once(c, kSetFtpTestResult, [&](Statement& s) { bind_ftp_test_result(s, ride_id, *ftp_test); });
    if (!done) {
      return failed(RecordStep::ftp_test_result, done.error());
    }
  }
  return {};
}

}  // namespace

// Adds an unfinished ride and returns its rowid, the id the other writes take as ride_id.
expected<std::int64_t, StoreError> insert_ride(RideDatabase& db, std::string_view name, std::int64_t started_at_unix_s,
                                               const std::optional<std::pair<std::string, std::uint16_t>>& workout) {
  auto done = write_once(db.connection(), kInsertRide, [&](Statement& s) {
    s.bind(1, name);
    s.bind(2, started_at_unix_s);
    // Name and FTP of the workout come as a pair, so both columns are filled or both are NULL.
    if (workout) {
      s.bind(3, workout->first);
      s.bind(4, workout->second);
    } else {
      s.bind_null(3);
      s.bind_null(4);
    }
    // A temporary is enough, since bind has SQLite take its own copy of the value.
    s.bind(5, new_ride_uid());
  });
  if (!done) return unexpected(done.error());
  // SQLite keeps this number per connection, so it must be read before another insert runs on the
  // same one.
  return db.connection().last_insert_rowid();
}

expected<void, StoreError> set_ride_rider_numbers(RideDatabase& db, std::int64_t ride_id,
                                                  std::optional<std::uint16_t> ftp_w, double rider_kg) {
  return write_once(db.connection(), "UPDATE rides SET ftp_w = ?2, rider_kg = ?3 WHERE id = ?1", [&](Statement& s) {
    s.bind(1, ride_id);
    // A missing FTP is written as NULL and so clears a number stored earlier.
    s.bind(2, ftp_w);
    s.bind(3, rider_kg);
  });
}

expected<void, StoreError> set_ride_sha256(RideDatabase& db, std::int64_t ride_id, std::string_view sha256) {
  // Here the digest is the first parameter and the id the second.
  return write_once(db.connection(), "UPDATE rides SET ride_sha256 = ?1 WHERE id = ?2", [&](Statement& s) {
    s.bind(1, sha256);
    s.bind(2, ride_id);
  });
}

expected<void, StoreError> set_workout_plan(RideDatabase& db, std::int64_t ride_id, std::string_view plan_json) {
  return set_column(db, "UPDATE rides SET workout_plan = ?2 WHERE id = ?1", ride_id, plan_json);
}

expected<void, StoreError> set_lease(RideDatabase& db, std::int64_t ride_id, std::string_view lease) {
  return set_column(db, "UPDATE rides SET lease = ?2 WHERE id = ?1", ride_id, lease);
}

// Prepares the statement anew for one sample and opens no transaction; outside one, SQLite commits
// the row at once. For many samples keep_samples reuses one statement in one transaction.
expected<void, StoreError> insert_sample(RideDatabase& db, std::int64_t ride_id, const RideSample& sample) {
  return write_once(db.connection(), kInsertSample, [&](Statement& s) { bind_sample(s, ride_id, sample); });
}

expected<void, StoreError> insert_block(RideDatabase& db, std::int64_t ride_id, const RideBlock& block) {
  return write_once(db.connection(), kInsertBlock, [&](Statement& s) { bind_block(s, ride_id, block); });
}

// Each best is its own write, and no transaction is opened here: outside one, the bests before a
// failing one stay stored. Writing the same bests again can replace rows, see kInsertPowerBest.
expected<void, StoreError> insert_power_best(RideDatabase& db, std::int64_t ride_id, std::span<const PowerBest> bests) {
  for (const PowerBest& best : bests) {
    auto done = write_once(db.connection(), kInsertPowerBest, [&](Statement& s) { bind_power_best(s, ride_id, best); });
    if (!done) return done;
  }
  return {};
}

// Also marks the ride as finished, as the SQL sets that flag along with the numbers.
expected<void, StoreError> store_ride_summary(RideDatabase& db, std::int64_t ride_id, const RideSummaryView& summary) {
  return write_once(db.connection(), kStoreSummary, [&](Statement& s) { bind_summary(s, ride_id, summary); });
}

expected<void, StoreError> set_ftp_test_result(RideDatabase& db, std::int64_t ride_id, const FtpTestRecord& result) {
  return write_once(db.connection(), kSetFtpTestResult,
                    [&](Statement& s) { bind_ftp_test_result(s, ride_id, result); });
}

// Stores the answer only on a ride that has an FTP from a test. The condition sits in the UPDATE
// itself, so no separate read is needed beforehand.
expected<void, StoreError> set_ftp_offer(RideDatabase& db, std::int64_t ride_id, std::string_view answer) {
  auto done =
      set_column(db, "UPDATE rides SET ftp_offer = ?2 WHERE id = ?1 AND ftp_test_ftp_w IS NOT NULL", ride_id, answer);
  if (!done) return done;
  // SQLite counts matched rows even when the value stays the same, so repeating an answer still
  // gives 1. Zero means the ride is unknown or has no test FTP, and both give the same error.
  if (db.connection().changes() == 0) return unexpected(StoreError::no_valid_ftp_test_result(ride_id));
  return {};
}

expected<void, StoreError> set_uploaded_at(RideDatabase& db, std::int64_t ride_id, std::int64_t at_unix_s) {
  return set_column(db, "UPDATE rides SET uploaded_at_unix_s = ?2 WHERE id = ?1", ride_id, at_unix_s);
}

expected<void, StoreError> set_upload_refused(RideDatabase& db, std::int64_t ride_id, std::string_view reason) {
  return set_column(db, "UPDATE rides SET upload_refused = ?2 WHERE id = ?1", ride_id, reason);
}

// Removes a ride and its rows in one transaction, so a failure part way leaves the ride whole. An
// unknown id deletes nothing and succeeds.
expected<void, StoreError> delete_ride(RideDatabase& db, std::int64_t ride_id) {
  Connection& c = db.connection();
  // A failed begin leaves no transaction of ours to undo.
  if (auto done = c.run_plain("BEGIN DEFERRED"); !done) return done;
  // Children first: the ride row cannot go while rows refer to it.
  constexpr std::array<std::string_view, 4> deletes = {
      "DELETE FROM ride_samples WHERE ride_id = ?1",
      "DELETE FROM ride_blocks WHERE ride_id = ?1",
      "DELETE FROM ride_power_bests WHERE ride_id = ?1",
      "DELETE FROM rides WHERE id = ?1",
  };
  // The four texts share ?1 as the ride's id, which lets one binder serve them all.
  for (const std::string_view sql : deletes) {
    if (auto done = write_once(c, sql, [&](Statement& s) { s.bind(1, ride_id); }); !done) {
      roll_back(c);
      return done;
    }
  }
  if (auto done = c.run_plain("COMMIT"); !done) {
    // A failed COMMIT, for example on a busy database, can leave the transaction open, and the
    // next BEGIN on this connection would then fail.
    roll_back(c);
    return done;
  }
  return {};
}

// Stores all the samples or none. The connection must not be in a transaction already, because
// SQLite does not nest BEGIN.
expected<void, StoreError> keep_samples(RideDatabase& db, std::int64_t ride_id, std::span<const RideSample> samples) {
  Connection& c = db.connection();
  if (auto done = c.run_plain("BEGIN DEFERRED"); !done) return done;
  if (auto done = write_each(c, kInsertSample, ride_id, samples, bind_sample); !done) {
    roll_back(c);
    return done;
  }
  if (auto done = c.run_plain("COMMIT"); !done) {
    roll_back(c);
    return done;
  }
  return {};
}

// Ends a ride in a single transaction: samples, blocks, bests, summary and, if given, the test
// result are kept together or not at all. The RecordError says which step failed, with begin and
// commit counted as steps of their own.
expected<void, RecordError> record_ride_end(RideDatabase& db, std::int64_t ride_id, std::span<const RideSample> samples,
                                            std::span<const RideBlock> blocks, std::span<const PowerBest> bests,
                                            const RideSummaryView& summary,
                                            const std::optional<FtpTestRecord>& ftp_test) {
  Connection& c = db.connection();
  // A deferred begin takes no lock yet, so a database held by another writer shows up as a failure
  // of a later step, not of this one.
  if (auto done = c.run_plain("BEGIN DEFERRED"); !done) {
    return unexpected(RecordError{RecordStep::begin, done.error()});
  }
  // The statements are gone before a rollback, so none is left running.
  if (auto done = record_steps(c, ride_id, samples, blocks, bests, summary, ftp_test); !done) {
    roll_back(c);
    return done;
  }
  if (auto done = c.run_plain("COMMIT"); !done) {
    roll_back(c);
    return unexpected(RecordError{RecordStep::commit, done.error()});
  }
  return {};
}

}  // namespace kestrun::client
