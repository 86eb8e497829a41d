// The sizes the relay client and the test relay must agree on: what one
// stored item may hold, how much one page of items may carry, and what the
// client reads of a reply. Both sides include this header, so a page the
// relay builds always fits the reply the client accepts.
//
// Plain constants; any thread may read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/blob_limits.h"

namespace orv::relay {

// ---- client reply caps -----------------------------------------------------

// kMaxReplyBytes caps every record reply the client reads; a longer body is
// TooLarge and is not held in memory. A blob chunk is the largest reply.
inline constexpr size_t kMaxReplyBytes = 8u << 20;
// kMaxGifMediaBytes caps a GIF picture fetched for display.
inline constexpr size_t kMaxGifMediaBytes = 16u << 20;
// kMaxAvatarBytes caps an avatar, both as the relay stores it and as the
// client fetches it.
inline constexpr size_t kMaxAvatarBytes = 262'144;
inline constexpr std::string_view kAvatarSizeText = "avatar size";
inline constexpr std::string_view kReplySizeText = "reply size";

// ---- item caps ---------------------------------------------------------------

// The largest body the relay stores as one item of a paged lane: a mailbox
// envelope, a group message or commit, a device-link message.
inline constexpr size_t kMaxEnvelopeBytes = 1u << 20;
inline constexpr size_t kMaxGroupMessageBytes = 1u << 20;
inline constexpr size_t kMaxLinkMessageBytes = 1u << 20;
// kMaxBlobChunkBytes: one uploaded or fetched blob chunk, as sealed.
inline constexpr size_t kMaxBlobChunkBytes = kSealedChunkMax;
// kMaxBlobBytes: the largest whole blob a creation may announce.
inline constexpr uint64_t kMaxBlobBytes = kSealedBlobMax;
// kMaxRequestBytes: the relay's HTTP layer cuts off a request body longer
// than a blob chunk and its framing before any handler sees it.
inline constexpr size_t kMaxRequestBytes = 5u << 20;

// ---- pages -------------------------------------------------------------------

// kPageBudgetBytes bounds the encoded size of one mailbox, group-stream or
// link page: the relay stops before the next item would take the page past
// it, and always sends at least one item, so a lane of large items is read
// one short page at a time instead of growing one reply past the client's cap
// (which would leave the reader unable to learn a sequence number, for ever).
inline constexpr size_t kPageBudgetBytes = 4u << 20;
// kPageItemLimit: the most items the relay puts in one page.
inline constexpr size_t kPageItemLimit = 100;
// kMaxPageItems: the most items the client decodes from one page. A page of
// many tiny items costs far more in memory than on the wire (a vector entry
// and a heap block per item), so the count is bounded, not only the bytes.
inline constexpr size_t kMaxPageItems = 4096;

// kMaxItemFramingBytes is what one item adds to its body on the wire at
// most: three u64 varints, a bool and a length (10 bytes each at most).
inline constexpr size_t kMaxItemFramingBytes = 4 * 10 + 1;
// kMaxPageFramingBytes: the version byte and the item count.
inline constexpr size_t kMaxPageFramingBytes = 1 + 10;

static_assert(kMaxEnvelopeBytes + kMaxItemFramingBytes + kMaxPageFramingBytes <=
                  kPageBudgetBytes,
              "one largest item always fits a page");
static_assert(kMaxGroupMessageBytes + kMaxItemFramingBytes + kMaxPageFramingBytes <=
                  kPageBudgetBytes,
              "one largest item always fits a page");
static_assert(kMaxLinkMessageBytes + kMaxItemFramingBytes + kMaxPageFramingBytes <=
                  kPageBudgetBytes,
              "one largest item always fits a page");
static_assert(kPageBudgetBytes * 2 <= kMaxReplyBytes, "the page budget stays well under the cap");
static_assert(kPageItemLimit <= kMaxPageItems, "the relay's pages decode in the client");
static_assert(kMaxBlobChunkBytes <= kMaxReplyBytes && kMaxBlobChunkBytes < kMaxRequestBytes,
              "a chunk travels both ways");
static_assert(kMaxAvatarBytes <= kMaxRequestBytes, "an avatar can be uploaded");

}  // namespace orv::relay
