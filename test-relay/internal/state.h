// The test relay's state shared by every request handler: the database, the
// keys and the options. Handlers take `mu` for all their database work, so
// each request's reads and writes are one atomic step against every other
// request (the first commit of an epoch wins because of this).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/base/thread_annotations.h"
#include "core/crypto/ed25519.h"
#include "core/opaque/opaque.h"
#include "core/records/engine_error.h"
#include "test-relay/internal/sqlite.h"
#include "test-relay/test_relay.h"

namespace orv::test_relay {

using Id16 = std::array<uint8_t, 16>;
using Key32 = std::array<uint8_t, 32>;
using records::RelayErrorCode;

// PendingLogin is a password login between its two steps. The server state
// holds secrets that cannot leave memory, so logins live only as long as the
// process; a restart makes the client start again.
struct PendingLogin {
  std::string account_name;
  bool account_exists = false;
  uint64_t expires_at_ms = 0;
  opaque::LoginServerState state;
};

struct RelayState {
  RelayState(Options opts, crypto::Ed25519KeyPair key_pair, opaque::ServerSetup setup,
             Database database)
      : options(std::move(opts)),
        clock(options.clock ? options.clock : &SystemClock::instance()),
        key(std::move(key_pair)),
        opaque_setup(std::move(setup)),
        db(std::move(database)) {}

  const Options options;
  const Clock* const clock;
  const crypto::Ed25519KeyPair key;
  const opaque::ServerSetup opaque_setup;
  uint64_t started_at_ms = 0;

  std::mutex mu;
  Database db;                                // guarded by mu
  std::map<Id16, PendingLogin> logins;        // guarded by mu
  std::vector<CannedGif> gifs;                // guarded by mu

  uint64_t now() const { return clock->now_unix_ms(); }
  Key32 relay_id() const { return key.public_key(); }
};

// open_state opens (or creates) the database and keys in dir.
Result<std::unique_ptr<RelayState>, std::string> open_state(Options options,
                                                            const std::string& dir);

}  // namespace orv::test_relay
