/*
 * Turns an identity into MLS key packages that a group change can add. A device list is fetched
 * and verified first, then the relay's claim reply is filtered against it, so the relay's word
 * alone never admits a device. Claims for other people report errors, with an unreachable member
 * set apart from a failed request. Claims for this account's own devices give up quietly and
 * return less. Once a room's commit has added such devices, a last step records them against the
 * group's epoch.
 */
#include "core/engine/groups/group_engine/member_packages.h"

#include <algorithm>

#include "core/engine/state/sealing/device_lists.h"
#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/hub/relay_session/relay_session.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/engine/state/own_devices/own_join_rows.h"
#include "core/mls/key_package.h"
#include "core/records/signing.h"

namespace orv::engine {

namespace {

bool listed(const std::vector<records::Id16>& ids, const records::Id16& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// verified_list fetches the list and checks it at the floor
// (check_device_list_at_floor); none for a relay holding none.
Result<std::optional<records::DeviceList>, records::EngineError> verified_list(Engine& engine, UnlockedSession& session,
                                                                               const records::Key32& identity,
                                                                               std::stop_token stop) {
  auto fetched = engine.relay().get_device_list(stop, identity);
  if (!fetched) return Err(engine_error_from_relay(fetched.error()));
  // No list on the relay is a success holding an empty optional, so callers test two levels: the
  // request failed, or it worked and there is nothing.
  if (!*fetched) return std::optional<records::DeviceList>{};
  return std::optional<records::DeviceList>{
      ORV_TRY(check_device_list_at_floor(*session.identity().store, **fetched, identity))};
}

}  // namespace

// An item that fails a check is skipped and the rest still count, so an empty result is possible
// and is left to the caller to judge.
std::vector<Bytes> usable_claimed_packages(const records::Key32& identity, const records::DeviceList& list,
                                           const std::vector<relay::ClaimedDevice>& claimed, uint64_t now_seconds) {
  std::vector<Bytes> kept;
  for (const relay::ClaimedDevice& item : claimed) {
    auto cert = records::verify_device_cert(item.device_cert, identity);
    if (!cert) continue;
    const records::DeviceCert& body = **cert;
    if (body.identity_key != identity) continue;
    // Revocation wins: a device named in both active and revoked is dropped.
    if (!listed(list.active, body.device_id) || listed(list.revoked, body.device_id)) continue;
    if (!item.key_package) continue;
    auto package = mls::validate_key_package(*item.key_package, now_seconds);
    if (!package) continue;
    const std::optional<storage::LeafBinding> binding = check_leaf_credential(package->leaf_node);
    // The leaf must name the same device as the certificate. A package handed out with device A's
    // certificate but bound to device B is dropped, even when the list has both active.
    if (!binding || binding->identity != identity || binding->device != body.device_id) continue;
    kept.push_back(*item.key_package);
  }
  return kept;
}

Result<std::vector<Bytes>, records::EngineError> claim_member_key_packages(Engine& engine, UnlockedSession& session,
                                                                           const records::Key32& identity,
                                                                           std::stop_token stop) {
  std::optional<records::DeviceList> list = ORV_TRY(verified_list(engine, session, identity, stop));
  if (!list) return Err(EngineError::no_device_to_reach());
  // The request is passed as a callable taking the token, so that a retry can run it again with a
  // new one.
  auto claimed = with_token_retry(engine.session_cache(), stop, session.identity().keys, session.identity().device_id,
                                  [&](relay::KeyRef token) { return engine.relay().claim_key_packages(stop, token, identity); });
  if (!claimed) return Err(engine_error_from_relay(claimed.error()));
  std::vector<Bytes> kept = usable_claimed_packages(identity, *list, *claimed, engine.now_ms() / 1000);
  if (kept.empty()) return Err(EngineError::no_device_to_reach());
  return kept;
}

Result<MemberClaims, records::EngineError> claim_reachable_members(Engine& engine, UnlockedSession& session,
                                                                   const std::vector<records::Key32>& identities,
                                                                   std::stop_token stop) {
  // With identities A (two usable packages) and B (none), packages holds two entries both tagged
  // A, reached is {A} and unreachable is {B}. The tag on each package is what ties it to its
  // member, since positions in packages and reached do not match.
  MemberClaims out;
  for (const records::Key32& identity : identities) {
    auto packages = claim_member_key_packages(engine, session, identity, stop);
    if (!packages) {
      // Returning here also discards the packages already gathered for earlier identities.
      if (packages.error() != EngineError::no_device_to_reach()) return Err(packages.error());
      out.unreachable.push_back(identity);
      continue;
    }
    out.reached.push_back(identity);
    for (Bytes& p : *packages) out.packages.push_back(ClaimedPackage{identity, std::move(p)});
  }
  // An empty identities list ends here too, with the same error.
  if (out.reached.empty()) return Err(EngineError::no_device_to_reach());
  return out;
}

std::optional<records::DeviceList> refresh_device_list(Engine& engine, UnlockedSession& session,
                                                       const records::Key32& identity, std::stop_token stop) {
  auto list = verified_list(engine, session, identity, stop);
  if (!list || !*list) return std::nullopt;
  keep_verified_device_list(*session.identity().store, **list, engine.now_ms());
  return std::move(*list);
}

std::vector<records::Id16> own_devices_to_add(const records::DeviceList& own,
                                              const std::optional<records::DeviceList>& kept,
                                              const records::Id16& this_device) {
  std::vector<records::Id16> out;
  // Equal versions pass; only an older list is refused. With version 6 kept, a fetched version 5
  // gives nothing.
  if (kept && own.version < kept->version) return out;
  for (const records::Id16& device : own.active) {
    if (device == this_device || listed(own.revoked, device)) continue;
    // Checked even when the fetched list is newer: a device revoked in kept version 6 stays out
    // although version 7 names it active and no longer revoked.
    if (kept && listed(kept->revoked, device)) continue;
    out.push_back(device);
  }
  return out;
}

std::vector<ClaimedPackage> own_device_packages(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  const identity::IdentityContext& id = session.identity();
  const records::Key32 self = id.keys.identity_key();
  const std::optional<records::DeviceList> own = refresh_device_list(engine, session, self, stop);
  if (!own) return {};
  const std::vector<records::Id16> candidates = own_devices_to_add(*own, id.account.own_devices, id.device_id);
  if (candidates.empty()) return {};
  auto claimed = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id, [&](relay::KeyRef token) {
    // The claim names the identity, not single devices, so the reply may include devices that are
    // not candidates; the loop below filters them out.
    return engine.relay().claim_key_packages(stop, token, self);
  });
  if (!claimed) return {};
  std::vector<ClaimedPackage> out;
  for (Bytes& package : usable_claimed_packages(self, *own, *claimed, engine.now_ms() / 1000)) {
    // No time is passed because usable_claimed_packages has just validated these same bytes at the
    // engine clock. Parsing again is needed to learn which device each package belongs to, as only
    // raw bytes come back.
    auto parsed = mls::validate_key_package(package, std::nullopt);
    if (!parsed) continue;
    const std::optional<storage::LeafBinding> binding = check_leaf_credential(parsed->leaf_node);
    if (!binding || !listed(candidates, binding->device)) continue;
    out.push_back(ClaimedPackage{self, std::move(package)});
  }
  return out;
}

// Call this after the commit that added the packages is merged and saved, and before another one:
// the epoch is read from the loaded group. If the commit took the room from epoch 7 to 8, it must
// be found at 8. Failures are silent and leave the device unrecorded.
void note_own_devices_added(Engine& engine, UnlockedSession& session, const records::Id16& room,
                            const std::vector<ClaimedPackage>& own) {
  if (own.empty()) return;
  auto context = load_mls_context(engine, session);
  if (!context) return;
  auto group = load_mls_group(*context, room);
  if (!group) return;
  // Read once for the whole loop, since one commit added all these devices and they share its
  // epoch and authenticator.
  const Bytes authenticator = group->epoch_authenticator();
  for (const ClaimedPackage& claimed : own) {
    auto parsed = mls::validate_key_package(claimed.key_package, std::nullopt);
    if (!parsed) continue;
    const std::optional<storage::LeafBinding> binding = check_leaf_credential(parsed->leaf_node);
    if (!binding) continue;
    note_own_device_added(*session.identity().store, room, binding->device, group->epoch(), authenticator);
  }
}

}  // namespace orv::engine
