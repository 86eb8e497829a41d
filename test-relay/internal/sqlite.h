// A thin RAII layer over the SQLite C API for the test relay's state.
//
// Every value reaches SQL through a bound parameter; statement texts are
// fixed strings in the relay's own code. Database and Statement are not
// thread-safe: the relay holds its state mutex around every use, and
// around the end of every Statement's life too, since an ended statement
// goes back to its database's cache.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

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

class Database;

// StatementCache keeps the prepared statements that finished, by their SQL
// text, reset and with no bindings, so that a text the relay runs again is
// not parsed and planned again; every request runs a few of the same
// texts. Shared by the database and its live statements, so a statement
// that outlives its database finalizes instead of going back.
struct StatementCache {
  bool open = true;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;
};

class Statement {
 public:
  Statement() = default;
  ~Statement() { release(); }
  Statement(Statement&& o) noexcept
      : stmt_(std::exchange(o.stmt_, nullptr)), db_(o.db_), cache_(std::move(o.cache_)), slot_(o.slot_) {}
  Statement& operator=(Statement&& o) noexcept {
    if (this != &o) {
      release();
      stmt_ = std::exchange(o.stmt_, nullptr);
      db_ = o.db_;
      cache_ = std::move(o.cache_);
      slot_ = o.slot_;
    }
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // bind sets the 1-based parameter i.
  void bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void bind(int i, uint64_t v) { sqlite3_bind_int64(stmt_, i, static_cast<int64_t>(v)); }
  void bind(int i, int v) { sqlite3_bind_int64(stmt_, i, v); }
  void bind(int i, uint32_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void bind(int i, bool v) { sqlite3_bind_int64(stmt_, i, v ? 1 : 0); }
  void bind(int i, Null) { sqlite3_bind_null(stmt_, i); }
  // Blobs and texts are copied by SQLite (SQLITE_TRANSIENT), so the
  // argument may die before the statement runs.
  void bind(int i, ByteView v) {
    // A zero-length blob must still be a blob, not NULL.
    static const uint8_t kEmpty = 0;
    sqlite3_bind_blob64(stmt_, i, v.empty() ? &kEmpty : v.data(), v.size(),
                        SQLITE_TRANSIENT);
  }
  void bind(int i, const Bytes& v) { bind(i, ByteView(v)); }
  template <size_t N>
  void bind(int i, const std::array<uint8_t, N>& v) {
    bind(i, ByteView(v));
  }
  void bind(int i, std::string_view v) {
    sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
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
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  // step advances: true when a row is ready, false when done.
  SqlResult<bool> step();
  // run steps to the end, ignoring rows.
  SqlResult<void> run();

  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int64_t i64(int col) const { return sqlite3_column_int64(stmt_, col); }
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
  // release gives the statement back to the cache, reset and unbound (which
  // also ends the read it may hold), or finalizes it once the database is
  // gone.
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  // slot_: the cache's list for this statement's text; the map's nodes do
  // not move, and cache_ keeps the map alive.
  std::vector<sqlite3_stmt*>* slot_ = nullptr;
};

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&&) noexcept = default;
  Database& operator=(Database&& o) noexcept;
  // open opens or creates the database file at path ("" opens a private
  // in-memory database).
  static SqlResult<Database> open(const std::string& path);

  // exec runs fixed SQL text with no parameters (schema, BEGIN, COMMIT).
  SqlResult<void> exec(const char* sql);
  // prepare gives a statement for sql: one that ran before and finished,
  // taken from the cache, or a new one. Statements of the same text may be
  // live at once; each has its own.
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
  // close_cache finalizes the idle statements and tells live ones to
  // finalize when they end.
  void close_cache();

  struct Close {
    void operator()(sqlite3* d) const { sqlite3_close_v2(d); }
  };
  std::unique_ptr<sqlite3, Close> db_;
  std::shared_ptr<StatementCache> cache_ = std::make_shared<StatementCache>();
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
