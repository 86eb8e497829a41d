/*
 * Asks the relay for the cards of a bounded run of friends and reports whose shown details
 * changed. The starting point comes from the mark in the engine's profile card cache, so
 * successive calls go round the list. A fetched card must verify and pass the store's floor before
 * it reaches the cache and, if the username differs, the friend entry.
 */
#include "core/engine/direct/profile/friend_cards.h"

#include <algorithm>
#include <utility>

#include "core/engine/direct/profile/profile_card_cache.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/identity/profile_card.h"

namespace orv::engine {
namespace {

// refresh_friend_card fetches, checks and keeps one friend's card; true when what
// this device shows of the friend changed.
bool refresh_friend_card(Engine& engine, storage::Store& store, const FriendEntry& entry,
                         records::SignedProfileCard card) {
  auto verdict = identity::verified_profile(entry.identity, card);
  if (!verdict || !std::holds_alternative<identity::VerifiedProfile>(*verdict)) return false;
  // Read before card_at_floor, which may overwrite this row and leave nothing old to compare with.
  auto before = kept_profile_card(store, entry.identity);
  // A damaged kept card (counted by the read) is replaced by this one.
  const bool damaged = !before && before.error().kind() == records::EngineErrorKind::kStoreDamaged;
  if (!before && !damaged) return false;
  auto shown = card_at_floor(store, entry.identity, std::move(card), engine.now_ms());
  if (!shown) return false;
  // With no card kept before, this stays false: a first card is reported only if it also renames
  // the entry.
  bool changed = damaged || (before->has_value() && !(**before == *shown));
  const std::string username = shown->body.username.str();
  engine.put_cached_profile_card(entry.identity, std::move(shown).value());
  if (username != entry.username) {
    FriendEntry renamed = entry;
    renamed.username = username;
    // If the save fails, the entry keeps its old name, so a later pass sees the difference and
    // tries again.
    if (save_friend(store, renamed)) changed = true;
  }
  return changed;
}

}  // namespace

std::vector<EngineEvent> refresh_friend_cards(Engine& engine, UnlockedSession& session,
                                              std::stop_token stop) {
  std::vector<EngineEvent> events;
  storage::Store& store = *session.identity().store;
  auto entries = list_friend_entries(store);
  if (!entries) return events;
  std::vector<FriendEntry> friends;
  for (FriendEntry& e : *entries) {
    if (e.state == FriendState::kFriends) friends.push_back(std::move(e));
  }
  if (friends.empty()) return events;
  // The binary search below needs this order.
  std::sort(friends.begin(), friends.end(),
            [](const FriendEntry& a, const FriendEntry& b) { return a.identity < b.identity; });

  size_t start = 0;
  if (const std::optional<Key32> mark = engine.profile_cards().refresh_mark()) {
    // Finds the first identity past the mark, even if the marked friend has since left the list.
    auto after =
        std::upper_bound(friends.begin(), friends.end(), *mark,
                         [](const Key32& k, const FriendEntry& e) { return k < e.identity; });
    start = after == friends.end() ? 0 : static_cast<size_t>(after - friends.begin());
  }
  const size_t count = std::min(friends.size(), kFriendCardsPerPass);
  for (size_t i = 0; i < count && !stop.stop_requested(); ++i) {
    // With 20 friends and start 10, the 16 requests take indexes 10 to 19, then 0 to 5.
    const FriendEntry& entry = friends[(start + i) % friends.size()];
    const uint64_t failures = engine.relay().transport_failure_count();
    auto fetched = engine.relay().get_user_by_key(stop, entry.identity);
    // Leaves before the mark moves, so the next pass begins with this same friend.
    if (!fetched && engine.relay().transport_failure_count() != failures) break;
    // Set even when no card came back, so one failing friend cannot hold up those after it.
    engine.profile_cards().set_refresh_mark(entry.identity);
    if (!fetched || !*fetched) continue;
    if (refresh_friend_card(engine, store, entry, std::move(**fetched)))
      events.emplace_back(event::ProfileChanged{entry.identity});
  }
  return events;
}

}  // namespace orv::engine
