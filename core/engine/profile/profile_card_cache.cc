/*
 * Keeps at most one card per identity key in an ordered map, with one mutex held for each whole
 * lookup, replacement or clearing.
 */
#include "core/engine/profile/profile_card_cache.h"

#include <utility>

namespace orv::engine {

std::optional<records::SignedProfileCard> ProfileCardCache::get(const records::Key32& identity) const {
  conc::MutexLock lock(mu_);
  auto it = cards_.find(identity);
  if (it == cards_.end()) return std::nullopt;
  // The copy is made before the lock is released, so later calls cannot change it.
  return it->second;
}

void ProfileCardCache::put(const records::Key32& identity, std::optional<records::SignedProfileCard> card) {
  conc::MutexLock lock(mu_);
  if (card) {
    cards_.insert_or_assign(identity, std::move(*card));
  } else {
    cards_.erase(identity);
  }
}

void ProfileCardCache::clear() {
  conc::MutexLock lock(mu_);
  cards_.clear();
}

}  // namespace orv::engine
