// Hostile call signals in a group conversation, then honest ones: A posts
// the signals the input builds and B reads them through its catch-up of the
// group's stream; then A invites to a call and announces a key, and B's call
// state must be exactly what those two signals make of an empty one. B's
// call state is emptied before each input.
//
// Every hostile signal that would change the state if it were taken is
// posted with one taint that must get it refused: a forged author, B's own
// identity, another device in its stamp, a stamp too old for its kind, or
// another room. Those that cannot change what the honest signals leave may
// also go untainted: an Invite (the honest one overwrites it), a Leave of a
// device not in the call, a Voice, and a Join (the relay signs no token
// here, so none verifies). The input is a control byte, then signals, each:
//   kind u8, whose low three bits pick the signal
//     0  Invite: flags u8 (bit 0: another call server address, bit 1:
//        another certificate, bit 2: another call id)
//     1  Join: slot u8, token bytes len u8 | len bytes
//     2  Leave   3, 7  Voice: flags u8   4  KeyUpdate: key id u8, key u8
//     5  len u8 | len bytes sealed as A's plaintext (skipped when it reads
//        as a call signal)
//     6  len u8 | len bytes posted to the stream unsealed
//   and bits 3-5 its taint: 0 none, 1 a stranger's author, 2 B's identity
//   as author, 3 another device, 4 a stamp too old, 5 another room, 6 a
//   stamp ahead by a u16 of seconds (held, or taken as now), 7 none. A
//   KeyUpdate whose taint would let it through takes a stranger's author.
// Control bit 0 has A commit an update first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/calls/call_keys.h"
#include "core/engine/conversations/calls/call_signals.h"
#include "core/engine/conversations/calls/call_state.h"
#include "core/records/call.h"
#include "core/records/room_op.h"
#include "fuzz/engine/group_stream_world.h"

using namespace orv;
using namespace orv::fuzz_engine;

namespace {

constexpr int kHonestCatchUps = 3;
constexpr size_t kMaxSignals = 16;
const char* const kSfuAddress = "127.0.0.1:4433";
const Bytes kSfuCert{0x30, 0x82, 0x01, 0x0a};

void fail(const char* what) {
  std::fprintf(stderr, "call signals: %s\n", what);
  std::abort();
}

World& world() {
  static std::unique_ptr<World> w = [] {
    std::unique_ptr<World> made = World::make();
    if (!made) fail("set-up failed");
    made->b.engine->set_sfu_config(engine::SfuSettings{kSfuAddress, kSfuCert});
    return made;
  }();
  return *w;
}

struct Input {
  const uint8_t* p;
  size_t n;
  bool u8(uint8_t& v) {
    if (n == 0) return false;
    v = *p++;
    --n;
    return true;
  }
  bool bytes(Bytes& out, size_t len) {
    if (n < len) return false;
    out.assign(p, p + len);
    p += len;
    n -= len;
    return true;
  }
};

records::RoomOp signal_op(World& w, records::CallSignal signal) {
  records::RoomOp op;
  op.stamp = w.stamp(w.a);
  op.room = w.room;
  op.author = w.a.identity;
  op.kind = records::room_op::Call{std::move(signal)};
  return op;
}

// post_signal reads one hostile signal after its kind byte and posts it;
// false when the input ends.
bool post_signal(World& w, Input& in, uint8_t kind) {
  const uint8_t which = kind & 7;
  records::CallSignal signal;
  switch (which) {
    case 0: {
      uint8_t flags = 0;
      if (!in.u8(flags)) return false;
      records::call_signal::Invite invite;
      invite.sfu_address = (flags & 1) != 0 ? "127.0.0.1:4434" : kSfuAddress;
      invite.certificate = kSfuCert;
      if ((flags & 2) != 0) invite.certificate.push_back(0);
      invite.call_id = w.room;
      if ((flags & 4) != 0) invite.call_id[15] ^= 1;
      signal.v = std::move(invite);
      break;
    }
    case 1: {
      uint8_t slot = 0, len = 0;
      if (!in.u8(slot) || !in.u8(len)) return false;
      records::call_signal::Join join;
      join.slot = slot;
      Bytes token;
      if (!in.bytes(token, len)) return false;
      // A token that does not read is kept as the empty one.
      if (auto read = records::SignedRoomToken::from_versioned(token)) join.token = std::move(read).value();
      signal.v = std::move(join);
      break;
    }
    case 2:
      signal.v = records::call_signal::Leave{};
      break;
    case 4: {
      uint8_t id = 0, fill = 0;
      if (!in.u8(id) || !in.u8(fill)) return false;
      records::call_signal::KeyUpdate update;
      update.key_id = id;
      update.key.fill(fill);
      signal.v = update;
      break;
    }
    case 5:
    case 6: {
      uint8_t len = 0;
      Bytes raw;
      if (!in.u8(len) || !in.bytes(raw, len)) return false;
      if (which == 6) {
        const Key32 no_token{};
        (void)w.relay->post_group_message({}, w.relay_group, no_token, raw);
        return true;
      }
      auto read = records::RoomOp::from_versioned(raw);
      if (read && read->is_call_signal()) return true;
      if (!w.post_plain(w.a, w.room, raw)) fail("sealing a plaintext failed");
      return true;
    }
    default: {
      uint8_t flags = 0;
      if (!in.u8(flags)) return false;
      signal.v = records::call_signal::Voice{(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0};
      break;
    }
  }

  records::RoomOp op = signal_op(w, std::move(signal));
  uint8_t taint = (kind >> 3) & 7;
  if (which == 4 && (taint == 0 || taint >= 6)) taint = 1;
  switch (taint) {
    case 1:
      op.author = Key32{0x5e, 0x11};
      break;
    case 2:
      op.author = w.b.identity;
      break;
    case 3:
      op.stamp.device[15] ^= 1;
      break;
    case 4:
      op.stamp.wall_ms -= (which == 0 ? engine::kInviteMaxAgeMs : engine::kSignalMaxAgeMs) + 1;
      break;
    case 5:
      op.room[15] ^= 1;
      break;
    case 6: {
      uint8_t hi = 0, lo = 0;
      if (!in.u8(hi) || !in.u8(lo)) return false;
      op.stamp.wall_ms += ((uint64_t{hi} << 8) | lo) * 1000;
      break;
    }
    default:
      break;
  }
  if (!w.post_op(w.a, w.room, op)) fail("posting a signal failed");
  return true;
}

// expected_state tells whether m's call state is the one A's Invite at
// `invited` and key update (key_id, fill) make of an empty state.
bool expected_state(World& w, uint64_t invited, uint64_t key_id, uint8_t fill) {
  engine::CallStateGuard state(w.b.engine->call_area());
  if (state->active || state->join_claim || state->rooms.size() != 1) return false;
  auto it = state->rooms.find(w.room);
  if (it == state->rooms.end()) return false;
  const engine::RoomCallInfo& info = it->second;
  if (info.invited_at != invited || !info.slots.empty() || info.members.size() != 1) return false;
  auto member = info.members.find(calls::participant_id(w.a.identity, w.a.device));
  if (member == info.members.end() || member->second.slot || !member->second.key) return false;
  SecretArray<32> key;
  std::fill(key.span().begin(), key.span().end(), fill);
  return member->second.key->key_id == key_id && member->second.key->key == key;
}

bool has_member(World& w) {
  engine::CallStateGuard state(w.b.engine->call_area());
  auto it = state->rooms.find(w.room);
  return it != state->rooms.end() && it->second.members.contains(calls::participant_id(w.a.identity, w.a.device));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  Input in{data, size};
  uint8_t ctl = 0;
  if (!in.u8(ctl)) return 0;
  {
    engine::CallStateGuard state(w.b.engine->call_area());
    state->rooms.clear();
  }
  if ((ctl & 0x01) != 0 && !w.commit(w.a)) {
    size_t commits = 0;
    for (const relay::GroupStreamItem& item : w.relay->stored(w.relay_group)) commits += item.commit ? 1 : 0;
    std::fprintf(stderr, "A at epoch %llu, B at %llu, the stream holds %zu commits, A's cursor %llu of %zu items\n",
                 static_cast<unsigned long long>(w.epoch(w.a).value_or(0)),
                 static_cast<unsigned long long>(w.epoch(w.b).value_or(0)), commits,
                 static_cast<unsigned long long>(w.cursor(w.a)), w.relay->stored(w.relay_group).size());
    fail("an honest commit failed");
  }

  uint8_t kind = 0;
  for (size_t count = 0; count < kMaxSignals && in.u8(kind); ++count) {
    if (!post_signal(w, in, kind)) break;
  }
  w.catch_up(w.b);

  static uint64_t round = 0;
  ++round;
  const uint64_t key_id = 1000 + round;
  const uint8_t fill = static_cast<uint8_t>(0x80 | (round & 0x7f));
  records::call_signal::Invite invite{kSfuAddress, kSfuCert, w.room};
  const records::RoomOp honest_invite = signal_op(w, records::CallSignal{invite});
  if (!w.post_op(w.a, w.room, honest_invite)) fail("the honest Invite failed");
  records::call_signal::KeyUpdate update;
  update.key_id = key_id;
  update.key.fill(fill);
  if (!w.post_op(w.a, w.room, signal_op(w, records::CallSignal{update}))) fail("the honest key update failed");
  for (int i = 0; i < kHonestCatchUps && !has_member(w); ++i) w.catch_up(w.b);
  if (!expected_state(w, honest_invite.stamp.wall_ms, key_id, fill)) {
    fail("the call state is not the one the honest signals make");
  }
  if (w.epoch(w.b) != w.epoch(w.a)) fail("B is not at A's epoch");
  // A reads its room as its own passes would, so that its commits start
  // from the stream's end.
  w.catch_up(w.a);
  return 0;
}
