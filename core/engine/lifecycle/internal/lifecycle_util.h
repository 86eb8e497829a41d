// Steps the lifecycle files share. Not a public interface.
#pragma once

#include <stop_token>

#include "core/engine/engine.h"
#include "core/engine/lifecycle/password.h"
#include "core/identity/account_state.h"
#include "core/messaging/olm/account.h"

namespace orv::engine::internal {

// password_copy is a wiped copy of a password view.
inline SecretBuffer password_copy(ByteView password) { return SecretBuffer(password); }

// post_new_account builds, signs and sends the account-creation record:
// the device certificate and the registration (one clock reading for both),
// the profile card of the account state, the key backup of the master seed
// under the registration's export key, all signed by the main identity.
// Crypto for a record that cannot be made; relay failures through
// engine_error_from_relay.
EngineResult<void> post_new_account(Engine& engine, const records::AccountName& name,
                                    const PasswordRegistration& registration, const identity::IdentityKeys& keys,
                                    const identity::AccountState& state, const olm::Account& device_state,
                                    const Id16& device_id, const SecretArray<32>& master_seed,
                                    std::stop_token stop);

// master_seed_of is the vault record's master seed, or nullopt on a linked
// device.
const SecretArray<32>* master_seed_of(const storage::VaultRecord& record);

// remove_created_account removes what a local account creation wrote, from
// the last step reached back: the store, the account state, the device
// state, "vault.key.seed" and "vault.bin" (shredded). Failures are ignored.
enum class CreatedUpTo : uint8_t { kNothing, kVault, kSeedFile, kDeviceState, kAccountState, kStore };
void remove_created_account(Engine& engine, CreatedUpTo reached);

// install_replacing installs session, first ending an installed one through
// the lock path.
void install_replacing(Engine& engine, SessionGuard& guard, UnlockedSession session);

// end_if_unlocked ends an installed session through the lock path.
void end_if_unlocked(Engine& engine, SessionGuard& guard);

}  // namespace orv::engine::internal
