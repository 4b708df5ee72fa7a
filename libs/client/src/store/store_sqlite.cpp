/*
 * Runs SQL on one SQLite connection and hands failures back as StoreError values. Connection
 * compiles text into a Statement, which is bound, stepped and then either reset for another round
 * or finalised by its destructor; it keeps a pointer to its connection, so the connection must
 * outlive it. Binding returns nothing: the first failing code waits in bind_failure_ until step()
 * reports it. RowReader borrows the statement's handle to read the current row and keeps its own
 * first failure, so a caller can read several columns and then ask failed() once.
 */
#include "store_sqlite.hpp"

#include <utility>

namespace kestrun::client::store_detail {

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

}  // namespace

// ---- Statement

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), stmt_(std::exchange(other.stmt_, nullptr)), bind_failure_(other.bind_failure_) {}

Statement::~Statement() {
  // A moved-from statement holds null here, so the handle is finalised once, by its last owner.
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  // The first failure stays, and later binds cannot cover it up; reset() clears it.
  if (rc != SQLITE_OK && bind_failure_ == SQLITE_OK) bind_failure_ = rc;
}

void Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK && bind_failure_ == SQLITE_OK) bind_failure_ = rc;
}

void Statement::bind(int index, std::string_view value) {
  // Copied by SQLite: the caller's text need not outlive the call.
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_failure_ == SQLITE_OK) bind_failure_ = rc;
}

void Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_failure_ == SQLITE_OK) bind_failure_ = rc;
}

expected<bool, StoreError> Statement::step() {
  // The text comes from the kept code, because the connection's own message may by now belong to a
  // later call.
  if (bind_failure_ != SQLITE_OK) return unexpected(StoreError::database(sqlite3_errstr(bind_failure_)));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return unexpected(connection_->failure());
}

expected<void, StoreError> Statement::run() {
  auto row = step();
  if (!row) return unexpected(row.error());
  if (*row) return unexpected(StoreError::database("the statement returned a row where none was expected"));
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset alone keeps the old values; once cleared, a parameter that is not bound again
  // reads as NULL.
  sqlite3_clear_bindings(stmt_);
  bind_failure_ = SQLITE_OK;
}

// ---- Connection

Connection::~Connection() { sqlite3_close_v2(db_); }

StoreError Connection::failure() const { return StoreError::database(sqlite3_errmsg(db_)); }

expected<Statement, StoreError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return unexpected(failure());
  }
  // SQLite accepts blank or comment-only text but yields no statement, which would leave nothing
  // to step.
  if (stmt == nullptr) return unexpected(StoreError::database("the statement text is empty"));
  return Statement(*this, stmt);
}

// No transaction is opened here: when a statement fails, the ones before it keep their effect
// unless the text or the caller opened one.
expected<void, StoreError> Connection::run_batch(std::string_view sql) {
  const char* next = sql.data();
  const char* const end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return unexpected(failure());
    }
    if (stmt == nullptr) break;  // only blanks or comments were left
    Statement statement(*this, stmt);
    // Stepped to the end, since a statement that returns rows has not finished at its first one.
    for (;;) {
      auto row = statement.step();
      if (!row) return unexpected(row.error());
      if (!*row) break;
    }
    next = tail;
  }
  return {};
}

expected<void, StoreError> Connection::run_plain(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return unexpected(statement.error());
  // An unbound parameter would silently count as NULL, so such a text is refused before it runs.
  if (statement->parameter_count() > 0) {
    return unexpected(StoreError::database("the statement takes parameters where none are given"));
  }
  return statement->run();
}

// ---- RowReader

void RowReader::fail(int column, std::string_view why) {
  if (failure_) return;
  const char* name = sqlite3_column_name(stmt_, column);
  failure_ = "column " + std::to_string(column) + " (" + (name != nullptr ? name : "?") + ") " + std::string(why);
}

std::int64_t RowReader::i64(int column) {
  const int type = sqlite3_column_type(stmt_, column);
  // The stored type is checked first because SQLite would otherwise convert, reading the text "12"
  // as 12.
  if (type != SQLITE_INTEGER) {
    fail(column, "holds " + std::string(type_name(type)) + ", not an integer");
    return 0;
  }
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::int64_t> RowReader::optional_i64(int column) {
  if (is_null(column)) return std::nullopt;
  return i64(column);
}

std::int64_t RowReader::ranged(int column, std::int64_t max) {
  // A wrong type gives 0, which is in range, so the type failure stays the one reported. For a
  // 16-bit column max is 65535, and a stored 70000 fails.
  const std::int64_t value = i64(column);
  if (value < 0 || value > max) {
    fail(column, "holds " + std::to_string(value) + ", outside 0 to " + std::to_string(max));
    return 0;
  }
  return value;
}

double RowReader::f64(int column) {
  const int type = sqlite3_column_type(stmt_, column);
  // Integers pass too, since a whole number may be stored as one.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    fail(column, "holds " + std::string(type_name(type)) + ", not a number");
    return 0.0;
  }
  return sqlite3_column_double(stmt_, column);
}

std::optional<double> RowReader::optional_f64(int column) {
  if (is_null(column)) return std::nullopt;
  return f64(column);
}

std::string RowReader::text(int column) {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) {
    fail(column, "holds " + std::string(type_name(type)) + ", not text");
    return {};
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The size is asked after the text, as the text call may convert the value; using it also keeps
  // embedded zero bytes.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (bytes == nullptr) return {};
  return std::string(bytes, static_cast<std::size_t>(size));
}

std::optional<std::string> RowReader::optional_text(int column) {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

}  // namespace kestrun::client::store_detail
