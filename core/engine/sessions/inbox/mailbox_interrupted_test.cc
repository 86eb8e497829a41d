// A pass over several pages stopped at each of its relay requests: the
// process killed right after the relay served one (and started again over
// its folder), or the answer to one page fetch or acknowledgement lost on
// the way back while the engine goes on. Whatever the stop, every item is
// taken by its receiver, an item the relay dropped on an acknowledgement
// was taken exactly once, and every acknowledgement the engine sends names
// only items whose receiver had already returned (and, for an item that
// changed the book and the tokens, only once both were saved and
// published), whichever thread sends it.
#include "core/engine/sessions/inbox/mailbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/engine/testing/killing_relay.h"
#include "core/engine/testing/mailbox_world.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;
using testing::KillingRelay;
using testing::MailboxWorld;

// Three pages of the relay's (100, 100 and 10 items): direct messages, and
// every fiftieth a friend request, whose handling changes the book and the
// tokens.
constexpr int kItems = 210;
bool is_friend_item(int i) { return i % 50 == 7; }

// Taken counts the direct messages the receiver took, by sent time. The
// pass's thread adds; the thread that sends an acknowledgement reads.
class Taken {
 public:
  void add(uint64_t sent_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_[sent_ms];
  }
  int count(uint64_t sent_ms) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = count_.find(sent_ms);
    return it == count_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, int> count_;
};

// Item is one injected item: its number, and the sent time of a direct
// message (none for a friend request).
struct Item {
  uint64_t seq = 0;
  std::optional<uint64_t> dm_sent_ms;
};

// friend_line is what the fake friend receiver logs for a request item.
std::string friend_line(uint64_t seq) { return "friend 0 " + std::to_string(seq); }

// AckWatch is the installation's relay client. At every acknowledgement
// the engine sends, before passing it on, it checks that each item named
// was taken: a direct message by its receiver, a friend request by the
// friend receiver, followed by the book's save and the tokens' publication.
// Its other job is to end a life: arm passes every request through a
// KillingRelay until a restart brings the live client back.
class AckWatch final : public testing::ForwardingRelay {
 public:
  explicit AckWatch(std::shared_ptr<relay::RelayApi> live) : ForwardingRelay(live), live_(std::move(live)) {}

  // Set before the first pass; read from any thread after.
  std::shared_ptr<testing::StepLog> log;
  std::shared_ptr<Taken> taken;
  std::map<uint64_t, Item> items;

  // die_after ends this life after its n-th request from now; revive puts
  // the live client back. Both only while no pass runs.
  const KillingRelay& die_after(uint64_t n) {
    killer_ = std::make_shared<KillingRelay>(live_, [] {});
    killer_->arm(n);
    inner_ = killer_;
    return *killer_;
  }
  void revive() { inner_ = live_; }

  std::vector<std::string> violations() const {
    std::lock_guard<std::mutex> lock(mu_);
    return violations_;
  }

  relay::RelayResult<void> post_mailbox_ack(std::stop_token stop, relay::SessionRef session,
                                            std::span<const uint64_t> sequences) override {
    const std::vector<std::string> lines = log->lines();
    for (uint64_t seq : sequences) {
      const std::string why = unready(lines, seq);
      if (why.empty()) continue;
      std::lock_guard<std::mutex> lock(mu_);
      violations_.push_back("acknowledged " + std::to_string(seq) + ": " + why);
    }
    return ForwardingRelay::post_mailbox_ack(stop, session, sequences);
  }

 private:
  // unready says why seq may not be acknowledged yet ("" when it may).
  std::string unready(const std::vector<std::string>& lines, uint64_t seq) const {
    auto found = items.find(seq);
    if (found == items.end()) return "no such item";
    if (found->second.dm_sent_ms) return taken->count(*found->second.dm_sent_ms) > 0 ? "" : "not taken";
    auto last = std::find(lines.rbegin(), lines.rend(), friend_line(seq));
    if (last == lines.rend()) return "not taken";
    const auto after = last.base();  // the lines logged after the item was taken
    if (std::find(after, lines.end(), "save-book") == lines.end()) return "book not saved";
    if (std::find(after, lines.end(), "publish-tokens") == lines.end()) return "tokens not published";
    return "";
  }

  const std::shared_ptr<relay::RelayApi> live_;
  std::shared_ptr<KillingRelay> killer_;
  mutable std::mutex mu_;
  std::vector<std::string> violations_;
};

struct Interrupted {
  Interrupted()
      : w([this](std::shared_ptr<relay::RelayApi> inner) {
          watch = std::make_shared<AckWatch>(std::move(inner));
          return watch;
        }) {
    w.fakes->friend_changes_book = true;
    w.fakes->friend_changes_tokens = true;
    w.fakes->handled_events = [t = taken](const envelope::EnvelopeBody& body) {
      t->add(body.sent_ms);
      return std::vector<EngineEvent>{};
    };
    watch->log = w.log;
    watch->taken = taken;
    const uint64_t now = w.clock->now_unix_ms();
    for (int i = 0; i < kItems; ++i) {
      Item item;
      envelope::EnvelopePayload payload;
      if (is_friend_item(i)) {
        payload = envelope::payload::FriendRequest{"bob", Key32{0x0a}};
      } else {
        item.dm_sent_ms = now - static_cast<uint64_t>(i);
        payload = envelope::payload::DirectOp{
            {envelope::DeviceCiphertext{Id16{0x01}, {envelope::OlmMessageKind::kNormal, Bytes{1, 2}}}}};
      }
      item.seq = w.me->inject(w.peer->seal(*w.me, std::move(payload), item.dm_sent_ms.value_or(now)));
      watch->items[item.seq] = item;
    }
  }

  // The installation's client goes with its engine, before the relay stops,
  // so that no connection of it keeps the relay's workers waiting.
  ~Interrupted() { watch.reset(); }

  // takes is how often the receivers took the item.
  int takes(const Item& item) const {
    if (item.dm_sent_ms) return taken->count(*item.dm_sent_ms);
    const std::vector<std::string> lines = w.log->lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), friend_line(item.seq)));
  }

  // finish runs passes until the mailbox is empty (a few at most), then
  // checks every item against `gone`, the items the relay no longer held
  // when the interrupted pass was over.
  void finish(const std::set<uint64_t>& gone) {
    for (int pass = 0; pass < 4 && !w.me->waiting().empty(); ++pass) {
      auto r = process_inbox(w.me->engine());
      EXPECT_TRUE(r.has_value()) << r.error().code();
    }
    EXPECT_EQ(w.me->waiting(), std::vector<uint64_t>{});
    for (const auto& [seq, item] : watch->items) {
      SCOPED_TRACE("item " + std::to_string(seq));
      if (gone.contains(seq)) {
        EXPECT_EQ(takes(item), 1) << "acknowledged in the interrupted pass, so taken there and only there";
      } else {
        EXPECT_GE(takes(item), 1);
      }
    }
    EXPECT_EQ(watch->violations(), std::vector<std::string>{});
  }

  std::set<uint64_t> gone() const {
    const std::vector<uint64_t> waiting = w.me->waiting();
    std::set<uint64_t> out;
    for (const auto& [seq, item] : watch->items) {
      if (!std::binary_search(waiting.begin(), waiting.end(), seq)) out.insert(seq);
    }
    return out;
  }

  std::shared_ptr<AckWatch> watch;
  std::shared_ptr<Taken> taken = std::make_shared<Taken>();
  MailboxWorld w;
};

// Every request of the pass, in turn, is the last its process makes. The
// installation then starts again over its folder as the process left it
// (the fake receivers keep nothing there) and reads the rest.
TEST(MailboxInterruptedTest, KilledAfterAnyRequestNoItemIsLostOrTakenTwice) {
  bool covered_all = false;
  for (uint64_t n = 1; n < 64 && !covered_all; ++n) {
    Interrupted run;
    const KillingRelay& killer = run.watch->die_after(n);
    (void)process_inbox(run.w.me->engine());
    if (!killer.died()) {
      // The pass made fewer than n requests: every one was a stop point.
      EXPECT_GT(n, 6u) << "at least the four pages, a device list and the acknowledgements";
      covered_all = true;
    }
    SCOPED_TRACE("stopped after request " + std::to_string(n) + ", " + killer.killed_at());
    const std::set<uint64_t> gone = run.gone();
    run.watch->revive();
    run.w.me->restart();
    run.w.me->engine().set_mailbox_receivers(run.w.fakes->as_receivers(run.w.fakes));
    run.finish(gone);
  }
  EXPECT_TRUE(covered_all);
}

// The relay does the work of one request and its answer is lost: the pass
// stops its relay work there, and the later passes of the same session
// bring the rest.
TEST(MailboxInterruptedTest, ALostAnswerToAPageOrAnAcknowledgementLosesNoItem) {
  struct Row {
    const char* why;
    RouteId route;
    uint32_t request;
  };
  const Row rows[] = {
      {"the second page, fetched while the first is handled", RouteId::kGetMailbox, 2},
      {"the third page", RouteId::kGetMailbox, 3},
      {"the empty page that ends the reading", RouteId::kGetMailbox, 4},
      {"the first acknowledgement, sent while the third page is handled", RouteId::kPostMailboxAck, 1},
      {"the second acknowledgement", RouteId::kPostMailboxAck, 2},
      {"the last, with the items that waited for the book and the tokens", RouteId::kPostMailboxAck, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Interrupted run;
    run.w.server->set_fault(row.route, FaultMode::dropped_connection().from_request(row.request).for_times(1));
    const uint64_t before = run.w.requests(row.route);
    auto r = process_inbox(run.w.me->engine());
    ASSERT_GE(run.w.requests(row.route) - before, row.request) << "the lost answer was one of this pass";
    EXPECT_FALSE(r.has_value());
    run.w.server->clear_faults();
    run.finish(run.gone());
  }
}

// A whole pass acknowledges as many times as when every acknowledgement
// went at its end: two full chunks while it reads, and the last with the
// items that waited for the book and the tokens.
TEST(MailboxInterruptedTest, AnUninterruptedPassAcknowledgesInThreeRequests) {
  Interrupted run;
  const uint64_t before = run.w.requests(RouteId::kPostMailboxAck);
  auto r = process_inbox(run.w.me->engine());
  ASSERT_TRUE(r.has_value()) << r.error().code();
  EXPECT_EQ(run.w.requests(RouteId::kPostMailboxAck) - before, 3u);
  run.finish(run.gone());
}

}  // namespace
}  // namespace orv::engine
