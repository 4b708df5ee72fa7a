// A thin owner of the SQLite connection and its prepared statements, for
// the ride store's own use: failures come back as StoreError values.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "kestrun/client/store/store.hpp"

namespace kestrun::client::store_detail {

class Connection;

// One prepared statement, finalised when it goes. Binding failures are kept
// and answered by the next step().
class Statement {
 public:
  Statement(Connection& connection, sqlite3_stmt* stmt) : connection_(&connection), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  void bind(int index, std::int64_t value);
  void bind(int index, double value);
  void bind(int index, std::string_view value);
  void bind_null(int index);
  template <class T>
  requires std::is_integral_v<T>
  void bind(int index, T value) { bind(index, static_cast<std::int64_t>(value)); }
  void bind(int index, bool value) { bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  template <class T>
  void bind(int index, const std::optional<T>& value) {
    if (value) {
      bind(index, *value);
    } else {
      bind_null(index);
    }
  }

  // True with a row, false when done.
  expected<bool, StoreError> step();
  // Steps a statement that must return no row.
  expected<void, StoreError> run();
  // Ready to be bound and stepped again.
  void reset();

  int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Connection* connection_;
  sqlite3_stmt* stmt_;
  int bind_failure_ = SQLITE_OK;
};

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  expected<Statement, StoreError> prepare(std::string_view sql);
  // Each statement of a text of several, in turn; rows they return are
  // ignored.
  expected<void, StoreError> run_batch(std::string_view sql);
  // A statement without parameters that returns no row, stepped once.
  expected<void, StoreError> run_plain(std::string_view sql);

  // The connection's latest failure.
  StoreError failure() const;
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_;
};

// Reads the columns of the current row by the store's strict rules; the
// first broken rule is kept and the value read is then a placeholder.
class RowReader {
 public:
  explicit RowReader(const Statement& statement) : stmt_(statement.raw()) {}

  std::int64_t i64(int column);
  std::optional<std::int64_t> optional_i64(int column);
  template <class U>
  U unsigned_int(int column) {
    return static_cast<U>(ranged(column, static_cast<std::int64_t>(std::numeric_limits<U>::max())));
  }
  template <class U>
  std::optional<U> optional_unsigned(int column) {
    if (is_null(column)) return std::nullopt;
    return unsigned_int<U>(column);
  }
  double f64(int column);
  std::optional<double> optional_f64(int column);
  std::string text(int column);
  std::optional<std::string> optional_text(int column);
  bool flag(int column) { return i64(column) != 0; }

  bool failed() const { return failure_.has_value(); }
  StoreError failure() const { return StoreError::database(failure_.value_or(std::string())); }

 private:
  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::int64_t ranged(int column, std::int64_t max);
  void fail(int column, std::string_view why);

  sqlite3_stmt* stmt_;
  std::optional<std::string> failure_;
};

}  // namespace kestrun::client::store_detail
