// upload_file: the page command that uploads a file the user chose in an
// open dialog and keeps the finished upload until a message attaches it.
//
// In order, the first failure ending it: the path must be absolute and
// granted for reading by a dialog of this session (the grant is used up),
// and have a file name (all invalid_input "path"); an engine must be
// configured; the file is opened without following a link or waiting on a
// FIFO (a link or anything but a regular file: invalid_input "path"; other
// failures: io with the system's text) and measured through the open
// handle; the upload runs as a registered transfer on this thread, so that
// cancel_engine_work stops it (then: locked, whatever the cut-off call
// said; an upload the relay could not be reached for gives the path's grant
// back, so that the same file can be tried again); the final progress is
// reported; and the attachment is registered
// under a fresh upload id, unless the book was cleared since the upload
// began (invalid_input "upload").
//
// Thread contract: any thread; blocks for the whole upload.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"
#include "desktop/dto/content.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop::files {

Result<dto::UploadDto, AppError> upload_file(const SharedState& state, std::string_view path,
                                             std::string_view transfer_id);

}  // namespace orv::desktop::files
