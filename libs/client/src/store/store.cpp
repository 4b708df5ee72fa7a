// Opening the ride database and bringing any older shape of it up to date.
#include "kestrun/client/store/store.hpp"
#include "kestrun/wire/digest.hpp"

#include <algorithm>
#include <array>
#include <random>

#include "store_sqlite.hpp"

namespace kestrun::client {

using store_detail::Connection;

// ---- StoreError

StoreError StoreError::database(std::string source) {
  StoreError e;
  e.kind = Kind::Database;
  e.source = std::move(source);
  return e;
}

StoreError StoreError::open(std::string path, std::string source) {
  StoreError e;
  e.kind = Kind::Open;
  e.path = std::move(path);
  e.source = std::move(source);
  return e;
}

StoreError StoreError::no_valid_ftp_test_result(std::int64_t ride_id) {
  StoreError e;
  e.kind = Kind::NoValidFtpTestResult;
  e.ride_id = ride_id;
  return e;
}

// Builds the message from the fields its kind's factory filled in. The return after the switch
// covers a kind value outside the enumeration.
std::string StoreError::text() const {
  switch (kind) {
    case Kind::Database:
      return "database error: " + source;
    case Kind::Open:
      return "could not open the ride database at " + path + ": " + source;
    case Kind::NoValidFtpTestResult:
      return "ride " + std::to_string(ride_id) + " has no valid FTP test result to record an offer for";
  }
  return "database error: " + source;
}

// ---- the handle

RideDatabase::RideDatabase(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
// Defaulted here and not in the class because unique_ptr needs the complete Connection type to
// destroy it.
RideDatabase::RideDatabase(RideDatabase&&) noexcept = default;
RideDatabase& RideDatabase::operator=(RideDatabase&&) noexcept = default;
RideDatabase::~RideDatabase() = default;

// The store is shared between its holders, and the Poisonable wrapper makes them take the lock
// before reaching the one connection.
RideStore make_ride_store(RideDatabase database) {
  return std::make_shared<runtime::Poisonable<RideDatabase>>(std::move(database));
}

// ---- schema

namespace {

// The tables as first created; has no effect on tables that already exist, whatever their columns.
// The summary columns of rides allow NULL because an unfinished ride has no totals yet. The key of
// ride_samples allows one sample per ride and second.
constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS rides (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
    "started_at_unix_s INTEGER NOT NULL, finished INTEGER NOT NULL DEFAULT 0, duration_s INTEGER, "
    "distance_m REAL, elevation_gain_m REAL, average_power_w INTEGER, max_power_w INTEGER, "
    "average_cadence_rpm INTEGER, normalised_power_w INTEGER, average_heart_rate_bpm INTEGER, "
    "max_heart_rate_bpm INTEGER);\n"
    "CREATE TABLE IF NOT EXISTS ride_samples (ride_id INTEGER NOT NULL REFERENCES rides(id), "
    "t_s INTEGER NOT NULL, power_w INTEGER NOT NULL, cadence_rpm INTEGER NOT NULL, speed_ms REAL NOT NULL, "
    "distance_m REAL NOT NULL, route_distance_m REAL, elevation_m REAL NOT NULL, heart_rate_bpm INTEGER, "
    "PRIMARY KEY (ride_id, t_s));\n"
    "CREATE TABLE IF NOT EXISTS ride_blocks (ride_id INTEGER NOT NULL REFERENCES rides(id), "
    "block_index INTEGER NOT NULL, started_t_s INTEGER NOT NULL, extent_s INTEGER NOT NULL, "
    "pedalled_s INTEGER NOT NULL, in_target_s INTEGER NOT NULL, average_power_w INTEGER, "
    "target_from_w INTEGER NOT NULL, target_to_w INTEGER NOT NULL, intensity_pct INTEGER NOT NULL, "
    "skipped INTEGER NOT NULL, resting INTEGER NOT NULL, PRIMARY KEY (ride_id, block_index));\n"
    "CREATE TABLE IF NOT EXISTS ride_power_bests (ride_id INTEGER NOT NULL REFERENCES rides(id), "
    "duration_s INTEGER NOT NULL, power_w INTEGER NOT NULL, start_t_s INTEGER NOT NULL, "
    "PRIMARY KEY (ride_id, duration_s));\n";

// One column to add if has_column does not find it. New files go through the same list, since
// kCreateTables leaves out most of these columns.
struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view type;
};

// Columns later shapes of the file added, in the order they are added.
constexpr std::array<AddedColumn, 19> kAddedColumns = {{
    {"ride_samples", "heart_rate_bpm", "INTEGER"},
    {"rides", "average_heart_rate_bpm", "INTEGER"},
    {"rides", "max_heart_rate_bpm", "INTEGER"},
    {"rides", "workout_name", "TEXT"},
    {"rides", "workout_ftp_w", "INTEGER"},
    {"rides", "ftp_test_protocol", "TEXT"},
    {"rides", "ftp_test_ftp_w", "INTEGER"},
    {"rides", "ftp_test_effort_w", "INTEGER"},
    {"rides", "ftp_test_effort_s", "INTEGER"},
    {"rides", "ftp_test_invalid", "TEXT"},
    {"rides", "ftp_offer", "TEXT"},
    {"rides", "workout_plan", "TEXT"},
    {"rides", "ride_sha256", "TEXT"},
    {"rides", "ftp_w", "INTEGER"},
    {"rides", "rider_kg", "REAL"},
    {"rides", "lease", "TEXT"},
    {"rides", "uploaded_at_unix_s", "INTEGER"},
    {"rides", "upload_refused", "TEXT"},
    {"rides", "uid", "TEXT"},
}};

// Gives a uid to each ride that lacks one. It can run on every open: rides that have a uid are not
// selected, so existing uids stay as they are.
expected<void, StoreError> give_rides_uids(Connection& c) {
  std::vector<std::int64_t> ids;
  {
    // The ids are gathered first and the select ends with this block, so the updates do not change
    // rows under a running query.
    auto select = c.prepare("SELECT id FROM rides WHERE uid IS NULL");
    if (!select) return unexpected(select.error());
    for (;;) {
      auto row = select->step();
      if (!row) return unexpected(row.error());
      if (!*row) break;
      store_detail::RowReader read(*select);
      ids.push_back(read.i64(0));
      if (read.failed()) return unexpected(read.failure());
    }
  }
  for (const std::int64_t id : ids) {
    auto update = c.prepare("UPDATE rides SET uid = ?2 WHERE id = ?1");
    if (!update) return unexpected(update.error());
    update->bind(1, id);
    update->bind(2, new_ride_uid());
    if (auto done = update->run(); !done) return done;
  }
  return {};
}

}  // namespace

// Tells whether a table has the column by walking SQLite's description of it, one row per column.
// An unknown table yields no rows and so gives false, not an error.
expected<bool, StoreError> has_column(RideDatabase& db, std::string_view table, std::string_view column) {
  // The name is spliced into the pragma, so only a plain name will do.
  const bool plain = !table.empty() && std::all_of(table.begin(), table.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
  if (!plain) return unexpected(StoreError::database("not a plain table name: " + std::string(table)));
  auto info = db.connection().prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!info) return unexpected(info.error());
  for (;;) {
    auto row = info->step();
    if (!row) return unexpected(row.error());
    if (!*row) return false;
    // Field 1 of each table_info row is the column's name. The pointer stays valid only until the
    // next step, so it is compared at once.
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(info->raw(), 1));
    const int size = sqlite3_column_bytes(info->raw(), 1);
    if (name != nullptr && std::string_view(name, static_cast<std::size_t>(size)) == column) return true;
  }
}

// Brings a new or older file to the current shape: base tables, then missing columns, then values
// for old rows, then the uid index. Each step checks or tolerates what is already there, so
// running it on an up-to-date file adds no columns. The first failure stops it and is returned.
expected<void, StoreError> migrate_schema(RideDatabase& db) {
  Connection& c = db.connection();
  if (auto done = c.run_batch(kCreateTables); !done) return done;

  auto has_route_distance = has_column(db, "ride_samples", "route_distance_m");
  if (!has_route_distance) return unexpected(has_route_distance.error());
  if (!*has_route_distance) {
    if (auto done = c.run_plain("ALTER TABLE ride_samples ADD COLUMN route_distance_m REAL"); !done) return done;
  }
  // Runs on every open but touches only rows without a value. read_sample reads this column as a
  // required number, so gaps are filled with the ridden distance.
  if (auto done = c.run_plain("UPDATE ride_samples SET route_distance_m = distance_m WHERE route_distance_m IS NULL");
      !done) {
    return done;
  }

  for (const AddedColumn& added : kAddedColumns) {
    auto present = has_column(db, added.table, added.column);
    if (!present) return unexpected(present.error());
    if (*present) continue;
    const std::string alter = "ALTER TABLE " + std::string(added.table) + " ADD COLUMN " + std::string(added.column) +
                              " " + std::string(added.type);
    if (auto done = c.run_plain(alter); !done) return done;
    // Rides from before the rider's own FTP was kept take the workout's.
    if (added.column == "ftp_w") {
      if (auto done = c.run_plain("UPDATE rides SET ftp_w = workout_ftp_w WHERE workout_ftp_w IS NOT NULL"); !done) {
        return done;
      }
    }
  }

  // Old rides get their uids before the unique index is built, and from then on the index rejects
  // a duplicate uid.
  if (auto done = give_rides_uids(c); !done) return done;
  return c.run_plain("CREATE UNIQUE INDEX IF NOT EXISTS rides_by_uid ON rides (uid)");
}

// Opens or creates the database file and returns it only once it is configured and migrated. The
// order matters: foreign keys are switched on before migrate_schema runs its first statement.
expected<RideDatabase, StoreError> open_ride_store(const std::filesystem::path& path) {
  const std::string shown = path.string();
  // SQLite takes a C string and would stop at the NUL, opening a different file from the one
  // named.
  if (shown.find('\0') != std::string::npos) {
    return unexpected(StoreError::open(shown, "the path holds a NUL byte"));
  }
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so threads must take turns through
  // the lock that make_ride_store adds.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(shown.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message is copied from it
    // before the handle is closed, and closing a null handle does nothing.
    std::string why = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return unexpected(StoreError::open(shown, std::move(why)));
  }
  // Wrapped at once, so the early returns below do not close the handle by hand.
  RideDatabase db(std::make_unique<Connection>(raw));
  sqlite3_extended_result_codes(raw, 1);
  // A statement that meets another connection's lock waits up to 5000 ms before it fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  // Foreign keys are enforced before any statement runs.
  int enforced = 0;
  // The call can succeed without the setting taking hold, so the reported state is checked too.
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enforced) != SQLITE_OK || enforced != 1) {
    return unexpected(StoreError::database("foreign-key enforcement could not be switched on"));
  }
  if (auto done = migrate_schema(db); !done) return unexpected(done.error());
  return db;
}

std::string new_ride_uid() {
  std::random_device random;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = random();
    // Spreads each 32-bit word over four bytes, lowest first: with i = 4 and k = 2, bits 16 to 23
    // go to bytes[6]. Four words fill the 16 bytes.
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  return wire::uuid_v4_text(bytes);
}

}  // namespace kestrun::client
