// Damaging one stored row of a real store file, as a flipped byte on disk
// would: through a connection of the test's own to the identity's SQLite
// file, one byte in the middle of the row's sealed payload changes and
// nothing else, so the row no longer opens and every other row still does.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "core/storage/store.h"

namespace orv::engine::testing {

// damage_kv_row changes one byte of the sealed payload of the kv row whose
// key index is `row` in the store file at db_path; a failed expectation
// when there is no such row.
inline void damage_kv_row(const std::string& db_path, const storage::Index& row) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "UPDATE kv SET payload = CAST(substr(payload, 1, length(payload) / 2) || (CASE WHEN "
                               "substr(payload, length(payload) / 2 + 1, 1) = x'00' THEN x'01' ELSE x'00' END) || "
                               "substr(payload, length(payload) / 2 + 2) AS BLOB) WHERE key_index = ?1",
                               -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(st, 1, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  EXPECT_EQ(sqlite3_changes(db), 1) << "the row is there to damage";
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace orv::engine::testing
