/*
 * Keeps this device's stock of public keys at the relay filled. The relay's count and the age of
 * the last renewal go through one of two planning rules, and the resulting plan drives one upload.
 * Publishing saves new account keys before sending them and marks them published only after the
 * relay accepts, each time on a copy of the account that replaces the held one once saved. The
 * renewal time written at the end is what key_packages_due reads on a later pass.
 */
#include "core/engine/state/sync/keys.h"

#include "core/identity/device_records.h"
#include "core/storage/state_files.h"

#include <array>

namespace orv::engine {
namespace {

// The comparison keeps the unsigned subtraction from wrapping: a target of 50 with 35 left gives
// 15, with 60 left gives 0.
uint32_t shortfall(uint32_t target, uint32_t left) { return left >= target ? 0 : target - left; }

}  // namespace

EngineResult<void> save_device_account(Engine& engine, UnlockedSession& session, const olm::Account& account) {
  auto saved = storage::save_device_state(account, engine.file_system(), engine.config().data_dir,
                                          session.vault_key(), session.identity().index);
  if (!saved) return Err(storage::device_state_engine_error(saved.error()));
  return Ok();
}

std::optional<KeyPlan> sync_key_plan(KeyStock left, bool due) {
  KeyPlan plan;
  plan.one_time_keys = shortfall(kOneTimeKeyTarget, left.one_time_keys);
  // With 12 packages left this adds 8, or the full 20 when due, so a due plan is never empty.
  plan.key_packages = due ? kKeyPackageTarget : shortfall(kKeyPackageTarget, left.key_packages);
  plan.replace = due;
  if (plan.one_time_keys == 0 && plan.key_packages == 0) return std::nullopt;
  return plan;
}

std::optional<KeyPlan> top_up_key_plan(KeyStock left, bool due) {
  const bool low_keys = left.one_time_keys < kOneTimeKeyFloor;
  const bool low_packages = left.key_packages < kKeyPackageFloor;
  if (!low_keys && !low_packages && !due) return std::nullopt;
  KeyPlan plan;
  // Below the floor the plan asks for the full target, not the gap: 19 one-time keys left give 50,
  // 20 left give none.
  plan.one_time_keys = low_keys ? kOneTimeKeyTarget : 0;
  plan.key_packages = low_packages || due ? kKeyPackageTarget : 0;
  plan.replace = due;
  return plan;
}

EngineResult<KeyStock> count_relay_keys(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  identity::IdentityContext& id = session.identity();
  auto counts = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id, [&](relay::KeyRef token) {
    return engine.relay().get_key_package_count(stop, token);
  });
  if (!counts) return Err(engine_error_from_relay(counts.error()));
  return KeyStock{counts->one_time_keys, counts->key_packages};
}

bool key_packages_due(Engine& engine, UnlockedSession& session) {
  storage::Store& store = *session.identity().store;
  auto read = store.kv_get(kKeyPackagesNamespace, as_bytes(kReplacedAtKey));
  // A damaged time (counted by the read) goes and is due, as one never
  // written: the renewal writes it anew. A store that cannot be read, or
  // that row not removed, is not due, so no pass renews again and again.
  if (!read && read.error() == storage::StoreError::kCorrupt) {
    auto dropped = store.kv_delete(kKeyPackagesNamespace, as_bytes(kReplacedAtKey));
    return dropped.has_value() && *dropped;
  }
  if (!read) return false;
  if (!*read || (*read)->size() != 8) return true;
  // The buffer is wiped when it goes.
  const ByteView v = (*read)->span();
  uint64_t at = 0;
  for (uint8_t b : v) at = (at << 8) | b;
  const uint64_t now = engine.now_ms();
  // Without the guard, a stored time ahead of the clock would wrap to a huge age and force a
  // renewal.
  const uint64_t age = now > at ? now - at : 0;
  return age >= kKeyPackageRenewalMs;
}

EngineResult<void> publish_key_packages(Engine& engine, UnlockedSession& session, const KeyPlan& plan,
                                        std::stop_token stop) {
  identity::IdentityContext& id = session.identity();
  relay::KeyUpload upload;
  {
    // The keys are made on a copy and swapped in once saved: a failed save
    // leaves the held account as it was.
    olm::Account next = id.device_state.clone();
    upload.one_time_keys = ORV_TRY(identity::new_one_time_keys(next, plan.one_time_keys));
    upload.fallback_key = ORV_TRY(identity::rotate_fallback_key(next));
    // Saved before the upload: if a crash lost the private part of a key the relay already hands
    // out, a session opened from it could not be read here.
    ORV_TRY(save_device_account(engine, session, next));
    id.device_state = std::move(next);
  }
  upload.key_packages = ORV_TRY(key_packages_to_publish(engine, session, plan.key_packages));
  upload.replace_key_packages = plan.replace;
  LastResortPackage last_resort = ORV_TRY(last_resort_to_publish(engine, session));
  upload.last_resort_key_package = last_resort.package;

  auto put = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id, [&](relay::KeyRef token) {
    return engine.relay().put_key_packages(stop, token, upload);
  });
  if (!put) return Err(engine_error_from_relay(put.error()));

  {
    olm::Account accepted = id.device_state.clone();
    identity::mark_keys_published(accepted);
    // If this save fails, the held account still lists the keys as unpublished although the relay
    // took them, so the next publication sends them again.
    ORV_TRY(save_device_account(engine, session, accepted));
    id.device_state = std::move(accepted);
  }
  // An upload without key packages says nothing about references still waiting from an earlier
  // refused one, so those stay recorded.
  if (!upload.key_packages.empty()) ORV_TRY(key_packages_published(session));
  ORV_TRY(last_resort_published(session, last_resort.ref));
  // Only a replacement restarts the renewal clock; packages merely added leave the stored time
  // alone. The bytes are written most significant first, the order key_packages_due reads them in.
  if (plan.replace) {
    const uint64_t now = engine.now_ms();
    std::array<uint8_t, 8> be{};
    for (size_t i = 0; i < be.size(); ++i) be[i] = static_cast<uint8_t>(now >> (8 * (7 - i)));
    if (!id.store->kv_put(kKeyPackagesNamespace, as_bytes(kReplacedAtKey), be)) return Err(EngineError::storage());
  }
  return Ok();
}

void top_up_device_keys(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  auto left = count_relay_keys(engine, session, stop);
  if (!left) return;
  const bool due = key_packages_due(engine, session);
  std::optional<KeyPlan> plan = top_up_key_plan(*left, due);
  // A plan of zeros still uploads the fallback key and the last-resort package, and the latter is
  // what the relay lacks here.
  if (!plan && last_resort_unpublished(session)) plan = KeyPlan{};
  if (plan) (void)publish_key_packages(engine, session, *plan, stop);
}

}  // namespace orv::engine
