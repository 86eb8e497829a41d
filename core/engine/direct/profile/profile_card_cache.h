// ProfileCardCache: the verified profile cards of other identities that the
// profile lookups fetched, kept for the unlocked session. Only cards that
// verified for their key go in; ending the session or switching identity
// empties it.
//
// Thread contract: safe for concurrent use. Its mutex is a leaf, held only
// for one operation and never across a wait or a relay request.
//
// Beside it, the store keeps the newest card seen per identity, a floor that
// outlives the session: the relay may serve a card older than one it served
// before (an old name, picture or username), and only the card's own issue
// time, under its owner's signature, tells the two apart.
//   kv "profile-cards"[identity [32]] = the compact signed card
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "core/base/result.h"
#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/records/profile.h"
#include "core/storage/store.h"

namespace orv::engine {

inline constexpr std::string_view kProfileCardsNamespace = "profile-cards";

// kCardClockAllowanceMs: how far ahead of the reader's clock a card's issue
// time may lie and still be taken as the time it was signed.
inline constexpr uint64_t kCardClockAllowanceMs = 300'000;

// card_at_floor takes a card that verified for identity and gives the card
// to show: the store's kept card when that one is newer (by issued_at_ms; a
// card without one is older than any card with one), else the given card,
// which is then kept (a failed write is not reported: the floor stays where
// it was). A kept card dated more than kCardClockAllowanceMs past now_ms
// was signed by a clock that ran ahead and is no floor: a card dated within
// that allowance, which its owner signed since, replaces it. Storage when
// the kept entry cannot be read or does not decode: an unreadable floor must
// not read as none. Called under the session lock.
Result<records::SignedProfileCard, records::EngineError> card_at_floor(storage::Store& store,
                                                                       const records::Key32& identity,
                                                                       records::SignedProfileCard card,
                                                                       uint64_t now_ms);

// kept_profile_card is the card the store keeps as identity's floor, or
// none; Storage when it cannot be read or does not decode.
Result<std::optional<records::SignedProfileCard>, records::EngineError> kept_profile_card(
    storage::Store& store, const records::Key32& identity);

class ProfileCardCache {
 public:
  // get is the cached card of identity, or nullopt.
  std::optional<records::SignedProfileCard> get(const records::Key32& identity) const;
  // put caches card for identity; nullopt forgets the identity's card.
  void put(const records::Key32& identity, std::optional<records::SignedProfileCard> card);
  // clear forgets every card and where the friend card refresh stopped.
  void clear();

  // refresh_mark is the identity the last friend card refresh ended with
  // (nullopt: start from the first); set_refresh_mark moves it.
  std::optional<records::Key32> refresh_mark() const;
  void set_refresh_mark(std::optional<records::Key32> mark);

 private:
  mutable conc::Mutex mu_;
  std::map<records::Key32, records::SignedProfileCard> cards_ ORV_GUARDED_BY(mu_);
  std::optional<records::Key32> refresh_mark_ ORV_GUARDED_BY(mu_);
};

}  // namespace orv::engine
