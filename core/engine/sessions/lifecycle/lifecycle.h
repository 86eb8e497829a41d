// The account lifecycle: sign-up, local account creation, unlocking,
// signing in (with or without a vault on this installation), the account's
// registration on the relay, lock, sign-out, panic wipe, the password
// change and the reset with the recovery phrase.
//
// Every operation here is a blocking engine operation for a command worker.
// Each takes the engine's session lock itself, after its input checks (so a
// badly typed input fails at once even while another operation holds the
// lock), and holds it to its end across relay requests and blocking work.
// Argon2id runs only on the engine's blocking pool. Passwords and phrases
// arrive as views of the caller's buffers; every copy made here is a
// SecretBuffer wiped when dropped. Nothing is logged. The steps that create
// or open a vault (sign-up, unlock, sign-in, the reset, and linking as a new
// device) refuse an engine retired for a relay change with RelayUntrusted,
// first thing under the lock, before any relay request or file write.
//
// The page-facing steps around these (the desktop's lock counter, stopping
// the background loops, cancelling transfers, starting the loops after a
// session opens, forgetting the configuration) are the desktop's.
#pragma once

#include <chrono>

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/engine/hub/engine.h"
#include "core/engine/hub/seams/receivers.h"
#include "core/identity/recovery_phrase.h"
#include "core/messaging/olm/account.h"
#include "core/records/names.h"

namespace orv::engine {

// ---- Ending a session.

// end_unlocked_session ends the unlocked session, with or without one
// installed (the caller holds the session lock): the link slot is reset
// with Locked, an active call's Leave is posted (post_leave_at_session_end,
// bounded), the session-bound work of other areas ends, the call is
// dropped, the card cache is
// emptied, the unlock generation rises by one, the session is taken out, its
// transport stopped and it is dropped (keys wiped), and the relay session
// cache is emptied (which renews the relay client's connections).
void end_unlocked_session(Engine& engine, SessionGuard& guard);

// lock_engine resets the link slot before waiting for the lock (so a waiting
// link completion ends at once), then ends the session. Never fails.
void lock_engine(Engine& engine);

// sign_out tells the relay to end this device's session (one forced renewal
// and repeat after Unauthorized) and locks whatever the relay said. NoVault
// or Locked with nothing unlocked, before any request. A refusal NotFound
// counts as success; any other relay failure is returned after the lock.
EngineResult<void> sign_out(Engine& engine, std::stop_token stop = {});

// panic_wipe destroys this installation's copy of the account: a first wipe
// pass before the session lock is asked for (the wrapped vault key is gone
// even while another operation holds the lock), the session's end under the
// lock, and a second pass once the stores are closed. The first pass's
// failure, else the second's, through the vault conversion.
EngineResult<void> panic_wipe(Engine& engine);

// relay_ended_session reports the refusals that end this device's session
// for good: the relay holds the account as suspended or this device as
// revoked. No retry helps; the caller ends the session and says why.
bool relay_ended_session(const EngineError& e);

// note_relay_refusal keeps what a refusal that ended this device's session
// says for good: for a revoked device it writes the revocation mark
// (storage::write_revoked_mark), so that the next start can say so before a
// password is typed. A suspension is not kept: it can be lifted. A failed
// write costs only that early notice. The engine hands it every refusal
// its relay session cache hears, and the steps below call it for the
// refusals they see themselves. Any thread; no lock is needed.
void note_relay_refusal(Engine& engine, const EngineError& e);

// lock_after_refusal notes the refusal, then locks: how a running device
// ends a session the relay refused for good.
void lock_after_refusal(Engine& engine, const EngineError& e);

// ---- Opening a session.

// create_local_account writes this installation's account for the master
// seed: "vault.bin" (on the blocking pool), "vault.key.seed", identity 0's
// device and account state and its store, and returns the session, not yet
// installed, with online and password_account clear. A pending phrase (the
// new account's recovery phrase at sign-up; empty for none) is sealed first,
// before "vault.bin", so that no vault is ever left without the phrase it
// was made from. The caller holds the session lock and has found no vault.
// A failure removes exactly the files this call wrote; "an account already
// exists" touches nothing.
EngineResult<UnlockedSession> create_local_account(Engine& engine, olm::Account device_state,
                                                   identity::LocalAccountState account_state,
                                                   const records::AccountName& account_name, ByteView password,
                                                   const SecretArray<32>& master_seed, const Id16& device_id,
                                                   bool relay_registered, ByteView pending_phrase = {});

// enter_unlocked builds the session for an opened vault: the lowest listed
// identity becomes active, its files and store are opened (a missing device
// state gets a fresh Olm account and clears relay_registered in
// "vault.bin"), the relay session cache is emptied, one account sync runs
// (online tells whether it succeeded) and trust resumes. A sync the relay
// refuses because the account is suspended or this device revoked
// (relay_ended_session) fails the whole step with that refusal and nothing
// stays open; a revocation is noted first (note_relay_refusal). A sync that
// succeeds removes a revocation mark: the relay has just accepted this
// device. The caller holds the session lock and installs the result.
// The sync runs for at most kUnlockSyncBudget (or until stop): a relay that
// holds its requests leaves the session offline then, as a relay that is
// down does, rather than holding the unlock for the relay client's whole
// time-out; the background passes reach the relay once it answers.
EngineResult<UnlockedSession> enter_unlocked(Engine& engine, storage::OpenedVault opened,
                                             std::stop_token stop = {});

// kUnlockSyncBudget: how long the account sync of an opening session may
// run. A relay that answers takes milliseconds a request.
inline constexpr std::chrono::milliseconds kUnlockSyncBudget{8'000};

// register_account_on_relay creates the password account on the relay when
// a main device's new session is online and the relay lacks it:
// password_account tells whether the relay accepted it. Answers true when
// the relay refused the account's name as held by another account (the
// user must choose another: choose_account_name).
bool register_account_on_relay(Engine& engine, UnlockedSession& session, ByteView password,
                               std::stop_token stop = {});

// adopt_account_password makes the relay's password this device's, while
// unlocked (AccountNotice::kPasswordChangedElsewhere: a password changed or
// reset on another device): when the relay accepts the account's name with
// password, "vault.bin" is wrapped under it through the master seed of the
// relay's key backup, the version of the relay's password record read just
// before the login becomes the known one, and the notice ends. Main device
// only; a password the relay refuses is WrongPassword and changes nothing.
EngineResult<SessionInfo> adopt_account_password(Engine& engine, ByteView password, std::stop_token stop = {});

// choose_account_name gives an account the relay never held
// (AccountNotice::kAccountNameTaken) another name: it is written to this
// device's vault, then the account is created on the relay under it with
// password, which must open this device. Main device, online, and only
// while the relay lacks the account (else InvalidInput "account name").
// A name the relay also refuses stays on this device and fails with the
// refusal; the user picks again.
EngineResult<SessionInfo> choose_account_name(Engine& engine, std::string_view account_name, ByteView password,
                                              std::stop_token stop = {});

// unlock_engine opens "vault.bin" with the password, offline, and installs
// the session. NoVault before any password work. An unlocked engine's old
// session is ended through the lock path once the password opened the vault.
// The account sync's sign-in tells whether the relay's password record is
// still the one this device last knew; when not, the notice is
// kPasswordChangedElsewhere (internal/lifecycle_util.h), at no request of
// its own.
// While a password change awaits the relay's answer either password opens
// it, and the one typed here settles the change once the session is online
// (internal/lifecycle_util.h).
EngineResult<SessionInfo> unlock_engine(Engine& engine, ByteView password, std::stop_token stop = {});

// watch_password_too is the account watch of every engine's pass: inner's
// checks, then whether a sign-in made while the session stayed open (its
// token renewed) found the account's password changed on another device
// (internal/lifecycle_util.h heard_password_change). When it did, the
// session tells kPasswordChangedElsewhere from then on and one
// event::AccountNotice is appended; a renewal that hears the same again
// raises nothing. No relay request or password work of its own.
std::shared_ptr<AccountWatch> watch_password_too(std::shared_ptr<AccountWatch> inner);

// SignUpResult: the new session and the phrase. Until the user confirms
// having saved it, the phrase also stays sealed on this installation
// (pending_recovery_phrase).
struct SignUpResult {
  SessionInfo session;
  identity::RecoveryPhrase phrase;
};

// sign_up creates the account on this installation (the main device), then
// on the relay, and installs its session. Input rules first (account name,
// username, password), then VaultExists with no relay traffic. The relay
// only reserves the password registration before the local account (the
// phrase sealed first) is written, so the relay never holds an account this
// device could lose. A creation the relay refuses removes the local account
// again and fails with the refusal; one whose answer never came keeps it
// and signs up all the same: the account sync finds out whether the relay
// holds the account, and an unlock makes up for a missing one.
EngineResult<SignUpResult> sign_up(Engine& engine, std::string_view account_name, std::string_view username,
                                   ByteView password, std::stop_token stop = {});

// sign_in_account: with a vault (road A) it is opened with the password
// (either password of a pending change, which it settles as unlock_engine
// does), falling back to the relay's copy of the password on a main device;
// the vault must belong to the typed name. Without one (road B) the account is
// recovered from the relay as a new main device. Installs the session. The
// password follows the sign-up rule (password_acceptable; InvalidInput
// "password").
EngineResult<SessionInfo> sign_in_account(Engine& engine, std::string_view account_name, ByteView password,
                                          std::stop_token stop = {});

// adopt_relay_password (road A, the vault refused the password): when the
// relay accepts the name and password, the master seed from its key backup
// re-keys "vault.bin" under the password. On a linked device, which holds
// no master seed, nothing is re-keyed: a password the relay accepts is
// NotOnLinkedDevice, one it refuses WrongPassword. The caller holds the
// session lock.
EngineResult<storage::OpenedVault> adopt_relay_password(Engine& engine, const records::AccountName& name,
                                                        ByteView password, std::stop_token stop = {});

// sign_in_new_device (no vault): login, the master seed from the key backup
// checked against the relay's main identity key, a new local account and the
// first sync; a failed creation or sync leaves no account files. The caller
// holds the session lock and installs the result.
EngineResult<UnlockedSession> sign_in_new_device(Engine& engine, const records::AccountName& name,
                                                 ByteView password, std::stop_token stop = {});

// change_password writes "vault.next" under the new password, re-registers
// the password with the relay (with a new key backup), then puts
// "vault.next" in place of "vault.bin". Main device only. The old password
// may be either of a pending change, which is settled with it first. A
// refusal of the relay removes "vault.next" again; a change whose answer
// never came stays pending (internal/lifecycle_util.h) and fails with the
// relay's failure. With a burner active the relay requests and the backup still use
// the main identity's keys and this installation's device id, because the
// relay keeps the password account under the main identity and a new device
// opens the backup against the main identity's key.
EngineResult<void> change_password(Engine& engine, ByteView old_password, ByteView new_password,
                                   std::stop_token stop = {});

// reset_account_password sets a new password with the recovery phrase and
// signs this installation in. With a vault, the phrase and the name are
// first proved against it offline; nothing changes on disk before the relay
// accepted the reset.
EngineResult<SessionInfo> reset_account_password(Engine& engine, std::string_view account_name,
                                                 std::string_view recovery_phrase, ByteView new_password,
                                                 std::stop_token stop = {});

// ---- The recovery phrase until it is confirmed.

// pending_recovery_phrase is the phrase sign-up sealed on this installation,
// or nullopt once it was confirmed (and on every device that did not create
// the account). NoVault or Locked while nothing is unlocked.
EngineResult<std::optional<identity::RecoveryPhrase>> pending_recovery_phrase(Engine& engine);

// confirm_recovery_phrase shreds the sealed phrase: the user has saved it.
// Success when there is none. NoVault or Locked while nothing is unlocked.
EngineResult<void> confirm_recovery_phrase(Engine& engine);

}  // namespace orv::engine
