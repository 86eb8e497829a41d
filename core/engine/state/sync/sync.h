// The account sync pass: one sequence of steps that brings the active
// identity on this device into agreement with the relay (relay check,
// registration, a fresh relay session, published keys, the own device
// list, the account state, the vault's identity list, the profile card),
// and the change step the account-state commands run after a local save.
//
// The pass owns the session's online flag: false from its first step, true
// only once every step went through. Every relay request that needs a
// session goes through with_token_retry; token copies are wiped there.
//
// Every function runs with the engine's session lock held by its caller and
// the unlocked session handed over for the whole call.
#pragma once

#include <stop_token>

#include "core/engine/hub/engine.h"

namespace orv::engine {

// sync_account runs the pass; the first failing step ends it with its
// error, and what earlier steps did stays.
EngineResult<void> sync_account(Engine& engine, UnlockedSession& session, std::stop_token stop);

// try_sync_account runs the engine's account sync and sets online to
// whether it succeeded; the error is dropped.
void try_sync_account(Engine& engine, UnlockedSession& session, std::stop_token stop = {});

// register_identity introduces the active identity and this device to the
// relay: a fresh device certificate and the username in a registration
// signed by the identity. Accepted for identity 0 while relay_registered is
// clear, the flag is set and the vault rewritten; burners never touch it.
EngineResult<void> register_identity(Engine& engine, UnlockedSession& session, std::stop_token stop);

// kOwnCardNamespace / kOwnCardIssuedKey: where this device keeps the issue
// time of the last card it signed for the identity to publish, 8 bytes
// big-endian.
inline constexpr std::string_view kOwnCardNamespace = "profile-own";
inline constexpr std::string_view kOwnCardIssuedKey = "issued";

// next_card_issued_at is the issue time for the next card this device
// publishes: the larger of the engine clock and one more than the last one
// it signed (staying at the largest u64), kept back in the store before it
// is used. Readers keep the card with the greatest issue time, so a card
// signed while this device's clock ran ahead would otherwise hide every
// later one until real time passed it. A kept time that is damaged or not
// 8 bytes is counted as damage and read as none. Storage when the kept
// time cannot be read or written.
EngineResult<uint64_t> next_card_issued_at(Engine& engine, UnlockedSession& session);

// publish_profile signs the active identity's card (issued at
// next_card_issued_at) and stores it on the relay (retry rule). Internal
// when the identity has no username.
EngineResult<void> publish_profile(Engine& engine, UnlockedSession& session, std::stop_token stop);

// publish_account_changes brings a locally saved change of the account
// state to the relay: the whole account sync while offline, else an upload
// (a Conflict pulls instead, which merges and uploads); then, online, the
// profile card. An unreachable relay clears online and succeeds, the change
// waiting for a later pass.
EngineResult<void> publish_account_changes(Engine& engine, UnlockedSession& session, std::stop_token stop);

// update_account_state is the change step, after the caller edited the held
// state: mark changed, save the file (a failure is the step's error, the
// edit stays in memory), then publish_account_changes.
EngineResult<void> update_account_state(Engine& engine, UnlockedSession& session, std::stop_token stop);

// record_account_indices adds to the vault's identity list, in one write,
// every index the account state's identity map names and the list lacks.
// Only the main identity of a device holding the master seed does this.
EngineResult<void> record_account_indices(Engine& engine, UnlockedSession& session);

// AccountSyncPass is the engine's account sync: sync_account.
class AccountSyncPass final : public AccountSync {
 public:
  Result<void, records::EngineError> sync_account(Engine& engine, UnlockedSession& session,
                                                  std::stop_token stop) override {
    return engine::sync_account(engine, session, stop);
  }
};

}  // namespace orv::engine
