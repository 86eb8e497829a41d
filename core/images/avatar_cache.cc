/*
 * Keeps a map for lookups and a queue for insertion order, both under one mutex. Each change
 * updates the two together within one lock, because eviction finds its victim through the queue.
 */
#include "core/images/avatar_cache.h"

#include <algorithm>

namespace orv::images {

std::optional<Bytes> AvatarCache::get(const AvatarKey& key) const {
  conc::MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void AvatarCache::insert(const AvatarKey& key, Bytes bytes) {
  conc::MutexLock lock(mu_);
  if (entries_.count(key) != 0) return;
  // The emptiness check keeps front() from being called on an empty queue.
  while (entries_.size() >= kCapacity && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  entries_.emplace(key, std::move(bytes));
  order_.push_back(key);
}

void AvatarCache::forget(const std::array<uint8_t, 32>& identity) {
  conc::MutexLock lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.first.identity == identity; });
  std::erase_if(order_, [&](const AvatarKey& k) { return k.identity == identity; });
}

void AvatarCache::clear() {
  conc::MutexLock lock(mu_);
  entries_.clear();
  order_.clear();
}

size_t AvatarCache::size() const {
  conc::MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace orv::images
