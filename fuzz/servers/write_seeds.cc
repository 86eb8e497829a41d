// Writes seed inputs for emoji_prune_fuzzer: room operations with custom
// emoji uses, each after the control bytes that say which of the servers
// named are held and how their registries back each emoji (see
// emoji_prune_fuzzer.cc).
//
//   servers_write_seeds <dir>   writes <dir>/emoji_prune_fuzzer/*
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/records/room_op.h"

namespace {

using namespace orv;
using namespace orv::records;
namespace ro = orv::records::room_op;

std::filesystem::path g_out;

Id16 id(uint8_t b) {
  Id16 v{};
  v.fill(b);
  return v;
}

CustomEmojiRef ref(uint8_t server, uint8_t emoji, bool animated, bool sticker) {
  return CustomEmojiRef{id(server), id(emoji), animated, sticker};
}

RoomOp op_of(RoomOpKind kind) {
  RoomOp op;
  op.stamp = Stamp{1700000000000, 3, id(0x5d)};
  op.room = id(0x70);
  op.author.fill(0xa0);
  op.kind = std::move(kind);
  return op;
}

void seed(const std::string& name, const std::vector<uint8_t>& control, const RoomOp& op) {
  Bytes out{static_cast<uint8_t>(control.size())};
  out.insert(out.end(), control.begin(), control.end());
  const Bytes enc = encode_room_op(op);
  auto back = decode_room_op(enc);
  if (!back.has_value() || !(back.value() == op)) {
    std::fprintf(stderr, "servers_write_seeds: %s does not round-trip\n", name.c_str());
    std::exit(1);
  }
  append(out, enc);
  const auto dir = g_out / "emoji_prune_fuzzer";
  std::filesystem::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: servers_write_seeds <dir>\n");
    return 2;
  }
  g_out = argv[1];
  // Server 1 held, server 2 not: emoji 10 backed (then used again with
  // other flags), emoji 11 not in the registry, server 2's kept.
  seed("message-mixed", {0x01, 0x80},
       op_of(ro::Message{
           Bytes{'h', 'i', ' ', ':', 'p', ':'},
           id(0x33),
           {EmojiUse{"p", ref(1, 10, true, false)}, EmojiUse{"q", ref(1, 11, false, false)},
            EmojiUse{"p", ref(1, 10, false, false)}, EmojiUse{"r", ref(2, 12, false, true)}}}));
  // Both servers held, their emoji under flipped animated and sticker flags.
  seed("edit-flipped", {0x02, 0x03},
       op_of(
           ro::Edit{id(0x34),
                    Bytes{'e', 'd'},
                    {EmojiUse{"a", ref(3, 13, false, false)}, EmojiUse{"b", ref(4, 14, true, true)},
                     EmojiUse{"a", ref(3, 13, false, false)}}}));
  // No control bytes: every server held, every emoji backed.
  seed("react-backed", {}, op_of(ro::React{id(0x35), "pog", ref(5, 15, true, false)}));
  seed("react-unbacked", {0x00}, op_of(ro::React{id(0x36), "sad", ref(6, 16, false, true)}));
  // Kinds with no custom emoji come through untouched.
  seed("unreact", {0x00}, op_of(ro::Unreact{id(0x37), "pog"}));
  return 0;
}
