#include "desktop/commands/files/download.h"

#include <algorithm>
#include <memory>
#include <stop_token>
#include <utility>

#include "core/base/secret.h"
#include "core/records/base64.h"
#include "core/records/names.h"
#include "desktop/commands/events/transfer_progress.h"
#include "desktop/commands/files/paths.h"
#include "desktop/dto/content.h"

namespace orv::desktop::files {
namespace {

using engine::AttachmentFetch;

AppError invalid(std::string_view name) { return app_error_from_engine(records::EngineError::invalid_input(name)); }

// parse_id reads a page id of 32 hex digits, either case; anything else is
// invalid_input naming the argument.
Result<records::Id16, AppError> parse_id(std::string_view text, std::string_view name) {
  auto id = records::parse_hex16(text);
  if (!id) return Err(invalid(name));
  return *id;
}

// CountingWriter is the download's temporary file: every write goes out
// whole, adds to the count and reports it.
class CountingWriter final : public engine::files::BlobSink {
 public:
  CountingWriter(std::unique_ptr<fs::File> file, std::shared_ptr<TransferProgressReporter> progress)
      : file_(std::move(file)), progress_(std::move(progress)) {}

  bool write(ByteView plaintext) override {
    if (plaintext.empty()) return true;
    if (!file_->write_all(plaintext)) return false;
    count_ += plaintext.size();
    progress_->report_transfer_progress(count_);
    return true;
  }
  // finish makes the written bytes durable and closes the file.
  bool finish() { return file_->sync().has_value() && file_->close().has_value(); }

 private:
  std::unique_ptr<fs::File> file_;
  std::shared_ptr<TransferProgressReporter> progress_;
  uint64_t count_ = 0;
};

// Found is the attachment a command reads, with its fetch reference.
struct Found {
  EngineHandle engine;
  engine::MessageAttachment attachment;
};

Result<Found, AppError> find(const SharedState& state, std::string_view room, std::string_view message,
                             uint32_t index) {
  const records::Id16 room_id = ORV_TRY(parse_id(room, "room"));
  const records::Id16 message_id = ORV_TRY(parse_id(message, "message"));
  EngineHandle engine = ORV_TRY(current_engine(*state));
  auto found = engine::files::find_attachment(*engine, room_id, message_id, index);
  if (!found) return Err(app_error_from_engine(found.error()));
  return Found{std::move(engine), std::move(found).value()};
}

}  // namespace

Result<void, AppError> download_file(const SharedState& state, std::string_view room, std::string_view message,
                                     uint32_t attachment_index, std::string_view path, std::string_view transfer_id) {
  // 1, 2. The ids.
  const records::Id16 room_id = ORV_TRY(parse_id(room, "room"));
  const records::Id16 message_id = ORV_TRY(parse_id(message, "message"));
  // 3. A target a save dialog of this session answered.
  const std::string target = ORV_TRY(absolute_path_arg(path));
  if (!take_dialog_grant(*state, PathGrant::kWrite, target)) return Err(invalid("path"));
  // 4. The temporary sibling.
  const std::string temp = ORV_TRY(temp_download_path(target));
  // 5, 6. The engine and the attachment.
  EngineHandle engine = ORV_TRY(current_engine(*state));
  auto found = engine::files::find_attachment(*engine, room_id, message_id, attachment_index);
  if (!found) return Err(app_error_from_engine(found.error()));
  // Only the blob is used from here on.
  const std::shared_ptr<const AttachmentFetch> blob = std::move(found->fetch);
  const uint64_t size = blob->blob_size;
  // 7. The first event, before anything is created.
  auto progress = std::make_shared<TransferProgressReporter>(state, std::string(transfer_id), size);
  progress->report_transfer_progress(0);
  // 8. The temporary file: new, 0600, never through a link.
  fs::FileSystem& disk = state->file_system();
  auto created = disk.open_for_write(temp, fs::OpenMode::kCreateNew);
  if (!created) return Err(app_error_from_io(created.error()));
  // 9. The fetch into it, registered as a transfer while it runs; the file
  // is synced and closed before the rename so that a power loss cannot
  // leave a short file at the target.
  std::stop_source abort;
  // Whether the transfer was aborted is read while it is registered:
  // letting go of the registration stops it too.
  auto fetched = [&]() -> Result<uint64_t, AppError> {
    TransferGuard guard = track_transfer(state, abort);
    CountingWriter writer(std::move(created).value(), progress);
    auto r = engine::files::fetch_blob(*engine, *blob, writer, false, abort.get_token());
    if (abort.stop_requested()) return Err(app_error_from_engine(records::EngineError::locked()));
    if (!r) return Err(app_error_from_engine(r.error()));
    if (!writer.finish()) return Err(app_error_from_engine(records::EngineError::storage()));
    return *r;
  }();
  // 10. Any failure removes the temporary file; the target is untouched.
  if (!fetched) {
    (void)disk.remove(temp);
    return Err(fetched.error());
  }
  // 11. The rename, then the folder synced so that the rename lasts.
  if (auto renamed = disk.rename(temp, target); !renamed) {
    (void)disk.remove(temp);
    return Err(app_error_from_io(renamed.error()));
  }
  const bool durable = disk.sync_dir(fs::parent_dir(target)).has_value();
  // The read-once blob goes only once the file is durably in place; when
  // the folder could not be synced it stays, and costs nothing but space.
  if (durable && blob->delete_after_download) {
    (void)engine::files::delete_read_once_blob(*engine, *blob, *fetched, state->commands_stop.get_token());
  }
  // 12. The final event, unless the writes already reached it.
  progress->report_transfer_progress(size);
  return Ok();
}

Result<std::string, AppError> attachment_preview(const SharedState& state, std::string_view room,
                                                 std::string_view message, uint32_t attachment_index) {
  Found found = ORV_TRY(find(state, room, message, attachment_index));
  // A picture the web view may show, small enough, before any traffic. The
  // stated size and the blob's size must both fit: the fetch reads the
  // blob's.
  const dto::AttachmentDto described = dto::attachment_dto_from_engine(attachment_index, found.attachment);
  const std::shared_ptr<const AttachmentFetch> blob = found.attachment.fetch;
  if (!described.previewable || described.size > kMaxPreviewBytes || blob->blob_size > kMaxPreviewBytes) {
    return Err(invalid("attachment"));
  }
  PreviewBuffer buffer(blob->blob_size);
  std::stop_source abort;
  // Whether the transfer was aborted is read while it is registered:
  // letting go of the registration stops it too.
  bool aborted = false;
  auto fetched = [&] {
    TransferGuard guard = track_transfer(state, abort);
    auto r = engine::files::fetch_blob(*found.engine, *blob, buffer, blob->delete_after_download, abort.get_token());
    aborted = abort.stop_requested();
    return r;
  }();
  if (buffer.over_cap()) return Err(invalid("attachment"));
  if (aborted) return Err(app_error_from_engine(records::EngineError::locked()));
  if (!fetched) return Err(app_error_from_engine(fetched.error()));
  return records::base64_encode(buffer.bytes());
}

PreviewBuffer::PreviewBuffer(uint64_t expected) {
  bytes_.reserve(static_cast<size_t>(std::min(expected, kMaxPreviewBytes)));
}

// wipe_all overwrites the whole allocation, spare capacity included.
static void wipe_all(Bytes& bytes) {
  bytes.resize(bytes.capacity());
  secure_wipe(bytes.data(), bytes.size());
}

PreviewBuffer::~PreviewBuffer() { wipe_all(bytes_); }

bool PreviewBuffer::write(ByteView plaintext) {
  if (plaintext.empty()) return true;
  if (plaintext.size() > kMaxPreviewBytes - bytes_.size()) {
    over_cap_ = true;
    return false;
  }
  // Growing past the reservation would leave an unwiped copy behind.
  if (bytes_.size() + plaintext.size() > bytes_.capacity()) {
    Bytes grown;
    grown.reserve(static_cast<size_t>(kMaxPreviewBytes));
    grown.assign(bytes_.begin(), bytes_.end());
    wipe_all(bytes_);
    bytes_.swap(grown);
  }
  bytes_.insert(bytes_.end(), plaintext.begin(), plaintext.end());
  return true;
}

}  // namespace orv::desktop::files
