// OlmSessions: the short list of pairwise Olm sessions this device keeps
// with one peer device, its storage in the identity's store, and the three
// uses of a list: opening an outbound session from a claimed key,
// encrypting with the newest session, and decrypting with whichever session
// fits (making an inbound session from a pre-key message when none does).
//
// Order: index 0 is the session to encrypt with, the one most recently
// created or most recently used to decrypt. A new session goes in front and
// the list is cut to kMaxOlmSessions, so the least recently created or used
// one falls off. Sessions are never dropped otherwise.
//
// Storage: kv "olm-sessions", key = peer identity key (32) | device id (16),
// value = a JSON array of session pickles in list order (absent: empty).
// Every buffer that holds pickles is wiped before it is freed.
//
// Thread contract: lists and the account are touched only under the
// engine's session lock; nothing here locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/engine/hub/engine.h"
#include "core/engine/state/sync/keys.h"  // save_device_account, which the receive path uses
#include "core/messaging/envelope/envelope.h"
#include "core/messaging/olm/account.h"
#include "core/messaging/olm/session.h"
#include "core/relay/records_keys.h"
#include "core/storage/store.h"

namespace orv::engine {

inline constexpr size_t kMaxOlmSessions = 4;
inline constexpr std::string_view kOlmSessionsNamespace = "olm-sessions";
inline constexpr size_t kOlmSessionsKeySize = 48;

// OlmCode: why a session operation failed. The values are fixed: callers
// decide by them (the receive path drops kUnparsable and kNoSession).
enum class OlmCode : uint8_t {
  kUnparsable = 0,    // the message does not parse
  kNoSession = 1,     // no session decrypts it (nor could one be made)
  kRefused = 2,       // the Olm implementation refused to make a session or to encrypt
  kNoSessionToEncrypt = 3,
  kPickleFailed = 4,  // the sessions could not be pickled
};

struct OlmSessions {
  std::vector<olm::Session> sessions;  // index 0 newest or last used
};

// olm_sessions_key is the store key of one peer device's list.
std::array<uint8_t, kOlmSessionsKeySize> olm_sessions_key(const Key32& peer_identity, const Id16& device);

// pickle_olm_sessions writes the list as a JSON array of pickles;
// kPickleFailed when a pickle does not fit a JSON string unescaped.
Result<SecretBuffer, OlmCode> pickle_olm_sessions(const OlmSessions& list);
// unpickle_olm_sessions reads such an array: white space is allowed between
// tokens and after the array, nothing else; every pickle must restore.
// Storage on anything else.
EngineResult<OlmSessions> unpickle_olm_sessions(ByteView json);

// load_olm_sessions reads a peer device's list (absent: empty). A damaged
// row, or a value that does not restore, is counted as damage and read as
// empty, so the next send makes a new session; Storage when the read fails
// otherwise.
EngineResult<OlmSessions> load_olm_sessions(storage::Store& store, const Key32& peer_identity,
                                            const Id16& device);
// save_olm_sessions writes it back: Crypto when pickling fails, Storage
// when the write fails.
EngineResult<void> save_olm_sessions(storage::Store& store, const Key32& peer_identity, const Id16& device,
                                     const OlmSessions& list);
// add_olm_sessions adds that write to the caller's batch instead: Crypto
// when pickling fails.
EngineResult<void> add_olm_sessions(storage::WriteBatch& batch, const Key32& peer_identity, const Id16& device,
                                    const OlmSessions& list);

// create_outbound_olm_session opens a session to the peer device from its
// Curve25519 identity key and a key claimed for it (one-time or fallback)
// and puts it in front; kRefused when the keys give no session.
Result<void, OlmCode> create_outbound_olm_session(OlmSessions& list, const olm::Account& account,
                                                  const Key32& their_identity_key, const Key32& their_one_time_key);

// olm_encrypt encrypts with index 0 (kNoSessionToEncrypt for an empty list,
// kRefused when encryption fails); the kind follows the session's state.
Result<envelope::OlmMessage, OlmCode> olm_encrypt(OlmSessions& list, ByteView plaintext);

// OlmDecrypted: the plaintext and whether an inbound session was made (the
// account then lost the one-time key it used and must be saved).
struct OlmDecrypted {
  SecretBuffer plaintext;
  bool created_session = false;
};

// olm_decrypt: a normal message is tried on the sessions in list order; a
// pre-key message goes to the session it names, else to a new inbound
// session made from `account` (changed only on success, so a caller that
// must keep the held account until a commit passes a working copy). The
// session that decrypted moves to the front. kUnparsable or kNoSession.
Result<OlmDecrypted, OlmCode> olm_decrypt(OlmSessions& list, olm::Account& account,
                                          const envelope::OlmMessage& message);

// claim_device_keys asks the relay for a claimable key set for every device
// of `peer_identity` (retry rule), and gives the reply unchanged.
EngineResult<std::vector<relay::ClaimedDevice>> claim_device_keys(Engine& engine, UnlockedSession& session,
                                                                  const Key32& peer_identity,
                                                                  std::stop_token stop);

}  // namespace orv::engine
