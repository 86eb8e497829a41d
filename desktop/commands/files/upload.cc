#include "desktop/commands/files/upload.h"

#include <memory>
#include <stop_token>
#include <utility>

#include "core/engine/direct/files/upload.h"
#include "desktop/commands/events/transfer_progress.h"
#include "desktop/commands/files/paths.h"

namespace orv::desktop::files {

Result<dto::UploadDto, AppError> upload_file(const SharedState& state, std::string_view path_text,
                                             std::string_view transfer_id) {
  AppError invalid_path = app_error_from_engine(records::EngineError::invalid_input("path"));
  // 1. An absolute path that a dialog of this session answered for opening.
  std::string path = ORV_TRY(absolute_path_arg(path_text));
  if (!take_dialog_grant(*state, PathGrant::kRead, path)) return Err(std::move(invalid_path));
  // 2. Its name.
  std::string name = ORV_TRY(file_name_arg(path));
  // 3. The engine.
  EngineHandle engine = ORV_TRY(current_engine(*state));
  // 4, 5. The file, opened without following a link, and checked and
  // measured through that handle, so that what is read is what was
  // checked.
  auto opened = state->file_system().open_for_read(path);
  if (!opened) {
    if (opened.error().not_regular_file()) return Err(std::move(invalid_path));
    return Err(app_error_from_io(opened.error()));
  }
  std::unique_ptr<fs::ReadFile> file = std::move(opened).value();
  auto measured = file->size();
  if (!measured) return Err(app_error_from_io(measured.error()));
  const uint64_t size = *measured;
  // 6, 7.
  const uint64_t generation = upload_generation(*state);
  auto progress = std::make_shared<TransferProgressReporter>(state, std::string(transfer_id), size);
  // 8. The upload, registered as a transfer while it runs.
  // Whether the transfer was aborted is read while it is registered:
  // letting go of the registration stops it too, so reading it afterwards
  // would call every failed upload locked.
  std::stop_source abort;
  bool aborted = false;
  auto uploaded = [&] {
    TransferGuard guard = track_transfer(state, abort);
    auto r = engine::files::upload_blob(
        *engine, std::move(file), size, engine::files::BlobKind::kKeep,
        [&progress](uint64_t done) { progress->report_transfer_progress(done); }, abort.get_token());
    aborted = abort.stop_requested();
    return r;
  }();
  if (!uploaded) {
    if (aborted) return Err(app_error_from_engine(records::EngineError::locked()));
    // The relay could not be reached: the user's choice of the file stands,
    // so the same file can be tried again once it answers.
    if (uploaded.error() == records::EngineError::relay_unreachable()) {
      grant_dialog_paths(*state, PathGrant::kRead, {path});
    }
    return Err(app_error_from_engine(uploaded.error()));
  }
  // 9. The final count, unless the task's own report already reached it.
  progress->report_transfer_progress(size);
  // 10, 11.
  const std::string media_type(mime_for_extension(name));
  Attachment attachment;
  attachment.blob = std::move(uploaded).value();
  attachment.name = name;
  attachment.size = size;
  attachment.media_type = media_type;
  std::string id = ORV_TRY(new_upload_id(*state, generation, std::move(attachment)));
  // 12.
  return dto::UploadDto{std::move(id), std::move(name), size, media_type};
}

}  // namespace orv::desktop::files
