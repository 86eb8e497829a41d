#include "core/storage/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/base/wait_hooks.h"
#include "core/crypto/aead_many.h"
#include "core/crypto/blake3.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "core/fs/fs.h"
#include "core/storage/file_names.h"
#include "core/storage/internal/sqlite.h"

namespace orv::storage {

using internal::bind_blob;
using internal::column_blob;
using internal::StmtScope;

// split_kv_plaintext reads an opened kv row: exactly a key and a value, each
// length-prefixed, and nothing else; anything else is Corrupt.
static StoreResult<KvEntry> split_kv_plaintext(ByteView p);

const std::string_view kStoreSchema =
    "\n"
    "    CREATE TABLE IF NOT EXISTS ops (\n"
    "        id_index BLOB PRIMARY KEY,\n"
    "        room_index BLOB NOT NULL,\n"
    "        nonce BLOB NOT NULL,\n"
    "        payload BLOB NOT NULL\n"
    "    ) WITHOUT ROWID;\n"
    "    CREATE INDEX IF NOT EXISTS ops_by_room ON ops (room_index);\n"
    "    CREATE TABLE IF NOT EXISTS kv (\n"
    "        key_index BLOB PRIMARY KEY,\n"
    "        ns_index BLOB NOT NULL,\n"
    "        nonce BLOB NOT NULL,\n"
    "        payload BLOB NOT NULL\n"
    "    ) WITHOUT ROWID;\n"
    "    CREATE INDEX IF NOT EXISTS kv_by_ns ON kv (ns_index);\n"
    "    CREATE TABLE IF NOT EXISTS room_counts (\n"
    "        room_index BLOB PRIMARY KEY,\n"
    "        n INTEGER NOT NULL,\n"
    "        tag BLOB NOT NULL\n"
    "    ) WITHOUT ROWID;\n";

namespace {

// A write-ahead log with a full sync; a page cache of up to 32 MiB (SQLite
// allocates it as pages are read, so a small store costs no more), so a
// large room read again steps through cached pages instead of asking the
// file system for each one. Memory-mapped reads are left off: an I/O error
// under a mapping is a signal, not an error code.
constexpr const char* kStorePragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-32768;";

// Read-write, create, URI file names, no per-connection mutex: the store's
// own mutex serializes every use of the connection.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr size_t kStatementCacheSize = 16;

constexpr const char* kSqlKvGet = "SELECT nonce, payload FROM kv WHERE key_index = ?1";
constexpr const char* kSqlKvPut =
    "INSERT OR REPLACE INTO kv (key_index, ns_index, nonce, payload) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kSqlKvDelete = "DELETE FROM kv WHERE key_index = ?1";
constexpr const char* kSqlKvGetWithNs = "SELECT ns_index, nonce, payload FROM kv WHERE key_index = ?1";
constexpr const char* kSqlKvDeleteInNs = "DELETE FROM kv WHERE key_index = ?1 AND ns_index = ?2";
// Every listing orders by the row's own index, which the index it walks
// already holds in that order (no sort step), so that a row met twice is
// seen as out of order (Store::Distinct).
constexpr const char* kSqlKvList =
    "SELECT key_index, nonce, payload FROM kv WHERE ns_index = ?1 ORDER BY key_index";
// How many entries the namespace index holds, read from the index alone: a
// damaged page of the table can leave entries whose rows the listing's
// lookups do not find, and say nothing.
constexpr const char* kSqlKvListCount = "SELECT count(*) FROM kv WHERE ns_index = ?1";
// The whole table by its primary key, as for a room below.
constexpr const char* kSqlKvListByKeyUp =
    "SELECT key_index, nonce, payload FROM kv WHERE +ns_index = ?1 AND key_index > ?2 ORDER BY key_index";
constexpr const char* kSqlKvListByKeyDown =
    "SELECT key_index, nonce, payload FROM kv WHERE +ns_index = ?1 AND key_index > ?2 ORDER BY key_index DESC";
constexpr const char* kSqlOpInsert =
    "INSERT OR IGNORE INTO ops (id_index, room_index, nonce, payload) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kSqlOpExists = "SELECT 1 FROM ops WHERE id_index = ?1";
constexpr const char* kSqlDataVersion = "PRAGMA data_version";
// The room is named as well, so a delete never takes another room's row off
// this room's count.
constexpr const char* kSqlOpDelete = "DELETE FROM ops WHERE id_index = ?1 AND room_index = ?2";
constexpr const char* kSqlOpsForRoom =
    "SELECT id_index, nonce, payload FROM ops WHERE room_index = ?1 ORDER BY id_index";
// The whole table by its primary key, forwards and then backwards from the
// end down to where the forward pass stopped; "+room_index" keeps the room
// index out of the plan, since these passes are there for when it is damaged.
constexpr const char* kSqlOpsForRoomByIdUp =
    "SELECT id_index, nonce, payload FROM ops WHERE +room_index = ?1 AND id_index > ?2 ORDER BY id_index";
constexpr const char* kSqlOpsForRoomByIdDown =
    "SELECT id_index, nonce, payload FROM ops WHERE +room_index = ?1 AND id_index > ?2 ORDER BY id_index DESC";
constexpr const char* kSqlOpsAll = "SELECT id_index, nonce, payload FROM ops ORDER BY id_index";
constexpr const char* kSqlCountGet = "SELECT n, tag FROM room_counts WHERE room_index = ?1";
constexpr const char* kSqlCountPut = "INSERT OR REPLACE INTO room_counts (room_index, n, tag) VALUES (?1, ?2, ?3)";
constexpr const char* kSqlCountsTableExists =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'room_counts'";
constexpr const char* kSqlCountExisting =
    "SELECT room_index, count(*) FROM ops WHERE id_index > x'' GROUP BY +room_index";

// failure is the store error of a SQLite result that is not success: the
// file's damage is Corrupt, anything else (I/O, locking, memory) Database.
StoreError failure(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ? StoreError::kCorrupt : StoreError::kDatabase;
}

// read_failure is the store error of a failed step of one of the store's
// own reads: the surroundings' failures (I/O, locking, memory, a full or
// read-only disk, an interrupt) are Database; anything else a sound,
// fixed statement meets while reading (a record too big, a format or
// schema it cannot use, a mismatch) comes from what the file holds, so it
// is Corrupt.
StoreError read_failure(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_PROTOCOL:
      return StoreError::kDatabase;
    default:
      return StoreError::kCorrupt;
  }
}

void put_le64_at(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// WipedBytes wipes a scratch buffer (pair encodings, plaintexts) on drop.
struct WipedBytes {
  Bytes b;
  ~WipedBytes() { secure_wipe(b.data(), b.size()); }
};

bool equal_bytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// blob_value gives the bytes of a column's value (sqlite3_column_value)
// that the caller has just found to be a blob; false when SQLite could not
// give them (out of memory). A row loop fetches each column's value once and
// reads its type, bytes and size from it: every sqlite3_column_* call looks
// the column up again and checks the connection's error state, and a row
// would otherwise pay that three times a column. The value is SQLite's own,
// valid until the next step, and used only under the store's mutex.
bool blob_value(sqlite3_value* v, ByteView& out) {
  const void* p = sqlite3_value_blob(v);
  const int n = sqlite3_value_bytes(v);
  out = ByteView(static_cast<const uint8_t*>(p), static_cast<size_t>(n));
  return n == 0 || p != nullptr;
}

}  // namespace

struct Store::Conn {
  internal::SqliteDb db;
  // Declared after db: statements are finalized before the connection closes.
  internal::StatementCache cache{kStatementCacheSize};
};

const char* store_error_name(StoreError e) {
  switch (e) {
    case StoreError::kDatabase: return "Database";
    case StoreError::kCorrupt: return "Corrupt";
    case StoreError::kRandomFailed: return "RandomFailed";
    case StoreError::kKeyTooLong: return "KeyTooLong";
    case StoreError::kValueTooLong: return "ValueTooLong";
  }
  return "?";
}

records::EngineError store_engine_error(StoreError e) {
  if (e == StoreError::kCorrupt) return records::EngineError::store_damaged();
  return records::EngineError::storage();
}

records::EngineError app_state_engine_error(StoreError e) {
  if (e == StoreError::kKeyTooLong) return records::EngineError::invalid_input("key");
  if (e == StoreError::kValueTooLong) return records::EngineError::invalid_input("value");
  return store_engine_error(e);
}

Bytes encode_pair(ByteView a, ByteView b) {
  Bytes out;
  out.reserve(16 + a.size() + b.size());
  put_le64(out, a.size());
  append(out, a);
  put_le64(out, b.size());
  append(out, b);
  return out;
}

OpId make_op_id(uint64_t wall_ms, uint32_t counter, const Id16& device) {
  OpId id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(wall_ms >> (8 * i));
  for (int i = 0; i < 4; ++i) id[8 + i] = static_cast<uint8_t>(counter >> (8 * i));
  std::memcpy(id.data() + 12, device.data(), 16);
  return id;
}

StoreResult<Key32> derive_storage_key(const Key32& root_key, std::string_view label) {
  auto out = crypto::hkdf_sha256(as_bytes("orvane/v1/storage"), root_key, as_bytes(label), 32);
  if (!out || out->size() != 32) return Err(StoreError::kDatabase);
  return Key32::from(out->span());
}

std::string Store::db_file_name(uint32_t index) { return store_file_name(index); }

Store::Store(Key32 row_key, Key32 index_key, sqlite3* db)
    : row_key_(std::move(row_key)), index_key_(std::move(index_key)), conn_(std::make_unique<Conn>()) {
  conn_->db.reset(db);
}

Store::~Store() {
  conc::MutexLock lock(mu_);
  end_read_transaction();
  conn_.reset();  // closes the connection; the keys are wiped after, as members
}

StoreResult<std::unique_ptr<Store>> Store::open(fs::FileSystem& files, const std::string& dir, uint32_t index,
                                                const Key32& root_key, StoreOptions options) {
  const std::string path = join_path(dir, db_file_name(index));
  // Create the file ourselves, 0600 and without following a link, so that
  // SQLite (which would create it 0644) and its journals inherit the private
  // mode. A link planted at the path is refused: the write would land
  // wherever it points. SQLite does its own I/O from here on; the file layer
  // covers what this function does around it.
  auto info = files.stat(path);
  if (!info || (info->exists && !info->regular)) return Err(StoreError::kDatabase);
  bool created_here = false;
  if (!info->exists) {
    auto created = files.open_for_write(path, fs::OpenMode::kCreateNew);
    if (!created) {
      if (created.error().code != EEXIST) return Err(StoreError::kDatabase);
    } else {
      created_here = true;
      if (!(*created)->close()) {
        (void)files.remove(path);
        return Err(StoreError::kDatabase);
      }
    }
  }
  // A database this call created and could not open is removed again, with
  // whatever SQLite put beside it, so a failure leaves no store behind.
  auto fail = [&](StoreError e) -> StoreResult<std::unique_ptr<Store>> {
    if (created_here) {
      (void)files.remove(path);
      for (std::string_view suffix : kStoreSiblingSuffixes) (void)files.remove(path + std::string(suffix));
    }
    return Err(e);
  };

  auto opened = [&]() -> StoreResult<std::unique_ptr<Store>> {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
    internal::SqliteDb db(raw);
    if (rc != SQLITE_OK) return Err(failure(rc));
    if (sqlite3_busy_timeout(db.get(), options.busy_timeout_ms) != SQLITE_OK) return Err(StoreError::kDatabase);
    // The statements below are the store's own and sound; a plain error
    // from them comes from what the file holds (a schema it cannot read,
    // "unsupported file format"), so it is the file's damage.
    auto opening_failure = [](int code) {
      return (code & 0xff) == SQLITE_ERROR ? StoreError::kCorrupt : failure(code);
    };
    // A write-ahead log with a full sync makes each transaction one sync of
    // the log instead of the journal's several, and is as durable.
    if (const int prc = sqlite3_exec(db.get(), kStorePragmas, nullptr, nullptr, nullptr); prc != SQLITE_OK) {
      return Err(opening_failure(prc));
    }
    // A store made before the room counts existed gets them from its rows.
    bool had_counts = false;
    {
      sqlite3_stmt* raw_stmt = nullptr;
      const int qrc = sqlite3_prepare_v2(db.get(), kSqlCountsTableExists, -1, &raw_stmt, nullptr);
      internal::SqliteStmt q(raw_stmt);
      if (qrc != SQLITE_OK) return Err(opening_failure(qrc));
      const int step = sqlite3_step(q.get());
      if (step != SQLITE_ROW && step != SQLITE_DONE) return Err(opening_failure(step));
      had_counts = step == SQLITE_ROW;
    }
    if (const int src = sqlite3_exec(db.get(), std::string(kStoreSchema).c_str(), nullptr, nullptr, nullptr);
        src != SQLITE_OK) {
      return Err(opening_failure(src));
    }
    Key32 row_key = ORV_TRY(derive_storage_key(root_key, "row-aead"));
    Key32 index_key = ORV_TRY(derive_storage_key(root_key, "blind-index"));
    auto store = std::unique_ptr<Store>(new Store(std::move(row_key), std::move(index_key), db.release()));
    if (!had_counts) {
      conc::MutexLock lock(store->mu_);
      store->count_existing_rows();
    }
    return store;
  }();
  if (!opened) return fail(opened.error());
  return opened;
}

Index Store::blind_index(std::string_view label, ByteView name) const {
  WipedBytes input{encode_pair(as_bytes(label), name)};
  return crypto::blake3_keyed(index_key_.span(), input.b);
}

Index Store::kv_key_index(std::string_view ns, ByteView key) const {
  WipedBytes pair{encode_pair(as_bytes(ns), key)};
  return blind_index("kv", pair.b);
}

Index Store::op_id_index(const OpId& id) const {
  // blind_index("ops", id), with its input laid out on the stack: a room
  // read works this out once per row.
  constexpr std::string_view kLabel = "ops";
  std::array<uint8_t, 8 + kLabel.size() + 8 + sizeof(OpId)> input{};
  put_le64_at(input.data(), kLabel.size());
  std::memcpy(input.data() + 8, kLabel.data(), kLabel.size());
  put_le64_at(input.data() + 8 + kLabel.size(), sizeof(OpId));
  std::memcpy(input.data() + 16 + kLabel.size(), id.data(), sizeof(OpId));
  const Index out = crypto::blake3_keyed(index_key_.span(), input);
  secure_wipe(input.data(), input.size());
  return out;
}

StoreResult<SealedRow> Store::seal_row(std::string_view label, const Index& row_index, ByteView plaintext) const {
  SealedRow out;
  if (!crypto::random_fill(out.nonce)) return Err(StoreError::kRandomFailed);
  const Bytes aad = encode_pair(as_bytes(label), row_index);
  out.payload = crypto::xchacha20poly1305_seal(row_key_, out.nonce, aad, plaintext);
  return out;
}

StoreResult<SecretBuffer> Store::open_row(std::string_view label, ByteView row_index, ByteView nonce,
                                          ByteView payload) const {
  if (nonce.size() != 24) return Err(StoreError::kCorrupt);
  crypto::XNonce n;
  std::memcpy(n.data(), nonce.data(), n.size());
  const Bytes aad = encode_pair(as_bytes(label), row_index);
  auto opened = crypto::xchacha20poly1305_open(row_key_, n, aad, payload);
  if (!opened) return Err(StoreError::kCorrupt);
  SecretBuffer out(*opened);
  secure_wipe(opened->data(), opened->size());
  return out;
}

StoreResult<KvRow> Store::seal_kv_row(std::string_view ns, ByteView key, ByteView value) const {
  KvRow row;
  row.key_index = kv_key_index(ns, key);
  WipedBytes plain{encode_pair(key, value)};
  SealedRow sealed = ORV_TRY(seal_row("kv", row.key_index, plain.b));
  row.nonce = sealed.nonce;
  row.payload = std::move(sealed.payload);
  row.ns_index = blind_index("kv-ns", as_bytes(ns));
  return row;
}

StoreResult<OpRow> Store::seal_op_row(const EncodedOp& op) const {
  OpRow row;
  row.id_index = op_id_index(op.id);
  SealedRow sealed = ORV_TRY(seal_row("ops", row.id_index, op.versioned));
  row.nonce = sealed.nonce;
  row.payload = std::move(sealed.payload);
  row.room_index = blind_index("ops-room", op.room);
  return row;
}

StoreResult<KvEntry> Store::open_kv_row(ByteView key_index, ByteView nonce, ByteView payload) const {
  SecretBuffer plain = ORV_TRY(open_row("kv", key_index, nonce, payload));
  return split_kv_plaintext(plain.span());
}

static StoreResult<KvEntry> split_kv_plaintext(ByteView p) {
  // Split into length-prefixed parts; exactly two (key, value) are allowed.
  if (p.empty()) return Err(StoreError::kCorrupt);
  ByteView parts[2];
  size_t count = 0;
  size_t pos = 0;
  while (pos < p.size()) {
    if (p.size() - pos < 8) return Err(StoreError::kCorrupt);
    const uint64_t len = get_le64(p.data() + pos);
    pos += 8;
    if (len > p.size() - pos) return Err(StoreError::kCorrupt);
    if (count == 2) return Err(StoreError::kCorrupt);
    parts[count++] = p.subspan(pos, static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
  }
  if (count != 2) return Err(StoreError::kCorrupt);
  return KvEntry{SecretBuffer(parts[0]), SecretBuffer(parts[1])};
}

StoreError Store::unprepared() {
  // The store's statements are its own and sound: one that does not
  // prepare names what the file's schema no longer holds (a table's or a
  // column's name damaged), unless memory ran out.
  const int rc = sqlite3_errcode(conn_->db.get());
  return (rc & 0xff) == SQLITE_ERROR ? StoreError::kCorrupt : failure(rc);
}

// exec_sql runs one statement text on a connection whose store mutex the
// caller holds.
static StoreResult<void> exec_sql(sqlite3* db, const char* sql) {
  if (db == nullptr) return Err(StoreError::kDatabase);
  if (const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) return Err(failure(rc));
  return Ok();
}

StoreResult<std::optional<SecretBuffer>> Store::kv_get(std::string_view ns, ByteView key) {
  const Index key_index = kv_key_index(ns, key);
  Bytes nonce, payload;
  {
    conc::MutexLock lock(mu_);
    begin_read();
    StmtScope s(conn_->cache.get(conn_->db.get(), kSqlKvGet));
    if (s.get() == nullptr) return Err(unprepared());
    if (!bind_blob(s.get(), 1, key_index)) return Err(StoreError::kDatabase);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return std::optional<SecretBuffer>();
    if (rc != SQLITE_ROW) {
      if (read_failure(rc) == StoreError::kCorrupt) note_damage();
      return Err(read_failure(rc));
    }
    // Every column is written as a blob; another type is the row's damage.
    ByteView n, p;
    if (!column_blob(s.get(), 0, n) || !column_blob(s.get(), 1, p)) {
      const bool blobs = sqlite3_column_type(s.get(), 0) == SQLITE_BLOB && sqlite3_column_type(s.get(), 1) == SQLITE_BLOB;
      if (blobs) return Err(StoreError::kDatabase);
      note_damage();
      return Err(StoreError::kCorrupt);
    }
    nonce.assign(n.begin(), n.end());
    payload.assign(p.begin(), p.end());
  }
  auto e = open_kv_row(key_index, nonce, payload);
  if (!e || !equal_bytes(e->key, key)) {
    note_damage();
    return Err(StoreError::kCorrupt);
  }
  return std::optional<SecretBuffer>(std::move(e->value));
}

StoreResult<Store::ChangeMark> Store::change_mark() {
  conc::MutexLock lock(mu_);
  begin_read();
  sqlite3* db = conn_->db.get();
  StmtScope s(conn_->cache.get(db, kSqlDataVersion));
  if (s.get() == nullptr) return Err(StoreError::kDatabase);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return Err(StoreError::kDatabase);
  ChangeMark mark;
  mark.others = sqlite3_column_int64(s.get(), 0);
  mark.own = sqlite3_total_changes64(db);
  return mark;
}

Store::ReadSpan Store::hold_reads() {
  conc::MutexLock lock(mu_);
  const std::thread::id me = std::this_thread::get_id();
  if (span_depth_ > 0 && span_owner_ != me) return ReadSpan(nullptr);
  if (span_depth_++ == 0) {
    span_owner_ = me;
    wait_hooks::add(&Store::let_go_reads, this);
  }
  return ReadSpan(this);
}

Store::ReadSpan::~ReadSpan() {
  if (store_ != nullptr) store_->release_span();
}

void Store::release_span() {
  conc::MutexLock lock(mu_);
  if (span_depth_ == 0 || --span_depth_ > 0) return;
  end_read_transaction();
  span_owner_ = std::thread::id();
  wait_hooks::remove(&Store::let_go_reads, this);
}

void Store::let_go_reads(void* store) {
  auto* self = static_cast<Store*>(store);
  conc::MutexLock lock(self->mu_);
  self->end_read_transaction();
}

void Store::begin_read() {
  if (span_depth_ == 0 || span_owner_ != std::this_thread::get_id()) {
    end_read_transaction();
    return;
  }
  sqlite3* db = conn_->db.get();
  // A failed statement may have ended the transaction under the span.
  if (span_open_ && sqlite3_get_autocommit(db) == 0) return;
  // Should it not open, each read goes on by itself, as without a span.
  span_open_ = exec_sql(db, "BEGIN DEFERRED").has_value();
}

void Store::end_read_transaction() {
  if (!span_open_) return;
  span_open_ = false;
  sqlite3* db = conn_->db.get();
  if (db == nullptr || sqlite3_get_autocommit(db) != 0) return;
  // The span only reads, so its end writes nothing.
  if (!exec_sql(db, "COMMIT")) (void)exec_sql(db, "ROLLBACK");
}

StoreResult<bool> Store::has_op(uint64_t wall_ms, uint32_t counter, const Id16& device) {
  const Index id_index = op_id_index(make_op_id(wall_ms, counter, device));
  conc::MutexLock lock(mu_);
  begin_read();
  StmtScope s(conn_->cache.get(conn_->db.get(), kSqlOpExists));
  if (s.get() == nullptr) return Err(unprepared());
  if (!bind_blob(s.get(), 1, id_index)) return Err(StoreError::kDatabase);
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(read_failure(rc));
}

StoreResult<void> Store::kv_put(std::string_view ns, ByteView key, ByteView value) {
  KvRow row = ORV_TRY(seal_kv_row(ns, key, value));
  conc::MutexLock lock(mu_);
  end_read_transaction();
  StmtScope s(conn_->cache.get(conn_->db.get(), kSqlKvPut));
  if (s.get() == nullptr) return Err(unprepared());
  if (!bind_blob(s.get(), 1, row.key_index) || !bind_blob(s.get(), 2, row.ns_index) ||
      !bind_blob(s.get(), 3, row.nonce) || !bind_blob(s.get(), 4, row.payload)) {
    return Err(StoreError::kDatabase);
  }
  if (const int rc = sqlite3_step(s.get()); rc != SQLITE_DONE) return Err(failure(rc));
  return Ok();
}

StoreResult<bool> Store::kv_delete(std::string_view ns, ByteView key) {
  conc::MutexLock lock(mu_);
  end_read_transaction();
  const Index key_index = kv_key_index(ns, key);
  StmtScope s(conn_->cache.get(conn_->db.get(), kSqlKvDelete));
  if (s.get() == nullptr) return Err(unprepared());
  if (!bind_blob(s.get(), 1, key_index)) return Err(StoreError::kDatabase);
  if (const int rc = sqlite3_step(s.get()); rc != SQLITE_DONE) return Err(failure(rc));
  return sqlite3_changes(conn_->db.get()) > 0;
}

StoreResult<bool> Store::kv_drop_damaged(std::string_view ns, const Index& key_index) {
  const Index ns_index = blind_index("kv-ns", as_bytes(ns));
  conc::MutexLock lock(mu_);
  end_read_transaction();
  sqlite3* db = conn_->db.get();
  // One hold of the lock for the look and the delete, so no write lands
  // between them.
  {
    StmtScope s(conn_->cache.get(db, kSqlKvGetWithNs));
    if (s.get() == nullptr) return Err(unprepared());
    if (!bind_blob(s.get(), 1, key_index)) return Err(StoreError::kDatabase);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) return Err(read_failure(rc));
    ByteView row_ns, n, p;
    const bool ns_blob = column_blob(s.get(), 0, row_ns);
    if (!ns_blob || !equal_bytes(row_ns, ns_index)) return false;
    if (column_blob(s.get(), 1, n) && column_blob(s.get(), 2, p)) {
      auto e = open_kv_row(key_index, n, p);
      if (e && equal_bytes(kv_key_index(ns, e->key), key_index)) return false;
    }
  }
  StmtScope s(conn_->cache.get(db, kSqlKvDeleteInNs));
  if (s.get() == nullptr) return Err(unprepared());
  if (!bind_blob(s.get(), 1, key_index) || !bind_blob(s.get(), 2, ns_index)) return Err(StoreError::kDatabase);
  if (const int rc = sqlite3_step(s.get()); rc != SQLITE_DONE) return Err(failure(rc));
  return sqlite3_changes(db) > 0;
}

StoreResult<std::vector<KvEntry>> Store::kv_list_dropping_damaged(std::string_view ns,
                                                                 std::optional<LostKind> lost) {
  std::vector<Index> damaged_rows;
  size_t damaged = 0;
  auto listed = kv_list(ns, &damaged, &damaged_rows);
  if (!listed) return listed;
  if (damaged != 0 && lost) note_lost(*lost);
  for (const Index& row : damaged_rows) (void)kv_drop_damaged(ns, row);
  return listed;
}

StoreResult<std::vector<KvEntry>> Store::kv_list(std::string_view ns, size_t* damaged,
                                                 std::vector<Index>* damaged_rows) {
  const Index ns_index = blind_index("kv-ns", as_bytes(ns));
  // Entries wipe themselves, also those dropped on a failure.
  std::vector<KvEntry> out;
  std::vector<KvEntry> again;
  auto visitor = [this, ns](std::vector<KvEntry>& list) -> RowVisitor {
    return [this, ns, &list](ByteView idx, ByteView plain) -> StoreResult<bool> {
      KvEntry e = ORV_TRY(split_kv_plaintext(plain));
      // The stored key must hash back to the row's index under this
      // namespace: a row moved in from another namespace or key opens but
      // lies.
      if (!equal_bytes(kv_key_index(ns, e.key), idx)) return Err(StoreError::kCorrupt);
      list.push_back(std::move(e));
      return true;
    };
  };
  const RowVisitor first = visitor(out);
  const RowVisitor second = visitor(again);
  conc::MutexLock lock(mu_);
  begin_read();
  Distinct seen;
  ScanCount by_ns;
  {
    StmtScope s(conn_->cache.get(conn_->db.get(), kSqlKvList));
    if (s.get() == nullptr) return Err(unprepared());
    if (!bind_blob(s.get(), 1, ns_index)) return Err(StoreError::kDatabase);
    by_ns = ORV_TRY(scan_rows(s.get(), "kv", first, seen, nullptr));
  }
  uint64_t indexed = 0;
  if (by_ns.sound()) {
    StmtScope s(conn_->cache.get(conn_->db.get(), kSqlKvListCount));
    if (s.get() == nullptr) return Err(unprepared());
    if (!bind_blob(s.get(), 1, ns_index)) return Err(StoreError::kDatabase);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
      indexed = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
    } else if (read_failure(rc) == StoreError::kCorrupt) {
      by_ns.cut_short = true;
    } else {
      return Err(StoreError::kDatabase);
    }
  }
  auto name_rows = [damaged_rows](std::vector<Index> rows) {
    if (damaged_rows == nullptr) return;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    *damaged_rows = std::move(rows);
  };
  if (by_ns.sound() && indexed <= by_ns.read + by_ns.damaged) {
    if (by_ns.damaged != 0) note_damage(by_ns.damaged);
    if (damaged != nullptr) *damaged = by_ns.damaged;
    name_rows(std::move(by_ns.damaged_rows));
    return out;
  }
  // Damage ended the read, made it meet a row twice or miss rows the index
  // names: rows of the namespace may be out of the index's reach, so read
  // it again over the whole table.
  Distinct seen_again;
  const ScanCount by_key =
      ORV_TRY(scan_whole_table({kSqlKvListByKeyUp, kSqlKvListByKeyDown}, "kv", ns_index, second, seen_again));
  const bool take_second = by_key.read > by_ns.read;
  const ScanCount& kept = take_second ? by_key : by_ns;
  if (take_second) out.swap(again);
  const uint64_t missing = indexed > kept.read ? indexed - kept.read : 0;
  const size_t lost = std::max<size_t>({kept.damaged + kept.repeated, static_cast<size_t>(missing), size_t{1}});
  note_damage(lost);
  if (damaged != nullptr) *damaged = lost;
  // A row either read met as damaged is named: each is checked again when
  // it is dropped.
  std::vector<Index> rows = by_ns.damaged_rows;
  rows.insert(rows.end(), by_key.damaged_rows.begin(), by_key.damaged_rows.end());
  name_rows(std::move(rows));
  return out;
}

StoreResult<bool> Store::append_encoded_op(const EncodedOp& op) {
  if (op.call_signal) return false;
  std::vector<OpRow> rows;
  rows.push_back(ORV_TRY(seal_op_row(op)));
  std::vector<bool> stored(1, false);
  conc::MutexLock lock(mu_);
  ORV_TRY(write_rows(rows, stored, {}, {}, {}));
  return stored[0];
}

StoreResult<void> Store::write_rows(const std::vector<OpRow>& op_rows, std::vector<bool>& stored,
                                    const std::vector<KvRow>& kv_rows, const std::vector<Index>& deleted,
                                    const std::vector<OpRowName>& ops_deleted) {
  end_read_transaction();
  sqlite3* db = conn_->db.get();
  ORV_TRY(exec_sql(db, "BEGIN DEFERRED"));
  if (auto done = write_rows_body(op_rows, stored, kv_rows, deleted, ops_deleted); !done) {
    // A failed COMMIT can leave the transaction open (SQLITE_BUSY); an
    // aborted statement may already have ended it.
    if (sqlite3_get_autocommit(db) == 0) (void)exec_sql(db, "ROLLBACK");
    std::fill(stored.begin(), stored.end(), false);
    return Err(done.error());
  }
  return Ok();
}

StoreResult<void> Store::write_rows_body(const std::vector<OpRow>& op_rows, std::vector<bool>& stored,
                                         const std::vector<KvRow>& kv_rows, const std::vector<Index>& deleted,
                                         const std::vector<OpRowName>& ops_deleted) {
  sqlite3* db = conn_->db.get();
  std::vector<std::pair<Index, int64_t>> added;
  auto count_in = [&added](const Index& room_index, int64_t change) {
    auto it = std::find_if(added.begin(), added.end(), [&](const auto& a) { return a.first == room_index; });
    if (it == added.end()) {
      added.emplace_back(room_index, change);
    } else {
      it->second += change;
    }
  };
  for (size_t i = 0; i < op_rows.size(); ++i) {
    const OpRow& row = op_rows[i];
    StmtScope s(conn_->cache.get(db, kSqlOpInsert));
    if (s.get() == nullptr) return Err(unprepared());
    if (!bind_blob(s.get(), 1, row.id_index) || !bind_blob(s.get(), 2, row.room_index) ||
        !bind_blob(s.get(), 3, row.nonce) || !bind_blob(s.get(), 4, row.payload)) {
      return Err(StoreError::kDatabase);
    }
    if (const int rc = sqlite3_step(s.get()); rc != SQLITE_DONE) return Err(failure(rc));
    stored[i] = sqlite3_changes(db) == 1;
    if (stored[i]) count_in(row.room_index, 1);
  }
  for (const KvRow& row : kv_rows) {
    StmtScope s(conn_->cache.get(db, kSqlKvPut));
    if (s.get() == nullptr) return Err(unprepared());
    if (!bind_blob(s.get(), 1, row.key_index) || !bind_blob(s.get(), 2, row.ns_index) ||
        !bind_blob(s.get(), 3, row.nonce) || !bind_blob(s.get(), 4, row.payload)) {
      return Err(StoreError::kDatabase);
    }
    if (const int rc = sqlite3_step(s.get()); rc != SQLITE_DONE) return Err(failure(rc));
  }
  for (const Index& key_index : deleted) {
    StmtScope s(conn_->cache.get(db, kSqlKvDelete));
    if (s.get() == nullptr) return Err(unprepared());
    if (!bind_blob(s.get(), 1, key_index)) return Err(StoreError::kDatabase);
    if (const int rc = sqlite3_step(s.get()); rc != SQLITE_DONE) return Err(failure(rc));
  }
  for (const OpRowName& row : ops_deleted) {
    StmtScope s(conn_->cache.get(db, kSqlOpDelete));
    if (s.get() == nullptr) return Err(unprepared());
    if (!bind_blob(s.get(), 1, row.id_index) || !bind_blob(s.get(), 2, row.room_index)) {
      return Err(StoreError::kDatabase);
    }
    if (const int rc = sqlite3_step(s.get()); rc != SQLITE_DONE) return Err(failure(rc));
    if (sqlite3_changes(db) == 1) count_in(row.room_index, -1);
  }
  ORV_TRY(add_to_room_counts(added));
  return exec_sql(db, "COMMIT");
}

Index Store::count_tag(ByteView room_index, uint64_t n) const {
  std::array<uint8_t, sizeof(Index) + 8> input{};
  if (room_index.size() == sizeof(Index)) std::memcpy(input.data(), room_index.data(), sizeof(Index));
  put_le64_at(input.data() + sizeof(Index), n);
  return blind_index("ops-count", input);
}

StoreResult<Store::RoomCount> Store::room_count(const Index& room_index) {
  StmtScope s(conn_->cache.get(conn_->db.get(), kSqlCountGet));
  if (s.get() == nullptr) {
    // A counts table the schema's damage hides says nothing: the rooms
    // still read, as if their counts were damaged.
    if (const StoreError e = unprepared(); e != StoreError::kCorrupt) return Err(e);
    return RoomCount{RoomCount::State::kUnknown, 0};
  }
  if (!bind_blob(s.get(), 1, room_index)) return Err(StoreError::kDatabase);
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_DONE) return RoomCount{};
  if (rc != SQLITE_ROW) {
    if (read_failure(rc) == StoreError::kCorrupt) return RoomCount{RoomCount::State::kUnknown, 0};
    return Err(StoreError::kDatabase);
  }
  ByteView tag;
  if (sqlite3_column_type(s.get(), 0) != SQLITE_INTEGER || !column_blob(s.get(), 1, tag)) {
    return RoomCount{RoomCount::State::kUnknown, 0};
  }
  const auto n = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
  if (!equal_bytes(tag, count_tag(room_index, n))) return RoomCount{RoomCount::State::kUnknown, 0};
  return RoomCount{RoomCount::State::kKnown, n};
}

StoreResult<void> Store::add_to_room_counts(const std::vector<std::pair<Index, int64_t>>& added) {
  for (const auto& [room_index, change] : added) {
    if (change == 0) continue;
    const RoomCount had = ORV_TRY(room_count(room_index));
    if (had.state == RoomCount::State::kUnknown) continue;
    const uint64_t less = change < 0 ? static_cast<uint64_t>(-change) : 0;
    const uint64_t n = change >= 0 ? had.n + static_cast<uint64_t>(change) : (had.n > less ? had.n - less : 0);
    const Index tag = count_tag(room_index, n);
    StmtScope s(conn_->cache.get(conn_->db.get(), kSqlCountPut));
    if (s.get() == nullptr) return Err(unprepared());
    if (!bind_blob(s.get(), 1, room_index) ||
        sqlite3_bind_int64(s.get(), 2, static_cast<sqlite3_int64>(n)) != SQLITE_OK || !bind_blob(s.get(), 3, tag)) {
      return Err(StoreError::kDatabase);
    }
    // A count that cannot be written where the file is damaged stays behind;
    // the rows themselves are what must land.
    if (const int rc = sqlite3_step(s.get()); rc != SQLITE_DONE && failure(rc) != StoreError::kCorrupt) {
      return Err(StoreError::kDatabase);
    }
  }
  return Ok();
}

void Store::count_existing_rows() {
  sqlite3* db = conn_->db.get();
  std::vector<std::pair<Index, int64_t>> counts;
  {
    StmtScope s(conn_->cache.get(db, kSqlCountExisting));
    if (s.get() == nullptr) return;
    for (;;) {
      const int rc = sqlite3_step(s.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return;
      ByteView room_index;
      if (!column_blob(s.get(), 0, room_index) || room_index.size() != sizeof(Index)) continue;
      Index idx;
      std::memcpy(idx.data(), room_index.data(), idx.size());
      counts.emplace_back(idx, sqlite3_column_int64(s.get(), 1));
    }
  }
  if (counts.empty() || !exec_sql(db, "BEGIN DEFERRED")) return;
  if (!add_to_room_counts(counts) || !exec_sql(db, "COMMIT")) {
    if (sqlite3_get_autocommit(db) == 0) (void)exec_sql(db, "ROLLBACK");
  }
}

bool Store::Distinct::first_time(ByteView idx) {
  Index id{};
  if (idx.size() != id.size()) return true;  // such a row is counted damaged before it is opened
  std::memcpy(id.data(), idx.data(), id.size());
  if (in_order_) {
    if (ordered_.empty() || ordered_.back() < id) {
      ordered_.push_back(id);
      return true;
    }
    unordered();
  }
  return all_.insert(id).second;
}

void Store::Distinct::unordered() {
  if (!in_order_) return;
  in_order_ = false;
  all_.insert(ordered_.begin(), ordered_.end());
  ordered_ = {};
}

StoreResult<Store::ScanCount> Store::scan_rows(sqlite3_stmt* s, std::string_view label, const RowVisitor& visit,
                                               Distinct& seen, Bytes* last_id) {
  // Every row is opened into one buffer, grown as needed (a SecretBuffer
  // wipes what it drops) and wiped when the scan ends however it ends; each
  // row's associated data is written into one fixed array. A row costs its
  // step and its open, nothing on the heap but its index's place in seen.
  SecretBuffer plain;
  constexpr size_t kLongestLabel = 3;  // "ops"; "kv" is shorter
  if (label.size() > kLongestLabel) return Err(StoreError::kDatabase);
  constexpr size_t kAadSize = 8 + kLongestLabel + 8 + sizeof(Index);
  std::array<uint8_t, kAadSize> aad_buf{};
  put_le64_at(aad_buf.data(), label.size());
  std::memcpy(aad_buf.data() + 8, label.data(), label.size());
  put_le64_at(aad_buf.data() + 8 + label.size(), sizeof(Index));
  const size_t index_at = 16 + label.size();
  uint8_t* const aad_index = aad_buf.data() + index_at;
  const size_t aad_size = index_at + sizeof(Index);
  const ByteView aad(aad_buf.data(), aad_size);
  ScanCount count;
  // name keeps the index of a damaged row that has one of the right size.
  auto name = [&count](ByteView idx) {
    if (idx.size() != sizeof(Index)) return;
    Index id{};
    std::memcpy(id.data(), idx.data(), id.size());
    count.damaged_rows.push_back(id);
  };
  // hand_over gives an opened row to visit and counts what it answers.
  auto hand_over = [&](ByteView idx, ByteView text) -> StoreResult<void> {
    auto visited = visit(idx, text);
    if (!visited) {
      if (visited.error() != StoreError::kCorrupt) return Err(visited.error());
      ++count.damaged;
      name(idx);
      return Ok();
    }
    ++(*visited ? count.read : count.misplaced);
    return Ok();
  };

  // Rows of a short text wait, up to kOpenManyLanes of them, and are
  // opened together where the processor shares their rounds: the step
  // gives a row's columns only until the next step, so the waiting rows'
  // index, nonce and sealed text are copied aside (none of it secret). The
  // rows are handed to visit in the order stepped, and everything that is
  // counted waits for the rows before it, so the outcome is that of
  // opening each row as it is stepped.
  constexpr size_t kLanes = crypto::kOpenManyLanes;
  constexpr size_t kSealedMax = crypto::kOpenManyShortMax + crypto::kAeadTagSize;
  struct Waiting {
    Index idx;
    crypto::XNonce nonce;
    size_t sealed = 0;
  };
  const bool gather = crypto::opens_in_lanes();
  std::array<Waiting, kLanes> waiting;
  std::array<std::array<uint8_t, kAadSize>, kLanes> aads;
  Bytes sealed_texts;
  SecretBuffer texts;
  size_t held = 0;
  auto open_waiting = [&]() -> StoreResult<void> {
    if (held == 0) return Ok();
    std::array<crypto::OpenJob, kLanes> jobs;
    std::array<std::optional<size_t>, kLanes> opened;
    for (size_t i = 0; i < held; ++i) {
      aads[i] = aad_buf;
      std::memcpy(aads[i].data() + index_at, waiting[i].idx.data(), sizeof(Index));
      jobs[i] = crypto::OpenJob{&waiting[i].nonce, ByteView(aads[i].data(), aad_size),
                                ByteView(sealed_texts.data() + i * kSealedMax, waiting[i].sealed),
                                texts.span().subspan(i * crypto::kOpenManyShortMax, crypto::kOpenManyShortMax)};
    }
    const size_t n = held;
    held = 0;
    crypto::xchacha20poly1305_open_many(row_key_, std::span(jobs.data(), n), std::span(opened.data(), n));
    for (size_t i = 0; i < n; ++i) {
      const ByteView idx(waiting[i].idx.data(), sizeof(Index));
      if (!opened[i]) {
        ++count.damaged;
        name(idx);
        continue;
      }
      ORV_TRY(hand_over(idx, ByteView(texts.data() + i * crypto::kOpenManyShortMax, *opened[i])));
    }
    return Ok();
  };

  // A damaged row is stepped over: the statement goes on to the next row.
  // A step that finds the file's pages damaged ends the pass, cut short;
  // any other failed step fails it.
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
      ORV_TRY(open_waiting());
      return count;
    }
    if (rc != SQLITE_ROW) {
      ORV_TRY(open_waiting());
      if (read_failure(rc) != StoreError::kCorrupt) return Err(StoreError::kDatabase);
      count.cut_short = true;
      return count;
    }
    // Every column is written as a blob; another type is the row's damage.
    // Each column's value is fetched once (blob_value); the types are asked
    // of it, and the columns are then read as the blobs they were found to be.
    sqlite3_value* const id_col = sqlite3_column_value(s, 0);
    sqlite3_value* const nonce_col = sqlite3_column_value(s, 1);
    sqlite3_value* const payload_col = sqlite3_column_value(s, 2);
    const bool id_is_blob = sqlite3_value_type(id_col) == SQLITE_BLOB;
    if (last_id != nullptr && id_is_blob) {
      ByteView id;
      if (blob_value(id_col, id)) last_id->assign(id.begin(), id.end());
    }
    if (!id_is_blob || sqlite3_value_type(nonce_col) != SQLITE_BLOB ||
        sqlite3_value_type(payload_col) != SQLITE_BLOB) {
      ORV_TRY(open_waiting());
      ++count.damaged;
      ByteView id;
      if (id_is_blob && blob_value(id_col, id)) name(id);
      continue;
    }
    ByteView idx, n, p;
    if (!blob_value(id_col, idx) || !blob_value(nonce_col, n) || !blob_value(payload_col, p)) {
      return Err(StoreError::kDatabase);
    }
    if (n.size() != 24 || idx.size() != sizeof(Index) || p.size() < crypto::kAeadTagSize) {
      ORV_TRY(open_waiting());
      ++count.damaged;
      name(idx);
      continue;
    }
    // A row met again is the same row reached through a damaged page, which
    // stands where another page of rows should be.
    if (!seen.first_time(idx)) {
      ++count.repeated;
      continue;
    }
    const size_t want = p.size() - crypto::kAeadTagSize;
    if (gather && want > 0 && p.size() <= kSealedMax) {
      if (sealed_texts.empty()) {
        sealed_texts.resize(kLanes * kSealedMax);
        texts = SecretBuffer(kLanes * crypto::kOpenManyShortMax);
      }
      Waiting& w = waiting[held];
      std::memcpy(w.idx.data(), idx.data(), sizeof(Index));
      std::memcpy(w.nonce.data(), n.data(), w.nonce.size());
      std::memcpy(sealed_texts.data() + held * kSealedMax, p.data(), p.size());
      w.sealed = p.size();
      if (++held == kLanes) ORV_TRY(open_waiting());
      continue;
    }
    ORV_TRY(open_waiting());
    crypto::XNonce nonce;
    std::memcpy(nonce.data(), n.data(), nonce.size());
    std::memcpy(aad_index, idx.data(), idx.size());
    if (plain.size() < want) plain = SecretBuffer(std::max(want, 2 * plain.size()));
    auto opened = crypto::xchacha20poly1305_open_to(row_key_, nonce, aad, p, plain.span());
    if (!opened) {
      ++count.damaged;
      name(idx);
      continue;
    }
    ORV_TRY(hand_over(idx, ByteView(plain.data(), *opened)));
  }
}

StoreResult<Store::ScanCount> Store::scan_whole_table(const WholeTable& sql, std::string_view label,
                                                      const Index& index, const RowVisitor& visit, Distinct& seen) {
  sqlite3* db = conn_->db.get();
  static const uint8_t kNone = 0;
  ScanCount up;
  Bytes last_id;
  {
    StmtScope s(conn_->cache.get(db, sql.up));
    if (s.get() == nullptr) return Err(unprepared());
    if (!bind_blob(s.get(), 1, index) ||
        sqlite3_bind_blob(s.get(), 2, &kNone, 0, SQLITE_STATIC) != SQLITE_OK) {
      return Err(StoreError::kDatabase);
    }
    up = ORV_TRY(scan_rows(s.get(), label, visit, seen, &last_id));
  }
  if (!up.cut_short) return up;
  // Damage ended the forward pass; the rows after it are reached from the
  // other end, down to the last row the forward pass stepped onto.
  StmtScope s(conn_->cache.get(db, sql.down));
  if (s.get() == nullptr) return Err(unprepared());
  if (!bind_blob(s.get(), 1, index)) return Err(StoreError::kDatabase);
  const bool bound = last_id.empty() ? sqlite3_bind_blob(s.get(), 2, &kNone, 0, SQLITE_STATIC) == SQLITE_OK
                                     : bind_blob(s.get(), 2, last_id);
  if (!bound) return Err(StoreError::kDatabase);
  seen.unordered();
  const ScanCount down = ORV_TRY(scan_rows(s.get(), label, visit, seen, nullptr));
  up.read += down.read;
  up.damaged += down.damaged;
  up.repeated += down.repeated;
  up.misplaced += down.misplaced;
  up.cut_short = true;  // the rows between where the two passes stopped are out of reach
  return up;
}

StoreResult<Store::RoomRead> Store::read_room(const Id16& room, const RowVisitor& first, const RowVisitor& second) {
  const Index room_index = blind_index("ops-room", room);
  // One hold of the lock for the count and every pass, so no write lands
  // between them.
  conc::MutexLock lock(mu_);
  begin_read();
  sqlite3* db = conn_->db.get();
  const RoomCount count = ORV_TRY(room_count(room_index));
  const bool known = count.state == RoomCount::State::kKnown;
  // The count is bound to its room by its tag, so it is what this store
  // wrote; the cap keeps a wrong one from asking for much.
  constexpr uint64_t kMostReserved = 1 << 20;
  Distinct seen;
  if (known) seen.reserve(static_cast<size_t>(std::min(count.n, kMostReserved)));
  ScanCount by_room;
  {
    StmtScope s(conn_->cache.get(db, kSqlOpsForRoom));
    if (s.get() == nullptr) return Err(unprepared());
    if (!bind_blob(s.get(), 1, room_index)) return Err(StoreError::kDatabase);
    by_room = ORV_TRY(scan_rows(s.get(), "ops", first, seen, nullptr));
  }
  const size_t met = by_room.read + by_room.damaged;
  // The healthy read: the pass ran to its end, met no row twice and met
  // every row counted. No count (a room never written here) claims nothing
  // while the pass met no row either.
  if (by_room.sound() && ((known && met >= count.n) || (count.state == RoomCount::State::kAbsent && met == 0))) {
    return RoomRead{false, by_room.damaged};
  }

  // The read is, or may be, short: read the room again over the whole table.
  Distinct seen_again;
  if (known) seen_again.reserve(static_cast<size_t>(std::min(count.n, kMostReserved)));
  const ScanCount by_id =
      ORV_TRY(scan_whole_table({kSqlOpsForRoomByIdUp, kSqlOpsForRoomByIdDown}, "ops", room_index, second, seen_again));
  const bool take_second = by_id.read > by_room.read || (by_id.read == by_room.read && !by_room.sound());
  const ScanCount& kept = take_second ? by_id : by_room;
  size_t unreadable = kept.damaged;
  if (known) {
    const uint64_t missing = count.n > kept.read ? count.n - kept.read : 0;
    unreadable = std::max<size_t>(unreadable, static_cast<size_t>(missing));
  } else if (!kept.sound() || (!by_room.sound() && !by_id.sound())) {
    // Damage hid rows and nothing says how many: at least one.
    unreadable = std::max<size_t>(unreadable, 1);
  }
  return RoomRead{take_second, unreadable};
}

StoreResult<size_t> Store::scan_all_ops(const RowVisitor& visit) {
  conc::MutexLock lock(mu_);
  begin_read();
  Distinct seen;
  StmtScope s(conn_->cache.get(conn_->db.get(), kSqlOpsAll));
  if (s.get() == nullptr) return Err(unprepared());
  const ScanCount all = ORV_TRY(scan_rows(s.get(), "ops", visit, seen, nullptr));
  return all.damaged + all.repeated + (all.cut_short ? 1 : 0);
}

void WriteBatch::take_from(WriteBatch& other) {
  for (EncodedOp& op : other.ops_) ops_.push_back(std::move(op));
  for (Put& put : other.puts_) puts_.push_back(std::move(put));
  for (Delete& d : other.deletes_) deletes_.push_back(std::move(d));
  op_deletes_.insert(op_deletes_.end(), other.op_deletes_.begin(), other.op_deletes_.end());
  other = WriteBatch();
}

StoreResult<std::vector<bool>> Store::commit_batch(const WriteBatch& batch) {
  // Seal everything before the lock; a failure here has touched nothing.
  std::vector<OpRow> op_rows;
  std::vector<size_t> op_slot(batch.ops().size(), SIZE_MAX);
  op_rows.reserve(batch.ops().size());
  for (size_t i = 0; i < batch.ops().size(); ++i) {
    const EncodedOp& op = batch.ops()[i];
    if (op.call_signal) continue;
    op_slot[i] = op_rows.size();
    op_rows.push_back(ORV_TRY(seal_op_row(op)));
  }
  std::vector<KvRow> kv_rows;
  kv_rows.reserve(batch.puts().size());
  for (const WriteBatch::Put& put : batch.puts()) kv_rows.push_back(ORV_TRY(seal_kv_row(put.ns, put.key, put.value)));
  std::vector<Index> deleted;
  deleted.reserve(batch.deletes().size());
  for (const WriteBatch::Delete& d : batch.deletes()) deleted.push_back(kv_key_index(d.ns, d.key));
  std::vector<OpRowName> ops_deleted;
  ops_deleted.reserve(batch.op_deletes().size());
  for (const WriteBatch::OpDelete& d : batch.op_deletes()) {
    ops_deleted.push_back(OpRowName{op_id_index(d.id), blind_index("ops-room", d.room)});
  }

  std::vector<bool> stored(op_rows.size(), false);
  {
    conc::MutexLock lock(mu_);
    ORV_TRY(write_rows(op_rows, stored, kv_rows, deleted, ops_deleted));
  }
  std::vector<bool> flags(batch.ops().size(), false);
  for (size_t i = 0; i < flags.size(); ++i) {
    if (op_slot[i] != SIZE_MAX) flags[i] = stored[op_slot[i]];
  }
  return flags;
}

StoreResult<std::optional<SecretBuffer>> Store::read_app_state(std::string_view key) {
  if (key.size() > kAppStateMaxKey) return Err(StoreError::kKeyTooLong);
  return kv_get(kAppStateNamespace, as_bytes(key));
}

StoreResult<void> Store::write_app_state(std::string_view key, ByteView value) {
  if (key.size() > kAppStateMaxKey) return Err(StoreError::kKeyTooLong);
  if (value.size() > kAppStateMaxValue) return Err(StoreError::kValueTooLong);
  return kv_put(kAppStateNamespace, as_bytes(key), value);
}

StoreResult<bool> Store::remove_app_state(std::string_view key) {
  if (key.size() > kAppStateMaxKey) return Err(StoreError::kKeyTooLong);
  return kv_delete(kAppStateNamespace, as_bytes(key));
}

}  // namespace orv::storage
