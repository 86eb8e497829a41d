// Uploads through the real relay client to the test relay on 127.0.0.1,
// with the file read through the fault-injecting file system.
#include "core/engine/direct/files/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "core/base/blob_limits.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/files/chunk.h"
#include "core/fs/fault_injection.h"
#include "core/relay/records_error.h"
#include "core/relay/records_groups.h"

namespace orv::engine::files {
namespace {

using engine::testing::RelayWorld;
using test_relay::FaultMode;
using test_relay::RouteId;

// The fixed seed gives the same bytes on every run. The product wraps at 32 bits, and the top byte
// is taken because the low bits of such a sequence repeat after short periods.
Bytes pattern(size_t n) {
  Bytes out(n);
  uint32_t x = 0x12345678;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// UploadWorld is one unlocked engine with its own test relay, file faults and progress log. A test
// that builds a fresh one per case carries no request counts or armed faults from one case to the
// next.
struct UploadWorld {
  UploadWorld() { w.unlock(); }

  // file writes `bytes` (or, with sparse, a hole of that length) and opens
  // it through the fault double.
  std::unique_ptr<fs::ReadFile> file(const Bytes& bytes, uint64_t sparse = 0) {
    const std::string path = w.dir.path() + "/upload-" + std::to_string(files_++);
    {
      // The inner scope closes the stream, which flushes the bytes before the file is resized or
      // opened for reading.
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Growing the file by truncate makes it read as zeros without writing them, so a file at the
    // upload cap costs no real data. A sparse length of 0 leaves the written bytes alone.
    if (sparse != 0 && ::truncate(path.c_str(), static_cast<off_t>(sparse)) != 0) std::abort();
    auto opened = faults.open_for_read(path);
    if (!opened) std::abort();
    return std::move(opened).value();
  }

  // Progress is appended on the thread that runs the upload and is not cleared between uploads, so
  // a second upload in the same world adds to the first one's log.
  EngineResult<BlobRef> upload(std::unique_ptr<fs::ReadFile> f, uint64_t size, std::stop_token stop = {}) {
    return upload_blob(*w.engine, std::move(f), size, BlobKind::kKeep,
                       [this](uint64_t done) { progress.push_back(done); }, stop);
  }

  std::vector<test_relay::RecordedRequest> blob_requests(RouteId route) {
    std::vector<test_relay::RecordedRequest> out;
    for (auto& r : w.server->recorded_requests()) {
      if (r.route == route) out.push_back(std::move(r));
    }
    return out;
  }

  RelayWorld w;
  fs::FaultInjectingFileSystem faults{fs::PosixFileSystem::instance()};
  std::vector<uint64_t> progress;
  int files_ = 0;
};

Bytes refusal(records::RelayErrorCode code) { return relay::encode_refusal(code, "refused by the test"); }

TEST(UploadBlob, SealsChunksTheRelayHandsBack) {
  struct Case {
    uint64_t size;
    uint64_t puts;
    uint64_t announced;
    std::vector<uint64_t> progress;
  };
  // Sealing adds 17 bytes per chunk, and a full chunk holds 4,194,287 plaintext bytes. One byte
  // more makes two chunks: 4,194,304 + 18 = 4,194,322. An empty file still sends one chunk of 17
  // bytes, and its single progress report of 0 comes from the end check, because an empty read
  // reports nothing.
  const Case cases[] = {
      {0, 1, 17, {0}},
      {1, 1, 18, {0, 1}},
      {4'194'287, 1, 4'194'304, {0, 4'194'287}},
      {4'194'288, 2, 4'194'322, {0, 4'194'287, 4'194'288}},
      {8'388'574, 2, 8'388'608, {0, 4'194'287, 8'388'574}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    UploadWorld u;
    const Bytes content = pattern(c.size);
    auto ref = u.upload(u.file(content), c.size);
    ASSERT_TRUE(ref.has_value()) << ref.error().display();
    EXPECT_EQ(ref->size, c.size);
    EXPECT_EQ(ref->kind, BlobKind::kKeep);
    EXPECT_EQ(u.progress, c.progress);

    auto creates = u.blob_requests(RouteId::kPostBlob);
    ASSERT_EQ(creates.size(), 1u);
    auto create = relay::BlobCreate::from_versioned(creates[0].body);
    ASSERT_TRUE(create.has_value());
    EXPECT_EQ(create->size, c.announced);
    EXPECT_EQ(create->key_token, records::derive_bearer_token(ref->read_key.span())) << "only the token is sent";
    EXPECT_EQ(u.w.requests(RouteId::kPutBlobChunk), c.puts);
    EXPECT_EQ(u.w.requests(RouteId::kPostBlobFinish), 1u);
    EXPECT_EQ(u.w.requests(RouteId::kDeleteBlob), 0u);

    // The relay hands the chunks back to the read key, and they open to the
    // file under the file key, the last one flagged.
    Bytes back;
    uint64_t sealed_total = 0;
    for (uint64_t i = 0; i < c.puts; ++i) {
      // Chunks are fetched with the blob's read key, not a session token, so this also shows that
      // the key returned in the BlobRef matches the token announced at creation.
      auto chunk = u.w.client->get_blob_chunk({}, ref->id, ref->read_key.span(), i);
      ASSERT_TRUE(chunk.has_value()) << relay::to_string(chunk.error());
      sealed_total += chunk->size();
      auto plain = ::orv::files::open_blob_chunk(ref->file_key.span(), ref->id, i, i + 1 == c.puts, *chunk);
      ASSERT_TRUE(plain.has_value());
      append(back, plain->span());
    }
    EXPECT_EQ(sealed_total, c.announced);
    EXPECT_EQ(back, content);
  }
}

TEST(UploadBlob, CapRefusesBeforeAnyRequest) {
  UploadWorld u;
  // Setting up the world may already have reached the relay; clearing the record leaves just what
  // the upload itself sends.
  u.w.server->clear_recorded_requests();
  auto over = u.upload(u.file({}, kUploadMaxBytes + 1), kUploadMaxBytes + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), EngineError::relay(records::RelayErrorCode::kPayloadTooLarge));
  EXPECT_TRUE(u.w.server->recorded_requests().empty());
  // The cap is checked before the rewind and the first read, so not even the initial 0 is
  // reported.
  EXPECT_TRUE(u.progress.empty());

  // Exactly the cap is taken: it is announced in full, and the first chunk
  // is refused here so that the test does not send 500 MiB.
  u.w.server->set_fault(RouteId::kPutBlobChunk,
                        FaultMode::with_status(413, refusal(records::RelayErrorCode::kPayloadTooLarge)));
  auto at = u.upload(u.file({}, kUploadMaxBytes), kUploadMaxBytes);
  ASSERT_FALSE(at.has_value());
  EXPECT_EQ(at.error(), EngineError::relay(records::RelayErrorCode::kPayloadTooLarge));
  auto creates = u.blob_requests(RouteId::kPostBlob);
  ASSERT_EQ(creates.size(), 1u);
  // The 524,288,000 bytes need 126 chunks, 125 full ones and a last one of 2,125 bytes, so the
  // sealed size is 524,288,000 + 126 * 17 = 524,290,142.
  EXPECT_EQ(relay::BlobCreate::from_versioned(creates[0].body)->size, 524'290'142u);
  // A 413 is not an Unauthorized refusal, so the chunk is not repeated; the blob already exists by
  // then, hence the one delete.
  EXPECT_EQ(u.w.requests(RouteId::kPutBlobChunk), 1u);
  EXPECT_EQ(u.w.requests(RouteId::kDeleteBlob), 1u);
}

TEST(UploadBlob, FailuresDeleteTheBlob) {
  using Code = records::RelayErrorCode;
  struct Case {
    const char* why;
    uint64_t size;
    std::function<void(UploadWorld&)> arm;
    EngineError error;
    // The expected request counts include repeats. One login serves a plain run, and a renewal
    // forced by a 401 makes it 2.
    uint64_t puts, finishes, deletes, logins;
  };
  // One full chunk and a second of 10 bytes, so a file cut to kChunkPlaintextMax + 5 delivers the
  // first chunk and ends halfway through the second.
  const uint64_t two = kChunkPlaintextMax + 10;
  const Case cases[] = {
      {"the file shrinks: its end comes early", two, [&](UploadWorld& u) { u.faults.resize_before_read(1, 100); },
       EngineError::invalid_input("file size"), 0, 0, 1, 1},
      {"the file shrinks inside the second chunk", two,
       [&](UploadWorld& u) { u.faults.resize_before_read(1, kChunkPlaintextMax + 5); },
       EngineError::invalid_input("file size"), 1, 0, 1, 1},
      {"the file grows: the end check finds more, no finish", 100,
       [](UploadWorld& u) { u.faults.resize_before_read(1, 150); }, EngineError::invalid_input("file size"), 1, 0,
       1, 1},
      {"a read fails", 100, [](UploadWorld& u) { u.faults.fail_on(fs::FsOp::kRead, EIO, 1); },
       EngineError::storage(), 0, 0, 1, 1},
      {"a chunk refused as Unauthorized once: one forced login, then success", 100,
       [](UploadWorld& u) {
         // The same sealed bytes are sent again with the new token, which gives 2 puts for a
         // single chunk.
         u.w.server->set_fault(RouteId::kPutBlobChunk,
                               FaultMode::with_status(401, refusal(Code::kUnauthorized)).for_times(1));
       },
       EngineError::internal() /* unused: success */, 2, 1, 0, 2},
      {"a chunk refused as Unauthorized twice", 100,
       [](UploadWorld& u) {
         // The second 401 is returned as the error, since a call is repeated once at most. The
         // delete that follows is a call of its own and gets by with the renewed token, so logins
         // stay at 2.
         u.w.server->set_fault(RouteId::kPutBlobChunk,
                               FaultMode::with_status(401, refusal(Code::kUnauthorized)).for_times(2));
       },
       EngineError::relay(Code::kUnauthorized), 2, 0, 1, 2},
      {"the finish fails: its error, after a delete", 100,
       [](UploadWorld& u) {
         u.w.server->set_fault(RouteId::kPostBlobFinish, FaultMode::with_status(500, refusal(Code::kInternal)));
       },
       EngineError::relay(Code::kInternal), 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    UploadWorld u;
    auto f = u.file(pattern(c.size));
    c.arm(u);
    auto r = u.upload(std::move(f), c.size);
    // Success is inferred from a row expecting no delete, and the row's error is then ignored. A
    // new row that fails without a delete would need another way to say so.
    const bool expect_ok = c.deletes == 0;
    ASSERT_EQ(r.has_value(), expect_ok);
    if (!expect_ok) {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(u.w.requests(RouteId::kPutBlobChunk), c.puts);
    EXPECT_EQ(u.w.requests(RouteId::kPostBlobFinish), c.finishes);
    EXPECT_EQ(u.w.requests(RouteId::kDeleteBlob), c.deletes);
    EXPECT_EQ(u.w.requests(RouteId::kPostAuthVerify), c.logins);
  }
}

// The lock arrives after the blob is created and while its first chunk is being read. The read
// then completes and the chunk is sealed, but the put finds the unlock token out of date and gets
// no session token. The delete is attempted and ends the same way, before any request.
TEST(UploadBlob, LockDuringAReadEndsLockedAndSendsNothingMore) {
  UploadWorld u;
  auto f = u.file(pattern(100));
  u.faults.hold_read(1);
  // The starting value differs from the expected locked error, so a result that was not assigned
  // cannot pass.
  EngineResult<BlobRef> r = Err(EngineError::internal());
  std::thread t([&] { r = u.upload(std::move(f), 100); });
  // Waiting here places the lock after the create request. Without it the lock could come before
  // the snapshot, and the count of one kPostBlob would not hold.
  u.faults.wait_for_held_read();
  lock_engine(*u.w.engine);
  u.faults.release_read();
  // The join must come before r is read, since the other thread writes it.
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::locked());
  EXPECT_EQ(u.w.requests(RouteId::kPostBlob), 1u);
  EXPECT_EQ(u.w.requests(RouteId::kPutBlobChunk), 0u);
  EXPECT_EQ(u.w.requests(RouteId::kDeleteBlob), 0u) << "no token once locked, so no delete";
}

// The engine stays unlocked here, so a session token could still be had; it is the stop check in
// upload_blob that skips the delete.
TEST(UploadBlob, StopEndsLockedWithoutDelete) {
  UploadWorld u;
  auto f = u.file(pattern(100));
  u.faults.hold_read(1);
  std::stop_source abort;
  EngineResult<BlobRef> r = Err(EngineError::internal());
  std::thread t([&] { r = u.upload(std::move(f), 100, abort.get_token()); });
  u.faults.wait_for_held_read();
  // The reader takes no stop token, so the held read still finishes once released. The stop is
  // noticed at the start of the put's call, before a token is asked for.
  abort.request_stop();
  u.faults.release_read();
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::locked());
  EXPECT_EQ(u.w.requests(RouteId::kPutBlobChunk), 0u);
  EXPECT_EQ(u.w.requests(RouteId::kDeleteBlob), 0u);
}

TEST(UploadBlob, LockedEngineUploadsNothing) {
  UploadWorld u;
  // The upload fails at its snapshot, before the size check and the rewind. Clearing the record
  // after the lock keeps requests from the setup out of the final check.
  lock_engine(*u.w.engine);
  u.w.server->clear_recorded_requests();
  auto r = u.upload(u.file(pattern(10)), 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::locked());
  EXPECT_TRUE(u.w.server->recorded_requests().empty());
}

}  // namespace
}  // namespace orv::engine::files
