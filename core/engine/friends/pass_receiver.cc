/*
 * Adapts the engine's friend functions to the FriendReceiver interface. Friend payloads and the
 * mailbox token upkeep are passed on to those functions, while the trust half stays inert: books
 * are empty, no peers are listed and sending answers with an error. The object has no state of its
 * own; what lasts is in the session's store.
 */
#include "core/engine/friends/pass_receiver.h"

#include <utility>

#include "core/engine/engine.h"
#include "core/engine/friends/friend_store.h"
#include "core/engine/friends/incoming.h"
#include "core/engine/friends/mailbox_delivery.h"
#include "core/engine/unlocked_session.h"

namespace orv::engine {
namespace {

class EngineFriendReceiver final : public FriendReceiver {
 public:
  Result<std::unique_ptr<PassTrustBook>, records::EngineError> load_trust_book(Engine&,
                                                                                UnlockedSession&) override {
    // Each load gives a new empty book, which agrees with save_trust_book storing nothing.
    return std::make_unique<PassTrustBook>();
  }
  Result<void, records::EngineError> save_trust_book(Engine&, UnlockedSession&, const PassTrustBook&) override {
    return Ok();
  }
  void apply_trust_book(Engine&, UnlockedSession&, const PassTrustBook&) override {}
  TrustItemOutcome handle_mailbox_trust_item(Engine&, UnlockedSession&, PassTrustBook&,
                                             const relay::MailboxItem&) override {
    return {};
  }

  Result<FriendPayloadOutcome, records::EngineError> receive_friend_payload(
      Engine& engine, UnlockedSession& session, PassTrustBook&, uint64_t seq,
      const envelope::EnvelopeBody& body) override {
    FriendPass pass;
    // The leading :: picks the free function; the bare name would find this member instead. On an
    // error the macro returns at once, and events already gathered in pass are dropped with it.
    ORV_TRY(::orv::engine::receive_friend_payload(engine, session, pass, seq, body));
    FriendPayloadOutcome out;
    out.events = std::move(pass.events);
    out.tokens_changed = pass.tokens_changed;
    // Trusted Friend messages change no book yet, so none waits on a save.
    out.book_changed = false;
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

  // With no peers listed, a caller that goes by this list has nobody to make a token for or send
  // to, so the internal errors below answer only a call made without it.
  std::vector<TrustPeer> trust_peers(const PassTrustBook&) override { return {}; }
  Result<Bytes, records::EngineError> make_trust_token(Engine&, UnlockedSession&, PassTrustBook&, const TrustPeer&,
                                                       std::stop_token) override {
    return Err(records::EngineError::internal());
  }
  Result<void, records::EngineError> send_trust_envelope(Engine&, UnlockedSession&, const TrustPeer&,
                                                         records::TrustMessage, std::stop_token) override {
    return Err(records::EngineError::internal());
  }
  // False says that nothing was cleared, as an empty book owes nothing.
  bool clear_trust_owed(PassTrustBook&, const records::Key32&) override { return false; }
};

}  // namespace

std::shared_ptr<FriendReceiver> make_friend_receiver() { return std::make_shared<EngineFriendReceiver>(); }

}  // namespace orv::engine
