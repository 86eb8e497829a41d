/*
 * Runs whole mailbox passes against the test relay and checks how each item ends. A test injects
 * items into the receiver's mailbox, sets what the fake receivers answer or which relay route
 * fails, and calls pass. It then judges the result by the lines the fakes wrote to the shared log,
 * the items still waiting on the relay, the requests the relay recorded and the events that came
 * out. Faults and fake outcomes must be in place before the pass, and request counts are mostly
 * compared with a baseline read just before it.
 */
#include "core/engine/sessions/inbox/mailbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/state/sealing/device_lists.h"
#include "core/engine/testing/mailbox_world.h"
#include "core/engine/testing/traffic_fakes.h"
#include "core/relay/records_error.h"
#include "core/relay/records_keys.h"

namespace orv::engine {
namespace {

using testing::FakeGroupSteps;
using testing::MailboxWorld;
using testing::MailPeer;
using test_relay::FaultMode;
using test_relay::RouteId;
using Kind = ItemOutcome::Kind;

// The retry day in milliseconds: 24 * 3,600 * 1,000. An item exactly this old is still kept, so
// tests that want it given up use kDay + 1 or 2 * kDay.
constexpr uint64_t kDay = 86'400'000;

// payload_with_tag is a small payload of each kind.
envelope::EnvelopePayload payload_with_tag(size_t tag) {
  using namespace envelope::payload;
  // The tag numbers are a contract with the tests: the rows name payloads by them, and the friend
  // receiver's log lines contain them, as in "friend 0 12". Renumbering a case means changing
  // those expectations as well.
  switch (tag) {
    case 0:
      return FriendRequest{"bob", Key32{0x0a}};
    case 1:
      return FriendAccept{Key32{0x0b}};
    case 2:
      return FriendRemove{};
    case 3:
      return Trust{Key32{0x0c}, records::trust_message::Request{}};
    case 4:
      return DirectOp{{envelope::DeviceCiphertext{Id16{0x01}, {envelope::OlmMessageKind::kNormal, Bytes{1, 2}}}}};
    case 5: {
      Welcome w;
      w.item.room_id = Id16{0x05};
      w.item.message = Bytes{5, 5};
      return w;
    }
    // Tag 6 is meant, but any larger number lands here too, so a mistyped tag builds a join
    // request instead of failing.
    default:
      return JoinRequest{Bytes{1, 6}, Key32{0x06}, Key32{0x07}, Id16{0x08}};
  }
}

// room_event gives each handled envelope one RoomChanged event naming its
// sent time's low byte, so a test can tell the events apart.
std::vector<EngineEvent> room_event(const envelope::EnvelopeBody& body) {
  // The cast keeps sent_ms modulo 256: 1,000 becomes 232 (0xe8). Envelopes sent a multiple of 256
  // ms apart therefore name the same room.
  return {event::RoomChanged{Id16{0xee, static_cast<uint8_t>(body.sent_ms)}}};
}

// Compares whole lines, so counting "friend 0" does not find "friend 0 12"; count_starting is for
// that.
size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// count_starting counts the lines that begin with prefix.
size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// acknowledged lists the sequence numbers the relay was asked to
// acknowledge, in order.
std::vector<uint64_t> acknowledged(const test_relay::TestRelay& server) {
  std::vector<uint64_t> out;
  for (const auto& req : server.recorded_requests()) {
    // The recorded requests include those the relay answered with an error, so the result is what
    // the receiver asked for, not what the relay carried out.
    if (req.route != RouteId::kPostMailboxAck) continue;
    auto ack = records::decode_versioned<relay::MailboxAck>(req.body);
    // The sequences of successive requests are joined in the order they were sent, which lets a
    // test compare the whole history with one list. A body that does not decode adds nothing.
    if (ack) out.insert(out.end(), ack->sequences.begin(), ack->sequences.end());
  }
  return out;
}

bool holds(const std::vector<uint64_t>& seqs, uint64_t seq) {
  return std::find(seqs.begin(), seqs.end(), seq) != seqs.end();
}

// drain reads every event queued on sub.
std::vector<EngineEvent> drain(EngineEventSubscription& sub) {
  std::vector<EngineEvent> out;
  for (;;) {
    // try_recv does not wait, so draining ends at the first moment nothing is queued. Call it
    // after the pass has returned, or events still to come are left out.
    auto got = sub.try_recv();
    if (!got) return out;
    // Only the first alternative is an event; anything else the subscription yields is taken off
    // the queue and not shown to the test.
    if (got->index() == 0) out.push_back(std::get<0>(std::move(got).value()));
  }
}

EngineResult<std::vector<EngineEvent>> pass(MailPeer& who) { return process_inbox(who.engine()); }

// A stranger: a key pair the relay has never heard of.
Bytes seal_from_stranger(const MailPeer& to, uint64_t sent_ms) {
  // A new key on each call makes each call a different sender. A test that needs two items from
  // one unknown sender has to seal them itself with a single key.
  auto key = crypto::Ed25519KeyPair::generate();
  // The helper returns Bytes, and gtest's ASSERT macros need a function returning void, so a
  // failed setup step aborts the process.
  if (!key) std::abort();
  auto sealed = envelope::seal_envelope(*key, Id16{0x5e}, to.identity(), to.x25519(), sent_ms,
                                        payload_with_tag(4));
  if (!sealed) std::abort();
  return std::move(sealed).value();
}

// Eighty equal bytes that do not open as an envelope; n only makes the bodies differ. As a plain
// item this is dropped and acknowledged, as a request item it goes to the trust receiver.
Bytes garbage(uint8_t n) { return Bytes(80, n); }

TEST(MailboxPassTest, DirectMessageFromAPeerTravelsToTheReceiverAndLeavesTheRelay) {
  MailboxWorld w;
  w.fakes->handled_events = room_event;
  // The subscription has to exist before the pass, because the test reads the published events
  // from its queue afterwards.
  auto sub = subscribe_engine_events(w.me->engine());
  const uint64_t sent = w.clock->now_unix_ms();
  w.peer->send(w.me->identity(), w.peer->seal(*w.me, payload_with_tag(4), sent));
  ASSERT_EQ(w.me->waiting().size(), 1u);
  // Setting up the world may already have fetched lists, so the check below counts from this
  // baseline.
  const uint64_t lists_before = w.requests(RouteId::kGetDeviceList);

  auto r = pass(*w.me);
  ASSERT_TRUE(r) << r.error().code();

  EXPECT_EQ(count(w.log->lines(), "dm"), 1u);
  EXPECT_EQ(w.requests(RouteId::kGetDeviceList) - lists_before, 1u);
  EXPECT_TRUE(w.me->waiting().empty());
  std::vector<EngineEvent> got = drain(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<event::RoomChanged>(got[0]).room, (Id16{0xee, static_cast<uint8_t>(sent)}));
  // The same event also comes back as the pass's return value, so callers without a subscription
  // see it too.
  EXPECT_EQ(r->size(), 1u);
}

// Each tag with each receiver outcome. Every row puts in one fresh item and
// one received two days ago: acknowledged takes both, left keeps both,
// retried within the day keeps only the fresh one.
TEST(MailboxPassTest, TagAndOutcomeDecideHowTheItemEnds) {
  enum class End { kAcknowledged, kLeft, kRetried };
  struct Row {
    const char* why;
    size_t tag;
    std::function<void(testing::FakeReceivers&)> set;
    // Storage errors do not all end alike: friend, dm and welcome items are left however old they
    // are, while a join request ends as kRetried and is given up after its day.
    End end;
  };
  // Several row setters capture this by reference, so it must be declared before rows and live as
  // long as they do.
  const EngineError storage = EngineError::storage();
  const std::vector<Row> rows = {
      {"friend request stored", 0, [](auto&) {}, End::kAcknowledged},
      {"friend request not stored", 0, [&](auto& f) { f.friend_error = storage; }, End::kLeft},
      {"friend accept", 1, [](auto&) {}, End::kAcknowledged},
      {"friend remove", 2, [](auto&) {}, End::kAcknowledged},
      {"friend remove not stored", 2, [&](auto& f) { f.friend_error = storage; }, End::kLeft},
      {"trust in a friend envelope", 3, [](auto& f) { f.friend_changes_book = true; }, End::kAcknowledged},
      {"trust not stored", 3, [&](auto& f) { f.friend_error = storage; }, End::kLeft},
      {"dm handled", 4, [](auto& f) { f.dm = Kind::kHandled; }, End::kAcknowledged},
      {"dm dropped", 4, [](auto& f) { f.dm = Kind::kDrop; }, End::kAcknowledged},
      {"dm ahead of the clock", 4, [](auto& f) { f.dm = Kind::kRetryWithinDay; }, End::kRetried},
      {"dm storage failure", 4, [](auto& f) { f.dm = Kind::kRetry; }, End::kLeft},
      {"welcome joined", 5, [](auto& f) { f.welcome = Kind::kHandled; }, End::kAcknowledged},
      {"welcome not for us", 5, [](auto& f) { f.welcome = Kind::kDrop; }, End::kAcknowledged},
      {"welcome later", 5, [](auto& f) { f.welcome = Kind::kRetryWithinDay; }, End::kRetried},
      {"welcome storage failure", 5, [](auto& f) { f.welcome = Kind::kRetry; }, End::kLeft},
      {"join admitted", 6, [](auto&) {}, End::kAcknowledged},
      {"join with a bad invite", 6, [](auto& f) { f.join_error = EngineError::invalid_input("invite"); },
       End::kAcknowledged},
      {"join refused by the rules", 6, [](auto& f) { f.join_error = EngineError::not_permitted(); },
       End::kAcknowledged},
      {"join storage failure", 6, [&](auto& f) { f.join_error = storage; }, End::kRetried},
      {"join relay unreachable", 6, [](auto& f) { f.join_error = EngineError::relay_unreachable(); },
       End::kRetried},
      {"join relay refused", 6,
       [](auto& f) { f.join_error = EngineError::relay(records::RelayErrorCode::kConflict); }, End::kRetried},
  };

  // One world serves all rows, so each row has to end with an empty mailbox; otherwise the next
  // row's pass would hand over old items and its log counts would be too high.
  MailboxWorld w;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    *w.fakes = testing::FakeReceivers(w.log);
    // The setter runs on freshly reset fakes, so a row states only what differs from the defaults
    // and nothing carries over from the row before.
    row.set(*w.fakes);
    w.log->clear();
    const uint64_t now = w.clock->now_unix_ms();
    const uint64_t fresh = w.me->inject(w.peer->seal(*w.me, payload_with_tag(row.tag)), now);
    // Only the received time is set back, which is what the retry day is measured on. Two days is
    // clearly past it, so this copy shows whether an outcome has a time limit.
    const uint64_t old = w.me->inject(w.peer->seal(*w.me, payload_with_tag(row.tag)), now - 2 * kDay);

    auto r = pass(*w.me);
    ASSERT_TRUE(r) << r.error().code();
    std::vector<uint64_t> waiting = w.me->waiting();
    switch (row.end) {
      case End::kAcknowledged:
        EXPECT_FALSE(holds(waiting, fresh));
        EXPECT_FALSE(holds(waiting, old));
        break;
      case End::kLeft:
        EXPECT_TRUE(holds(waiting, fresh));
        EXPECT_TRUE(holds(waiting, old));
        break;
      case End::kRetried:
        EXPECT_TRUE(holds(waiting, fresh));
        EXPECT_FALSE(holds(waiting, old));
        break;
    }
    const std::vector<std::string> lines = w.log->lines();
    // A friend line contains the tag and the sequence number, so it matches the fresh item alone
    // and is expected once. The dm, welcome and join lines are bare, so the fresh and the old item
    // both count and two are expected.
    const std::string receiver = row.tag <= 3   ? "friend " + std::to_string(row.tag) + " " + std::to_string(fresh)
                                 : row.tag == 4 ? "dm"
                                 : row.tag == 5 ? "welcome"
                                                : "join";
    // The count holds for every outcome: an item that is left or given up was still handed to its
    // receiver once in this pass.
    EXPECT_EQ(count(lines, receiver), row.tag <= 3 ? 1u : 2u);

    // Everything left is taken by receivers that succeed.
    *w.fakes = testing::FakeReceivers(w.log);
    // This pass runs on default fakes, and the check after it proves that items left by a failure
    // really are delivered later.
    ASSERT_TRUE(pass(*w.me));
    ASSERT_TRUE(w.me->waiting().empty());
  }
}

// The five-minute clock slack on the sent time, and the inclusive retry day
// on the received time.
TEST(MailboxPassTest, SentAndReceivedTimeBoundaries) {
  struct Row {
    const char* why;
    uint64_t sent_ahead;
    int64_t received_age;  // negative: received in the future
    // stays is whether the item is on the relay after the pass; opened is whether it reached the
    // dm receiver. Both are false for an item that was given up unopened.
    bool stays;
    bool opened;
  };
  const Row rows[] = {
      {"sent exactly 300,000 ms ahead opens", 300'000, 0, false, true},
      {"one millisecond more is retried, and a day old stays", 300'001, 86'400'000, true, false},
      {"one more millisecond and it is given up", 300'001, 86'400'001, false, false},
      {"received in the future counts as new", 300'001, -5'000, true, false},
  };
  MailboxWorld w;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    w.log->clear();
    const uint64_t now = w.clock->now_unix_ms();
    // The subtraction is done in signed numbers so that a negative age lands in the future: an age
    // of -5,000 gives now + 5,000, and 86,400,001 gives one millisecond more than a day ago.
    const uint64_t seq = w.me->inject(w.peer->seal(*w.me, payload_with_tag(4), now + row.sent_ahead),
                                      static_cast<uint64_t>(static_cast<int64_t>(now) - row.received_age));
    ASSERT_TRUE(pass(*w.me));
    // Items that stayed in earlier rows are still in the mailbox, so the row looks for its own
    // sequence number rather than at how many items wait.
    EXPECT_EQ(holds(w.me->waiting(), seq), row.stays);
    EXPECT_EQ(count(w.log->lines(), "dm"), row.opened ? 1u : 0u);
  }
}

// MailboxBender bends the relay's mailbox pages and counts the fetches.
class MailboxBender final : public testing::ForwardingRelay {
 public:
  // kIgnoreCursor answers every fetch from the mailbox's start, kFirstItemOnly cuts each page to
  // one item so the reader must come back for the next, and kRepeatFirst puts the first item in
  // twice.
  enum class Mode { kIgnoreCursor, kFirstItemOnly, kRepeatFirst };
  MailboxBender(std::shared_ptr<relay::RelayApi> inner, Mode mode)
      : ForwardingRelay(std::move(inner)), mode_(mode) {}
  relay::RelayResult<relay::MailboxPageRead> get_mailbox(std::stop_token stop, relay::SessionRef session,
                                                         uint64_t after) override {
    // Counted before the inner call, so a fetch that fails is counted as well.
    fetches.fetch_add(1);
    auto page = inner_->get_mailbox(stop, session, mode_ == Mode::kIgnoreCursor ? 0 : after);
    // Failed and empty pages go through untouched. Without this, resize(1) would invent an item on
    // an empty page and front() would read an element that is not there.
    if (!page || page->items.empty()) return page;
    std::vector<relay::MailboxItem>& items = page->items;
    if (mode_ == Mode::kFirstItemOnly) items.resize(1);
    // The argument is an element of the vector being changed; insert must cope with that by the
    // standard's rules. Items 4, 5 become 4, 4, 5, so the sequence numbers no longer rise.
    if (mode_ == Mode::kRepeatFirst) items.insert(items.begin(), items.front());
    return page;
  }
  std::atomic<int> fetches{0};

 private:
  Mode mode_;
};

struct BentWorld {
  explicit BentWorld(MailboxBender::Mode mode)
      : w([this, mode](std::shared_ptr<relay::RelayApi> inner) {
          bender = std::make_shared<MailboxBender>(std::move(inner), mode);
          return bender;
        }) {}
  // bender must stay declared before w. Members are initialised in this order, and w's constructor
  // takes a callback that assigns bender; the other way round, the callback could write to a
  // member not yet constructed, whose own initialisation would then reset it to null.
  std::shared_ptr<MailboxBender> bender;
  MailboxWorld w;
};

// The first fetch brings both items. The second asks for what comes after them, gets the same two
// again and so finds nothing new, which ends the reading: two fetches, and still one dm line per
// item.
TEST(MailboxGatheringTest, ARelayThatIgnoresTheCursorIsReadTwiceAndEachItemHandledOnce) {
  BentWorld b(MailboxBender::Mode::kIgnoreCursor);
  b.w.me->inject(b.w.peer->seal(*b.w.me, payload_with_tag(4)));
  b.w.me->inject(b.w.peer->seal(*b.w.me, payload_with_tag(4)));
  ASSERT_TRUE(pass(*b.w.me));
  EXPECT_EQ(b.bender->fetches.load(), 2);
  EXPECT_EQ(count(b.w.log->lines(), "dm"), 2u);
  EXPECT_TRUE(b.w.me->waiting().empty());
}

// However many pages the new items fill, one pass reads them all: here 120
// of one item each, and the one that finds the end.
TEST(MailboxGatheringTest, OnePassReadsEveryNewPage) {
  BentWorld b(MailboxBender::Mode::kFirstItemOnly);
  // These bodies open as nothing and are dropped and acknowledged, so an empty mailbox at the end
  // proves that all 120 pages were read and not just fetched.
  for (int i = 0; i < 120; ++i) b.w.me->inject(garbage(static_cast<uint8_t>(i)));
  ASSERT_TRUE(pass(*b.w.me));
  EXPECT_EQ(b.bender->fetches.load(), 121);
  EXPECT_EQ(b.w.me->waiting().size(), 0u);
}

// With two items the page arrives as first, first, second. The pass takes none of it, does not
// fetch again and still succeeds; both items wait on the relay for a later pass.
TEST(MailboxGatheringTest, APageWithARepeatedSeqIsDiscarded) {
  BentWorld b(MailboxBender::Mode::kRepeatFirst);
  b.w.me->inject(b.w.peer->seal(*b.w.me, payload_with_tag(4)));
  b.w.me->inject(b.w.peer->seal(*b.w.me, payload_with_tag(4)));
  ASSERT_TRUE(pass(*b.w.me));
  EXPECT_EQ(b.bender->fetches.load(), 1);
  EXPECT_EQ(count(b.w.log->lines(), "dm"), 0u);
  EXPECT_EQ(b.w.me->waiting().size(), 2u);
}

// A 401 on the mailbox fetch leads to one new sign-in and one more fetch. A second 401 is final
// and becomes the pass's error, so a relay that keeps refusing cannot hold the pass in a loop.
TEST(MailboxGatheringTest, UnauthorizedIsRetriedOnceWithAFreshToken) {
  const Bytes refusal = relay::encode_refusal(records::RelayErrorCode::kUnauthorized, "token");
  {
    SCOPED_TRACE("once");
    MailboxWorld w;
    w.me->inject(w.peer->seal(*w.me, payload_with_tag(4)));
    // The difference from this baseline must be exactly one: the refused token is replaced once,
    // and the later steps of the pass use the new one.
    const uint64_t auths = w.requests(RouteId::kPostAuthVerify);
    w.server->set_fault(RouteId::kGetMailbox, FaultMode::with_status(401, refusal).for_times(1));
    auto r = pass(*w.me);
    ASSERT_TRUE(r) << r.error().code();
    EXPECT_EQ(count(w.log->lines(), "dm"), 1u);
    EXPECT_EQ(w.requests(RouteId::kPostAuthVerify) - auths, 1u);
    EXPECT_TRUE(w.me->waiting().empty());
  }
  {
    SCOPED_TRACE("twice");
    MailboxWorld w;
    // This event stands for work that does not depend on reading the mailbox. It must still be
    // collected and published although the pass returns an error.
    w.fakes->transport_events = {event::TransportChanged{Id16{0x77}, RoomRoute::kRelayed, {}}};
    w.me->inject(w.peer->seal(*w.me, payload_with_tag(4)));
    auto sub = subscribe_engine_events(w.me->engine());
    w.server->set_fault(RouteId::kGetMailbox, FaultMode::with_status(401, refusal).for_times(2));
    auto r = pass(*w.me);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EngineError::relay(records::RelayErrorCode::kUnauthorized));
    // Compared without a baseline, because nothing in this world fetches the mailbox before the
    // pass: one refused fetch and one refused retry.
    EXPECT_EQ(w.requests(RouteId::kGetMailbox), 2u);
    EXPECT_EQ(count(w.log->lines(), "dm"), 0u);
    EXPECT_EQ(count(w.log->lines(), "transport"), 1u);
    std::vector<EngineEvent> got = drain(sub);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::TransportChanged>(got[0]));
    EXPECT_EQ(w.me->waiting().size(), 1u);
  }
}

// The list fetched for the first item is used again for the second, so the number of fetches
// follows the number of senders and not the number of items.
TEST(MailboxSendersTest, TwoItemsFromANewSenderFetchItsListOnce) {
  MailboxWorld w;
  w.me->inject(w.peer->seal(*w.me, payload_with_tag(4)));
  w.me->inject(w.peer->seal(*w.me, payload_with_tag(4)));
  const uint64_t before = w.requests(RouteId::kGetDeviceList);
  ASSERT_TRUE(pass(*w.me));
  EXPECT_EQ(w.requests(RouteId::kGetDeviceList) - before, 1u);
  EXPECT_EQ(count(w.log->lines(), "dm"), 2u);
}

// That the relay has no list for a sender is an answer, not a failed fetch, so the item's day
// runs: the fresh ones stay and the two-day-old one is given up.
// AFailedListFetchLeavesTheItemsAndIsNotKept shows the other case, where age does not count.
TEST(MailboxSendersTest, ASenderWithoutAListIsRetriedWithinTheDay) {
  MailboxWorld w;
  const uint64_t now = w.clock->now_unix_ms();
  w.me->inject(seal_from_stranger(*w.me, now));
  w.me->inject(seal_from_stranger(*w.me, now));
  const uint64_t old = w.me->inject(seal_from_stranger(*w.me, now), now - 2 * kDay);
  const uint64_t before = w.requests(RouteId::kGetDeviceList);
  ASSERT_TRUE(pass(*w.me));
  // Three strangers, three fetches; the fresh items stay, the old one goes.
  EXPECT_EQ(w.requests(RouteId::kGetDeviceList) - before, 3u);
  EXPECT_EQ(w.me->waiting().size(), 2u);
  EXPECT_FALSE(holds(w.me->waiting(), old));
  EXPECT_EQ(count(w.log->lines(), "dm"), 0u);
}

TEST(MailboxSendersTest, NoListMarkIsKeptForThePass) {
  MailboxWorld w;
  // One key for both items, so they share a sender. A second fetch would mean that the relay's
  // answer of no list was not remembered during the pass.
  auto key = crypto::Ed25519KeyPair::generate();
  ASSERT_TRUE(key);
  for (int i = 0; i < 2; ++i) {
    auto sealed = envelope::seal_envelope(*key, Id16{0x5e}, w.me->identity(), w.me->x25519(),
                                          w.clock->now_unix_ms(), payload_with_tag(4));
    ASSERT_TRUE(sealed);
    w.me->inject(*sealed);
  }
  const uint64_t before = w.requests(RouteId::kGetDeviceList);
  ASSERT_TRUE(pass(*w.me));
  EXPECT_EQ(w.requests(RouteId::kGetDeviceList) - before, 1u);
  EXPECT_EQ(w.me->waiting().size(), 2u);
}

// A 500 says nothing about the sender, so even items two days old are left. The failure is not
// remembered either: the second item asks again, which makes two fetches. The pass itself
// succeeds, since an error reply still means that the relay was reached.
TEST(MailboxSendersTest, AFailedListFetchLeavesTheItemsAndIsNotKept) {
  MailboxWorld w;
  const uint64_t long_ago = w.clock->now_unix_ms() - 2 * kDay;
  w.me->inject(w.peer->seal(*w.me, payload_with_tag(4)), long_ago);
  w.me->inject(w.peer->seal(*w.me, payload_with_tag(4)), long_ago);
  // The fault has no for_times, so it holds for both fetches.
  w.server->set_fault(RouteId::kGetDeviceList,
                      FaultMode::with_status(500, relay::encode_refusal(records::RelayErrorCode::kInternal, "x")));
  const uint64_t before = w.requests(RouteId::kGetDeviceList);
  auto r = pass(*w.me);
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_EQ(w.requests(RouteId::kGetDeviceList) - before, 2u);
  EXPECT_EQ(w.me->waiting().size(), 2u);
  EXPECT_EQ(count(w.log->lines(), "dm"), 0u);
}

TEST(MailboxSendersTest, ARevokedDeviceIsRetriedThenGivenUpAfterADay) {
  MailboxWorld w;
  const Id16 old_device{0x0d, 0xea};
  // The first list holds the active devices and the second the revoked ones. The item sealed from
  // old_device below therefore comes from a device that the sender's own list names as revoked.
  w.peer->publish_devices({}, {old_device});
  const uint64_t seq = w.me->inject(w.peer->seal(*w.me, payload_with_tag(4), std::nullopt, old_device));
  ASSERT_TRUE(pass(*w.me));
  EXPECT_TRUE(holds(w.me->waiting(), seq));
  // The retry day is inclusive, so one millisecond more than kDay is the smallest step after which
  // the item is given up.
  w.clock->advance(kDay + 1);
  ASSERT_TRUE(pass(*w.me));
  EXPECT_FALSE(holds(w.me->waiting(), seq));
  EXPECT_EQ(count(w.log->lines(), "dm"), 0u);
}

// The sender's list is checked against the newest one this store verified
// for the sender. The items are older than a day, so one whose list does
// not hold is given up. A kept list that the file's damage made unreadable
// sets no floor: the relay's list, checked as any list is, takes its place.
TEST(MailboxSendersTest, TheSendersListIsCheckedAtTheFloor) {
  struct Case {
    const char* why;
    // Three states share this field: none writes no entry, an empty value asks for a well-formed
    // list of version 5, and other bytes are stored as they are to play the damaged entry.
    std::optional<Bytes> kept;  // the store's entry for the sender
    size_t want_dms;
    size_t want_waiting;
    uint64_t want_fetches;
    std::optional<uint64_t> want_floor;  // none: the floor does not read
  };
  records::DeviceList newer;
  // The peer's published list has version 1, as the first case's floor shows, so a kept version 5
  // makes the relay's list look like a step back.
  newer.version = 5;
  const Case cases[] = {
      {"no list verified before: it holds and sets the floor", std::nullopt, 2, 0, 1, 1},
      {"a newer list verified before: a rollback does not hold", Bytes{}, 0, 0, 1, 5},
      {"a damaged floor: the relay's list holds and is kept in its place", Bytes{0x01, 0xff}, 2, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MailboxWorld w;
    const Key32 sender = w.peer->identity();
    if (c.kept) {
      // Each case has its own world and so its own peer key; the kept list must name that key to
      // belong to the sender it is stored under.
      newer.identity_key = sender;
      const Bytes value = c.kept->empty() ? kept_device_list_value(newer, w.clock->now_unix_ms()) : *c.kept;
      ASSERT_TRUE(w.me->with_session(
          [&](UnlockedSession& s) { return s.identity().store->kv_put(kDeviceListsNamespace, sender, value); }));
    }
    const uint64_t long_ago = w.clock->now_unix_ms() - 2 * kDay;
    w.me->inject(w.peer->seal(*w.me, payload_with_tag(4)), long_ago);
    w.me->inject(w.peer->seal(*w.me, payload_with_tag(4)), long_ago);
    const uint64_t before = w.requests(RouteId::kGetDeviceList);
    ASSERT_TRUE(pass(*w.me));
    EXPECT_EQ(count(w.log->lines(), "dm"), c.want_dms);
    EXPECT_EQ(w.me->waiting().size(), c.want_waiting);
    EXPECT_EQ(w.requests(RouteId::kGetDeviceList) - before, c.want_fetches);
    // Read after the pass, so it shows which list was kept: 1 where the relay's list was accepted,
    // and still 5 where it was refused.
    auto floor = w.me->with_session([&](UnlockedSession& s) { return device_list_floor(*s.identity().store, sender); });
    EXPECT_EQ(floor.has_value() ? std::optional<uint64_t>(*floor) : std::nullopt, c.want_floor);
  }
}

// Every pass asks the relay for a sender's list once, however many items
// the sender has, so a device the sender added or revoked counts from the
// next pass. The same list served again is dated again in the store only
// once its kept time has aged, so a steady friend's passes write nothing.
TEST(MailboxSendersTest, EachPassAsksForTheSendersListOnce) {
  const Id16 second{0x0d, 0x02};
  const Id16 third{0x0d, 0x03};
  struct Case {
    const char* why;
    std::optional<std::pair<std::vector<Id16>, std::vector<Id16>>> then_list;  // active, revoked
    // The time between the two passes. An age of the full kKeptFetchTimeSlackMs already counts as
    // aged, while 1 ms does not.
    uint64_t advance_ms;
    Id16 from;
    size_t want_dms;  // on the second pass
    size_t want_waiting;
    // Also true for the added and the revoked device after just 1 ms: a changed list is written at
    // once with its new fetch time, and only an unchanged one waits for the slack.
    bool want_dated_again;
  };
  const std::pair<std::vector<Id16>, std::vector<Id16>> revoked{{}, {second}};
  const std::pair<std::vector<Id16>, std::vector<Id16>> added{{second, third}, {}};
  const Case cases[] = {
      {"the same list soon after is not dated again", std::nullopt, 1, second, 2, 0, false},
      {"the same list once the kept time aged is dated again", std::nullopt, kKeptFetchTimeSlackMs,
       second, 2, 0, true},
      {"a device added since counts at once", added, 1, third, 2, 0, true},
      {"a revocation counts at once", revoked, 1, second, 0, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MailboxWorld w;
    w.peer->publish_devices({second}, {});
    w.me->inject(w.peer->seal(*w.me, payload_with_tag(4), std::nullopt, second));
    ASSERT_TRUE(pass(*w.me));
    ASSERT_EQ(count(w.log->lines(), "dm"), 1u);
    // Gives 0 when there is no entry or it does not read. The check for a non-zero first value
    // below keeps such a 0 from passing as a real time.
    auto kept_at = [&] {
      return w.me->with_session([&](UnlockedSession& s) -> uint64_t {
        auto read = s.identity().store->kv_get(kDeviceListsNamespace, w.peer->identity());
        if (!read || !*read) return 0;
        auto kept = records::CachedDeviceList::from_versioned((*read)->span());
        return kept ? kept->fetched_at_ms : 0;
      });
    };
    const uint64_t first_kept_at = kept_at();
    ASSERT_NE(first_kept_at, 0u);
    if (c.then_list) w.peer->publish_devices(c.then_list->first, c.then_list->second);
    // The clock has to move by at least 1 ms, or a rewritten entry would have the same fetch time
    // and look as if nothing had been written.
    w.clock->advance(c.advance_ms);
    for (int i = 0; i < 2; ++i)
      w.me->inject(w.peer->seal(*w.me, payload_with_tag(4), std::nullopt, c.from));
    const uint64_t before = w.requests(RouteId::kGetDeviceList);
    ASSERT_TRUE(pass(*w.me));
    EXPECT_EQ(w.requests(RouteId::kGetDeviceList) - before, 1u);
    // The log is not cleared between the passes, so the first pass's one dm line is taken off.
    EXPECT_EQ(count(w.log->lines(), "dm") - 1, c.want_dms);
    EXPECT_EQ(w.me->waiting().size(), c.want_waiting);
    EXPECT_EQ(kept_at() != first_kept_at, c.want_dated_again);
  }
}

TEST(MailboxSendersTest, OwnEnvelopesCountOnlyFromAnotherOwnDevice) {
  MailboxWorld w;
  const Id16 other{0x0e, 0x02};
  w.me->publish_devices({other}, {});
  // What this very device posted is done with, whatever its kind.
  std::vector<uint64_t> from_here;
  // Sealed without naming a device, so these come from the receiver's own one. They are
  // acknowledged without reaching a receiver.
  for (size_t tag : {4, 5}) from_here.push_back(w.me->inject(w.me->seal(*w.me, payload_with_tag(tag))));
  ASSERT_TRUE(pass(*w.me));
  EXPECT_EQ(count(w.log->lines(), "welcome"), 0u);
  EXPECT_EQ(count(w.log->lines(), "dm"), 0u);
  // The other device has not acknowledged them: they stay on the relay,
  // acknowledged by this one.
  EXPECT_EQ(acknowledged(*w.server), from_here);

  // From another device of the identity: a Welcome and the copies it sends
  // its other devices are handed on; a friend request from oneself is not.
  std::vector<uint64_t> from_other;
  for (size_t tag : {5, 4, 0}) {
    from_other.push_back(w.me->inject(w.me->seal(*w.me, payload_with_tag(tag), std::nullopt, other)));
  }
  ASSERT_TRUE(pass(*w.me));
  EXPECT_EQ(count(w.log->lines(), "welcome"), 1u);
  EXPECT_EQ(count(w.log->lines(), "dm"), 1u);
  // The friend request is acknowledged like the other two, so the relay's view alone would not
  // show that it was passed over; the log does. The prefix matches any tag and sequence number.
  EXPECT_EQ(count_starting(w.log->lines(), "friend "), 0u);
  // acknowledged reads everything recorded since the world began, so the second pass's items are
  // expected after the first pass's, in the order they were injected.
  std::vector<uint64_t> all = from_here;
  all.insert(all.end(), from_other.begin(), from_other.end());
  EXPECT_EQ(acknowledged(*w.server), all);
}

// Items that do not open: only request items reach the Trusted Friend
// receiver, and both kinds are done with whatever the receiver found.
TEST(MailboxTrustItemTest, AnUnopenableRequestItemGoesToTheTrustReceiverAndIsAcknowledged) {
  struct Row {
    const char* why;
    bool request;
    bool changes_book;
    // handed is how often the trust receiver saw the item; saves is how often the book was saved
    // and then applied, which must go together.
    size_t handed;
    size_t saves;
  };
  const Row rows[] = {
      {"request item, book unchanged: no save", true, false, 1, 0},
      {"request item that changed the book: saved", true, true, 1, 1},
      {"plain item that does not open: dropped", false, true, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    MailboxWorld w;
    // Set for the plain item's row as well: if such an item were handed on after all, it would
    // also show up as a save.
    w.fakes->trust_item_changes_book = row.changes_book;
    const uint64_t seq = w.me->inject(garbage(3), std::nullopt, row.request);
    ASSERT_TRUE(pass(*w.me));
    const auto lines = w.log->lines();
    EXPECT_EQ(count(lines, "trust-item " + std::to_string(seq)), row.handed);
    EXPECT_EQ(count(lines, "save-book"), row.saves);
    EXPECT_EQ(count(lines, "apply-book"), row.saves);
    EXPECT_TRUE(w.me->waiting().empty());
  }
}

// A trust item's change lives only in the loaded book until that is saved. When the save fails,
// acknowledging the item would lose the change and publishing its event would announce something
// not stored, so both are held back and the pass ends with the storage error.
TEST(MailboxTrustItemTest, AFailedBookSaveKeepsTheTrustItemsAndTheirEventsBack) {
  MailboxWorld w;
  w.fakes->handled_events = room_event;
  w.fakes->trust_item_changes_book = true;
  w.fakes->trust_item_event = TrustEvent{TrustEvent::Mutual{Key32{0x44}}};
  w.fakes->save_fails = true;
  // Gives the trust-peers step something to do, so its absence from the log shows that the pass
  // stopped before it and not that there was no work.
  w.fakes->owed = {TrustPeer{Key32{0x07}, Key32{0x08}}};
  const uint64_t trust_seq = w.me->inject(garbage(4), std::nullopt, true);
  const uint64_t dm_seq = w.me->inject(w.peer->seal(*w.me, payload_with_tag(4)));
  auto sub = subscribe_engine_events(w.me->engine());
  const uint64_t counts = w.requests(RouteId::kGetKeyPackageCount);

  auto r = pass(*w.me);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EngineError::storage());
  EXPECT_EQ(r.error().display(), "local storage failed");
  std::vector<EngineEvent> got = drain(sub);
  // Only the dm's event comes out; the Mutual event set above is withheld with its item.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::RoomChanged>(got[0]));
  EXPECT_TRUE(holds(w.me->waiting(), trust_seq));
  // The dm does not depend on the book, so it is acknowledged even though the pass fails.
  EXPECT_FALSE(holds(w.me->waiting(), dm_seq));
  EXPECT_EQ(w.requests(RouteId::kGetKeyPackageCount), counts);
  EXPECT_EQ(count(w.log->lines(), "trust-peers"), 0u);
  EXPECT_EQ(count(w.log->lines(), "apply-book"), 0u);
}

// A lost connection ends the pass at once, unlike an error reply. The two items handled before it
// keep their local results and events, but nothing more is sent: no acknowledgements, no tokens,
// no outbox and no key package count.
TEST(MailboxRelayLossTest, LossAtTheThirdOfTenItemsStopsEverythingButTheEvents) {
  MailboxWorld w;
  auto groups = std::make_shared<FakeGroupSteps>(w.log, nullptr);
  w.me->engine().set_group_steps(groups);
  w.fakes->handled_events = room_event;
  w.fakes->friend_changes_tokens = true;
  const uint64_t now = w.clock->now_unix_ms();
  w.me->inject(w.peer->seal(*w.me, payload_with_tag(4), now - 1));
  w.me->inject(w.peer->seal(*w.me, payload_with_tag(0), now - 2));
  // The third item's sender is new, and fetching its list loses the relay.
  w.me->inject(seal_from_stranger(*w.me, now));
  for (int i = 0; i < 7; ++i) w.me->inject(w.peer->seal(*w.me, payload_with_tag(4)));
  // The first list fetch, for the peer, is served and covers the first two items. The second, for
  // the stranger, is dropped along with every later one.
  w.server->set_fault(RouteId::kGetDeviceList, FaultMode::dropped_connection().from_request(2));
  auto sub = subscribe_engine_events(w.me->engine());
  const uint64_t counts = w.requests(RouteId::kGetKeyPackageCount);

  auto r = pass(*w.me);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EngineError::relay_unreachable());
  const auto lines = w.log->lines();
  EXPECT_EQ(count(lines, "dm"), 1u);
  // The token change is marked locally before the loss, so it is still noted for later although
  // publishing it did not happen.
  EXPECT_EQ(count(lines, "mark-tokens"), 1u);
  EXPECT_EQ(count(lines, "publish-tokens"), 0u);
  EXPECT_EQ(count(lines, "outbox"), 0u) << "the dispatcher ran";
  EXPECT_EQ(w.requests(RouteId::kPostMailboxAck), 0u);
  EXPECT_EQ(w.requests(RouteId::kGetKeyPackageCount), counts);
  // 1 + 1 + 1 + 7: even the two handled items remain, since no acknowledgement went out, and a
  // later pass will meet them again.
  EXPECT_EQ(w.me->waiting().size(), 10u);
  std::vector<EngineEvent> got = drain(sub);
  // The events are published although the pass returns an error, in the order the items were
  // handled.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<event::RoomChanged>(got[0]));
  EXPECT_TRUE(std::holds_alternative<event::FriendRemoved>(got[1]));
}

std::vector<size_t> ack_sizes(const test_relay::TestRelay& server) {
  std::vector<size_t> out;
  for (const auto& req : server.recorded_requests()) {
    if (req.route != RouteId::kPostMailboxAck) continue;
    auto ack = records::decode_versioned<relay::MailboxAck>(req.body);
    // A body that does not decode is entered as SIZE_MAX, so it cannot be taken for a real chunk
    // and fails the comparison.
    out.push_back(ack ? ack->sequences.size() : SIZE_MAX);
  }
  return out;
}

// 250 items become requests of 100, 100 and 50 sequence numbers; the last one holds what is left
// over.
TEST(MailboxAckTest, AcknowledgementsGoInChunksOfAHundred) {
  MailboxWorld w;
  for (int i = 0; i < 250; ++i) w.me->inject(garbage(static_cast<uint8_t>(i)));
  // Drops what was recorded during setup, so the sizes read below come from this pass.
  w.server->clear_recorded_requests();
  ASSERT_TRUE(pass(*w.me));
  EXPECT_EQ(ack_sizes(*w.server), (std::vector<size_t>{100, 100, 50}));
  EXPECT_TRUE(w.me->waiting().empty());
}

// A failed acknowledgement costs only a repeat: the items stay on the relay and are met again. So
// the pass still succeeds and runs its later steps, here the outbox and the key package count.
TEST(MailboxAckTest, AFailedChunkSkipsTheRestAndThePassGoesOn) {
  MailboxWorld w;
  auto groups = std::make_shared<FakeGroupSteps>(w.log, nullptr);
  w.me->engine().set_group_steps(groups);
  for (int i = 0; i < 250; ++i) w.me->inject(garbage(static_cast<uint8_t>(i)));
  // Only the second acknowledgement request fails; a third would succeed. That only two were sent
  // shows the rest were skipped and not refused.
  w.server->set_fault(RouteId::kPostMailboxAck,
                      FaultMode::with_status(500, relay::encode_refusal(records::RelayErrorCode::kInternal, "x"))
                          .from_request(2)
                          .for_times(1));
  w.server->clear_recorded_requests();
  const uint64_t counts = w.requests(RouteId::kGetKeyPackageCount);
  auto r = pass(*w.me);
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_EQ(ack_sizes(*w.server), (std::vector<size_t>{100, 100}));
  // The first chunk of 100 went through, which leaves 250 - 100 = 150.
  EXPECT_EQ(w.me->waiting().size(), 150u);
  EXPECT_EQ(count(w.log->lines(), "outbox"), 1u);
  EXPECT_GT(w.requests(RouteId::kGetKeyPackageCount), counts);
}

// None of the later steps may depend on there having been items. The fakes give each step work to
// do, so that a skipped one would be absent from the log.
TEST(MailboxPassTest, AnEmptyMailboxStillRunsEveryLaterStep) {
  MailboxWorld w;
  auto groups = std::make_shared<FakeGroupSteps>(w.log, nullptr);
  w.me->engine().set_group_steps(groups);
  w.fakes->tokens_out_of_date = true;
  w.fakes->owed = {TrustPeer{Key32{0x07}, Key32{0x08}}};
  w.fakes->transport_events = {event::TransportChanged{Id16{0x77}, RoomRoute::kRelayed, {}}};
  const uint64_t counts = w.requests(RouteId::kGetKeyPackageCount);
  auto r = pass(*w.me);
  ASSERT_TRUE(r) << r.error().code();
  // An empty first page already marks the end, so there is no second fetch, and with nothing to
  // acknowledge no empty request is sent.
  EXPECT_EQ(w.requests(RouteId::kGetMailbox), 1u);
  EXPECT_EQ(w.requests(RouteId::kPostMailboxAck), 0u);
  EXPECT_GT(w.requests(RouteId::kGetKeyPackageCount), counts);
  // The order matters as much as the contents. The token for peer 7 is sent before its debt is
  // cleared, so a failed send leaves it owed, and the book is saved after the clearing so that the
  // saved copy includes it.
  EXPECT_EQ(w.log->lines(), (std::vector<std::string>{"expire-joins", "load-book", "tokens-out-of-date?",
                                                      "publish-tokens", "outbox", "transport", "trust-peers",
                                                      "make-token 7", "send-token 7 2", "clear-owed 7",
                                                      "save-book"}));
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::TransportChanged>((*r)[0]));
}

// stored_place reads the place kept in the store for who's device: none
// when no entry is kept.
std::optional<StoredMailboxPlace> stored_place(MailPeer& who) {
  return who.with_session([&](UnlockedSession& s) -> std::optional<StoredMailboxPlace> {
    auto value =
        s.identity().store->kv_get(kMailboxPlaceNs, mailbox_place_key(who.engine(), who.device()));
    // A store read that fails gives none as well, and so does an entry that does not decode.
    if (!value || !*value) return std::nullopt;
    auto place = StoredMailboxPlace::from_versioned((*value)->span());
    if (!place) return std::nullopt;
    return *place;
  });
}

// A pass that takes every item it meets writes no place: reading on from
// the older one reads the same. One that leaves an item waiting moves
// met_through past it, and every later item still arrives.
TEST(MailboxPassTest, OnlyAPassThatLeavesAnItemMovesThePlace) {
  struct Case {
    const char* why;
    bool leave_one;  // a stranger's item, kept within its day
    bool want_place;
  };
  const Case cases[] = {
      {"every item taken: nothing written", false, false},
      {"an item left waiting: the place moves past it", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MailboxWorld w;
    // Injected first, so the waiting item lies below both messages. With sequence numbers 1, 2 and
    // 3, the place must move to 3, past the waiting item at 1.
    if (c.leave_one) w.me->inject(seal_from_stranger(*w.me, w.clock->now_unix_ms()));
    w.me->inject(w.peer->seal(*w.me, payload_with_tag(4)));
    const uint64_t last = w.me->inject(w.peer->seal(*w.me, payload_with_tag(4)));
    ASSERT_TRUE(pass(*w.me));
    EXPECT_EQ(count(w.log->lines(), "dm"), 2u);
    const std::optional<StoredMailboxPlace> place = stored_place(*w.me);
    EXPECT_EQ(place.has_value(), c.want_place);
    if (place) {
      // The highest number met, not the number of the item left behind.
      EXPECT_EQ(place->met_through, last);
    }
    EXPECT_EQ(w.me->waiting().size(), c.leave_one ? 1u : 0u);
    // Arrives after the place that was just written, and must be read whether or not an older item
    // still waits.
    w.me->inject(w.peer->seal(*w.me, payload_with_tag(4)));
    ASSERT_TRUE(pass(*w.me));
    EXPECT_EQ(count(w.log->lines(), "dm"), 3u);
    // The stranger's item is still within its day, so the second pass meets it again and leaves
    // it.
    EXPECT_EQ(w.me->waiting().size(), c.leave_one ? 1u : 0u);
  }
}

TEST(MailboxPassTest, LockedEngineRunsNoPass) {
  MailboxWorld w;
  {
    // The inner block releases the session lock before the pass, which needs the same lock.
    SessionGuard guard = w.me->engine().lock_session();
    w.me->engine().drop_unlocked_session(guard);
  }
  auto r = pass(*w.me);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EngineError::locked());
  // The locked state is noticed before anything is asked of the relay.
  EXPECT_EQ(w.requests(RouteId::kGetMailbox), 0u);
}

}  // namespace
}  // namespace orv::engine
