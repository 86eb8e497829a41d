/*
 * Hands out prepared statements by SQL text from a list kept in order of use, preparing on a miss
 * and dropping from the back.
 */
#include "core/storage/internal/sqlite.h"

namespace orv::storage::internal {

sqlite3_stmt* StatementCache::get(sqlite3* db, std::string_view sql) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == sql) {
      entries_.splice(entries_.begin(), entries_, it);
      sqlite3_stmt* s = entries_.front().second.get();
      // A repeat of the same text shares one statement, so this also ends any use still under way.
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
      return s;
    }
  }
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                         nullptr) != SQLITE_OK ||
      raw == nullptr) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  entries_.emplace_front(std::string(sql), SqliteStmt(raw));
  while (entries_.size() > capacity_) entries_.pop_back();
  return raw;
}

}  // namespace orv::storage::internal
