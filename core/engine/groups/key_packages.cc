/*
 * Makes MLS key packages and prunes expired ones. new_key_packages is the full path: it loads the
 * MLS state into a context, drops expired private parts, makes the new packages there, then saves
 * the state and commits it as one batch. The helpers work on context.storage alone and leave
 * saving to their caller.
 */
#include "core/engine/groups/key_packages.h"

#include "core/engine/engine.h"
#include "core/engine/sync/keys.h"
#include "core/mls/key_package.h"

namespace orv::engine {

// Both ends saturate instead of wrapping: now 0 gives a start of 0 and an end of 5184000.
mls::Lifetime key_package_lifetime(uint64_t now_seconds) {
  const uint64_t before = now_seconds > kLeafNotBeforeSlackS ? now_seconds - kLeafNotBeforeSlackS : 0;
  const uint64_t after =
      now_seconds > UINT64_MAX - kKeyPackageLifetimeS ? UINT64_MAX : now_seconds + kKeyPackageLifetimeS;
  return mls::Lifetime{before, after};
}

Result<Bytes, records::EngineError> build_key_package(MlsContext& context, uint64_t now_seconds) {
  auto made = mls::create_key_package(*context.storage, context.device.signer, context.device.credential,
                                      key_package_lifetime(now_seconds));
  if (!made) return Err(EngineError::crypto());
  return std::move(made).value();
}

Result<std::vector<Bytes>, records::EngineError> make_key_packages(MlsContext& context, uint32_t count,
                                                                   uint64_t now_seconds) {
  std::vector<Bytes> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) out.push_back(ORV_TRY(build_key_package(context, now_seconds)));
  return out;
}

void drop_expired_key_packages(MlsContext& context, uint64_t now_seconds) {
  const Bytes prefix = mls::storage_key(mls::StorageKind::kKeyPackage, {});
  std::vector<Bytes> expired;
  for (const auto& [key, value] : context.storage->entries()) {
    // The size test comes first so that std::equal never reads past the end of a short key.
    if (key.size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) continue;
    const ByteView ref = ByteView(key).subspan(prefix.size());
    auto priv = mls::load_key_package_private(*context.storage, ref);
    if (!priv) continue;  // not ours to judge
    // A package whose not_after equals now is kept. Keys are only collected here, so entries() is
    // not changed while it is being walked.
    if (priv->key_package.leaf_node.lifetime.not_after < now_seconds) expired.push_back(key);
  }
  for (const Bytes& key : expired) context.storage->erase(key);
}

EngineResult<std::vector<Bytes>> new_key_packages(Engine& engine, UnlockedSession& session, uint32_t m) {
  if (m == 0) return std::vector<Bytes>();
  MlsContext context = ORV_TRY(load_mls_context(engine, session));
  const uint64_t now_s = engine.now_ms() / 1000;
  drop_expired_key_packages(context, now_s);
  std::vector<Bytes> packages = ORV_TRY(make_key_packages(context, m, now_s));
  storage::WriteBatch batch;
  ORV_TRY(save_mls_state(engine, context, batch));
  // Packages are returned only after their private parts are committed; if the commit fails, the
  // caller gets none.
  if (!session.identity().store->commit_batch(batch)) return Err(EngineError::storage());
  return packages;
}

}  // namespace orv::engine
