/*
 * Wraps the SQLite C API in owning types that report failures as results. Compiled statements are
 * pooled by SQL text: prepare reuses an idle one or compiles another, and release hands it back.
 * Statements share the pool with their database, so its open flag tells one that outlives the
 * database not to return. A transaction rolls back on destruction unless commit ran first.
 */
#include "test-relay/internal/sqlite.h"

namespace orv::test_relay {
namespace {
SqliteError error_of(sqlite3* db, int code) {
  return SqliteError{code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}
}  // namespace

void Statement::release() {
  // Clearing stmt_ first makes a second release a no-op.
  sqlite3_stmt* s = std::exchange(stmt_, nullptr);
  if (s == nullptr) return;
  if (cache_ && cache_->open && slot_ != nullptr) {
    // A pooled statement must not carry its old position or bound values to the next borrower.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    slot_->push_back(s);
  } else {
    sqlite3_finalize(s);
  }
  cache_.reset();
  slot_ = nullptr;
}

SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(error_of(db_, rc));
}

SqlResult<void> Statement::run() {
  for (;;) {
    bool row = ORV_TRY(step());
    if (!row) return Ok();
  }
}

Bytes Statement::blob(int col) const {
  // The pointer lasts only until the next step or reset, so the bytes are copied; NULL and a
  // zero-length blob both come back empty.
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0) return {};
  return Bytes(p, p + n);
}

std::string Statement::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0) return {};
  return std::string(p, static_cast<size_t>(n));
}

SqlResult<Database> Database::open(const std::string& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX drops SQLite's own locking, so callers must keep threads off the connection at the
  // same time; handle_keys holds st.mu for this.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &raw, flags, nullptr);
  Database db;
  // A failed open can still yield a handle, so it is owned before the check.
  db.db_.reset(raw);
  if (rc != SQLITE_OK) return Err(error_of(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

SqlResult<void> Database::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    SqliteError e{rc, msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return Err(std::move(e));
  }
  return Ok();
}

Database::~Database() { close_cache(); }

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    // Idle statements must be finalized before their connection is replaced.
    close_cache();
    db_ = std::move(o.db_);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

void Database::close_cache() {
  if (!cache_) return;
  cache_->open = false;
  for (auto& [sql, list] : cache_->idle) {
    for (sqlite3_stmt* s : list) sqlite3_finalize(s);
    list.clear();
  }
}

SqlResult<Statement> Database::prepare(std::string_view sql) {
  Statement s;
  s.db_ = db_.get();
  auto slot = cache_->idle.find(std::string(sql));
  if (slot == cache_->idle.end()) slot = cache_->idle.emplace(std::string(sql), std::vector<sqlite3_stmt*>()).first;
  s.cache_ = cache_;
  s.slot_ = &slot->second;
  if (!slot->second.empty()) {
    s.stmt_ = slot->second.back();
    // A borrowed statement leaves the list, so overlapping uses of the same SQL get separate
    // statements.
    slot->second.pop_back();
    return s;
  }
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &s.stmt_, nullptr);
  if (rc != SQLITE_OK) return Err(error_of(db_.get(), rc));
  return s;
}

SqlResult<Transaction> Transaction::begin(Database& db) {
  // IMMEDIATE takes the write lock up front, so no other connection can write between a handler's
  // read and its update.
  ORV_TRY(db.exec("BEGIN IMMEDIATE"));
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}

SqlResult<void> Transaction::commit() {
  Database* db = db_;
  db_ = nullptr;
  return db->exec("COMMIT");
}

}  // namespace orv::test_relay
