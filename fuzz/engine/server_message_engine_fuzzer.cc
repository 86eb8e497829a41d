// Hostile server messages, then honest ones: A owns a server whose room B
// and C joined, each taking A's log. Each input has C, a plain member, post
// the server messages the input builds into the server room, A takes them
// in, changes the server once, and B, optionally served one hostile page of
// the room's stream first, catches up: B's server state must then be A's,
// byte for byte.
//
// The input is a control byte, then messages C posts, each:
//   kind u8, whose low three bits pick the message
//     0  len u8 | len bytes sealed as C's plaintext
//     1  len u8 | len bytes read as a server message, posted when it reads;
//        an operation in it is signed again under C's key (bit 3), built on
//        A's head (bit 4) and named for this server (bit 5) first
//     2  index u8: an entry of A's log, its operation posted by C as is
//     3  first u8 | count u8: a log piece of A's log entries from `first`,
//        to B (bit 3: to C), numbered from a u8 (bit 4: else 0), closing
//        the transfer when bit 5 is set
//     4  a log request, for C (bit 3: for B)
//     5  len u8 | len bytes posted to the stream unsealed
//     6, 7  as 1
// Control bit 0 serves B one page made of the stream's items after its
// cursor, in reverse, with a copy of each it read already first; bit 1
// leaves some numbers unused before C's messages.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/conversations/servers/server_ops.h"
#include "core/engine/conversations/servers/server_posting.h"
#include "core/records/server_op.h"
#include "core/records/server_state.h"
#include "core/records/signing.h"
#include "core/servers/derive.h"
#include "fuzz/engine/group_stream_world.h"

using namespace orv;
using namespace orv::fuzz_engine;

namespace {

constexpr int kHonestCatchUps = 3;
constexpr size_t kMaxMessages = 8;
const Id16 kRole{0x72, 0x01};

void fail(const char* what) {
  std::fprintf(stderr, "server messages: %s\n", what);
  std::abort();
}

struct ServerWorld {
  std::unique_ptr<World> w;
  Member* c = nullptr;
  Id16 server{};
  uint64_t round = 0;
};

std::optional<records::ServerState> state_of(World& w, Member& m, const Id16& server) {
  auto got = w.with(m, [&](engine::UnlockedSession& s) { return engine::server_state_of(*s.identity().store, server); });
  if (!got) return std::nullopt;
  return std::move(*got);
}

std::vector<records::ServerLogEntry> log_of(World& w, Member& m, const Id16& server) {
  auto got = w.with(m, [&](engine::UnlockedSession& s) { return engine::load_server_log(*s.identity().store, server); });
  if (!got) return {};
  return std::move(*got);
}

bool same_state(World& w, Member& m, Member& owner, const Id16& server) {
  const std::optional<records::ServerState> mine = state_of(w, m, server);
  const std::optional<records::ServerState> theirs = state_of(w, owner, server);
  return mine && theirs && mine->to_versioned() == theirs->to_versioned();
}

// join has A add m to the server room and hand it the log, and m read it.
bool join(ServerWorld& sw, Member& m) {
  World& w = *sw.w;
  auto welcome = w.add_to_group(w.a, m, sw.server);
  if (!welcome || !w.welcome(m, w.a.identity, w.a.device, *welcome)) return false;
  auto sent = w.with(w.a, [&](engine::UnlockedSession& s) {
    return engine::send_server_log(*w.a.engine, s, sw.server, m.identity);
  });
  if (!sent) return false;
  w.catch_up(m, sw.server);
  return same_state(w, m, w.a, sw.server);
}

ServerWorld& world() {
  static std::unique_ptr<ServerWorld> sw = [] {
    auto made = std::make_unique<ServerWorld>();
    made->w = World::make();
    if (!made->w) fail("set-up failed");
    World& w = *made->w;
    made->c = w.add_member();
    if (made->c == nullptr) fail("set-up of C failed");
    w.seed_relay_session(w.a);
    auto server = engine::create_server(*w.a.engine, "fuzz");
    if (!server) fail("creating the server failed");
    made->server = *server;
    if (!join(*made, w.b) || !join(*made, *made->c)) fail("joining the server failed");
    if (!engine::run_server_op(*w.a.engine, made->server, records::server_op::CreateRole{kRole, "fuzz", 0})) {
      fail("the first role failed");
    }
    w.catch_up(w.b, made->server);
    if (!same_state(w, w.b, w.a, made->server)) fail("B did not take the first role");
    return made;
  }();
  return *sw;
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

bool post_as_c(ServerWorld& sw, const records::ServerMessage& m) {
  return sw.w->post_plain(*sw.c, sw.server, m.to_versioned());
}

// post_message reads one message after its kind byte and has C post it;
// false when the input ends.
bool post_message(ServerWorld& sw, Input& in, uint8_t kind) {
  World& w = *sw.w;
  Member& c = *sw.c;
  const std::vector<records::ServerLogEntry> log = log_of(w, w.a, sw.server);
  switch (kind & 7) {
    case 0:
    case 5: {
      uint8_t len = 0;
      Bytes raw;
      if (!in.u8(len) || !in.bytes(raw, len)) return false;
      if ((kind & 7) == 5) {
        const Key32 no_token{};
        auto record = w.record(w.a, sw.server);
        if (record) (void)w.relay->post_group_message({}, record->relay_group, no_token, raw);
        return true;
      }
      if (!w.post_plain(c, sw.server, raw)) fail("sealing a plaintext failed");
      return true;
    }
    case 2: {
      uint8_t index = 0;
      if (!in.u8(index)) return false;
      if (log.empty()) return true;
      if (!post_as_c(sw, records::ServerMessage{records::server_message::Op{log[index % log.size()].op}})) {
        fail("posting a replay failed");
      }
      return true;
    }
    case 3: {
      uint8_t first = 0, count = 0, number = 0;
      if (!in.u8(first) || !in.u8(count)) return false;
      if ((kind & 0x10) != 0 && !in.u8(number)) return false;
      records::ServerLogPiece piece;
      piece.recipient = (kind & 0x08) != 0 ? c.identity : w.b.identity;
      piece.first_index = number;
      for (size_t i = first; i < log.size() && piece.entries.size() < count; ++i) piece.entries.push_back(log[i]);
      piece.last = (kind & 0x20) != 0;
      if (!post_as_c(sw, records::ServerMessage{records::server_message::LogPiece{std::move(piece)}})) {
        fail("posting a log piece failed");
      }
      return true;
    }
    case 4: {
      const Key32 requester = (kind & 0x08) != 0 ? w.b.identity : c.identity;
      if (!post_as_c(sw, records::ServerMessage{records::server_message::LogRequest{requester}})) {
        fail("posting a log request failed");
      }
      return true;
    }
    default: {
      uint8_t len = 0;
      Bytes raw;
      if (!in.u8(len) || !in.bytes(raw, len)) return false;
      auto read = records::ServerMessage::from_versioned(raw);
      if (!read) return true;
      if (auto* op = std::get_if<records::server_message::Op>(&read->v)) {
        records::ServerOp body = op->op.body;
        if ((kind & 0x10) != 0) {
          if (auto state = state_of(w, w.a, sw.server)) body.prev_head = state->head;
        }
        if ((kind & 0x20) != 0) body.server = sw.server;
        if ((kind & 0x18) != 0 || (kind & 0x20) != 0) {
          if ((kind & 0x08) != 0) {
            op->op = w.with(c, [&](engine::UnlockedSession& s) {
              return records::sign_server_op(std::move(body), s.identity().keys.signing());
            });
          } else {
            op->op.body = std::move(body);
          }
        }
      }
      if (!post_as_c(sw, *read)) fail("posting a server message failed");
      return true;
    }
  }
}

// hostile_page is B's unread items in reverse, each after a copy of an item
// B read, under the numbers they came with.
std::vector<relay::GroupStreamItem> hostile_page(World& w, const Id16& stream, uint64_t cursor) {
  std::vector<relay::GroupStreamItem> read;
  std::vector<relay::GroupStreamItem> unread;
  for (const relay::GroupStreamItem& item : w.relay->stored(stream)) {
    (item.sequence <= cursor ? read : unread).push_back(item);
  }
  std::vector<relay::GroupStreamItem> page;
  for (size_t i = unread.size(); i > 0; --i) {
    if (!read.empty()) page.push_back(read[i % read.size()]);
    page.push_back(unread[i - 1]);
  }
  return page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ServerWorld& sw = world();
  World& w = *sw.w;
  Input in{data, size};
  uint8_t ctl = 0;
  if (!in.u8(ctl)) return 0;
  if ((ctl & 0x02) != 0) w.relay->skip_numbers(1000);

  uint8_t kind = 0;
  for (size_t count = 0; count < kMaxMessages && in.u8(kind); ++count) {
    if (!post_message(sw, in, kind)) break;
  }
  w.catch_up(w.a, sw.server);
  const uint32_t permissions = static_cast<uint32_t>(++sw.round) & 0xff;
  if (!engine::run_server_op(*w.a.engine, sw.server, records::server_op::SetRolePermissions{kRole, permissions})) {
    fail("the honest change failed");
  }
  const std::optional<records::ServerState> owner = state_of(w, w.a, sw.server);
  if (!owner) fail("A holds no server state");
  auto role = owner->roles.find(kRole);
  if (role == owner->roles.end() || role->second.permissions != permissions) fail("A's change did not take effect");

  const std::optional<engine::GroupRecord> record = w.record(w.b, sw.server);
  if (!record) fail("B holds no server room");
  if ((ctl & 0x01) != 0) w.relay->arm_page(hostile_page(w, record->relay_group, record->cursor));
  w.catch_up(w.b, sw.server);
  for (int i = 0; i < kHonestCatchUps && !same_state(w, w.b, w.a, sw.server); ++i) w.catch_up(w.b, sw.server);
  if (!same_state(w, w.b, w.a, sw.server)) fail("B's server state is not A's");
  return 0;
}
