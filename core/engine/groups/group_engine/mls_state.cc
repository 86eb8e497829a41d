#include "core/engine/groups/group_engine/mls_state.h"

#include <algorithm>
#include <map>

#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"
#include "core/engine/hub/engine.h"
#include "core/mls/key_package.h"
#include "core/crypto/random.h"
#include "core/records/signing.h"
#include "core/engine/state/sync/keys.h"

namespace orv::engine {

namespace {

void put_u64be(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
}

uint64_t get_u64be(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

ORV_FIELD_CODEC(DeviceRecord)

SecretBuffer write_provider_snapshot(const mls::Storage& storage) {
  // The entries come in ascending byte order, a proper prefix first, and are
  // read in place: the snapshot is the one copy of the private state made.
  SecretBuffer out;
  storage.visit([&](const mls::Storage::EntryViews& entries) {
    size_t total = 8;
    for (const auto& [k, v] : entries) total += 16 + k.size() + v.size();
    out = SecretBuffer(total);
    uint8_t* p = out.data();
    put_u64be(p, entries.size());
    p += 8;
    for (const auto& [k, v] : entries) {
      put_u64be(p, k.size());
      put_u64be(p + 8, v.size());
      p += 16;
      if (!k.empty()) std::copy(k.begin(), k.end(), p);
      p += k.size();
      if (!v.empty()) std::copy(v.begin(), v.end(), p);
      p += v.size();
    }
  });
  return out;
}

Result<std::unique_ptr<mls::Storage>, records::EngineError> read_provider_snapshot(ByteView bytes) {
  if (bytes.size() < 8) return Err(EngineError::store_damaged());
  const uint64_t count = get_u64be(bytes.data());
  size_t at = 8;
  // No reservation from the count: it is read off stored bytes.
  std::vector<std::pair<Bytes, SecretBuffer>> entries;
  for (uint64_t i = 0; i < count; ++i) {
    if (bytes.size() - at < 16) return Err(EngineError::store_damaged());
    const uint64_t key_len = get_u64be(bytes.data() + at);
    const uint64_t value_len = get_u64be(bytes.data() + at + 8);
    at += 16;
    if (key_len > bytes.size() - at) return Err(EngineError::store_damaged());
    Bytes key(bytes.begin() + at, bytes.begin() + at + key_len);
    at += key_len;
    if (value_len > bytes.size() - at) return Err(EngineError::store_damaged());
    SecretBuffer value(bytes.subspan(at, value_len));
    at += value_len;
    entries.emplace_back(std::move(key), std::move(value));
  }
  if (at != bytes.size()) return Err(EngineError::store_damaged());
  auto storage = std::make_unique<mls::Storage>();
  storage->assign(std::move(entries));
  return storage;
}

Bytes encode_leaf_credential(const records::SignedMlsLeafBinding& binding) { return binding.to_versioned(); }

Result<MlsDevice, records::EngineError> create_mls_device(mls::Storage& storage,
                                                          const crypto::Ed25519KeyPair& identity,
                                                          const records::Id16& device) {
  auto signer = mls::generate_signature_key(storage);
  if (!signer) return Err(EngineError::crypto());
  records::MlsLeafBinding binding;
  binding.identity_key = identity.public_key();
  binding.device_id = device;
  binding.mls_signature_key.assign(signer->public_key().begin(), signer->public_key().end());
  const records::SignedMlsLeafBinding signed_binding =
      records::sign_mls_leaf_binding(binding, identity);
  Bytes public_key = binding.mls_signature_key;
  return MlsDevice{std::move(signer).value(), std::move(public_key),
                   mls::Credential::basic(encode_leaf_credential(signed_binding))};
}

Result<MlsDevice, records::EngineError> restore_mls_device(const mls::Storage& storage, ByteView record) {
  auto parsed = DeviceRecord::from_versioned(record);
  if (!parsed) return Err(EngineError::store_damaged());
  // The signer's entry is missing only when its row was damaged.
  auto signer = mls::load_signature_key(storage, parsed->public_key);
  if (!signer) return Err(EngineError::store_damaged());
  return MlsDevice{std::move(signer).value(), parsed->public_key, mls::Credential::basic(parsed->credential)};
}

Bytes encode_mls_device(const MlsDevice& device) {
  return DeviceRecord{device.public_key, device.credential.identity}.to_versioned();
}

namespace {

// VerifiedLeafMemo remembers, by a leaf's signature key, the exact
// credential bytes whose binding checked out for that key and what they
// bind it to. A group's tree is read whole on every commit, every list of
// members and every route, and each leaf's binding would otherwise cost an
// Ed25519 check each time; with the memo a leaf's binding is checked once,
// when the device first meets it (as the leaf enters a tree or a key
// package is read). The answer depends on those bytes and that key alone,
// never on a group or an account, so one memo serves the process: other
// credential bytes under the same key, one bit apart or a whole new
// binding, miss it and are checked in full, and only a passing check is
// remembered.
//
// Thread contract: safe for concurrent use; one mutex guards the map.
class VerifiedLeafMemo {
 public:
  std::optional<storage::LeafBinding> find(ByteView signature_key, ByteView credential) {
    conc::MutexLock lock(mu_);
    auto it = leaves_.find(Bytes(signature_key.begin(), signature_key.end()));
    if (it == leaves_.end()) return std::nullopt;
    const Bytes& kept = it->second.credential;
    if (!std::equal(kept.begin(), kept.end(), credential.begin(), credential.end())) return std::nullopt;
    return it->second.binding;
  }
  void remember(ByteView signature_key, ByteView credential, const storage::LeafBinding& binding) {
    conc::MutexLock lock(mu_);
    // A bound for a process that meets very many leaves; forgetting only
    // costs a check.
    if (leaves_.size() >= kMaxLeaves) leaves_.clear();
    leaves_[Bytes(signature_key.begin(), signature_key.end())] =
        Entry{Bytes(credential.begin(), credential.end()), binding};
  }

 private:
  struct Entry {
    Bytes credential;
    storage::LeafBinding binding;
  };
  static constexpr size_t kMaxLeaves = 1 << 16;
  conc::Mutex mu_;
  std::map<Bytes, Entry> leaves_ ORV_GUARDED_BY(mu_);
};

VerifiedLeafMemo& verified_leaves() {
  static VerifiedLeafMemo memo;
  return memo;
}

}  // namespace

std::optional<storage::LeafBinding> check_leaf_credential(const mls::Credential& credential,
                                                          ByteView signature_key) {
  if (credential.type != mls::kCredentialBasic) return std::nullopt;
  if (auto known = verified_leaves().find(signature_key, credential.identity)) return known;
  auto binding = records::SignedMlsLeafBinding::from_versioned(credential.identity);
  if (!binding) return std::nullopt;
  if (!records::verify_mls_leaf_binding(*binding, binding->body.identity_key)) return std::nullopt;
  const Bytes& bound = binding->body.mls_signature_key;
  if (!std::equal(bound.begin(), bound.end(), signature_key.begin(), signature_key.end())) return std::nullopt;
  const storage::LeafBinding out{binding->body.identity_key, binding->body.device_id};
  verified_leaves().remember(signature_key, credential.identity, out);
  return out;
}

std::optional<storage::LeafBinding> check_leaf_credential(const mls::LeafNode& leaf) {
  return check_leaf_credential(leaf.credential, leaf.signature_key);
}

mls::GroupConfig group_config() {
  mls::GroupConfig c;
  c.ratchet.out_of_order_tolerance = 5;
  c.ratchet.max_forward_distance = 1000;
  c.padding_block = 128;
  c.past_epochs = 1;
  c.resumption_psks = 0;
  c.ratchet_tree_extension = true;
  c.public_handshake = false;
  return c;
}

mls::Lifetime creator_leaf_lifetime(uint64_t now_seconds) {
  const uint64_t before = now_seconds > kLeafNotBeforeSlackS ? now_seconds - kLeafNotBeforeSlackS : 0;
  const uint64_t after =
      now_seconds > UINT64_MAX - kCreatorLeafLifetimeS ? UINT64_MAX : now_seconds + kCreatorLeafLifetimeS;
  return mls::Lifetime{before, after};
}

std::vector<MemberLeaf> member_leaves(const mls::Group& group) {
  std::vector<MemberLeaf> out;
  const mls::RatchetTree& tree = group.tree();
  for (mls::LeafIndex l : tree.occupied_leaves()) {
    const mls::LeafNode* leaf = tree.leaf(l);
    if (leaf == nullptr) continue;
    if (auto b = check_leaf_credential(*leaf)) out.push_back(MemberLeaf{l, *b});
  }
  return out;
}

std::vector<records::Key32> group_member_identities(const mls::Group& group) {
  std::vector<records::Key32> ids;
  for (const MemberLeaf& m : member_leaves(group)) ids.push_back(m.binding.identity);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<records::Key32> sorted_identities(const std::vector<std::pair<mls::LeafIndex, mls::LeafNode>>& leaves) {
  std::vector<records::Key32> out;
  for (const auto& [index, leaf] : leaves) {
    if (auto b = check_leaf_credential(leaf)) out.push_back(b->identity);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// read_state_rows gives every "mls-state" entry as storage entries, and
// names in *damaged (when given) the rows the read met as damaged.
Result<std::vector<std::pair<Bytes, SecretBuffer>>, records::EngineError> read_state_rows(
    storage::Store& store, std::vector<storage::Index>* damaged = nullptr) {
  auto rows = store.kv_list(kMlsStateNs, nullptr, damaged);
  if (!rows) return Err(storage::store_engine_error(rows.error()));
  std::vector<std::pair<Bytes, SecretBuffer>> entries;
  entries.reserve(rows->size());
  for (storage::KvEntry& row : *rows) {
    entries.emplace_back(Bytes(row.key.span().begin(), row.key.span().end()), std::move(row.value));
  }
  return entries;
}

// read_tag gives the stored save tag; empty when none is stored, and when
// its row is damaged (counted by the read): the tag only says whether the
// rows are the ones a context was loaded at, and a save writes it anew.
Result<Bytes, records::EngineError> read_tag(storage::Store& store) {
  auto read = store.kv_get(kMlsNs, as_bytes(kMlsTagKey));
  if (!read && read.error() == storage::StoreError::kCorrupt) return Bytes{};
  if (!read) return Err(storage::store_engine_error(read.error()));
  if (!*read) return Bytes{};
  return Bytes((*read)->span().begin(), (*read)->span().end());
}

// add_whole_state puts every storage entry and deletes every "mls-state"
// entry the storage does not hold: the stored ones, and the ones an earlier
// save put into this same batch.
Result<void, records::EngineError> add_whole_state(storage::Store& store, const mls::Storage& state,
                                                   storage::WriteBatch& batch) {
  std::vector<Bytes> gone;
  for (const auto& [key, value] : ORV_TRY(read_state_rows(store))) {
    if (!state.contains(key)) gone.push_back(key);
  }
  for (const storage::WriteBatch::Put& put : batch.puts()) {
    if (put.ns == kMlsStateNs && !state.contains(put.key.span())) {
      gone.emplace_back(put.key.span().begin(), put.key.span().end());
    }
  }
  state.visit([&](const mls::Storage::EntryViews& entries) {
    for (const auto& [k, v] : entries) batch.add_put(kMlsStateNs, k, v);
  });
  // Deletes land after the puts, so a key put earlier in the batch and
  // gone since ends up deleted.
  for (const Bytes& key : gone) batch.add_delete(kMlsStateNs, key);
  batch.add_delete(kMlsNs, as_bytes(kMlsProviderKey));
  return Ok();
}

// restore_or_recall_device restores the stored device, taking the
// memory's instead of deriving the signer again when the record and the
// stored signer are the ones it was restored from.
Result<MlsDevice, records::EngineError> restore_or_recall_device(const mls::Storage& storage,
                                                                 ByteView record,
                                                                 const MlsStateMemory* memory) {
  if (memory != nullptr && memory->device && constant_time_equal(memory->device_record, record)) {
    const MlsDevice& known = *memory->device;
    auto seed = storage.get(mls::storage_key(mls::StorageKind::kSignatureKey, known.public_key));
    if (seed && constant_time_equal(seed->span(), known.signer.seed().span())) {
      return clone_mls_device(known);
    }
  }
  return restore_mls_device(storage, record);
}

// rebuild_mls_device gives the device again from its signer when the
// record is lost but the one signer the storage holds is not: the
// credential is the identity's signature over the identity, the device and
// the signer's public key, which signing again gives byte for byte. None
// when the storage holds no signer, or more than one.
std::optional<MlsDevice> rebuild_mls_device(const mls::Storage& storage, const crypto::Ed25519KeyPair& identity,
                                            const records::Id16& device) {
  const Bytes prefix = mls::storage_key(mls::StorageKind::kSignatureKey, {});
  const std::vector<Bytes> keys = storage.keys_with_prefix(prefix);
  if (keys.size() != 1 || keys.front().size() <= prefix.size()) return std::nullopt;
  const ByteView public_key = ByteView(keys.front()).subspan(prefix.size());
  auto signer = mls::load_signature_key(storage, public_key);
  if (!signer) return std::nullopt;
  records::MlsLeafBinding binding;
  binding.identity_key = identity.public_key();
  binding.device_id = device;
  binding.mls_signature_key.assign(public_key.begin(), public_key.end());
  Bytes key = binding.mls_signature_key;
  return MlsDevice{std::move(signer).value(), std::move(key),
                   mls::Credential::basic(encode_leaf_credential(records::sign_mls_leaf_binding(binding, identity)))};
}

// renew_mls_device replaces a signer lost to a damaged row: every group
// and key package of the storage was made with the lost one, which no
// leaf of this device can sign for again, so they go with it (each room
// held then reads as damaged until its members bring this device in
// again); a new signer is made and bound to the identity and device as the
// first was. The whole state, its tag and the new device are committed at
// once, with the key packages' renewal time, the last-resort reference and
// the unpublished list forgotten, so that the next top-up replaces every
// package the relay holds with ones of the new signer. Only then are the
// damaged rows of the state dropped: what they held went with the signer.
// A failed commit changes nothing stored, so the next load renews again.
Result<MlsDevice, records::EngineError> renew_mls_device(storage::Store& store, mls::Storage& storage,
                                                         const crypto::Ed25519KeyPair& identity,
                                                         const records::Id16& device_id,
                                                         const std::vector<storage::Index>& damaged, Bytes& tag) {
  for (const mls::StorageKind kind : {mls::StorageKind::kGroup, mls::StorageKind::kTreeChunk,
                                      mls::StorageKind::kKeyPackage, mls::StorageKind::kSignatureKey}) {
    for (const Bytes& key : storage.keys_with_prefix(mls::storage_key(kind, {}))) storage.erase(key);
  }
  MlsDevice device = ORV_TRY(create_mls_device(storage, identity, device_id));
  auto fresh = crypto::random_array<16>();
  if (!fresh) return Err(EngineError::crypto());
  storage::WriteBatch batch;
  ORV_TRY(add_whole_state(store, storage, batch));
  batch.add_put(kMlsNs, as_bytes(kMlsTagKey), *fresh);
  batch.add_put(kMlsNs, as_bytes(kMlsDeviceKey), encode_mls_device(device));
  for (const std::string_view key : {kReplacedAtKey, kLastResortKey, kUnpublishedPackagesKey}) {
    batch.add_delete(kKeyPackagesNamespace, as_bytes(key));
  }
  if (!store.commit_batch(batch)) return Err(EngineError::storage());
  storage.clear_changes();
  tag.assign(fresh->begin(), fresh->end());
  // A row not dropped is only met, and counted, again.
  for (const storage::Index& row : damaged) (void)store.kv_drop_damaged(kMlsStateNs, row);
  return device;
}

}  // namespace

MlsDevice clone_mls_device(const MlsDevice& device) {
  return MlsDevice{device.signer.clone(), device.public_key, device.credential};
}

Result<MlsContext, records::EngineError> load_mls_context(Engine&, UnlockedSession& session) {
  storage::Store& store = *session.identity().store;
  std::shared_ptr<MlsStateMemory> memory = session.mls_state_memory();
  // The mark is read before the tag, so a write after it moves the mark.
  auto mark = store.change_mark();
  const bool remembered = memory != nullptr && memory->store == &store && memory->storage != nullptr &&
                          memory->device && !memory->tag.empty();
  Bytes tag;
  if (remembered && mark && memory->tag_at && *memory->tag_at == *mark) {
    tag = memory->tag;
  } else {
    tag = ORV_TRY(read_tag(store));
  }
  // Every save writes its entries, the device record and a new tag in one
  // batch, and nothing else writes them (nor the snapshot, which only
  // earlier versions wrote): while the tag is the one the memory was read
  // at, so are the rest.
  if (remembered && !tag.empty() && memory->tag == tag) {
    if (mark) {
      memory->tag_at = *mark;
    } else {
      memory->tag_at.reset();
    }
    return MlsContext{memory->storage->copy(),
                      clone_mls_device(*memory->device),
                      &store,
                      std::move(tag),
                      false,
                      memory};
  }
  auto storage = std::make_unique<mls::Storage>();
  bool whole = false;
  std::vector<storage::Index> damaged_rows;
  {
    auto read = store.kv_get(kMlsNs, as_bytes(kMlsProviderKey));
    if (!read) return Err(storage::store_engine_error(read.error()));
    if (*read) {
      // Written by an earlier version: the snapshot is the state, and the
      // first save moves it into entries of its own.
      auto snapshot = read_provider_snapshot((*read)->span());
      if (!snapshot) {
        store.note_damage();
        return Err(snapshot.error());
      }
      storage = std::move(snapshot).value();
      whole = true;
    } else {
      storage->assign(ORV_TRY(read_state_rows(store, &damaged_rows)));
    }
  }  // the read buffers wipe themselves here
  const crypto::Ed25519KeyPair& identity = session.identity().keys.signing();
  const records::Id16& device_id = session.identity().device_id;
  auto device_read = store.kv_get(kMlsNs, as_bytes(kMlsDeviceKey));
  if (!device_read && device_read.error() != storage::StoreError::kCorrupt) {
    return Err(storage::store_engine_error(device_read.error()));
  }
  if (device_read && !*device_read) {
    MlsDevice device = ORV_TRY(create_mls_device(*storage, identity, device_id));
    return MlsContext{std::move(storage), std::move(device), &store, std::move(tag), whole, memory};
  }
  std::optional<MlsDevice> device;
  Bytes record;
  if (device_read) {
    record.assign((*device_read)->span().begin(), (*device_read)->span().end());
    auto restored = restore_or_recall_device(*storage, record, memory.get());
    if (!restored && restored.error().kind() != records::EngineErrorKind::kStoreDamaged) {
      return Err(restored.error());
    }
    if (restored) {
      device = std::move(restored).value();
    } else {
      store.note_damage();
    }
  }
  if (!device) {
    // The record or the signer was in a damaged row (the read that met it
    // counted it). A record lost alone is made again from the signer and
    // written over the damaged row at once; a signer lost is replaced.
    if (memory != nullptr) {
      memory->store = nullptr;
      memory->storage.reset();
      memory->tag_at.reset();
    }
    const bool record_lost = !device_read || !DeviceRecord::from_versioned(record);
    if (record_lost) device = rebuild_mls_device(*storage, identity, device_id);
    if (device) {
      record = encode_mls_device(*device);
      if (!store.kv_put(kMlsNs, as_bytes(kMlsDeviceKey), record)) return Err(EngineError::storage());
    } else {
      device = ORV_TRY(renew_mls_device(store, *storage, identity, device_id, damaged_rows, tag));
      record = encode_mls_device(*device);
      whole = false;
    }
    mark = store.change_mark();
  }
  if (!whole && !tag.empty()) {
    if (memory == nullptr) {
      memory = std::make_shared<MlsStateMemory>();
      session.set_mls_state_memory(memory);
    }
    memory->store = &store;
    memory->tag = tag;
    if (mark) {
      memory->tag_at = *mark;
    } else {
      memory->tag_at.reset();
    }
    memory->device_record = record;
    memory->storage = storage->copy();
    memory->device = clone_mls_device(*device);
  }
  return MlsContext{std::move(storage), std::move(*device), &store, std::move(tag), whole, memory};
}

Result<void, records::EngineError> save_mls_state(Engine& engine, MlsContext& context,
                                                  storage::WriteBatch& batch) {
  if (context.store == nullptr) return Err(EngineError::storage());
  storage::Store& store = *context.store;
  const Bytes stored_tag = ORV_TRY(read_tag(store));
  auto fresh = crypto::random_array<16>();
  if (!fresh) return Err(EngineError::crypto());
  if (context.whole || stored_tag != context.tag) {
    ORV_TRY(add_whole_state(store, *context.storage, batch));
  } else {
    context.storage->visit_changes([&](ByteView key, const ByteView* value) {
      if (value != nullptr) {
        batch.add_put(kMlsStateNs, key, *value);
      } else {
        batch.add_delete(kMlsStateNs, key);
      }
    });
  }
  context.storage->clear_changes();
  if (context.memory != nullptr) {
    context.memory->store = nullptr;
    context.memory->storage.reset();
    context.memory->tag_at.reset();
  }
  context.tag.assign(fresh->begin(), fresh->end());
  context.whole = false;
  batch.add_put(kMlsNs, as_bytes(kMlsTagKey), context.tag);
  const Bytes device = encode_mls_device(context.device);
  batch.add_put(kMlsNs, as_bytes(kMlsDeviceKey), device);
  engine.call_steps().keep_call_keys_with_group(engine, context);
  return Ok();
}

}  // namespace orv::engine
