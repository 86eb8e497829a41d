#include "core/engine/sessions/inbox/page_reader.h"

#include <utility>

#include "core/engine/hub/relay_session/relay_session.h"
#include "core/engine/sessions/inbox/mailbox.h"

namespace orv::engine {
namespace {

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

}  // namespace

std::optional<uint64_t> PageReader::want() {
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

std::vector<relay::MailboxItem> PageReader::take(relay::MailboxPageRead page) {
  std::vector<relay::MailboxItem> items = std::move(page.items);
  if (!strictly_advancing(cursor_, items)) {
    passed_over_ = true;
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
    passed_over_ = true;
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

EngineResult<std::optional<std::vector<relay::MailboxItem>>> PageReader::next(Engine& engine,
                                                                             UnlockedSession& session,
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

bool PageReader::end_phase() {
  if (rereading_) {
    // A met part that cannot be read on is started over next time.
    next_retry_from_ = 0;
    return true;
  }
  rereading_ = true;
  cursor_ = retry_from_;
  return false;
}

}  // namespace orv::engine
