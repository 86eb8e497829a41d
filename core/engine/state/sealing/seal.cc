/*
 * Encrypts one plaintext separately for the devices of a verified list, and sends such copies to
 * the identity's own other devices. Sessions are loaded from the store into a map keyed by device
 * id, gaps are filled from keys claimed at the relay, and encryption advances the sessions in that
 * map. The advanced sessions go into a write batch that has to be committed before the copies
 * leave, as the own-device path does: a ratchet restored from before a sent message would use its
 * key again.
 */
#include "core/engine/state/sealing/seal.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/engine/hub/unlocked_session.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/state/sealing/device_lists.h"
#include "core/engine/state/sealing/olm_sessions.h"
#include "core/records/signing.h"

namespace orv::engine {

using records::EngineError;
using records::Id16;
using records::Key32;

namespace {

// claimed_key is the key a claimed device is opened from: its one-time key,
// else its fallback key.
const relay::OlmKey* claimed_key(const relay::ClaimedDevice& claimed) {
  if (claimed.one_time_key) return &*claimed.one_time_key;
  if (claimed.fallback_key) return &*claimed.fallback_key;
  return nullptr;
}

// open_claimed_sessions opens a session for every device of the map that
// has none, from the claimed items that pass the checks, in reply order.
// Items that fail a check, and sessions that cannot be made, are skipped:
// the device stays without a session.
void open_claimed_sessions(std::map<Id16, OlmSessions>& sessions, const olm::Account& account,
                           const Key32& recipient, const std::vector<relay::ClaimedDevice>& claimed) {
  for (const relay::ClaimedDevice& item : claimed) {
    auto cert = records::verify_device_cert(item.device_cert, recipient);
    if (!cert) continue;
    if ((*cert)->identity_key != recipient) continue;
    // The map holds just the devices seal_copies chose, so a claimed device that is revoked,
    // skipped or not on the list finds no slot and gets no session.
    auto slot = sessions.find((*cert)->device_id);
    if (slot == sessions.end()) continue;
    const relay::OlmKey* key = claimed_key(item);
    if (key == nullptr) continue;
    // A session loaded from the store, or opened from an earlier item of this reply, is kept; a
    // second item for the same device changes nothing.
    if (!slot->second.sessions.empty()) continue;
    (void)create_outbound_olm_session(slot->second, account, (*cert)->olm_identity_key, key->key);
  }
}

}  // namespace

EngineResult<envelope::payload::DirectOp> seal_copies(Engine& engine, UnlockedSession& session,
                                                      const Key32& friend_identity, const records::DeviceList& list,
                                                      ByteView plaintext, storage::WriteBatch& saves,
                                                      std::stop_token stop, std::optional<Id16> skip) {
  identity::IdentityContext& id = session.identity();
  std::map<Id16, OlmSessions> sessions;
  bool some_without_session = false;
  for (const Id16& device : list.active) {
    if (std::find(list.revoked.begin(), list.revoked.end(), device) != list.revoked.end()) continue;
    if (skip && device == *skip) continue;
    if (sessions.contains(device)) continue;
    OlmSessions loaded = ORV_TRY(load_olm_sessions(*id.store, friend_identity, device));
    if (loaded.sessions.empty()) some_without_session = true;
    // Entries without a session go in too, because open_claimed_sessions fills only slots that
    // exist.
    sessions.emplace(device, std::move(loaded));
  }

  if (some_without_session) {
    // One claim covers the whole identity, however many devices lack a session. If it fails, the
    // call fails, even when other devices have sessions ready.
    std::vector<relay::ClaimedDevice> claimed = ORV_TRY(claim_device_keys(engine, session, friend_identity, stop));
    open_claimed_sessions(sessions, id.device_state, friend_identity, claimed);
  }

  // The map is ordered by device id, so the copies are too.
  envelope::payload::DirectOp direct;
  // Only sessions that produced a copy are saved: of three devices where one fails to encrypt, two
  // get a copy and two are stored. The iterators stay valid because the map is not changed after
  // this point.
  std::vector<std::map<Id16, OlmSessions>::iterator> to_save;
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    auto message = olm_encrypt(it->second, plaintext);
    if (!message) continue;
    direct.copies.push_back(envelope::DeviceCiphertext{it->first, std::move(*message)});
    to_save.push_back(it);
  }
  if (direct.copies.empty()) return Err(EngineError::no_device_to_reach());
  // An error partway leaves the earlier sessions in `saves`, so the batch must not be committed
  // after a failure.
  for (const auto& it : to_save) ORV_TRY(add_olm_sessions(saves, friend_identity, it->first, it->second));
  return direct;
}

OwnCopySent send_to_own_devices_under(Engine& engine, UnlockedSession& session, const records::DeviceList& list,
                                      std::optional<uint64_t> fetched_at, ByteView plaintext, std::stop_token stop,
                                      storage::WriteBatch* also) {
  identity::IdentityContext& id = session.identity();
  storage::Store& store = *id.store;
  const Key32 own = id.keys.identity_key();
  auto keep_list = [&] {
    if (fetched_at) keep_verified_device_list(store, list, *fetched_at);
  };
  const bool others = std::any_of(list.active.begin(), list.active.end(), [&](const Id16& d) {
    return d != id.device_id && list.is_valid_device(d);
  });
  if (!others) {
    keep_list();
    return OwnCopySent::kNoOtherDevice;
  }
  storage::WriteBatch saves;
  // Here the list travels in the same transaction as the sessions. When sealing fails the batch is
  // dropped, so keep_list stores the list by itself.
  if (fetched_at) saves.add_put(kDeviceListsNamespace, own, kept_device_list_value(list, *fetched_at));
  auto sealed = seal_copies(engine, session, own, list, plaintext, saves, stop, id.device_id);
  if (!sealed) {
    keep_list();
    return OwnCopySent::kFailed;
  }
  // Taken over only after sealing succeeded, so that a failure above leaves the caller's writes
  // untouched.
  if (also != nullptr) saves.take_from(*also);
  if (!store.commit_batch(saves)) return OwnCopySent::kFailed;
  // The commit has already happened, so a failed post returns kFailed with the sessions advanced
  // and the writes of `also` stored.
  if (!deliver_to_own_devices(engine, session, std::move(*sealed), stop)) return OwnCopySent::kFailed;
  return OwnCopySent::kSent;
}

OwnCopySent send_to_own_devices(Engine& engine, UnlockedSession& session, ByteView plaintext,
                                std::stop_token stop) {
  identity::IdentityContext& id = session.identity();
  const Key32 own = id.keys.identity_key();
  auto fetched = engine.relay().get_device_list(stop, own);
  if (!fetched) return OwnCopySent::kFailed;
  if (!*fetched) return OwnCopySent::kNoOtherDevice;
  auto list = check_device_list_at_floor(*id.store, **fetched, own);
  if (!list) return OwnCopySent::kFailed;
  return send_to_own_devices_under(engine, session, *list, engine.now_ms(), plaintext, stop);
}

std::optional<records::DeviceList> kept_own_device_list(UnlockedSession& session) {
  identity::IdentityContext& id = session.identity();
  const std::optional<records::DeviceList>& kept = id.account.own_devices;
  if (!kept || kept->identity_key != id.keys.identity_key()) return std::nullopt;
  // A newer list verified here (by a retry of the queue, say) means the
  // kept copy is behind the relay's.
  auto floor = device_list_floor(*id.store, id.keys.identity_key());
  // Equal versions pass: with a kept version of 5, a floor of 5 returns the list and a floor of 6
  // returns none. A floor that cannot be read also returns none.
  if (!floor || *floor > kept->version) return std::nullopt;
  return kept;
}

}  // namespace orv::engine
