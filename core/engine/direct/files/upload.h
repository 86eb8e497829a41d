// Uploading a file as an encrypted blob: the file is read and sealed one
// chunk at a time and each sealed chunk goes to the relay before the next is
// read, so at most one plaintext chunk and one sealed chunk are in memory.
//
// upload_blob's phases, each waiting on one thing at a time:
//   1 snapshot  the session lock, held only to copy the identity keys, the
//               device id and the unlock token out of the unlocked session
//   2 cap       over kUploadMaxBytes: relay refused PayloadTooLarge, nothing
//               sent
//   3 rewind    the file back to offset 0
//   4 keys      a fresh file key and read key; the relay learns only the
//               read key's bearer token
//   5 create    the blob, announcing its whole sealed size
//   6 chunks    per chunk: the unlock token checked, the chunk read and
//               sealed, then PUT; then the end check (the file must end
//               exactly at `size`) and the finish
//   7 delete    after a failure in phase 6, a best-effort delete of the blob
//               whose outcome is ignored
// Every relay call gets its session token through the token slot only while
// the unlock token taken in phase 1 is still current (none: vault locked),
// wipes the token when it returns, and is repeated once with a freshly
// authenticated token when the relay refuses it as Unauthorized.
//
// A stop request (the transfer aborted) ends the upload at its next chunk
// or relay call with vault locked and sends nothing more: a created blob is
// neither finished nor deleted.
//
// Thread contract: upload_blob runs on the caller's thread, its blocking
// reads included, one step at a time; `progress` is called on that thread.
// The engine may be used by others meanwhile: nothing here holds the
// session lock past phase 1.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/engine/hub/engine.h"
#include "core/engine/room_logic/body.h"
#include "core/fs/fs.h"

namespace orv::engine::files {

using rooms::body::BlobKind;
using rooms::body::BlobRef;

// UploadProgress hears the count of plaintext bytes read so far: at the
// start of every chunk (0, one full chunk, ...) and once the whole file is
// read.
using UploadProgress = std::function<void(uint64_t done)>;

// upload_blob uploads `size` bytes of `source` (an open regular file, which
// it consumes and closes) and returns where the blob lies and its keys. The
// failures: no account / vault locked (snapshot, a lock since, or a stop),
// relay refused PayloadTooLarge (over the cap), storage (a read or seek
// error), crypto (the random source), invalid input "file size" (the file
// ended before `size` or goes on after it), and the relay's failures.
EngineResult<BlobRef> upload_blob(Engine& engine, std::unique_ptr<fs::ReadFile> source, uint64_t size,
                                  BlobKind retention, const UploadProgress& progress, std::stop_token stop = {});

}  // namespace orv::engine::files
