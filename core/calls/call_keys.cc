/*
 * Derives, installs and replaces the SFrame keys of a call. Both kinds of call end in
 * sframe_sender_key: with DerivedKeys the key id and base key come from derive_sframe_ids, with
 * RandomKeys they come from the random source or a participant's update. The alternative held in
 * CallKeyState::source decides which path install_participant_key, set_participant_key and
 * rekey_call take. In a direct-room call a participant must be installed before
 * set_participant_key can store its key.
 */
#include "core/calls/call_keys.h"

#include <cstring>
#include <string_view>

#include "core/crypto/blake3.h"
#include "core/crypto/random.h"
#include "core/mls/group.h"

namespace orv::calls {
namespace {

constexpr std::string_view kExportLabel = "orvane/v1/sframe";
constexpr std::string_view kKeyIdContext = "orvane/v1/sframe-key-id";
constexpr std::string_view kSenderLabel = "orvane/v1/sframe-sender";
// Room, epoch, identity, device and slot make 80 bytes, so the fields of M start at offsets 0, 16,
// 24, 56 and 72.
constexpr size_t kMessageSize = 16 + 8 + 32 + 16 + 8;

// Shifting fixes the byte order whatever the host uses: 7 becomes the byte 07 followed by seven
// zero bytes.
void put_le64(uint8_t* out, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le64(const uint8_t* in) {
  uint64_t v = 0;
  // Runs from in[7] down to in[0], so the first byte ends up lowest. The comparison uses the value
  // before the decrement, so the body never sees a wrapped index.
  for (size_t i = 8; i-- > 0;) v = (v << 8) | in[i];
  return v;
}

// The receive key of a participant in an MLS-room call; none when the
// schedule fails.
std::optional<SframeKey> derived_receive_key(const DerivedKeys& source, const IdentityKey& identity,
                                             const DeviceId& device, uint64_t slot) {
  SframeIds ids = derive_sframe_ids(source.secret, source.room, identity, device, slot);
  auto key = sframe_sender_key(std::move(ids.base_key), ids.key_id);
  if (!key.has_value()) return std::nullopt;
  return std::move(*key);
}

IdentityKey identity_of(const ParticipantId& id) {
  IdentityKey out;
  std::memcpy(out.data(), id.data(), out.size());
  return out;
}

DeviceId device_of(const ParticipantId& id) {
  DeviceId out;
  // The device starts after the 32 identity bytes, as participant_id laid them out.
  std::memcpy(out.data(), id.data() + 32, out.size());
  return out;
}

}  // namespace

ParticipantId participant_id(const IdentityKey& identity, const DeviceId& device) {
  ParticipantId id;
  std::memcpy(id.data(), identity.data(), identity.size());
  std::memcpy(id.data() + identity.size(), device.data(), device.size());
  return id;
}

std::optional<SecretArray<32>> export_call_secret(const mls::Group& group) {
  if (!group.active()) return std::nullopt;
  auto exported = group.export_secret(kExportLabel, group.group_id(), 32);
  // The exporter's buffer is a SecretBuffer: it is wiped when it goes.
  if (!exported.has_value()) return std::nullopt;
  return SecretArray<32>::try_from(exported->span());
}

SframeIds derive_sframe_ids(const CallSecret& secret, const RoomId& room,
                            const IdentityKey& identity, const DeviceId& device, uint64_t slot) {
  // M and the labelled input hold only public values; the secret is the key.
  std::array<uint8_t, kSenderLabel.size() + kMessageSize> input{};
  std::memcpy(input.data(), kSenderLabel.data(), kSenderLabel.size());
  // M sits inside the labelled input, so one buffer serves both hashes: the key id covers M alone,
  // the base key covers the label and M.
  uint8_t* m = input.data() + kSenderLabel.size();
  std::memcpy(m, room.data(), 16);
  put_le64(m + 16, secret.epoch);
  std::memcpy(m + 24, identity.data(), 32);
  std::memcpy(m + 56, device.data(), 16);
  put_le64(m + 72, slot);

  SframeIds ids;
  std::array<uint8_t, 32> key_id_hash{};
  // The secret's bytes take no part in this hash; only its epoch does, through M.
  crypto::blake3_derive_key(kKeyIdContext, ByteView(m, kMessageSize), key_id_hash);
  ids.key_id = get_le64(key_id_hash.data());
  crypto::blake3_keyed(secret.secret.span(), input, ids.base_key.span());
  return ids;
}

Result<SframeKey, crypto::Error> sframe_sender_key(SecretArray<32> base_key, uint64_t key_id) {
  // base_key is this function's own copy and is wiped when it returns.
  return sframe_key_schedule(kSuiteAes256GcmSha512, base_key, key_id);
}

Result<CallKeyState, crypto::Error> derived_call_keys(CallSecret secret, const RoomId& room,
                                                      const IdentityKey& identity,
                                                      const DeviceId& device, uint64_t slot) {
  // This has to read the secret before the move below hands it to the state.
  SframeIds ids = derive_sframe_ids(secret, room, identity, device, slot);
  SframeKey sender = ORV_TRY(sframe_sender_key(std::move(ids.base_key), ids.key_id));
  return CallKeyState{
      DerivedKeys{std::move(secret), room}, std::move(sender), identity, device, slot, {}};
}

Result<RandomCallKeys, crypto::Error> random_call_keys(const IdentityKey& identity,
                                                       const DeviceId& device, uint64_t slot) {
  SecretArray<32> base_key = ORV_TRY(crypto::random_secret<32>());
  const auto id_bytes = ORV_TRY(crypto::random_array<8>());
  const uint64_t key_id = get_le64(id_bytes.data());
  // sframe_sender_key consumes its argument, while the state and the update each keep a copy of
  // the base key, hence the two clones and the final move.
  SframeKey sender = ORV_TRY(sframe_sender_key(base_key.clone(), key_id));
  KeyUpdate update{key_id, base_key.clone()};
  return RandomCallKeys{
      CallKeyState{
          RandomKeys{key_id, std::move(base_key)}, std::move(sender), identity, device, slot, {}},
      std::move(update)};
}

bool install_participant_key(CallKeyState& state, const IdentityKey& identity,
                             const DeviceId& device, uint64_t slot) {
  // The own device protects with the sender key; an entry for it would be a
  // second, diverging copy of that key.
  if (identity == state.identity && device == state.device) return false;
  const ParticipantId id = participant_id(identity, device);
  std::optional<SframeKey> previous;
  if (auto it = state.participants.find(id); it != state.participants.end()) {
    if (it->second.slot == slot) return false;
    // The old key is moved out before erase destroys its entry. Only the direct-room branch below
    // uses it; a derived key depends on the slot and is computed afresh.
    previous = std::move(it->second.receive);
    state.participants.erase(it);
  }
  ParticipantKey entry;
  entry.slot = slot;
  if (const auto* derived = std::get_if<DerivedKeys>(&state.source)) {
    entry.receive = derived_receive_key(*derived, identity, device, slot);
  } else {
    // A direct-room key comes only from the participant's key update, which
    // does not depend on the slot.
    entry.receive = std::move(previous);
  }
  // emplace leaves an existing entry untouched, so a participant that changes slot must have had
  // its old entry erased by now.
  state.participants.emplace(id, std::move(entry));
  return true;
}

void set_participant_key(CallKeyState& state, const IdentityKey& identity, const DeviceId& device,
                         uint64_t key_id, SecretArray<32> base_key) {
  if (std::holds_alternative<DerivedKeys>(state.source)) return;
  auto it = state.participants.find(participant_id(identity, device));
  if (it == state.participants.end()) return;
  auto key = sframe_sender_key(std::move(base_key), key_id);
  if (key.has_value()) {
    it->second.receive = std::move(*key);
  } else {
    // The earlier key is dropped as well, so after a failed update the participant has no key
    // instead of an outdated one.
    it->second.receive.reset();
  }
}

Result<std::vector<RemovedParticipant>, crypto::Error> rekey_call(
    CallKeyState& state, CallSecret secret, const std::set<IdentityKey>& members) {
  auto* derived = std::get_if<DerivedKeys>(&state.source);
  if (derived == nullptr) return std::vector<RemovedParticipant>{};
  // Works from the new secret while the state still holds the old one, so the early return in
  // ORV_TRY leaves everything as it was.
  SframeIds ids =
      derive_sframe_ids(secret, derived->room, state.identity, state.device, state.slot);
  SframeKey sender = ORV_TRY(sframe_sender_key(std::move(ids.base_key), ids.key_id));

  // Nothing below can fail, so the state moves as a whole.
  state.sender = std::move(sender);
  // This must come before the loop, because derived_receive_key reads the secret and epoch through
  // derived.
  derived->secret = std::move(secret);
  std::vector<RemovedParticipant> removed;
  for (auto it = state.participants.begin(); it != state.participants.end();) {
    const IdentityKey identity = identity_of(it->first);
    // Membership is judged by identity, so every device of a former member goes, each with its own
    // entry in removed.
    if (members.count(identity) == 0) {
      removed.push_back({identity, it->second.slot});
      it = state.participants.erase(it);
      continue;
    }
    // A failed schedule leaves this participant without a receive key and does not fail the rekey.
    // The slot stays the same.
    it->second.receive =
        derived_receive_key(*derived, identity, device_of(it->first), it->second.slot);
    ++it;
  }
  return removed;
}

std::vector<ParticipantEntry> call_participant_entries(const CallKeyState& state) {
  std::vector<ParticipantEntry> out;
  out.reserve(state.participants.size());
  for (const auto& [id, entry] : state.participants) {
    out.push_back({identity_of(id), device_of(id), entry.slot});
  }
  return out;
}

std::vector<uint64_t> call_participant_list(const CallKeyState& state) {
  // The set both sorts and merges: slots 5, 2 and 5 come out as 2 and 5.
  std::set<uint64_t> slots;
  for (const auto& [id, entry] : state.participants) slots.insert(entry.slot);
  return std::vector<uint64_t>(slots.begin(), slots.end());
}

}  // namespace orv::calls
