/*
 * Issues signed device certificates, hands out an Olm account's unpublished keys, and merges and
 * edits an identity's own device list. The key functions leave their state in the account: a
 * generated key stays unpublished there and is returned again until mark_keys_published runs. The
 * list functions hold no state. A merged list can be edited by revoke_device or add_own_device,
 * compared with the cached copy by keeps_unrevoked_devices, and numbered by publication_version,
 * with the caller carrying it from one to the next.
 */
#include "core/identity/device_records.h"

#include <algorithm>

#include "core/records/signing.h"

namespace orv::identity {
namespace {

records::OlmKey key_entry(const olm::OneTimeKey& k) { return records::OlmKey{k.id.text(), k.key}; }

bool contains(const std::vector<Id16>& ids, const Id16& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Adding one to the largest value would wrap to 0, and merge_own_device_list refuses a version
// below the cached one.
uint64_t saturating_next(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

}  // namespace

Result<olm::Account, EngineError> new_olm_account() {
  auto account = olm::Account::create();
  if (!account) return Err(EngineError::crypto());
  return std::move(account).value();
}

SignedDeviceCert issue_device_cert(const olm::Account& account, const IdentityKeys& keys,
                                   const Id16& device_id, uint64_t now_ms) {
  DeviceCert cert;
  cert.identity_key = keys.identity_key();
  cert.device_id = device_id;
  cert.olm_identity_key = account.curve25519_key();
  cert.olm_signing_key = account.ed25519_key();
  cert.issued_at_ms = now_ms;
  return records::sign_device_cert(cert, keys.signing());
}

Result<std::vector<records::OlmKey>, EngineError> new_one_time_keys(olm::Account& account,
                                                                    size_t count) {
  const size_t waiting = account.unpublished_one_time_keys().size();
  // Without the comparison, the unsigned subtraction would wrap to a huge room if more keys than
  // the bound were waiting.
  const size_t room = waiting < olm::Account::kMaxUnpublishedOneTimeKeys
                          ? olm::Account::kMaxUnpublishedOneTimeKeys - waiting
                          : 0;
  // Waiting keys count toward the request: with 10 waiting, a count of 15 makes 5 and a count of
  // 10 makes none. All waiting keys are returned either way, so the result can be longer than
  // count.
  const size_t make = count > waiting ? std::min(count - waiting, room) : 0;
  if (make > 0 && !account.generate_one_time_keys(make)) return Err(EngineError::crypto());
  std::vector<records::OlmKey> out;
  for (const olm::OneTimeKey& k : account.unpublished_one_time_keys()) out.push_back(key_entry(k));
  // std::string's ordering is bytewise with a prefix first.
  std::sort(out.begin(), out.end(),
            [](const records::OlmKey& a, const records::OlmKey& b) { return a.key_id < b.key_id; });
  return out;
}

Result<std::optional<records::OlmKey>, EngineError> rotate_fallback_key(olm::Account& account) {
  if (std::optional<olm::OneTimeKey> waiting = account.unpublished_fallback_key()) {
    return std::optional<records::OlmKey>(key_entry(*waiting));
  }
  if (!account.generate_fallback_key()) return Err(EngineError::crypto());
  std::optional<olm::OneTimeKey> k = account.unpublished_fallback_key();
  // This is a success that carries no key, so a caller has to test the optional as well as the
  // result.
  if (!k) return std::optional<records::OlmKey>();
  return std::optional<records::OlmKey>(key_entry(*k));
}

void mark_keys_published(olm::Account& account) { account.mark_keys_as_published(); }

Result<OwnDeviceList, EngineError> merge_own_device_list(const std::optional<SignedDeviceList>& fetched,
                                                        const Key32& identity,
                                                        const std::optional<DeviceList>& cached) {
  OwnDeviceList out;
  if (!fetched) {
    // A list was verified before, and lists are never deleted: a relay that
    // now has none lost it or holds it back, like one that serves an older
    // version. Believing it would publish a list without the active devices.
    if (cached) return Err(EngineError::relay_untrusted());
    out.list.identity_key = identity;
    out.changed = true;
  } else {
    // The signature is checked against the identity the caller expects, never against the one the
    // body names; that name is compared separately below.
    auto body = records::verify_device_list(*fetched, identity);
    if (!body) return Err(EngineError::relay_untrusted());
    if ((*body)->identity_key != identity) return Err(EngineError::relay_untrusted());
    // An equal version passes, so fetching the list that is already cached works. With version 4
    // cached, 3 is refused and 4 is accepted.
    if (cached && (*body)->version < cached->version) return Err(EngineError::relay_untrusted());
    out.list = **body;
  }
  if (cached) {
    // This union has to come before the filter on active, so that a device revoked only in the
    // cached copy is dropped too. Fetched active [1,2,3] and revoked [7], with [3,7,2] revoked in
    // the cache, give revoked [7,3,2] and active [1].
    for (const Id16& id : cached->revoked) {
      if (!contains(out.list.revoked, id)) {
        out.list.revoked.push_back(id);
        out.changed = true;
      }
    }
  }
  auto& active = out.list.active;
  const auto revoked_end = std::remove_if(active.begin(), active.end(),
                                          [&](const Id16& id) { return contains(out.list.revoked, id); });
  if (revoked_end != active.end()) {
    active.erase(revoked_end, active.end());
    out.changed = true;
  }
  return out;
}

bool keeps_unrevoked_devices(const DeviceList& next, const std::optional<DeviceList>& cached) {
  if (!cached) return true;
  for (const Id16& id : cached->active) {
    // Only ids active in cached are tested. A cached revoked id missing from next passes here; the
    // union in merge_own_device_list is what carries those over.
    if (!contains(next.active, id) && !contains(next.revoked, id)) return false;
  }
  return true;
}

uint64_t publication_version(const DeviceList& list, const std::optional<DeviceList>& cached) {
  const uint64_t base = cached ? std::max(list.version, cached->version) : list.version;
  return saturating_next(base);
}

bool revoke_device(DeviceList& list, const Id16& device) {
  // The second test keeps an id from being appended to revoked twice.
  if (!contains(list.active, device) || contains(list.revoked, device)) return false;
  list.active.erase(std::remove(list.active.begin(), list.active.end(), device), list.active.end());
  list.revoked.push_back(device);
  return true;
}

std::optional<Id16> account_creator(const DeviceList& list) {
  // The front entry is the creator only while devices join at the end and none has left. If 1 were
  // revoked from [1,2], the front would wrongly name 2.
  if (!list.revoked.empty() || list.active.empty()) return std::nullopt;
  return list.active.front();
}

bool add_own_device(DeviceList& list, const Id16& device) {
  if (contains(list.active, device) || contains(list.revoked, device)) return false;
  list.active.push_back(device);
  return true;
}

}  // namespace orv::identity
