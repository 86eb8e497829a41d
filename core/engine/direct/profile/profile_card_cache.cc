#include "core/engine/direct/profile/profile_card_cache.h"

#include <algorithm>
#include <utility>

#include "core/base/clock.h"
#include "core/records/versioned.h"

namespace orv::engine {

ORV_FIELD_CODEC(ProfileCardMark)

namespace {

// issued_rank orders cards by issue time, those without one first.
std::pair<bool, uint64_t> issued_rank(const records::ProfileCard& card) {
  return {card.issued_at_ms.has_value(), card.issued_at_ms.value_or(0)};
}

// card_dated_ahead: the card's issue time lies past the allowance from now_ms.
bool card_dated_ahead(const records::ProfileCard& card, uint64_t now_ms) {
  return card.issued_at_ms.has_value() && *card.issued_at_ms > saturating_add_ms(now_ms, kCardClockAllowanceMs);
}

// kept_card_stands: the kept card (with its mark) is shown rather than the
// given one.
bool kept_card_stands(const records::ProfileCard& kept, const ProfileCardMark& mark, const records::ProfileCard& card,
                      uint64_t now_ms) {
  if (!card.issued_at_ms) return true;
  const uint64_t issued = *card.issued_at_ms;
  const bool ahead = card_dated_ahead(card, now_ms);
  // A card dated no later than one from the future already replaced is
  // that card, or another its clock signed before it, served again, unless
  // it is a newer card dated as it should be.
  if (mark.passed_ahead_ms != 0 && issued <= mark.passed_ahead_ms &&
      (ahead || issued == mark.passed_ahead_ms)) {
    return true;
  }
  // A kept card from the future gives way to a card dated as it should be,
  // but only to one signed since this device kept it: an older card served
  // again does not replace it.
  if (card_dated_ahead(kept, now_ms) && !ahead) {
    return issued < mark.kept_at_ms && mark.kept_at_ms - issued > kCardClockAllowanceMs;
  }
  return issued_rank(kept) > issued_rank(card);
}

// kept_mark is the mark of identity's floor; all zero when there is none.
// StoreDamaged (counted) when the row is damaged or does not decode.
Result<ProfileCardMark, records::EngineError> kept_mark(storage::Store& store, const records::Key32& identity) {
  auto read = store.kv_get(kProfileCardMarksNamespace, identity);
  if (!read) return Err(storage::store_engine_error(read.error()));
  if (!*read) return ProfileCardMark{};
  auto mark = ProfileCardMark::from_versioned((*read)->span());
  if (!mark) {
    store.note_damage();
    return Err(records::EngineError::store_damaged());
  }
  return std::move(mark).value();
}

bool is_damage(const records::EngineError& e) { return e.kind() == records::EngineErrorKind::kStoreDamaged; }

}  // namespace

Result<std::optional<records::SignedProfileCard>, records::EngineError> kept_profile_card(
    storage::Store& store, const records::Key32& identity) {
  auto read = store.kv_get(kProfileCardsNamespace, identity);
  if (!read) return Err(storage::store_engine_error(read.error()));
  if (!*read) return std::optional<records::SignedProfileCard>();
  auto kept = records::decode_whole<records::SignedProfileCard>((*read)->span());
  if (!kept) {
    // The row opened but holds no card: it is damaged.
    store.note_damage();
    return Err(records::EngineError::store_damaged());
  }
  return std::optional<records::SignedProfileCard>(std::move(kept).value());
}

Result<records::SignedProfileCard, records::EngineError> card_at_floor(storage::Store& store,
                                                                       const records::Key32& identity,
                                                                       records::SignedProfileCard card,
                                                                       uint64_t now_ms) {
  auto read = kept_profile_card(store, identity);
  // A damaged floor (counted by the read) holds nothing to compare with:
  // the card the relay serves now, which verified, is kept in its place.
  if (!read && !is_damage(read.error())) return Err(read.error());
  std::optional<records::SignedProfileCard> kept;
  if (read) kept = std::move(read).value();
  ProfileCardMark next;
  next.kept_at_ms = now_ms;
  if (kept) {
    auto read_mark = kept_mark(store, identity);
    if (!read_mark && !is_damage(read_mark.error())) return Err(read_mark.error());
    // A damaged mark is read as the all-zero one of a floor kept before
    // marks existed, and written so in its place when the floor stands.
    const ProfileCardMark mark = read_mark ? *read_mark : ProfileCardMark{};
    if (*kept == card || kept_card_stands(kept->body, mark, card.body, now_ms)) {
      if (!read_mark) (void)store.kv_put(kProfileCardMarksNamespace, identity, mark.to_versioned());
      if (*kept == card) return card;
      return std::move(kept).value();
    }
    next.passed_ahead_ms = mark.passed_ahead_ms;
    if (card_dated_ahead(kept->body, now_ms)) {
      next.passed_ahead_ms = std::max(next.passed_ahead_ms, kept->body.issued_at_ms.value_or(0));
    }
    // A floor newer than every card from the future passed needs no mark
    // of them: its own issue time keeps them below.
    if (card.body.issued_at_ms.value_or(0) > next.passed_ahead_ms) next.passed_ahead_ms = 0;
  }
  storage::WriteBatch batch;
  batch.add_put(kProfileCardsNamespace, identity, records::encode_compact(card));
  batch.add_put(kProfileCardMarksNamespace, identity, next.to_versioned());
  (void)store.commit_batch(batch);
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
