// AccountState: an identity's username, public profile fields and (in the
// main identity's copy) the account's map of identity indexes to usernames;
// LocalAccountState: the held record around it, kept in the identity's
// sealed state file; and the padded, sealed copy that the relay stores.
//
// Sealed copy (what the relay sees):
//   0   24      nonce, fresh at every seal
//   24  P + 16  XChaCha20-Poly1305 of the padded plaintext, then its tag
// Padded plaintext (P bytes, the smallest multiple of 1024 >= L + 13):
//   0       4  L = length of the versioned AccountState, u32 little-endian
//   4       L  the versioned AccountState (0x01, then the compact body)
//   4 + L   1  0x01, a seal counter follows
//   5 + L   8  the seal counter, u64 little-endian
//   13 + L ..  zero bytes
// The counter sits where older copies hold only zero padding, which readers
// never examined: those copies still open (counter 0), and readers that
// predate the counter still open the new ones. Being inside the sealed
// plaintext, it cannot be changed without the key, so a relay cannot pass
// an older copy off as a newer one under a new revision number.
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
  ORV_FIELDS(username, display_name, avatar, banner, theme, font, identities);
  ORV_RECORD(AccountState);
};

// LocalAccountState, the versioned plaintext of "identity-{n}.state":
//   relay_version u64 | changed bool | state AccountState
//   | own_devices opt(DeviceList body) | seal_counter u64
// A missing file reads as the default value; a file written before the
// seal counter existed ends after own_devices and reads as counter 0.
struct LocalAccountState {
  uint64_t relay_version = 0;
  bool changed = false;
  AccountState state;
  std::optional<records::DeviceList> own_devices;
  // seal_counter is the highest seal counter this device opened or
  // uploaded; a relay copy sealed with a lower one is an old copy served
  // again.
  uint64_t seal_counter = 0;
  // Not a plain field list: a file from before the counter ends after
  // own_devices, so the counter is read only when bytes remain.
  auto leading_fields() {
    return records::fields::list(relay_version, changed, state, own_devices);
  }
  auto leading_fields() const {
    return records::fields::list(relay_version, changed, state, own_devices);
  }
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

// kAccountStateCounterSize is the counter's place after the record: one
// marker byte and the u64.
inline constexpr size_t kAccountStateCounterSize = 9;

// pad_account_state_record builds the padded plaintext of a versioned
// record; Internal for a record of 2^32 bytes or more. Without a counter
// it is the layout of copies sealed before the counter existed (the
// smallest multiple of 1024 at least L + 4, zeros after the record).
Result<SecretBuffer, EngineError> pad_account_state_record(ByteView record);
Result<SecretBuffer, EngineError> pad_account_state_record(ByteView record, uint64_t counter);

// seal_account_state seals the state for the relay under the account-state
// key, bound to the identity key. A failed random source is Crypto. The
// encoded record and the padded plaintext are wiped on every path.
Result<Bytes, EngineError> seal_account_state(const AccountState& state,
                                              const SecretArray<32>& account_state_key,
                                              const Key32& identity_key);
// With a counter, the copy carries it (see the layout above); without, it
// is sealed the way copies were before the counter existed.
Result<Bytes, EngineError> seal_account_state(const AccountState& state,
                                              const SecretArray<32>& account_state_key,
                                              const Key32& identity_key, uint64_t counter);

// open_account_state reads a sealed copy back. Every failure (short input,
// a tag that does not verify, L of 0 or past the plaintext, a first record
// byte other than 1, a body that does not decode or leaves bytes over) is
// RelayUntrusted, and so is a counter marker without room for the counter
// (see open_counted_account_state); the padding past it is not examined.
// The plaintext is wiped.
Result<AccountState, EngineError> open_account_state(const SecretArray<32>& account_state_key,
                                                     const Key32& identity_key, ByteView sealed);

// OpenedAccountState: a sealed copy's state and seal counter (0 for a copy
// sealed before the counter existed).
struct OpenedAccountState {
  AccountState state;
  uint64_t counter = 0;
};

// open_counted_account_state is open_account_state that also reads the
// counter: the marker byte right after the record, then the u64. Zero
// padding there is counter 0; a marker without room for the u64 is
// RelayUntrusted, any other byte there is counter 0 as well.
Result<OpenedAccountState, EngineError> open_counted_account_state(const SecretArray<32>& account_state_key,
                                                                   const Key32& identity_key, ByteView sealed);

// merge_account_state adds to held every identity index of fetched that held
// lacks, with fetched's username; everything else of held stays.
void merge_account_state(AccountState& held, const AccountState& fetched);

// own_username is the username recorded for the identity, or Internal when
// none is recorded yet.
Result<records::Username, EngineError> own_username(const AccountState& state);

}  // namespace orv::identity
