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

// card_at_floor takes a card that verified for identity and gives the card
// to show: the store's kept card when that one is newer (by issued_at_ms; a
// card without one is older than any card with one), else the given card,
// which is then kept (a failed write is not reported: the floor stays where
// it was). Storage when the kept entry cannot be read or does not decode:
// an unreadable floor must not read as none. Called under the session lock.
Result<records::SignedProfileCard, records::EngineError> card_at_floor(storage::Store& store,
                                                                       const records::Key32& identity,
                                                                       records::SignedProfileCard card);

class ProfileCardCache {
 public:
  // get is the cached card of identity, or nullopt.
  std::optional<records::SignedProfileCard> get(const records::Key32& identity) const;
  // put caches card for identity; nullopt forgets the identity's card.
  void put(const records::Key32& identity, std::optional<records::SignedProfileCard> card);
  // clear forgets every card.
  void clear();

 private:
  mutable conc::Mutex mu_;
  std::map<records::Key32, records::SignedProfileCard> cards_ ORV_GUARDED_BY(mu_);
};

}  // namespace orv::engine
