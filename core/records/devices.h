// Device lists, MLS leaf bindings, Olm keys, friend entries and the
// device-link bundle.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/records/account.h"
#include "core/records/names.h"
#include "core/records/signed.h"
#include "core/records/versioned.h"

namespace orv::records {

// DeviceList body, signed under "orvane/v1/device-list":
//   identity_key [32] | version u64 | active seq[16] | revoked seq[16]
struct DeviceList {
  Key32 identity_key{};
  uint64_t version = 0;
  std::vector<Id16> active;
  std::vector<Id16> revoked;

  // is_valid_device: listed as active and not revoked.
  bool is_valid_device(const Id16& device) const;
  // next_version is one more than version, staying at the largest u64.
  uint64_t next_version() const { return version == UINT64_MAX ? version : version + 1; }
  ORV_FIELDS(identity_key, version, active, revoked);
  ORV_RECORD(DeviceList);
};
using SignedDeviceList = SignedRecord<DeviceList>;

// CachedDeviceList, a verified list kept per identity (versioned):
//   fetched_at_ms u64 | list (DeviceList body, no signature)
struct CachedDeviceList {
  uint64_t fetched_at_ms = 0;
  DeviceList list;
  ORV_FIELDS(fetched_at_ms, list);
  ORV_RECORD(CachedDeviceList);
};

// MlsLeafBinding body, signed under "orvane/v1/mls-leaf":
//   identity_key [32] | device_id [16] | mls_signature_key bytes
struct MlsLeafBinding {
  Key32 identity_key{};
  Id16 device_id{};
  Bytes mls_signature_key;
  ORV_FIELDS(identity_key, device_id, mls_signature_key);
  ORV_RECORD(MlsLeafBinding);
};
using SignedMlsLeafBinding = SignedRecord<MlsLeafBinding>;

// OlmKey, an Olm Curve25519 key as the relay hands it out:
//   key_id text (read without a UTF-8 check) | key [32]
struct OlmKey {
  std::string key_id;
  Key32 key{};
  ORV_FIELDS(raw_text(key_id), key);
  ORV_RECORD(OlmKey);
};

// FriendshipState: 0 outgoing request, 1 incoming request, 2 friends.
enum class FriendshipState : uint32_t { kOutgoing = 0, kIncoming = 1, kFriends = 2 };
inline constexpr uint32_t kFriendshipStateCount = 3;
constexpr uint32_t compact_enum_count(FriendshipState) { return kFriendshipStateCount; }

// FriendEntry, one friend-list entry (versioned in the store, raw in the
// link bundle):
//   key opt[32] | username text | state enum | token_a opt[32]
//   | token_b opt[32] | time_ms u64
// The friend code gives the optional values their meaning. The username is
// read as plain text: the entry carries whatever the friend list stored.
struct FriendEntry {
  std::optional<Key32> key;
  std::string username;
  FriendshipState state = FriendshipState::kOutgoing;
  std::optional<Key32> token_a;
  std::optional<Key32> token_b;
  uint64_t time_ms = 0;
  ORV_FIELDS(key, username, state, token_a, token_b, time_ms);
  ORV_RECORD(FriendEntry);
};

// FriendRecord, one friend inside a link bundle:
//   identity_key [32] | entry (FriendEntry)
struct FriendRecord {
  Key32 identity_key{};
  FriendEntry entry;
  ORV_FIELDS(identity_key, entry);
  ORV_CODEC(FriendRecord);
};

// LinkedIdentity, one identity handed to a newly linked device. The seed is
// the identity's secret, so the record is move-only; the encoded bundle is
// as secret as the seed and its buffer is the caller's to wipe.
//   index u32 | seed [32] | username text (Username) | friends seq
//   | trust_book opt bytes
struct LinkedIdentity {
  uint32_t index = 0;
  SecretArray<32> seed;
  Username username;
  std::vector<FriendRecord> friends;
  std::optional<Bytes> trust_book;
  ORV_FIELDS(index, seed, username, friends, trust_book);
  ORV_CODEC(LinkedIdentity);
};

// DeviceLinkBundle (versioned):
//   account_name text (AccountName) | identities seq | relay_id [32]
// Any decode failure of a received bundle is EngineError LinkFailed for the
// caller.
struct DeviceLinkBundle {
  AccountName account_name;
  std::vector<LinkedIdentity> identities;
  Key32 relay_id{};
  ORV_FIELDS(account_name, identities, relay_id);
  ORV_RECORD(DeviceLinkBundle);
};

}  // namespace orv::records
