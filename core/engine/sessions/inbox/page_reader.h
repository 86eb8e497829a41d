// PageReader: which pages of the relay mailbox a pass reads, and in what
// order; where the next pass begins follows from what it read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/engine/sessions/inbox/mailbox_place.h"
#include "core/relay/relay_api.h"

namespace orv::engine {

// PageReader decides which pages a pass reads, one at a time: first the
// items after place.met_through to the mailbox's end, then the met items
// from place.retry_from up to place.met_through in at most kMaxRetryFetches
// pages (see MailboxPlace). Which page comes next depends only on the pages
// read before it, never on how their items were handled, so a pass may
// fetch the next page while it handles one.
//
// Thread contract: owned and called by one pass on its thread.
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
  std::optional<uint64_t> want();

  // take reads the page fetched at want's cursor and answers the items to
  // handle from it, which may be none while reading goes on.
  std::vector<relay::MailboxItem> take(relay::MailboxPageRead page);

  // stop ends reading after a fetch that failed.
  void stop() { over_ = true; }

  // next fetches on the calling thread until a page gives items to handle
  // (none once reading is over); a failed fetch ends reading with its error.
  EngineResult<std::optional<std::vector<relay::MailboxItem>>> next(Engine& engine, UnlockedSession& session,
                                                                   std::stop_token stop);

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
  // passed_over: a page was not handled, or not all of it (it did not
  // advance, or did not decode whole), so items it held wait on the relay
  // unhandled.
  bool passed_over() const { return passed_over_; }

 private:
  // end_phase moves from the new items to reading the met ones again; true
  // when that was the last part.
  bool end_phase();

  uint64_t cursor_;
  const uint64_t met_through_;
  const uint64_t retry_from_;
  uint64_t new_through_;
  std::optional<uint64_t> ended_below_;
  uint64_t next_retry_from_ = 0;
  int retry_fetches_ = 0;
  bool rereading_ = false;
  bool over_ = false;
  bool passed_over_ = false;
};

}  // namespace orv::engine
