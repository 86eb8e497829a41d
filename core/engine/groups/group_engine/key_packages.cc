/*
 * Makes MLS key packages, keeps their private parts in the MLS storage, and remembers in the
 * key-value store which ones still have to reach the relay. Packages are first made in the loaded
 * MlsContext and become durable only when save_mls_state fills a batch and that batch is
 * committed, which happens before any bytes are returned for upload. The caller uploads them and
 * then reports success through key_packages_published or last_resort_published. Until that report,
 * asking again offers the same packages where they can still be loaded, so failed uploads do not
 * pile up private keys.
 */
#include "core/engine/groups/group_engine/key_packages.h"

#include <algorithm>
#include <tuple>

#include "core/engine/hub/engine.h"
#include "core/engine/state/sync/keys.h"
#include "core/mls/codec.h"
#include "core/mls/key_package.h"

namespace orv::engine {

// Both ends are clamped because the arithmetic is unsigned. A clock reading smaller than the slack
// gives a start of 0 instead of wrapping to a huge value, and a reading near UINT64_MAX gives
// UINT64_MAX as the end instead of a time already past.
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

Result<Bytes, records::EngineError> build_last_resort_key_package(MlsContext& context, uint64_t now_seconds) {
  auto made = mls::create_key_package(*context.storage, context.device.signer, context.device.credential,
                                      key_package_lifetime(now_seconds), mls::KeyPackageUse::kLastResort);
  if (!made) return Err(EngineError::crypto());
  return std::move(made).value();
}

// Stops at the first failure. Packages made before it stay in the context's storage but are not
// persisted here, since only a later save_mls_state and commit do that.
Result<std::vector<Bytes>, records::EngineError> make_key_packages(MlsContext& context, uint32_t count,
                                                                   uint64_t now_seconds) {
  std::vector<Bytes> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) out.push_back(ORV_TRY(build_key_package(context, now_seconds)));
  return out;
}

// Changes only the loaded context, so the caller must save the MLS state for the removal to last.
// A package whose not_after equals now_seconds is still kept.
void drop_expired_key_packages(MlsContext& context, uint64_t now_seconds) {
  // The storage key made with an empty reference is the prefix shared by the key package entries;
  // what follows it in an entry's key is the package's reference.
  const Bytes prefix = mls::storage_key(mls::StorageKind::kKeyPackage, {});
  // Expired keys are gathered first and erased after the loop, so the entries are not changed
  // while they are being walked.
  std::vector<Bytes> expired;
  for (const auto& [key, value] : context.storage->entries()) {
    if (key.size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) continue;
    const ByteView ref = ByteView(key).subspan(prefix.size());
    auto priv = mls::load_key_package_private(*context.storage, ref);
    if (!priv) continue;  // not ours to judge
    if (priv->key_package.leaf_node.lifetime.not_after < now_seconds) expired.push_back(key);
  }
  for (const Bytes& key : expired) context.storage->erase(key);
}

// Brings the stored packages down to kMaxHeldKeyPackages by erasing the oldest ordinary ones.
// Those named in keep and last-resort ones count towards the cap but are not erased, so the total
// can stay above it if they alone exceed it.
void drop_surplus_key_packages(MlsContext& context, const std::vector<Bytes>& keep) {
  const Bytes prefix = mls::storage_key(mls::StorageKind::kKeyPackage, {});
  std::vector<std::tuple<uint64_t, Bytes, Bytes>> held;  // not_before, ref, storage key
  size_t kept = 0;
  for (const auto& [key, value] : context.storage->entries()) {
    if (key.size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) continue;
    Bytes ref(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end());
    auto priv = mls::load_key_package_private(*context.storage, ref);
    if (!priv) continue;  // not ours to judge
    // A last-resort package may be handed out until it expires, however
    // many ordinary ones were made after it; there are at most two of them.
    if (mls::is_last_resort(priv->key_package) || std::find(keep.begin(), keep.end(), ref) != keep.end()) {
      ++kept;
      continue;
    }
    held.emplace_back(priv->key_package.leaf_node.lifetime.not_before, std::move(ref), key);
  }
  if (kept + held.size() <= kMaxHeldKeyPackages) return;
  // Tuples compare by not_before first, so the oldest packages lead; the reference breaks ties.
  // With three over the cap, the first three entries go.
  std::sort(held.begin(), held.end());
  size_t excess = kept + held.size() - kMaxHeldKeyPackages;
  for (const auto& entry : held) {
    if (excess == 0) break;
    context.storage->erase(std::get<2>(entry));
    --excess;
  }
}

// Unlike key_packages_to_publish, this always makes m fresh packages and neither records them as
// unpublished nor applies the cap.
EngineResult<std::vector<Bytes>> new_key_packages(Engine& engine, UnlockedSession& session, uint32_t m) {
  if (m == 0) return std::vector<Bytes>();
  MlsContext context = ORV_TRY(load_mls_context(engine, session));
  const uint64_t now_s = engine.now_ms() / 1000;
  drop_expired_key_packages(context, now_s);
  std::vector<Bytes> packages = ORV_TRY(make_key_packages(context, m, now_s));
  // The private parts must be committed before the packages are returned: a package handed out
  // without them could not be used to join.
  storage::WriteBatch batch;
  ORV_TRY(save_mls_state(engine, context, batch));
  if (!session.identity().store->commit_batch(batch)) return Err(EngineError::storage());
  return packages;
}

namespace {

// The list is a run of references, each behind a one-byte length. The bytes 2, a, b, 1, c give the
// references ab and c, with i going 0, 3, 5. A failed read or an absent list gives no references.
std::vector<Bytes> read_unpublished(storage::Store& store) {
  std::vector<Bytes> refs;
  auto read = store.kv_get(kKeyPackagesNamespace, as_bytes(kUnpublishedPackagesKey));
  if (!read || !*read) return refs;
  const ByteView v = (*read)->span();
  for (size_t i = 0; i < v.size();) {
    const size_t n = v[i];
    // A list that does not read is taken up to where it breaks.
    if (n == 0 || v.size() - i - 1 < n) break;
    refs.emplace_back(v.begin() + static_cast<std::ptrdiff_t>(i + 1), v.begin() + static_cast<std::ptrdiff_t>(i + 1 + n));
    i += 1 + n;
  }
  return refs;
}

}  // namespace

// Offers up to m packages left from an earlier attempt, then makes new ones to reach m. The stored
// list is rewritten to name exactly the packages returned.
EngineResult<std::vector<Bytes>> key_packages_to_publish(Engine& engine, UnlockedSession& session, uint32_t m) {
  if (m == 0) return std::vector<Bytes>();
  storage::Store& store = *session.identity().store;
  MlsContext context = ORV_TRY(load_mls_context(engine, session));
  const uint64_t now_s = engine.now_ms() / 1000;
  drop_expired_key_packages(context, now_s);
  std::vector<Bytes> packages;
  std::vector<Bytes> refs;
  for (const Bytes& ref : read_unpublished(store)) {
    if (packages.size() >= m) break;
    // A reference listed twice is offered once, so the result holds m different packages.
    if (std::find(refs.begin(), refs.end(), ref) != refs.end()) continue;
    auto priv = mls::load_key_package_private(*context.storage, ref);
    if (!priv) continue;  // joined meanwhile, or dropped
    auto encoded = mls::encode_one(priv->key_package);
    if (!encoded) continue;
    packages.push_back(std::move(encoded).value());
    refs.push_back(ref);
  }
  while (packages.size() < m) {
    Bytes made = ORV_TRY(build_key_package(context, now_s));
    // build_key_package returns only the encoded bytes, so they are decoded again to compute the
    // reference the list needs.
    auto kp = mls::decode_all<mls::KeyPackage>(made);
    if (!kp) return Err(EngineError::crypto());
    refs.push_back(kp->ref());
    packages.push_back(std::move(made));
  }
  // Runs after the new packages are made and with their references as keep, so no package about to
  // be uploaded loses its private part.
  drop_surplus_key_packages(context, refs);
  Bytes list;
  for (const Bytes& ref : refs) {
    // The length has to fit one byte, and a zero length would make read_unpublished stop there and
    // lose the rest.
    if (ref.empty() || ref.size() > 255) return Err(EngineError::internal());
    list.push_back(static_cast<uint8_t>(ref.size()));
    list.insert(list.end(), ref.begin(), ref.end());
  }
  // The MLS state and the list go in one batch, so the list does not name new packages whose
  // private parts were not stored.
  storage::WriteBatch batch;
  ORV_TRY(save_mls_state(engine, context, batch));
  batch.add_put(kKeyPackagesNamespace, as_bytes(kUnpublishedPackagesKey), list);
  if (!store.commit_batch(batch)) return Err(EngineError::storage());
  return packages;
}

namespace {

std::optional<Bytes> read_ref(storage::Store& store, std::string_view key) {
  auto read = store.kv_get(kKeyPackagesNamespace, as_bytes(key));
  if (!read || !*read) return std::nullopt;
  const ByteView v = (*read)->span();
  return Bytes(v.begin(), v.end());
}

}  // namespace

EngineResult<LastResortPackage> last_resort_to_publish(Engine& engine, UnlockedSession& session) {
  storage::Store& store = *session.identity().store;
  MlsContext context = ORV_TRY(load_mls_context(engine, session));
  const uint64_t now_s = engine.now_ms() / 1000;
  // Kept until less than a renewal period of its lifetime is left, so that
  // it is replaced on the cadence of the others; an upload that failed
  // sends the same one again rather than make another each time.
  const uint64_t renew_before = now_s + kKeyPackageRenewalMs / 1000;
  if (std::optional<Bytes> ref = read_ref(store, kLastResortKey)) {
    auto priv = mls::load_key_package_private(*context.storage, *ref);
    if (priv && mls::is_last_resort(priv->key_package) && priv->key_package.leaf_node.lifetime.not_after > renew_before) {
      auto encoded = mls::encode_one(priv->key_package);
      if (!encoded) return Err(EngineError::crypto());
      return LastResortPackage{std::move(encoded).value(), std::move(*ref)};
    }
  }
  // The one replaced keeps its private parts until it expires: an adder may
  // have claimed it just before the relay took the new one.
  drop_expired_key_packages(context, now_s);
  Bytes made = ORV_TRY(build_last_resort_key_package(context, now_s));
  auto kp = mls::decode_all<mls::KeyPackage>(made);
  if (!kp) return Err(EngineError::crypto());
  Bytes ref = kp->ref();
  storage::WriteBatch batch;
  ORV_TRY(save_mls_state(engine, context, batch));
  batch.add_put(kKeyPackagesNamespace, as_bytes(kLastResortKey), ref);
  if (!store.commit_batch(batch)) return Err(EngineError::storage());
  return LastResortPackage{std::move(made), std::move(ref)};
}

// True when there is no current last-resort package, or when the reference last reported as
// published is absent or differs from it. A failed read counts as absent, which leads to another
// upload rather than a missed one.
bool last_resort_unpublished(UnlockedSession& session) {
  storage::Store& store = *session.identity().store;
  const std::optional<Bytes> current = read_ref(store, kLastResortKey);
  if (!current) return true;
  return read_ref(store, kLastResortPublishedKey) != current;
}

// Takes the reference that was actually uploaded; if the current package has been replaced since,
// the two differ and last_resort_unpublished stays true.
EngineResult<void> last_resort_published(UnlockedSession& session, const Bytes& ref) {
  if (!session.identity().store->kv_put(kKeyPackagesNamespace, as_bytes(kLastResortPublishedKey), ref)) {
    return Err(EngineError::storage());
  }
  return Ok();
}

// Call only once the upload has succeeded. Deleting the list makes the next
// key_packages_to_publish start with fresh packages, while the private parts stay in MLS storage
// for whoever claims the uploaded ones.
EngineResult<void> key_packages_published(UnlockedSession& session) {
  if (!session.identity().store->kv_delete(kKeyPackagesNamespace, as_bytes(kUnpublishedPackagesKey))) {
    return Err(EngineError::storage());
  }
  return Ok();
}

}  // namespace orv::engine
