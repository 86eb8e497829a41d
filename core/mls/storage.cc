/*
 * Keeps the entries in an ordered map behind a shared pointer, with a separate set of changed
 * keys. A copy shares the map and flags both sides; writes to single entries then go through
 * own_map, which clones a flagged map first, while whole-content writes swap in a new one. Reads
 * hold the mutex shared and writes hold it exclusively, so the map and the change set move
 * together.
 */
#include "core/mls/storage.h"

#include <algorithm>
#include <mutex>

namespace orv::mls {

namespace {

// Values hold private keys, so an old value is compared with a new one in
// constant time.
bool same_bytes(ByteView a, ByteView b) { return constant_time_equal(a, b); }

}  // namespace

// May replace map_, so iterators found before the call belong to the old map and must not be used
// for the write. Relaxed order suffices for the flag because the mutex already orders copy against
// writers.
Storage::Map& Storage::own_map() {
  if (shared_.load(std::memory_order_relaxed)) {
    auto own = std::make_shared<Map>();
    // Entries arrive in ascending order, so the end hint makes each insertion constant time on
    // average.
    for (const auto& [k, v] : *map_) own->emplace_hint(own->end(), k, v.clone());
    map_ = std::move(own);
    shared_.store(false, std::memory_order_relaxed);
  }
  return *map_;
}

// Both sides stay flagged until they write: if the copy writes first, it gets its own map, and the
// source still clones at its own first write even when it is the last holder.
std::unique_ptr<Storage> Storage::copy() const {
  auto out = std::make_unique<Storage>();
  std::shared_lock lock(mu_);
  out->map_ = map_;
  out->changed_ = changed_;
  out->shared_.store(true, std::memory_order_relaxed);
  shared_.store(true, std::memory_order_relaxed);
  return out;
}

void Storage::put(ByteView key, ByteView value) {
  Bytes k(key.begin(), key.end());
  std::unique_lock lock(mu_);
  // Comparing before own_map means that an unchanged value neither clones a shared map nor marks
  // the key.
  if (auto it = map_->find(k); it != map_->end() && same_bytes(it->second.span(), value)) return;
  own_map().insert_or_assign(k, SecretBuffer(value));
  changed_.insert(std::move(k));
}

std::optional<SecretBuffer> Storage::get(ByteView key) const {
  std::shared_lock lock(mu_);
  auto it = map_->find(Bytes(key.begin(), key.end()));
  if (it == map_->end()) return std::nullopt;
  return it->second.clone();
}

bool Storage::contains(ByteView key) const {
  std::shared_lock lock(mu_);
  return map_->count(Bytes(key.begin(), key.end())) > 0;
}

void Storage::erase(ByteView key) {
  Bytes k(key.begin(), key.end());
  std::unique_lock lock(mu_);
  if (map_->count(k) == 0) return;
  own_map().erase(k);
  changed_.insert(std::move(k));
}

size_t Storage::size() const {
  std::shared_lock lock(mu_);
  return map_->size();
}

std::vector<std::pair<Bytes, SecretBuffer>> Storage::entries() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<Bytes, SecretBuffer>> out;
  out.reserve(map_->size());
  for (const auto& [k, v] : *map_) out.emplace_back(k, v.clone());
  return out;
}

// fn runs with the lock held, so it must not call a writing method of this storage, which would
// wait for that same lock.
void Storage::visit(const std::function<void(const EntryViews&)>& fn) const {
  std::shared_lock lock(mu_);
  EntryViews views;
  views.reserve(map_->size());
  for (const auto& [k, v] : *map_) views.emplace_back(ByteView(k), v.span());
  fn(views);
}

void Storage::assign(std::vector<std::pair<Bytes, SecretBuffer>> entries) {
  auto fresh = std::make_shared<Map>();
  for (auto& [k, v] : entries) fresh->insert_or_assign(std::move(k), std::move(v));
  std::unique_lock lock(mu_);
  // Copies that share the old map keep it untouched. The lock is declared after fresh and so is
  // released first; the old map is let go outside it.
  map_.swap(fresh);
  shared_.store(false, std::memory_order_relaxed);
  changed_.clear();
}

void Storage::replace(std::vector<std::pair<Bytes, SecretBuffer>> entries) {
  auto fresh = std::make_shared<Map>();
  for (auto& [k, v] : entries) fresh->insert_or_assign(std::move(k), std::move(v));
  std::unique_lock lock(mu_);
  // Both passes need the old map, so they precede the swap. From {a:1, b:2} to {b:3, c:4}, this
  // pass marks a and the next marks b and c.
  for (const auto& [k, v] : *map_) {
    if (fresh->count(k) == 0) changed_.insert(k);
  }
  for (const auto& [k, v] : *fresh) {
    auto old = map_->find(k);
    if (old == map_->end() || !same_bytes(old->second.span(), v.span())) changed_.insert(k);
  }
  map_.swap(fresh);
  shared_.store(false, std::memory_order_relaxed);
}

std::vector<Bytes> Storage::keys_with_prefix(ByteView prefix) const {
  std::vector<Bytes> out;
  std::shared_lock lock(mu_);
  // Keys with a common prefix lie side by side in byte order, so the scan stops at the first
  // mismatch. An empty prefix lists every key.
  for (auto it = map_->lower_bound(Bytes(prefix.begin(), prefix.end())); it != map_->end(); ++it) {
    const Bytes& k = it->first;
    if (k.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), k.begin())) break;
    out.push_back(k);
  }
  return out;
}

void Storage::visit_changes(const ChangeVisitor& fn) const {
  std::shared_lock lock(mu_);
  for (const Bytes& k : changed_) {
    auto it = map_->find(k);
    if (it == map_->end()) {
      // A key put and then erased between two clears also arrives here, even if the caller never
      // stored it.
      fn(ByteView(k), nullptr);
    } else {
      const ByteView v = it->second.span();
      fn(ByteView(k), &v);
    }
  }
}

void Storage::clear_changes() {
  std::unique_lock lock(mu_);
  changed_.clear();
}

// Kind 3 with id AB CD gives 03 AB CD, so the single byte 03 works as a prefix for listing all
// entries of that kind.
Bytes storage_key(StorageKind kind, ByteView id) {
  Bytes k;
  k.reserve(1 + id.size());
  k.push_back(static_cast<uint8_t>(kind));
  append(k, id);
  return k;
}

}  // namespace orv::mls
