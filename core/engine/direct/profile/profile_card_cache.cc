#include "core/engine/direct/profile/profile_card_cache.h"

#include <utility>

#include "core/base/clock.h"
#include "core/records/versioned.h"

namespace orv::engine {

namespace {

// issued_rank orders cards by issue time, those without one first.
std::pair<bool, uint64_t> issued_rank(const records::ProfileCard& card) {
  return {card.issued_at_ms.has_value(), card.issued_at_ms.value_or(0)};
}

// card_dated_ahead: the card's issue time lies past the allowance from now_ms.
bool card_dated_ahead(const records::ProfileCard& card, uint64_t now_ms) {
  return card.issued_at_ms.has_value() && *card.issued_at_ms > saturating_add_ms(now_ms, kCardClockAllowanceMs);
}

// kept_card_stands: the kept card is shown rather than the given one.
bool kept_card_stands(const records::ProfileCard& kept, const records::ProfileCard& card, uint64_t now_ms) {
  if (card_dated_ahead(kept, now_ms) && card.issued_at_ms.has_value() && !card_dated_ahead(card, now_ms)) {
    return false;
  }
  return issued_rank(kept) > issued_rank(card);
}

}  // namespace

Result<std::optional<records::SignedProfileCard>, records::EngineError> kept_profile_card(
    storage::Store& store, const records::Key32& identity) {
  auto read = store.kv_get(kProfileCardsNamespace, identity);
  if (!read) return Err(records::EngineError::storage());
  if (!*read) return std::optional<records::SignedProfileCard>();
  auto kept = records::decode_whole<records::SignedProfileCard>((*read)->span());
  if (!kept) return Err(records::EngineError::storage());
  return std::optional<records::SignedProfileCard>(std::move(kept).value());
}

Result<records::SignedProfileCard, records::EngineError> card_at_floor(storage::Store& store,
                                                                       const records::Key32& identity,
                                                                       records::SignedProfileCard card,
                                                                       uint64_t now_ms) {
  std::optional<records::SignedProfileCard> kept = ORV_TRY(kept_profile_card(store, identity));
  if (kept) {
    if (kept_card_stands(kept->body, card.body, now_ms)) return std::move(kept).value();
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
  refresh_mark_.reset();
}

std::optional<records::Key32> ProfileCardCache::refresh_mark() const {
  conc::MutexLock lock(mu_);
  return refresh_mark_;
}

void ProfileCardCache::set_refresh_mark(std::optional<records::Key32> mark) {
  conc::MutexLock lock(mu_);
  refresh_mark_ = mark;
}

}  // namespace orv::engine
