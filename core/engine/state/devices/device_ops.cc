#include "core/engine/state/devices/device_ops.h"

#include <map>

#include "core/records/compact.h"
#include "core/records/signing.h"
#include "core/storage/state_files.h"

namespace orv::engine {

namespace {

constexpr std::string_view kDevicesNamespace = "own-devices";
constexpr std::string_view kCreatorKey = "created-account";
constexpr std::string_view kFirstSeenKey = "first-seen";

// FirstSeen: the devices' dates of a FirstSeenRow.
using FirstSeen = std::map<Id16, uint64_t>;

std::optional<FirstSeen> read_first_seen(identity::IdentityContext& id) {
  auto got = id.store->kv_get(kDevicesNamespace, as_bytes(kFirstSeenKey));
  if (!got || !*got) return std::nullopt;
  // An unreadable record is started again: it only dates the rows.
  auto row = FirstSeenRow::from_versioned((*got)->span());
  if (!row) return std::nullopt;
  return std::move(row->seen);
}

// remember_first_seen dates every active device of list the store has not
// dated yet. The list names devices only by id, so a device's joining can
// be dated only by a store that saw the list without it and then with it;
// those already listed when this store first read a list keep 0, except
// this device on a store that never cached a list: that store was made
// with the device, which joins the list at its first sync. A failed write
// only leaves the rows undated until the next read.
void remember_first_seen(identity::IdentityContext& id, const records::DeviceList& list, bool fresh_store,
                         uint64_t now_ms) {
  std::optional<FirstSeen> held = read_first_seen(id);
  const bool first = !held;
  FirstSeen seen = held.value_or(FirstSeen{});
  bool changed = first;
  for (const Id16& device : list.active) {
    if (seen.contains(device)) continue;
    seen[device] = first && !(fresh_store && device == id.device_id) ? 0 : now_ms;
    changed = true;
  }
  if (!changed) return;
  const Bytes value = FirstSeenRow{std::move(seen)}.to_versioned();
  (void)id.store->kv_put(kDevicesNamespace, as_bytes(kFirstSeenKey), value);
}

// remembered_creator is the device this identity's store knows made the
// account, if it learned one.
std::optional<Id16> remembered_creator(identity::IdentityContext& id) {
  auto got = id.store->kv_get(kDevicesNamespace, as_bytes(kCreatorKey));
  if (!got || !*got || (*got)->size() != Id16{}.size()) return std::nullopt;
  Id16 out{};
  std::copy((*got)->span().begin(), (*got)->span().end(), out.begin());
  return out;
}

// remember_creator keeps the first entry of a list that never revoked a
// device (identity::account_creator): later revocations take that knowledge
// out of the list, not out of this store. A failed write only loses the
// label until the next list that can tell.
void remember_creator(identity::IdentityContext& id, const records::DeviceList& list) {
  const std::optional<Id16> creator = identity::account_creator(list);
  if (!creator || remembered_creator(id)) return;
  (void)id.store->kv_put(kDevicesNamespace, as_bytes(kCreatorKey), ByteView(creator->data(), creator->size()));
}

}  // namespace

ORV_FIELD_CODEC(FirstSeenRow)

EngineResult<identity::OwnDeviceList> fetch_device_list(Engine& engine, UnlockedSession& session,
                                                        std::stop_token stop) {
  identity::IdentityContext& id = session.identity();
  if (id.account.own_devices) remember_creator(id, *id.account.own_devices);
  auto fetched = engine.relay().get_device_list(stop, id.keys.identity_key());
  if (!fetched) return Err(engine_error_from_relay(fetched.error()));
  identity::OwnDeviceList own =
      ORV_TRY(identity::merge_own_device_list(*fetched, id.keys.identity_key(), id.account.own_devices));
  remember_creator(id, own.list);
  remember_first_seen(id, own.list, !id.account.own_devices.has_value(), engine.now_ms());
  return own;
}

EngineResult<void> sync_own_device_list(Engine& engine, UnlockedSession& session,
                                        const records::DeviceList& list, std::stop_token stop) {
  identity::IdentityContext& id = session.identity();
  // Whatever list this was built on, it may not lose a device the cached
  // copy holds active without revoking it: such a list only comes from a
  // relay that dropped entries, and signing it would cut devices off.
  if (!identity::keeps_unrevoked_devices(list, id.account.own_devices)) return Err(EngineError::relay_untrusted());
  records::DeviceList next = list;
  next.identity_key = id.keys.identity_key();
  next.version = identity::publication_version(list, id.account.own_devices);
  const records::SignedDeviceList signed_list = records::sign_device_list(next, id.keys.signing());
  auto put = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id, [&](relay::KeyRef token) {
    return engine.relay().put_device_list(stop, token, signed_list);
  });
  if (!put) return Err(engine_error_from_relay(put.error()));
  return cache_own_device_list(engine, session, next);
}

EngineResult<void> cache_own_device_list(Engine& engine, UnlockedSession& session, const records::DeviceList& list) {
  identity::IdentityContext& id = session.identity();
  // Order counts: the same ids in another order are another list.
  if (id.account.own_devices == list) return Ok();
  identity::LocalAccountState updated = id.account;
  updated.own_devices = list;
  ORV_TRY(storage::save_account_state_file(updated, engine.file_system(), engine.config().data_dir,
                                           session.vault_key(), id.index));
  id.account = std::move(updated);
  return Ok();
}

EngineResult<bool> follow_own_device_list(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  auto active = [](const std::optional<records::DeviceList>& list) {
    return list ? list->active : std::vector<Id16>{};
  };
  const std::vector<Id16> before = active(session.identity().account.own_devices);
  identity::OwnDeviceList own = ORV_TRY(fetch_device_list(engine, session, stop));
  const bool added = identity::add_own_device(own.list, session.identity().device_id);
  if (added || own.changed) {
    ORV_TRY(sync_own_device_list(engine, session, own.list, stop));
  } else {
    ORV_TRY(cache_own_device_list(engine, session, own.list));
  }
  return active(session.identity().account.own_devices) != before;
}

EngineResult<std::vector<DeviceView>> list_devices(Engine& engine, std::stop_token stop) {
  identity::OwnDeviceList own;
  std::optional<Id16> creator;
  FirstSeen seen;
  {
    SessionGuard guard = engine.lock_session();
    UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
    own = ORV_TRY(fetch_device_list(engine, *session, stop));
    creator = remembered_creator(session->identity());
    seen = read_first_seen(session->identity()).value_or(FirstSeen{});
  }
  const EngineStatus status = engine.status();
  const Unlocked* unlocked = std::get_if<Unlocked>(&status);
  std::vector<DeviceView> out;
  for (const Id16& id : own.list.active) {
    DeviceView view{id, unlocked != nullptr && unlocked->device == id, creator == id};
    if (auto it = seen.find(id); it != seen.end() && it->second != 0) view.added_at_ms = it->second;
    out.push_back(view);
  }
  return out;
}

EngineResult<void> revoke_device(Engine& engine, std::string_view device_hex, std::stop_token stop) {
  auto device = records::parse_hex16(device_hex);
  if (!device) return Err(EngineError::invalid_input(kDeviceField));
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  identity::OwnDeviceList own = ORV_TRY(fetch_device_list(engine, *session, stop));
  // Only a device the list holds active can be cut off: any other id would
  // publish a new list for nothing.
  if (!identity::revoke_device(own.list, *device)) return Err(EngineError::invalid_input(kDeviceField));
  return sync_own_device_list(engine, *session, own.list, stop);
}

}  // namespace orv::engine
