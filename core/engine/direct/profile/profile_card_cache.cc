#include "core/engine/direct/profile/profile_card_cache.h"

#include <utility>

#include "core/records/versioned.h"

namespace orv::engine {

namespace {

// issued_rank orders cards by issue time, those without one first.
std::pair<bool, uint64_t> issued_rank(const records::ProfileCard& card) {
  return {card.issued_at_ms.has_value(), card.issued_at_ms.value_or(0)};
}

}  // namespace

Result<records::SignedProfileCard, records::EngineError> card_at_floor(storage::Store& store,
                                                                       const records::Key32& identity,
                                                                       records::SignedProfileCard card) {
  auto read = store.kv_get(kProfileCardsNamespace, identity);
  if (!read) return Err(records::EngineError::storage());
  if (*read) {
    auto kept = records::decode_whole<records::SignedProfileCard>((*read)->span());
    if (!kept) return Err(records::EngineError::storage());
    if (issued_rank(kept->body) > issued_rank(card.body)) return std::move(kept).value();
    if (*kept == card) return card;
  }
  (void)store.kv_put(kProfileCardsNamespace, identity, records::encode_compact(card));
  return card;
}

std::optional<records::SignedProfileCard> ProfileCardCache::get(const records::Key32& identity) const {
  conc::MutexLock lock(mu_);
  auto it = cards_.find(identity);
  if (it == cards_.end()) return std::nullopt;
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
