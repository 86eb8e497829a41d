// A mailbox page reply read item by item. Whatever the bytes, the reader
// agrees with the whole-page decoder on whether the page is whole (and then
// on its items), names an unreadable item only when the page is not whole,
// never yields more than the page bound, and what it yields encodes and
// reads back whole as the same items.
#include <cstdint>
#include <cstdlib>

#include "core/relay/records_keys.h"

using namespace orv::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const orv::ByteView reply(data, size);
  const MailboxPageRead read = read_mailbox_page(reply);

  auto page = MailboxPage::from_versioned(reply);
  if (read.whole != page.has_value()) std::abort();
  if (page && page->items != read.items) std::abort();
  if (read.whole && read.unreadable_sequence != 0) std::abort();
  if (read.items.size() > kMaxPageItems) std::abort();

  // What was read travels again as a whole page of the same items.
  const MailboxPageRead again = read_mailbox_page(MailboxPage{read.items}.to_versioned());
  if (!again.whole || again.items != read.items) std::abort();
  return 0;
}
