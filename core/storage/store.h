// Store: one identity's encrypted SQLite database ("identity-{N}.db") of
// key-value entries under namespaces and room operations under rooms.
//
// Nothing readable lies in the file. Every row's content is sealed with
// XChaCha20-Poly1305 under the row key, with the pair (label, row primary
// key) as associated data, so a row's nonce and payload moved under another
// index, or into the other table, do not open. Every searched column is a
// blind index: BLAKE3 keyed by the blind-index key over the pair (label,
// name). Both keys derive from the identity's storage key, which the store
// does not keep.
//
//   kv  (key_index = bi("kv", pair(ns, key)), ns_index = bi("kv-ns", ns),
//        nonce [24], payload = seal(pair(key, value)))
//   ops (id_index = bi("ops", op id [28]), room_index = bi("ops-room", room),
//        nonce [24], payload = seal(0x01 | op body))
//   room_counts (room_index, n = the room's stored ops rows,
//        tag = bi("ops-count", room_index | u64le(n)))
// pair(a, b) = u64le(|a|) | a | u64le(|b|) | b; op id = u64le(wall_ms) |
// u32le(counter) | device [16]. A room's count says no more than its rows
// in ops already show to anyone holding the file; it is kept so that rows
// lost to a damaged page are known to be lost (ops_for_room).
//
// Thread contract: a Store is safe for concurrent use from any thread. It
// owns one connection, guarded by its mutex for one statement, one row loop
// or one whole batch transaction; rows are sealed and indexes computed before
// the mutex is taken. Operations are synchronous.
#pragma once

#include <array>
#include <atomic>
#include <algorithm>
#include <concepts>
#include <functional>
#include <cstdint>
#include <memory>
#include <utility>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"
#include "core/crypto/aead.h"
#include "core/records/compact.h"
#include "core/records/engine_error.h"
#include "core/records/versioned.h"
#include "core/fs/fs.h"
#include "core/storage/file_names.h"
#include "core/storage/sealed_file.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orv::storage {

// StoreError is the store's one-byte error kind.
enum class StoreError : uint8_t {
  kDatabase = 0,      // open, statement or transaction failed; a column was not a blob; sealing failed
  kCorrupt = 1,       // a stored row does not open or does not hold what its indexes promise, or
                      // SQLite found the file's pages damaged (SQLITE_CORRUPT, SQLITE_NOTADB), or
                      // a read met what the file holds in a form no sound statement can use
                      // (a schema or a record it cannot read)
  kRandomFailed = 2,  // no nonce from the system random source
  kKeyTooLong = 3,    // an "app-state" key over 128 bytes
  kValueTooLong = 4,  // an "app-state" value over 65,536 bytes
};
const char* store_error_name(StoreError e);

template <typename T>
using StoreResult = Result<T, StoreError>;

// store_engine_error: Corrupt is StoreDamaged at the engine boundary (the
// file on this device is damaged: free disk space will not mend it); every
// other store error is Storage.
records::EngineError store_engine_error(StoreError e);
// app_state_engine_error: the page's own entries name the field at fault.
records::EngineError app_state_engine_error(StoreError e);

using Index = std::array<uint8_t, 32>;
using Id16 = std::array<uint8_t, 16>;
using OpId = std::array<uint8_t, 28>;

inline constexpr std::string_view kAppStateNamespace = "app-state";
inline constexpr size_t kAppStateMaxKey = 128;
inline constexpr size_t kAppStateMaxValue = 65536;

// The exact schema, run on every open (it changes nothing once the tables exist).
extern const std::string_view kStoreSchema;

// StorableRoomOp is what the store needs of a room operation: its stamp and
// room, whether it is a call signal (never stored), and its compact codec.
template <typename Op>
concept StorableRoomOp = requires(const Op& op, records::CompactWriter& w, records::CompactReader& r) {
  { op.stamp.wall_ms } -> std::convertible_to<uint64_t>;
  { op.stamp.counter } -> std::convertible_to<uint32_t>;
  { op.stamp.device } -> std::convertible_to<Id16>;
  { op.room } -> std::convertible_to<Id16>;
  { op.is_call_signal() } -> std::convertible_to<bool>;
  op.encode(w);
  { Op::decode(r) } -> std::same_as<records::CompactResult<Op>>;
};

// encode_pair is the pair encoding of a and b.
Bytes encode_pair(ByteView a, ByteView b);
// make_op_id is the 28-byte operation id of a stamp; the room is not part of it.
OpId make_op_id(uint64_t wall_ms, uint32_t counter, const Id16& device);
// derive_storage_key is HKDF-SHA256(salt "orvane/v1/storage", root, label).
StoreResult<Key32> derive_storage_key(const Key32& root_key, std::string_view label);

// EncodedOp is a room operation in the form the store seals: its id, room,
// call-signal flag and versioned bytes (wiped on drop).
struct EncodedOp {
  OpId id{};
  Id16 room{};
  bool call_signal = false;
  SecretBuffer versioned;
};

template <StorableRoomOp Op>
EncodedOp encode_op(const Op& op) {
  EncodedOp e;
  e.id = make_op_id(op.stamp.wall_ms, op.stamp.counter, op.stamp.device);
  e.room = op.room;
  e.call_signal = op.is_call_signal();
  // The writer's buffer grows as it encodes; each abandoned buffer is a
  // partial plaintext, so reserve generously and wipe what is left.
  Bytes buf;
  buf.reserve(256);
  buf.push_back(records::kRecordVersion);
  records::CompactWriter w(std::move(buf));
  op.encode(w);
  Bytes out = std::move(w).take();
  e.versioned = SecretBuffer(out);
  secure_wipe(out.data(), out.size());
  return e;
}

// WriteBatch collects room operations, key-value puts, key-value deletes and
// deletes of stored room operations that land together in one transaction
// (deletes after the puts and ops). Owned by one thread.
class WriteBatch {
 public:
  struct Put {
    std::string ns;
    SecretBuffer key;
    SecretBuffer value;
  };
  const std::vector<EncodedOp>& ops() const { return ops_; }
  const std::vector<Put>& puts() const { return puts_; }
  struct Delete {
    std::string ns;
    SecretBuffer key;
  };
  const std::vector<Delete>& deletes() const { return deletes_; }
  // OpDelete names a stored operation by its id and room.
  struct OpDelete {
    OpId id{};
    Id16 room{};
  };
  const std::vector<OpDelete>& op_deletes() const { return op_deletes_; }

  void add_op(EncodedOp op) { ops_.push_back(std::move(op)); }
  void add_put(std::string_view ns, ByteView key, ByteView value) {
    puts_.push_back(Put{std::string(ns), SecretBuffer(key), SecretBuffer(value)});
  }
  // This form takes the value over instead of copying it.
  void add_put(std::string_view ns, ByteView key, SecretBuffer&& value) {
    puts_.push_back(Put{std::string(ns), SecretBuffer(key), std::move(value)});
  }
  void add_delete(std::string_view ns, ByteView key) {
    deletes_.push_back(Delete{std::string(ns), SecretBuffer(key)});
  }
  // add_op_delete removes the stored operation with this id from its room,
  // row and count alike, so that what it held leaves the store. Only for an
  // operation nobody else holds: one that others have would come back with
  // their next copy of it.
  void add_op_delete(const OpId& id, const Id16& room) { op_deletes_.push_back(OpDelete{id, room}); }
  // take_from moves every entry of `other` into this batch, after its own,
  // and leaves `other` empty.
  void take_from(WriteBatch& other);

 private:
  std::vector<EncodedOp> ops_;
  std::vector<Put> puts_;
  std::vector<Delete> deletes_;
  std::vector<OpDelete> op_deletes_;
};

// batch_op adds a copy of the operation; batch_put copies of the three.
// Both return the batch so calls chain.
template <StorableRoomOp Op>
WriteBatch& batch_op(WriteBatch& batch, const Op& op) {
  batch.add_op(encode_op(op));
  return batch;
}
inline WriteBatch& batch_put(WriteBatch& batch, std::string_view ns, ByteView key, ByteView value) {
  batch.add_put(ns, key, value);
  return batch;
}

// KvEntry is one decrypted entry; both parts are wiped when dropped.
struct KvEntry {
  SecretBuffer key;
  SecretBuffer value;
  bool operator==(const KvEntry&) const = default;
};

struct SealedRow {
  crypto::XNonce nonce{};
  Bytes payload;
};
struct KvRow {
  Index key_index{};
  Index ns_index{};
  crypto::XNonce nonce{};
  Bytes payload;
};
struct OpRow {
  Index id_index{};
  Index room_index{};
  crypto::XNonce nonce{};
  Bytes payload;
};

// LostKind: what a damaged row held that nothing on this device makes
// again and the user must act on, told by kind beside the general notice.
enum class LostKind : uint8_t {
  kTrustedFriends = 0,  // the Trusted Friends book: every entry it held
  kServer = 1,          // a server's record, with no log to make it from
  kOwnDevices = 2,      // a message copy or a change not passed to the own other devices
  kUnsentStep = 3,      // a kept friend or Trusted Friends step that is not sent
};
inline constexpr uint32_t lost_bit(LostKind kind) { return 1u << static_cast<uint8_t>(kind); }

struct StoreOptions {
  // busy_timeout_ms is how long an operation waits for a lock another
  // connection holds before it fails with Database.
  int busy_timeout_ms = 5000;
};

class Store {
 public:
  // open opens (creating when missing) "identity-{index}.db" in dir; the
  // folder must exist. The metadata check, the creation of a missing file
  // (0600, never through a link) and the removal after a failure go through
  // files; SQLite's own reads and writes do not. A file SQLite finds damaged
  // is Corrupt, every other failure Database; neither leaves a store behind:
  // a file this call created is removed again.
  static StoreResult<std::unique_ptr<Store>> open(fs::FileSystem& files, const std::string& dir, uint32_t index,
                                                  const Key32& root_key, StoreOptions options = {});
  // db_file_name is "identity-{index}.db", the index without leading zeros.
  static std::string db_file_name(uint32_t index);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Indexes and row sealing: pure, no lock.
  Index blind_index(std::string_view label, ByteView name) const;
  Index kv_key_index(std::string_view ns, ByteView key) const;
  Index op_id_index(const OpId& id) const;
  StoreResult<SealedRow> seal_row(std::string_view label, const Index& row_index, ByteView plaintext) const;
  StoreResult<SecretBuffer> open_row(std::string_view label, ByteView row_index, ByteView nonce,
                                     ByteView payload) const;
  StoreResult<KvRow> seal_kv_row(std::string_view ns, ByteView key, ByteView value) const;
  StoreResult<OpRow> seal_op_row(const EncodedOp& op) const;
  StoreResult<KvEntry> open_kv_row(ByteView key_index, ByteView nonce, ByteView payload) const;

  // kv_get gives the value, or nullopt when there is no entry. An empty
  // value is an entry like any other. Decrypted values come in buffers
  // wiped on drop.
  StoreResult<std::optional<SecretBuffer>> kv_get(std::string_view ns, ByteView key);
  // kv_put creates or replaces the entry at once.
  StoreResult<void> kv_put(std::string_view ns, ByteView key, ByteView value);
  // kv_delete reports whether an entry was removed.
  StoreResult<bool> kv_delete(std::string_view ns, ByteView key);
  // kv_list gives every entry of the namespace that reads, in no defined
  // order. A row reads when its columns are blobs of their sizes, it opens,
  // holds exactly a key and a value, and its key hashes back to its
  // key_index under this namespace. A row that does not is damaged: it is
  // left out and counted in *damaged (when given), and the rest of the
  // namespace is still read, so one damaged row costs only itself.
  //
  // Damage to the file's pages can hide rows too. A row met twice in one
  // read (two parents of a damaged page naming one child) is handed over
  // once; the second meeting is counted as damage, since the page it came
  // from in place of the right one is lost. A step that finds the pages
  // damaged (SQLITE_CORRUPT) or a repeated row has the namespace read again
  // over the whole table by its primary key, forwards and then backwards
  // from the end, which finds the rows a damaged page of the namespace
  // index lost; whichever read gave more rows is returned, and at least one
  // row is counted. A failure of the database other than damage (I/O,
  // locking) fails the call with Database. *damaged_rows (when given) names,
  // by key index in rising order, each damaged row the read met that can be
  // named: a row that did not open or did not hold what its index promises
  // (not the rows a damaged page hid, nor a row met twice, which is sound).
  StoreResult<std::vector<KvEntry>> kv_list(std::string_view ns, size_t* damaged = nullptr,
                                            std::vector<Index>* damaged_rows = nullptr);
  // kv_drop_damaged removes the row of namespace ns at key_index (one that
  // kv_list named as damaged) when it still does not read: a row written
  // there since, that reads, stays, and so does a row of another namespace.
  // True when a row was removed. What the row held is gone with it, so its
  // owner first writes whatever stands in for it (the entry had again, or
  // the note that it must be asked for), then drops it.
  StoreResult<bool> kv_drop_damaged(std::string_view ns, const Index& key_index);
  // kv_list_dropping_damaged lists ns as kv_list does and then drops each
  // damaged row the read could name (kv_drop_damaged), for a namespace whose
  // damaged rows nothing can rebuild: such a row is counted once, at the
  // read that met it, and costs nothing after. A drop that fails leaves the
  // row to the next read.
  // When a damaged row was met and `lost` is given, it is marked
  // (note_lost).
  StoreResult<std::vector<KvEntry>> kv_list_dropping_damaged(std::string_view ns,
                                                            std::optional<LostKind> lost = std::nullopt);

  // damage_met counts the damaged key-value rows this store's reads have
  // met since it was opened: rows a list left out, gets that answered
  // Corrupt, and rows that opened but that their reader could not decode
  // (note_damage). A room's damaged rows are not in it: a room read tells
  // its own. Any thread; the count only grows, so a caller that tells the
  // user once it is not zero tells every damage a read met.
  uint64_t damage_met() const { return damage_met_.load(std::memory_order_relaxed); }
  // note_damage adds rows that opened but did not decode as their
  // namespace's record (the store cannot know them) to damage_met.
  void note_damage(size_t rows = 1) { damage_met_.fetch_add(rows, std::memory_order_relaxed); }
  // note_lost marks that a damaged row met since the store was opened held
  // what nothing on this device makes again and the user must act on
  // (LostKind); lost_kinds gives the marks, one bit per kind. Kept beside
  // damage_met, in memory only, for as long as it is.
  void note_lost(LostKind kind) { lost_kinds_.fetch_or(lost_bit(kind), std::memory_order_relaxed); }
  uint32_t lost_kinds() const { return lost_kinds_.load(std::memory_order_relaxed); }

  // append_op stores an operation unless one with the same stamp exists (the
  // first wins); a call signal is never stored. True when newly stored.
  template <StorableRoomOp Op>
  StoreResult<bool> append_op(const Op& op) {
    return append_encoded_op(encode_op(op));
  }
  StoreResult<bool> append_encoded_op(const EncodedOp& op);

  // ChangeMark says where the file stands in its writes: the rows this
  // store's connection has changed so far, and the file's data version,
  // which moves with every commit another connection makes to it. Two
  // equal marks read at two moments say that nothing was written to the
  // file in between, through this store or beside it; a write that rolled
  // back may still move a mark. change_mark reads the mark (no rows, no
  // opening); Database when it cannot.
  struct ChangeMark {
    int64_t own = 0;
    int64_t others = 0;
    bool operator==(const ChangeMark&) const = default;
  };
  StoreResult<ChangeMark> change_mark();

  // ReadSpan keeps the store's reads on the thread that holds it in one
  // read transaction, instead of one each: a statement outside a
  // transaction takes the file's shared locks and lets them go again,
  // which costs more than a short read itself. The transaction opens at the
  // first read and ends before any write through this store, whenever
  // another thread uses the store, before the holding thread waits on the
  // network (wait_hooks::before_network_wait), and when the span is dropped;
  // the next read opens it again. So the reads between two of those see the
  // file as it stood at the first of them: a write made beside the store
  // in between shows from the next. The write-ahead log lets such writers
  // go on meanwhile. Spans nest; one asked for while another thread holds
  // one does nothing. Held and dropped on one thread; the store outlives it.
  class ReadSpan {
   public:
    ReadSpan(ReadSpan&& o) noexcept : store_(std::exchange(o.store_, nullptr)) {}
    ReadSpan& operator=(ReadSpan&&) = delete;
    ReadSpan(const ReadSpan&) = delete;
    ~ReadSpan();

   private:
    friend class Store;
    explicit ReadSpan(Store* store) : store_(store) {}
    Store* store_;
  };
  ReadSpan hold_reads();

  // has_op reports whether an operation with this stamp is stored (one
  // indexed row lookup; the stamp alone names an operation).
  StoreResult<bool> has_op(uint64_t wall_ms, uint32_t counter, const Id16& device);

  // ops_for_room gives every stored operation of the room that reads, in no
  // defined order. A row reads when its columns are blobs of their sizes, it
  // opens, carries version 1, decodes using every byte, names this room and
  // hashes back to its id_index. A row that does not is damaged: it is left
  // out and counted in *unreadable (when given), and the rest of the room is
  // still read, so one damaged row costs only itself.
  //
  // Damage to the file's pages can also hide rows without any row failing to
  // open: a damaged page of the room index loses its entries, a damaged page
  // of the table ends a step with SQLITE_CORRUPT. The store keeps each room's
  // number of stored rows beside them (written in the transaction that
  // stores the rows), so a read that comes up short of it, or that a step
  // cuts short, is known to be short. A row met twice in one read (two
  // parents of a damaged page naming one child) is handed over once and
  // counted once, so its copies never stand in for the rows the damaged
  // page lost; such a read is short as well. A short read is made again
  // over the whole table by its primary key, which finds the rows the room
  // index lost; whichever of the two reads gave more distinct rows is
  // returned, and every row of the count it does not hold is counted in
  // *unreadable. When the count itself is damaged and a read was cut short
  // or met a row twice, at least one row is counted. A healthy read costs one lookup of the count beside the scan.
  // A failure of the database other than damage (I/O, locking) fails the
  // call with Database.
  template <StorableRoomOp Op>
  StoreResult<std::vector<Op>> ops_for_room(const Id16& room, size_t* unreadable = nullptr) {
    std::vector<Op> out;
    std::vector<Op> again;
    auto into = [](std::vector<Op>& list) { return [&list](Op&& op) { list.push_back(std::move(op)); }; };
    const RoomRead read =
        ORV_TRY(read_room(room, op_visitor<Op>(room, into(out)), op_visitor<Op>(room, into(again))));
    if (read.second_kept) out.swap(again);
    if (unreadable != nullptr) *unreadable = read.unreadable;
    return out;
  }

  // for_each_stored_op hands every stored operation of every room that
  // reads (as ops_for_room checks it, but for its room) to visit, in no
  // defined order, and gives how many rows did not read. It reads the whole
  // table, so it is for mending what can be worked out again from the
  // operations (a clock record), not for reading rooms. Only a failure of
  // the database other than damage fails it.
  template <StorableRoomOp Op, typename Visit>
  StoreResult<size_t> for_each_stored_op(Visit&& visit) {
    return scan_all_ops([&](ByteView id_index, ByteView plain) -> StoreResult<bool> {
      if (plain.empty() || plain[0] != records::kRecordVersion) return Err(StoreError::kCorrupt);
      records::CompactReader r(plain.subspan(1));
      auto op = Op::decode(r);
      if (!op || !r.at_end()) return Err(StoreError::kCorrupt);
      const Index idx = op_id_index(make_op_id(op->stamp.wall_ms, op->stamp.counter, op->stamp.device));
      if (id_index.size() != idx.size() || !std::equal(idx.begin(), idx.end(), id_index.begin())) {
        return Err(StoreError::kCorrupt);
      }
      visit(*op);
      return true;
    });
  }

  // read_room_ops folds the room's operations that read (ops_for_room), in
  // the order ops_for_room would give them, into a fresh State with
  // fold(State&, const Op&) (the room logic's fold). Each row is folded as
  // it is opened, with no list of the room's operations in between; a read
  // made again over the whole table folds into a second State, and the one
  // of the read ops_for_room would keep is returned. fold runs while the
  // read holds the store, so it may not call the store.
  template <StorableRoomOp Op, typename State, typename Fold>
  StoreResult<State> read_room_ops(const Id16& room, Fold&& fold, size_t* unreadable = nullptr) {
    State first{};
    State again{};
    auto into = [&fold](State& state) {
      return [&fold, &state](Op&& op) { fold(state, static_cast<const Op&>(op)); };
    };
    const RoomRead read =
        ORV_TRY(read_room(room, op_visitor<Op>(room, into(first)), op_visitor<Op>(room, into(again))));
    if (unreadable != nullptr) *unreadable = read.unreadable;
    if (read.second_kept) return again;
    return first;
  }

  // commit_batch lands the batch in one "BEGIN DEFERRED" transaction: ops by
  // insert-or-ignore, then puts by insert-or-replace, in batch order, then
  // deletes, then operation deletes (each taking its row off its room's
  // count). One
  // flag per op, true when this commit stored it (false for call signals and
  // ops already present). Any failure rolls everything back.
  StoreResult<std::vector<bool>> commit_batch(const WriteBatch& batch);

  // The page's own entries, namespace "app-state", with the only limits the
  // store sets (key 128 bytes, value 65,536 bytes), checked before any
  // database work.
  StoreResult<std::optional<SecretBuffer>> read_app_state(std::string_view key);
  StoreResult<void> write_app_state(std::string_view key, ByteView value);
  StoreResult<bool> remove_app_state(std::string_view key);

 private:
  Store(Key32 row_key, Key32 index_key, sqlite3* db);
  // RowVisitor takes an opened row: true when it kept it, false when the
  // row is sound but not one of this read's (another room's row reached
  // through a damaged room index), Corrupt when the row is damaged.
  using RowVisitor = std::function<StoreResult<bool>(ByteView id_index, ByteView plaintext)>;

  // op_visitor checks each opened row as ops_for_room describes and hands
  // the operation to take (take(Op&&)); a row that fails a check answers
  // Corrupt, and a sound row of another room false (it is that room's, not
  // this one's damage, but it says the room index cannot be trusted).
  template <StorableRoomOp Op, typename Take>
  RowVisitor op_visitor(const Id16& room, Take take) const {
    return [this, room, take = std::move(take)](ByteView id_index, ByteView plain) -> StoreResult<bool> {
      if (plain.empty() || plain[0] != records::kRecordVersion) return Err(StoreError::kCorrupt);
      records::CompactReader r(plain.subspan(1));
      auto op = Op::decode(r);
      if (!op || !r.at_end()) return Err(StoreError::kCorrupt);
      const Index idx = op_id_index(make_op_id(op->stamp.wall_ms, op->stamp.counter, op->stamp.device));
      if (id_index.size() != idx.size() || !std::equal(idx.begin(), idx.end(), id_index.begin())) {
        return Err(StoreError::kCorrupt);
      }
      if (Id16(op->room) != room) return false;
      take(std::move(op).value());
      return true;
    };
  }

  // ScanCount is what one pass over rows met: distinct rows handed over,
  // distinct rows damaged (they did not open, or the visitor answered
  // Corrupt for them), rows met again after an earlier meeting in the same
  // read (never handed over), and whether a step ended the pass with the
  // file's damage.
  // Rows that opened but were another read's are misplaced.
  struct ScanCount {
    size_t read = 0;
    size_t damaged = 0;
    size_t repeated = 0;
    size_t misplaced = 0;
    bool cut_short = false;
    // damaged_rows: the index of each damaged row that has one of the
    // right size, in the order met.
    std::vector<Index> damaged_rows;
    // sound: the pass ran to its end, met no row twice and none of
    // another read's.
    bool sound() const { return !cut_short && repeated == 0 && misplaced == 0; }
  };
  // Distinct knows which row indexes one read has met. A healthy pass meets
  // its rows in strictly rising order of index (each statement orders by
  // it), so a row costs one comparison and one copy; the first row out of
  // that order, which only a damaged page brings, turns it into a set of
  // every index met.
  class Distinct {
   public:
    // first_time is true when idx was not met before in this read.
    bool first_time(ByteView idx);
    // unordered stops relying on the order, for a pass that runs the other
    // way or starts anew over rows already met.
    void unordered();
    void reserve(size_t n) { ordered_.reserve(n); }

   private:
    std::vector<Index> ordered_;
    std::set<Index> all_;
    bool in_order_ = true;
  };
  // WholeTable names the two statements that read one namespace or room
  // over the whole table by primary key, up and then down.
  struct WholeTable {
    const char* up;
    const char* down;
  };
  // scan_whole_table reads the rows of index over the whole table: forwards,
  // and when damage ends that pass, backwards from the end down to the last
  // row the forward pass stepped onto.
  StoreResult<ScanCount> scan_whole_table(const WholeTable& sql, std::string_view label, const Index& index,
                                          const RowVisitor& visit, Distinct& seen) ORV_REQUIRES(mu_);
  // RoomRead is the outcome of read_room: whether the second visitor's rows
  // are the ones to keep, and how many of the room's rows were not read.
  struct RoomRead {
    bool second_kept = false;
    size_t unreadable = 0;
  };
  // read_room reads the room by its index into first and, when that read is
  // or may be short, again over the whole table into second (ops_for_room).
  // Only a failure of the database other than damage, or of a visitor other
  // than Corrupt, fails it.
  StoreResult<RoomRead> read_room(const Id16& room, const RowVisitor& first, const RowVisitor& second);
  // unprepared is the error of a statement that did not prepare: Corrupt
  // when the file's schema is why, else Database.
  StoreError unprepared() ORV_REQUIRES(mu_);
  // scan_all_ops opens every row of the table for visit and gives how many
  // did not read.
  StoreResult<size_t> scan_all_ops(const RowVisitor& visit);
  // scan_rows steps the bound statement, whose columns are (row index,
  // nonce, payload), opening each row sealed under label ("ops" or "kv")
  // and handing each row seen for the first time to visit. last_id, when
  // given, is set to the index of the last row stepped onto.
  StoreResult<ScanCount> scan_rows(sqlite3_stmt* s, std::string_view label, const RowVisitor& visit, Distinct& seen,
                                   Bytes* last_id) ORV_REQUIRES(mu_);
  // RoomCount is the room's stored row count: absent (no row stored through
  // this store yet), known, or unknown (its entry is damaged).
  struct RoomCount {
    enum class State : uint8_t { kAbsent, kKnown, kUnknown } state = State::kAbsent;
    uint64_t n = 0;
  };
  StoreResult<RoomCount> room_count(const Index& room_index) ORV_REQUIRES(mu_);
  // count_tag binds a count to its room under the index key, so a damaged
  // count reads as unknown instead of as a wrong number.
  Index count_tag(ByteView room_index, uint64_t n) const;
  // add_to_room_counts adds each room's newly stored rows to its count, in
  // the caller's transaction. A count whose entry is damaged is left as it
  // is (it reads as unknown); damage met while writing it does not fail the
  // rows' own write.
  // A change may be negative: rows deleted. A count never goes below zero.
  StoreResult<void> add_to_room_counts(const std::vector<std::pair<Index, int64_t>>& added) ORV_REQUIRES(mu_);
  // count_existing_rows writes the count of every room from the table's rows,
  // once, when a store made before the counts existed is opened. It counts
  // over the table itself, not the room index; damage met leaves the counts
  // absent, which claims nothing.
  void count_existing_rows() ORV_REQUIRES(mu_);
  // OpRowName is a stored operation's row by its two indexes.
  struct OpRowName {
    Index id_index{};
    Index room_index{};
  };
  // write_rows lands sealed rows in one transaction: ops by insert-or-ignore
  // (stored[i] set when row i was new, each new row added to its room's
  // count), then kv puts, then kv deletes, then op deletes (each row deleted
  // taken off its room's count). Any failure rolls everything back.
  StoreResult<void> write_rows(const std::vector<OpRow>& op_rows, std::vector<bool>& stored,
                               const std::vector<KvRow>& kv_rows, const std::vector<Index>& deleted,
                               const std::vector<OpRowName>& ops_deleted) ORV_REQUIRES(mu_);
  StoreResult<void> write_rows_body(const std::vector<OpRow>& op_rows, std::vector<bool>& stored,
                                    const std::vector<KvRow>& kv_rows, const std::vector<Index>& deleted,
                                    const std::vector<OpRowName>& ops_deleted) ORV_REQUIRES(mu_);

  // begin_read opens the span's read transaction for a read on the
  // span's own thread, and ends it for any other thread's;
  // end_read_transaction ends it (before a write, or when the span lets
  // go). let_go_reads is the span's wait hook.
  void begin_read() ORV_REQUIRES(mu_);
  void end_read_transaction() ORV_REQUIRES(mu_);
  void release_span();
  static void let_go_reads(void* store);

  const Key32 row_key_;
  const Key32 index_key_;
  std::atomic<uint64_t> damage_met_{0};
  std::atomic<uint32_t> lost_kinds_{0};
  // mu_ guards conn_ (the connection and its statement cache).
  conc::Mutex mu_;
  struct Conn;
  std::unique_ptr<Conn> conn_ ORV_GUARDED_BY(mu_);
  // The read span: its thread, how deeply it is held, whether its
  // transaction is open.
  std::thread::id span_owner_ ORV_GUARDED_BY(mu_);
  int span_depth_ ORV_GUARDED_BY(mu_) = 0;
  bool span_open_ ORV_GUARDED_BY(mu_) = false;
};

}  // namespace orv::storage
