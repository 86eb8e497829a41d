// TestRelay: the project's own relay for tests, a real HTTP server on
// 127.0.0.1 that serves the relay API with the relay's checks, so that real
// engines (and raw HTTP tests) can talk to it and to each other.
//
// It keeps its state in SQLite (a temporary folder that is removed on stop,
// or a data folder that is kept), signs with an Ed25519 key kept in that
// folder (its public key is the relay id), and offers test controls: a fault
// mode per route, request and connection counters, and a log of the last
// requests. It is test infrastructure: it never binds anything but 127.0.0.1.
//
// Thread contract: every method may be called from any thread while the
// relay runs; request handlers run on the server's own worker threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "test-relay/faults.h"
#include "test-relay/routes.h"

namespace orv::test_relay {

// CannedGif is one GIF search result and the bytes the relay serves for its
// preview and media ids (lower-case hex text).
struct CannedGif {
  std::string id;
  std::string preview_id;
  std::string media_id;
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes preview_bytes;
  Bytes media_bytes;
};

// default_gifs is the small canned set a relay starts with.
std::vector<CannedGif> default_gifs();

inline constexpr uint64_t kDayMs = 86'400'000;
// kDefaultMailboxRetentionDays: the mailbox retention a relay starts with.
inline constexpr uint64_t kDefaultMailboxRetentionDays = 30;

struct Options {
  // port: 0 picks a free port.
  uint16_t port = 0;
  // data_dir: where the database and the key live. Empty: a fresh temporary
  // folder, removed when the relay stops.
  std::string data_dir;
  // clock: the time for expiries and stamps; null is the system clock. Must
  // outlive the relay.
  const Clock* clock = nullptr;
  // The owner for the administration routes: by identity key (owner_pinned)
  // or by username (compared without regard to ASCII case). Neither: nobody
  // may administer. Any other signed-in identity is refused with code 10
  // (kSeatLimitCode) and HTTP 403, and nothing changes.
  std::optional<std::array<uint8_t, 32>> owner_key;
  std::optional<std::string> owner_username;
  // The call server the relay announces in its info and statistics.
  std::optional<std::string> sfu_addr;
  Bytes sfu_cert_der;
  // mailbox_retention_ms: how long a mailbox item is kept at most. An item
  // older than this (by the clock, from when the relay took it) is dropped
  // whatever its acknowledgements, so that a device that never reads again
  // cannot keep its identity's items for ever; one dated ahead of the clock
  // counts as new. Checked whenever a mailbox is read or delivered to.
  uint64_t mailbox_retention_ms = kDefaultMailboxRetentionDays * kDayMs;
  uint64_t challenge_lifetime_ms = 60'000;
  uint64_t session_lifetime_ms = 600'000;
  // keep_alive_seconds: how long an idle connection stays open; stop() waits
  // at most this long for a client that keeps one.
  int keep_alive_seconds = 2;
  size_t worker_threads = 32;
  std::vector<CannedGif> gifs = default_gifs();
};

// apply_owner_setting reads the owner setting (the ORVANE_OWNER variable of
// orvane-test-relay) into options: exactly 64 hex digits, either case, name
// the owner's identity key; any other text is the owner's username; an
// empty text names nobody. Either way it replaces an owner set before.
void apply_owner_setting(Options& options, std::string_view text);

// RecordedRequest is one request as the relay received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  Bytes body;
  std::optional<RouteId> route;  // none for a path no route serves
};

class TestRelay {
 public:
  // start opens the state, binds 127.0.0.1 and serves on a thread of its
  // own. Fails with a text saying what went wrong (port in use, unreadable
  // key, database error).
  static Result<std::unique_ptr<TestRelay>, std::string> start(Options options = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // stop stops serving and waits for the workers; later calls do nothing.
  void stop();

  uint16_t port() const;
  // base_url is "http://127.0.0.1:<port>".
  std::string base_url() const;
  // relay_id is the relay's Ed25519 public key.
  std::array<uint8_t, 32> relay_id() const;
  const std::string& data_dir() const;

  // Fault modes, one per route at a time.
  void set_fault(RouteId route, FaultMode fault);
  void clear_fault(RouteId route);
  void clear_faults();

  // wait_until_held waits until `count` requests in all have reached a held
  // fault (FaultMode::held) on the route since start: true then, false if
  // the relay stops first.
  bool wait_until_held(RouteId route, uint64_t count);
  // release_held lets every request held on the route now go on to its
  // handler. The fault itself stays until cleared or used up, so a later
  // request is held again.
  void release_held(RouteId route);

  // Counters since start: connections accepted, requests per route, and
  // requests no route serves.
  uint64_t accepted_connections() const;
  uint64_t requests(RouteId route) const;
  uint64_t unrouted_requests() const;

  // The last requests received (at most 256), oldest first.
  std::vector<RecordedRequest> recorded_requests() const;
  void clear_recorded_requests();

  // put_mailbox_item stores body in recipient's mailbox as a delivery would
  // (no token or session checked), with the trust-envelope flag as given,
  // so a test can replay or forge what arrives; the item's sequence number,
  // or a text saying what failed.
  Result<uint64_t, std::string> put_mailbox_item(const std::array<uint8_t, 32>& recipient, ByteView body,
                                                 bool trust_envelope);

  // set_gifs replaces the canned GIF data.
  void set_gifs(std::vector<CannedGif> gifs);

  // append_group_item appends bytes to a registered group's stream as a
  // commit or message item numbered with the group's current epoch, as if
  // a member had posted them, without any check; the item's position, or
  // none when the group is unknown or the write fails.
  std::optional<uint64_t> append_group_item(const std::array<uint8_t, 16>& group, bool commit, const Bytes& bytes);

  // inject_mailbox_item puts an item straight into identity's mailbox, as if
  // the relay had taken it at received_ms, with the given trust flag and
  // body (no size or recipient check), and returns its sequence number; 0
  // when the database refused it.
  uint64_t inject_mailbox_item(const std::array<uint8_t, 32>& identity, uint64_t received_ms,
                               bool trust_flag, const Bytes& body);
  // lose_mailbox_item deletes item `seq` from identity's mailbox, with its
  // acknowledgements, as if the relay had lost it: true when it was there.
  bool lose_mailbox_item(const std::array<uint8_t, 32>& identity, uint64_t seq);
  // mailbox_sequences lists the sequence numbers waiting in identity's
  // mailbox, ascending.
  std::vector<uint64_t> mailbox_sequences(const std::array<uint8_t, 32>& identity) const;

  // drop_last_resort_packages forgets the last-resort key packages of
  // identity's devices, as for devices that never published one, so that
  // claims can run a device out of packages. False when the store fails.
  bool drop_last_resort_packages(const std::array<uint8_t, 32>& identity);

  struct Impl;

 private:
  explicit TestRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::test_relay
