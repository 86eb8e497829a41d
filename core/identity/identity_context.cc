/*
 * Opens one identity of a vault: derives its keys, loads or creates its Olm account, loads its
 * account state, opens its store, and moves everything into one IdentityContext. The first step
 * that fails ends the call with an error, so a partly filled context is never returned. A new Olm
 * account saved before a later step fails stays on disk for the next call to load.
 */
#include "core/identity/identity_context.h"

#include "core/identity/device_records.h"
#include "core/storage/keys.h"
#include "core/storage/sealed_file.h"
#include "core/storage/state_files.h"

namespace orv::identity {

Result<IdentityContext, EngineError> open_identity(fs::FileSystem& fs, const std::string& dir,
                                                   const SecretArray<32>& vault_key,
                                                   const storage::VaultRecord& record, uint32_t n) {
  auto keys = identity_keys_of(record.secret, n);
  if (!keys) return Err(keys.error());

  auto loaded = storage::load_device_state<olm::Account>(fs, dir, vault_key, n);
  std::optional<olm::Account> device_state;
  if (loaded) {
    device_state.emplace(std::move(loaded).value());
  } else if (loaded.error().kind == storage::DeviceStateErrorKind::kMissing) {
    device_state.emplace(ORV_TRY(new_olm_account()));
    // The new account is saved before it is returned; otherwise the next open would make another
    // one with different Olm keys.
    auto saved = storage::save_device_state(*device_state, fs, dir, vault_key, n);
    if (!saved) return Err(storage::device_state_engine_error(saved.error()));
  } else {
    // Only a missing file leads to a new account. Replacing one that cannot be read would discard
    // the Olm keys it holds.
    return Err(storage::device_state_engine_error(loaded.error()));
  }

  LocalAccountState account =
      ORV_TRY(storage::load_account_state_file<LocalAccountState>(fs, dir, vault_key, n));

  auto store = storage::Store::open(fs, dir, n, keys->storage_key());
  if (!store) return Err(storage::store_engine_error(store.error()));

  const Id16 device_id = identity_device_id(vault_key, record.device_id, n);
  // The values are matched to the fields by position, so their order has to follow the declaration
  // of IdentityContext.
  return IdentityContext{n,
                         std::move(keys).value(),
                         device_id,
                         std::move(store).value(),
                         std::move(account),
                         std::move(*device_state)};
}

void remove_identity_files(fs::FileSystem& fs, const std::string& dir, uint32_t n) {
  storage::remove_identity_files(fs, dir, n);
}

}  // namespace orv::identity
