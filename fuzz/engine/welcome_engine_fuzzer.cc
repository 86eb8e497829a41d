// Hostile Welcomes, then the honest one: each input has A make a new group
// conversation and add B, and B is handed the hostile Welcomes the input
// builds before A's own. B must then hold the new group at A's epoch and
// authenticator and read A's post in it, and every room it held before must
// still be the real one: same stream, same authenticator as A, and A's post
// in the first room read exactly once.
//
// The input is a control byte, then Welcomes, each:
//   kind u8, whose low two bits pick the message
//     0  len u8 | len bytes: garbage, on the new Welcome's fields
//     1  the new Welcome itself
//     2  index u8: an older Welcome of A's, for a group B joined
//     3  a Welcome of C's for its own group under a room B holds (when
//        control bit 0 made one)
//   bit 2 sends it as a stranger instead of its maker (A, or C for 3), bits
//   3-4 name another room (0: its own; 1: the first room; 2: index u8, a
//   room B holds; 3: 16 bytes), bit 5 flips a byte of the message (pos u16,
//   xor u8), bit 6 names it with len u8 bytes and bit 7 labels it a channel (a
//   server's room, from the stranger).
// Control bit 0 has C, a friend of B's, make a real group under a room B
// holds (index u8) and add B, so that a Welcome to it opens: C holds no
// such room, so nothing it sends may take B out of the real one. Bit 1 has
// A commit an update in the first room first.
// A's own Welcome with its fields changed is not made: A's envelope is
// signed, and a friend labelling its own group as it likes is no attack.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/records/group.h"
#include "fuzz/engine/group_stream_world.h"

using namespace orv;
using namespace orv::fuzz_engine;

namespace {

constexpr int kHonestCatchUps = 3;
constexpr size_t kMaxWelcomes = 8;

struct Welcomes {
  std::unique_ptr<World> w;
  Member* c = nullptr;
  // Every room B joined through an honest Welcome, the first one first,
  // with its stream and the Welcome that brought B in.
  std::vector<Id16> rooms;
  std::map<Id16, Id16> streams;
  std::vector<records::OutboxItem> old;
  // C's Welcomes to its own groups under rooms B holds, by room.
  std::map<Id16, records::OutboxItem> fakes;
  uint64_t round = 0;
};

void fail(const char* what) {
  std::fprintf(stderr, "welcome: %s\n", what);
  std::abort();
}

Welcomes& world() {
  static std::unique_ptr<Welcomes> ws = [] {
    auto s = std::make_unique<Welcomes>();
    s->w = World::make();
    if (!s->w) fail("set-up failed");
    s->c = s->w->add_member();
    if (s->c == nullptr) fail("set-up of C failed");
    s->rooms.push_back(s->w->room);
    s->streams[s->w->room] = s->w->relay_group;
    return s;
  }();
  return *ws;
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
  bool bytes(uint8_t* out, size_t len) {
    if (n < len) return false;
    std::copy(p, p + len, out);
    p += len;
    n -= len;
    return true;
  }
};

Id16 numbered(uint8_t tag, uint64_t k) {
  Id16 id{tag, 0x77};
  for (int i = 0; i < 8; ++i) id[8 + i] = static_cast<uint8_t>(k >> (8 * (7 - i)));
  return id;
}

// Hostile is one Welcome and the sender the mailbox pass would name.
struct Hostile {
  records::OutboxItem item;
  Key32 sender{};
  Id16 device{};
  bool made = false;
};

const Key32 kStranger{0x5e, 0x11};
const Id16 kStrangerDevice{0x5e, 0x12};

// next_welcome reads one hostile Welcome after its kind byte into h (made
// false when the kind has nothing to send); false when the input ends.
bool next_welcome(Welcomes& ws, Input& in, uint8_t kind, const records::OutboxItem& honest,
                  const std::optional<Id16>& faked, std::set<Id16>& targeted, Hostile& h) {
  World& w = *ws.w;
  records::OutboxItem& item = h.item;
  h.sender = w.a.identity;
  h.device = w.a.device;
  switch (kind & 3) {
    case 0: {
      uint8_t len = 0;
      if (!in.u8(len)) return false;
      item = honest;
      item.message.resize(len);
      if (!in.bytes(item.message.data(), len)) return false;
      break;
    }
    case 1:
      item = honest;
      break;
    case 2: {
      uint8_t index = 0;
      if (!in.u8(index)) return false;
      if (ws.old.empty()) return true;
      item = ws.old[index % ws.old.size()];
      break;
    }
    default:
      if (!faked) return true;
      item = ws.fakes.at(*faked);
      h.sender = ws.c->identity;
      h.device = ws.c->device;
      break;
  }
  if ((kind & 0x04) != 0) {
    h.sender = kStranger;
    h.device = kStrangerDevice;
  }
  switch ((kind >> 3) & 3) {
    case 1:
      item.room_id = w.room;
      break;
    case 2: {
      uint8_t index = 0;
      if (!in.u8(index)) return false;
      item.room_id = ws.rooms[index % ws.rooms.size()];
      break;
    }
    case 3:
      if (!in.bytes(item.room_id.data(), item.room_id.size())) return false;
      break;
    default:
      break;
  }
  if (ws.streams.contains(item.room_id)) targeted.insert(item.room_id);
  if ((kind & 0x20) != 0) {
    uint8_t hi = 0, lo = 0, x = 0;
    if (!in.u8(hi) || !in.u8(lo) || !in.u8(x)) return false;
    if (!item.message.empty()) item.message[((size_t{hi} << 8) | lo) % item.message.size()] ^= x == 0 ? 1 : x;
  }
  if ((kind & 0x40) != 0) {
    uint8_t len = 0;
    if (!in.u8(len)) return false;
    item.name.assign(len, 'n');
  }
  if ((kind & 0x80) != 0) {
    if (h.sender == kStranger) {
      item.kind = records::group_kind::Kind1{};
    } else {
      item.kind = records::group_kind::Channel{w.room};
    }
  }
  h.made = true;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Welcomes& ws = world();
  World& w = *ws.w;
  Input in{data, size};
  uint8_t ctl = 0;
  if (!in.u8(ctl)) return 0;

  std::set<Id16> targeted{w.room};
  std::optional<Id16> faked;
  if ((ctl & 0x01) != 0) {
    uint8_t index = 0;
    if (!in.u8(index)) return 0;
    const Id16 r = ws.rooms[index % ws.rooms.size()];
    if (!ws.fakes.contains(r)) {
      auto fake = w.new_group(*ws.c, w.b, r, numbered(0xfc, ws.fakes.size()));
      if (!fake) fail("C's group failed");
      ws.fakes[r] = std::move(*fake);
    }
    faked = r;
  }
  if ((ctl & 0x02) != 0 && !w.commit(w.a)) fail("an honest commit failed");

  ++ws.round;
  const Id16 room = numbered(0x4e, ws.round);
  const Id16 stream = numbered(0x53, ws.round);
  const std::optional<records::OutboxItem> honest = w.new_group(w.a, w.b, room, stream);
  if (!honest) fail("A's new group failed");

  uint8_t kind = 0;
  for (size_t count = 0; count < kMaxWelcomes && in.u8(kind); ++count) {
    Hostile h;
    if (!next_welcome(ws, in, kind, *honest, faked, targeted, h)) break;
    if (h.made) (void)w.welcome(w.b, h.sender, h.device, h.item);
  }

  (void)w.welcome(w.b, w.a.identity, w.a.device, *honest);
  const std::optional<engine::GroupRecord> joined = w.record(w.b, room);
  if (!joined || joined->state != engine::GroupState::kActive || joined->relay_group != stream) {
    fail("the honest Welcome did not bring B into the new group");
  }
  if (!w.epoch(w.b, room) || w.epoch(w.b, room) != w.epoch(w.a, room) ||
      w.authenticator(w.b, room) != w.authenticator(w.a, room)) {
    fail("B is not in A's new group");
  }
  const std::string text = "welcome " + std::to_string(ws.round);
  if (!w.post(w.a, room, text)) fail("an honest post failed");
  for (int i = 0; i < kHonestCatchUps && w.shown(w.b, room, text) == 0; ++i) w.catch_up(w.b, room);
  if (w.shown(w.b, room, text) != 1) fail("A's post in the new group is not shown once");

  const std::string first = "first room " + std::to_string(ws.round);
  if (!w.post(w.a, first)) fail("an honest post failed");
  for (int i = 0; i < kHonestCatchUps && w.shown(w.b, first) == 0; ++i) w.catch_up(w.b);
  if (w.shown(w.b, first) != 1) fail("A's post in the first room is not shown once");
  if (w.epoch(w.b) != w.epoch(w.a)) fail("B is not at A's epoch in the first room");
  for (const Id16& r : targeted) {
    const std::optional<engine::GroupRecord> held = w.record(w.b, r);
    if (!held || held->state != engine::GroupState::kActive || held->relay_group != ws.streams.at(r) ||
        w.authenticator(w.b, r).empty() || w.authenticator(w.b, r) != w.authenticator(w.a, r)) {
      fail("a hostile Welcome replaced a room B held");
    }
  }

  ws.rooms.push_back(room);
  ws.streams[room] = stream;
  ws.old.push_back(*honest);
  return 0;
}
