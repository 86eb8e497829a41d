// AccountState: an identity's username, public profile fields and (in the
// main identity's copy) the account's map of identity indexes to usernames;
// LocalAccountState: the held record around it, kept in the identity's
// sealed state file; and the padded, sealed copy that the relay stores.
//
// Sealed copy (what the relay sees):
//   0   24      nonce, fresh at every seal
//   24  P + 16  XChaCha20-Poly1305 of the padded plaintext, then its tag
// Padded plaintext (P bytes, the smallest multiple of 1024 >= L + 4):
//   0      4  L = length of the versioned AccountState, u32 little-endian
//   4      L  the versioned AccountState (0x01, then the compact body)
//   4 + L  .. zero bytes
// Key: the identity's account-state key. Associated data: the 23 bytes
// "orvane/v1/account-state" followed by the 32-byte identity key.
//
// All functions are pure over their arguments (plus the random source for
// sealing); any thread. Callers hold the engine's session lock while they
// touch the held record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/records/devices.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/records/versioned.h"

namespace orv::identity {

using records::EngineError;
using records::Key32;

// AccountState, compact body in this order:
//   username opt text (username rule) | display_name text
//   | avatar opt[32] | banner opt[32] | theme opt seq(colour text)
//   | font opt(font id text) | identities map(u32 varint -> username text)
// Decoding applies the username, colour and font-id rules; a repeated map
// key keeps the later value; the display name's length is not checked here.
struct AccountState {
  std::optional<records::Username> username;
  std::string display_name;
  std::optional<Key32> avatar;
  std::optional<Key32> banner;
  std::optional<std::vector<records::HexColour>> theme;
  std::optional<records::FontId> font;
  std::map<uint32_t, records::Username> identities;
  ORV_RECORD(AccountState);
};

// LocalAccountState, the versioned plaintext of "identity-{n}.state":
//   relay_version u64 | changed bool | state AccountState
//   | own_devices opt(DeviceList body)
// A missing file reads as the default value.
struct LocalAccountState {
  uint64_t relay_version = 0;
  bool changed = false;
  AccountState state;
  std::optional<records::DeviceList> own_devices;
  ORV_RECORD(LocalAccountState);
};

inline Bytes encode_account_state(const AccountState& s) { return s.to_versioned(); }
inline Result<AccountState, records::RecordError> decode_account_state(ByteView b) {
  return AccountState::from_versioned(b);
}
inline Bytes encode_local_account_state(const LocalAccountState& s) { return s.to_versioned(); }
inline Result<LocalAccountState, records::RecordError> decode_local_account_state(ByteView b) {
  return LocalAccountState::from_versioned(b);
}

inline constexpr std::string_view kAccountStateAad = "orvane/v1/account-state";
inline constexpr size_t kAccountStatePadBlock = 1024;
inline constexpr size_t kAccountStateNonceSize = 24;

// account_state_padded_size is P for a versioned record of length l: the
// smallest multiple of 1024 at least l + 4.
constexpr size_t account_state_padded_size(size_t l) {
  return (l + 4 + kAccountStatePadBlock - 1) / kAccountStatePadBlock * kAccountStatePadBlock;
}

// pad_account_state_record builds the padded plaintext of a versioned
// record; Internal for a record of 2^32 bytes or more.
Result<SecretBuffer, EngineError> pad_account_state_record(ByteView record);

// seal_account_state seals the state for the relay under the account-state
// key, bound to the identity key. A failed random source is Crypto. The
// encoded record and the padded plaintext are wiped on every path.
Result<Bytes, EngineError> seal_account_state(const AccountState& state,
                                              const SecretArray<32>& account_state_key,
                                              const Key32& identity_key);

// open_account_state reads a sealed copy back. Every failure (short input,
// a tag that does not verify, L of 0 or past the plaintext, a first record
// byte other than 1, a body that does not decode or leaves bytes over) is
// RelayUntrusted; the padding is not examined. The plaintext is wiped.
Result<AccountState, EngineError> open_account_state(const SecretArray<32>& account_state_key,
                                                     const Key32& identity_key, ByteView sealed);

// merge_account_state adds to held every identity index of fetched that held
// lacks, with fetched's username; everything else of held stays.
void merge_account_state(AccountState& held, const AccountState& fetched);

// own_username is the username recorded for the identity, or Internal when
// none is recorded yet.
Result<records::Username, EngineError> own_username(const AccountState& state);

}  // namespace orv::identity
