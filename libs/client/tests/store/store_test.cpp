// The ride database on real files: its shape, migrations from older shapes,
// open failures, every write and read, the end of a ride as one transaction
// and waiting for another program's lock.
#include "kestrun/client/store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client {
namespace {

using kestrun::testing::TempDir;

// A second connection to the same file, the way another program (or an
// older build of this one) would touch it.
class OtherConnection {
 public:
  // sqlite3_open creates a missing file, so a test can build an old shape from nothing. A failed
  // open is only recorded, since a constructor cannot return early through ASSERT; the handle is
  // kept for the error text and closed by the destructor.
  explicit OtherConnection(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open: " << sqlite3_errmsg(db_);
  }
  ~OtherConnection() { sqlite3_close(db_); }
  // Each object owns its handle; a copy would close the same sqlite3 pointer twice.
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;

  // Runs one or more statements separated by semicolons and stops at the first that fails. A
  // failure marks the test as failed but does not end it, so later checks still run against
  // whatever the earlier statements did.
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error != nullptr ? error : "?");
    }
    // The message belongs to the caller and has to go back through SQLite's own allocator. After a
    // success it is null, which sqlite3_free accepts.
    sqlite3_free(error);
  }

  // Every row, each value shown with its storage class: NULL, 5, 2.5, 'x'.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement of the text is compiled, because no tail pointer is passed. On
    // failure there is no statement to finalise, so returning here leaks nothing and the caller
    // sees an empty result.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        switch (sqlite3_column_type(stmt, i)) {
          // For a NULL column the text pointer is null too, so this branch must not build a string
          // from it.
          case SQLITE_NULL:
            row.emplace_back("NULL");
            break;
          // The quotes keep storage classes apart in comparisons: the text '5' comes out as "'5'"
          // and the integer as "5". Callers that want the bare text have to strip one character at
          // each end.
          case SQLITE_TEXT:
            row.push_back("'" + std::string(text) + "'");
            break;
          default:
            row.emplace_back(text);
        }
      }
      out.push_back(std::move(row));
    }
    // An unfinalised statement would keep its read lock and make sqlite3_close refuse to close the
    // connection.
    sqlite3_finalize(stmt);
    return out;
  }

  // Gives the first column of the first row, still in the quoted form of rows(). A query that
  // fails or finds nothing gives "(no row)", which matches no value expected here and reads
  // clearly in a failure message.
  std::string value(const std::string& sql) {
    auto all = rows(sql);
    return all.empty() || all[0].empty() ? "(no row)" : all[0][0];
  }

  // The columns of a table as "name TYPE [NOT NULL] [DEFAULT x] [PK]".
  std::vector<std::string> columns(const std::string& table) {
    std::vector<std::string> out;
    for (const auto& row : rows("PRAGMA table_info(" + table + ")")) {
      std::string column = row[1].substr(1, row[1].size() - 2) + " " + row[2].substr(1, row[2].size() - 2);
      if (row[3] == "1") column += " NOT NULL";
      if (row[4] != "NULL") column += " DEFAULT " + row[4].substr(1, row[4].size() - 2);
      // The last column is the 1-based place within the primary key, so the second part of a
      // composite key shows 2. Testing for anything but 0 catches both parts.
      if (row[5] != "0") column += " PK";
      out.push_back(column);
    }
    return out;
  }

  // Keeps the order in which the table holds its columns, which differs between a new file and a
  // migrated one.
  std::vector<std::string> column_names(const std::string& table) {
    std::vector<std::string> out;
    for (const auto& row : rows("PRAGMA table_info(" + table + ")")) out.push_back(row[1].substr(1, row[1].size() - 2));
    return out;
  }

  // The schema and every row of every table, to see that nothing changed.
  std::vector<std::vector<std::string>> dump() {
    // Both queries are ordered, so two dumps of an unchanged file compare equal element by
    // element. The schema text is included, which means that a dropped index or an added column
    // shows up as well as a changed row.
    auto all = rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
    for (const char* table : {"rides", "ride_samples", "ride_blocks", "ride_power_bests"}) {
      for (auto& row : rows(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
        // The table name goes in front so that a difference in a failed comparison can be traced
        // to its table.
        row.insert(row.begin(), table);
        all.push_back(std::move(row));
      }
    }
    return all;
  }

  sqlite3* raw() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Reads in binary mode so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string, not a failure.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Derives the distances and the elevation from the second: t = 3 gives a distance of 24.75, a
// route distance of 1024.75 and an elevation of 103. These are exact in binary floating point, so
// samples read back can be compared with ==. The offset of 1000 makes a mix-up of the two
// distances visible.
RideSample store_sample(std::uint32_t t, std::uint16_t power, std::optional<std::uint8_t> heart = std::nullopt) {
  RideSample s;
  s.t_s = t;
  s.power_w = power;
  s.cadence_rpm = 88;
  s.speed_ms = 8.25;
  s.distance_m = 8.25 * t;
  s.route_distance_m = 1000.0 + 8.25 * t;
  s.elevation_m = 100.0 + (t % 7);
  s.heart_rate_bpm = heart;
  return s;
}

// Blocks follow each other at 60 s, so index 2 starts at 120. Index 1 is the skipped one and index
// 2 the resting one, which gives a test with blocks 0 to 2 both flags in both states. Passing
// std::nullopt covers a block without an average.
RideBlock block(std::int64_t index, std::optional<std::int64_t> average = 210) {
  RideBlock b;
  b.block_index = index;
  b.started_t_s = 60 * index;
  b.extent_s = 60;
  b.pedalled_s = 58;
  b.in_target_s = 41;
  b.average_power_w = average;
  b.target_from_w = 200;
  b.target_to_w = 220;
  b.intensity_pct = 75;
  b.skipped = index == 1;
  b.resting = index == 2;
  return b;
}

// The fields are protocol, FTP, effort power, effort seconds and the reason for being invalid. A
// valid result carries the three numbers and no reason; the invalid one below carries a reason and
// no numbers.
FtpTestRecord valid_ramp() { return {"ramp", 251, 334, 60, std::nullopt}; }
FtpTestRecord invalid_ramp() { return {"ramp", std::nullopt, std::nullopt, std::nullopt, "erg_lost"}; }

// GoogleTest builds a new fixture for each test, so each starts with its own folder and no
// database file. Nothing is opened until the test calls open(), which leaves room to plant an
// older shape at path_ first.
class StoreTest : public ::testing::Test {
 protected:
  // Each call opens another connection to the same path, creating or migrating the file as needed.
  // ASSERT cannot be used in a function that returns a value, and without a database there is
  // nothing to return, so a failure here aborts the whole test program.
  RideDatabase open() {
    auto db = open_ride_store(path_);
    if (!db) {
      ADD_FAILURE() << db.error().text();
      std::abort();
    }
    return std::move(*db);
  }
  // Ids in a new file count up from 1. The default start time is the same for each ride, so tests
  // that depend on which ride came first either pass their own times or rely on the id as
  // tie-break. A failed insert is recorded and returns 0.
  std::int64_t ride(RideDatabase& db, std::int64_t started = 1'700'000'000) {
    auto id = insert_ride(db, "Col de la Loze", started, std::nullopt);
    EXPECT_TRUE(id.has_value()) << id.error().text();
    return id.value_or(0);
  }
  // Records a ride's end the way the end of a ride does, from its samples.
  void finish(RideDatabase& db, std::int64_t id, const std::vector<RideSample>& samples,
              const std::vector<RideBlock>& blocks = {}, const std::optional<FtpTestRecord>& test = {}) {
    // Derives the bests and the totals from the same samples, so the stored rows agree with each
    // other. The error is nested: the outer one names the step that failed and the inner one is
    // the StoreError. A failing ASSERT leaves this helper only, not the calling test.
    auto done = record_ride_end(db, id, samples, blocks, ride_power_bests(samples), summarise_ride(samples), test);
    ASSERT_TRUE(done.has_value()) << done.error().error.text();
  }

  // Must stay above path_, whose initialiser uses it. Databases opened inside a test body are
  // closed before the fixture, and with it the folder, is destroyed.
  TempDir dir_{"store"};
  std::filesystem::path path_ = dir_ / "rides.sqlite";
};

// The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
// variant bits. Capital letters do not match.
const std::regex kUidForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// ---- shape and migrations

TEST_F(StoreTest, ANewFileHasTheFullShape) {
  // The store has to open first, since that is what creates the tables the second connection
  // inspects.
  RideDatabase db = open();
  OtherConnection other(path_);
  // The comparison is by position, so column order is part of the expected shape. The id shows no
  // NOT NULL because SQLite reports only a declared constraint, not the one implied by an integer
  // primary key.
  const std::vector<std::string> rides = {"id INTEGER PK",
                                          "name TEXT NOT NULL",
                                          "started_at_unix_s INTEGER NOT NULL",
                                          "finished INTEGER NOT NULL DEFAULT 0",
                                          "duration_s INTEGER",
                                          "distance_m REAL",
                                          "elevation_gain_m REAL",
                                          "average_power_w INTEGER",
                                          "max_power_w INTEGER",
                                          "average_cadence_rpm INTEGER",
                                          "normalised_power_w INTEGER",
                                          "average_heart_rate_bpm INTEGER",
                                          "max_heart_rate_bpm INTEGER",
                                          "workout_name TEXT",
                                          "workout_ftp_w INTEGER",
                                          "ftp_test_protocol TEXT",
                                          "ftp_test_ftp_w INTEGER",
                                          "ftp_test_effort_w INTEGER",
                                          "ftp_test_effort_s INTEGER",
                                          "ftp_test_invalid TEXT",
                                          "ftp_offer TEXT",
                                          "workout_plan TEXT",
                                          "ride_sha256 TEXT",
                                          "ftp_w INTEGER",
                                          "rider_kg REAL",
                                          "lease TEXT",
                                          "uploaded_at_unix_s INTEGER",
                                          "upload_refused TEXT",
                                          "uid TEXT"};
  // The ride and the second together form the key, so a ride holds at most one sample a second.
  // route_distance_m may be NULL in the schema, yet a read refuses a NULL there.
  const std::vector<std::string> samples = {
      "ride_id INTEGER NOT NULL PK",  "t_s INTEGER NOT NULL PK",   "power_w INTEGER NOT NULL",
      "cadence_rpm INTEGER NOT NULL", "speed_ms REAL NOT NULL",    "distance_m REAL NOT NULL",
      "route_distance_m REAL",        "elevation_m REAL NOT NULL", "heart_rate_bpm INTEGER"};
  const std::vector<std::string> blocks = {
      "ride_id INTEGER NOT NULL PK",    "block_index INTEGER NOT NULL PK", "started_t_s INTEGER NOT NULL",
      "extent_s INTEGER NOT NULL",      "pedalled_s INTEGER NOT NULL",     "in_target_s INTEGER NOT NULL",
      "average_power_w INTEGER",        "target_from_w INTEGER NOT NULL",  "target_to_w INTEGER NOT NULL",
      "intensity_pct INTEGER NOT NULL", "skipped INTEGER NOT NULL",        "resting INTEGER NOT NULL"};
  const std::vector<std::string> bests = {"ride_id INTEGER NOT NULL PK", "duration_s INTEGER NOT NULL PK",
                                          "power_w INTEGER NOT NULL", "start_t_s INTEGER NOT NULL"};
  EXPECT_EQ(other.columns("rides"), rides);
  EXPECT_EQ(other.columns("ride_samples"), samples);
  EXPECT_EQ(other.columns("ride_blocks"), blocks);
  EXPECT_EQ(other.columns("ride_power_bests"), bests);
  // SQLite creates indexes of its own for the composite primary keys and stores no SQL for them;
  // the filter on sql leaves just the one the store creates.
  EXPECT_EQ(
      other.rows("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
      (std::vector<std::vector<std::string>>{{"'rides_by_uid'", "'CREATE UNIQUE INDEX rides_by_uid ON rides (uid)'"}}));
  // An AUTOINCREMENT key would add SQLite's sqlite_sequence table and make this 5. Its absence is
  // also why the id of a deleted ride can be handed out again.
  EXPECT_EQ(other.value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), "4");
  // The version stays at SQLite's default, so it cannot be used to tell an old shape from a new
  // one.
  EXPECT_EQ(other.value("PRAGMA user_version"), "0");

  // Foreign keys are enforced on the store's connection.
  auto orphan = insert_sample(db, 42, store_sample(0, 100));
  // No ride 42 exists. SQLite sets foreign key enforcement per connection, so this has to be tried
  // through db and would say nothing if it went through the second connection.
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error(), StoreError::database("FOREIGN KEY constraint failed"));
}

TEST_F(StoreTest, OpeningAgainChangesNothing) {
  {
    // The inner scope closes the store before the snapshot is taken. One ride is finished with
    // samples, a block and a test result and the other is left running, so a reopen that touched
    // either kind would show.
    RideDatabase db = open();
    const std::int64_t id = ride(db);
    finish(db, id, {store_sample(0, 150, 120), store_sample(1, 160)}, {block(0)}, valid_ramp());
    ride(db);
  }
  OtherConnection other(path_);
  const auto before = other.dump();
  // Guards the comparison below against passing on two empty dumps.
  ASSERT_GT(before.size(), 5u);
  { RideDatabase again = open(); }
  EXPECT_EQ(other.dump(), before);
}

TEST_F(StoreTest, ARidesTableOfTheFirstShapeGetsEveryLaterColumn) {
  {
    // Builds the old file by hand and closes it before the store opens it. It has no table for
    // blocks or power bests and no uid column, and only ride 1 is finished and has samples.
    OtherConnection old(path_);
    old.exec(
        "CREATE TABLE rides (id INTEGER PRIMARY KEY, name TEXT NOT NULL, started_at_unix_s INTEGER NOT NULL, "
        "finished INTEGER NOT NULL DEFAULT 0, duration_s INTEGER, distance_m REAL, elevation_gain_m REAL, "
        "average_power_w INTEGER, max_power_w INTEGER, average_cadence_rpm INTEGER, normalised_power_w INTEGER);"
        "CREATE TABLE ride_samples (ride_id INTEGER NOT NULL REFERENCES rides(id), t_s INTEGER NOT NULL, "
        "power_w INTEGER NOT NULL, cadence_rpm INTEGER NOT NULL, speed_ms REAL NOT NULL, distance_m REAL NOT "
        "NULL, elevation_m REAL NOT NULL, PRIMARY KEY (ride_id, t_s));"
        "INSERT INTO rides VALUES (1, 'Old one', 1600000000, 1, 2, 16.5, 0, 200, 210, 90, NULL);"
        "INSERT INTO rides VALUES (2, 'Old two', 1600000100, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
        "INSERT INTO rides VALUES (3, 'Old three', 1600000200, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
        "INSERT INTO ride_samples VALUES (1, 0, 200, 90, 8.0, 0.0, 10.0);"
        "INSERT INTO ride_samples VALUES (1, 1, 210, 90, 8.5, 8.5, 10.5);");
  }
  // The migration happens inside this call; the checks below look at its result through both
  // connections.
  RideDatabase db = open();
  OtherConnection other(path_);

  std::vector<std::string> rides = {"id",
                                    "name",
                                    "started_at_unix_s",
                                    "finished",
                                    "duration_s",
                                    "distance_m",
                                    "elevation_gain_m",
                                    "average_power_w",
                                    "max_power_w",
                                    "average_cadence_rpm",
                                    "normalised_power_w"};
  // Added columns go to the end of a table, in the order in which they are added, so this list has
  // to follow the migration's own order.
  for (const char* added :
       {"average_heart_rate_bpm", "max_heart_rate_bpm", "workout_name", "workout_ftp_w", "ftp_test_protocol",
        "ftp_test_ftp_w", "ftp_test_effort_w", "ftp_test_effort_s", "ftp_test_invalid", "ftp_offer", "workout_plan",
        "ride_sha256", "ftp_w", "rider_kg", "lease", "uploaded_at_unix_s", "upload_refused", "uid"}) {
    rides.push_back(added);
  }
  EXPECT_EQ(other.column_names("rides"), rides);
  // In a migrated table route_distance_m comes after elevation_m, while a new file has it before.
  // A query that relied on column positions would swap the two in one of the shapes, so queries on
  // this table need to name their columns.
  EXPECT_EQ(other.column_names("ride_samples"),
            (std::vector<std::string>{"ride_id", "t_s", "power_w", "cadence_rpm", "speed_ms", "distance_m",
                                      "elevation_m", "route_distance_m", "heart_rate_bpm"}));
  EXPECT_EQ(other.column_names("ride_blocks").size(), 12u);

  auto read = select_rides(db);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_EQ(read->size(), 3u);
  std::set<std::string> uids;
  // The old rows had no uid, so each must have been given one while opening. Putting them into a
  // set shows that the three differ, which a shared default value would not achieve. The other
  // columns added later stay without a value.
  for (const RideRecord& r : *read) {
    EXPECT_TRUE(std::regex_match(r.uid, kUidForm)) << r.uid;
    uids.insert(r.uid);
    EXPECT_EQ(r.ftp_w, std::nullopt);
    EXPECT_EQ(r.workout_name, std::nullopt);
    EXPECT_EQ(r.lease, std::nullopt);
  }
  EXPECT_EQ(uids.size(), 3u);
  // Ride 1 is the only finished one, so it must be at the front here. Its old totals are kept and
  // the heart rates, unknown at that time, stay empty.
  ASSERT_TRUE((*read)[0].summary.has_value());
  EXPECT_EQ((*read)[0].summary->average_power_w, 200);
  EXPECT_EQ((*read)[0].summary->average_heart_rate_bpm, std::nullopt);

  auto samples = select_samples(db, 1);
  ASSERT_TRUE(samples.has_value()) << samples.error().text();
  ASSERT_EQ(samples->size(), 2u);
  for (const RideSample& s : *samples) {
    // The old samples had no route distance; they take over the ridden distance, here 0.0 and 8.5.
    // Leaving it NULL would make every read of these samples fail.
    EXPECT_EQ(s.route_distance_m, s.distance_m);
    EXPECT_EQ(s.heart_rate_bpm, std::nullopt);
  }

  // A uid once given is kept at the next open.
  { RideDatabase again = open(); }
  // Compares whole records, so a second migration run that gave out new uids or altered any other
  // field would be noticed.
  auto reread = select_rides(db);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, *read);
}

TEST_F(StoreTest, TheWorkoutFtpBecomesTheRidersFtpOnceOnly) {
  {
    // This shape is newer than the first: it already has the workout columns but not ftp_w. Ride 1
    // has an FTP to carry over and ride 2 has none.
    OtherConnection old(path_);
    old.exec(
        "CREATE TABLE rides (id INTEGER PRIMARY KEY, name TEXT NOT NULL, started_at_unix_s INTEGER NOT NULL, "
        "finished INTEGER NOT NULL DEFAULT 0, duration_s INTEGER, distance_m REAL, elevation_gain_m REAL, "
        "average_power_w INTEGER, max_power_w INTEGER, average_cadence_rpm INTEGER, normalised_power_w INTEGER, "
        "average_heart_rate_bpm INTEGER, max_heart_rate_bpm INTEGER, workout_name TEXT, workout_ftp_w INTEGER);"
        "INSERT INTO rides (id, name, started_at_unix_s, workout_name, workout_ftp_w) VALUES "
        "(1, 'Sweet spot', 1600000000, 'Sweet spot', 250), (2, 'Free ride', 1600000100, NULL, NULL);");
  }
  { RideDatabase db = open(); }
  OtherConnection other(path_);
  // Opening copied 250 into the new column for the workout, while the free ride keeps NULL.
  EXPECT_EQ(other.rows("SELECT id, ftp_w FROM rides ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", "250"}, {"2", "NULL"}}));

  // A NULL in ftp_w can be a deliberate value, since set_ride_rider_numbers stores one. If opening
  // filled each NULL from workout_ftp_w, the 250 would come back here, so the copy must not depend
  // on ftp_w being NULL alone.
  other.exec("UPDATE rides SET ftp_w = NULL");
  { RideDatabase db = open(); }
  EXPECT_EQ(other.rows("SELECT id, ftp_w FROM rides ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", "NULL"}, {"2", "NULL"}}));
}

TEST_F(StoreTest, OpenFailures) {
  // The path comes from a function so that any file it needs is prepared inside its own case,
  // under that case's trace.
  struct Case {
    const char* name;
    std::function<std::filesystem::path()> file;
    StoreError::Kind kind;
    std::string text;  // the start of the error's text
  };
  // The length of 13 is needed in the second case, as the string would otherwise end at the NUL.
  // The text file is a Database error and not an Open error because SQLite opens files lazily and
  // looks at the header only on the first access.
  const std::vector<Case> cases = {
      {"a folder that does not exist", [] { return std::filesystem::path("/no/such/dir/rides.sqlite"); },
       StoreError::Kind::Open, "could not open the ride database at /no/such/dir/rides.sqlite: "},
      {"a path holding a NUL byte", [&] { return dir_.path() / std::string("ri\0des.sqlite", 13); },
       StoreError::Kind::Open, "could not open the ride database at "},
      {"a text file", [&] { return dir_.write("notes.sqlite", std::string(2000, 'x') + "\nnot a database\n"); },
       StoreError::Kind::Database, "database error: file is not a database"},
      {"two rides sharing a uid",
       [&] {
         const auto file = dir_ / "shared-uid.sqlite";
         {
           // The store creates the full shape and closes again. Only then is the unique index
           // dropped and the shared uid inserted, which the index would have prevented. The next
           // open tries to recreate the index and fails on the two rows.
           auto db = open_ride_store(file);
           EXPECT_TRUE(db.has_value());
         }
         OtherConnection other(file);
         other.exec(
             "DROP INDEX rides_by_uid;"
             "INSERT INTO rides (name, started_at_unix_s, uid) VALUES ('a', 1, 'same'), ('b', 2, 'same');");
         return file;
       },
       StoreError::Kind::Database, "database error: UNIQUE constraint failed: rides.uid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = c.file();
    auto db = open_ride_store(file);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind, c.kind);
    // Only the beginning is compared, because in the Open cases the rest is a message that the
    // store passes on from below.
    EXPECT_EQ(db.error().text().substr(0, c.text.size()), c.text) << db.error().text();
    EXPECT_FALSE(db.error().source.empty());
  }

  // The index step failed and left the file as it was.
  OtherConnection other(dir_ / "shared-uid.sqlite");
  EXPECT_EQ(other.value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'rides_by_uid'"), "0");
  EXPECT_EQ(other.value("SELECT COUNT(*) FROM rides WHERE uid = 'same'"), "2");
}

TEST_F(StoreTest, HasColumnComparesNamesExactly) {
  RideDatabase db = open();
  struct Case {
    const char* table;
    const char* column;
    bool present;
  };
  // SQLite itself ignores case in column names, so "UID" shows that the comparison is done on the
  // exact text, and "ui" that a prefix is not enough. An unknown table counts as a plain false,
  // because table_info returns no rows for it.
  for (const Case& c : std::vector<Case>{{"rides", "uid", true},
                                         {"rides", "UID", false},
                                         {"rides", "ui", false},
                                         {"ride_samples", "route_distance_m", true},
                                         {"no_such_table", "id", false}}) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    auto found = has_column(db, c.table, c.column);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(*found, c.present);
  }
  // A name that is not valid where the table name goes is reported as a database error, distinct
  // from the false for a column that is absent.
  auto odd = has_column(db, "rides) WHERE 0; --", "id");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().kind, StoreError::Kind::Database);
}

TEST(NewRideUid, IsAFreshVersionFourUuid) {
  // The set drops repeats, so a size of 200 means that no two calls gave the same uid.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string uid = new_ride_uid();
    EXPECT_TRUE(std::regex_match(uid, kUidForm)) << uid;
    seen.insert(uid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// ---- writes

TEST_F(StoreTest, InsertRide) {
  RideDatabase db = open();
  // Both rides share name and second, which must not clash: the id and the uid tell them apart.
  // The optional pair fills workout_name and workout_ftp_w together, and leaving it out stores
  // NULL in both.
  auto free_ride = insert_ride(db, "Alpe", 1'700'000'000, std::nullopt);
  auto workout = insert_ride(db, "Alpe", 1'700'000'000, std::pair<std::string, std::uint16_t>("Over-unders", 265));
  ASSERT_TRUE(free_ride.has_value() && workout.has_value());
  EXPECT_NE(*free_ride, *workout);

  OtherConnection other(path_);
  const auto rows = other.rows(
      "SELECT name, started_at_unix_s, finished, workout_name, workout_ftp_w, uid "
      "FROM rides ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  // The last column is the random uid, so it is cut off here and compared on its own below.
  EXPECT_EQ(std::vector(rows[0].begin(), rows[0].end() - 1),
            (std::vector<std::string>{"'Alpe'", "1700000000", "0", "NULL", "NULL"}));
  EXPECT_EQ(std::vector(rows[1].begin(), rows[1].end() - 1),
            (std::vector<std::string>{"'Alpe'", "1700000000", "0", "'Over-unders'", "265"}));
  EXPECT_NE(rows[0][5], rows[1][5]);
}

TEST_F(StoreTest, EachUpdateChangesTheRideItNamesOnly) {
  RideDatabase db = open();
  const std::int64_t other_ride = ride(db);
  const std::int64_t target = ride(db);
  OtherConnection other(path_);
  struct Case {
    const char* column;
    std::function<expected<void, StoreError>(std::int64_t)> write;
    std::string stored;
  };
  // The cases run in order on one ride and build on each other. The first ftp_w case stores 248,
  // and the later one shows that passing std::nullopt writes NULL over it and does not keep the
  // old number. Each setter of the rider numbers writes both columns at once.
  const std::vector<Case> cases = {
      {"ride_sha256", [&](std::int64_t id) { return set_ride_sha256(db, id, "9f86d081884c7d65"); },
       "'9f86d081884c7d65'"},
      {"ftp_w", [&](std::int64_t id) { return set_ride_rider_numbers(db, id, 248, 71.5); }, "248"},
      {"rider_kg", [&](std::int64_t id) { return set_ride_rider_numbers(db, id, std::nullopt, 72.5); }, "72.5"},
      {"ftp_w", [&](std::int64_t id) { return set_ride_rider_numbers(db, id, std::nullopt, 72.5); }, "NULL"},
      {"workout_plan", [&](std::int64_t id) { return set_workout_plan(db, id, R"({"blocks":[]})"); },
       R"('{"blocks":[]}')"},
      {"lease", [&](std::int64_t id) { return set_lease(db, id, "opaque.token"); }, "'opaque.token'"},
      {"uploaded_at_unix_s", [&](std::int64_t id) { return set_uploaded_at(db, id, 1'700'000'500); }, "1700000500"},
      {"upload_refused", [&](std::int64_t id) { return set_upload_refused(db, id, "duplicate"); }, "'duplicate'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    const std::string column = c.column;
    // Read before the write, so the check holds for whatever the other ride contains at that
    // point.
    const std::string untouched =
        other.value("SELECT " + column + " FROM rides WHERE id = " + std::to_string(other_ride));
    auto done = c.write(target);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ(other.value("SELECT " + column + " FROM rides WHERE id = " + std::to_string(target)), c.stored);
    EXPECT_EQ(other.value("SELECT " + column + " FROM rides WHERE id = " + std::to_string(other_ride)), untouched);
    // An id that names no ride changes nothing and is no failure.
    EXPECT_TRUE(c.write(999).has_value());
  }
  // Shows that the writes to id 999 were plain updates that matched nothing and did not create a
  // ride.
  EXPECT_EQ(other.value("SELECT COUNT(*) FROM rides"), "2");
}

TEST_F(StoreTest, ChildRowsNeedTheirRide) {
  RideDatabase db = open();
  // PowerBest lists duration, start second and power, so this is 300 W over 5 s from second 0. The
  // table has power before start, an order worth watching when rows are compared.
  const std::vector<PowerBest> bests = {{5, 0, 300}};
  const std::vector<std::pair<const char*, std::function<expected<void, StoreError>()>>> cases = {
      {"sample", [&] { return insert_sample(db, 7, store_sample(0, 100)); }},
      {"block", [&] { return insert_block(db, 7, block(0)); }},
      {"power best", [&] { return insert_power_best(db, 7, bests); }},
  };
  for (const auto& [name, write] : cases) {
    SCOPED_TRACE(name);
    auto done = write();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text(), "database error: FOREIGN KEY constraint failed");
  }
}

TEST_F(StoreTest, DuplicateKeysAreRefusedAndALaterBestReplacesAnEarlierOne) {
  RideDatabase db = open();
  const std::int64_t id = ride(db);
  // Ride and second form the key, so the second insert is refused although its power differs. The
  // block below is refused in the same way by its index.
  ASSERT_TRUE(insert_sample(db, id, store_sample(3, 100)).has_value());
  auto again = insert_sample(db, id, store_sample(3, 200));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, StoreError::Kind::Database);
  ASSERT_TRUE(insert_block(db, id, block(0)).has_value());
  EXPECT_FALSE(insert_block(db, id, block(0, std::nullopt)).has_value());

  // Two entries share the duration of 5 s. The later one wins although 380 W is less than 400 W,
  // so the insert replaces by position in the list and does not pick the higher power; the caller
  // has to pass the right one.
  const std::vector<PowerBest> bests = {{5, 10, 400}, {30, 0, 300}, {5, 20, 380}};
  ASSERT_TRUE(insert_power_best(db, id, bests).has_value());
  OtherConnection other(path_);
  EXPECT_EQ(other.rows("SELECT duration_s, power_w, start_t_s FROM ride_power_bests ORDER BY duration_s"),
            (std::vector<std::vector<std::string>>{{"5", "380", "20"}, {"30", "300", "0"}}));
  // An empty list is a success that writes nothing, as happens for a ride too short for any best.
  ASSERT_TRUE(insert_power_best(db, id, {}).has_value());
}

TEST_F(StoreTest, TheSummaryFinishesARideAndCanBeWrittenAgain) {
  RideDatabase db = open();
  const std::int64_t id = ride(db);
  RideSummaryView summary;
  summary.duration_s = 3600;
  summary.distance_m = 30'123.5;
  summary.elevation_gain_m = 412.25;
  summary.average_power_w = 201;
  summary.max_power_w = 604;
  summary.average_cadence_rpm = 87;
  summary.normalised_power_w = 220;
  ASSERT_TRUE(store_ride_summary(db, id, summary).has_value());
  OtherConnection other(path_);
  // Storing the summary is also what marks the ride as finished. Heart rates that were not set are
  // stored as NULL, not as 0.
  EXPECT_EQ(other.rows("SELECT finished, average_heart_rate_bpm, max_heart_rate_bpm FROM rides"),
            (std::vector<std::vector<std::string>>{{"1", "NULL", "NULL"}}));

  // The second write changes a value and adds two that were missing, so reading the record back
  // shows that the totals are overwritten as a whole.
  summary.average_power_w = 199;
  summary.average_heart_rate_bpm = 141;
  summary.max_heart_rate_bpm = 177;
  ASSERT_TRUE(store_ride_summary(db, id, summary).has_value());
  auto read = select_ride_by_id(db, id);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->summary, summary);
}

TEST_F(StoreTest, AnFtpOfferNeedsAValidTest) {
  RideDatabase db = open();
  std::int64_t id = 0;
  // Ids start at 1, so seven inserts make the last one 7, the number that the error text below has
  // to show.
  for (int i = 0; i < 7; ++i) id = ride(db);
  ASSERT_EQ(id, 7);
  OtherConnection other(path_);

  ASSERT_TRUE(set_ftp_test_result(db, 7, invalid_ramp()).has_value());
  EXPECT_EQ(other.rows("SELECT ftp_test_protocol, ftp_test_ftp_w, ftp_test_effort_w, ftp_test_effort_s, "
                       "ftp_test_invalid FROM rides WHERE id = 7"),
            (std::vector<std::vector<std::string>>{{"'ramp'", "NULL", "NULL", "NULL", "'erg_lost'"}}));
  // Taken after the invalid result is stored, so the comparison covers the refused offer alone.
  const auto before = other.dump();
  auto refused = set_ftp_offer(db, 7, "used");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StoreError::Kind::NoValidFtpTestResult);
  EXPECT_EQ(refused.error().text(), "ride 7 has no valid FTP test result to record an offer for");
  EXPECT_EQ(other.dump(), before);
  // There is no ride 8. An unknown ride gives the same error as one with an invalid test, so a
  // caller cannot tell the two apart by it.
  EXPECT_EQ(set_ftp_offer(db, 8, "kept").error().text(), "ride 8 has no valid FTP test result to record an offer for");

  // Storing a valid result over the invalid one must also clear the old reason, which the last
  // check sees as NULL in ftp_test_invalid. The second offer then replaces the first.
  ASSERT_TRUE(set_ftp_test_result(db, 7, valid_ramp()).has_value());
  ASSERT_TRUE(set_ftp_offer(db, 7, "used").has_value());
  ASSERT_TRUE(set_ftp_offer(db, 7, "kept").has_value());
  EXPECT_EQ(other.rows("SELECT ftp_offer, ftp_test_ftp_w, ftp_test_invalid FROM rides WHERE id = 7"),
            (std::vector<std::vector<std::string>>{{"'kept'", "251", "NULL"}}));
}

TEST_F(StoreTest, DeletingARideTakesEverythingOfItOrNothing) {
  RideDatabase db = open();
  const std::int64_t kept = ride(db);
  const std::int64_t gone = ride(db);
  // Seconds 0 to 5 are enough for a 5 s best. With fewer samples ride_power_bests would hold
  // nothing for the kept ride, and the check that its rows survive would fail.
  const std::vector<RideSample> samples = {store_sample(0, 300), store_sample(1, 310), store_sample(2, 320),
                                           store_sample(3, 330), store_sample(4, 340), store_sample(5, 350)};
  finish(db, kept, samples, {block(0)});
  finish(db, gone, samples, {block(0), block(1)});
  OtherConnection other(path_);

  // A failure inside the delete leaves the file exactly as it was.
  other.exec("CREATE TRIGGER keep_blocks BEFORE DELETE ON ride_blocks BEGIN SELECT RAISE(ABORT, 'blocks stay'); END");
  // Read after the trigger has been created, because that changes the file too. Comparing bytes is
  // stricter than comparing rows: even a write that was later undone by another write would show.
  const std::string bytes = file_bytes(path_);
  auto refused = delete_ride(db, gone);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "database error: blocks stay");
  EXPECT_EQ(file_bytes(path_), bytes);
  other.exec("DROP TRIGGER keep_blocks");

  // Has to be read before the delete, since the value is compared with the uid of the ride that
  // takes over the same id.
  const std::string old_uid = other.value("SELECT uid FROM rides WHERE id = " + std::to_string(gone));
  ASSERT_TRUE(delete_ride(db, gone).has_value());
  for (const char* table : {"ride_samples", "ride_blocks", "ride_power_bests"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(other.value(std::string("SELECT COUNT(*) FROM ") + table + " WHERE ride_id = " + std::to_string(gone)),
              "0");
    EXPECT_NE(other.value(std::string("SELECT COUNT(*) FROM ") + table + " WHERE ride_id = " + std::to_string(kept)),
              "0");
  }
  EXPECT_EQ(other.value("SELECT COUNT(*) FROM rides"), "1");
  // Deleting a ride that does not exist is a success and changes nothing.
  ASSERT_TRUE(delete_ride(db, 999).has_value());

  // The highest id is given again, with a new uid.
  const std::int64_t next = ride(db);
  // SQLite gives a new row the highest id plus one: with ride 2 deleted the highest is 1, so 2
  // comes up again. An id kept outside the database can therefore come to mean another ride, and
  // only the uid tells them apart.
  EXPECT_EQ(next, gone);
  const std::string new_uid = other.value("SELECT uid FROM rides WHERE id = " + std::to_string(next));
  EXPECT_NE(new_uid, old_uid);
}

// ---- the end of a ride

TEST_F(StoreTest, RecordingTheEndWritesEveryRow) {
  RideDatabase db = open();
  const std::int64_t id = ride(db);
  std::vector<RideSample> samples;
  // Power moves between 150 and 349 W: t = 1 gives 187 and t = 6 gives 150 + 222 % 200 = 172. Only
  // each third sample has a heart rate, so present and missing values are both stored and read
  // back.
  for (std::uint32_t t = 0; t < 400; ++t) {
    samples.push_back(store_sample(t, static_cast<std::uint16_t>(150 + (t * 37) % 200),
                             t % 3 == 0 ? std::optional<std::uint8_t>(130 + t % 40) : std::nullopt));
  }
  const std::vector<RideBlock> blocks = {block(0), block(1, std::nullopt), block(2)};
  const std::vector<PowerBest> bests = ride_power_bests(samples);
  const RideSummaryView summary = summarise_ride(samples);
  // A ride of 400 s is long enough for the 5, 30, 60 and 300 s bests but not for 1200 or 3600 s.
  ASSERT_EQ(bests.size(), 4u);
  auto done = record_ride_end(db, id, samples, blocks, bests, summary, valid_ramp());
  ASSERT_TRUE(done.has_value()) << done.error().error.text();

  auto read = select_ride_by_id(db, id);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_TRUE((*read)->finished);
  EXPECT_EQ((*read)->summary, summary);
  EXPECT_EQ((*read)->ftp_test_protocol, "ramp");
  EXPECT_EQ((*read)->ftp_test_ftp_w, 251);
  EXPECT_EQ((*read)->ftp_test_effort_w, 334);
  EXPECT_EQ((*read)->ftp_test_effort_s, 60);
  EXPECT_EQ((*read)->ftp_test_invalid, std::nullopt);
  EXPECT_EQ(select_samples(db, id).value(), samples);
  EXPECT_EQ(select_blocks(db, id).value(), blocks);
  auto reports = select_power_bests(db, id);
  ASSERT_TRUE(reports.has_value());
  std::vector<PowerBest> stored;
  // The read returns a report for each reported duration, including those the ride was too short
  // for. Dropping the entries without a best leaves just what was written.
  for (const PowerBestReport& r : *reports) {
    if (r.best) stored.push_back(*r.best);
  }
  EXPECT_EQ(stored, bests);
}

TEST_F(StoreTest, AFailedEndLeavesTheRideUnfinishedAndWithoutRows) {
  struct Case {
    const char* name;
    std::vector<RideSample> samples;
    std::vector<RideBlock> blocks;
    const char* trigger;  // a test-only fault, or null
    RecordStep step;
  };
  const std::vector<RideSample> good = {store_sample(0, 200), store_sample(1, 210), store_sample(2, 220),
                                        store_sample(3, 230), store_sample(4, 240), store_sample(5, 250)};
  std::vector<RideSample> repeated = good;
  // The repeated second is put last, so six good samples have already been inserted when the key
  // clash comes. Rows are then really there to be taken back.
  repeated.push_back(store_sample(2, 999));
  // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the transaction open
  // with the earlier rows in it. These cases therefore pass only if record_ride_end rolls back by
  // itself. UPDATE OF limits a trigger to statements that set that column, which picks out the
  // step to fail.
  const std::vector<Case> cases = {
      {"a sample of a second already written", repeated, {block(0)}, nullptr, RecordStep::sample},
      {"a block of an index already written", good, {block(0), block(1), block(0)}, nullptr, RecordStep::block},
      {"the power bests",
       good,
       {block(0)},
       "CREATE TRIGGER fault BEFORE INSERT ON ride_power_bests BEGIN SELECT RAISE(ABORT, 'injected'); END",
       RecordStep::power_bests},
      {"the summary",
       good,
       {},
       "CREATE TRIGGER fault BEFORE UPDATE OF finished ON rides BEGIN SELECT RAISE(ABORT, 'injected'); END",
       RecordStep::summary},
      {"the FTP test result",
       good,
       {block(0)},
       "CREATE TRIGGER fault BEFORE UPDATE OF ftp_test_protocol ON rides BEGIN SELECT RAISE(ABORT, 'injected'); END",
       RecordStep::ftp_test_result},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case keeps the trigger and rows of one from reaching the next.
    TempDir dir("store-end");
    auto db = open_ride_store(dir / "rides.sqlite");
    ASSERT_TRUE(db.has_value());
    const std::int64_t id = insert_ride(*db, "Ride", 1, std::nullopt).value();
    OtherConnection other(dir / "rides.sqlite");
    // Planted after the ride is inserted and before its end is recorded, so the fault can only hit
    // the call under test.
    if (c.trigger != nullptr) other.exec(c.trigger);

    auto done = record_ride_end(*db, id, c.samples, c.blocks, ride_power_bests(c.samples), summarise_ride(c.samples),
                                valid_ramp());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().step, c.step);
    EXPECT_EQ(done.error().error.kind, StoreError::Kind::Database);
    if (c.trigger != nullptr) {
      EXPECT_EQ(done.error().error.text(), "database error: injected");
    }

    // The summary columns and the test result must be gone along with the child rows, even where
    // the failing step came after them.
    EXPECT_EQ(other.rows("SELECT finished, duration_s, ftp_test_protocol FROM rides"),
              (std::vector<std::vector<std::string>>{{"0", "NULL", "NULL"}}));
    EXPECT_EQ(other.value("SELECT (SELECT COUNT(*) FROM ride_samples) + (SELECT COUNT(*) FROM ride_blocks) + "
                          "(SELECT COUNT(*) FROM ride_power_bests)"),
              "0");
    // The connection is left with no transaction open: the next write sticks.
    ASSERT_TRUE(set_lease(*db, id, "after").has_value());
    // Read through the second connection, which sees committed data only. Had the failed end left
    // its transaction open, the lease would be visible to db but not here.
    EXPECT_EQ(other.value("SELECT lease FROM rides"), "'after'");
  }
}

TEST_F(StoreTest, ARideWithoutSamplesIsRecordedAsFinished) {
  RideDatabase db = open();
  const std::int64_t id = ride(db);
  finish(db, id, {});
  auto rides = select_rides(db);
  ASSERT_TRUE(rides.has_value()) << rides.error().text();
  ASSERT_EQ(rides->size(), 1u);
  EXPECT_TRUE((*rides)[0].finished);
  // The summary is present and holds default totals, unlike that of an unfinished ride, which is
  // std::nullopt.
  EXPECT_EQ((*rides)[0].summary, RideTotals{});
  EXPECT_TRUE(select_samples(db, id).value().empty());
  // With no best of its own the ride gets an empty list, not a report of no_best for each
  // duration.
  EXPECT_TRUE(select_power_bests(db, id).value().empty());
  EXPECT_TRUE(select_power_trace(db, id).value().empty());
}

// ---- reads

TEST_F(StoreTest, AnEmptyDatabaseReadsAsEmpty) {
  RideDatabase db = open();
  EXPECT_TRUE(select_rides(db).value().empty());
  EXPECT_TRUE(select_all_power_traces(db).value().empty());
  // A ride that is not found is a successful read without a value, so callers have to check two
  // levels: first for an error, then for a ride.
  EXPECT_EQ(select_ride_by_id(db, 1).value(), std::nullopt);
  EXPECT_EQ(select_ride_by_uid(db, new_ride_uid()).value(), std::nullopt);
  EXPECT_TRUE(select_power_bests(db, 1).value().empty());
  EXPECT_TRUE(select_power_bests_before(db, 2'000'000'000).value().empty());
}

TEST_F(StoreTest, AnUnfinishedRideReadsWithoutItsSummaryColumns) {
  RideDatabase db = open();
  const std::int64_t id = ride(db);
  // Whatever lies in the summary columns of an unfinished ride is not read.
  OtherConnection other(path_);
  // Either value would fail the read of a finished ride: 70000 does not fit 16 bits, and SQLite
  // keeps 'long' as text in an INTEGER column. The reads must therefore look at finished before
  // they touch these columns.
  other.exec("UPDATE rides SET average_power_w = 70000, duration_s = 'long'");
  auto by_id = select_ride_by_id(db, id);
  ASSERT_TRUE(by_id.has_value()) << by_id.error().text();
  ASSERT_TRUE(by_id->has_value());
  EXPECT_FALSE((*by_id)->finished);
  EXPECT_EQ((*by_id)->summary, std::nullopt);
  auto by_uid = select_ride_by_uid(db, (*by_id)->uid);
  ASSERT_TRUE(by_uid.has_value());
  EXPECT_EQ(*by_uid, *by_id);
  // The uid has to match in full; one that merely contains it finds nothing.
  EXPECT_EQ(select_ride_by_uid(db, "not-" + (*by_id)->uid).value(), std::nullopt);
  EXPECT_TRUE(select_power_trace(db, id).value().empty());
  EXPECT_TRUE(select_power_bests(db, id).value().empty());
}

TEST_F(StoreTest, ARowThatBreaksAColumnRuleFailsTheWholeRead) {
  struct Case {
    const char* change;
    bool rides;  // else the samples are read
  };
  // Several values sit just past a limit: 4294967296 is one more than 32 bits hold and 256 one
  // more than 8 bits hold. Others rely on SQLite's loose typing, which keeps 1.5, 'yesterday' or a
  // blob in a column declared otherwise. A NULL uid gets past the unique index, since SQLite
  // treats NULLs as distinct.
  const std::vector<Case> cases = {
      {"UPDATE rides SET average_power_w = 70000 WHERE id = 2", true},
      {"UPDATE rides SET average_cadence_rpm = -1 WHERE id = 2", true},
      {"UPDATE rides SET uid = NULL WHERE id = 2", true},
      {"UPDATE rides SET duration_s = NULL WHERE id = 2", true},
      {"UPDATE rides SET duration_s = 4294967296 WHERE id = 2", true},
      {"UPDATE rides SET workout_ftp_w = 1.5 WHERE id = 2", true},
      {"UPDATE rides SET started_at_unix_s = 'yesterday' WHERE id = 2", true},
      {"UPDATE rides SET rider_kg = 'heavy' WHERE id = 2", true},
      {"UPDATE rides SET name = CAST('Alpe' AS BLOB) WHERE id = 2", true},
      {"UPDATE rides SET finished = '1' || 'x' WHERE id = 2", true},
      {"UPDATE ride_samples SET power_w = -5 WHERE t_s = 1", false},
      {"UPDATE ride_samples SET heart_rate_bpm = 256 WHERE t_s = 1", false},
      {"UPDATE ride_samples SET t_s = -1 WHERE t_s = 1", false},
      {"UPDATE ride_samples SET route_distance_m = NULL WHERE t_s = 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    TempDir dir("store-rules");
    auto db = open_ride_store(dir / "rides.sqlite");
    ASSERT_TRUE(db.has_value());
    // Three rides put the damaged one between two good ones, so a read that skipped the bad row or
    // stopped at it would return rides where an error is wanted.
    for (int i = 0; i < 3; ++i) {
      const std::int64_t id = insert_ride(*db, "Ride", 1, std::nullopt).value();
      const std::vector<RideSample> samples = {store_sample(0, 100, 120), store_sample(1, 110, 121)};
      ASSERT_TRUE(record_ride_end(*db, id, samples, {}, {}, summarise_ride(samples), std::nullopt).has_value());
    }
    // Makes sure the rows read well before the change, so the failure below is due to the change.
    ASSERT_TRUE(select_rides(*db).has_value());
    OtherConnection other(dir / "rides.sqlite");
    // Goes through the second connection because the store's own functions take typed values that
    // could not express most of these changes.
    other.exec(c.change);
    if (c.rides) {
      auto rides = select_rides(*db);
      ASSERT_FALSE(rides.has_value());
      EXPECT_EQ(rides.error().kind, StoreError::Kind::Database);
      // The error is confined to reads that include the bad row: ride 2 fails by id as well, while
      // ride 1 can still be read.
      EXPECT_FALSE(select_ride_by_id(*db, 2).has_value());
      EXPECT_TRUE(select_ride_by_id(*db, 1).has_value());
    } else {
      auto samples = select_samples(*db, 1);
      ASSERT_FALSE(samples.has_value());
      EXPECT_EQ(samples.error().kind, StoreError::Kind::Database);
    }
  }
}

// Each point is a second and its power; the other fields are filled in by store_sample and do not
// matter for a trace.
std::vector<RideSample> powers_at(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& points) {
  std::vector<RideSample> samples;
  for (const auto& [t, power] : points) samples.push_back(store_sample(t, power));
  return samples;
}

TEST_F(StoreTest, PowerTraces) {
  std::vector<std::pair<std::uint32_t, std::uint16_t>> two_minutes;
  std::vector<std::uint16_t> two_minutes_trace;
  // 120 samples make 60 slices of two. Slice k holds 100 + 6k and 103 + 6k, whose mean of 101.5 +
  // 6k is rounded up to 102 + 6k, so slice 0 is 102 and slice 59 is 456.
  for (std::uint32_t t = 0; t < 120; ++t) two_minutes.emplace_back(t, static_cast<std::uint16_t>(100 + 3 * t));
  for (std::uint32_t k = 0; k < 60; ++k) two_minutes_trace.push_back(static_cast<std::uint16_t>(100 + 6 * k + 2));
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> points;
    std::vector<std::uint16_t> trace;
  };
  // In the second case 100, 101 and 102 share a slice and average 101; the stretch up to second
  // 100 adds no zeros. In the third, 100 and 101 average 100.5, which becomes 101.
  const std::vector<Case> cases = {
      {"one sample a slice", {{0, 100}, {1, 200}, {2, 301}}, {100, 200, 301}},
      {"empty slices left out", {{0, 100}, {1, 101}, {2, 102}, {100, 50}}, {101, 50}},
      {"a half rounded away from zero", {{0, 100}, {1, 101}, {10, 500}}, {101, 500}},
      {"two minutes", two_minutes, two_minutes_trace},
  };
  RideDatabase db = open();
  std::map<std::int64_t, std::vector<std::uint16_t>> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = ride(db);
    const auto samples = powers_at(c.points);
    finish(db, id, samples);
    // The trace exists twice, computed from samples in memory and from rows in the database. Both
    // are held to the same expected numbers, so a change to one needs the same change in the
    // other.
    EXPECT_EQ(ride_power_trace(samples), c.trace);
    EXPECT_EQ(select_power_trace(db, id).value(), c.trace);
    want[id] = c.trace;
  }
  ride(db);  // no samples, no trace
  // The map comparison covers keys as well, so the ride without samples must be missing
  // altogether; an empty trace under its id would fail.
  EXPECT_EQ(select_all_power_traces(db).value(), want);
}

TEST_F(StoreTest, BothTracesInTheDatabaseEqualTheTraceOfTheSamples) {
  RideDatabase db = open();
  // A fixed seed repeats the same rides on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 random(20240611);
  std::map<std::int64_t, std::vector<std::uint16_t>> want;
  for (int ride_number = 0; ride_number < 300; ++ride_number) {
    const std::int64_t id = ride(db);
    const int n = std::uniform_int_distribution<int>(0, 400)(random);
    const int gap = std::uniform_int_distribution<int>(1, 12)(random);
    std::vector<RideSample> samples;
    // The first second can be up to 50 and each step is at least 1, so seconds rise strictly and
    // never clash with the key. Wider gaps leave slices empty, and powers over the full 16-bit
    // range put the averaging and rounding under strain.
    std::uint32_t t = std::uniform_int_distribution<std::uint32_t>(0, 50)(random);
    for (int i = 0; i < n; ++i) {
      samples.push_back(store_sample(t, static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 65535)(random))));
      t += std::uniform_int_distribution<std::uint32_t>(1, static_cast<std::uint32_t>(gap))(random);
    }
    ASSERT_TRUE(record_ride_end(db, id, samples, {}, {}, summarise_ride(samples), std::nullopt).has_value());
    const auto trace = ride_power_trace(samples);
    // A draw of n = 0 gives a ride without a trace, which the combined read leaves out of its map.
    if (!trace.empty()) want[id] = trace;
    ASSERT_EQ(select_power_trace(db, id).value(), trace) << "ride " << id << " of " << n << " samples";
  }
  EXPECT_EQ(select_all_power_traces(db).value(), want);
}

TEST_F(StoreTest, PowerBestsAgainstTheEarlierRides) {
  RideDatabase db = open();
  // The rides start a day apart, 86400 s, so which one is earlier does not depend on the ids.
  const std::int64_t earlier = ride(db, 1'700'000'000);
  const std::int64_t id = ride(db, 1'700'086'400);
  const std::vector<PowerBest> earlier_bests = {{5, 0, 400}, {30, 0, 300}, {60, 0, 250}};
  ASSERT_TRUE(insert_power_best(db, earlier, earlier_bests).has_value());
  // Stored in no particular order, with one duration that is not reported.
  const std::vector<PowerBest> bests = {{300, 40, 280}, {5, 12, 401}, {30, 3, 300}, {7, 0, 999}};
  ASSERT_TRUE(insert_power_best(db, id, bests).has_value());

  // 401 W beats 400 W and is a new record, while 300 W only equals the earlier 300 W and counts as
  // under it. At 60 s the earlier 250 W is reported even without a best to compare. At 300 s
  // nothing came before, so it is a first record. The stored 7 s best is left out.
  const std::vector<PowerBestReport> want = {
      {5, PowerBest{5, 12, 401}, 400, PowerBestOutcome::new_record},
      {30, PowerBest{30, 3, 300}, 300, PowerBestOutcome::under_record},
      {60, std::nullopt, 250, PowerBestOutcome::no_best},
      {300, PowerBest{300, 40, 280}, std::nullopt, PowerBestOutcome::first_record},
      {1200, std::nullopt, std::nullopt, PowerBestOutcome::no_best},
      {3600, std::nullopt, std::nullopt, PowerBestOutcome::no_best},
  };
  EXPECT_EQ(select_power_bests(db, id).value(), want);

  auto first = select_power_bests(db, earlier).value();
  ASSERT_EQ(first.size(), 6u);
  for (const PowerBestReport& r : first) {
    // The later ride already has bests in the table, but they must not count as a record before
    // this one.
    EXPECT_EQ(r.record_before_w, std::nullopt);
    EXPECT_EQ(r.outcome, r.best ? PowerBestOutcome::first_record : PowerBestOutcome::no_best);
  }
}

TEST_F(StoreTest, OfTwoRidesInOneSecondTheSmallerIdIsEarlier) {
  RideDatabase db = open();
  const std::int64_t a = ride(db, 1'700'000'000);
  const std::int64_t b = ride(db, 1'700'000'000);
  const std::vector<PowerBest> of_a = {{5, 0, 500}};
  const std::vector<PowerBest> of_b = {{5, 0, 450}};
  ASSERT_TRUE(insert_power_best(db, a, of_a).has_value());
  ASSERT_TRUE(insert_power_best(db, b, of_b).has_value());
  // The other ride started in the same second and must not count here, because its id is larger.
  // Seen from that ride, the 500 W does count, so its 450 W is under the record.
  EXPECT_EQ(select_power_bests(db, a).value()[0].outcome, PowerBestOutcome::first_record);
  const PowerBestReport of_later = select_power_bests(db, b).value()[0];
  EXPECT_EQ(of_later.outcome, PowerBestOutcome::under_record);
  EXPECT_EQ(of_later.record_before_w, 500);
}

TEST_F(StoreTest, BestsBeforeAnInstantAreStrictlyBefore) {
  RideDatabase db = open();
  const std::int64_t first = ride(db, 1000);
  const std::int64_t second = ride(db, 2000);
  const std::int64_t same_second = ride(db, 2000);
  const std::vector<PowerBest> first_bests = {{5, 0, 300}, {60, 0, 200}};
  const std::vector<PowerBest> second_bests = {{5, 0, 350}, {30, 0, 310}};
  const std::vector<PowerBest> third_bests = {{5, 0, 900}};
  ASSERT_TRUE(insert_power_best(db, first, first_bests).has_value());
  ASSERT_TRUE(insert_power_best(db, second, second_bests).has_value());
  ASSERT_TRUE(insert_power_best(db, same_second, third_bests).has_value());

  using Bests = std::vector<std::pair<std::uint32_t, std::uint16_t>>;
  // The bound itself is excluded: at 1000 nothing qualifies, at 2000 only the first ride does. At
  // 2001 all three do, and each duration takes the highest power, so 5 s gives 900 out of 300, 350
  // and 900.
  EXPECT_EQ(select_power_bests_before(db, 1000).value(), Bests{});
  EXPECT_EQ(select_power_bests_before(db, 2000).value(), (Bests{{5, 300}, {60, 200}}));
  EXPECT_EQ(select_power_bests_before(db, 2001).value(), (Bests{{5, 900}, {30, 310}, {60, 200}}));
}

// ---- sharing

TEST_F(StoreTest, AWriteWaitsForAnotherProgramsLock) {
  RideDatabase db = open();
  const std::int64_t id = ride(db);
  OtherConnection other(path_);
  // An exclusive transaction keeps the store's connection from writing until the COMMIT in the
  // thread below.
  other.exec("BEGIN EXCLUSIVE");
  // The holder lets go shortly. The write cannot succeed while the lock is
  // held, so one that starts before the commit has to wait for it.
  std::thread holder([&] {
    // The store has to be willing to wait longer than these 150 ms, or its write would return a
    // busy error.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    other.exec("COMMIT");
  });
  auto done = set_lease(db, id, "waited");
  // Joined before the ASSERT, because leaving the test with a joinable thread would terminate the
  // program. It also ends the thread's use of the second connection before the main thread queries
  // it again.
  holder.join();
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(other.value("SELECT lease FROM rides"), "'waited'");
}

TEST_F(StoreTest, TheStoreHandleSharesOneConnection) {
  RideStore store = make_ride_store(open());
  RideStore shared = store;
  {
    // The guard lives in its own scope so that the lock is given back before the second handle
    // asks for it; both handles lead to the same lock.
    auto guard = store->lock();
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(insert_ride(**guard, "Ride", 1, std::nullopt).has_value());
  }
  auto guard = shared->lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(select_rides(**guard).value().size(), 1u);
}

}  // namespace
}  // namespace kestrun::client
