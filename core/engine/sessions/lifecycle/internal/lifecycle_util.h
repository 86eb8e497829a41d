// Steps the lifecycle files share. Not a public interface.
#pragma once

#include <array>
#include <stop_token>
#include <string_view>

#include "core/engine/hub/engine.h"
#include "core/crypto/aead.h"
#include "core/engine/sessions/lifecycle/password.h"
#include "core/identity/account_state.h"
#include "core/messaging/olm/account.h"
#include "core/relay/relay_api.h"
#include "core/storage/vault.h"

namespace orv::engine::internal {

// password_copy is a wiped copy of a password view.
inline SecretBuffer password_copy(ByteView password) { return SecretBuffer(password); }

// account_creation builds and signs the account-creation record: the
// device certificate and the registration (one clock reading for both), the
// profile card of the account state, the key backup of the master seed
// under the registration's export key, all signed by the main identity.
// Crypto for a record that cannot be made.
EngineResult<relay::SignedAccountCreation> account_creation(Engine& engine, const records::AccountName& name,
                                                            const PasswordRegistration& registration,
                                                            const identity::IdentityKeys& keys,
                                                            const identity::AccountState& state,
                                                            const olm::Account& device_state, const Id16& device_id,
                                                            const SecretArray<32>& master_seed);

// post_new_account builds the record (account_creation) and sends it;
// relay failures through engine_error_from_relay.
EngineResult<void> post_new_account(Engine& engine, const records::AccountName& name,
                                    const PasswordRegistration& registration, const identity::IdentityKeys& keys,
                                    const identity::AccountState& state, const olm::Account& device_state,
                                    const Id16& device_id, const SecretArray<32>& master_seed,
                                    std::stop_token stop);

// relay_refused: the relay answered the request with a refusal of its own,
// so it did not act on it. Any other failure (no reply, a reply cut short
// or unreadable) leaves open whether it did.
inline bool relay_refused(const relay::RelayFailure& f) { return f.kind == relay::RelayFailureKind::kRefused; }

// pending_phrase_key is the key "vault.phrase" is sealed under on a main
// device: derived from the master seed, so the phrase can be written before
// "vault.bin" exists and is read only by whoever opened the vault. Crypto
// when the derivation fails.
EngineResult<SecretArray<32>> pending_phrase_key(const SecretArray<32>& master_seed);

// master_seed_of is the vault record's master seed, or nullopt on a linked
// device.
const SecretArray<32>* master_seed_of(const storage::VaultRecord& record);

// remove_created_account removes what a local account creation wrote, from
// the last step reached back: the store, the account state, the device
// state, "vault.key.seed", "vault.bin" and the pending phrase (shredded).
// Failures are ignored.
enum class CreatedUpTo : uint8_t { kNothing, kPhrase, kVault, kSeedFile, kDeviceState, kAccountState, kStore };
void remove_created_account(Engine& engine, CreatedUpTo reached);

// install_replacing installs session, first ending an installed one through
// the lock path.
void install_replacing(Engine& engine, SessionGuard& guard, UnlockedSession session);

// end_if_unlocked ends an installed session through the lock path.
void end_if_unlocked(Engine& engine, SessionGuard& guard);

// ---- A password change the relay has not confirmed (password_change.cc).
//
// A change writes "vault.next" before the relay hears of it: the seed-wrap
// key sealed under the new password, which with "vault.key.seed" opens the
// vault. Until the change is settled either password opens this device.
// Once the relay took the new password "vault.bin" is wrapped under it and
// the file goes; when the relay refused it, the file goes. A change whose
// answer never came (a crash, a lost reply) is settled by the next unlock
// or sign-in with the password typed there: that one is given to the relay
// and "vault.bin" is wrapped under it, so whichever of the two the user
// believes in becomes the only one.
//
// "vault.next" layout (integers little-endian), 100 bytes:
//   0   4   memory_kib u32   the Argon2id costs of "vault.bin" when written
//   4   4   time_cost u32
//   8   4   lanes u32
//   12  16  salt of the password key
//   28  24  nonce
//   52  48  the seed-wrap key (32 bytes + tag), XChaCha20-Poly1305 under the
//           key stretched from the new password as "vault.bin"'s is;
//           associated data kPendingPasswordAad followed by bytes 0-27
// It holds the seed-wrap key rather than the master seed, so that without
// "vault.key.seed", which a wipe shreds among the first files, it opens
// nothing.
inline constexpr std::string_view kPendingPasswordAad = "orvane/v1/pending-password";
inline constexpr size_t kPendingPasswordHeadSize = 52;
inline constexpr size_t kPendingPasswordFileSize = 100;

// encode_pending_password lays the file out; password_key is the key
// stretched from the new password with these costs and salt.
Bytes encode_pending_password(const storage::VaultKdfParams& params, const std::array<uint8_t, 16>& salt,
                              const crypto::XNonce& nonce, const SecretArray<32>& password_key,
                              const SecretArray<32>& seed_wrap_key);
// open_pending_password stretches password with the file's costs and salt
// (the caller is on the blocking pool) and opens the seed-wrap key:
// VaultCorrupt for a file of another size, the vault's refusal for costs
// out of bounds, WrongPassword when it does not open.
EngineResult<SecretArray<32>> open_pending_password(ByteView file, std::string_view password);

// OpenedEither is a vault opened by open_vault_either: the vault key and the
// record of "vault.bin", and whether the password was the pending one of
// "vault.next".
struct OpenedEither {
  storage::OpenedVault vault;
  bool by_pending = false;
};

// open_vault_either opens "vault.bin" with the password on the blocking
// pool; on a main device with a pending change, a password "vault.bin"
// refuses that opens "vault.next" opens "vault.bin" through the seed file.
// Errors as an unlock's (WrongPassword when neither opens; a pending file
// that does not read or open counts as none).
EngineResult<OpenedEither> open_vault_either(Engine& engine, ByteView password);

// settle_pending_password settles a pending change with the password the
// user just opened the vault with: it goes to the relay (a new registration
// and key backup, authenticated as the main device), then "vault.bin" is
// wrapped under it when it was the pending one (by_pending), and
// "vault.next" is shredded. Ok
// when nothing is pending. A session that is not online, or any failure,
// leaves the change pending for the next time. Answers whether a pending
// change was settled. The caller holds the session lock.
EngineResult<bool> settle_pending_password(Engine& engine, UnlockedSession& session, ByteView password,
                                           bool by_pending, std::stop_token stop);

// opening_notice is what an unlock or sign-in that opened this device's
// vault tells the user: the name held by another account (name_taken,
// from register_account_on_relay), a pending change undone (the old
// password settled it), or the password changed on another device
// (changed_elsewhere, from password_changed_elsewhere). It asks the relay
// nothing: an unlock must not wait on a password login.
AccountNotice opening_notice(bool name_taken, bool change_undone, bool changed_elsewhere);

// ---- The version of the relay's password record (password_change.cc).
//
// The relay names its password record's version in the answer to every
// sign-in of the account's main identity. This device keeps the version it
// last knew in "vault.pwversion" (sealed under the vault key), written when
// this device set the password itself (sign-up, a change, the reset, the
// adoption of the relay's); a version the relay names that differs tells
// that the password was changed or reset on another device. Noticing it
// costs no request of its own (only this device's own changes sign in once
// more to learn their new version). The relay's word only raises the
// notice: nothing is changed here until the user's password passes a real
// login (adopt_account_password).
//
// "vault.pwversion" holds the version as 8 bytes little-endian; a file that
// is absent or does not open counts as none.

// password_changed_elsewhere reads the answer of the sign-in that opened
// session (the main identity, by its account sync) against the known
// version: true when they differ and no change of this device is pending.
// With no version known yet (a device from before it was kept, or an
// account the relay has just taken), the relay's becomes the known one and
// nothing is told. A linked device, a session that did not sign in, a
// relay that names no version: false, nothing written.
bool password_changed_elsewhere(Engine& engine, const UnlockedSession& session);

// heard_password_change is password_changed_elsewhere for a session that
// stays open, run by every pass: a sign-in made since it opened (a token
// renewed by the pass or by a command before it) that names a version other
// than the known one sets the session's password_changed_elsewhere, under
// the same rules, and answers true once, when it does so. It asks the relay
// nothing and reads no file while the latest sign-in is the one it judged
// last (judged holds that answer's serial; the caller keeps it between
// passes) or the session already tells the change. The caller holds the
// session lock.
bool heard_password_change(Engine& engine, UnlockedSession& session, uint64_t& judged);

// keep_signed_in_version makes the version the session's sign-in heard the
// known one: for the steps where this device itself just gave the relay
// its password (the reset) or took the relay's (a sign-in). No version
// heard: the known one is forgotten, so the next sign-in takes the relay's.
void keep_signed_in_version(Engine& engine, const UnlockedSession& session);

// keep_password_version writes version as the known one, or removes the
// file for none. A failed write removes it too: a stale version would tell
// of a change nobody made elsewhere.
void keep_password_version(Engine& engine, const UnlockedSession& session, std::optional<uint64_t> version);

// own_version is the version the relay names just after this device
// changed the relay's record itself (a change, a settled one), by one more
// sign-in of the main device (password_version_now); none when that fails,
// so that keeping it forgets the known version and the next sign-in takes
// the relay's without a notice (the sign-in answer heard before the change
// is forgotten too: it names the record the change replaced). The callers
// read it while their change is still pending and keep it before the
// pending file goes: a stop at any point leaves either the change to settle
// or the version known.
std::optional<uint64_t> own_version(Engine& engine, UnlockedSession& session, std::stop_token stop);

// password_version_now signs the main device in once more, apart from the
// cached session, for the version the relay names now (none from a relay
// that keeps none): for the steps that just changed the relay's record
// themselves, and for the adoption, which reads it before its login so
// that a change made in between is told again rather than missed.
EngineResult<std::optional<uint64_t>> password_version_now(Engine& engine, UnlockedSession& session,
                                                           std::stop_token stop);

// drop_pending_password shreds "vault.next"; for the steps that give this
// device and the relay one password by other means (the relay's password
// adopted at sign-in, the reset with the recovery phrase) and for the panic
// wipe. Failures are ignored: a file left behind only opens the same vault.
void drop_pending_password(Engine& engine);

}  // namespace orv::engine::internal
