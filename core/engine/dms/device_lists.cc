/*
 * Checks signed device lists against the highest version kept for the identity, so that a relay
 * cannot bring back an older list. The kept list is a row in the store and its version is the
 * floor. verify_device_list_at_floor checks and then keeps; check_device_list_at_floor does the
 * same checks and writes nothing.
 */
#include "core/engine/dms/device_lists.h"

#include <utility>

#include "core/records/signing.h"
#include "core/records/versioned.h"

namespace orv::engine {

using records::EngineError;

Result<uint64_t, EngineError> device_list_floor(storage::Store& store, const records::Key32& identity) {
  auto read = store.kv_get(kDeviceListsNamespace, identity);
  if (!read) return Err(EngineError::storage());
  // With no row the floor is 0, so a first list passes at any version. A row that does not read is
  // a storage error instead, since taking it for 0 would let older lists through.
  if (!*read) return uint64_t{0};
  auto kept = records::CachedDeviceList::from_versioned((*read)->span());
  if (!kept) return Err(EngineError::storage());
  return kept->list.version;
}

void keep_verified_device_list(storage::Store& store, const records::DeviceList& list, uint64_t now_ms) {
  auto floor = device_list_floor(store, list.identity_key);
  // An equal version is written again, which renews fetched_at_ms: at floor 5, version 5 is kept
  // and 4 is dropped.
  if (!floor || list.version < *floor) return;
  (void)store.kv_put(kDeviceListsNamespace, list.identity_key, kept_device_list_value(list, now_ms));
}

Bytes kept_device_list_value(const records::DeviceList& list, uint64_t now_ms) {
  records::CachedDeviceList keep;
  keep.fetched_at_ms = now_ms;
  keep.list = list;
  return keep.to_versioned();
}

Result<records::DeviceList, EngineError> verify_device_list_at_floor(storage::Store& store,
                                                                     const records::SignedDeviceList& list,
                                                                     const records::Key32& identity,
                                                                     uint64_t now_ms) {
  records::DeviceList body = ORV_TRY(check_device_list_at_floor(store, list, identity));
  keep_verified_device_list(store, body, now_ms);
  return body;
}

Result<records::DeviceList, EngineError> check_device_list_at_floor(storage::Store& store,
                                                                    const records::SignedDeviceList& list,
                                                                    const records::Key32& identity) {
  auto verified = records::verify_device_list(list, identity);
  if (!verified) return Err(EngineError::relay_untrusted());
  const records::DeviceList& body = **verified;
  if (body.identity_key != identity) return Err(EngineError::relay_untrusted());
  const uint64_t floor = ORV_TRY(device_list_floor(store, identity));
  // An equal version passes, so fetching the current list again is no error.
  if (body.version < floor) return Err(EngineError::relay_untrusted());
  return body;
}

}  // namespace orv::engine
