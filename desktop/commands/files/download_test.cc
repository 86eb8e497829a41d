// download_file and attachment_preview between two real engines on the test
// relay on 127.0.0.1: the sender uploads with the real upload, the
// recipient's room history holds the message that carries the attachment,
// and the recipient's desktop state writes through the fault-injecting file
// system.
#include "desktop/commands/files/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/blob_limits.h"
#include "core/engine/direct/files/upload.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/records/base64.h"
#include "core/relay/http_client.h"
#include "core/relay/records_error.h"
#include "desktop/dto/content.h"
#include "desktop/json/writer.h"
#include "desktop/state/testing/state_fixture.h"

namespace orv::desktop::files {
namespace {

using engine::rooms::body::BlobKind;
using engine::testing::RelayWorld;
using test_relay::FaultMode;
using test_relay::RouteId;

// Bytes from a linear congruential generator, the same for the same length and seed, so a test can
// build its expected content again. The top byte of the state is taken because the low bits of
// such a generator repeat after a few steps. Unsigned wrap-around is intended: seed 7 gives the
// state 3429651764 and the first byte 0xCC.
Bytes pattern(size_t n, uint32_t seed = 7) {
  Bytes out(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// A file that cannot be opened reads as no bytes, just as an empty file does. It goes past the
// fault-injecting file system, so an armed fault cannot disturb a check.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opening the stream truncates, so a longer older file leaves no tail behind the new bytes.
void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string upper(std::string s) {
  // The parameter is unsigned char because toupper is undefined for a negative char value.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Posted is one message in the recipient's room, as hex ids.
struct Posted {
  std::string room;
  std::string message;
};

// The sender's world owns the relay and the clock; the receiver is a second engine on both, with
// its own data folder and seed. Only blobs travel through the relay: post writes the message
// straight into the receiver's store. The commands under test run on `state`, which wraps the
// receiver. Setup failures abort, since a fatal gtest assertion cannot be used in a constructor or
// in a function that returns a value.
struct TwoEngines {
  TwoEngines() {
    sender.unlock();
    auto made = relay::RelayHttpClient::create(sender.server->base_url());
    if (!made) std::abort();
    engine::EngineConfig config;
    config.data_dir = receiver_dir.path();
    config.relay_url = sender.server->base_url();
    config.relay_id = sender.server->relay_id();
    config.vault_kdf = engine::testing::kTestKdf;
    receiver = engine::Engine::create(std::move(config), std::move(made).value(), sender.clock);
    {
      // The inner scope gives the session lock back before the desktop state is built on this
      // engine.
      engine::SessionGuard guard = receiver->lock_session();
      receiver->install_session(guard, engine::testing::make_session(*receiver, receiver_seed));
    }
    DesktopDeps deps;
    deps.fs = &faulty;
    state = new_desktop_state(dir.path() + "/config.json", receiver_dir.path(), std::nullopt, std::nullopt, receiver,
                              deps);
    out = dir.path() + "/out";
    std::filesystem::create_directories(out);
  }

  // upload sends `content` through the sender's real upload.
  engine::rooms::body::BlobRef upload(const Bytes& content, BlobKind kind = BlobKind::kKeep) {
    // The counter gives each upload its own source file.
    const std::string path = dir.path() + "/upload-" + std::to_string(counter++);
    write_file(path, content);
    // Read through the plain file system, not `faulty`, so that a fault armed for the download
    // cannot hit the upload.
    auto opened = fs::PosixFileSystem::instance().open_for_read(path);
    if (!opened) std::abort();
    auto ref = engine::files::upload_blob(*sender.engine, std::move(opened).value(), content.size(), kind, {});
    if (!ref) {
      ADD_FAILURE() << ref.error().display();
      std::abort();
    }
    return std::move(ref).value();
  }

  // post puts a message carrying these attachments into the recipient's
  // room, as a received message would be stored.
  template <typename... A>
  Posted post(A... attachments) {
    // The comma fold pushes from left to right, so the first argument gets attachment index 0, the
    // second index 1. Arguments are moved into the list, which an initializer list would not
    // allow.
    std::vector<Attachment> list;
    (list.push_back(std::move(attachments)), ...);
    return post_list(std::move(list));
  }
  // The message id is derived from the stamp, so the stamp must differ for each message; the
  // counter sees to that. After two uploads the counter is 2, and the message is stamped
  // 1'700'000'000'002.
  Posted post_list(std::vector<Attachment> attachments) {
    engine::rooms::body::MessageContent content;
    content.text = "files";
    content.attachments = std::move(attachments);
    const records::Stamp stamp{1'700'000'000'000 + counter++, 0, records::Id16{0x5e}};
    records::Key32 author{};
    author.fill(0xA5);
    const records::RoomOp op{stamp, room, author,
                             records::room_op::Message{engine::rooms::encode_message_body(content), {}, {}}};
    engine::SessionGuard guard = receiver->lock_session();
    // Dereferenced unchecked because the constructor installed a session. The pointer is used only
    // while the guard is held.
    auto* session = *receiver->unlocked_session(guard);
    if (!session->identity().store->append_op(op).has_value()) std::abort();
    return Posted{records::hex16_string(room), records::hex16_string(engine::rooms::message_id(stamp))};
  }

  // delete_message folds a delete of the message into the room.
  void delete_message(const Posted& p) {
    // The same counter stamps the delete, which puts it after the message it names. The author
    // bytes are also those that post_list uses, so message and delete come from one author.
    const records::Stamp stamp{1'700'000'000'000 + counter++, 0, records::Id16{0x5e}};
    records::Key32 author{};
    author.fill(0xA5);
    const records::RoomOp op{stamp, room, author, records::room_op::Delete{*records::parse_hex16(p.message)}};
    engine::SessionGuard guard = receiver->lock_session();
    auto* session = *receiver->unlocked_session(guard);
    if (!session->identity().store->append_op(op).has_value()) std::abort();
  }

  static Attachment attachment(engine::rooms::body::BlobRef blob, std::string name, std::string type) {
    Attachment a;
    // Copied before the blob is moved from. The stated size and the blob's size therefore agree,
    // and both count against the preview cap.
    a.size = blob.size;
    a.blob = std::move(blob);
    a.name = std::move(name);
    a.media_type = std::move(type);
    return a;
  }

  Result<void, AppError> download(const Posted& p, const std::string& target, uint32_t index = 0,
                                  std::string_view transfer = "t") {
    // download_file uses up its grant, so every call needs a new one. Tests that are about grants
    // call download_file directly instead.
    grant_dialog_paths(*state, PathGrant::kWrite, {target});
    return download_file(state, p.room, p.message, index, target, transfer);
  }
  Result<std::string, AppError> preview(const Posted& p, uint32_t index = 0) {
    return attachment_preview(state, p.room, p.message, index);
  }

  // leftovers lists the temporary files in the output folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out)) {
      const std::string name = e.path().filename().string();
      // The length check keeps the subtraction from wrapping on names shorter than the suffix.
      if (name.size() > 5 && name.substr(name.size() - 5) == ".part") names.push_back(name);
    }
    return names;
  }
  // Counted at the relay over the whole life of the world, so a test that cares about one step
  // takes the value before it and compares. Refused and held requests count as well.
  uint64_t chunk_gets() const { return sender.requests(RouteId::kGetBlobChunk); }
  uint64_t deletes() const { return sender.requests(RouteId::kDeleteBlobByKey); }

  RelayWorld sender;
  engine::testing::TempDir receiver_dir;
  engine::testing::TempDir dir;
  SecretArray<32> receiver_seed = *crypto::random_secret<32>();
  std::shared_ptr<engine::Engine> receiver;
  // The state works through a raw pointer to this object. Members are destroyed in reverse order,
  // so it has to stay declared above `state`.
  fs::FaultInjectingFileSystem faulty{fs::PosixFileSystem::instance()};
  SharedState state;
  std::string out;
  records::Id16 room{0x70, 0x0f};
  // Shared by upload file names and operation stamps; it only goes up, so neither repeats within
  // one world.
  uint64_t counter = 0;
};

// Takes what is queued now and leaves the subscription empty, so a second call returns only later
// events. Items that are not progress events are passed over.
std::vector<TransferProgress> drain(conc::Subscription<PageEvent>& sub) {
  std::vector<TransferProgress> out;
  for (auto r = sub.try_recv(); r.has_value(); r = sub.try_recv()) {
    const auto* e = std::get_if<PageEvent>(&*r);
    if (const auto* p = e != nullptr ? std::get_if<TransferProgress>(e) : nullptr) out.push_back(*p);
  }
  return out;
}

TEST(DownloadFile, SavesAndPreviewsByteIdenticalCopies) {
  TwoEngines w;
  // One full chunk and 1000 bytes of a second, so the copy is right only if both chunks arrive and
  // are joined in order.
  const Bytes picture = pattern(kChunkPlaintextMax + 1000);
  const Bytes empty;
  Posted p = w.post(TwoEngines::attachment(w.upload(picture), "pic.png", "image/png"),
                     TwoEngines::attachment(w.upload(empty), "empty.gif", "image/gif"));
  // Ids in capitals are the same ids.
  const Posted shouting{upper(p.room), upper(p.message)};

  // Subscribed before the download, or the opening event with 0 bytes would be lost.
  auto sub = w.state->page_events.subscribe();
  const std::string target = w.out + "/pic.png";
  write_file(target, to_bytes("an older file"));
  auto saved = w.download(shouting, target, 0, "dl");
  ASSERT_TRUE(saved.has_value()) << saved.error().to_json();
  EXPECT_EQ(read_file(target), picture);
  EXPECT_TRUE(w.leftovers().empty());
  const auto events = drain(sub);
  // Only the first and last events are fixed. How many lie between depends on how the fetch splits
  // its writes, so the test asks for no exact count.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), (TransferProgress{"dl", 0, picture.size()}));
  EXPECT_EQ(events.back(), (TransferProgress{"dl", picture.size(), picture.size()}));
  // Strictly greater, not just no smaller: the last write already reports the full size, and the
  // final report of the same value must be dropped as a repeat.
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].done_bytes, events[i - 1].done_bytes);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file was made private, and the rename kept it so";

  auto shown = w.preview(shouting);
  ASSERT_TRUE(shown.has_value()) << shown.error().to_json();
  EXPECT_EQ(records::base64_decode(*shown), picture);

  // The empty file: one chunk, an empty file, one event {0, 0}; an empty
  // preview.
  const std::string empty_target = w.out + "/empty.gif";
  auto saved_empty = w.download(p, empty_target, 1, "e");
  ASSERT_TRUE(saved_empty.has_value()) << saved_empty.error().to_string();
  EXPECT_TRUE(read_file(empty_target).empty());
  // The opening report sends 0 of 0. An empty write returns before it reports, and the final
  // report of size 0 repeats the value sent last, so one event remains. The preview made in
  // between adds none, as previews have no reporter.
  EXPECT_EQ(drain(sub), (std::vector<TransferProgress>{{"e", 0, 0}}));
  auto shown_empty = w.preview(p, 1);
  ASSERT_TRUE(shown_empty.has_value());
  EXPECT_EQ(*shown_empty, "");
  EXPECT_EQ(w.deletes(), 0u) << "kept blobs are never deleted";
}

TEST(DownloadFile, RefusedBeforeAnyTraffic) {
  TwoEngines w;
  Posted p = w.post(TwoEngines::attachment(w.upload(pattern(10)), "a.png", "image/png"));
  Posted deleted = w.post(TwoEngines::attachment(w.upload(pattern(10)), "b.png", "image/png"));
  w.delete_message(deleted);
  // Taken after the uploads and posts, so that only requests made by the refused commands could
  // change it.
  const uint64_t before = w.chunk_gets();
  struct Case {
    const char* why;
    std::string room;
    std::string message;
    uint32_t index;
    std::string want;
  };
  // Each case breaks one argument and keeps the others good, so the message shows which check
  // refused it. The ids are parsed before the path and the attachment is looked up after it, hence
  // the write grant given to every case.
  const Case cases[] = {
      {"31 digits of room", p.room.substr(1), p.message, 0, "invalid room"},
      {"33 digits of room", p.room + "0", p.message, 0, "invalid room"},
      {"31 digits of message", p.room, p.message.substr(1), 0, "invalid message"},
      {"33 digits of message", p.room, p.message + "0", 0, "invalid message"},
      {"no such message", p.room, std::string(32, '0'), 0, "invalid attachment"},
      {"a deleted message", deleted.room, deleted.message, 0, "invalid attachment"},
      {"index = count", p.room, p.message, 1, "invalid attachment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string target = w.out + "/x.png";
    // Granted again for each case: one that fails on an id leaves its grant unused, while one that
    // fails on the attachment has already spent it.
    grant_dialog_paths(*w.state, PathGrant::kWrite, {target});
    auto saved = download_file(w.state, c.room, c.message, c.index, target, "t");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, c.want);
    auto shown = attachment_preview(w.state, c.room, c.message, c.index);
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error().message, c.want);
    EXPECT_FALSE(std::filesystem::exists(target));
  }

  // Paths no save dialog answered.
  const std::string chosen = w.out + "/chosen.png";
  // A grant for reading must not pass for one to write, so this path is refused although a dialog
  // did answer it.
  grant_dialog_paths(*w.state, PathGrant::kRead, {chosen});
  for (const std::string& path : {std::string("chosen.png"), chosen, std::string("/")}) {
    SCOPED_TRACE(path);
    // The relative path and the bare root do get a write grant, so that their form has to be what
    // refuses them: one is not absolute, the other has no file name.
    if (path != chosen) grant_dialog_paths(*w.state, PathGrant::kWrite, {path});
    auto saved = download_file(w.state, p.room, p.message, 0, path, "t");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, "invalid path");
  }
  EXPECT_EQ(w.chunk_gets(), before);
  EXPECT_TRUE(w.leftovers().empty());
}

TEST(DownloadFile, TheTargetIsReplacedWholeOrNotAtAll) {
  TwoEngines w;
  // Long enough for two chunks, so a fault from the second request on strikes when the temporary
  // file already holds data.
  const Bytes content = pattern(kChunkPlaintextMax + 5);
  Posted p = w.post(TwoEngines::attachment(w.upload(content), "f.bin", "application/octet-stream"));
  const std::string target = w.out + "/f.bin";
  const Bytes old = to_bytes("what was there before");

  struct Case {
    const char* why;
    std::function<void()> arm;
    std::string want_kind;
  };
  // The kinds tell the stages apart. A failed write or sync comes back as storage, while a failed
  // rename is translated from the system's error and gives io. A chunk that was tampered with
  // gives crypto, and a refusal by the relay keeps its own kind.
  const Case cases[] = {
      {"a chunk that does not open",
       [&] { w.sender.server->set_fault(RouteId::kGetBlobChunk, FaultMode::raw_body(Bytes(64, 1)).from_request(2)); },
       "crypto"},
      {"a write fails", [&] { w.faulty.fail_on(fs::FsOp::kWrite, ENOSPC, 2); }, "storage"},
      {"the sync fails", [&] { w.faulty.fail_on(fs::FsOp::kSync); }, "storage"},
      {"the rename fails", [&] { w.faulty.fail_on(fs::FsOp::kRename); }, "io"},
      {"the relay refuses",
       [&] {
         w.sender.server->set_fault(
             RouteId::kGetBlobChunk,
             FaultMode::with_status(500, relay::encode_refusal(records::RelayErrorCode::kInternal, "test")));
       },
       "relay_internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Written anew for each case, so the check below does not depend on what the case before left
    // there.
    write_file(target, old);
    c.arm();
    auto saved = w.download(p, target);
    // Cleared before the first assertion, so that no fault outlives its case and hits the next
    // download.
    w.faulty.clear_faults();
    w.sender.server->clear_faults();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, c.want_kind) << saved.error().to_json();
    EXPECT_EQ(read_file(target), old);
    EXPECT_TRUE(w.leftovers().empty());
  }

  // Locking cuts a download off in the middle: locked, nothing left.
  {
    write_file(target, old);
    const uint64_t held = w.chunk_gets();
    w.sender.server->set_fault(RouteId::kGetBlobChunk, FaultMode::held());
    // Starts as a success, so the check after the join can pass only if the thread stored an
    // error. The join also makes reading it here free of a race.
    Result<void, AppError> saved = Ok();
    std::thread t([&] { saved = w.download(p, target); });
    // With the chunk request held at the relay, the transfer is registered and its temporary file
    // exists, so the cancel lands in the middle of a fetch.
    ASSERT_TRUE(w.sender.server->wait_until_held(RouteId::kGetBlobChunk, 1));
    cancel_engine_work(*w.state);
    // The fault goes first, then the held request. A further chunk request would then be answered
    // at once and show up in the count below.
    w.sender.server->clear_faults();
    w.sender.server->release_held(RouteId::kGetBlobChunk);
    t.join();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, "locked");
    EXPECT_EQ(w.chunk_gets(), held + 1) << "no chunk is asked for after the abort";
    EXPECT_EQ(read_file(target), old);
    EXPECT_TRUE(w.leftovers().empty());
    // The table of running transfers is shared between threads, so it is read under its mutex. It
    // must be empty because the guard's registration ends with the fetch, even an aborted one.
    conc::MutexLock lock(w.state->transfers_mu);
    EXPECT_TRUE(w.state->transfers.running.empty());
  }

  // A folder that does not exist: io after the first event, no traffic.
  {
    auto sub = w.state->page_events.subscribe();
    const uint64_t before = w.chunk_gets();
    auto saved = w.download(p, w.out + "/missing/f.bin", 0, "m");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, "io");
    EXPECT_EQ(saved.error().code, 2003u);
    EXPECT_EQ(drain(sub), (std::vector<TransferProgress>{{"m", 0, content.size()}}));
    EXPECT_EQ(w.chunk_gets(), before);
  }

  // A success survives a power loss right after it: the data was synced
  // before the rename.
  auto saved = w.download(p, target);
  ASSERT_TRUE(saved.has_value()) << saved.error().to_json();
  ASSERT_TRUE(w.faulty.drop_unsynced_data().has_value());
  EXPECT_EQ(read_file(target), content);
}

TEST(DownloadFile, TwoDownloadsToOneTargetAtOnce) {
  TwoEngines w;
  const Bytes content = pattern(5000);
  Posted p = w.post(TwoEngines::attachment(w.upload(content), "f.bin", "text/plain"));
  const std::string target = w.out + "/same.bin";
  // The path is listed twice because each of the two downloads takes one grant for it.
  grant_dialog_paths(*w.state, PathGrant::kWrite, {target, target});
  w.sender.server->set_fault(RouteId::kGetBlobChunk, FaultMode::held());
  Result<void, AppError> a = Ok();
  Result<void, AppError> b = Ok();
  std::thread ta([&] { a = download_file(w.state, p.room, p.message, 0, target, "a"); });
  std::thread tb([&] { b = download_file(w.state, p.room, p.message, 0, target, "b"); });
  // A download creates its temporary file before it asks for a chunk, so two held requests mean
  // that both files exist at this moment.
  ASSERT_TRUE(w.sender.server->wait_until_held(RouteId::kGetBlobChunk, 2));
  EXPECT_EQ(w.leftovers().size(), 2u) << "each writes its own temporary file";
  w.sender.server->clear_faults();
  w.sender.server->release_held(RouteId::kGetBlobChunk);
  ta.join();
  tb.join();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Whichever rename comes last wins. Both files hold the same whole content, so the order does
  // not matter.
  EXPECT_EQ(read_file(target), content);
  EXPECT_TRUE(w.leftovers().empty());
}

TEST(DownloadFile, ReadOnceBlobsGoOnlyAfterAWholeRead) {
  TwoEngines w;
  const Bytes content = pattern(3000);
  Posted p = w.post(TwoEngines::attachment(w.upload(content, BlobKind::kDeleteAfterDownload), "once.png",
                                            "image/png"));
  const std::string target = w.out + "/once.png";

  // A failed rename keeps the blob: the next download still finds it.
  w.faulty.fail_on(fs::FsOp::kRename);
  auto failed = w.download(p, target);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, "io");
  // download_file tells the fetch not to delete and sends the delete itself after the rename and
  // the folder sync, so a failed rename never reaches it.
  EXPECT_EQ(w.deletes(), 0u);
  // Nothing is cleared in between: the test counts on the rename fault being spent by the first
  // attempt.
  auto saved = w.download(p, target);
  ASSERT_TRUE(saved.has_value()) << saved.error().to_json();
  EXPECT_EQ(read_file(target), content);
  EXPECT_EQ(w.deletes(), 1u);
  // A new target with its own grant, so the missing blob is the only thing that can stop this
  // download.
  auto gone = w.download(p, w.out + "/again.png");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, "relay_not_found");

  // A preview answers even when its delete fails.
  Posted q = w.post(TwoEngines::attachment(w.upload(content, BlobKind::kDeleteAfterDownload), "p.png",
                                            "image/png"));
  w.sender.server->set_fault(RouteId::kDeleteBlobByKey, FaultMode::with_status(500));
  // Here the fetch itself is asked to delete the blob after the read. The relay answers that
  // delete with 500, and the picture must still come back.
  auto shown = w.preview(q);
  w.sender.server->clear_faults();
  ASSERT_TRUE(shown.has_value()) << shown.error().to_json();
  EXPECT_EQ(records::base64_decode(*shown), content);
  // The refused delete reached the relay and is counted: one from the download, one from this
  // preview.
  EXPECT_EQ(w.deletes(), 2u);

  // A preview that fails halfway sends no delete.
  Posted r = w.post(TwoEngines::attachment(w.upload(pattern(kChunkPlaintextMax + 1), BlobKind::kDeleteAfterDownload),
                                            "r.png", "image/png"));
  // The blob is one byte longer than a chunk, so there is a second request for the bad body to
  // spoil, after a first chunk that opened well.
  w.sender.server->set_fault(RouteId::kGetBlobChunk, FaultMode::raw_body(Bytes(64, 2)).from_request(2));
  auto half = w.preview(r);
  w.sender.server->clear_faults();
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().kind, "crypto");
  EXPECT_EQ(w.deletes(), 2u);
}

TEST(AttachmentPreview, PicturesWithinTheCap) {
  TwoEngines w;
  // Exactly the cap, 8'388'608 bytes. The preview refuses only sizes above it, so this one must
  // pass and fill the buffer to its last permitted byte.
  const Bytes largest = pattern(kMaxPreviewBytes);
  Posted big = w.post(TwoEngines::attachment(w.upload(largest), "big.webp", "image/webp"));
  const uint64_t before = w.chunk_gets();
  auto shown = w.preview(big);
  ASSERT_TRUE(shown.has_value()) << shown.error().to_json();
  EXPECT_EQ(records::base64_decode(*shown), largest);
  EXPECT_EQ(w.chunk_gets(), before + 3) << "8 MiB is three chunks";

  Posted typed = w.post(TwoEngines::attachment(w.upload(pattern(20)), "a.png", "IMAGE/PNG; x=y"));
  EXPECT_TRUE(w.preview(typed).has_value()) << "case and parameters are ignored";

  // Refused before any chunk is asked for: the blob need not exist.
  auto crafted = [&](uint64_t size, std::string type) {
    // Made by hand with an id that was never uploaded. attachment copies the size, so the stated
    // and the blob's size are both `size`. A preview that asked the relay would get another error
    // than the expected "invalid attachment".
    engine::rooms::body::BlobRef ref;
    ref.id = records::Id16{0xcc};
    ref.size = size;
    return w.post(TwoEngines::attachment(std::move(ref), "x", std::move(type)));
  };
  const uint64_t after = w.chunk_gets();
  struct Case {
    const char* why;
    Posted posted;
  };
  // Building the table posts to the receiver's own store only. The first case fails on size with a
  // permitted type, the other two on type with a size of 10.
  const Case cases[] = {
      {"one byte over the cap", crafted(kMaxPreviewBytes + 1, "image/png")},
      {"a vector picture", crafted(10, "image/svg+xml")},
      {"no picture", crafted(10, "application/octet-stream")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = w.preview(c.posted);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid attachment");
  }
  EXPECT_EQ(w.chunk_gets(), after);
}

TEST(AttachmentPreview, NoPageRecordOrEventHoldsAKey) {
  TwoEngines w;
  auto ref = w.upload(pattern(100));
  // Both keys are copied out as hex here because the reference is moved into the message below.
  const std::string read_hex = hex_encode(ref.read_key.span());
  const std::string file_hex = hex_encode(ref.file_key.span());
  Posted p = w.post(TwoEngines::attachment(std::move(ref), "k.png", "image/png"));
  auto sub = w.state->page_events.subscribe();
  ASSERT_TRUE(w.download(p, w.out + "/k.png").has_value());
  auto shown = w.preview(p);
  ASSERT_TRUE(shown.has_value()) << shown.error().to_json();

  // Gathers what the page can receive for this attachment: the preview's text, the progress events
  // and, below, the JSON of each message in the room. One string is then searched for both keys.
  std::string seen = *shown;
  for (const TransferProgress& e : drain(sub)) seen += e.transfer + std::to_string(e.done_bytes);
  auto list = engine::load_room_messages(*w.receiver, *records::parse_hex16(p.room));
  ASSERT_TRUE(list.has_value());
  for (engine::RoomMessage& m : *list) {
    json::Writer jw;
    dto::write_content_dto(jw, dto::content_dto_from_engine(std::move(*m.content)));
    seen += jw.take();
  }
  for (const std::string& key : {read_hex, file_hex}) {
    EXPECT_EQ(seen.find(key), std::string::npos);
    // Hex may be written in capitals, so both spellings are searched for.
    EXPECT_EQ(seen.find(upper(key)), std::string::npos);
  }
}

}  // namespace
}  // namespace orv::desktop::files
