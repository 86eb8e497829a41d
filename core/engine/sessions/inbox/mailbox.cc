#include "core/engine/sessions/inbox/mailbox.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <utility>
#include <variant>

#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"
#include "core/concurrency/task.h"
#include "core/engine/direct/dms/device_lists.h"
#include "core/engine/sessions/inbox/dispatch.h"
#include "core/engine/hub/relay_session/relay_session.h"
#include "core/engine/state/sync/keys.h"
#include "core/messaging/envelope/envelope.h"

namespace orv::engine {

void StoredMailboxPlace::encode(records::CompactWriter& w) const {
  w.u64(met_through);
  w.u64(retry_from);
}

records::CompactResult<StoredMailboxPlace> StoredMailboxPlace::decode(records::CompactReader& r) {
  StoredMailboxPlace place;
  place.met_through = ORV_TRY(r.u64());
  place.retry_from = ORV_TRY(r.u64());
  return place;
}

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

// strictly_advancing: every seq of the page is larger than the one before
// it, the first larger than the cursor. A relay that ignores the cursor, or
// repeats or reorders items, fails this and the page is not handled, so no
// item is handled twice in one pass and reading cannot spin.
bool strictly_advancing(uint64_t cursor, const std::vector<relay::MailboxItem>& page) {
  uint64_t last = cursor;
  for (const relay::MailboxItem& item : page) {
    if (item.sequence <= last) return false;
    last = item.sequence;
  }
  return true;
}

// place_key is the stored place's key: device id | relay id.
Bytes place_key(Engine& engine, const records::Id16& device) {
  Bytes key(device.begin(), device.end());
  key.insert(key.end(), engine.config().relay_id.begin(), engine.config().relay_id.end());
  return key;
}

// load_place reads the stored place into place; a missing entry, one that
// does not read or one that does not hold leaves it at the start.
void load_place(Engine& engine, UnlockedSession& session, MailboxPlace& place) {
  auto value = session.identity().store->kv_get(kMailboxPlaceNs, place_key(engine, place.device));
  if (!value || !value->has_value()) return;
  auto stored = StoredMailboxPlace::from_versioned((*value)->span());
  if (!stored || stored->retry_from > stored->met_through) return;
  place.met_through = stored->met_through;
  place.retry_from = stored->retry_from;
}

// place_value is the stored form of the place.
Bytes place_value(const MailboxPlace& place) {
  StoredMailboxPlace stored;
  stored.met_through = place.met_through;
  stored.retry_from = place.retry_from;
  return stored.to_versioned();
}

// place_of is the session's place in the active identity's mailbox, read
// from the store the first time; a place kept for another identity or
// device is read afresh.
std::shared_ptr<MailboxPlace> place_of(Engine& engine, UnlockedSession& session) {
  const identity::IdentityContext& id = session.identity();
  std::shared_ptr<MailboxPlace> place = session.mailbox_place();
  if (!place || place->identity != id.keys.identity_key() || place->device != id.device_id) {
    place = std::make_shared<MailboxPlace>();
    place->identity = id.keys.identity_key();
    place->device = id.device_id;
    load_place(engine, session, *place);
    session.set_mailbox_place(place);
  }
  return place;
}

// PageReader decides which pages a pass reads, one at a time: first the
// items after place.met_through to the mailbox's end, then the met items
// from place.retry_from up to place.met_through in at most kMaxRetryFetches
// pages (see MailboxPlace). Which page comes next depends only on the pages
// read before it, never on how their items were handled, so a pass may
// fetch the next page while it handles one.
class PageReader {
 public:
  explicit PageReader(const MailboxPlace& place)
      : cursor_(place.met_through),
        met_through_(place.met_through),
        retry_from_(place.retry_from <= place.met_through ? place.retry_from : 0),
        new_through_(place.met_through) {}

  // want is the cursor of the next page to fetch, or none once reading is
  // over: the new items are read to the mailbox's end and the met ones to
  // met_through, to the retry limit, or a page cannot be taken. Each cursor
  // it gives must be fetched and handed to take (or the fetch's failure to
  // stop) before it is called again.
  std::optional<uint64_t> want() {
    if (over_) return std::nullopt;
    if (rereading_) {
      if (cursor_ >= met_through_) {
        // Every met item was read again: the next pass starts over.
        next_retry_from_ = 0;
        over_ = true;
        return std::nullopt;
      }
      if (retry_fetches_ == kMaxRetryFetches) {
        next_retry_from_ = cursor_;
        over_ = true;
        return std::nullopt;
      }
      ++retry_fetches_;
    }
    return cursor_;
  }

  // take reads the page fetched at want's cursor and answers the items to
  // handle from it, which may be none while reading goes on.
  std::vector<relay::MailboxItem> take(relay::MailboxPageRead page) {
    std::vector<relay::MailboxItem> items = std::move(page.items);
    if (!strictly_advancing(cursor_, items)) {
      if (end_phase()) over_ = true;
      return {};
    }
    if (rereading_) {
      // What lies past met_through was read in this pass already.
      std::erase_if(items, [&](const relay::MailboxItem& item) { return item.sequence > met_through_; });
      if (items.empty() && page.whole) {
        // Nothing at all lies past here: the mailbox ends below
        // met_through, and what comes next is numbered after this.
        ended_below_ = cursor_;
      }
    }
    if (!items.empty()) cursor_ = items.back().sequence;
    bool phase_over = false;
    if (!page.whole) {
      // Nothing after the first item that does not decode can be told
      // apart in this reply. That item is stepped over when its number
      // reads and lies ahead, so what follows it comes in the next page;
      // it is not acknowledged, since a number read from bytes that do
      // not decode may name an item the relay holds intact. Without a
      // number to step to, this part of the reading ends here.
      if (page.unreadable_sequence > cursor_) {
        cursor_ = page.unreadable_sequence;
      } else {
        phase_over = true;
      }
    } else if (items.empty()) {
      phase_over = true;
    }
    if (!rereading_) new_through_ = std::max(new_through_, cursor_);
    if (phase_over && end_phase()) over_ = true;
    return items;
  }

  // stop ends reading after a fetch that failed.
  void stop() { over_ = true; }

  // next fetches on the calling thread until a page gives items to handle
  // (none once reading is over); a failed fetch ends reading with its error.
  EngineResult<std::optional<std::vector<relay::MailboxItem>>> next(Engine& engine, UnlockedSession& session,
                                                                   std::stop_token stop) {
    while (std::optional<uint64_t> cursor = want()) {
      const identity::IdentityContext& id = session.identity();
      auto page = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id, [&](relay::KeyRef token) {
        return fetch_mailbox_page(engine.relay(), token, *cursor, stop);
      });
      if (!page) {
        this->stop();
        return Err(engine_error_from_relay(page.error()));
      }
      std::vector<relay::MailboxItem> items = take(std::move(page).value());
      if (!items.empty()) return std::optional(std::move(items));
    }
    return std::optional<std::vector<relay::MailboxItem>>();
  }

  // met_from: the place's met_through this reading started from. New items
  // lie past it and are read first; the met ones read again lie at or
  // below it.
  uint64_t met_from() const { return met_through_; }
  // met_through: where the next pass's new items begin.
  uint64_t met_through() const {
    return ended_below_ ? std::min(*ended_below_, new_through_) : new_through_;
  }
  // next_retry_from: where the next pass reads met items again.
  uint64_t next_retry_from() const { return std::min(next_retry_from_, met_through()); }

 private:
  // end_phase moves from the new items to reading the met ones again; true
  // when that was the last part.
  bool end_phase() {
    if (rereading_) {
      // A met part that cannot be read on is started over next time.
      next_retry_from_ = 0;
      return true;
    }
    rereading_ = true;
    cursor_ = retry_from_;
    return false;
  }

  uint64_t cursor_;
  const uint64_t met_through_;
  const uint64_t retry_from_;
  uint64_t new_through_;
  std::optional<uint64_t> ended_below_;
  uint64_t next_retry_from_ = 0;
  int retry_fetches_ = 0;
  bool rereading_ = false;
  bool over_ = false;
};

// sender_list finds the sender's entry in the pass's map, fetching it from
// the relay the first time; nullptr when the fetch failed or the floor could
// not be read (nothing stored, so a later item of the sender fetches again).
// Whether the list holds (check_device_list_at_floor) does not depend on the
// sending device, so it is decided once per pass; one that holds becomes the
// newest verified. One newer than the floor is kept at once, so that
// nothing later in the pass accepts a list older than it; one at the floor
// changes only the kept fetch time, which the pass writes with its place
// once the items are done, in one transaction rather than one per sender.
const SenderList* sender_list(Engine& engine, UnlockedSession& session, InboxPass& pass,
                              const Key32& sender, std::stop_token stop) {
  auto found = pass.device_lists.find(sender);
  if (found != pass.device_lists.end()) return &found->second;
  auto fetched = engine.relay().get_device_list(stop, sender);
  if (!fetched) return nullptr;
  SenderList entry;
  entry.list = std::move(fetched).value();
  if (entry.list) {
    storage::Store& store = *session.identity().store;
    auto checked = check_device_list_with_floor(store, *entry.list, sender);
    if (!checked && checked.error().kind() == EngineErrorKind::kStorage) return nullptr;
    entry.holds = checked.has_value();
    if (entry.holds) {
      const uint64_t now = engine.now_ms();
      if (checked->floor == 0 || checked->list.version > checked->floor) {
        // The floor was just read under the session lock, which every
        // writer of these entries holds: nothing newer can have come since.
        (void)store.kv_put(kDeviceListsNamespace, sender, kept_device_list_value(checked->list, now));
      } else {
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
  if (!list->list || !list->holds || !list->list->body.is_valid_device(body.sender_device)) {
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

// send_ack sends one acknowledgement; false when it failed.
bool send_ack(Engine& engine, const identity::IdentityKeys& keys, const Id16& device,
              std::span<const uint64_t> chunk, const std::stop_token& stop) {
  auto sent = with_token_retry(engine.session_cache(), stop, keys, device, [&](relay::KeyRef token) {
    return ack_mailbox_items(engine.relay(), token, chunk, stop);
  });
  return sent.has_value();
}

// acknowledge sends the acknowledgements in chunks, in order; a chunk that
// fails ends the step and the rest come again in a later pass.
void acknowledge(Engine& engine, UnlockedSession& session, const std::vector<uint64_t>& acks,
                 const std::stop_token& stop) {
  std::span<const uint64_t> all(acks);
  const identity::IdentityContext& id = session.identity();
  for (size_t at = 0; at < all.size(); at += kMaxAckChunk) {
    if (!send_ack(engine, id.keys, id.device_id, all.subspan(at, std::min(kMaxAckChunk, all.size() - at)), stop)) {
      return;
    }
  }
}

// Courier runs relay requests on a thread of its own, one at a time, in
// the order they were handed over; the thread starts with the first one.
// The destructor waits for every request handed over, then ends the thread.
//
// Thread contract: post and drain are called from one thread, the one that
// owns the courier; the jobs run on the courier's thread.
class Courier {
 public:
  Courier() = default;
  ~Courier() {
    drain();
    {
      conc::MutexLock lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  Courier(const Courier&) = delete;
  Courier& operator=(const Courier&) = delete;

  void post(conc::Task job) {
    conc::MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
  }

  // drain waits until every job posted so far has run.
  void drain() {
    conc::MutexLock lock(mu_);
    while (!jobs_.empty() || running_) cv_.wait(mu_);
  }

 private:
  void run() {
    mu_.lock();
    for (;;) {
      while (jobs_.empty() && !closing_) cv_.wait(mu_);
      if (jobs_.empty()) break;
      conc::Task job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
      mu_.unlock();
      job();
      job = conc::Task();
      mu_.lock();
      running_ = false;
      cv_.notify_all();
    }
    mu_.unlock();
  }

  conc::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<conc::Task> jobs_ ORV_GUARDED_BY(mu_);
  bool running_ ORV_GUARDED_BY(mu_) = false;
  bool closing_ ORV_GUARDED_BY(mu_) = false;
  // thread_ is started and joined by the owning thread only.
  std::thread thread_;
};

// PageFetch is a page fetched ahead: the fetch's result, or none when it was
// not sent because the relay had been lost.
using PageFetch = std::optional<relay::RelayResult<relay::MailboxPageRead>>;

// RelayAhead sends the requests of a pass that need not hold its thread:
// the fetch of the page after the one being handled, and the
// acknowledgements of the items already handled, whose effects are stored
// by then. The relay does that work while the pass opens and stores the
// next items. They go out one at a time in the order they were asked for,
// so acknowledgements keep their order, and a failed one stops the rest.
// A request asked for once the relay was lost (the failure counter moved
// past the pass's mark) is not sent: the pass's relay work stops at once.
//
// The courier's jobs touch no store. They use the relay client, the relay
// session cache (both safe for concurrent use) and the identity's keys,
// which nothing changes during a pass and which outlive the jobs: the pass
// holds the session lock until its RelayAhead is gone, and that waits for
// every job.
//
// Thread contract: owned and called by the pass's thread.
class RelayAhead {
 public:
  RelayAhead(Engine& engine, const identity::IdentityContext& id, uint64_t counter_mark, std::stop_token stop)
      : engine_(engine), keys_(id.keys), device_(id.device_id), mark_(counter_mark), stop_(std::move(stop)) {}

  // fetch asks for the page after cursor.
  std::future<PageFetch> fetch(uint64_t cursor) {
    std::promise<PageFetch> promise;
    std::future<PageFetch> fetched = promise.get_future();
    courier_.post([this, cursor, promise = std::move(promise)]() mutable {
      if (relay_counter_moved(engine_, mark_)) {
        promise.set_value(std::nullopt);
        return;
      }
      promise.set_value(with_token_retry(engine_.session_cache(), stop_, keys_, device_, [&](relay::KeyRef token) {
        return fetch_mailbox_page(engine_.relay(), token, cursor, stop_);
      }));
    });
    return fetched;
  }

  // acknowledge gathers one handled item.
  void acknowledge(uint64_t seq) { gathered_.push_back(seq); }
  // send_full_chunks sends what was gathered in chunks of kMaxAckChunk,
  // keeping back the rest; send_gathered sends all of it. Only the last
  // chunk of a pass is short, so it sends as many acknowledgements as if
  // all went at its end, only sooner.
  void send_full_chunks() {
    size_t at = 0;
    for (; gathered_.size() - at >= kMaxAckChunk; at += kMaxAckChunk) {
      send(std::vector<uint64_t>(gathered_.begin() + static_cast<std::ptrdiff_t>(at),
                                 gathered_.begin() + static_cast<std::ptrdiff_t>(at + kMaxAckChunk)));
    }
    gathered_.erase(gathered_.begin(), gathered_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  void send_gathered() {
    send_full_chunks();
    if (!gathered_.empty()) send(std::exchange(gathered_, {}));
  }
  // take_gathered hands over what was gathered and not sent.
  std::vector<uint64_t> take_gathered() { return std::exchange(gathered_, {}); }

  // wait returns once every request asked for has been answered or passed
  // over; ack_failed then tells whether an acknowledgement failed.
  void wait() { courier_.drain(); }
  bool ack_failed() const { return ack_failed_.load(); }

 private:
  void send(std::vector<uint64_t> chunk) {
    courier_.post([this, chunk = std::move(chunk)] {
      if (ack_failed_.load() || relay_counter_moved(engine_, mark_)) return;
      if (!send_ack(engine_, keys_, device_, chunk, stop_)) ack_failed_.store(true);
    });
  }

  Engine& engine_;
  const identity::IdentityKeys& keys_;
  const Id16 device_;
  const uint64_t mark_;
  const std::stop_token stop_;
  std::vector<uint64_t> gathered_;
  std::atomic<bool> ack_failed_{false};
  // Last, so that its thread has ended before the members its jobs use go.
  Courier courier_;
};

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
  if (move_place) batch.add_put(kMailboxPlaceNs, place_key(engine, place.device), place_value(place));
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

// run_pass is one pass under the caller's hold of the session lock. A stop
// ends it as a lost relay does: no further relay work, the place not moved,
// nothing acknowledged that was not yet, RelayUnreachable; the next pass
// reads the same items again.
EngineResult<std::vector<EngineEvent>> run_pass(Engine& engine, SessionGuard& guard, std::stop_token stop) {
  UnlockedSession& session = *ORV_TRY(engine.unlocked_session(guard));
  MailboxReceivers& receivers = engine.mailbox_receivers();

  receivers.welcomes->expire_pending_joins(engine, session);

  const std::shared_ptr<MailboxPlace> place = place_of(engine, session);
  PageReader reader(*place);
  auto first = reader.next(engine, session, stop);
  if (!first) {
    announce_transport_changes(engine, session);
    return Err(first.error());
  }
  std::optional<std::vector<relay::MailboxItem>> page = std::move(first).value();

  InboxPass pass;
  receivers.account->watch_account(engine, session, pass.events, stop);
  // A book that cannot be read holds back only the items that need it; the
  // session's first pass that meets it answers Storage once the rest is
  // done.
  if (auto book = receivers.friends->load_trust_book(engine, session)) pass.trust_book = std::move(book).value();
  // A step another own device took (a trust ended there, say) reaches this
  // device's live links only through a save and an apply.
  if (pass.trust_book && pass.trust_book->applied_own_notes()) pass.book_changed = true;
  pass.counter_mark = relay_counter(engine);
  const auto lost = [&] { return stop.stop_requested() || relay_counter_moved(engine, pass.counter_mark); };

  // The next page is fetched while one is handled, and the handled items
  // are acknowledged as they fill chunks (see RelayAhead); an item whose
  // handling changed the book or the tokens is acknowledged only after
  // those are saved and published, with the others that wait for that. A
  // fetch that fails after the first ends reading: what was handled is
  // still acknowledged (unless the relay was lost) and the pass answers
  // that failure at its end.
  std::optional<EngineError> read_failed;
  bool read_whole = true;
  bool move_place = false;
  bool acks_failed = false;
  {
    RelayAhead ahead(engine, session.identity(), pass.counter_mark, stop);
    while (page) {
      std::optional<std::future<PageFetch>> next;
      if (std::optional<uint64_t> cursor = reader.want()) next = ahead.fetch(*cursor);
      for (const relay::MailboxItem& item : *page) {
        switch (handle_item(engine, session, pass, item, stop)) {
          case Settle::kAcknowledge:
            ahead.acknowledge(item.sequence);
            break;
          case Settle::kAcknowledgeAfterItems:
            pass.acknowledgements.push_back(item.sequence);
            break;
          case Settle::kRetryWithinDay:
            if (!within_retry_day(engine, item)) ahead.acknowledge(item.sequence);
            break;
          case Settle::kLeave:
            break;
        }
        if (lost()) break;
      }
      page.reset();  // the page being fetched is the only one held now
      if (lost()) {
        read_whole = false;
        break;
      }
      ahead.send_full_chunks();
      while (next) {
        PageFetch fetched = next->get();
        next.reset();
        if (!fetched) {
          read_whole = false;  // the relay was lost meanwhile
          break;
        }
        if (!*fetched) {
          reader.stop();
          read_failed = engine_error_from_relay(fetched->error());
          read_whole = false;
          break;
        }
        std::vector<relay::MailboxItem> items = reader.take(std::move(*fetched).value());
        if (!items.empty()) {
          page = std::move(items);
          break;
        }
        if (std::optional<uint64_t> cursor = reader.want()) next = ahead.fetch(*cursor);
      }
    }
    // Only a pass that read and handled all it meant to moves the place on;
    // after a lost relay or a failed fetch the next pass reads the same
    // items again.
    move_place = read_whole && !lost() &&
                 (place->met_through != reader.met_through() || place->retry_from != reader.next_retry_from());
    if (lost()) {
      (void)ahead.take_gathered();
    } else if (pass.acknowledgements.empty()) {
      ahead.send_gathered();
    } else {
      // What is left joins the items that wait for the book and the
      // tokens, in the order the items were handled (new items first,
      // then the met ones read again, each part by number), so the pass
      // sends as many acknowledgements as if all went at its end.
      std::vector<uint64_t> left = ahead.take_gathered();
      left.insert(left.end(), pass.acknowledgements.begin(), pass.acknowledgements.end());
      const uint64_t met_from = reader.met_from();
      std::sort(left.begin(), left.end(), [met_from](uint64_t a, uint64_t b) {
        return std::pair(a <= met_from, a) < std::pair(b <= met_from, b);
      });
      pass.acknowledgements = std::move(left);
    }
    if (move_place) {
      place->met_through = reader.met_through();
      place->retry_from = reader.next_retry_from();
    }
    // Written while the last acknowledgements are still out: the place
    // depends on what was read, not on how they fare, since an item whose
    // acknowledgement fails stays among the met items and is read again.
    save_pass_state(engine, session, pass, *place, move_place);
    ahead.wait();
    acks_failed = ahead.ack_failed();
  }

  bool book_save_failed = false;
  if (pass.book_changed) {
    if (receivers.friends->save_trust_book(engine, session, *pass.trust_book)) {
      receivers.friends->apply_trust_book(engine, session, *pass.trust_book);
    } else {
      drop_unsaved_trust(pass);
      book_save_failed = true;
    }
  }

  if (lost()) {
    if (pass.tokens_changed) receivers.friends->mark_mailbox_tokens_out_of_date(engine, session);
  } else if (pass.tokens_changed || receivers.friends->mailbox_tokens_out_of_date(engine, session)) {
    receivers.friends->publish_mailbox_tokens(engine, session, stop);
  }

  if (!lost() && !acks_failed && !pass.acknowledgements.empty()) {
    acknowledge(engine, session, pass.acknowledgements, stop);
  }

  EngineResult<void> dispatched = Ok();
  bool relay_lost = false;
  if (lost()) {
    dispatched = Err(EngineError::relay_unreachable());
    relay_lost = true;
  } else {
    dispatched = dispatch_incoming(engine, session, pass.events, stop, &place->unreadable_groups_reported);
    relay_lost = !dispatched && dispatched.error().kind() == EngineErrorKind::kRelayUnreachable &&
                 lost();
  }

  for (EngineEvent& e : receivers.direct->inbox_room_transport(engine, session)) {
    pass.events.push_back(std::move(e));
  }
  // Emitted under the session lock, so no command sees state the page has
  // not heard about yet in a different order.
  for (const EngineEvent& e : pass.events) emit_engine_event(engine, e);

  if (book_save_failed) return Err(EngineError::storage());
  if (relay_lost) return Err(EngineError::relay_unreachable());

  top_up_device_keys(engine, session, stop);

  if (pass.trust_book && send_owed_tokens(engine, session, pass, stop)) {
    ORV_TRY(receivers.friends->save_trust_book(engine, session, *pass.trust_book));
  }

  if (read_failed) return Err(*read_failed);
  if (!dispatched) return Err(dispatched.error());
  if (!pass.trust_book && !std::exchange(place->trust_book_reported, true)) return Err(EngineError::storage());
  return std::move(pass.events);
}

}  // namespace

EngineResult<std::vector<EngineEvent>> process_inbox(Engine& engine, std::stop_token stop) {
  SessionGuard guard = engine.lock_session();
  auto ran = run_pass(engine, guard, stop);
  if (ran && !stop.stop_requested()) engine.note_relay_held(false);
  return ran;
}

EngineResult<std::vector<EngineEvent>> process_inbox_in_background(Engine& engine, std::stop_token stop) {
  std::stop_source yield;
  std::stop_callback forward(stop, [&yield] { yield.request_stop(); });
  SessionGuard guard = engine.lock_session_yielding(yield);
  auto ran = run_pass(engine, guard, yield.get_token());
  // A whole pass heard the relay answer every request it made; one cut
  // short by a yield or a stop may have heard nothing.
  if (ran && !yield.stop_requested()) engine.note_relay_held(false);
  return ran;
}

}  // namespace orv::engine
