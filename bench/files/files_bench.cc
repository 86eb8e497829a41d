// Uploading a file as an encrypted blob to the test relay, run as its own
// process on 127.0.0.1, through the real HTTP client.
//
// BM_UploadBlob is the whole upload of a file on disk: reads, sealing, the
// creation, every chunk's PUT and the finish. BM_SealedChunksOnly sends the
// same blob's chunks, sealed beforehand in memory, with the same client:
// the relay round trips and the transfer alone. The upload should cost at
// most 1.3 times the second, so that reading and sealing one chunk at a
// time adds little to the network's share.
//
// BM_DownloadFile is the page command that saves a 100 MiB attachment: the
// lookup in the room, every chunk's GET, opening, the writes into the
// temporary file, its sync, the rename and the folder's sync.
// BM_ChunksIntoFile gets and opens the same chunks with the same client into
// a file synced once: the download should cost at most 1.3 times that.
//
// After the timings the binary reports the peak resident memory an upload
// and a download add (VmHWM, reset through /proc/self/clear_refs) for 20 and
// 100 MiB: one chunk in flight means the two should be alike and at most
// 24 MiB. Under
// AddressSanitizer freed buffers wait in its quarantine, so only a build
// without it shows the true figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/common/timing_reporter.h"
#include "core/base/blob_limits.h"
#include "core/crypto/random.h"
#include "core/engine/hub/engine.h"
#include "core/engine/direct/files/upload.h"
#include "core/files/chunk.h"
#include "core/identity/device_records.h"
#include "core/records/signing.h"
#include "core/engine/room_logic/body.h"
#include "core/engine/room_logic/ids.h"
#include "core/records/room_op.h"
#include "core/relay/http_client.h"
#include "core/storage/store.h"
#include "desktop/commands/files/download.h"
#include "desktop/state/state.h"

namespace orv::engine {
namespace {

std::string temp_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "orv-filesbench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

// RelayProcess starts orvane-test-relay and reads its URL and id.
struct RelayProcess {
  pid_t pid = -1;
  std::string url;
  Key32 id{};
  std::string dir = temp_dir();

  RelayProcess() {
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const std::string data = dir + "/relay";
      execl(ORVANE_TEST_RELAY_BIN, ORVANE_TEST_RELAY_BIN, "--port", "0", "--data-dir", data.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      if (s.rfind("url ", 0) == 0) url = s.substr(4);
      if (s.rfind("relay id ", 0) == 0) {
        auto bytes = hex_decode(s.substr(9));
        if (!bytes || bytes->size() != 32) std::abort();
        std::copy(bytes->begin(), bytes->end(), id.begin());
        break;
      }
    }
    fclose(f);
    if (url.empty()) std::abort();
  }
  ~RelayProcess() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
};

// World: one engine signed in to the relay process, and its relay client.
struct World {
  RelayProcess relay;
  std::string dir = temp_dir();
  std::shared_ptr<relay::RelayHttpClient> client;
  std::shared_ptr<Engine> engine;

  World() {
    auto made = relay::RelayHttpClient::create(relay.url);
    if (!made) std::abort();
    client = std::move(made).value();
    EngineConfig config;
    config.data_dir = dir;
    config.relay_url = relay.url;
    config.relay_id = relay.id;
    config.vault_kdf = storage::VaultKdfParams{8, 1, 1};
    engine = Engine::create(std::move(config), client, std::make_shared<SystemClock>());
    sign_in();
  }
  ~World() { std::filesystem::remove_all(dir); }

  void sign_in() {
    fs::FileSystem& fs = engine->file_system();
    storage::VaultRecord record;
    record.secret = storage::MasterSeed{*crypto::random_secret<32>()};
    record.account_name = "bench";
    record.device_id = Id16{0xbe, 0x02};
    record.identity_indexes = {0};
    auto key = storage::create_vault(fs, dir, "bench password", storage::VaultKdfParams{8, 1, 1}, record);
    if (!key) std::abort();
    auto id = identity::open_identity(fs, dir, *key, record, 0);
    if (!id) std::abort();
    records::Registration reg;
    reg.identity_key = id->keys.identity_key();
    reg.x25519_key = id->keys.x25519_public_key();
    reg.relay_id = relay.id;
    reg.device_cert = identity::issue_device_cert(id->device_state, id->keys, id->device_id, engine->now_ms());
    reg.username = *records::Username::parse("bench");
    reg.registered_at = engine->now_ms();
    if (!client->post_account({}, records::sign_registration(reg, id->keys.signing()))) std::abort();
    SessionGuard guard = engine->lock_session();
    engine->install_session(guard, UnlockedSession(std::move(key).value(), std::move(record), std::move(id).value()));
  }

  SessionToken token() {
    SessionGuard guard = engine->lock_session();
    UnlockedSession* s = *engine->unlocked_session(guard);
    auto t = engine->session_cache().relay_session_token({}, s->identity().keys, s->identity().device_id, false);
    if (!t) std::abort();
    return std::move(t).value();
  }

  // file writes a file of `size` bytes of varied content once.
  std::string file(uint64_t size) {
    const std::string path = dir + "/file-" + std::to_string(size);
    if (std::filesystem::exists(path)) return path;
    std::ofstream out(path, std::ios::binary);
    Bytes block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + 7);
    for (uint64_t left = size; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
    return path;
  }

  files::BlobRef upload(const std::string& path, uint64_t size) {
    auto f = fs::PosixFileSystem::instance().open_for_read(path);
    if (!f) std::abort();
    auto ref = files::upload_blob(*engine, std::move(f).value(), size, files::BlobKind::kKeep, [](uint64_t) {});
    if (!ref) std::abort();
    return std::move(ref).value();
  }

  void forget(const Id16& blob) {
    SessionToken t = token();
    (void)client->delete_blob({}, t.span(), blob);
  }

  // post puts a message carrying the blob into a room of this engine, as a
  // received message would be stored, and answers its room and message ids.
  std::pair<std::string, std::string> post(const files::BlobRef& ref) {
    rooms::body::MessageContent content;
    rooms::body::Attachment a;
    a.blob.id = ref.id;
    a.blob.read_key = ref.read_key.clone();
    a.blob.file_key = ref.file_key.clone();
    a.blob.size = ref.size;
    a.size = ref.size;
    a.name = "file.bin";
    a.media_type = "application/octet-stream";
    content.attachments.push_back(std::move(a));
    const records::Stamp stamp{1'700'000'000'000 + posted++, 0, Id16{0xbe}};
    const Id16 room{0x0b, 0xe0};
    const records::RoomOp op{stamp, room, Key32{}, records::room_op::Message{rooms::encode_message_body(content), {}, {}}};
    SessionGuard guard = engine->lock_session();
    if (!(*engine->unlocked_session(guard))->identity().store->append_op(op)) std::abort();
    return {records::hex16_string(room), records::hex16_string(rooms::message_id(stamp))};
  }

  // desktop is a desktop state around the engine, for the page command.
  desktop::SharedState desktop() {
    if (!state) state = desktop::new_desktop_state(dir + "/config.json", dir, std::nullopt, std::nullopt, engine);
    return state;
  }

  // download saves the posted attachment to `target` through the command.
  void download(const std::pair<std::string, std::string>& ids, const std::string& target) {
    desktop::SharedState s = desktop();
    desktop::grant_dialog_paths(*s, desktop::PathGrant::kWrite, {target});
    if (!desktop::files::download_file(s, ids.first, ids.second, 0, target, "bench")) std::abort();
  }

  desktop::SharedState state;
  uint64_t posted = 0;
};

constexpr uint64_t kFileBytes = 100u << 20;

// The one world of the run; main lets it go at the end, which stops the
// relay process.
std::unique_ptr<World> g_world;
World& world() {
  if (!g_world) g_world = std::make_unique<World>();
  return *g_world;
}

void BM_UploadBlob(benchmark::State& state) {
  World& w = world();
  const std::string path = w.file(kFileBytes);
  for (auto _ : state) {
    files::BlobRef ref = w.upload(path, kFileBytes);
    state.PauseTiming();
    w.forget(ref.id);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_UploadBlob)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SealedChunksOnly(benchmark::State& state) {
  World& w = world();
  const uint64_t chunks = blob_chunk_count(kFileBytes);
  auto key = *crypto::random_secret<32>();
  const ::orv::files::BlobId sealing_id{};
  std::vector<Bytes> sealed;
  Bytes plain(kChunkPlaintextMax);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 131 + 7);
  for (uint64_t i = 0; i < chunks; ++i) {
    const uint64_t len = std::min<uint64_t>(kChunkPlaintextMax, kFileBytes - i * kChunkPlaintextMax);
    sealed.push_back(*::orv::files::seal_blob_chunk(key.span(), sealing_id, i, i + 1 == chunks,
                                                    ByteView(plain.data(), static_cast<size_t>(len))));
  }
  const Key32 read_token = records::derive_bearer_token(key.span());
  for (auto _ : state) {
    SessionToken t = w.token();
    auto created = w.client->post_blob({}, t.span(), relay::BlobCreate{blob_sealed_size(kFileBytes), read_token});
    if (!created) std::abort();
    for (uint64_t i = 0; i < chunks; ++i) {
      if (!w.client->put_blob_chunk({}, t.span(), created->blob_id, i, sealed[i])) std::abort();
    }
    if (!w.client->post_blob_finish({}, t.span(), created->blob_id)) std::abort();
    state.PauseTiming();
    w.forget(created->blob_id);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_SealedChunksOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The download's blob, uploaded once for the run.
struct Downloadable {
  files::BlobRef ref;
  std::pair<std::string, std::string> ids;
};
Downloadable& downloadable() {
  static Downloadable d = [] {
    World& w = world();
    Downloadable out;
    out.ref = w.upload(w.file(kFileBytes), kFileBytes);
    out.ids = w.post(out.ref);
    return out;
  }();
  return d;
}

void BM_DownloadFile(benchmark::State& state) {
  World& w = world();
  Downloadable& d = downloadable();
  const std::string target = w.dir + "/downloaded.bin";
  for (auto _ : state) w.download(d.ids, target);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DownloadFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ChunksIntoFile(benchmark::State& state) {
  World& w = world();
  Downloadable& d = downloadable();
  const uint64_t chunks = blob_chunk_count(kFileBytes);
  const std::string target = w.dir + "/chunks.bin";
  for (auto _ : state) {
    std::filesystem::remove(target);
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) std::abort();
    for (uint64_t i = 0; i < chunks; ++i) {
      auto sealed = w.client->get_blob_chunk({}, d.ref.id, d.ref.read_key.span(), i);
      if (!sealed) std::abort();
      auto plain = ::orv::files::open_blob_chunk(d.ref.file_key.span(), d.ref.id, i, i + 1 == chunks, *sealed);
      if (!plain) std::abort();
      const uint8_t* p = plain->data();
      size_t left = plain->size();
      while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) std::abort();
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ChunksIntoFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// peak_kib reads VmHWM; reset_peak starts it again from the current size.
uint64_t peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}
uint64_t resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// peak_growth_mib is how far above the resident size before it one upload
// of `size` bytes takes the peak.
double peak_growth_mib(World& w, uint64_t size) {
  const std::string path = w.file(size);
  w.forget(w.upload(path, size).id);  // warm: connections, allocator arenas
  if (!reset_peak()) return -1;
  const uint64_t before = resident_kib();
  files::BlobRef ref = w.upload(path, size);
  const uint64_t peak = peak_kib();
  w.forget(ref.id);
  return static_cast<double>(peak > before ? peak - before : 0) / 1024.0;
}

// download_peak_growth_mib is peak_growth_mib for one download.
double download_peak_growth_mib(World& w, uint64_t size) {
  files::BlobRef ref = w.upload(w.file(size), size);
  const auto ids = w.post(ref);
  const std::string target = w.dir + "/peak.bin";
  w.download(ids, target);  // warm
  if (!reset_peak()) return -1;
  const uint64_t before = resident_kib();
  w.download(ids, target);
  const uint64_t peak = peak_kib();
  w.forget(ref.id);
  return static_cast<double>(peak > before ? peak - before : 0) / 1024.0;
}

}  // namespace
}  // namespace orv::engine

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto upload = reporter.seconds("BM_UploadBlob");
  auto sent = reporter.seconds("BM_SealedChunksOnly");
  if (upload && sent && *sent > 0) {
    std::printf("upload / sealed chunks only: %.2fx (goal: at most 1.3x)\n", *upload / *sent);
  }
  auto& w = orv::engine::world();
  const double small = orv::engine::peak_growth_mib(w, 20u << 20);
  const double large = orv::engine::peak_growth_mib(w, 100u << 20);
  std::printf("peak memory growth of one upload: 20 MiB file %.1f MiB, 100 MiB file %.1f MiB (goal: alike, at most 24 MiB)\n",
              small, large);
  auto download = reporter.seconds("BM_DownloadFile");
  auto chunks = reporter.seconds("BM_ChunksIntoFile");
  if (download && chunks && *chunks > 0) {
    std::printf("download / chunks into a file: %.2fx (goal: at most 1.3x)\n", *download / *chunks);
  }
  const double small_down = orv::engine::download_peak_growth_mib(w, 20u << 20);
  const double large_down = orv::engine::download_peak_growth_mib(w, 100u << 20);
  std::printf("peak memory growth of one download: 20 MiB file %.1f MiB, 100 MiB file %.1f MiB (goal: alike, at most 24 MiB)\n",
              small_down, large_down);
  orv::engine::g_world.reset();
  benchmark::Shutdown();
  return 0;
}
