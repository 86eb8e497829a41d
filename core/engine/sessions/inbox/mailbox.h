// The mailbox pass: one run over the active identity's relay mailbox. It
// reads the waiting items page by page (see MailboxPlace for the order),
// fetching the next page while it handles one, so it holds at most two
// pages at a time; it checks the account's own device list and the relay's
// announcement (account_watch.h), opens each envelope, checks the sending device against the
// sender's signed device list, hands the payload to its receiver by tag (receivers.h), and
// acknowledges what it is done with once its effects are stored, as the
// pass goes, leaving on the relay what may still succeed. Then it saves
// the Trusted Friend book, publishes the mailbox tokens, acknowledges the
// items that waited for those two, runs the incoming-traffic dispatcher,
// emits every event it gathered, tops up the device's published keys and
// sends the Trusted Friend tokens still owed.
//
// The page fetches after the first and the acknowledgements go out from a
// thread the pass starts and waits for before it returns, one request at a
// time in the order the pass asked for them, so the relay's work on them
// overlaps the pass's own work on the items; that thread touches no store.
// A pass whose first page is short sends them inline instead (relay_ahead.h). Where the passes have
// read to is the mailbox place (mailbox_place.h).
//
// When a relay request fails to reach the relay part-way (the relay
// client's failure counter moves), the pass stops its relay work at once
// and leaves the rest for the next pass.
//
// Thread contract: process_inbox takes the engine's session lock itself and
// holds it for the whole pass, relay requests and event emission included
// (process_inbox_in_background as a holder that yields to page commands);
// call it from any thread but never with that lock held. The helpers below
// take no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/engine/hub/seams/receivers.h"
#include "core/engine/sessions/inbox/mailbox_place.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/records/devices.h"
#include "core/relay/relay_api.h"

namespace orv::engine {

// kMaxRetryFetches: the most pages one pass spends reading again items an
// earlier pass met and left waiting.
inline constexpr int kMaxRetryFetches = 10;
// kMaxAckChunk: the most sequence numbers one acknowledgement carries.
inline constexpr size_t kMaxAckChunk = 100;
// kRetryDayMs: how long an item that waits on time (a clock ahead of ours,
// a sender without a usable device list) is kept before it is given up.
inline constexpr uint64_t kRetryDayMs = 86'400'000;

// SenderList is what the relay answered for one sender in this pass: its
// device list (none: the relay holds no list), and whether that list holds
// for the sender (its signature and identity, and not older than the
// floor), decided once.
struct SenderList {
  std::optional<records::DeviceList> list;
  bool holds = false;
};

// KeptListRefresh is a sender's list that held at the floor it was checked
// against: it is kept again, with the time it was fetched, once the items
// are done.
struct KeptListRefresh {
  records::DeviceList list;
  uint64_t fetched_at_ms = 0;
};

// InboxPass is the working state of one pass, made once the first page is
// read and dropped when the pass returns.
struct InboxPass {
  // events, in the order they were produced.
  std::vector<EngineEvent> events;
  // acknowledgements: the sequence numbers, in item order, of the items
  // whose handling changed the book or the tokens, acknowledged once those
  // are saved and published; the other items go as the pass handles them,
  // and those still unsent when reading ends join these when there are any.
  std::vector<uint64_t> acknowledgements;
  // trust_acknowledgements: the items whose handling changed the book.
  std::vector<uint64_t> trust_acknowledgements;
  // device_lists: the relay's answer per sender, filled at most once per
  // sender; a failed fetch stores nothing.
  std::map<records::Key32, SenderList> device_lists;
  // lists_to_refresh: the senders' lists to keep again after the items.
  std::vector<KeptListRefresh> lists_to_refresh;
  // trust_book: loaded once; every Trusted Friend step works on this copy.
  std::unique_ptr<PassTrustBook> trust_book;
  // folds: the rooms the direct receiver looked messages up in, each read
  // once and kept current with what the pass stores into it.
  RoomFoldCache folds;
  // counter_mark: the relay failure counter when the item phase began.
  uint64_t counter_mark = 0;
  bool book_changed = false;
  bool tokens_changed = false;
  // left_waiting: an item the pass met is left on the relay for a later
  // pass (to retry, or within its retry day).
  bool left_waiting = false;
};

// process_inbox runs one pass and returns the events it emitted, or the
// error that ended it: the session's (locked, no vault), the first page
// fetch's (after the transport changes were announced; nothing handled),
// "local storage failed" when the book could not be saved after the items,
// RelayUnreachable when the relay was lost, a later page fetch's failure
// (the pages before it handled and acknowledged), the dispatcher's, else
// Storage when the trust book could not be read, on the session's first
// pass that met it only: later passes leave the items that need the book
// and succeed.
//
// A page reply that does not decode whole costs only what cannot be read:
// the items before the first bad one are handled, that one is stepped over
// when its sequence number reads (and left on the relay), and reading goes
// on after it; without a number to step to, reading ends there and the pass
// goes on with what it read.
EngineResult<std::vector<EngineEvent>> process_inbox(Engine& engine, std::stop_token stop = {});

// process_inbox_in_background is process_inbox for the background loop: it
// holds the session lock as a background holder (lock_session_yielding), so
// a page command that has waited conc::kYieldGrace for the lock stops the
// pass's relay requests, and the pass ends as on a stop (RelayUnreachable,
// nothing moved past what it finished) and lets the command in. gave_way,
// when given, is set to whether the pass ended that way: the items it did
// not reach wait for the next pass, which may run at once, since the relay
// was not found wanting.
EngineResult<std::vector<EngineEvent>> process_inbox_in_background(Engine& engine, std::stop_token stop = {},
                                                                   bool* gave_way = nullptr);

// within_retry_day: the engine clock minus the item's received time (0 when
// that time lies ahead of the clock) is at most kRetryDayMs.
bool within_retry_day(Engine& engine, const relay::MailboxItem& item);

// fetch_mailbox_page asks for the items after cursor (the page as
// relay::read_mailbox_page reads it). token is a view of a session token
// (with_token_retry's), not kept past the call.
relay::RelayResult<relay::MailboxPageRead> fetch_mailbox_page(relay::RelayApi& relay, relay::KeyRef token,
                                                              uint64_t cursor, std::stop_token stop = {});

// ack_mailbox_items acknowledges one run of sequence numbers; token as for
// fetch_mailbox_page.
relay::RelayResult<void> ack_mailbox_items(relay::RelayApi& relay, relay::KeyRef token,
                                           std::span<const uint64_t> sequences, std::stop_token stop = {});

}  // namespace orv::engine
