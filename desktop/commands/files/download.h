// The page commands that read attachments back: download_file saves one to
// a file the user chose in a save dialog; attachment_preview answers a
// picture's bytes to show inline.
//
// download_file, in order, the first failure ending it: the ids (invalid_input
// "room", "message"); the path, absolute and granted for writing by a dialog
// of this session (the grant is used up), with a file name (invalid_input
// "path"); the temporary sibling's name (crypto when the random source
// fails); the engine; the attachment (find_attachment's errors); the first
// progress event {0, size}; the temporary file, created new, mode 0600,
// without following a link (io with the system's text); the fetch into it
// as a registered transfer on this thread, so that cancel_engine_work stops
// it (then: locked); the file synced and closed (storage); the rename onto
// the target (io); the folder synced; the read-once blob deleted; the final
// event {size, size}. Every failure after the temporary file exists removes
// it, so the target is either left as it was or replaced by the whole file.
// A read-once blob is deleted only once the whole file is durably in place,
// and only while the session that fetched it is still unlocked: a failed
// download keeps the only copy on the relay.
//
// attachment_preview, in order: the ids; the engine; the attachment; a
// previewable picture (PNG, JPEG, GIF or WebP) of at most kMaxPreviewBytes
// (invalid_input "attachment", before any relay traffic); the fetch into a
// buffer that never grows past kMaxPreviewBytes, as a registered transfer;
// the bytes as padded standard Base64. A read-once blob is deleted once the
// whole picture was read, and a failed delete does not fail the preview.
//
// Thread contract: any thread; each blocks for its whole transfer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/engine/direct/files/fetch.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop::files {

// kMaxPreviewBytes: the largest picture shown inline (8 MiB).
inline constexpr uint64_t kMaxPreviewBytes = 8'388'608;

Result<void, AppError> download_file(const SharedState& state, std::string_view room, std::string_view message,
                                     uint32_t attachment_index, std::string_view path, std::string_view transfer_id);

Result<std::string, AppError> attachment_preview(const SharedState& state, std::string_view room,
                                                 std::string_view message, uint32_t attachment_index);

// PreviewBuffer collects a preview's plaintext up to kMaxPreviewBytes: a
// write that would pass it sets over_cap and fails, appending nothing. Its
// storage is reserved once and wiped when the buffer goes.
class PreviewBuffer final : public engine::files::BlobSink {
 public:
  explicit PreviewBuffer(uint64_t expected);
  ~PreviewBuffer() override;
  PreviewBuffer(const PreviewBuffer&) = delete;
  PreviewBuffer& operator=(const PreviewBuffer&) = delete;
  bool write(ByteView plaintext) override;
  bool over_cap() const { return over_cap_; }
  ByteView bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  bool over_cap_ = false;
};

}  // namespace orv::desktop::files
