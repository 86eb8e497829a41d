#include "core/engine/direct/files/upload.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/base/blob_limits.h"
#include "core/crypto/random.h"
#include "core/files/chunk.h"
#include "core/records/names.h"

namespace orv::engine::files {
namespace {

// SessionCopy is what the upload keeps of the unlocked session: enough to
// authenticate this device again. The keys wipe themselves when it goes.
struct SessionCopy {
  identity::IdentityKeys keys;
  Id16 device{};
  uint64_t unlock_token = 0;
};

// CountingReader is the upload's file with the count of bytes read so far.
struct CountingReader {
  std::unique_ptr<fs::ReadFile> file;
  uint64_t count = 0;
  uint64_t total = 0;
  const UploadProgress* progress = nullptr;

  void report() {
    if (*progress) (*progress)(count);
  }
  // report_at_boundary reports at the start of every chunk and at the end.
  void report_at_boundary() {
    if (count % kChunkPlaintextMax == 0 || count >= total) report();
  }
};

enum class ReadFault { kEarlyEnd, kIo };

// read_exact_counting fills `out` from the file, reporting before a read
// that starts a chunk. An empty buffer reads and reports nothing.
Result<void, ReadFault> read_exact_counting(CountingReader& r, std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    r.report_at_boundary();
    auto n = r.file->read(out.subspan(filled));
    if (!n) return Err(ReadFault::kIo);
    if (*n == 0) return Err(ReadFault::kEarlyEnd);
    filled += *n;
    r.count += *n;
  }
  return Ok();
}

class Upload {
 public:
  Upload(Engine& engine, SessionCopy session, std::stop_token stop)
      : engine_(engine), session_(std::move(session)), stop_(std::move(stop)) {}

  // call runs one relay call (taking a relay::KeyRef token) under the token
  // rule of the file comment.
  template <typename F>
  auto call(F&& request) -> EngineResult<typename std::invoke_result_t<F&, relay::KeyRef>::value_type> {
    using T = typename std::invoke_result_t<F&, relay::KeyRef>::value_type;
    for (int attempt = 0;; ++attempt) {
      if (stop_.stop_requested()) return Err(EngineError::locked());
      auto token = engine_.session_cache().session_token_if_current(
          stop_, engine_.unlock_generation(), session_.unlock_token, session_.keys, session_.device, attempt > 0);
      if (!token) return Err(engine_error_from_relay(token.error()));
      if (!token->has_value()) return Err(EngineError::locked());
      auto r = [&] {
        SessionToken held = std::move(**token);
        return request(relay::KeyRef(held.span()));
      }();
      if (r) {
        if constexpr (std::is_void_v<T>) {
          return Ok();
        } else {
          return std::move(r).value();
        }
      }
      // An aborted transfer says locked whatever the cut-off call reported.
      if (stop_.stop_requested()) return Err(EngineError::locked());
      if (attempt == 0 && is_unauthorized(r.error())) continue;
      return Err(engine_error_from_relay(r.error()));
    }
  }

  bool stopped() const { return stop_.stop_requested(); }
  const std::stop_token& stop() const { return stop_; }
  Engine& engine() { return engine_; }
  uint64_t unlock_token() const { return session_.unlock_token; }

 private:
  Engine& engine_;
  SessionCopy session_;
  std::stop_token stop_;
};

// read_and_seal_chunk reads chunk `index` (`length` bytes) into `frame`
// and seals it there; the sealed chunk is the frame's first
// length + kBlobChunkOverheadBytes bytes, which it returns. The frame holds at
// least that much; it is the one buffer of the whole upload, wiped when the
// upload ends.
EngineResult<ByteView> read_and_seal_chunk(CountingReader& reader, const SecretArray<32>& file_key,
                                           const ::orv::files::BlobId& blob, uint64_t index, uint64_t chunks,
                                           size_t length, SecretBuffer& frame) {
  const std::span<uint8_t> chunk = frame.span().first(length + kBlobChunkOverheadBytes);
  if (auto read = read_exact_counting(reader, chunk.first(length)); !read) {
    if (read.error() == ReadFault::kEarlyEnd) return Err(EngineError::invalid_input("file size"));
    return Err(EngineError::storage());
  }
  if (!::orv::files::seal_blob_chunk_in_place(file_key.span(), blob, index, index + 1 == chunks, chunk)) {
    return Err(EngineError::crypto());
  }
  return ByteView(chunk);
}

// check_upload_end reports the final count and tells whether the file ended
// exactly where it was announced to; it closes the file.
EngineResult<bool> check_upload_end(CountingReader& reader) {
  reader.report_at_boundary();
  uint8_t one = 0;
  auto n = reader.file->read(std::span<uint8_t>(&one, 1));
  reader.file.reset();
  if (!n) return Err(EngineError::storage());
  return *n == 0;
}

EngineResult<void> send_blob_chunks(Upload& up, CountingReader reader, const SecretArray<32>& file_key,
                                    const Id16& blob, uint64_t size) {
  const uint64_t chunks = blob_chunk_count(size);
  uint64_t remaining = size;
  // One buffer for every chunk, read and sealed in place: a fresh one per
  // chunk would cost an allocation, its zeroing and page faults each time.
  SecretBuffer frame(static_cast<size_t>(std::min(size, kChunkPlaintextMax)) + kBlobChunkOverheadBytes);
  for (uint64_t i = 0; i < chunks; ++i) {
    if (up.stopped()) return Err(EngineError::locked());
    ORV_TRY(up.engine().check_unlock_token(up.unlock_token()));
    const uint64_t length = std::min(remaining, kChunkPlaintextMax);
    remaining -= length;
    // Chunk i + 1 is read only after the relay took chunk i: one sealed
    // chunk in memory at a time.
    const ByteView sealed =
        ORV_TRY(read_and_seal_chunk(reader, file_key, blob, i, chunks, static_cast<size_t>(length), frame));
    ORV_TRY(up.call([&](relay::KeyRef token) {
      return up.engine().relay().put_blob_chunk(up.stop(), token, blob, i, sealed);
    }));
  }
  if (up.stopped()) return Err(EngineError::locked());
  const bool ended = ORV_TRY(check_upload_end(reader));
  if (!ended) return Err(EngineError::invalid_input("file size"));
  return up.call([&](relay::KeyRef token) { return up.engine().relay().post_blob_finish(up.stop(), token, blob); });
}

}  // namespace

EngineResult<BlobRef> upload_blob(Engine& engine, std::unique_ptr<fs::ReadFile> source, uint64_t size,
                                  BlobKind retention, const UploadProgress& progress, std::stop_token stop) {
  // 1. Snapshot: the only use of the session lock.
  std::optional<SessionCopy> copy;
  {
    SessionGuard guard = engine.lock_session();
    UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
    copy.emplace(SessionCopy{session->identity().keys.clone(), session->identity().device_id, engine.unlock_token()});
  }
  // 2. Cap: refused as the relay would, before anything is sent.
  if (size > kUploadMaxBytes) return Err(EngineError::relay(records::RelayErrorCode::kPayloadTooLarge));
  Upload up(engine, std::move(*copy), std::move(stop));
  copy.reset();

  // 3. Rewind.
  CountingReader reader{std::move(source), 0, size, &progress};
  if (!reader.file->seek(0)) return Err(EngineError::storage());

  // 4. Keys.
  auto file_key = crypto::random_secret<32>();
  if (!file_key) return Err(EngineError::crypto());
  auto read_key = crypto::random_secret<32>();
  if (!read_key) return Err(EngineError::crypto());
  const records::Key32 read_token = records::derive_bearer_token(read_key->span());

  // 5. Create.
  // The relay learns the retention, so that only a blob meant to go once
  // read can be deleted by a reader's key.
  relay::BlobCreate create{blob_sealed_size(size), read_token,
                           retention == BlobKind::kDeleteAfterDownload ? relay::BlobRetention::kDeleteAfterRead
                                                                        : relay::BlobRetention::kKeep};
  const relay::BlobCreated created = ORV_TRY(up.call([&](relay::KeyRef token) {
    return engine.relay().post_blob(up.stop(), token, create);
  }));
  const Id16 blob = created.blob_id;

  // 6. Chunks, end check, finish; 7. the best-effort delete after a
  // failure. A stopped upload sends nothing more.
  auto sent = send_blob_chunks(up, std::move(reader), *file_key, blob, size);
  if (!sent) {
    if (!up.stopped()) {
      (void)up.call([&](relay::KeyRef token) { return engine.relay().delete_blob(up.stop(), token, blob); });
    }
    if (up.stopped()) return Err(EngineError::locked());
    return Err(sent.error());
  }
  BlobRef ref;
  ref.id = blob;
  ref.read_key = std::move(read_key).value();
  ref.file_key = std::move(file_key).value();
  ref.size = size;
  ref.kind = retention;
  return ref;
}

}  // namespace orv::engine::files
