#include "core/engine/direct/files/fetch.h"

#include <algorithm>
#include <utility>

#include "core/base/blob_limits.h"
#include "core/files/chunk.h"
#include "core/engine/state/rooms/rooms.h"

namespace orv::engine::files {
namespace {

EngineError invalid_attachment() { return EngineError::invalid_input("attachment"); }

// expected_chunk_length is the plaintext chunk i of n must open to.
uint64_t expected_chunk_length(uint64_t size, uint64_t index, uint64_t chunks) {
  if (index + 1 < chunks) return kChunkPlaintextMax;
  return size - index * kChunkPlaintextMax;
}

}  // namespace

EngineResult<MessageAttachment> find_attachment(Engine& engine, const Id16& room, const Id16& message,
                                                uint32_t index) {
  std::vector<RoomMessage> list = ORV_TRY(load_room_messages(engine, room));
  auto found = std::find_if(list.begin(), list.end(), [&](const RoomMessage& m) { return m.id == message; });
  if (found == list.end() || !found->content) return Err(invalid_attachment());
  std::vector<MessageAttachment>& attachments = found->content->attachments;
  if (index >= attachments.size() || attachments[index].fetch == nullptr) return Err(invalid_attachment());
  return std::move(attachments[index]);
}

EngineResult<uint64_t> fetch_blob(Engine& engine, const AttachmentFetch& blob, BlobSink& sink,
                                  bool delete_after_read, std::stop_token stop) {
  // 1. Snapshot: a session must be unlocked; its token guards every step.
  uint64_t token = 0;
  {
    SessionGuard guard = engine.lock_session();
    ORV_TRY(engine.unlocked_session(guard));
    token = engine.unlock_token();
  }
  // The fetch's own copies of the keys, wiped when it returns.
  const SecretArray<32> read_key = blob.read_key.clone();
  const SecretArray<32> file_key = blob.file_key.clone();
  const uint64_t chunks = blob_chunk_count(blob.blob_size);

  // 2. Chunks, strictly one after another.
  for (uint64_t i = 0; i < chunks; ++i) {
    if (stop.stop_requested()) return Err(EngineError::locked());
    ORV_TRY(engine.check_unlock_token(token));
    auto sealed = engine.relay().get_blob_chunk(stop, blob.id, read_key.span(), i);
    if (stop.stop_requested()) return Err(EngineError::locked());
    if (!sealed) return Err(engine_error_from_relay(sealed.error()));
    ORV_TRY(engine.check_unlock_token(token));
    auto plain = ::orv::files::open_blob_chunk(file_key.span(), blob.id, i, i + 1 == chunks, *sealed);
    if (!plain) return Err(EngineError::crypto());
    // The opened plaintext lives in wiped storage and goes when this
    // iteration ends, written or not.
    if (plain->size() != expected_chunk_length(blob.blob_size, i, chunks)) return Err(invalid_attachment());
    if (!sink.write(plain->span())) return Err(EngineError::storage());
  }

  // 3. The read-once delete, only after the whole blob reached the sink.
  if (delete_after_read) (void)delete_read_once_blob(engine, blob, token, stop);
  return token;
}

bool delete_read_once_blob(Engine& engine, const AttachmentFetch& blob, uint64_t unlock_token, std::stop_token stop) {
  if (stop.stop_requested() || !engine.check_unlock_token(unlock_token)) return false;
  const SecretArray<32> read_key = blob.read_key.clone();
  return engine.relay().delete_blob_by_key(stop, blob.id, read_key.span()).has_value();
}

}  // namespace orv::engine::files
