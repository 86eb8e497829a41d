// A thin RAII layer over the SQLite C API for the test relay's state.
//
// Every value reaches SQL through a bound parameter; statement texts are
// fixed strings in the relay's own code. Database and Statement are not
// thread-safe: the relay holds its state mutex around every use.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace orv::test_relay {

// SqliteError keeps SQLite's result code and message for the relay's
// Internal refusals and for start-up failures.
struct SqliteError {
  int code = SQLITE_ERROR;
  std::string message;
};

template <typename T>
using SqlResult = Result<T, SqliteError>;

// Null is the SQL NULL as a bound argument.
struct Null {};

class Statement {
 public:
  Statement() = default;

  // bind sets the 1-based parameter i.
  void bind(int i, int64_t v) { sqlite3_bind_int64(stmt_.get(), i, v); }
  void bind(int i, uint64_t v) { sqlite3_bind_int64(stmt_.get(), i, static_cast<int64_t>(v)); }
  void bind(int i, int v) { sqlite3_bind_int64(stmt_.get(), i, v); }
  void bind(int i, uint32_t v) { sqlite3_bind_int64(stmt_.get(), i, v); }
  void bind(int i, bool v) { sqlite3_bind_int64(stmt_.get(), i, v ? 1 : 0); }
  void bind(int i, Null) { sqlite3_bind_null(stmt_.get(), i); }
  // Blobs and texts are copied by SQLite (SQLITE_TRANSIENT), so the
  // argument may die before the statement runs.
  void bind(int i, ByteView v) {
    // A zero-length blob must still be a blob, not NULL.
    static const uint8_t kEmpty = 0;
    sqlite3_bind_blob64(stmt_.get(), i, v.empty() ? &kEmpty : v.data(), v.size(),
                        SQLITE_TRANSIENT);
  }
  void bind(int i, const Bytes& v) { bind(i, ByteView(v)); }
  template <size_t N>
  void bind(int i, const std::array<uint8_t, N>& v) {
    bind(i, ByteView(v));
  }
  void bind(int i, std::string_view v) {
    sqlite3_bind_text64(stmt_.get(), i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  void bind(int i, const std::string& v) { bind(i, std::string_view(v)); }
  void bind(int i, const char* v) { bind(i, std::string_view(v)); }
  template <typename T>
  void bind(int i, const std::optional<T>& v) {
    if (v) {
      bind(i, *v);
    } else {
      bind(i, Null{});
    }
  }

  template <typename... Args>
  void bind_all(const Args&... args) {
    int i = 1;
    (bind(i++, args), ...);
  }

  // reset readies the statement to run again with new bindings, so a loop
  // prepares its statement once.
  void reset() {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
  }

  // step advances: true when a row is ready, false when done.
  SqlResult<bool> step();
  // run steps to the end, ignoring rows.
  SqlResult<void> run();

  bool is_null(int col) const { return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL; }
  int64_t i64(int col) const { return sqlite3_column_int64(stmt_.get(), col); }
  uint64_t u64(int col) const { return static_cast<uint64_t>(i64(col)); }
  Bytes blob(int col) const;
  std::string text(int col) const;
  // fixed copies a blob column of exactly N bytes; another size gives zeros
  // and is reported by ok = false.
  template <size_t N>
  std::array<uint8_t, N> fixed(int col, bool* ok = nullptr) const {
    std::array<uint8_t, N> out{};
    Bytes b = blob(col);
    if (b.size() == N) {
      std::copy(b.begin(), b.end(), out.begin());
      if (ok) *ok = true;
    } else if (ok) {
      *ok = false;
    }
    return out;
  }

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  sqlite3* db_ = nullptr;
};

class Database {
 public:
  Database() = default;
  // open opens or creates the database file at path ("" opens a private
  // in-memory database).
  static SqlResult<Database> open(const std::string& path);

  // exec runs fixed SQL text with no parameters (schema, BEGIN, COMMIT).
  SqlResult<void> exec(const char* sql);
  SqlResult<Statement> prepare(std::string_view sql);

  // query prepares sql and binds args in order.
  template <typename... Args>
  SqlResult<Statement> query(std::string_view sql, const Args&... args) {
    Statement s = ORV_TRY(prepare(sql));
    s.bind_all(args...);
    return s;
  }
  // execute prepares, binds and runs a statement that returns no rows.
  template <typename... Args>
  SqlResult<void> execute(std::string_view sql, const Args&... args) {
    Statement s = ORV_TRY(query(sql, args...));
    return s.run();
  }

  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
  int changes() const { return sqlite3_changes(db_.get()); }

 private:
  struct Close {
    void operator()(sqlite3* d) const { sqlite3_close_v2(d); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

// Transaction begins an immediate transaction and rolls it back when dropped
// without commit(), so an early return on a refusal never leaves half a
// change behind.
class Transaction {
 public:
  static SqlResult<Transaction> begin(Database& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  SqlResult<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace orv::test_relay
