// The friend list store, the withdrawn list and the out-of-date flag over a
// real SQLite store, and the join records beside them.
#include "core/engine/state/friends/friend_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/state/friends/join_records.h"
#include "core/engine/state/friends/own_device_token.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/records/compact.h"

namespace orv::engine {
namespace {

using testing::EngineWorld;

// All 32 bytes take the same value, so a test can name an identity or a token by one byte and
// recognise it later from its first byte alone.
Key32 key_of(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

// A settled friendship with only the fields the tests vary: no x25519_key and no send_token, so
// both encode as absent. The removal cases measure their times against the updated_ms of 5.
FriendEntry entry(uint8_t who, std::string name, std::optional<Key32> receive = std::nullopt) {
  FriendEntry e;
  e.identity = key_of(who);
  e.username = std::move(name);
  e.state = FriendState::kFriends;
  e.receive_token = receive;
  e.updated_ms = 5;
  return e;
}

// Unlocks on construction, because the friend store calls need the session's store. The session
// pointer is borrowed from the engine, so store() and withdrawn() work only while that session
// stays unlocked. withdrawn() dereferences the result unchecked, so it suits only tests whose
// withdrawn list can be read.
struct StoreWorld : EngineWorld {
  StoreWorld() { session = unlock(); }
  storage::Store& store() { return *session->identity().store; }
  std::vector<Key32> withdrawn() { return *withdrawn_mailbox_tokens(store()); }
  UnlockedSession* session = nullptr;
};

// Fills every optional field and a state other than the default, so that a field dropped or
// swapped in the mapping would break the equality.
TEST(FriendStore, EntriesRoundTripAndKeepTheStoredLayout) {
  StoreWorld w;
  FriendEntry e = entry(1, "ann", key_of(0xa1));
  e.x25519_key = key_of(0x11);
  e.send_token = key_of(0x22);
  e.state = FriendState::kIncoming;
  e.updated_ms = 1234;
  ASSERT_TRUE(put_friend(w.store(), e).has_value());
  EXPECT_EQ(*load_friend(w.store(), e.identity), e);
  // Absence is a successful result holding no entry, which callers must keep apart from an error.
  EXPECT_EQ(*load_friend(w.store(), key_of(2)), std::nullopt);
  // The value is the versioned records layout device linking carries.
  auto raw = w.store().kv_get(kFriendsNamespace, e.identity);
  ASSERT_TRUE(raw.has_value() && raw->has_value());
  // Comparing bytes rather than decoded entries pins the format: a change made alike to the
  // encoder and the decoder would pass a round trip but fail here.
  EXPECT_EQ(Bytes((*raw)->span().begin(), (*raw)->span().end()), to_stored_entry(e).to_versioned());
}

// A friend entry that does not decode is the store's damage: read alone it
// says so (never absent, never the disk-space error), and every whole-list
// reader gives every other friend and counts it.
TEST(FriendStore, AnUnreadableValueIsDamageThatCostsOnlyItsFriend) {
  const Bytes good = to_stored_entry(entry(1, "ann")).to_versioned();
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes version = good;
  version[0] = 2;
  Bytes bad_state = good;
  // The index adds up to 6: the version byte, the absent x25519_key's marker, the username's
  // length and its three letters come first. The value 3 is one above the highest state. A longer
  // name or a present key would move the state and make this corrupt another field.
  bad_state[1 + 1 + 1 + 3] = 3;  // no key, "ann", then the state
  struct Case {
    const char* why;
    Bytes value;
  };
  // The last two length cases bracket the layout: one byte too many after a complete entry, and
  // one too few, which cuts into updated_ms, the last field. The decoder must end exactly at the
  // end of the value.
  const Case cases[] = {
      {"empty value", {}},
      {"another version byte", version},
      {"trailing byte", trailing},
      {"state above 2", bad_state},
      {"cut short", Bytes(good.begin(), good.end() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StoreWorld w;
    // The healthy neighbour that every list must still return. It holds a receive_token, so the
    // empty withdrawn list checked at the end also shows that bob's token was left alone.
    ASSERT_TRUE(put_friend(w.store(), entry(2, "bob", key_of(0xb2))).has_value());
    // Written straight to the store, since put_friend encodes an entry and so could not produce
    // these bytes.
    ASSERT_TRUE(w.store().kv_put(kFriendsNamespace, key_of(1), c.value).has_value());
    EXPECT_EQ(load_friend(w.store(), key_of(1)).error(), EngineError::store_damaged());
    // An exact count is possible only here, before the list readers run: each of them meets the
    // same damaged row again and raises the count.
    EXPECT_EQ(w.store().damage_met(), 1u);
    ASSERT_TRUE(list_friend_entries(w.store()).has_value());
    EXPECT_EQ(list_friend_entries(w.store())->size(), 1u);
    ASSERT_TRUE(friend_list(*w.engine).has_value());
    ASSERT_EQ(friend_list(*w.engine)->size(), 1u);
    EXPECT_EQ(friend_list(*w.engine)->front().username, "bob");
    ASSERT_TRUE(collect_friends_and_trust_book(w.store()).has_value());
    EXPECT_EQ(collect_friends_and_trust_book(w.store())->friends.size(), 1u);
    EXPECT_TRUE(load_friend(w.store(), key_of(2))->has_value());
    EXPECT_GT(w.store().damage_met(), 1u) << "each list counts what it left out";
    // A new entry for the friend is written over the damaged one.
    ASSERT_TRUE(save_friend(w.store(), entry(1, "ann", key_of(0xa1))).has_value());
    EXPECT_EQ(*load_friend(w.store(), key_of(1)), entry(1, "ann", key_of(0xa1)));
    EXPECT_TRUE(w.withdrawn().empty()) << "nothing of the damaged entry can be withdrawn";
  }
  StoreWorld w;
  // The value decodes, so only the key's length of 3 instead of 32 makes this entry unreadable.
  // The fresh world starts the damage count at zero, and the single list call brings it to 1.
  ASSERT_TRUE(w.store().kv_put(kFriendsNamespace, Bytes{1, 2, 3}, good).has_value());
  EXPECT_TRUE(list_friend_entries(w.store())->empty());
  EXPECT_EQ(w.store().damage_met(), 1u);
}

// Follows one friend's receive_token through none, a1, a2 and a3. A token is withdrawn at the step
// that replaces or drops it, and the list keeps the order of those steps.
TEST(FriendStore, ReplacedAndRemovedTokensAreWithdrawnOnce) {
  StoreWorld w;
  ASSERT_TRUE(save_friend(w.store(), entry(1, "ann", key_of(0xa1))).has_value());
  ASSERT_TRUE(save_friend(w.store(), entry(1, "ann", key_of(0xa1))).has_value());
  EXPECT_TRUE(w.withdrawn().empty()) << "the same token is not withdrawn";
  ASSERT_TRUE(save_friend(w.store(), entry(1, "ann", std::nullopt)).has_value());
  // The stored entry has no token by now, so this repeat finds nothing to withdraw and a1 stays on
  // the list once.
  ASSERT_TRUE(save_friend(w.store(), entry(1, "ann", std::nullopt)).has_value());
  EXPECT_EQ(w.withdrawn(), (std::vector<Key32>{key_of(0xa1)}));
  // Going from no token to a2 withdraws nothing. The next save replaces a2 and withdraws it, the
  // first delete withdraws a3, and the second delete finds no entry.
  ASSERT_TRUE(save_friend(w.store(), entry(1, "ann", key_of(0xa2))).has_value());
  ASSERT_TRUE(save_friend(w.store(), entry(1, "ann", key_of(0xa3))).has_value());
  ASSERT_TRUE(delete_friend(w.store(), key_of(1)).has_value());
  ASSERT_TRUE(delete_friend(w.store(), key_of(1)).has_value());
  EXPECT_EQ(w.withdrawn(), (std::vector<Key32>{key_of(0xa1), key_of(0xa2), key_of(0xa3)}));
  EXPECT_EQ(*load_friend(w.store(), key_of(1)), std::nullopt);
  // A token already on the list keeps the list's order and content.
  ASSERT_TRUE(withdraw_mailbox_token(w.store(), key_of(0xa2)).has_value());
  EXPECT_EQ(w.withdrawn(), (std::vector<Key32>{key_of(0xa1), key_of(0xa2), key_of(0xa3)}));
}

// The mark left is the latest of three times: the removal, the entry's own change and a mark
// already kept. With 5, 900 and 100 it stays 900; with 500, none and 100 it becomes 500.
TEST(FriendStore, ARemovalLeavesAMarkThatOutlivesTheEntry) {
  struct Case {
    const char* why;
    // entry_ms: the removed entry's updated_ms; none: no entry is held.
    std::optional<uint64_t> entry_ms;
    // kept: a mark kept already.
    std::optional<uint64_t> kept;
    // Passed to delete_friend as it is; none stands for undoing a step nobody else heard of, even
    // though the entry is still deleted.
    std::optional<uint64_t> removed_at;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"the removal's time when the entry is older", 5, std::nullopt, 100, 100},
      // The friend's clock ran ahead of this device's: the entry as it
      // stood is still refused later.
      {"the entry's own time when it is later", 500, std::nullopt, 100, 500},
      {"a later mark kept already stays", 5, 900, 100, 900},
      {"no entry held: the removal's time", std::nullopt, std::nullopt, 100, 100},
      {"putting a step back leaves no mark", 5, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StoreWorld w;
    if (c.entry_ms) {
      FriendEntry e = entry(1, "ann", key_of(0xa1));
      e.updated_ms = *c.entry_ms;
      ASSERT_TRUE(put_friend(w.store(), e).has_value());
    }
    if (c.kept) {
      // Must come before the delete, which has to compare its own time with the mark it finds.
      ASSERT_TRUE(note_friend_removal(w.store(), key_of(1), *c.kept).has_value());
    }
    ASSERT_TRUE(delete_friend(w.store(), key_of(1), c.removed_at).has_value());
    EXPECT_EQ(*load_friend(w.store(), key_of(1)), std::nullopt);
    EXPECT_EQ(*friend_removal_time(w.store(), key_of(1)), c.want);
    EXPECT_EQ(*friend_removal_time(w.store(), key_of(2)), std::nullopt) << "another friend's";
  }

  // The mark refuses copies no newer than itself, and nothing without one.
  EXPECT_TRUE(removed_after(100, 100));
  EXPECT_TRUE(removed_after(100, 99));
  EXPECT_FALSE(removed_after(100, 101));
  // Without a mark even time 0 is accepted, so a missing mark must not be treated as a mark of 0,
  // which would refuse it.
  EXPECT_FALSE(removed_after(std::nullopt, 0));

  // Eight bytes big-endian; any other length is a damaged row.
  StoreWorld w;
  // Two different bytes make the byte order visible in the stored value.
  ASSERT_TRUE(note_friend_removal(w.store(), key_of(3), 0x0102).has_value());
  auto raw = w.store().kv_get(kFriendsRemovedNamespace, key_of(3));
  ASSERT_TRUE(raw.has_value() && raw->has_value());
  EXPECT_EQ(hex_encode((*raw)->span()), "0000000000000102");
  ASSERT_TRUE(w.store().kv_put(kFriendsRemovedNamespace, key_of(3), Bytes{1, 2, 3}).has_value());
  EXPECT_EQ(friend_removal_time(w.store(), key_of(3)).error(), EngineError::store_damaged());
  // Keeping the later time means reading the old mark first, so a damaged mark fails the call and
  // is not silently replaced by 5.
  EXPECT_FALSE(note_friend_removal(w.store(), key_of(3), 5).has_value());
}

// Withdrawing comes before the entry is changed. If the entry went first and the withdrawal then
// failed, the only record of its token would be lost and the token could no longer be withdrawn.
TEST(FriendStore, AnUnreadableWithdrawnListStopsTheChange) {
  StoreWorld w;
  ASSERT_TRUE(save_friend(w.store(), entry(1, "ann", key_of(0xa1))).has_value());
  // Version 1 and a count of 2 promise 64 bytes of tokens, but a single byte follows.
  ASSERT_TRUE(w.store()
                  .kv_put(kFriendsMetaNamespace, as_bytes(kTokensWithdrawnKey), Bytes{1, 2, 0})
                  .has_value());
  // The new entry drops a1, which is what makes save_friend read the withdrawn list; saving with
  // the same token would not need it.
  EXPECT_EQ(save_friend(w.store(), entry(1, "other", std::nullopt)).error(),
            EngineError::store_damaged());
  EXPECT_EQ(delete_friend(w.store(), key_of(1)).error(), EngineError::store_damaged());
  EXPECT_EQ((*load_friend(w.store(), key_of(1)))->username, "ann");
}

TEST(FriendStore, WithdrawnListLayout) {
  EXPECT_EQ(encode_withdrawn_tokens({}), (Bytes{1, 0}));
  Bytes two = encode_withdrawn_tokens({key_of(1), key_of(2)});
  // One version byte and one count byte, then two tokens of 32 bytes. The first fills indexes 2 to
  // 33 and the second 34 to 65, so index 65 is the last byte.
  ASSERT_EQ(two.size(), 2u + 64u);
  EXPECT_EQ(two[1], 2);
  EXPECT_EQ(two[2], 1);
  EXPECT_EQ(two[65], 2);
}

TEST(FriendStore, OutOfDateFlagIsPresenceOnly) {
  StoreWorld w;
  EXPECT_FALSE(mailbox_tokens_out_of_date(w.store()));
  // An empty value still counts as set, so readers must test whether the row exists and not what
  // it holds.
  ASSERT_TRUE(
      w.store().kv_put(kFriendsMetaNamespace, as_bytes(kTokensOutOfDateKey), Bytes{}).has_value());
  EXPECT_TRUE(mailbox_tokens_out_of_date(w.store()));
  ASSERT_TRUE(
      w.store().kv_delete(kFriendsMetaNamespace, as_bytes(kTokensOutOfDateKey)).has_value());
  ASSERT_TRUE(mark_mailbox_tokens_out_of_date(w.store()).has_value());
  auto raw = w.store().kv_get(kFriendsMetaNamespace, as_bytes(kTokensOutOfDateKey));
  EXPECT_EQ(Bytes((*raw)->span().begin(), (*raw)->span().end()), (Bytes{1}));
}

// The order is by raw bytes, not by alphabet: "Z" is 0x5a and sorts before "a" at 0x61. "ann"
// comes before "anna" as its prefix, and the two "same" entries stay in input order, 3 then 6,
// which needs a stable sort.
TEST(FriendStore, FriendListSortsByUsernameBytesAndKeepsTies) {
  std::vector<FriendListItem> items = {
      {"anna", key_of(1), FriendState::kFriends}, {"adam", key_of(2), FriendState::kOutgoing},
      {"same", key_of(3), FriendState::kFriends}, {"Zoe", key_of(4), FriendState::kIncoming},
      {"ann", key_of(5), FriendState::kFriends},  {"same", key_of(6), FriendState::kFriends},
  };
  sort_friend_list(items);
  std::string order;
  for (const auto& i : items) order += i.username + "/" + std::to_string(i.identity[0]) + " ";
  EXPECT_EQ(order, "Zoe/4 adam/2 ann/5 anna/1 same/3 same/6 ");
}

TEST(FriendStore, FriendListNeedsAnUnlockedVault) {
  EngineWorld w;
  EXPECT_EQ(friend_list(*w.engine).error(), EngineError::no_vault());
  w.unlock();
  EXPECT_TRUE(friend_list(*w.engine)->empty());
  {
    // The guard lives in its own block because friend_list takes the session lock itself; it must
    // be released before the next call.
    SessionGuard g = w.engine->lock_session();
    w.engine->drop_unlocked_session(g);
  }
  EXPECT_EQ(friend_list(*w.engine).error(), EngineError::locked());
}

TEST(FriendStore, CollectGivesEntriesAndTheRawTrustBook) {
  StoreWorld w;
  ASSERT_TRUE(put_friend(w.store(), entry(2, "bob")).has_value());
  // Stored in descending identity order, so the check that identity 1 comes first does not merely
  // repeat the order of writing.
  ASSERT_TRUE(put_friend(w.store(), entry(1, "ann")).has_value());
  auto none = collect_friends_and_trust_book(w.store());
  ASSERT_TRUE(none.has_value());
  ASSERT_EQ(none->friends.size(), 2u);
  EXPECT_EQ(none->friends[0].identity, key_of(1));
  EXPECT_EQ(none->trust_book, std::nullopt);
  trust::TrustBook real;
  real.owner = key_of(7);
  real.peers[key_of(2)] = trust::TrustEntry{trust::TrustState::kOutgoingPending, std::nullopt, std::nullopt, true, false};
  // A properly encoded book is needed, because collecting checks that the bytes are a trust book
  // before passing them on unchanged.
  const Bytes book = trust::encode_trust_book(real);
  ASSERT_TRUE(w.store().kv_put(kTrustNamespace, as_bytes(kTrustBookKey), book).has_value());
  EXPECT_EQ(collect_friends_and_trust_book(w.store())->trust_book, book);
  // A book that is no book is damage: carried as none, counted, and the
  // entries still go.
  ASSERT_TRUE(w.store().kv_put(kTrustNamespace, as_bytes(kTrustBookKey), Bytes{1, 9, 9}).has_value());
  auto damaged = collect_friends_and_trust_book(w.store());
  ASSERT_TRUE(damaged.has_value());
  EXPECT_EQ(damaged->trust_book, std::nullopt);
  EXPECT_EQ(damaged->friends.size(), 2u);
  EXPECT_EQ(w.store().damage_met(), 1u);
}

// ---- join records --------------------------------------------------------

records::PendingJoin pending(uint8_t server, uint64_t created_ms) {
  records::PendingJoin j;
  j.server.fill(server);
  j.identity = key_of(0x77);
  j.request_id.fill(0x33);
  j.reply_secret = SecretArray<32>(std::span<const uint8_t, 32>(key_of(server)));
  j.created_at_ms = created_ms;
  return j;
}

// ASSERT_TRUE returns from the function it stands in, so this must return void, and a failed write
// ends only this helper and not the test that called it.
void store_join(StoreWorld& w, const records::PendingJoin& j) {
  ASSERT_TRUE(w.store().kv_put(kPendingJoinsNamespace, j.server, j.to_versioned()).has_value());
}

TEST(JoinRecords, ForgettingWithdrawsTheReplyTokenAndFlagsOnce) {
  StoreWorld w;
  const records::PendingJoin j = pending(5, 1);
  store_join(w, j);
  // The withdrawn list holds the derived bearer token, not the reply secret itself.
  const Key32 token = records::derive_bearer_token(j.reply_secret.span());
  EXPECT_EQ(*pending_join_tokens(*w.session), (std::vector<Key32>{token}));
  ASSERT_TRUE(forget_pending_join(*w.session, j.server).has_value());
  EXPECT_EQ(w.withdrawn(), (std::vector<Key32>{token}));
  EXPECT_TRUE(mailbox_tokens_out_of_date(w.store()));
  EXPECT_TRUE(pending_join_tokens(*w.session)->empty());
  // A second forget changes nothing.
  ASSERT_TRUE(
      w.store().kv_delete(kFriendsMetaNamespace, as_bytes(kTokensOutOfDateKey)).has_value());
  ASSERT_TRUE(forget_pending_join(*w.session, j.server).has_value());
  EXPECT_FALSE(mailbox_tokens_out_of_date(w.store()));
  EXPECT_EQ(w.withdrawn(), (std::vector<Key32>{token}));
}

TEST(JoinRecords, AnUndecodableJoinIsDeletedFlaggedAndWithdrawsNothing) {
  StoreWorld w;
  records::Id16 server{};
  server.fill(4);
  ASSERT_TRUE(w.store().kv_put(kPendingJoinsNamespace, server, Bytes{1, 2}).has_value());
  store_join(w, pending(6, 1));
  // The undecodable join costs only itself, and is counted as damage.
  EXPECT_EQ(pending_join_tokens(*w.session)->size(), 1u);
  EXPECT_NE(w.store().damage_met(), 0u);
  // The latest possible time puts the join created at 1 far past its lifetime.
  w.clock->set(UINT64_MAX);
  expire_pending_joins(*w.engine, *w.session);  // the readable one expires
  // The row left is the undecodable one: it yields no creation time to judge, so expiry passes
  // over it and only an explicit forget deletes it.
  EXPECT_EQ(w.store().kv_list(kPendingJoinsNamespace)->size(), 1u);
  EXPECT_EQ(w.withdrawn().size(), 1u) << "the expired join's reply token";
  ASSERT_TRUE(forget_pending_join(*w.session, server).has_value());
  EXPECT_EQ(w.withdrawn().size(), 1u) << "the undecodable join withdraws nothing";
  EXPECT_TRUE(mailbox_tokens_out_of_date(w.store()));
  EXPECT_TRUE(pending_join_tokens(*w.session)->empty());
}

TEST(JoinRecords, ExpiryAfterExactlySevenDays) {
  StoreWorld w;
  const uint64_t now = w.clock->now_unix_ms();
  // The times are unsigned, so the fixture's clock must read at least one millisecond more than
  // the lifetime, or the next line's subtraction would wrap round.
  store_join(w, pending(1, now - kPendingJoinLifetimeMs));      // exactly seven days: kept
  store_join(w, pending(2, now - kPendingJoinLifetimeMs - 1));  // one millisecond more: gone
  // A plain unsigned now minus created would wrap to an enormous age here and expire the join; a
  // creation time in the future has to count as age 0.
  store_join(w, pending(3, now + 1'000'000));                   // clock moved back: age 0
  expire_pending_joins(*w.engine, *w.session);
  std::vector<uint8_t> left;
  auto joins = list_pending_joins(*w.session);
  ASSERT_TRUE(joins.has_value());
  for (const auto& j : *joins) left.push_back(j.server[0]);
  // Sorted so that the check does not depend on the order in which the store lists joins.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<uint8_t>{1, 3}));
  EXPECT_EQ(w.withdrawn(), (std::vector<Key32>{records::derive_bearer_token(key_of(2))}));
  // The arguments are the creation time, then the current time. Created at 10, the join is kept at
  // an age of exactly the lifetime and expires one millisecond later.
  EXPECT_FALSE(pending_join_expired(10, 10 + kPendingJoinLifetimeMs));
  EXPECT_TRUE(pending_join_expired(10, 11 + kPendingJoinLifetimeMs));
  EXPECT_FALSE(pending_join_expired(UINT64_MAX, 0));
}

TEST(JoinRecords, GrantsAreExactlySixtyFiveBytes) {
  StoreWorld w;
  records::Id16 room{};
  room.fill(8);
  JoinGrant g;
  g.envelope_key = key_of(0xe1);
  g.reply_secret = SecretArray<32>(std::span<const uint8_t, 32>(key_of(0xe2)));
  const Bytes good = encode_join_grant(g);
  // One version byte and two 32-byte values, the envelope key and the reply secret.
  ASSERT_EQ(good.size(), 65u);
  // The row's key is the room id followed by the joiner's identity, 16 + 32 = 48 bytes. It must
  // match the key get_join_grant builds, or the rows written here would not be found.
  Bytes key(room.begin(), room.end());
  const Key32 joiner = key_of(9);
  key.insert(key.end(), joiner.begin(), joiner.end());
  Bytes longer = good;
  longer.push_back(0);
  Bytes version = good;
  version[0] = 0;
  struct Case {
    const char* why;
    Bytes value;
    bool ok;
  };
  const Case cases[] = {
      {"65 bytes", good, true},
      {"66 bytes", longer, false},
      {"empty", {}, false},
      {"version 0", version, false},
      {"64 bytes", Bytes(good.begin(), good.end() - 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case overwrites the same row, so the damaged 64-byte value of the last case is what the
    // deletes below start from.
    ASSERT_TRUE(w.store().kv_put(kJoinGrantsNamespace, key, c.value).has_value());
    auto got = get_join_grant(*w.session, room, key_of(9));
    if (c.ok) {
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_EQ((*got)->envelope_key, key_of(0xe1));
      EXPECT_TRUE((*got)->reply_secret == g.reply_secret);
    } else {
      EXPECT_EQ(got.error(), EngineError::store_damaged()) << "a row that is no grant is damaged";
    }
  }
  // The answer tells whether a row was there. It is true for a damaged row too, so a grant that
  // cannot be read can still be removed.
  EXPECT_EQ(*delete_join_grant(*w.session, room, key_of(9)), true);
  EXPECT_EQ(*delete_join_grant(*w.session, room, key_of(9)), false);
  EXPECT_FALSE(get_join_grant(*w.session, room, key_of(9))->has_value());
}

TEST(OwnDeviceToken, OfferedOnlyWhileInUseAndTheSameOnEveryDevice) {
  EngineWorld a;
  EngineWorld b;
  // Copied before either world is unlocked, so that both sessions start from the same seed, as two
  // devices of one identity do.
  b.seed = a.seed.clone();
  UnlockedSession* sa = a.unlock();
  UnlockedSession* sb = b.unlock();
  EXPECT_TRUE(own_device_token_key(*sa) == own_device_token_key(*sb));
  // The key can be derived at any time, but no token is offered until the in-use row exists.
  EXPECT_EQ(own_device_bearer_token(*sa), std::nullopt);
  ASSERT_TRUE(
      sa->identity()
          .store->kv_put(kOwnDeviceTokenNamespace, as_bytes(kOwnDeviceTokenInUseKey), Bytes{1})
          .has_value());
  // The expected token is derived from the other device's key, which shows that what one device
  // offers is what its sibling works out for itself.
  EXPECT_EQ(own_device_bearer_token(*sa),
            records::derive_bearer_token(own_device_token_key(*sb).span()));
}

}  // namespace
}  // namespace orv::engine
