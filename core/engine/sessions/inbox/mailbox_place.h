// The mailbox place: how far the passes have read one device's relay
// mailbox, kept in the session and in the identity's store.
//
// Thread contract: the place lives in the unlocked session and is read and
// changed only under the engine's session lock, by the mailbox pass.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include "core/base/bytes.h"
#include "core/engine/hub/engine.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/records/versioned.h"

namespace orv::engine {

// kMailboxPlaceNs holds the place of the mailbox passes, one entry per
// device and relay (see StoredMailboxPlace).
inline constexpr std::string_view kMailboxPlaceNs = "mailbox-place";

// MailboxPlace is how far the passes have read the mailbox of one
// identity's device. Items a pass met and left on the relay (retried within
// the day, or kept after a local failure) must not take a pass from what
// arrived after them: anyone signed in can post request items into any
// mailbox, as many as they like, and those that wait would otherwise hold
// every later message back for as long as they wait. So a pass first reads
// on after `met_through`, where the items it has not met begin, to the
// mailbox's end, then reads again what was met from `retry_from`, in at
// most kMaxRetryFetches pages. Reading again where the last pass stopped,
// and from the start once it has reached `met_through`, brings every
// waiting item back within a bounded number of passes, so each is still
// retried and given up after its day.
//
// met_through and retry_from are kept in the store, so a new session or a
// restart reads on where the last one stopped; a stored place that is
// missing or does not read starts at the mailbox's start, where everything
// is new, so nothing is skipped for good. Once the reading again finds the
// mailbox ending below met_through (a relay that numbers its items afresh),
// met_through comes down to that end.
struct MailboxPlace {
  records::Key32 identity{};
  records::Id16 device{};
  // met_through: the highest sequence number handled by the last finished
  // pass that left items waiting (a pass that leaves none need not move it;
  // see PassRun::place_moves).
  uint64_t met_through = 0;
  // retry_from: where the next pass reads met items again (at most
  // met_through; 0 is the mailbox's start).
  uint64_t retry_from = 0;
  // Stored entries that did not read and that a pass of this session has
  // reported already: each is reported once per session, not on every pass.
  bool trust_book_reported = false;
  std::set<records::Id16> unreadable_groups_reported;
};

// StoredMailboxPlace, the value of kv "mailbox-place"[device [16] |
// relay id [32]] (versioned):
//   met_through u64 | retry_from u64
// A value whose retry_from lies past its met_through does not hold and
// reads as no place.
struct StoredMailboxPlace {
  uint64_t met_through = 0;
  uint64_t retry_from = 0;
  ORV_FIELDS(met_through, retry_from);
  ORV_RECORD(StoredMailboxPlace);
};

// mailbox_place_of is the session's place in the active identity's mailbox,
// read from the store the first time; a place kept for another identity or
// device is read afresh. A stored entry that is missing, does not read or
// does not hold leaves the place at the mailbox's start.
std::shared_ptr<MailboxPlace> mailbox_place_of(Engine& engine, UnlockedSession& session);

// mailbox_place_key is the stored place's key: device id | relay id.
Bytes mailbox_place_key(Engine& engine, const records::Id16& device);

// mailbox_place_value is the stored form of the place.
Bytes mailbox_place_value(const MailboxPlace& place);

}  // namespace orv::engine
