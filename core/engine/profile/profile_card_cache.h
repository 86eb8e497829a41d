// ProfileCardCache: the verified profile cards of other identities that the
// profile lookups fetched, kept for the unlocked session. Only cards that
// verified for their key go in; ending the session or switching identity
// empties it.
//
// Thread contract: safe for concurrent use. Its mutex is a leaf, held only
// for one operation and never across a wait or a relay request.
#pragma once

#include <map>
#include <optional>

#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"
#include "core/records/names.h"
#include "core/records/profile.h"

namespace orv::engine {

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
