// Storage: the MLS library's whole persistent state as a map of byte keys to
// byte values (signature keys, key package private keys, external PSKs,
// groups and the pieces of their trees), which the embedding program can
// list, save whole and rebuild.
//
// Storage also keeps the set of keys changed since it was assigned or since
// clear_changes, so that a program that keeps one stored row per entry can
// write only those: a put that leaves a value as it was and an erase of a
// missing key change nothing.
//
// copy gives a second storage with the same content and changes; the two
// share the entries until either is written, when the written one takes a
// copy of its own, so a copy costs nothing until then.
//
// Safe for concurrent use from several threads: reads take a shared lock,
// writes an exclusive one. Values hold private keys; they live in wiped
// buffers and are handed out as copies the caller owns.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/secret.h"
#include "core/base/thread_annotations.h"
#include "core/mls/codec.h"

namespace orv::mls {

class Storage {
 public:
  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  void put(ByteView key, ByteView value);
  std::optional<SecretBuffer> get(ByteView key) const;
  bool contains(ByteView key) const;
  void erase(ByteView key);
  size_t size() const;

  // copy is a storage with this content and these changes (see above).
  std::unique_ptr<Storage> copy() const;

  // entries lists every entry in ascending key order.
  std::vector<std::pair<Bytes, SecretBuffer>> entries() const;
  // visit calls `fn` once, under the read lock, with views of every entry
  // in ascending key order; the views are valid only during the call. It
  // spares the copies of entries() where the caller only reads the bytes.
  using EntryViews = std::vector<std::pair<ByteView, ByteView>>;
  void visit(const std::function<void(const EntryViews&)>& fn) const;
  // assign replaces the whole content (a later duplicate key wins) and
  // forgets every change: the content is what is stored.
  void assign(std::vector<std::pair<Bytes, SecretBuffer>> entries);
  // replace replaces the whole content like assign but counts as changed
  // every key whose value differs or that is gone, on top of the changes
  // already kept.
  void replace(std::vector<std::pair<Bytes, SecretBuffer>> entries);

  // keys_with_prefix lists the keys that start with prefix, ascending.
  std::vector<Bytes> keys_with_prefix(ByteView prefix) const;

  // visit_changes calls `fn` under the read lock once per changed key, in
  // ascending key order, with a view of its value, or null when the key is
  // gone; the views are valid only during the call.
  using ChangeVisitor = std::function<void(ByteView key, const ByteView* value)>;
  void visit_changes(const ChangeVisitor& fn) const;
  // clear_changes forgets the changes, once they are stored.
  void clear_changes();

 private:
  using Map = std::map<Bytes, SecretBuffer, BytesLess>;
  // own_map is the map to write, first copied when it was ever shared;
  // called with mu_ held exclusively. A map once shared is never written
  // again, by any storage: whether the other holder still holds it is not
  // asked, since its count says nothing about when that holder last read
  // the map.
  Map& own_map();

  mutable std::shared_mutex mu_;
  std::shared_ptr<Map> map_ = std::make_shared<Map>();
  // shared_: map_ was handed to or taken from a copy; set by copy() under
  // the shared lock (atomic, as several copies may be taken at once).
  mutable std::atomic<bool> shared_ = false;
  std::set<Bytes, BytesLess> changed_;
};

// Key layout of the entries this library writes: a one-byte kind, then the
// id. Kept here so that tests and tools can find them.
// kTreeChunk entries are pieces of a saved group's trees, keyed by the
// group and the piece's hash (see Group::save).
enum class StorageKind : uint8_t { kSignatureKey = 1, kKeyPackage = 2, kGroup = 3, kExternalPsk = 4, kTreeChunk = 5 };
Bytes storage_key(StorageKind kind, ByteView id);

}  // namespace orv::mls
