#include "core/engine/state/trust/trust_receiver.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/friends/incoming.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/state/trust/trust_ops.h"
#include "core/engine/hub/unlocked_session.h"

namespace orv::engine {
namespace {

// LedgerBook is the pass's copy of the trust book with its replay record.
class LedgerBook final : public PassTrustBook {
 public:
  explicit LedgerBook(trust::TrustLedger loaded) : ledger(std::move(loaded)) {}
  bool applied_own_notes() const override { return !ledger.own_rows.empty(); }
  trust::TrustLedger ledger;
  // queued: how many of ledger.own_news a save has queued for the other
  // devices; the pass saves the book more than once.
  mutable size_t queued = 0;
  mutable bool retried = false;
};

trust::TrustLedger& ledger_of(PassTrustBook& book) { return static_cast<LedgerBook&>(book).ledger; }
const trust::TrustLedger& ledger_of(const PassTrustBook& book) {
  return static_cast<const LedgerBook&>(book).ledger;
}

class EngineFriendReceiver final : public FriendReceiver {
 public:
  Result<std::unique_ptr<PassTrustBook>, records::EngineError> load_trust_book(
      Engine&, UnlockedSession& session) override {
    trust::TrustLedger ledger = ORV_TRY(::orv::engine::load_trust_book(session));
    return std::unique_ptr<PassTrustBook>(std::make_unique<LedgerBook>(std::move(ledger)));
  }
  // The other devices hear of a step only once it is saved here, so that
  // a failed save, whose items the relay hands back, tells nothing twice;
  // the notes are queued in the save itself, so that one saved is told
  // even when the process ends before it goes.
  Result<void, records::EngineError> save_trust_book(Engine& engine, UnlockedSession& session,
                                                     const PassTrustBook& book) override {
    const auto& held = static_cast<const LedgerBook&>(book);
    const std::vector<trust::OwnTrustNote>& news = held.ledger.own_news;
    const std::span<const trust::OwnTrustNote> fresh =
        std::span(news).subspan(std::min(held.queued, news.size()));
    ORV_TRY(::orv::engine::save_trust_book(session, held.ledger, fresh));
    held.queued = news.size();
    // Once per pass, and again whenever this save queued a note. A kept
    // step whose first try is still to come waits for the unlock's try:
    // its undo would write a book this pass then saves over.
    const bool first = !std::exchange(held.retried, true);
    if (first) finish_kept_trust_steps(engine, session, {}, true);
    if (first || !fresh.empty()) retry_own_trust_notes(engine, session);
    return Ok();
  }
  void apply_trust_book(Engine& engine, UnlockedSession& session, const PassTrustBook& book) override {
    ::orv::engine::apply_trust_book(engine, session, ledger_of(book).book);
  }

  // Every trust item waits on the book's save, whatever it did: its sent_ms
  // may have moved the replay record even where the book refused it.
  TrustItemOutcome handle_mailbox_trust_item(Engine& engine, UnlockedSession& session, PassTrustBook& book,
                                             const relay::MailboxItem& item) override {
    TrustItemOutcome out;
    out.event = receive_trust_envelope(engine, session, ledger_of(book), item.body);
    out.book_changed = true;
    return out;
  }

  Result<FriendPayloadOutcome, records::EngineError> receive_friend_payload(
      Engine& engine, UnlockedSession& session, PassTrustBook& book, uint64_t,
      const envelope::EnvelopeBody& body) override {
    FriendPayloadOutcome out;
    if (std::holds_alternative<envelope::payload::Trust>(body.payload)) {
      if (auto ev = receive_trust_payload(engine, session, ledger_of(book), body)) {
        out.events.emplace_back(event::Trust{std::move(*ev)});
      }
      out.book_changed = true;
      return out;
    }
    FriendPass pass;
    ORV_TRY(::orv::engine::receive_friend_payload(engine, session, pass, body));
    out.events = std::move(pass.events);
    out.tokens_changed = pass.tokens_changed;
    return out;
  }

  bool mailbox_tokens_out_of_date(Engine&, UnlockedSession& session) override {
    return ::orv::engine::mailbox_tokens_out_of_date(*session.identity().store);
  }
  void mark_mailbox_tokens_out_of_date(Engine&, UnlockedSession& session) override {
    // A failed mark is found again: the next change of tokens marks anew.
    (void)::orv::engine::mark_mailbox_tokens_out_of_date(*session.identity().store);
  }
  void publish_mailbox_tokens(Engine& engine, UnlockedSession& session, std::stop_token stop) override {
    // A failed publication marks the tokens out of date itself.
    (void)::orv::engine::publish_mailbox_tokens(engine, session, stop);
  }

  std::vector<TrustPeer> trust_peers(const PassTrustBook& book) override {
    std::vector<TrustPeer> out;
    for (const auto& [peer, key] : trust::owed_trust_tokens(ledger_of(book).book)) {
      out.push_back(TrustPeer{peer, key});
    }
    return out;
  }
  Result<Bytes, records::EngineError> make_trust_token(Engine& engine, UnlockedSession& session,
                                                       PassTrustBook& book, const TrustPeer& peer,
                                                       std::stop_token) override {
    return ::orv::engine::make_trust_token(engine, session, ledger_of(book).book, peer.identity,
                                           peer.x25519_key);
  }
  Result<void, records::EngineError> send_trust_envelope(Engine& engine, UnlockedSession& session,
                                                         const TrustPeer& peer, records::TrustMessage message,
                                                         std::stop_token stop) override {
    return ::orv::engine::send_trust_envelope(engine, session, peer.identity, std::move(message), stop);
  }
  bool clear_trust_owed(PassTrustBook& book, const records::Key32& peer) override {
    trust::TrustBook& b = ledger_of(book).book;
    auto found = b.peers.find(peer);
    if (found == b.peers.end()) return false;
    trust::clear_trust_owed(b, peer);
    return true;
  }
};

}  // namespace

std::shared_ptr<FriendReceiver> make_friend_receiver() { return std::make_shared<EngineFriendReceiver>(); }

}  // namespace orv::engine
