// Reading blobs back through the real relay client from the test relay on
// 127.0.0.1: blobs uploaded by the real upload, and chunks the relay is
// told to forge in their place.
#include "core/engine/direct/files/fetch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/blob_limits.h"
#include "core/engine/direct/files/upload.h"
#include "core/engine/room_logic/room_test_support.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/files/chunk.h"
#include "core/relay/records_error.h"

namespace orv::engine::files {
namespace {

using engine::testing::RelayWorld;
using test_relay::FaultMode;
using test_relay::RouteId;

// Each byte is the top eight bits of a 32-bit state that is stepped once per byte, so the output
// depends on n and seed alone. With seed 7 the first state is 3429651764 and the first byte 0xCC.
// A shorter pattern is a prefix of a longer one: pattern(99), pattern(100) and pattern(101) differ
// just in length, which the forged-chunk cases rely on.
Bytes pattern(size_t n, uint32_t seed = 7) {
  Bytes out(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on every
    // platform.
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// CollectingSink keeps what it is given; it may be told to refuse a write.
class CollectingSink final : public BlobSink {
 public:
  bool write(ByteView plaintext) override {
    // The count rises before the comparison, so writes are numbered from 1: refuse_write = 2 takes
    // the first chunk and refuses the second. The default 0 matches no write. A refused write is
    // counted but leaves bytes as it was.
    if (refuse_write == ++writes) return false;
    // The bytes must be copied here, because the fetch wipes the slice once write returns.
    bytes.insert(bytes.end(), plaintext.begin(), plaintext.end());
    return true;
  }
  Bytes bytes;
  int writes = 0;
  int refuse_write = 0;
};

// Unlocks a session on construction, since both the upload and the snapshot in fetch_blob need
// one.
struct FetchWorld {
  FetchWorld() { w.unlock(); }

  // upload stores `content` as a blob and answers its fetch reference.
  AttachmentFetch upload(const Bytes& content, BlobKind retention = BlobKind::kKeep) {
    // The counter gives each upload in one world its own file, so a second upload does not
    // overwrite the first.
    const std::string path = w.dir.path() + "/file-" + std::to_string(files_++);
    {
      // The inner block closes the stream, and so flushes it, before the file is opened again for
      // reading.
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    auto opened = fs::PosixFileSystem::instance().open_for_read(path);
    if (!opened) std::abort();
    auto ref = upload_blob(*w.engine, std::move(opened).value(), content.size(), retention, {});
    // gtest's ASSERT macros need a function returning void, so a failed upload is reported and
    // then aborts.
    if (!ref) {
      ADD_FAILURE() << ref.error().display();
      std::abort();
    }
    AttachmentFetch f;
    f.id = ref->id;
    f.read_key = ref->read_key.clone();
    f.file_key = ref->file_key.clone();
    f.blob_size = ref->size;
    return f;
  }

  RelayWorld w;
  int files_ = 0;
};

// seal forges chunk `index` of the blob with the right file key.
Bytes seal(const AttachmentFetch& f, const records::Id16& blob, uint64_t index, bool last, const Bytes& plain) {
  // The blob id, the index and the last flag all go into the seal. Changing one of them while
  // keeping the right file key gives a chunk that the opener refuses for that one reason.
  auto sealed = ::orv::files::seal_blob_chunk(f.file_key.span(), blob, index, last, plain);
  if (!sealed) std::abort();
  return std::move(sealed).value();
}

TEST(FetchBlob, OpensEveryChunkInOrderIntoTheSink) {
  // The sizes sit on the chunk boundaries. At kChunkPlaintextMax + 1 the first chunk opens to the
  // full maximum and the second to the 1 byte left over.
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, kChunkPlaintextMax, kChunkPlaintextMax + 1}) {
    SCOPED_TRACE(size);
    // A new world for each size keeps the request counts below to that one fetch.
    FetchWorld f;
    const Bytes content = pattern(size);
    const AttachmentFetch blob = f.upload(content);
    CollectingSink sink;
    auto r = fetch_blob(*f.w.engine, blob, sink, false);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, f.w.engine->unlock_token());
    EXPECT_EQ(sink.bytes, content);
    EXPECT_EQ(f.w.requests(RouteId::kGetBlobChunk), blob_chunk_count(size));
    EXPECT_EQ(f.w.requests(RouteId::kDeleteBlobByKey), 0u);
  }
}

TEST(FetchBlob, ForgedAndOversizedChunks) {
  FetchWorld f;
  const Bytes content = pattern(100);
  const AttachmentFetch blob = f.upload(content);
  records::Id16 other_blob = blob.id;
  // One flipped bit makes an id that differs from the real blob's as little as possible.
  other_blob[0] ^= 1;
  struct Case {
    const char* why;
    FaultMode fault;
    EngineError want;
  };
  // The first two chunks open correctly and fail at the length check after it, 101 or 99 against
  // the stated 100, hence invalid input. The next four fail in the opener, hence crypto.
  const Case cases[] = {
      {"one byte more than stated", FaultMode::raw_body(seal(blob, blob.id, 0, true, pattern(101))),
       EngineError::invalid_input("attachment")},
      {"one byte less than stated", FaultMode::raw_body(seal(blob, blob.id, 0, true, pattern(99))),
       EngineError::invalid_input("attachment")},
      {"another blob's chunk", FaultMode::raw_body(seal(blob, other_blob, 0, true, content)), EngineError::crypto()},
      {"another index's chunk", FaultMode::raw_body(seal(blob, blob.id, 1, true, content)), EngineError::crypto()},
      {"not flagged last", FaultMode::raw_body(seal(blob, blob.id, 0, false, content)), EngineError::crypto()},
      {"too short to hold a tag", FaultMode::raw_body(Bytes(15, 0)), EngineError::crypto()},
      // Refused unread: the relay states a length over a sealed chunk's.
      {"a reply over a sealed chunk's size", FaultMode::oversize(kSealedChunkMax + 1),
       EngineError::relay(records::RelayErrorCode::kInternal)},
      {"the same, streamed with no stated size", FaultMode::oversize(kSealedChunkMax + 1, false),
       EngineError::relay(records::RelayErrorCode::kInternal)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    f.w.server->set_fault(RouteId::kGetBlobChunk, c.fault);
    CollectingSink sink;
    // The delete is asked for here, so the zero count after the loop shows that a failed fetch
    // returns before its delete step.
    auto r = fetch_blob(*f.w.engine, blob, sink, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_TRUE(sink.bytes.empty()) << "nothing of a refused chunk reaches the sink";
  }
  EXPECT_EQ(f.w.requests(RouteId::kDeleteBlobByKey), 0u) << "no failed read deletes";

  // A sealed chunk of exactly the largest size is read.
  f.w.server->set_fault(RouteId::kGetBlobChunk, FaultMode::raw_body(Bytes(kSealedChunkMax, 0)));
  CollectingSink sink;
  auto r = fetch_blob(*f.w.engine, blob, sink, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::crypto()) << "read whole, then refused by the opener";
}

TEST(FetchBlob, ReadOnceDeletesOnlyAfterTheWholeBlob) {
  FetchWorld f;
  // Two chunks: a full one, then one of 10 bytes.
  const Bytes content = pattern(kChunkPlaintextMax + 10);
  const AttachmentFetch blob = f.upload(content, BlobKind::kDeleteAfterDownload);

  // The sink refuses the second chunk: storage, and no delete.
  CollectingSink refusing;
  // The first chunk has already reached the sink when the second is refused, so a failed fetch can
  // leave partial plaintext behind.
  refusing.refuse_write = 2;
  auto failed = fetch_blob(*f.w.engine, blob, refusing, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), EngineError::storage());
  EXPECT_EQ(f.w.requests(RouteId::kDeleteBlobByKey), 0u);

  // A failed delete does not change the result.
  f.w.server->set_fault(RouteId::kDeleteBlobByKey, FaultMode::with_status(500).for_times(1));
  CollectingSink first;
  ASSERT_TRUE(fetch_blob(*f.w.engine, blob, first, true).has_value());
  EXPECT_EQ(first.bytes, content);
  // The relay counts the request even though it answered 500. The blob is therefore still there
  // for the next fetch, whose delete succeeds and leaves the last one with not found.
  EXPECT_EQ(f.w.requests(RouteId::kDeleteBlobByKey), 1u);

  CollectingSink second;
  ASSERT_TRUE(fetch_blob(*f.w.engine, blob, second, true).has_value());
  EXPECT_EQ(f.w.requests(RouteId::kDeleteBlobByKey), 2u);
  CollectingSink gone;
  auto r = fetch_blob(*f.w.engine, blob, gone, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::relay(records::RelayErrorCode::kNotFound));
}

// A kept file, as a channel's attachment is, survives a reader who holds
// its read key and deletes it after reading, as every member of the
// channel could: the relay was told at upload to keep it.
TEST(FetchBlob, AReaderCannotDeleteAKeptBlob) {
  FetchWorld f;
  const Bytes content = pattern(100);
  const AttachmentFetch blob = f.upload(content, BlobKind::kKeep);
  CollectingSink first;
  ASSERT_TRUE(fetch_blob(*f.w.engine, blob, first, true).has_value());
  EXPECT_EQ(f.w.requests(RouteId::kDeleteBlobByKey), 1u) << "the delete was not even tried";
  // Asked of the relay client directly, because fetch_blob ignores the outcome of its own delete
  // and would hide the refusal.
  auto refused = f.w.engine->relay().delete_blob_by_key({}, blob.id, blob.read_key.span());
  ASSERT_FALSE(refused.has_value());
  CollectingSink again;
  ASSERT_TRUE(fetch_blob(*f.w.engine, blob, again, false).has_value());
  EXPECT_EQ(again.bytes, content);
}

TEST(FetchBlob, LockedSessionsAndStops) {
  FetchWorld f;
  const AttachmentFetch blob = f.upload(pattern(10), BlobKind::kDeleteAfterDownload);
  const uint64_t token = f.w.engine->unlock_token();

  // A stop before the first chunk: locked, nothing fetched.
  std::stop_source stop;
  stop.request_stop();
  CollectingSink sink;
  // The session is still unlocked, so the snapshot passes and the stop is what ends the fetch, at
  // the top of the first chunk's turn.
  auto stopped = fetch_blob(*f.w.engine, blob, sink, true, stop.get_token());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), EngineError::locked());
  EXPECT_EQ(f.w.requests(RouteId::kGetBlobChunk), 0u);
  EXPECT_FALSE(delete_read_once_blob(*f.w.engine, blob, token, stop.get_token()));

  // A delete for a session that has ended sends nothing.
  f.w.engine->raise_unlock_generation();
  // The token was read before the generation was raised, so it no longer matches.
  EXPECT_FALSE(delete_read_once_blob(*f.w.engine, blob, token));
  EXPECT_EQ(f.w.requests(RouteId::kDeleteBlobByKey), 0u);
  // The same call with the current token succeeds, which shows that the blob was still there and
  // that the stop and the stale token caused the two refusals.
  EXPECT_TRUE(delete_read_once_blob(*f.w.engine, blob, f.w.engine->unlock_token()));

  // No session at all.
  {
    // The guard ends with this block, because fetch_blob takes the session lock itself.
    SessionGuard guard = f.w.engine->lock_session();
    f.w.engine->drop_unlocked_session(guard);
  }
  auto locked = fetch_blob(*f.w.engine, blob, sink, false);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), EngineError::locked());
}

TEST(FindAttachment, TheFirstMessageWithTheIdAndAnIndexInRange) {
  RelayWorld w;
  UnlockedSession* s = w.unlock();
  using namespace rooms::testing;
  rooms::body::MessageContent content;
  content.text = "two files";
  // Both attachments share one blob id, so the name is what tells which index was answered.
  for (const char* name : {"a.png", "b.txt"}) {
    rooms::body::Attachment a;
    a.name = name;
    a.size = 3;
    a.media_type = "image/png";
    a.blob.id = id16(0x42);
    a.blob.size = 3;
    content.attachments.push_back(std::move(a));
  }
  const records::RoomOp with_files = op(stamp(10, 0, 1), 0xA1, records::room_op::Message{
                                                                     rooms::encode_message_body(content), {}, {}});
  const records::RoomOp deleted = message(stamp(11, 0, 1), 0xA1, "gone");
  const records::Id16 files_id = rooms::message_id(with_files.stamp);
  // A message's id is derived from its stamp, which lets the delete below name its target.
  const records::Id16 deleted_id = rooms::message_id(deleted.stamp);
  storage::Store& store = *s->identity().store;
  ASSERT_TRUE(store.append_op(with_files).has_value());
  ASSERT_TRUE(store.append_op(deleted).has_value());
  // The deleted message is still found by its id, but without content, and find_attachment refuses
  // it for that.
  ASSERT_TRUE(store.append_op(del(stamp(12, 0, 1), 0xA1, deleted_id)).has_value());

  auto second = find_attachment(*w.engine, kRoom, files_id, 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->name, "b.txt");
  ASSERT_NE(second->fetch, nullptr);
  EXPECT_EQ(second->fetch->id, id16(0x42));

  struct Case {
    const char* why;
    records::Id16 room;
    records::Id16 message;
    uint32_t index;
  };
  // Each case breaks one condition: index 2 is past the last of two attachments, and files_id
  // exists in kRoom but not in the other room. All give the same error, so a caller cannot tell
  // them apart.
  const Case cases[] = {
      {"index = count", kRoom, files_id, 2},
      {"no such message", kRoom, id16(0x01), 0},
      {"another room", id16(0x71), files_id, 0},
      {"a deleted message", kRoom, deleted_id, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = find_attachment(*w.engine, c.room, c.message, c.index);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EngineError::invalid_input("attachment"));
  }
}

}  // namespace
}  // namespace orv::engine::files
