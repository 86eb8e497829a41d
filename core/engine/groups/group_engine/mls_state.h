// The device's MLS state as the engine keeps it: the MLS library's storage
// with one kv "mls-state" entry per storage entry (its key the storage key),
// a save tag in kv "mls"/"tag", the device's signer and credential in kv
// "mls"/"device", the check that turns a member's credential back into the
// identity and device it names, and the one group configuration every group
// is made and joined with.
//
// A save writes only the entries changed since the context was loaded or
// last saved, and a new tag. It writes the whole storage instead, replacing
// every "mls-state" entry, when the context may not know what is stored:
// it was read from the one snapshot earlier versions kept in kv
// "mls"/"provider" (which that save removes), or the stored tag is not the
// one the context loaded or last saved (another context saved since, or the
// batch of its last save did not land).
//
// Every group operation loads a context at its start, works on it in memory
// and adds it back to the batch that carries its other changes, so the MLS
// state and what depends on it land in one transaction. Functions here run
// with the engine's session lock held by their caller; a context belongs to
// the one operation that loaded it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/ed25519.h"
#include "core/mls/group.h"
#include "core/mls/storage.h"
#include "core/records/devices.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/storage/store.h"
#include "core/storage/upkeep.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

inline constexpr std::string_view kMlsNs = "mls";
inline constexpr std::string_view kMlsProviderKey = "provider";  // earlier versions' snapshot
inline constexpr std::string_view kMlsDeviceKey = "device";
inline constexpr std::string_view kMlsTagKey = "tag";
inline constexpr std::string_view kMlsStateNs = "mls-state";

// A leaf credential: 1 | identity [32] | device [16] | signature key bytes
// | signer [32] | signature [64]; 178 bytes with an Ed25519 key.
inline constexpr size_t kLeafCredentialSize = 178;

// DeviceRecord, the value of kv "mls"/"device" (versioned):
//   public_key bytes | credential bytes
struct DeviceRecord {
  Bytes public_key;
  Bytes credential;
  ORV_FIELDS(public_key, credential);
  ORV_RECORD(DeviceRecord);
};

// The creator's leaf lives from an hour ago to 84 days ahead.
inline constexpr uint64_t kLeafNotBeforeSlackS = 3'600;
inline constexpr uint64_t kCreatorLeafLifetimeS = 7'257'600;

// MlsDevice is the device's MLS signer and the basic credential whose
// identity bytes are its signed leaf binding. Never re-signed: a device
// keeps the credential it was created with, until damage takes its signer
// (load_mls_context).
struct MlsDevice {
  crypto::Ed25519KeyPair signer;
  Bytes public_key;
  mls::Credential credential;
};

// clone_mls_device copies a device without deriving its signer again.
MlsDevice clone_mls_device(const MlsDevice& device);

// MlsStateMemory is the MLS state as the session last read it from its
// store: the store, the save tag and the "mls"/"device" bytes it was read
// at, the storage and the device restored from it. Every save writes a new
// tag beside its entries and the device, so while the store holds that same
// tag it holds this state, and a load takes a copy of it (the storage
// shares its entries until written) instead of reading and opening every
// entry and deriving the signer again. A save forgets the state (`store` null, no storage), so
// that the secrets a save removes do not live on here, and keeps the
// device: no save changes its signer, and a load that reads the entries
// again takes it when the record and the stored signer are the same.
//
// tag_at is the store's change mark (Store::change_mark) read before the
// stored tag was last found to be `tag`: while the store's mark is still
// that one nothing was written since, and a load takes the tag as it was
// without reading it again.
struct MlsStateMemory {
  const storage::Store* store = nullptr;
  Bytes tag;
  std::optional<storage::Store::ChangeMark> tag_at;
  Bytes device_record;
  std::unique_ptr<mls::Storage> storage;
  std::optional<MlsDevice> device;
};

// MlsContext is the loaded MLS state of the active identity's device.
// `store` is the store it was loaded from (not owned; the session's, which
// outlives the operation); `tag` the save tag it was loaded at or last
// saved with (empty when none was stored); `whole` is set when its next
// save must write the whole storage; `memory` the session's memory a save
// forgets (null for a context made by hand).
struct MlsContext {
  std::unique_ptr<mls::Storage> storage;
  MlsDevice device;
  storage::Store* store = nullptr;
  Bytes tag;
  bool whole = false;
  std::shared_ptr<MlsStateMemory> memory;
};

// The provider snapshot is how earlier versions stored the whole storage in
// kv "mls"/"provider"; it is read to open such a store, and written only to
// make one (tests).
//
// write_provider_snapshot writes the storage as
//   count u64be | count × (key_len u64be | value_len u64be | key | value)
// in ascending key order, so the bytes depend on the content alone; an empty
// storage is eight zero bytes. The buffer is wiped when dropped.
SecretBuffer write_provider_snapshot(const mls::Storage& storage);

// read_provider_snapshot parses a snapshot into a new storage (a later
// duplicate key wins). Fewer than 8 bytes, an entry running past the end
// (lengths are checked against the bytes left, never added up) or any byte
// after the last entry is StoreDamaged.
Result<std::unique_ptr<mls::Storage>, records::EngineError> read_provider_snapshot(ByteView bytes);

// encode_leaf_credential gives the credential bytes of a signed binding.
Bytes encode_leaf_credential(const records::SignedMlsLeafBinding& binding);

// create_mls_device makes a signer, stores it in storage and binds it to the
// identity and device with the identity's signature. Crypto when no key can
// be made.
Result<MlsDevice, records::EngineError> create_mls_device(mls::Storage& storage,
                                                          const crypto::Ed25519KeyPair& identity,
                                                          const records::Id16& device);

// restore_mls_device finds the stored record's signer in storage;
// StoreDamaged when the record does not parse or the key pair is not there.
Result<MlsDevice, records::EngineError> restore_mls_device(const mls::Storage& storage, ByteView record);

// encode_mls_device is the value of kv "mls"/"device":
//   1 | public_key bytes | credential bytes
Bytes encode_mls_device(const MlsDevice& device);

// check_leaf_credential gives the identity and device a credential binds
// signature_key to: a basic credential holding 1 and a complete signed
// leaf binding, signed by the identity it names, over exactly that key.
// Any problem gives nothing.
std::optional<storage::LeafBinding> check_leaf_credential(const mls::Credential& credential,
                                                          ByteView signature_key);
std::optional<storage::LeafBinding> check_leaf_credential(const mls::LeafNode& leaf);

// group_config is the configuration of every group: PrivateMessage only,
// 128-byte padding, one past epoch, no resumption PSKs, the tree in every
// Welcome, tolerance 5 and forward distance 1000.
mls::GroupConfig group_config();

// creator_leaf_lifetime is the lifetime of a group creator's leaf at now.
mls::Lifetime creator_leaf_lifetime(uint64_t now_seconds);

// MemberLeaf is one leaf of a group whose credential checks out.
struct MemberLeaf {
  uint32_t leaf = 0;
  storage::LeafBinding binding;
};

// member_leaves walks the tree in leaf order, skipping blank leaves and
// leaves whose credential does not check out.
std::vector<MemberLeaf> member_leaves(const mls::Group& group);

// group_member_identities gives the sorted, distinct identities of the
// group's checked leaves.
std::vector<records::Key32> group_member_identities(const mls::Group& group);

// sorted_identities gives the sorted, distinct identities of those leaves
// whose credential checks out (a commit's added or removed leaves).
std::vector<records::Key32> sorted_identities(const std::vector<std::pair<mls::LeafIndex, mls::LeafNode>>& leaves);

// load_mls_context reads the session's MLS state: the snapshot of an
// earlier version when one is stored, otherwise the "mls-state" entries
// (or the session's memory of them, see MlsStateMemory); then the tag and
// the device. With no device stored a new one is made (it becomes
// permanent with the first committed save). A damaged row costs only what
// it holds, and the read that met it counts it as the store's damage:
//   - a damaged "mls-state" entry is left out (a group it held reads as
//     damaged, see load_held_group);
//   - a damaged tag reads as none;
//   - a damaged device record, the signer being the one the storage holds,
//     is made again from it and written over the row at once;
//   - a signer lost (its entry, or the record and the signer both) is
//     replaced by a new one bound to the identity and device as the first
//     was; every group and key package of the storage goes with the old
//     one, the change is committed at once and the damaged entries are
//     dropped after it (renew_mls_device, in mls_state.cc), so each room
//     held reads as damaged until its members bring this device in again
//     (join_group_from_welcome) and the next top-up replaces the packages
//     the relay holds.
// A read failure other than damage is Storage; a snapshot that does not
// parse is StoreDamaged (counted); a device that cannot be made is Crypto.
// Read bytes are wiped.
Result<MlsContext, records::EngineError> load_mls_context(Engine& engine, UnlockedSession& session);

// save_mls_state adds the changed "mls-state" entries (or, see above, all
// of them), a new tag and the device to the batch (nothing is committed),
// takes the tag as the context's own, forgets the storage's changes and the
// session's memory of the state, and then has the calls area keep an
// active call whose keys come from a group in step with the saved state
// (CallSteps::keep_call_keys_with_group: a group gone or left ends the
// call, a new epoch re-keys it). The batch holds the whole change from the
// stored state to the context's, so it lands or fails whole. Storage when
// the context was not loaded from a store or the stored tag or entries
// cannot be read, Crypto when no tag can be made.
Result<void, records::EngineError> save_mls_state(Engine& engine, MlsContext& context,
                                                  storage::WriteBatch& batch);

}  // namespace orv::engine
