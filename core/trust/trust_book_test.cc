// The trust book over a real SQLite store, and every transition of an entry.
#include "core/trust/trust_book.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/base/bytes.h"
#include "core/fs/fs.h"
#include "core/storage/test_support.h"
#include "core/trust/trust_test_support.h"

namespace orv::trust {
namespace {

using testing::capability;
using testing::party;

// All 32 bytes are the same, so keys made here sort by that single byte: key_of(0x10) comes before
// key_of(0xf0), and the first byte alone is enough to identify a key in a rendered string.
Key32 key_of(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

// Gives each test its own store in a temporary directory. put_raw and raw work on the stored bytes
// directly, beneath save_trust_book and load_trust_book, so a test can check the exact encoding or
// plant a value the encoder would not write.
class BookStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = storage::Store::open(fs::PosixFileSystem::instance(), dir_.path(), 0, storage::Key32::from(key_of(9)));
    // A fatal failure in SetUp makes the framework skip the test body, so no test goes on to use a
    // null store_.
    ASSERT_TRUE(s.has_value());
    store_ = std::move(s).value();
  }
  void put_raw(ByteView v) { ASSERT_TRUE(store_->kv_put(kTrustNamespace, as_bytes(kTrustBookKey), v)); }
  // A failed read and a missing value both come back as empty bytes. The tests therefore compare
  // the content or size and do not take an empty result as proof that nothing is stored.
  Bytes raw() {
    auto got = store_->kv_get(kTrustNamespace, as_bytes(kTrustBookKey));
    if (!got || !got->has_value()) return {};
    // Copies the bytes out, since the span refers to the value held by got, which ends with this
    // function.
    return Bytes((*got)->span().begin(), (*got)->span().end());
  }
  // Declared before store_, so it is destroyed after it: the store closes while its directory
  // still exists.
  storage::testing::TempDir dir_;
  std::unique_ptr<storage::Store> store_;
};

// Nothing has been saved yet, so the owner in the loaded book can only come from the argument. The
// 35 bytes are 1 version, 32 owner, 1 count of zero and 1 last_issued_ms of zero.
TEST_F(BookStore, FreshIdentityReadsAnEmptyBookAndSavesItIn35Bytes) {
  auto book = load_trust_book(*store_, key_of(1));
  ASSERT_TRUE(book.has_value());
  EXPECT_EQ(book->owner, key_of(1));
  EXPECT_TRUE(book->peers.empty());
  EXPECT_EQ(book->last_issued_ms, 0u);
  ASSERT_TRUE(save_trust_book(*store_, *book).has_value());
  Bytes want{1};
  append(want, key_of(1));
  want.push_back(0);
  want.push_back(0);
  EXPECT_EQ(hex_encode(raw()), hex_encode(want));
  EXPECT_EQ(raw().size(), 35u);
}

// The higher key is inserted first, so finding the lower one first in the stored bytes shows that
// the order comes from the map and not from insertion. The two entries also cover both the absent
// and the present form of each optional field.
TEST_F(BookStore, EntriesRoundTripInAscendingOrder) {
  auto a = party(1), p = party(2);
  TrustBook book;
  book.owner = a.id();
  book.last_issued_ms = 300;
  book.peers[key_of(0xf0)] = TrustEntry{TrustState::kOutgoingPending, std::nullopt, std::nullopt, true, false};
  book.peers[key_of(0x10)] = TrustEntry{TrustState::kMutual, key_of(0x33), capability(p, a.id(), 7), false, true};
  ASSERT_TRUE(save_trust_book(*store_, book).has_value());
  // Compares every field, device_capabilities included. That list is not part of the stored value,
  // so the books match only because both entries leave it empty.
  EXPECT_EQ(*load_trust_book(*store_, a.id()), book);
  Bytes v = raw();
  // Guards the fixed indexes below. The count follows 1 version byte and 32 owner bytes, which
  // puts it at 33 and the first peer at 34.
  ASSERT_GT(v.size(), 70u);
  EXPECT_EQ(v[33], 2);  // entry count
  EXPECT_EQ(v[34], 0x10);  // the lower key comes first
}

// Each case changes one thing in a value known to decode, stores it raw and loads it through the
// store, so the refusal and the damage count are checked together.
TEST_F(BookStore, UnreadableValuesAreStorageErrors) {
  TrustBook book;
  book.owner = key_of(1);
  book.peers[key_of(2)] = TrustEntry{TrustState::kIncomingPending, key_of(3), std::nullopt, false, false};
  const Bytes good = encode_trust_book(book);
  // Offsets into the good value: 0 version, 1..32 owner, 33 count, 34..65
  // peer, 66 state, 67 key option, 68..99 key, 100 capability option,
  // 101 requested, 102 token_owed, 103 last_issued_ms.
  struct Case {
    const char* why;
    // A function rather than finished bytes, so each case makes its own damaged copy and good
    // stays intact for the next one.
    std::function<Bytes()> make;
  };
  const Case cases[] = {
      {"empty value", [] { return Bytes{}; }},
      {"only the version byte", [] { return Bytes{1}; }},
      {"version 2", [&] { Bytes b = good; b[0] = 2; return b; }},
      {"one trailing byte", [&] { Bytes b = good; b.push_back(0); return b; }},
      {"state 5", [&] { Bytes b = good; b[66] = 5; return b; }},
      {"key option byte 2", [&] { Bytes b = good; b[67] = 2; return b; }},
      {"capability option byte 2", [&] { Bytes b = good; b[100] = 2; return b; }},
      {"requested byte 2", [&] { Bytes b = good; b[101] = 2; return b; }},
      {"token_owed byte 2", [&] { Bytes b = good; b[102] = 2; return b; }},
  };
  // Pins the layout the offsets rely on: 34 bytes of header, 69 of entry and 1 of last_issued_ms.
  // If the encoding changes, the test stops here instead of damaging the wrong bytes.
  ASSERT_EQ(good.size(), 104u);
  // Shows that the undamaged value is accepted, so each refusal below is due to its one change.
  ASSERT_TRUE(decode_trust_book(good).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    put_raw(c.make());
    // Read again for every case because all cases share one store and its count keeps growing.
    const uint64_t damage_before = store_->damage_met();
    auto got = load_trust_book(*store_, key_of(1));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), records::EngineError::store_damaged()) << "damage, never the disk-space error";
    EXPECT_EQ(store_->damage_met(), damage_before + 1) << "and counted";
  }
}

// The value is built by hand because a book holds its peers in a map and so cannot encode the same
// peer twice. State 1 is written before state 4, and Mutual must be what remains.
TEST(TrustBookDecode, ARepeatedPeerKeepsTheLaterEntry) {
  Bytes v{1};
  append(v, key_of(1));
  v.push_back(2);
  for (uint8_t state : {1, 4}) {
    append(v, key_of(2));
    // After the state come four zero bytes: no agreement key, no capability, not requested and no
    // token owed.
    v.insert(v.end(), {state, 0, 0, 0, 0});
  }
  v.push_back(0);
  auto book = decode_trust_book(v);
  ASSERT_TRUE(book.has_value());
  ASSERT_EQ(book->peers.size(), 1u);
  EXPECT_EQ(book->peers.at(key_of(2)).state, TrustState::kMutual);
}

// Renders one entry as a readable string so a table row shows what changed.
std::string show(const TrustBook& b, const Key32& peer) {
  // Looks up without inserting, so a missing entry reads as absent and stays distinct from a
  // stored entry in state 0.
  auto it = b.peers.find(peer);
  if (it == b.peers.end()) return "absent";
  const TrustEntry& e = it->second;
  std::string s = "state=" + std::to_string(static_cast<int>(e.state));
  // Only the first key byte is printed, in decimal: 0x44 shows as 68 and 0x55 as 85.
  s += e.peer_agreement_key ? " key=" + std::to_string((*e.peer_agreement_key)[0]) : " key=-";
  s += e.peer_capability ? " cap@" + std::to_string(e.peer_capability->body.issued_at) : " cap=-";
  s += e.requested ? " requested" : "";
  s += e.token_owed ? " owed" : "";
  for (const auto& other : e.device_capabilities) s += " +cap@" + std::to_string(other.body.issued_at);
  return s;
}

// Each row starts from a fresh book, runs one operation and checks both its return value and the
// whole resulting entry. Refusals are checked the same way, so a refused call that still altered
// the entry would fail its row.
TEST(TrustBookTransitions, EveryRowOfTheTable) {
  auto me = party(1), p = party(2), other = party(3);
  const Key32 P = p.id();
  const auto good5 = capability(p, me.id(), 5);
  const auto good9 = capability(p, me.id(), 9);
  // Signed by the peer but held by a third party, so it must not count as a grant to this
  // identity.
  const auto to_other = capability(p, other.id(), 9);
  // Names the right peer and holder but is signed with another party's key, so only the signature
  // check can tell it from good9.
  const auto forged = capability(p, me.id(), 9, {testing::address(0xe1)}, &other);
  // The peer's second device: another endpoint key.
  const auto second7 = capability(p, me.id(), 7, {testing::address(0xe2)});
  // Same address as second7 but issued earlier, so the two stand for an older and a newer
  // capability of one device.
  const auto second3 = capability(p, me.id(), 3, {testing::address(0xe2)});
  // Takes its arguments in a different order from TrustEntry: the flags come before the
  // capability, so that most rows can leave the capabilities out.
  auto entry = [](TrustState s, std::optional<Key32> k, bool requested, bool owed = false,
                  std::optional<records::SignedCapability> cap = std::nullopt,
                  std::vector<records::SignedCapability> others = {}) {
    return TrustEntry{s, k, std::move(cap), requested, owed, std::move(others)};
  };
  using S = TrustState;
  struct Case {
    const char* why;
    // Empty means the peer has no entry at all, which is a different start from an entry in state
    // None.
    std::optional<TrustEntry> before;
    std::function<std::string(TrustBook&)> act;
    std::string result;
    std::string after;
  };
  auto req = [&](TrustBook& b) { return std::string(record_outgoing_request(b, P) ? "true" : "false"); };
  auto inc = [&](TrustBook& b) {
    // The incoming key differs from the 7 used in the rows, so the result shows whether the key
    // was replaced (68) or kept (7).
    auto w = record_incoming_request(b, P, key_of(0x44));
    return std::string(w ? "warning" : "none");
  };
  auto acc = [&](TrustBook& b) {
    auto k = accept_incoming_request(b, P);
    return k ? "key=" + std::to_string((*k)[0]) : std::string("refused");
  };
  auto take_acc = [&](const records::SignedCapability& c) {
    // Copies the capability into the returned function, which runs later from the table. The key
    // 0x55 shows as 85: an Accept that completes the handshake stores it, while one for an already
    // Mutual peer leaves 7 in place.
    return [&, c](TrustBook& b) { return std::string(take_accept_token(b, P, key_of(0x55), c) ? "true" : "false"); };
  };
  auto take_tok = [&](const records::SignedCapability& c) {
    // A Token carries no agreement key, so every row that takes one keeps the key the entry
    // already had.
    return [&, c](TrustBook& b) { return std::string(take_reciprocal_token(b, P, c) ? "true" : "false"); };
  };
  // Two rules are easiest to see in pairs of rows. While incoming, an Accept counts only if
  // requested is set. While Mutual with good5 held, second7 comes from a new device, so it becomes
  // the main capability, good5 moves beside it and a token is owed; good9 comes from the same
  // device, so it replaces good5 and nothing new is owed. An equal or lower issued_at for a held
  // device is refused.
  const Case cases[] = {
      {"request a new peer", std::nullopt, req, "true", "state=1 key=- cap=- requested"},
      {"request again while outgoing", entry(S::kOutgoingPending, {}, true), req, "true", "state=1 key=- cap=- requested"},
      {"request from None", entry(S::kNone, key_of(7), false), req, "true", "state=1 key=7 cap=- requested"},
      {"request while incoming: accept instead", entry(S::kIncomingPending, key_of(7), false), req, "false", "state=2 key=7 cap=-"},
      {"request while awaiting", entry(S::kAwaitingReciprocation, key_of(7), false), req, "false", "state=3 key=7 cap=-"},
      {"request while mutual", entry(S::kMutual, key_of(7), false), req, "false", "state=4 key=7 cap=-"},
      {"Request from a new peer", std::nullopt, inc, "warning", "state=2 key=68 cap=-"},
      {"Request crosses ours", entry(S::kOutgoingPending, {}, true), inc, "warning", "state=2 key=68 cap=- requested"},
      {"repeated Request replaces the key", entry(S::kIncomingPending, key_of(7), false), inc, "warning", "state=2 key=68 cap=-"},
      {"Request while awaiting", entry(S::kAwaitingReciprocation, key_of(7), false), inc, "none", "state=3 key=7 cap=-"},
      {"Request while mutual", entry(S::kMutual, key_of(7), false, false, good5), inc, "none", "state=4 key=7 cap@5"},
      {"accept an incoming request", entry(S::kIncomingPending, key_of(7), false), acc, "key=7", "state=3 key=7 cap=-"},
      {"accept with no key", entry(S::kIncomingPending, {}, false), acc, "refused", "state=2 key=- cap=-"},
      {"accept when outgoing", entry(S::kOutgoingPending, {}, true), acc, "refused", "state=1 key=- cap=- requested"},
      {"accept with no entry", std::nullopt, acc, "refused", "absent"},
      {"Accept of our request", entry(S::kOutgoingPending, {}, true), take_acc(good5), "true", "state=4 key=85 cap@5 requested owed"},
      {"Accept after crossing", entry(S::kIncomingPending, key_of(7), true), take_acc(good5), "true", "state=4 key=85 cap@5 requested owed"},
      {"un-asked Accept", entry(S::kIncomingPending, key_of(7), false), take_acc(good5), "false", "state=2 key=7 cap=-"},
      {"Accept while awaiting", entry(S::kAwaitingReciprocation, key_of(7), false), take_acc(good5), "true", "state=4 key=85 cap@5"},
      // Another device of the peer accepting too, or the same device again.
      {"Accept while mutual from another device", entry(S::kMutual, key_of(7), false, false, good5), take_acc(second7), "true", "state=4 key=7 cap@7 owed +cap@5"},
      {"Accept while mutual from the same device", entry(S::kMutual, key_of(7), false, false, good5), take_acc(good9), "true", "state=4 key=7 cap@9"},
      {"older Accept while mutual", entry(S::kMutual, key_of(7), false, false, good9), take_acc(good5), "false", "state=4 key=7 cap@9"},
      {"Accept while awaiting, acceptance made on another own device", entry(S::kAwaitingReciprocation, key_of(7), false, true), take_acc(good5), "true", "state=4 key=85 cap@5 owed"},
      {"Accept with no entry", std::nullopt, take_acc(good5), "false", "absent"},
      {"Accept held by another", entry(S::kOutgoingPending, {}, true), take_acc(to_other), "false", "state=1 key=- cap=- requested"},
      {"Accept signed by another", entry(S::kOutgoingPending, {}, true), take_acc(forged), "false", "state=1 key=- cap=- requested"},
      {"Token while awaiting", entry(S::kAwaitingReciprocation, key_of(7), false), take_tok(good5), "true", "state=4 key=7 cap@5"},
      {"Token with equal issued_ms", entry(S::kMutual, key_of(7), false, true, good5), take_tok(good5), "false", "state=4 key=7 cap@5 owed"},
      {"Token with greater issued_ms", entry(S::kMutual, key_of(7), false, true, good5), take_tok(good9), "true", "state=4 key=7 cap@9 owed"},
      {"older Token", entry(S::kMutual, key_of(7), false, false, good9), take_tok(good5), "false", "state=4 key=7 cap@9"},
      {"Token from another device of the peer", entry(S::kMutual, key_of(7), false, false, good5), take_tok(second7), "true", "state=4 key=7 cap@7 owed +cap@5"},
      {"newer Token from the device held beside", entry(S::kMutual, key_of(7), false, false, second3, {good5}), take_tok(second7), "true", "state=4 key=7 cap@7 +cap@5"},
      {"older Token from the device held beside", entry(S::kMutual, key_of(7), false, false, good9, {second7}), take_tok(second3), "false", "state=4 key=7 cap@9 +cap@7"},
      {"first Token while mutual by another own device", entry(S::kMutual, key_of(7), false), take_tok(good5), "true", "state=4 key=7 cap@5"},
      {"Token while outgoing", entry(S::kOutgoingPending, {}, true), take_tok(good5), "false", "state=1 key=- cap=- requested"},
      // Only this user's own steps move a device towards sharing: nothing
      // the peer sends stands for consent.
      {"Token while incoming", entry(S::kIncomingPending, key_of(7), false), take_tok(good5), "false", "state=2 key=7 cap=-"},
      {"Token with no handshake", entry(S::kNone, key_of(7), false), take_tok(good5), "false", "state=0 key=7 cap=-"},
      {"Token held by another", entry(S::kAwaitingReciprocation, key_of(7), false), take_tok(to_other), "false", "state=3 key=7 cap=-"},
      {"Token with no entry", std::nullopt, take_tok(good5), "false", "absent"},
      {"remove", entry(S::kMutual, key_of(7), true, true, good5), [&](TrustBook& b) { return std::string(remove_trust_peer(b, P) ? "true" : "false"); }, "true", "absent"},
      {"remove with no entry", std::nullopt, [&](TrustBook& b) { return std::string(remove_trust_peer(b, P) ? "true" : "false"); }, "false", "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TrustBook b;
    // The take functions get no identity of their own, so the holder of a capability can only be
    // checked against the book's owner.
    b.owner = me.id();
    // Assigned only when the row has a starting entry, since indexing the map would create one.
    if (c.before) b.peers[P] = *c.before;
    EXPECT_EQ(c.act(b), c.result);
    EXPECT_EQ(show(b, P), c.after);
  }
}

// Both ways of starting a handshake refuse the owner's own key, and neither leaves an entry
// behind.
TEST(TrustBookTransitions, SelfIsNeverAPeer) {
  auto me = party(1);
  TrustBook b;
  b.owner = me.id();
  EXPECT_FALSE(record_outgoing_request(b, me.id()));
  EXPECT_EQ(record_incoming_request(b, me.id(), key_of(1)), std::nullopt);
  EXPECT_TRUE(b.peers.empty());
}

// One book with seven peers serves all the list functions. Each entry differs in state, key, debt
// or capability, so that each function has something to include and something to leave out.
TEST(TrustBookLists, OwedWarningsAndAllowedKeys) {
  auto me = party(1), p = party(2), q = party(3);
  TrustBook b;
  b.owner = me.id();
  b.peers[key_of(0x10)] = TrustEntry{TrustState::kMutual, key_of(0xa), std::nullopt, false, true};
  b.peers[key_of(0x20)] = TrustEntry{TrustState::kMutual, key_of(0xb), std::nullopt, false, false};
  // Owes a token but has no agreement key, so there is no pair to return and it must be missing
  // from the owed list.
  b.peers[key_of(0x30)] = TrustEntry{TrustState::kMutual, std::nullopt, std::nullopt, false, true};
  b.peers[key_of(0x40)] = TrustEntry{TrustState::kIncomingPending, key_of(0xc), std::nullopt, false, false};
  // An acceptance another own device made: this device still owes its token.
  b.peers[key_of(0x50)] = TrustEntry{TrustState::kAwaitingReciprocation, key_of(0xf), std::nullopt, false, true};
  // The main capability has two addresses and gives two endpoint keys. Of the two kept beside it,
  // the first adds 0xe3 and the second, held by 0x77, adds nothing.
  b.peers[p.id()] = TrustEntry{TrustState::kMutual, key_of(0xd), capability(p, me.id(), 1, {testing::address(0xe1), testing::address(0xe2)}), false, false,
                               {capability(p, me.id(), 2, {testing::address(0xe3)}), capability(p, key_of(0x77), 2, {testing::address(0xe4)})}};
  // q's capability is granted to someone else: it allows nothing.
  b.peers[q.id()] = TrustEntry{TrustState::kMutual, key_of(0xe), capability(q, key_of(0x77), 1), false, false};

  auto owed = owed_trust_tokens(b);
  ASSERT_EQ(owed.size(), 2u);
  EXPECT_EQ(owed[0].first, key_of(0x10));
  EXPECT_EQ(owed[0].second, key_of(0xa));
  EXPECT_EQ(owed[1].first, key_of(0x50));
  EXPECT_EQ(owed[1].second, key_of(0xf));

  owe_all_mutual_tokens(b);
  // False only if both halves hold: the incoming peer 0x40 was left alone and the Mutual peer
  // 0x20, which owed nothing before, now owes a token.
  EXPECT_FALSE(b.peers.at(key_of(0x40)).token_owed || !b.peers.at(key_of(0x20)).token_owed);
  clear_trust_owed(b, key_of(0x20));
  // Clearing an unknown peer must do nothing; the count below checks that it did not insert an
  // empty entry.
  clear_trust_owed(b, key_of(0x99));
  EXPECT_FALSE(b.peers.at(key_of(0x20)).token_owed);
  EXPECT_EQ(b.peers.count(key_of(0x99)), 0u);

  auto w = pending_trust_warning(b, key_of(0x40));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->peer, key_of(0x40));
  EXPECT_TRUE(w->exposes_ip);
  EXPECT_EQ(w->text_key, "trust.consent.exposes_ip_permanently");
  EXPECT_EQ(w->text_key.size(), 36u);
  // Mutual is past the point of consent, so there is no warning to show, just as for the unknown
  // peer on the next line.
  EXPECT_EQ(pending_trust_warning(b, key_of(0x10)), std::nullopt);
  EXPECT_EQ(pending_trust_warning(b, key_of(0x99)), std::nullopt);

  // Every device of p that granted this identity; the grant to someone else
  // allows nothing.
  EXPECT_EQ(allowed_endpoint_keys(b, me.id()), (std::vector<Key32>{key_of(0xe1), key_of(0xe2), key_of(0xe3)}));
  // The same book asked on behalf of another identity: no capability here is held by 0x55, so
  // nothing is allowed.
  EXPECT_TRUE(allowed_endpoint_keys(b, key_of(0x55)).empty());
  const std::vector<Key32> peers = trust_peers(b);
  // Five fixed keys plus p and q, whatever their state; the calls above have neither added nor
  // removed an entry.
  EXPECT_EQ(peers.size(), 7u);
  EXPECT_TRUE(std::is_sorted(peers.begin(), peers.end()));
}

}  // namespace
}  // namespace orv::trust
