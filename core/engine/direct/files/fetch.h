// Reading an attachment back: finding it in a room's history, and fetching
// its encrypted blob chunk by chunk into a byte sink.
//
// fetch_blob's steps:
//   1 snapshot  the session lock, held only to check that a session is
//               unlocked and to read its unlock token
//   2 chunks    for i in 0..n-1, one after the other: the token checked,
//               chunk i fetched under the blob's read key, the token checked
//               again, the chunk opened (last = i + 1 == n), its length
//               checked, its whole plaintext written to the sink and wiped
//   3 delete    only when asked, after the last chunk: the blob deleted
//               under its read key, the outcome ignored
// The sealed chunks are never larger than kSealedChunkMax: the relay client
// refuses a longer reply before reading it, so one chunk in flight bounds
// the memory of a fetch whatever the relay sends.
//
// Lengths: a blob of `size` bytes has blob_chunk_count(size) chunks; every
// chunk but the last opens to exactly kChunkPlaintextMax bytes and the last
// to the rest of `size`. The uploader always seals them so; a chunk of any
// other length means the sender lied about the size, and the fetch fails
// with invalid input "attachment" before that chunk reaches the sink.
//
// Thread contract: every function runs on the caller's thread and may be
// called from several threads at once; none holds the session lock past
// its snapshot. A stop request (a transfer aborted) ends the fetch at its
// next step with vault locked and sends nothing more.
#pragma once

#include <cstdint>
#include <stop_token>

#include "core/base/bytes.h"
#include "core/engine/hub/engine.h"
#include "core/engine/room_logic/message_view.h"

namespace orv::engine::files {

// find_attachment reads the room's messages (load_room_messages: its
// failures unchanged) and answers attachment `index` of the first message
// whose id is `message`. No such message, a deleted one (no content), an
// index at or past the attachment count, or an attachment without its fetch
// reference: invalid input "attachment".
EngineResult<MessageAttachment> find_attachment(Engine& engine, const Id16& room, const Id16& message,
                                                uint32_t index);

// BlobSink takes a fetch's plaintext one chunk at a time. write takes the
// whole slice or fails; a failure ends the fetch with storage. The slice is
// wiped by the fetch once write returns: a sink that keeps bytes copies
// them.
class BlobSink {
 public:
  virtual ~BlobSink() = default;
  virtual bool write(ByteView plaintext) = 0;
};

// fetch_blob fetches and opens every chunk of `blob` into `sink` (see the
// file comment) and answers the unlock token it ran under, for a caller
// that deletes a read-once blob itself later (delete_read_once_blob). The
// failures: no account / vault locked (at the snapshot, a lock or unlock
// since, or a stop), the relay's failures, crypto (a chunk that does not
// open), invalid input "attachment" (a chunk of the wrong length), storage
// (the sink refused a write). With delete_after_read the blob is deleted
// once every chunk reached the sink; the delete's outcome does not change
// the result.
EngineResult<uint64_t> fetch_blob(Engine& engine, const AttachmentFetch& blob, BlobSink& sink,
                                  bool delete_after_read, std::stop_token stop = {});

// delete_read_once_blob deletes the blob under its read key while
// `unlock_token` is still current and no stop was requested; true when the
// relay confirmed the delete. Nothing is sent otherwise.
bool delete_read_once_blob(Engine& engine, const AttachmentFetch& blob, uint64_t unlock_token,
                           std::stop_token stop = {});

}  // namespace orv::engine::files
