// Server log replay. The first byte picks the mode:
//  - even: the rest is a list of log entries in their compact form, replayed
//    as they are (mostly bad signatures, so the entry checks are what runs);
//  - odd: the rest is read as a script of operations, each signed with one
//    of three fixed keys against a head the script picks, applied one by one
//    the way members' intake does (entries refused with 0, 1, 2 or 4 are not
//    logged), so the kinds' rules are reached; some name one or two heads
//    of the log, or heads no entry makes, as also seen.
// Either way a log the intake kept must replay, and the same entries in
// the other order must reach the same state and the same order digest.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/records/compact.h"
#include "core/records/server_op.h"
#include "core/records/signing.h"
#include "core/servers/derive.h"
#include "core/servers/replay.h"
#include "core/servers/state_machine.h"

using namespace orv;
using namespace orv::servers;
namespace so = orv::records::server_op;

namespace {

void check_replay(const std::vector<records::ServerLogEntry>& log, const records::ServerState* live) {
  auto out = replay_server_log(log);
  if (!out.has_value()) {
    if (live != nullptr) std::abort();  // a log the intake kept always replays
    return;
  }
  // The order the entries come in decides nothing: the same entries served
  // the other way round (the Create first) reach the same order of what
  // took effect, and the same state but for the relay's last number.
  std::vector<records::ServerLogEntry> reversed(log.begin() + 1, log.end());
  std::reverse(reversed.begin(), reversed.end());
  reversed.insert(reversed.begin(), log.front());
  auto back = replay_server_log(reversed, std::nullopt, ReplayOptions{0, false});
  if (!back.has_value() || back->order_digest != out->order_digest) std::abort();
  records::ServerState a = out->state;
  records::ServerState b = back->state;
  a.last_seq = b.last_seq = 0;
  if (!(a == b)) std::abort();
}

struct Script {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  template <size_t N>
  std::array<uint8_t, N> small_id() {
    // Ids from a pool of four, so that later operations name earlier ones.
    std::array<uint8_t, N> v{};
    v.fill(static_cast<uint8_t>(byte() & 3));
    return v;
  }
};

const std::vector<crypto::Ed25519KeyPair>& keys() {
  static const auto* k = [] {
    auto* v = new std::vector<crypto::Ed25519KeyPair>;
    for (uint8_t i = 1; i <= 3; ++i) v->push_back(crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed::from(Bytes(32, i))));
    return v;
  }();
  return *k;
}

records::ServerOpKind kind_from(Script& s, const Id16& server) {
  auto name = [&] { return std::string(1 + (s.byte() & 1), static_cast<char>(s.byte())); };
  auto member = [&] { return keys()[s.byte() % 3].public_key(); };
  auto channel = [&] { return channel_room_id(server, s.small_id<16>()); };
  auto role = [&] {
    Id16 r = s.small_id<16>();
    r[15] = s.byte() % 6;
    if (s.byte() & 1) r.fill(0), r[15] = static_cast<uint8_t>(1 + s.byte() % 4);
    return r;
  };
  auto bits = [&] { return static_cast<uint32_t>(s.byte()) | ((s.byte() & 0x80) ? 0x100u : 0u); };
  switch (s.byte() % 17) {
    case 0: return so::Create{name(), s.small_id<16>()};
    case 1: {
      std::optional<Id16> parent;
      if (s.byte() & 1) parent = channel();
      return so::CreateChannel{s.small_id<16>(), parent, name(), static_cast<records::ChannelKind>(s.byte() % 3),
                               (s.byte() & 1) != 0};
    }
    case 2: return so::RenameChannel{channel(), name()};
    case 3: return so::DeleteChannel{channel()};
    case 4: return so::CreateRole{role(), name(), bits()};
    case 5: return so::SetRolePermissions{role(), bits()};
    case 6: return so::AssignRole{member(), role()};
    case 7: return so::UnassignRole{member(), role()};
    case 8: return so::SetOverride{channel(), role(), bits(), bits()};
    case 9: return so::Kick{member()};
    case 10: return so::Ban{member()};
    case 11: return so::Unban{member()};
    case 12: return so::Pin{channel(), s.small_id<16>()};
    case 13: return so::Unpin{channel(), s.small_id<16>()};
    case 14: {
      std::optional<uint32_t> max;
      if (s.byte() & 1) max = s.byte() % 3;
      return so::Admit{s.small_id<32>(), member(), max};
    }
    case 15: return so::AddEmoji{s.small_id<16>(), name(), false, false, {}};
    default: return so::RemoveEmoji{s.small_id<16>()};
  }
}

void scripted(Script s) {
  const auto& k = keys();
  auto create = records::sign_server_op(
      records::ServerOp{Id16{}, Key32{}, so::Create{"fuzz", Id16{}}}, k[0]);
  records::ServerState live = server_genesis(create, 0).value();
  std::vector<records::ServerLogEntry> log{{0, create}};
  std::vector<Key32> made{live.head};
  for (int i = 0; i < 48 && s.n > 0; ++i) {
    const uint8_t ctl = s.byte();
    Key32 prev = live.head;
    if (ctl & 0x10) prev = live.recent_heads[s.byte() % live.recent_heads.size()];
    if ((ctl & 0x60) == 0x60) prev[0] ^= 1;  // most likely unknown
    const uint64_t seq = live.last_seq + (ctl >> 7);  // 0 gives refusal 2
    std::vector<Key32> seen;
    if (ctl & 0x08) {
      for (int j = 1 + (s.byte() & 1); j > 0; --j) {
        Key32 h = made[s.byte() % made.size()];
        if (s.byte() & 0x80) h[1] ^= 1;  // a head no entry makes
        if (h != prev && std::find(seen.begin(), seen.end(), h) == seen.end()) seen.push_back(h);
      }
      std::sort(seen.begin(), seen.end());
    }
    auto op = records::sign_server_op(records::ServerOp{live.id, prev, kind_from(s, live.id), std::move(seen)},
                                      k[ctl % 3]);
    auto v = apply_server_op(live, op, seq);
    if (!v.has_value() && (v.error().code <= 2 || v.error().code == 4)) continue;
    made.push_back(next_server_log_head(prev, op));
    log.push_back({seq, op});
  }
  check_replay(log, &live);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    records::CompactReader r(ByteView(data + 1, size - 1));
    auto log = records::read_log_entries(r);
    if (!log.has_value()) return 0;
    check_replay(*log, nullptr);
    return 0;
  }
  scripted(Script{data + 1, size - 1});
  return 0;
}
