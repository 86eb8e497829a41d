// One hostile page of a group's stream, then the relay behaves: a real
// engine (B) is fed the page, A posts, and B must show A's post exactly
// once and sit at A's epoch within a few catch-ups. The input is a control
// byte, then the page's items, each:
//   kind u8, then by its low two bits
//     0, 3  len u8 | len bytes: garbage (3: labelled a commit)
//     1     index u8: a real item B has read, served again
//     2     index u8: a real item B has not read, at its own number
//   and by bits 2-3 the number it is served at (0: its own, or one past
//   B's cursor for garbage; 1: 2^62; 2: 2^64-1; 3: a u64 that follows),
//   bit 4 flips the commit label and bit 5 takes an epoch label u8 that
//   follows (else 0).
// Control bit 0 has A commit an update first, so the page can hold a real
// commit B has not read; bit 1 leaves some numbers unused before it, as
// other groups' items would; bit 2 has A post a message first, so the page
// can hold a real message B has not read.
// A real unread item served under a false number, far ahead or past later
// ones, is worked where it is served; the honest reads that follow do not
// agree with it, so what it skipped is read after all. Every honest item
// is shown once whatever the page held.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/engine/group_stream_world.h"

using namespace orv;
using namespace orv::fuzz_engine;

namespace {

constexpr int kHonestCatchUps = 3;
constexpr size_t kMaxItems = 32;

World& world() {
  static std::unique_ptr<World> w = World::make();
  if (!w) {
    std::fprintf(stderr, "group stream world: set-up failed\n");
    std::abort();
  }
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
  bool u64(uint64_t& v) {
    if (n < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    p += 8;
    n -= 8;
    return true;
  }
};

void fail(const char* what) {
  std::fprintf(stderr, "group stream: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  Input in{data, size};
  uint8_t ctl = 0;
  if (!in.u8(ctl)) return 0;
  if ((ctl & 0x02) != 0) w.relay->skip_numbers(1000);
  if ((ctl & 0x01) != 0 && !w.commit(w.a)) fail("an honest commit failed");
  static uint64_t round = 0;
  ++round;
  const std::string before = "before " + std::to_string(round);
  if ((ctl & 0x04) != 0 && !w.post(w.a, before)) fail("an honest post failed");

  const uint64_t cursor = w.cursor(w.b);
  std::vector<relay::GroupStreamItem> read;
  std::vector<relay::GroupStreamItem> unread;
  for (const relay::GroupStreamItem& item : w.relay->stored(w.relay_group)) {
    (item.sequence <= cursor ? read : unread).push_back(item);
  }

  std::vector<relay::GroupStreamItem> page;
  uint8_t kind = 0;
  while (page.size() < kMaxItems && in.u8(kind)) {
    relay::GroupStreamItem item;
    const uint8_t source = kind & 3;
    if (source == 0 || source == 3) {
      uint8_t len = 0;
      if (!in.u8(len) || in.n < len) break;
      item.message.assign(in.p, in.p + len);
      in.p += len;
      in.n -= len;
      item.sequence = cursor + 1;
      item.commit = source == 3;
    } else {
      uint8_t index = 0;
      if (!in.u8(index)) break;
      const std::vector<relay::GroupStreamItem>& from = source == 1 ? read : unread;
      if (from.empty()) continue;
      item = from[index % from.size()];
    }
    switch ((kind >> 2) & 3) {
      case 1:
        item.sequence = uint64_t{1} << 62;
        break;
      case 2:
        item.sequence = UINT64_MAX;
        break;
      case 3: {
        uint64_t v = 0;
        if (!in.u64(v)) return 0;
        item.sequence = v;
        break;
      }
      default:
        break;
    }
    if ((kind & 0x10) != 0) item.commit = !item.commit;
    item.epoch = 0;
    if ((kind & 0x20) != 0) {
      uint8_t e = 0;
      if (!in.u8(e)) break;
      item.epoch = e;
    }
    page.push_back(std::move(item));
  }

  w.relay->arm_page(std::move(page));
  w.catch_up(w.b);

  const std::string text = "honest " + std::to_string(round);
  if (!w.post(w.a, text)) fail("an honest post failed");
  for (int i = 0; i < kHonestCatchUps && w.shown(w.b, text) == 0; ++i) w.catch_up(w.b);
  if (w.shown(w.b, text) != 1) fail("the honest post is not shown once after one bad page");
  if ((ctl & 0x04) != 0 && w.shown(w.b, before) != 1) fail("an item the bad page skipped is not shown once");
  if (!w.epoch(w.b) || w.epoch(w.b) != w.epoch(w.a)) fail("not at the others' epoch after one bad page");
  return 0;
}
