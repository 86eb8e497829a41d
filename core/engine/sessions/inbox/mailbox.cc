#include "core/engine/sessions/inbox/mailbox.h"

#include <algorithm>
#include <future>
#include <utility>
#include <variant>

#include "core/engine/state/sealing/device_lists.h"
#include "core/engine/direct/profile/friend_cards.h"
#include "core/engine/hub/relay_session/relay_session.h"
#include "core/engine/sessions/inbox/dispatch.h"
#include "core/engine/sessions/inbox/mailbox_place.h"
#include "core/engine/sessions/inbox/page_reader.h"
#include "core/engine/sessions/inbox/relay_ahead.h"
#include "core/engine/state/sync/keys.h"
#include "core/messaging/envelope/envelope.h"
#include "core/relay/limits.h"

namespace orv::engine {
namespace {

using records::EngineErrorKind;

// Settle: how one item ends. kAcknowledge acknowledges it once its page is
// handled; kAcknowledgeAfterItems once the book is saved and the tokens are
// published after the items, since its handling changed one of them;
// kLeave leaves it on the relay for a later pass; kRetryWithinDay leaves it
// while it is inside its retry day and acknowledges it after that.
enum class Settle : uint8_t { kAcknowledge, kAcknowledgeAfterItems, kLeave, kRetryWithinDay };

// The tags of EnvelopePayload, by variant position.
constexpr size_t kTagDirectOp = 4;
constexpr size_t kTagWelcome = 5;
constexpr size_t kTagJoinRequest = 6;

// announce_transport_changes emits one event per room whose transport
// changed.
void announce_transport_changes(Engine& engine, UnlockedSession& session) {
  for (EngineEvent& e : engine.mailbox_receivers().direct->inbox_room_transport(engine, session)) {
    emit_engine_event(engine, std::move(e));
  }
}

// sender_list finds the sender's entry in the pass's map, fetching it from
// the relay the first time; nullptr when the fetch failed or the floor could
// not be read (nothing stored, so a later item of the sender fetches again).
// Whether the list holds (check_device_list_at_floor) does not depend on the
// sending device, so it is decided once per pass; one that holds becomes the
// newest verified. One newer than the floor is kept at once, so that
// nothing later in the pass accepts a list older than it; one at the floor
// changes only the kept fetch time, which the pass writes with its place
// once the items are done, in one transaction rather than one per sender,
// and only once that time has aged.
const SenderList* sender_list(Engine& engine, UnlockedSession& session, InboxPass& pass,
                              const Key32& sender, std::stop_token stop) {
  auto found = pass.device_lists.find(sender);
  if (found != pass.device_lists.end()) return &found->second;
  auto fetched = engine.relay().get_device_list(stop, sender);
  if (!fetched) return nullptr;
  storage::Store& store = *session.identity().store;
  SenderList entry;
  if (*fetched) {
    auto checked = check_device_list_with_floor(store, **fetched, sender);
    if (!checked && checked.error().kind() == EngineErrorKind::kStorage) return nullptr;
    entry.holds = checked.has_value();
    entry.list = std::move((*fetched)->body);
    if (entry.holds) {
      const uint64_t now = engine.now_ms();
      if (raises_floor(*checked)) {
        // The floor was just read under the session lock, which every
        // writer of these entries holds: nothing newer can have come since.
        (void)store.kv_put(kDeviceListsNamespace, sender, kept_device_list_value(checked->list, now));
      } else if (kept_fetch_time_aged(checked->kept_fetched_at_ms, now)) {
        pass.lists_to_refresh.push_back(KeptListRefresh{std::move(checked->list), now});
      }
    }
  }
  return &pass.device_lists.emplace(sender, std::move(entry)).first->second;
}

// settle_outcome maps a receiver's verdict, taking a handled payload's
// events into the pass.
Settle settle_outcome(InboxPass& pass, ItemOutcome outcome) {
  switch (outcome.kind) {
    case ItemOutcome::Kind::kHandled:
      std::move(outcome.events.begin(), outcome.events.end(), std::back_inserter(pass.events));
      return Settle::kAcknowledge;
    case ItemOutcome::Kind::kDrop:
      return Settle::kAcknowledge;
    case ItemOutcome::Kind::kRetryWithinDay:
      return Settle::kRetryWithinDay;
    case ItemOutcome::Kind::kRetry:
      return Settle::kLeave;
  }
  return Settle::kLeave;
}

// handle_item decides one item's end and runs its receiver.
Settle handle_item(Engine& engine, UnlockedSession& session, InboxPass& pass,
                   const relay::MailboxItem& item, std::stop_token stop) {
  const identity::IdentityKeys& keys = session.identity().keys;
  const Key32& own = keys.identity_key();
  MailboxReceivers& receivers = engine.mailbox_receivers();

  auto opened = envelope::open_envelope(own, keys.x25519_secret(), engine.now_ms(), item.body);
  if (!opened) {
    if (opened.error() == envelope::OpenError::kFromTheFuture) return Settle::kRetryWithinDay;
    if (item.trust_envelope) {
      if (!pass.trust_book) return Settle::kLeave;
      TrustItemOutcome trust =
          receivers.friends->handle_mailbox_trust_item(engine, session, *pass.trust_book, item);
      if (trust.event) pass.events.emplace_back(event::Trust{std::move(*trust.event)});
      if (trust.book_changed) {
        pass.book_changed = true;
        pass.trust_acknowledgements.push_back(item.sequence);
        return Settle::kAcknowledgeAfterItems;
      }
    }
    return Settle::kAcknowledge;
  }
  const envelope::EnvelopeBody& body = *opened;
  const size_t tag = body.payload.index();

  // The identity's own envelopes: a Welcome from another of its devices
  // (that device added this one to a group) and the copies another of its
  // devices sends its other devices (what it sent a friend, a change to the
  // friend list) mean something; anything else, and whatever this very
  // device posted, is done with.
  if (body.sender == own) {
    const bool own_kind = tag == kTagWelcome || tag == kTagDirectOp;
    if (!own_kind || body.sender_device == session.identity().device_id) return Settle::kAcknowledge;
  }

  const SenderList* list = sender_list(engine, session, pass, body.sender, stop);
  if (list == nullptr) return Settle::kLeave;
  if (!list->list || !list->holds || !list->list->is_valid_device(body.sender_device)) {
    return Settle::kRetryWithinDay;
  }

  switch (tag) {
    case kTagDirectOp:
      return settle_outcome(pass, receivers.direct->receive_dm_op(engine, session, body, pass.folds, stop));
    case kTagWelcome:
      return settle_outcome(
          pass, receivers.welcomes->join_group_from_welcome(engine, session, body, stop));
    case kTagJoinRequest: {
      auto joined = receivers.joins->handle_join_request(engine, session, pass.events, body, stop);
      if (joined) return Settle::kAcknowledge;
      const EngineErrorKind kind = joined.error().kind();
      // A request that can never be admitted is done with; anything else
      // may go through later.
      if (kind == EngineErrorKind::kInvalidInput || kind == EngineErrorKind::kNotPermitted) {
        return Settle::kAcknowledge;
      }
      if (!within_retry_day(engine, item)) receivers.joins->abandon_join_request(engine, session, body);
      return Settle::kRetryWithinDay;
    }
    default: {
      if (!pass.trust_book) return Settle::kLeave;
      auto received = receivers.friends->receive_friend_payload(engine, session, *pass.trust_book,
                                                                item.sequence, body);
      if (!received) return Settle::kLeave;
      std::move(received->events.begin(), received->events.end(), std::back_inserter(pass.events));
      if (received->tokens_changed) pass.tokens_changed = true;
      if (received->book_changed) {
        pass.book_changed = true;
        pass.trust_acknowledgements.push_back(item.sequence);
      }
      return received->tokens_changed || received->book_changed ? Settle::kAcknowledgeAfterItems
                                                                 : Settle::kAcknowledge;
    }
  }
}

// acknowledge sends the acknowledgements in chunks, in order; a chunk that
// fails ends the step and the rest come again in a later pass.
void acknowledge(Engine& engine, UnlockedSession& session, const std::vector<uint64_t>& acks,
                 const std::stop_token& stop) {
  std::span<const uint64_t> all(acks);
  const identity::IdentityContext& id = session.identity();
  for (size_t at = 0; at < all.size(); at += kMaxAckChunk) {
    const std::span<const uint64_t> chunk = all.subspan(at, std::min(kMaxAckChunk, all.size() - at));
    if (!send_mailbox_ack(engine, id.keys, id.device_id, chunk, stop)) return;
  }
}

// save_pass_state writes, in one transaction, the device lists the pass
// found unchanged (with their new fetch time; one kept newer meanwhile is
// left alone) and, when move_place, the place. A failed write is let be: a
// kept list then keeps its older fetch time, and the stored place lies at
// or before one a pass finished, or past where the reading again later
// found the mailbox's end, and either way every item is read again in
// time.
void save_pass_state(Engine& engine, UnlockedSession& session, const InboxPass& pass, const MailboxPlace& place,
                     bool move_place) {
  storage::Store& store = *session.identity().store;
  storage::WriteBatch batch;
  for (const KeptListRefresh& kept : pass.lists_to_refresh) {
    auto floor = device_list_floor(store, kept.list.identity_key);
    if (!floor || kept.list.version < *floor) continue;
    batch.add_put(kDeviceListsNamespace, kept.list.identity_key, kept_device_list_value(kept.list, kept.fetched_at_ms));
  }
  if (move_place) {
    batch.add_put(kMailboxPlaceNs, mailbox_place_key(engine, place.device), mailbox_place_value(place));
  }
  if (batch.puts().empty()) return;
  (void)store.commit_batch(batch);
}

// drop_unsaved_trust withdraws what a failed book save must not confirm:
// the acknowledgements of the items that changed the book, and the Trust
// events.
void drop_unsaved_trust(InboxPass& pass) {
  std::vector<uint64_t> withheld = pass.trust_acknowledgements;
  std::sort(withheld.begin(), withheld.end());
  std::erase_if(pass.acknowledgements, [&](uint64_t seq) {
    return std::binary_search(withheld.begin(), withheld.end(), seq);
  });
  std::erase_if(pass.events,
                [](const EngineEvent& e) { return std::holds_alternative<event::Trust>(e); });
}

// send_owed_tokens sends this device's token to each Mutual peer still owed
// it; true when a debt was cleared in the book.
bool send_owed_tokens(Engine& engine, UnlockedSession& session, InboxPass& pass,
                      std::stop_token stop) {
  FriendReceiver& friends = *engine.mailbox_receivers().friends;
  const uint64_t mark = relay_counter(engine);
  bool cleared = false;
  for (const TrustPeer& peer : friends.trust_peers(*pass.trust_book)) {
    auto token = friends.make_trust_token(engine, session, *pass.trust_book, peer, stop);
    if (!token) {
      if (relay_counter_moved(engine, mark)) break;
      continue;
    }
    auto sent = friends.send_trust_envelope(
        engine, session, peer, records::trust_message::Token{std::move(token).value()}, stop);
    if (!sent) {
      if (relay_counter_moved(engine, mark)) break;
      continue;
    }
    friends.clear_trust_owed(*pass.trust_book, peer.identity);
    cleared = true;
  }
  return cleared;
}

}  // namespace

bool within_retry_day(Engine& engine, const relay::MailboxItem& item) {
  const uint64_t now = engine.now_ms();
  const uint64_t age = now > item.received_at_ms ? now - item.received_at_ms : 0;
  return age <= kRetryDayMs;
}

relay::RelayResult<relay::MailboxPageRead> fetch_mailbox_page(relay::RelayApi& relay, relay::KeyRef token,
                                                              uint64_t cursor, std::stop_token stop) {
  return relay.get_mailbox(stop, token, cursor);
}

relay::RelayResult<void> ack_mailbox_items(relay::RelayApi& relay, relay::KeyRef token,
                                           std::span<const uint64_t> sequences, std::stop_token stop) {
  return relay.post_mailbox_ack(stop, token, sequences);
}

namespace {

// ItemsRead is how the reading and handling of the items ended: the page
// fetch after the first that failed, if one did, and whether an
// acknowledgement sent while reading failed.
struct ItemsRead {
  std::optional<EngineError> read_failed;
  bool acks_failed = false;
};

// Dispatched is the dispatcher's answer, and whether the relay was lost by
// the time it answered (before it ran, or while it ran).
struct Dispatched {
  EngineResult<void> result = Ok();
  bool relay_lost = false;
};

// PassRun is one pass under the caller's hold of the session lock, as the
// steps that run_pass takes in order. It is lost once a stop was asked for
// or the relay failure counter moved past the mark taken in open(): its
// relay work then stops at once.
//
// Thread contract: made, used and dropped by the pass's thread.
class PassRun {
 public:
  PassRun(Engine& engine, UnlockedSession& session, std::stop_token stop)
      : engine_(engine),
        session_(session),
        receivers_(engine.mailbox_receivers()),
        stop_(std::move(stop)),
        place_(mailbox_place_of(engine, session)),
        reader_(*place_) {}

  // read_first_page fetches on the pass's thread until a page gives items
  // to handle (none when the mailbox holds nothing to read). A failed fetch
  // ends the pass with its error, once the rooms whose transport changed
  // were announced; nothing was handled.
  EngineResult<void> read_first_page() {
    auto first = reader_.next(engine_, session_, stop_);
    if (!first) {
      announce_transport_changes(engine_, session_);
      return Err(first.error());
    }
    page_ = std::move(first).value();
    return Ok();
  }

  // open checks the account's own device list and the relay's announcement,
  // loads the Trusted Friend book and marks the relay failure counter.
  void open() {
    receivers_.account->watch_account(engine_, session_, state_.events, stop_);
    // A book that cannot be read holds back only the items that need it;
    // the session's first pass that meets it answers Storage once the rest
    // is done.
    if (auto book = receivers_.friends->load_trust_book(engine_, session_)) {
      state_.trust_book = std::move(book).value();
    }
    // A step another own device took (a trust ended there, say) reaches
    // this device's live links only through a save and an apply.
    if (state_.trust_book && state_.trust_book->applied_own_notes()) state_.book_changed = true;
    state_.counter_mark = relay_counter(engine_);
  }

  // handle_items reads and handles every page, moves the place on when the
  // reading was whole and saves it, and waits for the acknowledgements
  // sent meanwhile.
  //
  // The next page is fetched while one is handled, and the handled items
  // are acknowledged as they fill chunks (see RelayAhead); an item whose
  // handling changed the book or the tokens is acknowledged only after
  // those are saved and published, with the others that wait for that. A
  // fetch that fails after the first ends reading: what was handled is
  // still acknowledged (unless the relay was lost) and the pass answers
  // that failure at its end.
  ItemsRead handle_items() {
    ItemsRead read;
    const bool few = page_ && page_->size() < relay::kPageItemLimit;
    RelayAhead ahead(engine_, session_.identity(), state_.counter_mark, stop_, few);
    const bool read_whole = read_pages(ahead, read);
    // Only a pass that read and handled all it meant to moves the place on;
    // after a lost relay or a failed fetch the next pass reads the same
    // items again.
    const bool move_place = read_whole && !lost() && place_moves();
    send_or_hold_gathered(ahead);
    if (move_place) {
      place_->met_through = reader_.met_through();
      place_->retry_from = reader_.next_retry_from();
    }
    // Written while the last acknowledgements are still out: the place
    // depends on what was read, not on how they fare, since an item whose
    // acknowledgement fails stays among the met items and is read again.
    save_pass_state(engine_, session_, state_, *place_, move_place);
    ahead.wait();
    read.acks_failed = ahead.ack_failed();
    return read;
  }

  // save_trust_book saves and applies the book when the items changed it;
  // false when the save failed, and then what it must not confirm is
  // withdrawn (drop_unsaved_trust).
  bool save_trust_book() {
    if (!state_.book_changed) return true;
    if (!receivers_.friends->save_trust_book(engine_, session_, *state_.trust_book)) {
      drop_unsaved_trust(state_);
      return false;
    }
    receivers_.friends->apply_trust_book(engine_, session_, *state_.trust_book);
    return true;
  }

  // publish_mailbox_tokens publishes the tokens when the items changed them
  // or they were left out of date; once the relay is lost it only marks
  // changed ones out of date, for a later pass.
  void publish_mailbox_tokens() {
    if (lost()) {
      if (state_.tokens_changed) receivers_.friends->mark_mailbox_tokens_out_of_date(engine_, session_);
    } else if (state_.tokens_changed || receivers_.friends->mailbox_tokens_out_of_date(engine_, session_)) {
      receivers_.friends->publish_mailbox_tokens(engine_, session_, stop_);
    }
  }

  // send_held_acknowledgements acknowledges the items that waited for the
  // book and the tokens (with the rest, when there were any), unless the
  // relay was lost or an earlier acknowledgement failed.
  void send_held_acknowledgements(const ItemsRead& read) {
    if (!lost() && !read.acks_failed && !state_.acknowledgements.empty()) {
      acknowledge(engine_, session_, state_.acknowledgements, stop_);
    }
  }

  // dispatch runs the incoming-traffic dispatcher, unless the relay was
  // lost.
  Dispatched dispatch() {
    if (lost()) return Dispatched{Err(EngineError::relay_unreachable()), true};
    Dispatched dispatched;
    dispatched.result =
        dispatch_incoming(engine_, session_, state_.events, stop_, &place_->unreadable_groups_reported);
    dispatched.relay_lost = !dispatched.result &&
                            dispatched.result.error().kind() == EngineErrorKind::kRelayUnreachable && lost();
    return dispatched;
  }

  // emit_events emits every event the pass gathered, the rooms whose
  // transport changed last, under the session lock, so no command sees
  // state the page has not heard about yet in a different order.
  void emit_events() {
    for (EngineEvent& e : receivers_.direct->inbox_room_transport(engine_, session_)) {
      state_.events.push_back(std::move(e));
    }
    // Damaged rows met by this pass, or by a command before it, are told
    // once; a password changed elsewhere is told first, and the session's
    // answers carry the damage after it.
    if (!session_.password_changed_elsewhere() && session_.take_store_damage_news()) {
      state_.events.push_back(event::AccountNotice{AccountNotice::kStoreDamaged, session_.store_lost()});
    }
    for (const EngineEvent& e : state_.events) emit_engine_event(engine_, e);
  }

  // top_up_keys tops up the device's published keys.
  void top_up_keys() { top_up_device_keys(engine_, session_, stop_); }

  // refresh_cards asks again for some friends' cards and tells what
  // changed at once, as part of the pass's answer too.
  void refresh_cards() {
    for (EngineEvent& e : refresh_friend_cards(engine_, session_, stop_)) {
      emit_engine_event(engine_, e);
      state_.events.push_back(std::move(e));
    }
  }

  // clear_owed_tokens sends the Trusted Friend tokens still owed and saves
  // the book when a debt was cleared; the save's failure is the pass's.
  EngineResult<void> clear_owed_tokens() {
    if (state_.trust_book && send_owed_tokens(engine_, session_, state_, stop_)) {
      ORV_TRY(receivers_.friends->save_trust_book(engine_, session_, *state_.trust_book));
    }
    return Ok();
  }

  // answer is the events the pass emitted, or Storage on the session's
  // first pass that could not read the book.
  EngineResult<std::vector<EngineEvent>> answer() {
    if (!state_.trust_book && !std::exchange(place_->trust_book_reported, true)) {
      return Err(EngineError::storage());
    }
    return std::move(state_.events);
  }

 private:
  bool lost() const { return stop_.stop_requested() || relay_counter_moved(engine_, state_.counter_mark); }

  // place_moves: the place this whole reading leads to differs from the
  // one kept in a way that matters. Where the met items are read again, and
  // a mailbox found to end below met_through, always do. met_through going
  // up matters only when the pass left items waiting: it keeps them out of
  // the next pass's new items. When the pass left none, reading on from the
  // older place reads the same items, since the relay serves this device
  // only what it has not acknowledged, so a pass that takes every item it
  // meets writes no place at all. An acknowledgement that then fails leaves
  // its item among the new ones of the next pass, which handles it again as
  // it would when reading the met items again.
  bool place_moves() const {
    if (place_->retry_from != reader_.next_retry_from()) return true;
    if (reader_.met_through() < place_->met_through) return true;
    return reader_.met_through() != place_->met_through &&
           (state_.left_waiting || reader_.passed_over());
  }

  // read_pages handles the page in hand and every one after it, fetching
  // each next page while the one before is handled; false when reading
  // ended short (the relay lost, or a fetch failed, kept in read).
  bool read_pages(RelayAhead& ahead, ItemsRead& read) {
    while (page_) {
      std::optional<std::future<PageFetch>> next;
      if (std::optional<uint64_t> cursor = reader_.want()) next = ahead.fetch(*cursor);
      handle_page(ahead);
      page_.reset();  // the page being fetched is the only one held now
      if (lost()) return false;
      ahead.send_full_chunks();
      if (!take_next_page(ahead, std::move(next), read)) return false;
    }
    return true;
  }

  // handle_page hands each item of the page in hand to its receiver and
  // settles it, stopping once the relay is lost.
  void handle_page(RelayAhead& ahead) {
    for (const relay::MailboxItem& item : *page_) {
      switch (handle_item(engine_, session_, state_, item, stop_)) {
        case Settle::kAcknowledge:
          ahead.acknowledge(item.sequence);
          break;
        case Settle::kAcknowledgeAfterItems:
          state_.acknowledgements.push_back(item.sequence);
          break;
        case Settle::kRetryWithinDay:
          if (within_retry_day(engine_, item)) {
            state_.left_waiting = true;
          } else {
            ahead.acknowledge(item.sequence);
          }
          break;
        case Settle::kLeave:
          state_.left_waiting = true;
          break;
      }
      if (lost()) break;
    }
  }

  // take_next_page waits for the page fetched ahead, and while a page gives
  // nothing to handle fetches the one after it, until one gives items (kept
  // as the page in hand) or reading is over (none kept). False when the
  // relay was lost meanwhile or a fetch failed (its error kept in read).
  bool take_next_page(RelayAhead& ahead, std::optional<std::future<PageFetch>> next, ItemsRead& read) {
    while (next) {
      PageFetch fetched = next->get();
      next.reset();
      if (!fetched) return false;  // the relay was lost meanwhile
      if (!*fetched) {
        reader_.stop();
        read.read_failed = engine_error_from_relay(fetched->error());
        return false;
      }
      std::vector<relay::MailboxItem> items = reader_.take(std::move(*fetched).value());
      if (!items.empty()) {
        page_ = std::move(items);
        return true;
      }
      if (std::optional<uint64_t> cursor = reader_.want()) next = ahead.fetch(*cursor);
    }
    return true;
  }

  // send_or_hold_gathered ends the acknowledgements gathered while reading:
  // dropped once the relay is lost, sent when nothing waits for the book
  // and the tokens, else held with what waits.
  void send_or_hold_gathered(RelayAhead& ahead) {
    if (lost()) {
      (void)ahead.take_gathered();
      return;
    }
    if (state_.acknowledgements.empty()) {
      ahead.send_gathered();
      return;
    }
    // What is left joins the items that wait for the book and the tokens,
    // in the order the items were handled (new items first, then the met
    // ones read again, each part by number), so the pass sends as many
    // acknowledgements as if all went at its end.
    std::vector<uint64_t> left = ahead.take_gathered();
    left.insert(left.end(), state_.acknowledgements.begin(), state_.acknowledgements.end());
    const uint64_t met_from = reader_.met_from();
    std::sort(left.begin(), left.end(), [met_from](uint64_t a, uint64_t b) {
      return std::pair(a <= met_from, a) < std::pair(b <= met_from, b);
    });
    state_.acknowledgements = std::move(left);
  }

  Engine& engine_;
  UnlockedSession& session_;
  MailboxReceivers& receivers_;
  const std::stop_token stop_;
  const std::shared_ptr<MailboxPlace> place_;
  PageReader reader_;
  // page_: the page in hand, whose items are handled next.
  std::optional<std::vector<relay::MailboxItem>> page_;
  InboxPass state_;
};

// run_pass is one pass under the caller's hold of the session lock. A stop
// ends it as a lost relay does: no further relay work, the place not moved,
// nothing acknowledged that was not yet, RelayUnreachable; the next pass
// reads the same items again.
EngineResult<std::vector<EngineEvent>> run_pass(Engine& engine, SessionGuard& guard, std::stop_token stop) {
  UnlockedSession& session = *ORV_TRY(engine.unlocked_session(guard));
  engine.mailbox_receivers().welcomes->expire_pending_joins(engine, session);

  PassRun pass(engine, session, std::move(stop));
  ORV_TRY(pass.read_first_page());
  pass.open();
  const ItemsRead read = pass.handle_items();
  const bool book_saved = pass.save_trust_book();
  pass.publish_mailbox_tokens();
  pass.send_held_acknowledgements(read);
  const Dispatched dispatched = pass.dispatch();
  pass.emit_events();

  if (!book_saved) return Err(EngineError::storage());
  if (dispatched.relay_lost) return Err(EngineError::relay_unreachable());

  pass.top_up_keys();
  pass.refresh_cards();
  ORV_TRY(pass.clear_owed_tokens());

  if (read.read_failed) return Err(*read.read_failed);
  if (!dispatched.result) return Err(dispatched.result.error());
  return pass.answer();
}

}  // namespace

EngineResult<std::vector<EngineEvent>> process_inbox(Engine& engine, std::stop_token stop) {
  SessionGuard guard = engine.lock_session();
  auto ran = run_pass(engine, guard, stop);
  if (ran && !stop.stop_requested()) engine.note_relay_held(false);
  return ran;
}

EngineResult<std::vector<EngineEvent>> process_inbox_in_background(Engine& engine, std::stop_token stop,
                                                                   bool* gave_way) {
  std::stop_source yield;
  std::stop_callback forward(stop, [&yield] { yield.request_stop(); });
  SessionGuard guard = engine.lock_session_yielding(yield);
  auto ran = run_pass(engine, guard, yield.get_token());
  // Asked to yield, not stopped by its caller: a page command took the lock.
  if (gave_way) *gave_way = yield.stop_requested() && !stop.stop_requested();
  // A whole pass heard the relay answer every request it made; one cut
  // short by a yield or a stop may have heard nothing.
  if (ran && !yield.stop_requested()) engine.note_relay_held(false);
  return ran;
}

}  // namespace orv::engine