#include "core/transport/quic/endpoint.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>

#include "core/concurrency/blocking.h"
#include "core/concurrency/mutex.h"
#include "core/transport/quic/internal/addresses.h"
#include "core/transport/quic/internal/test_hooks.h"
#include "core/transport/quic/internal/tls.h"

namespace orv::transport::quic {

namespace internal {

namespace {

constexpr size_t kCidLen = 16;
// A stream's writer blocks once this many bytes wait to be sent.
constexpr uint64_t kMaxUnsent = 1 << 20;
constexpr size_t kChunk = 64 * 1024;
// One packet takes stream bytes from at most this many chunks.
constexpr size_t kPacketChunks = 16;
constexpr uint64_t kStreamWindow = 1 << 20;
constexpr uint64_t kConnWindow = 4 << 20;
constexpr uint64_t kMaxStreams = 100;
constexpr size_t kPacketBuffer = 1500;
// The largest UDP payload either family can carry; receive buffers hold one.
constexpr size_t kMaxDatagram = 65535;
// Each socket asks for this much kernel buffer each way: with a path's
// largest datagrams, the default holds only a handful, and a burst the
// reader cannot take at once would be lost.
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kReceiveBuffer = 65536;
constexpr size_t kReceiveBatch = 8;
constexpr int kDatagramsPerRound = 64;
constexpr int kPacketsPerRound = 256;
// Packets of one connection go to the kernel in batches of equal-sized
// segments (UDP GSO): one call for many packets. A batch stays within one
// UDP datagram's size and the kernel's segment limit.
constexpr size_t kBatchBytes = 65000;
constexpr size_t kBatchSegments = 64;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint64_t to_ns(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * NGTCP2_MILLISECONDS; }

std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

}  // namespace

// SendChunk holds bytes handed to QUIC until the peer acknowledges them;
// its storage never moves, because QUIC keeps pointers into it for resends.
struct SendChunk {
  std::vector<uint8_t> bytes;
  uint64_t offset = 0;  // stream offset of bytes[0]
  uint64_t end() const { return offset + bytes.size(); }
};

// ReceivedBytes holds a stream's bytes that arrived and were not yet read,
// in the pieces they came in: each byte is copied once on the way in and
// once on the way out, and never moved while it waits.
class ReceivedBytes {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(const uint8_t* data, size_t len) {
    if (len == 0) return;
    if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < len) {
      pieces_.emplace_back();
      // Small pieces share a block, so a stream of short messages does not
      // cost an allocation each.
      pieces_.back().reserve(std::max(len, kSmallBlock));
    }
    pieces_.back().insert(pieces_.back().end(), data, data + len);
    size_ += len;
  }

  // take copies up to out.size() bytes, oldest first, and returns how many.
  size_t take(std::span<uint8_t> out) {
    size_t n = 0;
    while (n < out.size() && !pieces_.empty()) {
      const std::vector<uint8_t>& front = pieces_.front();
      const size_t k = std::min(out.size() - n, front.size() - front_pos_);
      std::memcpy(out.data() + n, front.data() + front_pos_, k);
      n += k;
      front_pos_ += k;
      if (front_pos_ == front.size()) {
        pieces_.pop_front();
        front_pos_ = 0;
      }
    }
    size_ -= n;
    return n;
  }

 private:
  static constexpr size_t kSmallBlock = 16 * 1024;
  std::deque<std::vector<uint8_t>> pieces_;
  size_t front_pos_ = 0;  // bytes of the front piece already taken
  size_t size_ = 0;
};

struct StreamState {
  ReceivedBytes recv;  // received and not yet read
  bool recv_fin = false;
  bool reset = false;
  uint64_t consumed = 0;  // read by the caller, not yet returned as credit
  std::deque<SendChunk> send;
  uint64_t acked = 0;    // every byte below this offset is acknowledged
  uint64_t sent = 0;     // every byte below this offset went to QUIC
  uint64_t written = 0;  // every byte below this offset was written
  bool fin = false;
  bool fin_sent = false;
  bool blocked = false;  // flow control holds it this round
  bool closed = false;   // QUIC forgot the stream
  bool drained = false;  // the reader saw its end or its reset
};

enum class ConnState : uint8_t { kHandshaking, kOpen, kClosed };

// ConnMemory holds every block the QUIC library allocates for one
// connection, so that ending the connection frees all of them. The library
// does not always give its blocks back: when an acknowledgement shows
// packets lost, the frames it builds to resend their stream data are now and
// then never freed, not even by ngtcp2_conn_del, so a connection that lost
// packets under load would leak a few kilobytes. Every call into the library
// for a connection runs under the core's mutex, so the list needs no lock of
// its own.
class ConnMemory {
 public:
  ConnMemory() {
    mem_.user_data = this;
    mem_.malloc = [](size_t size, void* self) { return static_cast<ConnMemory*>(self)->allocate(size); };
    mem_.free = [](void* ptr, void* self) { static_cast<ConnMemory*>(self)->release(ptr); };
    mem_.calloc = [](size_t n, size_t size, void* self) -> void* {
      if (size != 0 && n > SIZE_MAX / size) return nullptr;
      void* p = static_cast<ConnMemory*>(self)->allocate(n * size);
      if (p != nullptr) std::memset(p, 0, n * size);
      return p;
    };
    mem_.realloc = [](void* ptr, size_t size, void* self) { return static_cast<ConnMemory*>(self)->resize(ptr, size); };
  }
  ~ConnMemory() { free_all(); }
  ConnMemory(const ConnMemory&) = delete;
  ConnMemory& operator=(const ConnMemory&) = delete;

  const ngtcp2_mem* get() const { return &mem_; }

  // free_all frees what the library still holds; call it only once the
  // connection that used this memory is deleted.
  void free_all() {
    while (head_.next != &head_) {
      Block* b = head_.next;
      unlink(b);
      std::free(b);
    }
  }

 private:
  // Block heads each allocation; its size keeps malloc's alignment.
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
  };

  void link(Block* b) {
    b->prev = &head_;
    b->next = head_.next;
    head_.next->prev = b;
    head_.next = b;
  }
  static void unlink(Block* b) {
    b->prev->next = b->next;
    b->next->prev = b->prev;
  }
  static Block* block_of(void* ptr) { return static_cast<Block*>(ptr) - 1; }

  void* allocate(size_t size) {
    if (size > SIZE_MAX - sizeof(Block)) return nullptr;
    auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (b == nullptr) return nullptr;
    link(b);
    return b + 1;
  }
  void release(void* ptr) {
    if (ptr == nullptr) return;
    Block* b = block_of(ptr);
    unlink(b);
    std::free(b);
  }
  void* resize(void* ptr, size_t size) {
    if (ptr == nullptr) return allocate(size);
    if (size > SIZE_MAX - sizeof(Block)) return nullptr;
    Block* old = block_of(ptr);
    unlink(old);
    auto* b = static_cast<Block*>(std::realloc(old, sizeof(Block) + size));
    if (b == nullptr) {
      link(old);
      return nullptr;
    }
    link(b);
    return b + 1;
  }

  Block head_{&head_, &head_};
  ngtcp2_mem mem_{};
};

// Conn is one QUIC connection. Every field is guarded by its Core's mutex;
// only the I/O thread touches `q` and `tls` once the connection runs.
struct Conn {
  Core* core = nullptr;
  ConnMemory memory;
  ngtcp2_conn* q = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool client = false;
  ConnState state = ConnState::kHandshaking;
  int fd = -1;
  Sockaddr local;
  Sockaddr remote;
  // host_packet is the packet size for a path that stays on this machine
  // (0 for any other path, whose packets QUIC sizes by its own discovery).
  // It applies once the handshake is done, so the handshake's datagrams
  // have their usual sizes.
  size_t host_packet = 0;
  PublicKey expected{};
  PublicKey remote_key{};
  bool have_key = false;
  bool offered = false;  // handed to the accept queue
  std::map<int64_t, StreamState> streams;
  std::deque<int64_t> incoming;
  uint64_t unreported = 0;  // bytes read on every stream, not yet credited
  std::vector<std::string> cids;
  bool close_wanted = false;
  // error is the QUIC library's error that ended the connection, 0 if none.
  int error = 0;
  // on_closed runs once, on the I/O thread under the core's mutex, when the
  // connection ends.
  std::function<void()> on_closed;
  uint64_t close_code = 0;
  std::string close_reason;
  std::optional<std::pair<uint64_t, std::string>> peer_close;

  ~Conn() { release(); }
  void release() {
    if (q != nullptr) ngtcp2_conn_del(q);
    q = nullptr;
    if (tls != nullptr) gnutls_deinit(tls);
    tls = nullptr;
    memory.free_all();
  }
  bool done() const { return state == ConnState::kClosed || close_wanted; }
};

struct Core {
  conc::Mutex mu;
  std::condition_variable_any cv;
  EndpointOptions options;
  std::shared_ptr<const TlsProfile> profile;
  TestHooks hooks;
  int fd4 = -1;
  int fd6 = -1;
  int wake_fd = -1;
  std::atomic<bool> wake_pending{false};
  uint16_t port4 = 0;
  uint16_t port6 = 0;
  Sockaddr local4;
  Sockaddr local6;
  SecretArray<32> reset_secret;
  std::vector<std::shared_ptr<Conn>> conns ORV_GUARDED_BY(mu);
  // by_cid is guarded by mu too; the QUIC callbacks, which run under it, keep it.
  std::unordered_map<std::string, Conn*> by_cid;
  std::deque<std::shared_ptr<Conn>> accepted ORV_GUARDED_BY(mu);
  bool closing ORV_GUARDED_BY(mu) = false;
  bool closed ORV_GUARDED_BY(mu) = false;
  size_t datagrams ORV_GUARDED_BY(mu) = 0;
  // Whether the sockets take batches of packets in one call; cleared for
  // good when the kernel refuses one. Only the I/O thread uses these.
  bool batches = true;
  std::vector<uint8_t> batch = std::vector<uint8_t>(kMaxDatagram);
  // changed is set by a round that may have let a caller's wait end: a
  // datagram handled, stream bytes handed to QUIC, a timer run, a
  // connection ended or offered. Rounds that did none of these (a wake
  // whose work QUIC could not take yet) wake no one. I/O thread only.
  bool changed = false;
  std::thread io;

  ~Core() {
    for (int fd : {fd4, fd6, wake_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // wake has the I/O thread run a round soon. Callers queue their work
  // first, under the mutex; one wake covers every piece queued before the
  // I/O thread takes it, so later ones skip the system call.
  void wake() {
    if (wake_pending.exchange(true)) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  void run();
  void round(bool read4, bool read6) ORV_REQUIRES(mu);
  void receive(int fd, const Sockaddr& local) ORV_REQUIRES(mu);
  void datagram(int fd, const Sockaddr& local, const Sockaddr& from, const uint8_t* data, size_t len)
      ORV_REQUIRES(mu);
  void accept_initial(int fd, const Sockaddr& local, const Sockaddr& from, const uint8_t* data, size_t len)
      ORV_REQUIRES(mu);
  void flush(Conn& c, ngtcp2_tstamp ts) ORV_REQUIRES(mu);
  void send_close(Conn& c, ngtcp2_tstamp ts) ORV_REQUIRES(mu);
  void fail(Conn& c, int liberr, ngtcp2_tstamp ts) ORV_REQUIRES(mu);
  void finish(Conn& c) ORV_REQUIRES(mu);
  void send_packet(Conn& c, const uint8_t* data, size_t len);
  void send_batch(Conn& c, const uint8_t* data, size_t len, size_t segment);
  std::shared_ptr<Conn> new_conn(bool client, int fd, const Sockaddr& local, const Sockaddr& remote,
                                 const ngtcp2_cid* dcid, const ngtcp2_cid* scid, uint32_t version,
                                 const ngtcp2_cid* original_dcid) ORV_REQUIRES(mu);
  size_t handshaking() const ORV_REQUIRES(mu) {
    return static_cast<size_t>(std::count_if(conns.begin(), conns.end(), [](const std::shared_ptr<Conn>& c) {
      return !c->client && c->state == ConnState::kHandshaking;
    }));
  }
};

namespace {

Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  Conn* c = conn_of(user_data);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->core->reset_secret.data(), 32, cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::string key = cid_key(cid->data, cid->datalen);
  c->core->by_cid[key] = c;
  c->cids.push_back(std::move(key));
  return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  Conn* c = conn_of(user_data);
  const std::string key = cid_key(cid->data, cid->datalen);
  auto it = c->core->by_cid.find(key);
  if (it != c->core->by_cid.end() && it->second == c) c->core->by_cid.erase(it);
  c->cids.erase(std::remove(c->cids.begin(), c->cids.end(), key), c->cids.end());
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  Conn* c = conn_of(user_data);
  gnutls_datum_t alpn{nullptr, 0};
  const std::string_view want = c->core->profile->alpn();
  if (gnutls_alpn_get_selected_protocol(c->tls, &alpn) != 0 || alpn.size != want.size() ||
      std::memcmp(alpn.data, want.data(), want.size()) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Where the profile asks for it, the peer must have proven itself: for
  // device links the client the key it dialled, the server any key, which
  // its caller then judges.
  if (c->core->profile->needs_peer_proof(c->client) && !c->have_key) return NGTCP2_ERR_CALLBACK_FAILURE;
  // A client counts its link only once the server confirmed the handshake:
  // in TLS 1.3 the client finishes before the server has judged the
  // client's certificate.
  if (!c->client) c->state = ConnState::kOpen;
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* user_data) {
  Conn* c = conn_of(user_data);
  if (c->client && (c->have_key || !c->core->profile->needs_peer_proof(true))) c->state = ConnState::kOpen;
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                        size_t len, void* user_data, void*) {
  Conn* c = conn_of(user_data);
  StreamState& s = c->streams[stream_id];
  s.recv.append(data, len);
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s.recv_fin = true;
  return 0;
}

int stream_open_cb(ngtcp2_conn*, int64_t stream_id, void* user_data) {
  Conn* c = conn_of(user_data);
  // Only bidirectional streams are offered; the peer may open no others.
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  c->streams.try_emplace(stream_id);
  c->incoming.push_back(stream_id);
  return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t len, void* user_data,
                                void*) {
  Conn* c = conn_of(user_data);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  StreamState& s = it->second;
  s.acked = std::max(s.acked, offset + len);
  while (!s.send.empty() && s.send.front().end() <= s.acked) s.send.pop_front();
  return 0;
}

int stream_close_cb(ngtcp2_conn* q, uint32_t, int64_t stream_id, uint64_t, void* user_data, void*) {
  Conn* c = conn_of(user_data);
  auto it = c->streams.find(stream_id);
  if (it != c->streams.end()) {
    it->second.closed = true;
    it->second.send.clear();
  }
  // The peer may open one more stream for each of its streams that ended;
  // QUIC leaves raising that limit to us.
  const bool ours = ngtcp2_conn_is_server(q) ? (stream_id & 1) == 1 : (stream_id & 1) == 0;
  if (!ours && ngtcp2_is_bidi_stream(stream_id)) ngtcp2_conn_extend_max_streams_bidi(q, 1);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t, void* user_data, void*) {
  Conn* c = conn_of(user_data);
  auto it = c->streams.find(stream_id);
  if (it != c->streams.end()) it->second.reset = true;
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
  Conn* c = conn_of(user_data);
  auto it = c->streams.find(stream_id);
  if (it != c->streams.end()) it->second.blocked = false;
  return 0;
}

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->q; }

// verify_peer runs inside the TLS handshake on both sides, once the peer's
// certificate has arrived. A refusal fails the handshake.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  Conn* c = static_cast<Conn*>(ref->user_data);
  if (!c->core->profile->verify(session, c->client, c->expected, &c->remote_key)) return -1;
  c->have_key = true;
  return 0;
}

ngtcp2_callbacks callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.remove_connection_id = remove_connection_id_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.stream_open = stream_open_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  return cb;
}

}  // namespace

std::shared_ptr<Conn> Core::new_conn(bool client, int fd, const Sockaddr& local_addr, const Sockaddr& remote_addr,
                                     const ngtcp2_cid* dcid, const ngtcp2_cid* scid, uint32_t version,
                                     const ngtcp2_cid* original_dcid) {
  auto c = std::make_shared<Conn>();
  c->core = this;
  c->client = client;
  c->fd = fd;
  c->local = local_addr;
  c->remote = remote_addr;
  c->ref.get_conn = get_conn_cb;
  c->ref.user_data = c.get();

  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(c->local.get());
  path.local.addrlen = c->local.len;
  path.remote.addr = const_cast<sockaddr*>(c->remote.get());
  path.remote.addrlen = c->remote.len;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = to_ns(options.handshake_timeout);
  settings.max_window = kConnWindow;
  settings.max_stream_window = kStreamWindow;
  // A path within this machine carries what its route's MTU allows, which
  // the kernel knows for certain; QUIC's discovery would stop far below
  // (its probes end at Ethernet sizes). Every other path starts at QUIC's
  // minimum and grows only as far as its probes come back.
  if (const size_t host = hooks.host_paths_as_others ? 0 : host_path_payload(remote_addr); host > kPacketBuffer) {
    c->host_packet = host;
    settings.max_tx_udp_payload_size = host;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = kMaxStreams;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.max_idle_timeout = to_ns(options.idle_timeout);
  if (original_dcid != nullptr) params.original_dcid = *original_dcid;

  const ngtcp2_callbacks cb = callbacks(client);
  int rv = client ? ngtcp2_conn_client_new(&c->q, dcid, scid, &path, version, &cb, &settings, &params,
                                           c->memory.get(), c.get())
                  : ngtcp2_conn_server_new(&c->q, dcid, scid, &path, version, &cb, &settings, &params,
                                           c->memory.get(), c.get());
  if (rv != 0) {
    c->q = nullptr;
    return nullptr;
  }
  ngtcp2_conn_set_keep_alive_timeout(c->q, to_ns(options.keep_alive));

  if (gnutls_init(&c->tls, client ? GNUTLS_CLIENT : GNUTLS_SERVER) != 0) {
    c->tls = nullptr;
    return nullptr;
  }
  const int configured = client ? ngtcp2_crypto_gnutls_configure_client_session(c->tls)
                                : ngtcp2_crypto_gnutls_configure_server_session(c->tls);
  if (configured != 0 || !profile->configure(c->tls, client)) return nullptr;
  gnutls_session_set_verify_function(c->tls, verify_peer);
  gnutls_session_set_ptr(c->tls, &c->ref);
  ngtcp2_conn_set_tls_native_handle(c->q, c->tls);

  c->cids.push_back(cid_key(scid->data, scid->datalen));
  by_cid[c->cids.back()] = c.get();
  if (original_dcid != nullptr) {
    c->cids.push_back(cid_key(original_dcid->data, original_dcid->datalen));
    by_cid[c->cids.back()] = c.get();
  }
  conns.push_back(c);
  return c;
}

void Core::send_packet(Conn& c, const uint8_t* data, size_t len) {
  // A full socket buffer drops the packet; QUIC's loss recovery resends.
  if (::sendto(c.fd, data, len, MSG_DONTWAIT, c.remote.get(), c.remote.len) >= 0) return;
  // Too large for what the kernel now knows of the path: the packet is lost
  // like any other, and the connection's later packets keep to the usual
  // size.
  if (errno == EMSGSIZE && len > kPacketBuffer) c.host_packet = 0;
}

// send_batch sends `len` bytes of packets that are each `segment` bytes
// long, but for a shorter last one: on the wire they are the same datagrams
// as one call for each.
void Core::send_batch(Conn& c, const uint8_t* data, size_t len, size_t segment) {
  if (len > segment && batches) {
    iovec iov{const_cast<uint8_t*>(data), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(c.remote.get());
    msg.msg_namelen = c.remote.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    if (::sendmsg(c.fd, &msg, MSG_DONTWAIT) >= 0) return;
    // A full socket buffer drops the batch, as it would the packets one by
    // one; loss recovery resends.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return;
    // A kernel or device without segmentation offload: one call per packet
    // from now on. A segment larger than one route's MTU (EINVAL, EMSGSIZE)
    // says nothing of the others: only this batch goes one by one.
    if (errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) batches = false;
  }
  for (size_t off = 0; off < len; off += segment) send_packet(c, data + off, std::min(segment, len - off));
}

void Core::finish(Conn& c) {
  changed = true;
  if (c.on_closed) {
    auto notify = std::move(c.on_closed);
    c.on_closed = nullptr;
    notify();
  }
  for (const std::string& key : c.cids) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second == &c) by_cid.erase(it);
  }
  c.cids.clear();
  c.state = ConnState::kClosed;
  c.release();
}

void Core::send_close(Conn& c, ngtcp2_tstamp ts) {
  if (c.q == nullptr) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, c.close_code, reinterpret_cast<const uint8_t*>(c.close_reason.data()), c.close_reason.size());
  uint8_t buf[kPacketBuffer];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.q, &ps.path, nullptr, buf, sizeof buf, &ccerr, ts);
  if (n > 0) send_packet(c, buf, static_cast<size_t>(n));
}

void Core::fail(Conn& c, int liberr, ngtcp2_tstamp ts) {
  if (c.error == 0) c.error = liberr;
  if (c.q != nullptr && liberr != NGTCP2_ERR_DRAINING && liberr != NGTCP2_ERR_DROP_CONN &&
      liberr != NGTCP2_ERR_IDLE_CLOSE && liberr != NGTCP2_ERR_HANDSHAKE_TIMEOUT &&
      !ngtcp2_conn_is_in_closing_period(c.q) && !ngtcp2_conn_is_in_draining_period(c.q)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (liberr == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c.q), nullptr,
                                                                  0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    uint8_t buf[kPacketBuffer];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.q, &ps.path, nullptr, buf, sizeof buf, &ccerr, ts);
    if (n > 0) send_packet(c, buf, static_cast<size_t>(n));
  }
  if (liberr == NGTCP2_ERR_DRAINING && c.q != nullptr) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c.q, &ccerr);
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      c.peer_close = std::make_pair(ccerr.error_code, std::string(reinterpret_cast<const char*>(ccerr.reason),
                                                                  ccerr.reason == nullptr ? 0 : ccerr.reasonlen));
    }
  }
  finish(c);
}

void Core::flush(Conn& c, ngtcp2_tstamp ts) {
  if (c.q == nullptr) return;
  c.unreported = 0;
  for (auto& [id, s] : c.streams) {
    // The connection's credit comes back even for a stream QUIC already
    // forgot; otherwise every stream closed before its last bytes were read
    // would shrink the connection's window for good.
    if (s.consumed > 0) {
      if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c.q, id, s.consumed);
      ngtcp2_conn_extend_max_offset(c.q, s.consumed);
    }
    s.consumed = 0;
    s.blocked = false;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  // The packets written so far and not yet sent: `count` of them, all
  // `segment` bytes long but the last, which may be shorter.
  size_t used = 0;
  size_t segment = 0;
  size_t count = 0;
  const auto send_pending = [&] {
    if (used > 0) send_batch(c, batch.data(), used, segment);
    used = 0;
    segment = 0;
    count = 0;
  };
  const size_t packet =
      c.host_packet > 0 && ngtcp2_conn_get_handshake_completed(c.q) != 0 ? c.host_packet : kPacketBuffer;
  for (int i = 0; i < kPacketsPerRound; ++i) {
    if (used > 0 && used + packet > kBatchBytes) send_pending();
    uint8_t* buf = batch.data() + used;
    // The first stream with bytes to send, or a finish to send.
    int64_t sid = -1;
    StreamState* s = nullptr;
    if (c.state == ConnState::kOpen) {
      for (auto& [id, st] : c.streams) {
        if (st.blocked || st.closed) continue;
        if (st.sent < st.written || (st.fin && !st.fin_sent)) {
          sid = id;
          s = &st;
          break;
        }
      }
    }
    ngtcp2_ssize n = 0;
    if (s != nullptr) {
      // The unsent bytes, across as many chunks as one packet can take, so
      // a packet larger than what is left of a chunk still goes out full.
      std::array<ngtcp2_vec, kPacketChunks> vecs{};
      size_t nvecs = 0;
      size_t pending = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      for (const SendChunk& chunk : s->send) {
        if (chunk.end() <= s->sent) continue;
        const uint64_t skip = chunk.offset < s->sent ? s->sent - chunk.offset : 0;
        vecs[nvecs].base = const_cast<uint8_t*>(chunk.bytes.data() + skip);
        vecs[nvecs].len = chunk.bytes.size() - skip;
        pending += vecs[nvecs].len;
        if (++nvecs == vecs.size() || pending >= packet) break;
      }
      if (s->fin && s->sent + pending == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize taken = -1;
      n = ngtcp2_conn_writev_stream(c.q, &ps.path, nullptr, buf, packet, &taken, flags, sid, vecs.data(), nvecs,
                                    ts);
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        s->blocked = true;
        continue;
      }
      if (n < 0) {
        send_pending();
        return fail(c, static_cast<int>(n), ts);
      }
      if (taken >= 0) {
        changed = true;
        s->sent += static_cast<uint64_t>(taken);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->sent == s->written) s->fin_sent = true;
      } else if (n == 0) {
        break;
      }
    } else {
      n = ngtcp2_conn_write_pkt(c.q, &ps.path, nullptr, buf, packet, ts);
      if (n < 0) {
        send_pending();
        return fail(c, static_cast<int>(n), ts);
      }
    }
    if (n == 0) break;
    const auto len = static_cast<size_t>(n);
    if (count > 0 && len > segment) {
      // Longer than the batch's packets: it starts the next batch.
      send_pending();
      std::memmove(batch.data(), buf, len);
    }
    if (count == 0) segment = len;
    used += len;
    ++count;
    // A shorter packet can only end a batch.
    if (len < segment || count == kBatchSegments) send_pending();
  }
  send_pending();
  // The handshake's few packets go out unpaced: pacing them on the initial
  // round-trip estimate (333 ms, before any sample) holds each flight back
  // by tens of milliseconds. Their bytes still count in the first paced
  // interval, which then uses the measured round trip.
  if (ngtcp2_conn_get_handshake_completed(c.q) != 0) ngtcp2_conn_update_pkt_tx_time(c.q, ts);
}

void Core::accept_initial(int fd, const Sockaddr& local_addr, const Sockaddr& from, const uint8_t* data,
                          size_t len) {
  // Unauthenticated senders can make us hold state, so both the whole
  // number of connections and those still in their handshake are bounded;
  // beyond that an Initial is dropped and its sender may try again.
  if (closing || conns.size() >= kMaxConnections || handshaking() >= kMaxHandshaking) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  auto c = new_conn(false, fd, local_addr, from, &hd.scid, &scid, hd.version, &hd.dcid);
  if (c == nullptr) return;
  const ngtcp2_path path{{const_cast<sockaddr*>(c->local.get()), c->local.len},
                         {const_cast<sockaddr*>(c->remote.get()), c->remote.len},
                         nullptr};
  const ngtcp2_tstamp ts = now_ts();
  const int rv = ngtcp2_conn_read_pkt(c->q, &path, nullptr, data, len, ts);
  if (rv != 0) fail(*c, rv, ts);
}

void Core::datagram(int fd, const Sockaddr& local_addr, const Sockaddr& from, const uint8_t* data, size_t len) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it == by_cid.end()) {
    // Only a long-header packet can start a connection.
    if ((data[0] & 0x80) != 0) accept_initial(fd, local_addr, from, data, len);
    return;
  }
  Conn& c = *it->second;
  if (c.q == nullptr || c.close_wanted) return;
  const ngtcp2_path path{{const_cast<sockaddr*>(local_addr.get()), local_addr.len},
                         {const_cast<sockaddr*>(from.get()), from.len},
                         nullptr};
  const ngtcp2_tstamp ts = now_ts();
  const int rv = ngtcp2_conn_read_pkt(c.q, &path, nullptr, data, len, ts);
  if (rv != 0) fail(c, rv, ts);
}

void Core::receive(int fd, const Sockaddr& local_addr) {
  if (fd < 0) return;
  // One call takes up to kReceiveBatch reads, each of which may hold many
  // datagrams of one sender.
  struct Slot {
    Sockaddr from;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  };
  static thread_local std::vector<uint8_t> bufs(kReceiveBatch * kReceiveBuffer);
  static thread_local std::array<Slot, kReceiveBatch> slots;
  std::array<iovec, kReceiveBatch> iovs;
  std::array<mmsghdr, kReceiveBatch> msgs;
  // The budget counts datagrams, not reads: one read can hold dozens, and a
  // flooding sender must not hold timers and other links back for longer.
  int handled = 0;
  while (handled < kDatagramsPerRound) {
    const auto want =
        static_cast<unsigned>(std::min<int>(static_cast<int>(kReceiveBatch), kDatagramsPerRound - handled));
    for (unsigned i = 0; i < want; ++i) {
      iovs[i] = iovec{bufs.data() + i * kReceiveBuffer, kReceiveBuffer};
      msghdr& msg = msgs[i].msg_hdr;
      msg = msghdr{};
      msg.msg_name = slots[i].from.get();
      msg.msg_namelen = sizeof slots[i].from.storage;
      msg.msg_iov = &iovs[i];
      msg.msg_iovlen = 1;
      msg.msg_control = slots[i].control;
      msg.msg_controllen = sizeof slots[i].control;
      msgs[i].msg_len = 0;
    }
    const int got = ::recvmmsg(fd, msgs.data(), want, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    for (int i = 0; i < got; ++i) {
      msghdr& msg = msgs[i].msg_hdr;
      const uint8_t* data = static_cast<const uint8_t*>(iovs[i].iov_base);
      const size_t n = msgs[i].msg_len;
      if (n == 0) continue;
      Sockaddr& from = slots[i].from;
      from.len = msg.msg_namelen;
      // The kernel may hand over several datagrams of one sender at once,
      // all `segment` bytes long but the last; each is handled as its own.
      size_t segment = n;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          if (size > 0) segment = static_cast<size_t>(size);
        }
      }
      size_t end = n;
      // Of a batch cut short by the buffer only the whole datagrams count.
      if ((msg.msg_flags & MSG_TRUNC) != 0 && segment < end) end -= end % segment;
      for (size_t off = 0; off < end; off += segment) {
        changed = true;
        ++datagrams;
        ++handled;
        if (hooks.deaf) continue;
        datagram(fd, local_addr, from, data + off, std::min(segment, end - off));
      }
    }
    // Fewer than asked for: the socket is empty for now.
    if (static_cast<unsigned>(got) < want) return;
  }
}

// round handles what arrived on the sockets poll found readable, runs due
// timers and sends what is waiting.
void Core::round(bool read4, bool read6) {
  if (read4) receive(fd4, local4);
  if (read6) receive(fd6, local6);
  const ngtcp2_tstamp ts = now_ts();
  for (const auto& c : conns) {
    if (c->q == nullptr) continue;
    if (c->close_wanted || closing) {
      if (c->state == ConnState::kOpen) send_close(*c, ts);
      finish(*c);
      continue;
    }
    if (ngtcp2_conn_get_expiry(c->q) <= ts) {
      changed = true;
      const int rv = ngtcp2_conn_handle_expiry(c->q, ts);
      if (rv != 0) {
        fail(*c, rv, ts);
        continue;
      }
    }
    flush(*c, ts);
  }
  // A server connection that finished its handshake waits for accept.
  for (const auto& c : conns) {
    if (!c->client && c->state == ConnState::kOpen && c->q != nullptr && !c->close_wanted) {
      if (!c->offered) {
        changed = true;
        c->offered = true;
        accepted.push_back(c);
      }
    }
  }
  // A stream that ended cleanly and whose reader saw its end is forgotten,
  // so a long-lived link does not keep every stream it ever carried.
  for (const auto& c : conns) {
    std::erase_if(c->streams, [](const auto& entry) {
      return entry.second.closed && entry.second.drained && !entry.second.reset;
    });
  }
  std::erase_if(conns, [](const std::shared_ptr<Conn>& c) { return c->state == ConnState::kClosed; });
  std::erase_if(accepted, [](const std::shared_ptr<Conn>& c) { return c->state == ConnState::kClosed; });
}

void Core::run() {
  for (;;) {
    int timeout_ms = -1;
    {
      conc::MutexLock l(mu);
      if (closing) {
        round(true, true);
        closed = true;
        accepted.clear();
        cv.notify_all();
        return;
      }
      const ngtcp2_tstamp ts = now_ts();
      ngtcp2_tstamp next = UINT64_MAX;
      for (const auto& c : conns) {
        if (c->q != nullptr) next = std::min(next, ngtcp2_conn_get_expiry(c->q));
      }
      if (next != UINT64_MAX) {
        timeout_ms = next <= ts ? 0 : static_cast<int>(std::min<uint64_t>((next - ts + 999'999) / 1'000'000, 60'000));
      }
    }
    pollfd fds[3] = {{wake_fd, POLLIN, 0}, {fd4, POLLIN, 0}, {fd6, POLLIN, 0}};
    ::poll(fds, 3, timeout_ms);
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t v = 0;
      [[maybe_unused]] ssize_t n = ::read(wake_fd, &v, sizeof v);
    }
    // Cleared before the round, which then sees all work queued so far;
    // work queued from here on wakes the next poll.
    wake_pending.store(false);
    size_t seen = 0;
    {
      conc::MutexLock l(mu);
      round((fds[1].revents & POLLIN) != 0, (fds[2].revents & POLLIN) != 0);
      seen = datagrams;
      if (changed) cv.notify_all();
      changed = false;
    }
    if (hooks.after_round) hooks.after_round(seen);
  }
}

namespace {

int open_socket_at(const Sockaddr& at, Sockaddr* local, uint16_t* port) {
  const int family = at.family();
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // Datagrams of one sender may arrive together; a kernel without this
  // hands them over one by one.
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  // Datagrams are never fragmented: one too large for the path is lost, or
  // refused at once when the kernel knows the path is smaller, which is
  // what QUIC's path MTU discovery relies on.
  if (family == AF_INET6) {
    const int dont = IPV6_PMTUDISC_DO;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &dont, sizeof dont);
  } else {
    const int dont = IP_PMTUDISC_DO;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont);
  }
  // The kernel caps these at its own limits; smaller buffers only cost
  // resends.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  if (::bind(fd, at.get(), at.len) != 0) {
    ::close(fd);
    return -1;
  }
  Sockaddr bound;
  bound.len = sizeof bound.storage;
  if (::getsockname(fd, bound.get(), &bound.len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound.storage)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&bound.storage)->sin_port);
  *local = bound;
  return fd;
}

int open_socket(int family, Sockaddr* local, uint16_t* port) {
  return open_socket_at(any_address(family, 0), local, port);
}

}  // namespace

std::shared_ptr<Core> start_core(std::shared_ptr<const TlsProfile> profile, EndpointOptions options, TestHooks hooks,
                                 const std::vector<Sockaddr>* at) {
  if (profile == nullptr) return nullptr;
  auto core = std::make_shared<Core>();
  core->options = options;
  core->hooks = std::move(hooks);
  core->batches = !core->hooks.single_sends;
  core->profile = std::move(profile);
  randombytes_buf(core->reset_secret.data(), core->reset_secret.size());
  if (at == nullptr) {
    core->fd4 = open_socket(AF_INET, &core->local4, &core->port4);
    core->fd6 = open_socket(AF_INET6, &core->local6, &core->port6);
  } else {
    for (const Sockaddr& a : *at) {
      if (a.family() == AF_INET && core->fd4 < 0) core->fd4 = open_socket_at(a, &core->local4, &core->port4);
      if (a.family() == AF_INET6 && core->fd6 < 0) core->fd6 = open_socket_at(a, &core->local6, &core->port6);
    }
  }
  if (core->fd4 < 0 && core->fd6 < 0) return nullptr;
  core->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (core->wake_fd < 0) return nullptr;
  core->io = std::thread([c = core.get()] { c->run(); });
  return core;
}

}  // namespace internal

Sockaddr any_address(int family, uint16_t port) {
  Sockaddr any;
  if (family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&any.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_any;
    sin6->sin6_port = htons(port);
    any.len = sizeof(sockaddr_in6);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&any.storage);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    sin->sin_port = htons(port);
    any.len = sizeof(sockaddr_in);
  }
  return any;
}

Sockaddr loopback_address(int family, uint16_t port) {
  Sockaddr a = any_address(family, port);
  if (family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_addr = in6addr_loopback;
  } else {
    reinterpret_cast<sockaddr_in*>(&a.storage)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  return a;
}

using internal::ConnState;

// ---- Endpoint ----

std::shared_ptr<Endpoint> Endpoint::bind(SecretArray<32> secret, EndpointOptions options) {
  return internal::bind_with_hooks(std::move(secret), options, internal::TestHooks{});
}

std::shared_ptr<Endpoint> internal::bind_with_hooks(SecretArray<32> secret, EndpointOptions options,
                                                    TestHooks hooks) {
  auto identity = internal::make_identity(secret);
  if (!identity) return nullptr;
  const PublicKey key = identity->public_key;
  auto profile = internal::peer_profile(std::move(*identity), hooks.alpn, hooks.present_certificate);
  auto core = internal::start_core(std::move(profile), options, std::move(hooks), nullptr);
  if (core == nullptr) return nullptr;
  return std::shared_ptr<Endpoint>(new Endpoint(core, key));
}

std::shared_ptr<Endpoint> Endpoint::bind_profile(TlsProfilePtr profile, EndpointOptions options,
                                                 const std::vector<Sockaddr>& at) {
  auto core = internal::start_core(std::move(profile), options, internal::TestHooks{}, &at);
  if (core == nullptr) return nullptr;
  return std::shared_ptr<Endpoint>(new Endpoint(core, PublicKey{}));
}

Result<std::shared_ptr<Link>, DialError> Endpoint::dial(const Sockaddr& target, conc::Deadline deadline,
                                                        std::stop_token stop) {
  const bool v6 = target.family() == AF_INET6;
  const int fd = v6 ? core_->fd6 : core_->fd4;
  if (fd < 0 || (target.family() != AF_INET && !v6)) return Err(DialError::kNotStarted);
  conc::MutexLock l(core_->mu);
  if (core_->closing || core_->closed || core_->conns.size() >= kMaxConnections) {
    return Err(DialError::kNotStarted);
  }
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  dcid.datalen = internal::kCidLen;
  scid.datalen = internal::kCidLen;
  randombytes_buf(dcid.data, dcid.datalen);
  randombytes_buf(scid.data, scid.datalen);
  auto c = core_->new_conn(true, fd, v6 ? core_->local6 : core_->local4, target, &dcid, &scid, NGTCP2_PROTO_VER_V1,
                           nullptr);
  if (c == nullptr) return Err(DialError::kNotStarted);
  core_->wake();
  conc::wait_until(core_->cv, core_->mu, stop, deadline, [&]() ORV_NO_THREAD_SAFETY_ANALYSIS {
    return c->state != ConnState::kHandshaking || core_->closed;
  });
  if (c->state == ConnState::kOpen && !c->close_wanted) {
    return std::shared_ptr<Link>(new Link(core_, c, c->remote_key));
  }
  const bool ended = c->state == ConnState::kClosed;
  if (!ended) {
    // Stopped, out of time or closed while dialling: the I/O thread ends it.
    c->close_wanted = true;
    core_->wake();
  }
  if (ended && c->error == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return Err(DialError::kTimedOut);
  if (!ended && !stop.stop_requested() && !core_->closed) return Err(DialError::kTimedOut);
  return Err(DialError::kFailed);
}

Endpoint::~Endpoint() { close(); }

void Endpoint::close() {
  {
    conc::MutexLock l(core_->mu);
    core_->closing = true;
  }
  core_->wake();
  if (core_->io.joinable()) {
    if (core_->io.get_id() == std::this_thread::get_id()) {
      core_->io.detach();
    } else {
      core_->io.join();
    }
  }
}

uint16_t Endpoint::port_v4() const { return core_->port4; }
uint16_t Endpoint::port_v6() const { return core_->port6; }

std::vector<records::SocketAddress> Endpoint::addresses() const {
  return internal::local_addresses(core_->port4, core_->port6, kMaxAddresses);
}

size_t Endpoint::connection_count() const {
  conc::MutexLock l(core_->mu);
  return core_->conns.size();
}

size_t Endpoint::handshaking_count() const {
  conc::MutexLock l(core_->mu);
  return core_->handshaking();
}

Result<std::shared_ptr<Link>, QuicError> Endpoint::connect(const PublicKey& remote,
                                                           const std::vector<records::SocketAddress>& sockets,
                                                           std::stop_token stop) {
  if (!internal::is_valid_point(remote)) return Err(QuicError::kConnectFailed);
  for (const internal::Sockaddr& target : internal::dial_targets(sockets)) {
    const bool v6 = target.family() == AF_INET6;
    const int fd = v6 ? core_->fd6 : core_->fd4;
    if (fd < 0) continue;
    conc::BlockingScope blocking;
    conc::MutexLock l(core_->mu);
    if (core_->closing || core_->closed) return Err(QuicError::kConnectFailed);
    if (core_->conns.size() >= kMaxConnections) return Err(QuicError::kConnectFailed);
    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    dcid.datalen = internal::kCidLen;
    scid.datalen = internal::kCidLen;
    randombytes_buf(dcid.data, dcid.datalen);
    randombytes_buf(scid.data, scid.datalen);
    auto c = core_->new_conn(true, fd, v6 ? core_->local6 : core_->local4, target, &dcid, &scid,
                             NGTCP2_PROTO_VER_V1, nullptr);
    if (c == nullptr) continue;
    c->expected = remote;
    core_->wake();
    // A condition variable runs its predicate with the mutex held; the
    // analysis cannot see that through the library's wait, so each
    // predicate here says it.
    core_->cv.wait(core_->mu, stop,
                   [&]() ORV_REQUIRES(core_->mu) { return c->state != ConnState::kHandshaking || core_->closed; });
    if (c->state == ConnState::kOpen && !c->close_wanted) {
      return std::shared_ptr<Link>(new Link(core_, c, c->remote_key));
    }
    if (c->state != ConnState::kClosed) {
      // Stopped or closed while dialling: the I/O thread ends it.
      c->close_wanted = true;
      core_->wake();
    }
    if (stop.stop_requested()) return Err(QuicError::kConnectFailed);
  }
  return Err(QuicError::kConnectFailed);
}

Result<std::shared_ptr<Link>, QuicError> Endpoint::accept(std::stop_token stop) {
  conc::BlockingScope blocking;
  conc::MutexLock l(core_->mu);
  for (;;) {
    core_->cv.wait(core_->mu, stop, [&]() ORV_REQUIRES(core_->mu) {
      return core_->closed || core_->closing || !core_->accepted.empty();
    });
    if (core_->closed || core_->closing || stop.stop_requested()) return Err(QuicError::kClosed);
    auto c = core_->accepted.front();
    core_->accepted.pop_front();
    if (c->state != ConnState::kOpen || c->close_wanted) continue;
    return std::shared_ptr<Link>(new Link(core_, c, c->remote_key));
  }
}

// ---- Link ----

Link::~Link() {
  conc::MutexLock l(core_->mu);
  if (conn_->state != ConnState::kClosed && !conn_->close_wanted) {
    conn_->close_wanted = true;
    core_->wake();
  }
}

void Link::close(uint64_t code, std::string_view reason) {
  conc::MutexLock l(core_->mu);
  if (conn_->state == ConnState::kClosed || conn_->close_wanted) return;
  conn_->close_wanted = true;
  conn_->close_code = code;
  conn_->close_reason = std::string(reason);
  core_->wake();
}

void Link::on_closed(std::function<void()> fn) {
  {
    conc::MutexLock l(core_->mu);
    if (conn_->state != ConnState::kClosed && !core_->closed) {
      conn_->on_closed = std::move(fn);
      return;
    }
  }
  fn();
}

Sockaddr Link::remote_address() const {
  conc::MutexLock l(core_->mu);
  return conn_->remote;
}

bool Link::is_closed() const {
  conc::MutexLock l(core_->mu);
  return conn_->done() || core_->closed;
}

std::optional<std::pair<uint64_t, std::string>> Link::peer_close() const {
  conc::MutexLock l(core_->mu);
  return conn_->peer_close;
}

Result<Stream, QuicError> Link::open_stream(std::stop_token stop) {
  conc::BlockingScope blocking;
  conc::MutexLock l(core_->mu);
  for (;;) {
    if (conn_->done() || core_->closed || conn_->q == nullptr) return Err(QuicError::kClosed);
    int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_->q, &id, nullptr);
    if (rv == 0) {
      conn_->streams.try_emplace(id);
      return Stream(core_, conn_, id);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return Err(QuicError::kClosed);
    // The peer allows no more streams yet; its next credit wakes us.
    core_->cv.wait(core_->mu, stop, [&]() ORV_REQUIRES(core_->mu) {
      return conn_->done() || core_->closed || conn_->q == nullptr || ngtcp2_conn_get_streams_bidi_left(conn_->q) > 0;
    });
    if (stop.stop_requested()) return Err(QuicError::kClosed);
  }
}

Result<Stream, QuicError> Link::accept_stream(std::stop_token stop) {
  conc::BlockingScope blocking;
  conc::MutexLock l(core_->mu);
  core_->cv.wait(core_->mu, stop,
                 [&]() ORV_REQUIRES(core_->mu) { return conn_->done() || core_->closed || !conn_->incoming.empty(); });
  if (conn_->incoming.empty()) return Err(QuicError::kClosed);
  const int64_t id = conn_->incoming.front();
  conn_->incoming.pop_front();
  return Stream(core_, conn_, id);
}

// ---- Stream ----
//
// A stream's state may be forgotten by the I/O thread whenever the mutex is
// free (once QUIC and the reader are both done with it), so every wait looks
// it up afresh rather than holding a reference across the wait.

namespace {

internal::StreamState* find_stream(internal::Conn& c, int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : &it->second;
}

}  // namespace

Result<std::monostate, QuicError> Stream::write_until(std::span<const uint8_t> bytes, conc::Deadline deadline,
                                                     std::stop_token stop) {
  conc::BlockingScope blocking;
  conc::MutexLock l(core_->mu);
  while (!bytes.empty()) {
    const bool ready = conc::wait_until(core_->cv, core_->mu, stop, deadline, [&]() ORV_NO_THREAD_SAFETY_ANALYSIS {
      internal::StreamState* s = find_stream(*conn_, id_);
      return s == nullptr || conn_->done() || s->closed || s->written - s->sent < internal::kMaxUnsent;
    });
    if (!ready && !stop.stop_requested()) return Err(QuicError::kTimedOut);
    internal::StreamState* s = find_stream(*conn_, id_);
    if (s == nullptr || conn_->done() || s->closed || s->fin || s->reset || stop.stop_requested()) {
      return Err(QuicError::kClosed);
    }
    const size_t n = std::min(bytes.size(), internal::kChunk);
    internal::SendChunk chunk;
    chunk.bytes.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    chunk.offset = s->written;
    s->written += n;
    s->send.push_back(std::move(chunk));
    bytes = bytes.subspan(n);
    core_->wake();
  }
  return std::monostate{};
}

Result<std::monostate, QuicError> Stream::flush(std::stop_token stop) {
  conc::BlockingScope blocking;
  conc::MutexLock l(core_->mu);
  core_->cv.wait(core_->mu, stop, [&] {
    internal::StreamState* s = find_stream(*conn_, id_);
    return s == nullptr || conn_->done() || s->closed || s->acked >= s->written;
  });
  internal::StreamState* s = find_stream(*conn_, id_);
  // A stream QUIC closed has had everything acknowledged, unless it was
  // reset or the link ended first; one already forgotten ended cleanly.
  if (s == nullptr) return conn_->done() ? Result<std::monostate, QuicError>(Err(QuicError::kClosed))
                                         : Result<std::monostate, QuicError>(std::monostate{});
  if (s->acked >= s->written) return std::monostate{};
  if (s != nullptr && s->closed && !s->reset && !conn_->done()) return std::monostate{};
  return Err(QuicError::kClosed);
}

void Stream::shutdown() {
  conc::MutexLock l(core_->mu);
  internal::StreamState* s = find_stream(*conn_, id_);
  if (s == nullptr) return;
  s->fin = true;
  core_->wake();
}

Result<size_t, QuicError> Stream::read_until(std::span<uint8_t> out, conc::Deadline deadline, std::stop_token stop) {
  conc::BlockingScope blocking;
  conc::MutexLock l(core_->mu);
  const bool ready = conc::wait_until(core_->cv, core_->mu, stop, deadline, [&]() ORV_NO_THREAD_SAFETY_ANALYSIS {
    internal::StreamState* s = find_stream(*conn_, id_);
    return s == nullptr || !s->recv.empty() || s->recv_fin || s->reset || conn_->done() ||
           core_->closed;
  });
  if (!ready && !stop.stop_requested()) return Err(QuicError::kTimedOut);
  internal::StreamState* s = find_stream(*conn_, id_);
  if (s == nullptr) return Err(QuicError::kClosed);
  if (!s->recv.empty() && !s->reset) {
    const size_t n = s->recv.take(out);
    s->consumed += n;
    conn_->unreported += n;
    // Credit goes back in batches: a window update per read would cost a
    // round of the I/O thread and a packet for every few kilobytes.
    // A sender held by either window has a whole window outstanding, so
    // reading it crosses a quarter and sends the update.
    if (s->consumed >= internal::kStreamWindow / 4 || conn_->unreported >= internal::kConnWindow / 4) {
      core_->wake();
    }
    return n;
  }
  if (s->recv_fin || s->reset) {
    s->drained = true;
    core_->wake();
  }
  if (s->recv_fin && !s->reset) return size_t{0};
  return Err(QuicError::kClosed);
}

}  // namespace orv::transport::quic
