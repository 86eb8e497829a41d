// Trusted Friend steps told between an identity's own devices: the note's
// layout, every step against every state, and the rows a load applies and
// the next save deletes, over a real SQLite store.
#include "core/trust/trust_own.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/bytes.h"
#include "core/fs/fs.h"
#include "core/storage/test_support.h"
#include "core/trust/trust_seen.h"
#include "core/trust/trust_test_support.h"

namespace orv::trust {
namespace {

using testing::capability;
using testing::party;

// Fills all 32 bytes with one value, so the first byte alone identifies the key in what show
// prints.
Key32 key_of(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

// Renders an entry as one line so that a failed expectation names the field that differs. The
// state prints as its number: 1 is OutgoingPending, 2 IncomingPending, 3 AwaitingReciprocation and
// 4 Mutual. A capability is told apart by its issued_at. Capabilities of the peer's other devices
// are not printed, so a change to them would not show here.
std::string show(const TrustBook& b, const Key32& peer) {
  auto it = b.peers.find(peer);
  if (it == b.peers.end()) return "absent";
  const TrustEntry& e = it->second;
  std::string s = "state=" + std::to_string(static_cast<int>(e.state));
  s += e.peer_agreement_key ? " key=" + std::to_string((*e.peer_agreement_key)[0]) : " key=-";
  s += e.peer_capability ? " cap@" + std::to_string(e.peer_capability->body.issued_at) : " cap=-";
  s += e.requested ? " requested" : "";
  s += e.token_owed ? " owed" : "";
  return s;
}

TEST(OwnTrustNote, LayoutIsKnownAndOnlyWholeNotesRead) {
  const OwnTrustNote note{key_of(0x22), OwnTrustStep::kAccepted, key_of(0x33)};
  const Bytes bytes = encode_own_trust_note(note);
  // Builds the layout by hand instead of through the encoder, so a change to both encoder and
  // decoder is still caught. Sixty-four hex digits are one 32-byte key; the first 01 is the step
  // kAccepted and the second marks the optional key as present.
  std::string want = hex_encode(as_bytes(kOwnTrustLabel)) + "00" + std::string(64, '2') + "01" + "01" + std::string(64, '3');
  EXPECT_EQ(hex_encode(bytes), want);
  EXPECT_EQ(decode_own_trust_note(bytes), note);

  // Covers the other form of the optional field, a note that carries no agreement key.
  const OwnTrustNote revoked{key_of(0x22), OwnTrustStep::kRevoked, std::nullopt};
  EXPECT_EQ(decode_own_trust_note(encode_own_trust_note(revoked)), revoked);

  struct Case {
    const char* why;
    Bytes bytes;
  };
  // Each refused input differs from a valid note in one respect, so a failure points at the check
  // that let it through.
  Bytes longer = bytes;
  longer.push_back(0);
  Bytes bad_step = encode_own_trust_note(revoked);
  // The step sits after the label, the zero byte and the 32-byte peer: 19 + 1 + 32 puts it at
  // offset 52. It goes from 3 to 4, the first value out of range.
  bad_step[kOwnTrustLabel.size() + 1 + 32] = 4;
  Bytes other_label = bytes;
  other_label[0] ^= 1;
  const Case refused[] = {
      {"a byte after the note", longer},
      {"a step above 3", bad_step},
      {"another label", other_label},
      {"the label alone", Bytes(kOwnTrustLabel.begin(), kOwnTrustLabel.end())},
      {"cut short", Bytes(bytes.begin(), bytes.end() - 1)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(decode_own_trust_note(c.bytes), std::nullopt);
  }
}

// Runs each row of the table on a fresh book and checks both the answer and the resulting entry.
// The two are checked apart because a step could change the entry and still report false.
TEST(OwnTrustStep, EveryStepAgainstEveryState) {
  auto me = party(1), p = party(2);
  const Key32 P = p.id();
  // Stamped 5, so an entry that still holds it prints cap@5; that shows a step did not drop the
  // capability.
  const auto cap5 = capability(p, me.id(), 5);
  using S = TrustState;
  using O = OwnTrustStep;
  // Arguments are state, key, requested, owed and capability, which is not the field order of
  // TrustEntry: there the capability comes third.
  auto entry = [](S s, std::optional<Key32> k, bool requested, bool owed = false,
                  std::optional<records::SignedCapability> cap = std::nullopt) {
    return TrustEntry{s, k, std::move(cap), requested, owed};
  };
  struct Case {
    const char* why;
    std::optional<TrustEntry> before;
    O step;
    bool changed;
    std::string after;
  };
  // The existing entries that have a key use 7 and the note carries 9, so the digit in the
  // expected text tells which one was kept. Agreed there while waiting here gives key=7; agreed
  // there with nothing here gives key=9.
  const Case cases[] = {
      {"asked on another device", std::nullopt, O::kRequested, true, "state=1 key=- cap=- requested"},
      {"asked there again", entry(S::kOutgoingPending, {}, true), O::kRequested, false, "state=1 key=- cap=- requested"},
      {"asked there while the peer's request waits here", entry(S::kIncomingPending, key_of(7), false), O::kRequested, true, "state=2 key=7 cap=- requested"},
      {"asked there, already agreed here", entry(S::kMutual, key_of(7), false, false, cap5), O::kRequested, false, "state=4 key=7 cap@5"},
      {"accepted there: this device stops asking and owes its token", entry(S::kIncomingPending, key_of(7), false), O::kAccepted, true, "state=3 key=7 cap=- owed"},
      {"accepted there, the request not here yet", std::nullopt, O::kAccepted, true, "state=3 key=9 cap=- owed"},
      {"accepted there, accepted here too", entry(S::kAwaitingReciprocation, key_of(7), false), O::kAccepted, false, "state=3 key=7 cap=-"},
      {"accepted there, agreed here", entry(S::kMutual, key_of(7), false, false, cap5), O::kAccepted, false, "state=4 key=7 cap@5"},
      {"agreed there while asking here", entry(S::kOutgoingPending, {}, true), O::kMutual, true, "state=4 key=9 cap=- requested owed"},
      {"agreed there, nothing here", std::nullopt, O::kMutual, true, "state=4 key=9 cap=- owed"},
      {"agreed there, waiting here", entry(S::kAwaitingReciprocation, key_of(7), false, false), O::kMutual, true, "state=4 key=7 cap=- owed"},
      {"agreed there and here", entry(S::kMutual, key_of(7), false, false, cap5), O::kMutual, false, "state=4 key=7 cap@5"},
      {"ended there", entry(S::kMutual, key_of(7), true, true, cap5), O::kRevoked, true, "absent"},
      {"ended there, nothing here", std::nullopt, O::kRevoked, false, "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TrustBook b;
    b.owner = me.id();
    // An empty before leaves the peer out of the map altogether, which is not the same as an entry
    // in state None.
    if (c.before) b.peers[P] = *c.before;
    // Every note carries key 9, even a request or a revocation. The request rows that expect key=-
    // thus prove that kRequested does not take the key.
    EXPECT_EQ(apply_own_trust_step(b, OwnTrustNote{P, c.step, key_of(9)}), c.changed);
    EXPECT_EQ(show(b, P), c.after);
  }
  // A note naming the owner is refused before any entry is made, even for kMutual, which otherwise
  // creates one.
  TrustBook b;
  b.owner = me.id();
  EXPECT_FALSE(apply_own_trust_step(b, OwnTrustNote{me.id(), O::kMutual, key_of(9)}));
  EXPECT_TRUE(b.peers.empty());
}

class OwnRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = storage::Store::open(fs::PosixFileSystem::instance(), dir_.path(), 0, storage::Key32::from(key_of(9)));
    ASSERT_TRUE(s.has_value());
    store_ = std::move(s).value();
  }
  size_t rows() {
    auto listed = store_->kv_list(kOwnTrustNamespace);
    // A failed listing gives 999, a count no test expects, so it cannot pass for an empty
    // namespace.
    return listed ? listed->size() : 999;
  }
  // Declared before store_ so that the store is destroyed first, while its directory still exists.
  storage::testing::TempDir dir_;
  std::unique_ptr<storage::Store> store_;
};

// Sent order for p is accepted at 200, then revoked at 300, which leaves no entry. Applied in the
// order they were kept, the acceptance would come last and p would show state=3.
TEST_F(OwnRows, ALoadTakesTheRowsInSentOrderAndTheSaveDeletesOnlyThose) {
  const Key32 me = key_of(1), p = key_of(2), q = key_of(3);
  const records::Id16 d1{1}, d2{2};
  // Kept out of order: the revocation was sent last.
  ASSERT_TRUE(keep_own_trust_note(*store_, {p, OwnTrustStep::kRevoked, std::nullopt}, 300, d2).has_value());
  ASSERT_TRUE(keep_own_trust_note(*store_, {p, OwnTrustStep::kAccepted, key_of(7)}, 200, d1).has_value());
  ASSERT_TRUE(keep_own_trust_note(*store_, {q, OwnTrustStep::kRequested, std::nullopt}, 100, d1).has_value());
  // A row whose value names another peer than its key is dropped unread.
  ASSERT_TRUE(store_->kv_put(kOwnTrustNamespace, Bytes(56, 0x05), Bytes{2}));

  auto loaded = load_trust_ledger(*store_, me);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(show(loaded->book, p), "absent");
  EXPECT_EQ(show(loaded->book, q), "state=1 key=- cap=- requested");
  // Four keys for three applied notes: the unreadable row is remembered too, so the save removes
  // it.
  EXPECT_EQ(loaded->own_rows.size(), 4u);
  // Reading changes nothing stored.
  EXPECT_EQ(rows(), 4u);

  // A note that arrives after the load waits for the next one.
  ASSERT_TRUE(keep_own_trust_note(*store_, {p, OwnTrustStep::kMutual, key_of(7)}, 400, d1).has_value());
  // The save deletes by the keys remembered at the load, not the whole namespace, so the note sent
  // at 400 survives as the one row left.
  ASSERT_TRUE(save_trust_ledger(*store_, *loaded).has_value());
  EXPECT_EQ(rows(), 1u);
  auto again = load_trust_ledger(*store_, me);
  ASSERT_TRUE(again.has_value());
  // The first save stored p as absent, so kMutual makes a new entry here, with key 7 from the note
  // and the token owed.
  EXPECT_EQ(show(again->book, p), "state=4 key=7 cap=- owed");
  EXPECT_EQ(show(again->book, q), "state=1 key=- cap=- requested");
  ASSERT_TRUE(save_trust_ledger(*store_, *again).has_value());
  EXPECT_EQ(rows(), 0u);
}

// Stores one peer with a capability in the book and another from a second device, then checks the
// raw bytes of the devices row, the ledger's round trip and the book read alone.
TEST_F(OwnRows, TheOtherDevicesCapabilitiesAreKeptBesideTheBook) {
  auto me = party(1), p = party(2);
  TrustLedger ledger;
  ledger.book.owner = me.id();
  TrustEntry& e = ledger.book.peers[p.id()];
  e.state = TrustState::kMutual;
  // Different stamps and endpoints keep the two capabilities distinct, so swapping them between
  // fields would fail the comparisons below.
  e.peer_capability = capability(p, me.id(), 9, {testing::address(0xe1)});
  e.device_capabilities = {capability(p, me.id(), 4, {testing::address(0xe2)})};
  ASSERT_TRUE(save_trust_ledger(*store_, ledger).has_value());
  // version 1 | one peer | peer | one capability | the capability.
  records::CompactWriter want(Bytes{1, 1});
  want.fixed(p.id());
  // The length of this peer's capability list, written ahead of its items.
  want.u32(1);
  e.device_capabilities[0].encode(want);
  auto raw = store_->kv_get(kTrustNamespace, as_bytes(kTrustDevicesKey));
  // The outer test is for a failed read, the inner one for a missing row; both must pass before
  // the value is used.
  ASSERT_TRUE(raw && raw->has_value());
  EXPECT_EQ(hex_encode((*raw)->span()), hex_encode(std::move(want).take()));
  auto loaded = load_trust_ledger(*store_, me.id());
  ASSERT_TRUE(loaded.has_value());
  // Holds only if the load put the separate row back beside its entry, since equality covers the
  // whole book.
  EXPECT_EQ(loaded->book, ledger.book);
  // The book's own value is as it always was: one capability per peer.
  auto plain = load_trust_book(*store_, me.id());
  ASSERT_TRUE(plain.has_value());
  // load_trust_book gives the entry without the second device's capability, which shows that only
  // the ledger load joins the two rows.
  EXPECT_TRUE(plain->peers.at(p.id()).device_capabilities.empty());
  EXPECT_EQ(plain->peers.at(p.id()).peer_capability, e.peer_capability);
}

}  // namespace
}  // namespace orv::trust
