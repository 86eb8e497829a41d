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
// time, under its owner's signature, tells the two apart. Beside the floor
// goes what its issue time alone cannot tell: when this device kept it, and
// how far ahead a card signed by a clock that ran ahead, which the floor (or
// one before it) replaced, was dated.
//   kv "profile-cards"[identity [32]] = the compact signed card
//   kv "profile-card-marks"[identity [32]] = ProfileCardMark (versioned),
//     written with the floor in one transaction (none for floors kept
//     before it existed: read as all zero)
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
#include "core/records/versioned.h"
#include "core/storage/store.h"

namespace orv::engine {

inline constexpr std::string_view kProfileCardsNamespace = "profile-cards";
inline constexpr std::string_view kProfileCardMarksNamespace = "profile-card-marks";

// ProfileCardMark, the value of kv "profile-card-marks"[identity]
// (versioned):
//   kept_at_ms u64 | passed_ahead_ms u64
//   kept_at_ms: this device's clock when the floor was kept.
//   passed_ahead_ms: the latest issue time of a card dated ahead that the
//     floor or one before it replaced, while it is later than the floor's
//     own; 0 for none.
struct ProfileCardMark {
  uint64_t kept_at_ms = 0;
  uint64_t passed_ahead_ms = 0;
  ORV_FIELDS(kept_at_ms, passed_ahead_ms);
  ORV_RECORD(ProfileCardMark);
};

// kCardClockAllowanceMs: how far ahead of the reader's clock a card's issue
// time may lie and still be taken as the time it was signed.
inline constexpr uint64_t kCardClockAllowanceMs = 300'000;

// card_at_floor takes a card that verified for identity and gives the card
// to show: the store's kept card when that one is newer (by issued_at_ms; a
// card without one is older than any card with one), else the given card,
// which is then kept with its mark (a failed write is not reported: the
// floor stays where it was). A card dated more than kCardClockAllowanceMs
// past now_ms was signed by a clock that ran ahead:
//   - kept, it is no floor: a card dated within the allowance that its
//     owner signed since this device kept it (dated no earlier than that,
//     less the allowance) replaces it; an older one served again does not.
//   - once replaced so, it never comes back: a card dated no later than it
//     (itself or another signed by the clock that ran ahead) replaces the
//     floor only when dated within the allowance, newer than the floor and
//     other than the replaced card's own time.
// A kept entry or mark that is damaged or does not decode is counted as
// damage: a damaged floor is as none (the given card, which verified, is
// kept in its place), a damaged mark as the all-zero one (written in its
// place). Storage when either cannot be read for another reason: a floor
// the disk fails to give must not read as none. Called under the session
// lock.
Result<records::SignedProfileCard, records::EngineError> card_at_floor(storage::Store& store,
                                                                       const records::Key32& identity,
                                                                       records::SignedProfileCard card,
                                                                       uint64_t now_ms);

// kept_profile_card is the card the store keeps as identity's floor, or
// none; StoreDamaged (counted) when its row is damaged or does not decode,
// Storage when it cannot be read for another reason.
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
