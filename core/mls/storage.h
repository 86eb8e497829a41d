// Storage: the MLS library's whole persistent state as a map of byte keys to
// byte values (signature keys, key package private keys, external PSKs and
// groups), which the embedding program can list, save whole and rebuild.
//
// Safe for concurrent use from several threads: reads take a shared lock,
// writes an exclusive one. Values hold private keys; they live in wiped
// buffers and are handed out as copies the caller owns.
#pragma once

#include <functional>
#include <map>
#include <optional>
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

  // entries lists every entry in ascending key order.
  std::vector<std::pair<Bytes, SecretBuffer>> entries() const;
  // visit calls `fn` once, under the read lock, with views of every entry
  // in ascending key order; the views are valid only during the call. It
  // spares the copies of entries() where the caller only reads the bytes.
  using EntryViews = std::vector<std::pair<ByteView, ByteView>>;
  void visit(const std::function<void(const EntryViews&)>& fn) const;
  // assign replaces the whole content; a later duplicate key wins.
  void assign(std::vector<std::pair<Bytes, SecretBuffer>> entries);

 private:
  mutable std::shared_mutex mu_;
  std::map<Bytes, SecretBuffer, BytesLess> map_;
};

// Key layout of the entries this library writes: a one-byte kind, then the
// id. Kept here so that tests and tools can find them.
enum class StorageKind : uint8_t { kSignatureKey = 1, kKeyPackage = 2, kGroup = 3, kExternalPsk = 4 };
Bytes storage_key(StorageKind kind, ByteView id);

}  // namespace orv::mls
