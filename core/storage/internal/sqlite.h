// A small RAII layer over the SQLite C API: owning handles for connections
// and statements, and a bounded cache of prepared statements.
//
// Not thread-safe: the Store guards its connection and cache with its mutex.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/bytes.h"

namespace orv::storage::internal {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// StatementCache keeps up to capacity prepared statements by their text,
// least recently used evicted first. Statements must be finalized before
// their connection closes, so the cache is destroyed (or cleared) first.
class StatementCache {
 public:
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}

  // get returns the statement for sql, prepared once on db; nullptr when
  // preparing fails. The statement is reset and its bindings cleared.
  sqlite3_stmt* get(sqlite3* db, std::string_view sql);
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  size_t capacity_;
  std::list<std::pair<std::string, SqliteStmt>> entries_;  // most recent first
};

// StmtScope resets a cached statement and clears its bindings when the
// scope ends, so no bound view outlives the call and the statement releases
// its read lock.
class StmtScope {
 public:
  explicit StmtScope(sqlite3_stmt* s) : s_(s) {}
  ~StmtScope() {
    if (s_ != nullptr) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  StmtScope(const StmtScope&) = delete;
  StmtScope& operator=(const StmtScope&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// bind_blob binds a view that stays alive until the statement is reset.
inline bool bind_blob(sqlite3_stmt* s, int index, ByteView v) {
  // A zero-length blob still needs a non-null pointer to bind as a blob
  // rather than NULL.
  static const uint8_t kEmpty = 0;
  const void* p = v.empty() ? &kEmpty : v.data();
  return sqlite3_bind_blob(s, index, p, static_cast<int>(v.size()), SQLITE_STATIC) == SQLITE_OK;
}

// column_blob reads a blob column; false when the column is not a blob.
inline bool column_blob(sqlite3_stmt* s, int col, ByteView& out) {
  if (sqlite3_column_type(s, col) != SQLITE_BLOB) return false;
  const void* p = sqlite3_column_blob(s, col);
  const int n = sqlite3_column_bytes(s, col);
  out = ByteView(static_cast<const uint8_t*>(p), static_cast<size_t>(n));
  return n == 0 || p != nullptr;
}

}  // namespace orv::storage::internal
