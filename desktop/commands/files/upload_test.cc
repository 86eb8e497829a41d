// upload_file against a real engine and the test relay on 127.0.0.1, with
// files read through the desktop state's fault-injecting file system and
// granted the way the dialog plugin grants them.
#include "desktop/commands/files/upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/base/blob_limits.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/engine/testing/forwarding_relay.h"
#include "core/files/chunk.h"
#include "desktop/json/writer.h"
#include "desktop/state/testing/state_fixture.h"

namespace orv::desktop::files {
namespace {

using engine::testing::RelayWorld;
using test_relay::RouteId;

// FinishHook runs a step right after the relay accepted a blob's finish.
class FinishHook final : public engine::testing::ForwardingRelay {
 public:
  using ForwardingRelay::ForwardingRelay;
  // The call is forwarded first, so the step runs on the calling thread once the relay has
  // answered and before the uploader sees that answer. It runs whatever the answer was, an error
  // included.
  relay::RelayResult<void> post_blob_finish(std::stop_token stop, relay::SessionRef session,
                                            const records::Id16& blob) override {
    auto r = ForwardingRelay::post_blob_finish(stop, session, blob);
    if (after) after();
    return r;
  }
  std::function<void()> after;
};

// A desktop state whose relay calls pass through hook and whose file reads pass through faulty.
// The member order matters: hook comes before relay, because the wrapping lambda assigns it and a
// member declared later would be initialised again after relay is built; faulty comes before
// state, so that it outlives the state that points to it.
struct UploadWorld {
  UploadWorld()
      : relay([this](std::shared_ptr<relay::RelayApi> inner) {
          hook = std::make_shared<FinishHook>(std::move(inner));
          return hook;
        }) {
    relay.unlock();
    DesktopDeps deps;
    deps.fs = &faulty;
    state = new_desktop_state(dir.path() + "/config.json", relay.dir.path(), std::nullopt, std::nullopt,
                              relay.engine, deps);
  }

  std::string write(const std::string& name, const Bytes& bytes) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  void grant(const std::string& path, PathGrant kind = PathGrant::kRead) {
    grant_dialog_paths(*state, kind, {path});
  }
  Result<dto::UploadDto, AppError> upload(const std::string& path, std::string_view transfer = "t1") {
    return upload_file(state, path, transfer);
  }
  size_t pending_uploads() {
    conc::MutexLock lock(state->uploads_mu);
    return state->uploads.pending.size();
  }
  size_t running_transfers() {
    conc::MutexLock lock(state->transfers_mu);
    return state->transfers.running.size();
  }

  std::shared_ptr<FinishHook> hook;
  RelayWorld relay;
  engine::testing::TempDir dir;
  fs::FaultInjectingFileSystem faulty{fs::PosixFileSystem::instance()};
  SharedState state;
};

std::string json_of(const dto::UploadDto& d) {
  json::Writer w;
  dto::write_upload_dto(w, d);
  return w.take();
}

// Collects the progress events already waiting and stops at the first receive without a value, so
// it is called after the upload has returned. Anything received that is not a TransferProgress is
// skipped.
std::vector<TransferProgress> drain(conc::Subscription<PageEvent>& sub) {
  std::vector<TransferProgress> out;
  for (auto r = sub.try_recv(); r.has_value(); r = sub.try_recv()) {
    const auto* e = std::get_if<PageEvent>(&*r);
    if (const auto* p = e != nullptr ? std::get_if<TransferProgress>(e) : nullptr) out.push_back(*p);
  }
  return out;
}

// The name is in capitals and the content is plain text, yet the type is image/jpeg: the media
// type follows the extension, whatever its case, and not the bytes.
TEST(UploadFile, UploadsAChosenFileAndRegistersItsAttachment) {
  UploadWorld w;
  const Bytes content = to_bytes("a picture, or so its name says");
  const std::string path = w.write("PHOTO.JPG", content);
  w.grant(path);
  auto sub = w.state->page_events.subscribe();
  auto r = w.upload(path, "pic");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(json_of(*r), R"({"uploadId":")" + r->upload_id +
                             R"(","name":"PHOTO.JPG","size":)" + std::to_string(content.size()) +
                             R"(,"mediaType":"image/jpeg"})");
  EXPECT_EQ(r->upload_id.size(), 32u);

  // Exactly one event says the whole file is done, though the task and the
  // command both report it.
  const auto events = drain(sub);
  // The content is 30 bytes, so an event of 30 out of 30 counts as final and one of 0 out of 30
  // does not.
  size_t finals = 0;
  for (const TransferProgress& p : events) {
    EXPECT_EQ(p.transfer, "pic");
    EXPECT_EQ(p.total_bytes, content.size());
    if (p.done_bytes == p.total_bytes) ++finals;
  }
  EXPECT_EQ(finals, 1u);

  // The registered attachment opens back to the file.
  auto found = find_uploads(*w.state, {r->upload_id});
  ASSERT_TRUE(found.has_value());
  const Attachment& a = found->front();
  EXPECT_EQ(a.name, "PHOTO.JPG");
  EXPECT_EQ(a.media_type, "image/jpeg");
  EXPECT_EQ(a.size, content.size());
  EXPECT_EQ(a.blob.size, content.size());
  EXPECT_EQ(a.blob.kind, engine::rooms::body::BlobKind::kKeep);
  // The 30 bytes fit in one chunk, so chunk 0 holds the whole file. The read key fetches it from
  // the relay; the file key opens it here.
  auto chunk = w.relay.client->get_blob_chunk({}, a.blob.id, a.blob.read_key.span(), 0);
  ASSERT_TRUE(chunk.has_value());
  auto plain = ::orv::files::open_blob_chunk(a.blob.file_key.span(), a.blob.id, 0, true, *chunk);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(Bytes(plain->span().begin(), plain->span().end()), content);
  EXPECT_EQ(w.running_transfers(), 0u);
}

// An empty file is a valid upload of size 0, typed by its name. Two uploads of one path share
// nothing: each gets its own id, pending entry and blob request.
TEST(UploadFile, EmptyFileAndTheSameFileTwice) {
  UploadWorld w;
  const std::string path = w.write("empty.txt", {});
  w.grant(path);
  // One grant covers one successful upload, and two follow, so the path is granted twice.
  w.grant(path);
  auto first = w.upload(path);
  auto second = w.upload(path);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->size, 0u);
  EXPECT_EQ(first->media_type, "text/plain");
  EXPECT_NE(first->upload_id, second->upload_id);
  EXPECT_EQ(w.pending_uploads(), 2u);
  EXPECT_EQ(w.relay.requests(RouteId::kPostBlob), 2u);
}

TEST(UploadFile, RefusesPathsItMayNotRead) {
  UploadWorld w;
  const std::string file = w.write("a.txt", to_bytes("x"));
  const std::string folder = w.dir.path() + "/folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string link = w.dir.path() + "/link.txt";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string fifo = w.dir.path() + "/fifo";
  // Nothing opens the other end, so an upload that opened the FIFO in blocking mode would hang the
  // test rather than fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string used = w.write("used.txt", to_bytes("y"));
  // Spends the only grant of used.txt, for the last row below, and makes the single request
  // counted after the loop.
  w.grant(used);
  ASSERT_TRUE(w.upload(used).has_value());

  struct Case {
    std::string path;
    std::optional<PathGrant> grant;
    const char* why;
  };
  // The rows share one world, so their order counts: file is tried with no grant before the next
  // row grants it for writing.
  const Case cases[] = {
      {"a.txt", PathGrant::kRead, "relative"},
      {"", PathGrant::kRead, "empty"},
      {"/", PathGrant::kRead, "the root: no name"},
      {file + "/..", PathGrant::kRead, "ending in .."},
      {folder, PathGrant::kRead, "a folder"},
      {folder + "/", PathGrant::kRead, "a folder, with its separator"},
      {link, PathGrant::kRead, "a link, not followed"},
      {fifo, PathGrant::kRead, "a FIFO, without waiting for a writer"},
      {file, std::nullopt, "no dialog chose it"},
      {file, PathGrant::kWrite, "chosen to save to, not to open"},
      {used, std::nullopt, "its one grant was used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.grant) w.grant(c.path, *c.grant);
    auto r = w.upload(c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_json(), R"({"code":7,"kind":"invalid_input","message":"invalid path","field":null})");
  }
  EXPECT_EQ(w.relay.requests(RouteId::kPostBlob), 1u) << "only the first, granted upload reached the relay";

  // A granted path that cannot be opened is the system's error.
  const std::string absent = w.dir.path() + "/absent.txt";
  // A path can be granted though nothing exists there. It passes the grant check, so the answer is
  // an io error and not "invalid path".
  w.grant(absent);
  auto r = w.upload(absent);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, "io");
  EXPECT_EQ(r.error().code, 2003u);
}

// The upload runs on its own thread and is stopped inside a file read, so that the cancel lands in
// the middle of it.
TEST(UploadFile, CancellingEndsItLockedAndLeavesNothing) {
  UploadWorld w;
  const std::string path = w.write("big.bin", Bytes(1000, 7));
  w.grant(path);
  w.faulty.hold_read(1);
  // Only a starting value: the thread overwrites it, and this thread reads it again only after
  // join.
  Result<dto::UploadDto, AppError> r = Err(AppError{});
  std::thread t([&] { r = w.upload(path); });
  // Without this wait the cancel could come before the upload has begun, and the running count
  // below would depend on timing.
  w.faulty.wait_for_held_read();
  EXPECT_EQ(w.running_transfers(), 1u);
  cancel_engine_work(*w.state);
  // Released only after the cancel, so the upload cannot get past the read uncancelled; with the
  // read still held, join would not return.
  w.faulty.release_read();
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, "locked");
  EXPECT_EQ(w.pending_uploads(), 0u);
  EXPECT_EQ(w.running_transfers(), 0u);
  EXPECT_EQ(w.relay.requests(RouteId::kPutBlobChunk), 0u);
  EXPECT_EQ(w.relay.requests(RouteId::kDeleteBlob), 0u);
}

TEST(UploadFile, BookClearedBeforeRegisteringRefusesTheUpload) {
  UploadWorld w;
  const std::string path = w.write("late.txt", to_bytes("late"));
  w.grant(path);
  // The book is cleared once the relay holds the whole blob, before the
  // command registers it.
  w.hook->after = [&] {
    conc::MutexLock lock(w.state->uploads_mu);
    w.state->uploads.pending.clear();
    // Nothing was pending yet, so the clear removes nothing here; the raised generation is the
    // change that tells the command its upload belongs to an older book.
    ++w.state->uploads.generation;
  };
  auto r = w.upload(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid upload");
  EXPECT_EQ(w.pending_uploads(), 0u);
  EXPECT_EQ(w.relay.requests(RouteId::kPostBlobFinish), 1u);
}

TEST(UploadFile, AFailedUploadSaysWhyNotLocked) {
  UploadWorld w;
  // One byte over the largest upload: refused before anything is read or
  // sent, as the relay would refuse it.
  const std::string path = w.write("huge.bin", {});
  // Sets the length without writing any content, so a file over the limit costs the test almost
  // nothing.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kUploadMaxBytes + 1)), 0);
  w.grant(path);
  auto r = w.upload(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, "relay_payload_too_large");
  EXPECT_EQ(w.relay.requests(RouteId::kPostBlob), 0u);
}

// An upload the relay could not be reached for leaves the file chosen: the
// same path uploads once the relay answers, without another dialog; a
// refusal uses the grant up as a success does.
TEST(UploadFile, AnUploadTheRelayCouldNotBeReachedForCanBeTriedAgain) {
  UploadWorld w;
  const std::string path = w.write("note.txt", to_bytes("a note"));
  w.grant(path);
  w.relay.server->set_fault(RouteId::kPostBlob, test_relay::FaultMode::dropped_connection());
  auto lost = w.upload(path);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind, "relay_unreachable");
  EXPECT_EQ(w.pending_uploads(), 0u);

  w.relay.server->clear_faults();
  // No grant call comes before this one: the grant from the start of the test survived the lost
  // attempt and is spent here.
  auto again = w.upload(path, "t2");
  ASSERT_TRUE(again.has_value()) << again.error().kind;
  EXPECT_EQ(again->name, "note.txt");
  EXPECT_EQ(w.pending_uploads(), 1u);
  auto once_more = w.upload(path, "t3");
  ASSERT_FALSE(once_more.has_value());
  EXPECT_EQ(once_more.error().message, "invalid path") << "a success uses the grant up";

  const std::string huge = w.write("huge.bin", {});
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kUploadMaxBytes + 1)), 0);
  w.grant(huge);
  ASSERT_FALSE(w.upload(huge, "t4").has_value());
  // The first refusal was for the size; this one is for the path, which shows that the grant is
  // gone.
  auto refused_again = w.upload(huge, "t5");
  ASSERT_FALSE(refused_again.has_value());
  EXPECT_EQ(refused_again.error().message, "invalid path") << "a refusal uses the grant up";
}

TEST(UploadFile, NoEngineIsNotConfigured) {
  engine::testing::TempDir dir;
  auto state = new_desktop_state(dir.path() + "/c.json", dir.path(), std::nullopt, std::nullopt, nullptr, {});
  // Granted so that a missing grant cannot be the cause. The test never creates the file, yet the
  // answer is the missing engine and not an io error.
  grant_dialog_paths(*state, PathGrant::kRead, {"/tmp/x.txt"});
  auto r = upload_file(state, "/tmp/x.txt", "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, "not_configured");
}

}  // namespace
}  // namespace orv::desktop::files
