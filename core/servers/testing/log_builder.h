// Test support: fixed signing keys and a builder of signed server log
// entries that tracks the head a real author would see.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/records/server_op.h"
#include "core/records/signing.h"
#include "core/servers/derive.h"
#include "core/servers/state_machine.h"

namespace orv::servers::testing {

inline crypto::Ed25519KeyPair key_pair(uint8_t fill) {
  return crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed::from(Bytes(32, fill)));
}
inline Id16 id16(uint8_t fill) {
  Id16 v;
  v.fill(fill);
  return v;
}
inline Key32 key32(uint8_t fill) {
  Key32 v;
  v.fill(fill);
  return v;
}
inline Id16 role_id(uint8_t n) {
  Id16 v = id16(0xA0);
  v[15] = n;
  return v;
}

inline SignedServerOp make_create(const crypto::Ed25519KeyPair& k, std::string name = "Orvane",
                                  Id16 nonce = id16(7)) {
  return records::sign_server_op(ServerOp{Id16{}, Key32{}, records::server_op::Create{std::move(name), nonce}}, k);
}

// make_op signs `kind` on `prev`, naming `also_seen` (sorted here) as the
// other heads its author held.
inline SignedServerOp make_op(const crypto::Ed25519KeyPair& k, const Id16& server, const Key32& prev,
                              records::ServerOpKind kind, std::vector<Key32> also_seen = {}) {
  std::sort(also_seen.begin(), also_seen.end());
  return records::sign_server_op(ServerOp{server, prev, std::move(kind), std::move(also_seen)}, k);
}

// LogBuilder keeps a live state beside the log it writes: each `add` signs
// the operation against the current head (or a given one), applies it and
// records the entry with the next seq.
class LogBuilder {
 public:
  explicit LogBuilder(const crypto::Ed25519KeyPair& owner) {
    SignedServerOp c = make_create(owner);
    state_ = server_genesis(c, 0).value();
    log_.push_back({0, c});
  }
  Verdict add(const crypto::Ed25519KeyPair& k, records::ServerOpKind kind) {
    return add_at(k, state_.head, std::move(kind));
  }
  Verdict add_at(const crypto::Ed25519KeyPair& k, const Key32& prev, records::ServerOpKind kind) {
    SignedServerOp op = make_op(k, state_.id, prev, std::move(kind));
    ++seq_;
    log_.push_back({seq_, op});
    return apply_server_op(state_, op, seq_);
  }
  const records::ServerState& state() const { return state_; }
  records::ServerState& state() { return state_; }
  const std::vector<records::ServerLogEntry>& log() const { return log_; }
  Id16 channel(uint8_t seed) const { return channel_room_id(state_.id, id16(seed)); }

 private:
  records::ServerState state_;
  std::vector<records::ServerLogEntry> log_;
  uint64_t seq_ = 0;
};

}  // namespace orv::servers::testing
