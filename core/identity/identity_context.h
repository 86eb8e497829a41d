// IdentityContext: what the engine holds for the identity active on this
// installation, and open_identity, which makes it from an opened vault.
//
// Thread contract: an IdentityContext is owned by the engine's unlocked
// session and touched only under the engine's session lock. open_identity is
// a blocking file operation (it opens the store and may write the device
// state); any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/result.h"
#include "core/fs/fs.h"
#include "core/identity/account_state.h"
#include "core/identity/key_chain.h"
#include "core/messaging/olm/account.h"
#include "core/storage/store.h"
#include "core/storage/vault.h"

namespace orv::identity {

struct IdentityContext {
  uint32_t index = 0;
  IdentityKeys keys;
  // device_id is the id this identity uses on this installation.
  Id16 device_id{};
  std::unique_ptr<storage::Store> store;
  LocalAccountState account;
  // device_state is this installation's Olm account for the identity.
  olm::Account device_state;
};

// open_identity opens identity n of an unlocked account: its seed (from the
// master seed, or the linked device's list, where a missing n is Crypto),
// its keys, its device state (a missing file gives a fresh Olm account that
// is saved at once; any other failure keeps the file as it is and fails),
// its account state (missing gives a new record), its store, and its device
// id here. Nothing is sent to the relay.
Result<IdentityContext, EngineError> open_identity(fs::FileSystem& fs, const std::string& dir,
                                                   const SecretArray<32>& vault_key,
                                                   const storage::VaultRecord& record, uint32_t n);

// remove_identity_files deletes identity n's device state, account state and
// database, ignoring every failure.
void remove_identity_files(fs::FileSystem& fs, const std::string& dir, uint32_t n);

}  // namespace orv::identity
