// The receivers of the mailbox pass: the areas that an opened envelope's
// payload is handed to by its tag (friends and Trusted Friends, direct
// messages, the group engine, servers), and the Trusted Friend and
// mailbox-token steps the pass runs around its items. Each is an interface
// with a default that the engine holds until the area is wired in.
//
// A default never lets the pass acknowledge what the real receiver would
// still handle: a friend payload fails with Storage (the item stays on the
// relay), a direct operation or a Welcome answers Retry, a join request
// fails with Storage (kept through its retry day). A Trusted Friend item
// leaves the book unchanged, the tokens are never out of date and no room
// changes its transport.
//
// Thread contract: every call is made by the mailbox pass with the engine's
// session lock held and the unlocked session handed over; implementations
// must not take that lock. One call at a time (the lock sees to it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/engine/hub/events.h"
#include "core/messaging/envelope/envelope.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/records/trust.h"
#include "core/relay/records_keys.h"

namespace orv::engine {

class Engine;
class RoomFoldCache;
class UnlockedSession;

// ItemOutcome is a receiver's verdict on one payload: kHandled (it took
// effect; `events` are what it caused), kDrop (unusable or not meant for
// this device), kRetryWithinDay (may become usable later, such as a stamp
// ahead of this device's clock), kRetry (a local failure such as storage).
struct ItemOutcome {
  enum class Kind : uint8_t { kHandled, kDrop, kRetryWithinDay, kRetry };
  Kind kind = Kind::kRetry;
  std::vector<EngineEvent> events;

  static ItemOutcome handled(std::vector<EngineEvent> events = {}) {
    return ItemOutcome{Kind::kHandled, std::move(events)};
  }
  static ItemOutcome drop() { return ItemOutcome{Kind::kDrop, {}}; }
  static ItemOutcome retry_within_day() { return ItemOutcome{Kind::kRetryWithinDay, {}}; }
  static ItemOutcome retry() { return ItemOutcome{Kind::kRetry, {}}; }
};

// PassTrustBook is the identity's Trusted Friend book as one pass holds it:
// loaded once, changed in place by the steps that touch Trusted Friend
// state, saved once after the items. What it holds belongs to the friends
// area, which derives its own type from this one; the pass only moves it
// between the friends receiver's calls.
class PassTrustBook {
 public:
  virtual ~PassTrustBook() = default;
  // applied_own_notes: whether loading it applied steps the account's other
  // devices took (asked, accepted, ended): the book then differs from what
  // is saved and from what the transport lets in, so the pass saves and
  // applies it even when no item of its own changes it.
  virtual bool applied_own_notes() const { return false; }
};

// TrustItemOutcome: what a Trusted Friend envelope from a request item did
// to the pass's book. `event` is the Trust event to emit, if any;
// `book_changed` says whether the book now differs from what was loaded, so
// that an item that changed nothing neither forces a save nor waits on one.
struct TrustItemOutcome {
  std::optional<TrustEvent> event;
  bool book_changed = false;
};

// FriendPayloadOutcome: what a friend payload (tags 0 to 3) did.
// `tokens_changed`: a friend's mailbox token was added, changed or dropped.
// `book_changed`: a Trusted Friend message changed the pass's book, so the
// item is acknowledged only once the book is saved.
struct FriendPayloadOutcome {
  std::vector<EngineEvent> events;
  bool tokens_changed = false;
  bool book_changed = false;
};

// TrustPeer is a Mutual peer that is still owed this device's token.
struct TrustPeer {
  records::Key32 identity{};
  records::Key32 x25519_key{};
  bool operator==(const TrustPeer&) const = default;
};

// FriendReceiver: friends and Trusted Friends.
class FriendReceiver {
 public:
  virtual ~FriendReceiver() = default;

  // load_trust_book reads the identity's book (absent: an empty one); a
  // failure is Storage: the pass then leaves the items that need the book
  // (trust envelopes and friend payloads) for a later pass, handles the
  // rest and answers Storage, on the session's first such pass only.
  virtual Result<std::unique_ptr<PassTrustBook>, records::EngineError> load_trust_book(
      Engine& engine, UnlockedSession& session) = 0;
  // save_trust_book writes the book back; Crypto or Storage on failure.
  virtual Result<void, records::EngineError> save_trust_book(Engine& engine,
                                                             UnlockedSession& session,
                                                             const PassTrustBook& book) = 0;
  // apply_trust_book brings the peer-to-peer transport's allowed set in
  // line with a saved book.
  virtual void apply_trust_book(Engine& engine, UnlockedSession& session,
                                const PassTrustBook& book) = 0;

  // handle_mailbox_trust_item checks a request item that did not open as an
  // envelope as a signed Trusted Friend envelope and applies it to the
  // book. Never fails: an invalid envelope changes nothing.
  virtual TrustItemOutcome handle_mailbox_trust_item(Engine& engine, UnlockedSession& session,
                                                     PassTrustBook& book,
                                                     const relay::MailboxItem& item) = 0;

  // receive_friend_payload takes an opened envelope with tag 0 to 3 from a
  // checked device: tags 0 to 2 change the sender's friend entry, tag 3
  // applies its Trusted Friend message to the book. A failure (Storage when
  // the entry cannot be read or written) leaves the item on the relay and
  // must leave the book and the store as they were.
  virtual Result<FriendPayloadOutcome, records::EngineError> receive_friend_payload(
      Engine& engine, UnlockedSession& session, PassTrustBook& book, uint64_t seq,
      const envelope::EnvelopeBody& envelope) = 0;

  // Mailbox tokens: whether they are marked out of date, the mark, and the
  // publication (which marks them itself when it fails).
  virtual bool mailbox_tokens_out_of_date(Engine& engine, UnlockedSession& session) = 0;
  virtual void mark_mailbox_tokens_out_of_date(Engine& engine, UnlockedSession& session) = 0;
  virtual void publish_mailbox_tokens(Engine& engine, UnlockedSession& session,
                                      std::stop_token stop) = 0;

  // Owed tokens: the Mutual peers the book says are owed this device's
  // token, in the book's order; making one; sending it (as a Token
  // message); and clearing the debt in the book (false: no such peer).
  virtual std::vector<TrustPeer> trust_peers(const PassTrustBook& book) = 0;
  virtual Result<Bytes, records::EngineError> make_trust_token(Engine& engine,
                                                               UnlockedSession& session,
                                                               PassTrustBook& book,
                                                               const TrustPeer& peer,
                                                               std::stop_token stop) = 0;
  virtual Result<void, records::EngineError> send_trust_envelope(Engine& engine,
                                                                 UnlockedSession& session,
                                                                 const TrustPeer& peer,
                                                                 records::TrustMessage message,
                                                                 std::stop_token stop) = 0;
  virtual bool clear_trust_owed(PassTrustBook& book, const records::Key32& peer) = 0;
};

// NoFriendReceiver: no friends area yet. Friend payloads fail with Storage
// and stay on the relay; the book is empty and never changes.
class NoFriendReceiver final : public FriendReceiver {
 public:
  Result<std::unique_ptr<PassTrustBook>, records::EngineError> load_trust_book(
      Engine&, UnlockedSession&) override {
    return std::make_unique<PassTrustBook>();
  }
  Result<void, records::EngineError> save_trust_book(Engine&, UnlockedSession&,
                                                     const PassTrustBook&) override {
    return Ok();
  }
  void apply_trust_book(Engine&, UnlockedSession&, const PassTrustBook&) override {}
  TrustItemOutcome handle_mailbox_trust_item(Engine&, UnlockedSession&, PassTrustBook&,
                                             const relay::MailboxItem&) override {
    return {};
  }
  Result<FriendPayloadOutcome, records::EngineError> receive_friend_payload(
      Engine&, UnlockedSession&, PassTrustBook&, uint64_t, const envelope::EnvelopeBody&) override {
    return Err(records::EngineError::storage());
  }
  bool mailbox_tokens_out_of_date(Engine&, UnlockedSession&) override { return false; }
  void mark_mailbox_tokens_out_of_date(Engine&, UnlockedSession&) override {}
  void publish_mailbox_tokens(Engine&, UnlockedSession&, std::stop_token) override {}
  std::vector<TrustPeer> trust_peers(const PassTrustBook&) override { return {}; }
  Result<Bytes, records::EngineError> make_trust_token(Engine&, UnlockedSession&, PassTrustBook&,
                                                       const TrustPeer&, std::stop_token) override {
    return Err(records::EngineError::internal());
  }
  Result<void, records::EngineError> send_trust_envelope(Engine&, UnlockedSession&,
                                                         const TrustPeer&, records::TrustMessage,
                                                         std::stop_token) override {
    return Err(records::EngineError::internal());
  }
  bool clear_trust_owed(PassTrustBook&, const records::Key32&) override { return false; }
};

// DirectReceiver: direct messages and rooms.
class DirectReceiver {
 public:
  virtual ~DirectReceiver() = default;
  // receive_dm_op decrypts and stores a direct operation (tag 4). `folds`
  // is the pass's fold cache: messages are looked up through it, and every
  // operation stored into a room is reported to it.
  virtual ItemOutcome receive_dm_op(Engine& engine, UnlockedSession& session,
                                    const envelope::EnvelopeBody& envelope, RoomFoldCache& folds,
                                    std::stop_token stop) = 0;
  // inbox_room_transport recomputes how each room's traffic travels and
  // gives one TransportChanged event per room whose transport changed.
  virtual std::vector<EngineEvent> inbox_room_transport(Engine& engine,
                                                        UnlockedSession& session) = 0;
};

class NoDirectReceiver final : public DirectReceiver {
 public:
  ItemOutcome receive_dm_op(Engine&, UnlockedSession&, const envelope::EnvelopeBody&, RoomFoldCache&,
                            std::stop_token) override {
    return ItemOutcome::retry();
  }
  std::vector<EngineEvent> inbox_room_transport(Engine&, UnlockedSession&) override { return {}; }
};

// WelcomeReceiver: the group engine's side of the pass.
class WelcomeReceiver {
 public:
  virtual ~WelcomeReceiver() = default;
  // join_group_from_welcome joins the group a Welcome (tag 5) names.
  virtual ItemOutcome join_group_from_welcome(Engine& engine, UnlockedSession& session,
                                              const envelope::EnvelopeBody& envelope,
                                              std::stop_token stop) = 0;
  // expire_pending_joins forgets the server joins that waited too long.
  virtual void expire_pending_joins(Engine& engine, UnlockedSession& session) = 0;
};

class NoWelcomeReceiver final : public WelcomeReceiver {
 public:
  ItemOutcome join_group_from_welcome(Engine&, UnlockedSession&, const envelope::EnvelopeBody&,
                                      std::stop_token) override {
    return ItemOutcome::retry();
  }
  void expire_pending_joins(Engine&, UnlockedSession&) override {}
};

// JoinRequestReceiver: the servers area's side of the pass.
class JoinRequestReceiver {
 public:
  virtual ~JoinRequestReceiver() = default;
  // handle_join_request admits the sender of a join request (tag 6) when
  // its invite holds, appending the events it causes. InvalidInput and
  // NotPermitted are final answers; any other failure is tried again.
  virtual Result<void, records::EngineError> handle_join_request(
      Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
      const envelope::EnvelopeBody& envelope, std::stop_token stop) = 0;
  // abandon_join_request is called once the pass acknowledges a join
  // request that kept failing until its retry day ran out: what was kept
  // only for a repeat of that request is dropped. Never fails.
  virtual void abandon_join_request(Engine& engine, UnlockedSession& session,
                                    const envelope::EnvelopeBody& envelope) {
    (void)engine;
    (void)session;
    (void)envelope;
  }
};

class NoJoinRequestReceiver final : public JoinRequestReceiver {
 public:
  Result<void, records::EngineError> handle_join_request(Engine&, UnlockedSession&,
                                                         std::vector<EngineEvent>&,
                                                         const envelope::EnvelopeBody&,
                                                         std::stop_token) override {
    return Err(records::EngineError::storage());
  }
};

// AccountWatch: the account checks every pass runs once its mailbox was
// read (account_watch.h).
class AccountWatch {
 public:
  virtual ~AccountWatch() = default;
  // watch_account appends the events of what changed; never fails.
  virtual void watch_account(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                             std::stop_token stop) = 0;
};

class NoAccountWatch final : public AccountWatch {
 public:
  void watch_account(Engine&, UnlockedSession&, std::vector<EngineEvent>&, std::stop_token) override {}
};

// MailboxReceivers: the receivers and the account watch the engine holds; a
// null member stands for its default.
struct MailboxReceivers {
  std::shared_ptr<FriendReceiver> friends;
  std::shared_ptr<DirectReceiver> direct;
  std::shared_ptr<WelcomeReceiver> welcomes;
  std::shared_ptr<JoinRequestReceiver> joins;
  std::shared_ptr<AccountWatch> account;

  // with_defaults fills every null member with its default.
  MailboxReceivers with_defaults() && {
    if (!friends) friends = std::make_shared<NoFriendReceiver>();
    if (!direct) direct = std::make_shared<NoDirectReceiver>();
    if (!welcomes) welcomes = std::make_shared<NoWelcomeReceiver>();
    if (!joins) joins = std::make_shared<NoJoinRequestReceiver>();
    if (!account) account = std::make_shared<NoAccountWatch>();
    return std::move(*this);
  }
};

}  // namespace orv::engine
