#include "core/engine/state/sealing/device_lists.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"
#include "core/records/signing.h"
#include "core/records/versioned.h"

namespace orv::engine {

using records::EngineError;

namespace {

// VerifiedListMemo remembers, per identity, the exact encoding (body,
// signer and signature) of the last signed list whose Ed25519 signature
// checked out, so that the same list fetched again is not checked again.
// A signature's validity is a property of those bytes alone, not of any
// account or store, so one memo serves the whole process and can never
// answer differently from the check it stands for: any other bytes, one
// flipped signature bit included, miss it and are checked in full. The
// floor is never remembered here; it is read from the store every time.
//
// Thread contract: safe for concurrent use; one mutex guards the map.
class VerifiedListMemo {
 public:
  bool holds(const records::Key32& identity, ByteView encoded) {
    conc::MutexLock lock(mu_);
    auto it = lists_.find(identity);
    return it != lists_.end() && ByteView(it->second).size() == encoded.size() &&
           std::equal(encoded.begin(), encoded.end(), it->second.begin());
  }
  void remember(const records::Key32& identity, Bytes encoded) {
    conc::MutexLock lock(mu_);
    // A bound for a process that meets very many identities; forgetting
    // only costs a check.
    if (lists_.size() >= kMaxIdentities) lists_.clear();
    lists_[identity] = std::move(encoded);
  }

 private:
  static constexpr size_t kMaxIdentities = 4096;
  conc::Mutex mu_;
  std::map<records::Key32, Bytes> lists_ ORV_GUARDED_BY(mu_);
};

VerifiedListMemo& verified_lists() {
  static VerifiedListMemo memo;
  return memo;
}

// verify_list_signature is records::verify_device_list, skipping the
// Ed25519 work for the exact bytes that passed it before.
Result<void, EngineError> verify_list_signature(const records::SignedDeviceList& list,
                                                const records::Key32& identity) {
  if (list.signer != identity) return Err(EngineError::relay_untrusted());
  Bytes encoded = list.to_versioned();
  if (verified_lists().holds(identity, encoded)) return Ok();
  if (!records::verify_device_list(list, identity)) return Err(EngineError::relay_untrusted());
  verified_lists().remember(identity, std::move(encoded));
  return Ok();
}

}  // namespace

namespace {

// kept_device_list is the list kept for identity, none when nothing is
// kept or the entry is damaged; Storage when the store cannot be read.
//
// A damaged entry counts as none, and the store counts the damage: the
// identity's list is the relay's to give again, and the list it gives
// (signed by the identity, checked as every list is) is kept in its place.
// The floor the damaged entry set is lost with it; keeping the entry's
// damage as a floor no list can pass would stop every send to and from
// the identity for good, over a fault of this device's disk that no relay
// can bring about.
Result<std::optional<records::CachedDeviceList>, EngineError> kept_device_list(
    storage::Store& store, const records::Key32& identity) {
  auto read = store.kv_get(kDeviceListsNamespace, identity);
  if (!read) {
    if (read.error() == storage::StoreError::kCorrupt) return std::optional<records::CachedDeviceList>();
    return Err(storage::store_engine_error(read.error()));
  }
  if (!*read) return std::optional<records::CachedDeviceList>();
  auto kept = records::CachedDeviceList::from_versioned((*read)->span());
  if (!kept) {
    store.note_damage();
    return std::optional<records::CachedDeviceList>();
  }
  return std::optional<records::CachedDeviceList>(std::move(kept).value());
}

}  // namespace

Result<uint64_t, EngineError> device_list_floor(storage::Store& store,
                                                const records::Key32& identity) {
  const auto kept = ORV_TRY(kept_device_list(store, identity));
  return kept ? kept->list.version : uint64_t{0};
}

void keep_verified_device_list(storage::Store& store, const records::DeviceList& list, uint64_t now_ms) {
  auto floor = device_list_floor(store, list.identity_key);
  if (!floor || list.version < *floor) return;
  (void)store.kv_put(kDeviceListsNamespace, list.identity_key, kept_device_list_value(list, now_ms));
}

bool kept_fetch_time_aged(uint64_t fetched_at_ms, uint64_t now_ms) {
  return fetched_at_ms > now_ms || now_ms - fetched_at_ms >= kKeptFetchTimeSlackMs;
}

bool raises_floor(const CheckedDeviceList& checked) {
  return checked.floor == 0 || checked.list.version > checked.floor;
}

bool needs_keeping(const CheckedDeviceList& checked, uint64_t now_ms) {
  return raises_floor(checked) || kept_fetch_time_aged(checked.kept_fetched_at_ms, now_ms);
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
  CheckedDeviceList checked = ORV_TRY(check_device_list_with_floor(store, list, identity));
  return std::move(checked.list);
}

Result<CheckedDeviceList, EngineError> check_device_list_with_floor(storage::Store& store,
                                                                   const records::SignedDeviceList& list,
                                                                   const records::Key32& identity) {
  ORV_TRY(verify_list_signature(list, identity));
  const records::DeviceList& body = list.body;
  if (body.identity_key != identity) return Err(EngineError::relay_untrusted());
  const auto kept = ORV_TRY(kept_device_list(store, identity));
  const uint64_t floor = kept ? kept->list.version : 0;
  if (body.version < floor) return Err(EngineError::relay_untrusted());
  return CheckedDeviceList{body, floor, kept ? kept->fetched_at_ms : 0};
}

}  // namespace orv::engine
