// The frame keys of one call: the own sender key and one receive key per
// other participant device.
//
// In a room with an MLS group every key follows from one secret that all
// members export from the group, so nobody sends keys. In a direct room each
// side draws a random key and announces it in a key update.
//
// A CallKeyState has no lock of its own: the call that owns it runs every
// operation under its call-state mutex. export_call_secret,
// derived_call_keys and random_call_keys touch no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/calls/sframe.h"
#include "core/crypto/error.h"

namespace orv::mls {
class Group;
}

namespace orv::calls {

using RoomId = std::array<uint8_t, 16>;
using IdentityKey = std::array<uint8_t, 32>;
using DeviceId = std::array<uint8_t, 16>;
// ParticipantId is identity ‖ device; the map orders participants by these
// 48 bytes compared as unsigned bytes.
using ParticipantId = std::array<uint8_t, 48>;

ParticipantId participant_id(const IdentityKey& identity, const DeviceId& device);

// CallSecret is the group's exported call secret and the epoch it was
// exported at.
struct CallSecret {
  SecretArray<32> secret;
  uint64_t epoch = 0;
  CallSecret clone() const { return {secret.clone(), epoch}; }
};

// export_call_secret asks an active group's exporter for 32 bytes under the
// label "orvane/v1/sframe" with the group id as context. Nothing for an
// inactive group, an exporter failure or a result of another length; the
// exporter's own buffer is wiped. The caller pairs it with the group's epoch.
std::optional<SecretArray<32>> export_call_secret(const mls::Group& group);

// SframeIds is one sender's key id and base key.
struct SframeIds {
  SecretArray<32> base_key;
  uint64_t key_id = 0;
};

// derive_sframe_ids computes a sender's ids from M = room ‖ epoch (8 bytes
// little-endian) ‖ identity ‖ device ‖ slot (8 bytes little-endian): the key
// id is the first 8 bytes, little-endian, of BLAKE3 derive-key
// "orvane/v1/sframe-key-id" over M; the base key is BLAKE3 keyed with the
// secret over "orvane/v1/sframe-sender" ‖ M.
SframeIds derive_sframe_ids(const CallSecret& secret, const RoomId& room,
                            const IdentityKey& identity, const DeviceId& device, uint64_t slot);

// sframe_sender_key is the suite 5 key schedule over a base key; the base key
// is wiped whether it succeeds or not.
Result<SframeKey, crypto::Error> sframe_sender_key(SecretArray<32> base_key, uint64_t key_id);

// RandomKeys is the own random key of a direct-room call: exactly what a key
// update announces.
struct RandomKeys {
  uint64_t key_id = 0;
  SecretArray<32> base_key;
};
// DerivedKeys is the source of an MLS-room call's keys.
struct DerivedKeys {
  CallSecret secret;
  RoomId room{};
};

struct ParticipantKey {
  std::optional<SframeKey> receive;  // none until a key is known
  uint64_t slot = 0;                 // the slot the participant joined with
};

// CallKeyState is the frame-key part of an active call. The own device is
// never a participant. Dropping it wipes every key, base key and secret.
struct CallKeyState {
  std::variant<RandomKeys, DerivedKeys> source;
  SframeKey sender;
  IdentityKey identity{};
  DeviceId device{};
  uint64_t slot = 0;
  std::map<ParticipantId, ParticipantKey> participants;
};

// derived_call_keys starts an MLS-room call's keys with no participants. On
// failure the secret passed in is wiped with it.
Result<CallKeyState, crypto::Error> derived_call_keys(CallSecret secret, const RoomId& room,
                                                      const IdentityKey& identity,
                                                      const DeviceId& device, uint64_t slot);

// KeyUpdate is the key announcement a direct-room call posts: the own key id
// and base key.
struct KeyUpdate {
  uint64_t key_id = 0;
  SecretArray<32> base_key;
};

struct RandomCallKeys {
  CallKeyState state;
  KeyUpdate update;
};
// random_call_keys draws 32 bytes of base key and then 8 bytes of key id
// (little-endian) from the system random source; kRandomFailed when either
// draw fails.
Result<RandomCallKeys, crypto::Error> random_call_keys(const IdentityKey& identity,
                                                       const DeviceId& device, uint64_t slot);

// install_participant_key adds a participant, or moves it to another slot.
// The same slot again changes nothing and gives false. A new entry's key is
// derived in an MLS-room call (none when the schedule fails) and, in a
// direct-room call, is the key of the entry it replaces, if any. The own
// device is never added (false).
bool install_participant_key(CallKeyState& state, const IdentityKey& identity,
                             const DeviceId& device, uint64_t slot);

// set_participant_key takes a participant's announced key in a direct-room
// call. Ignored in an MLS-room call and for a device not in the map; a
// schedule failure leaves the participant without a key. The base key copy
// is wiped.
void set_participant_key(CallKeyState& state, const IdentityKey& identity, const DeviceId& device,
                         uint64_t key_id, SecretArray<32> base_key);

struct RemovedParticipant {
  IdentityKey identity{};
  uint64_t slot = 0;
  friend bool operator==(const RemovedParticipant&, const RemovedParticipant&) = default;
};

// rekey_call moves an MLS-room call to a new secret: a new own key, the
// participants whose identity is not in `members` removed (returned with
// their slots in map order), every other receive key re-derived. A failure
// of the own key changes nothing. A direct-room state is left alone and
// gives an empty list.
Result<std::vector<RemovedParticipant>, crypto::Error> rekey_call(
    CallKeyState& state, CallSecret secret, const std::set<IdentityKey>& members);

struct ParticipantEntry {
  IdentityKey identity{};
  DeviceId device{};
  uint64_t slot = 0;
  friend bool operator==(const ParticipantEntry&, const ParticipantEntry&) = default;
};
// call_participant_entries lists every participant in map order.
std::vector<ParticipantEntry> call_participant_entries(const CallKeyState& state);
// call_participant_list gives the slots the participants hold, ascending,
// each once.
std::vector<uint64_t> call_participant_list(const CallKeyState& state);

}  // namespace orv::calls
