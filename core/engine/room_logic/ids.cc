#include "core/engine/room_logic/ids.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/crypto/blake3.h"

namespace orv::engine::rooms {

namespace {
void put_le(uint8_t* out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

Id16 message_id(const records::Stamp& stamp) {
  std::array<uint8_t, 28> material{};
  put_le(material.data(), stamp.wall_ms, 8);
  put_le(material.data() + 8, stamp.counter, 4);
  std::memcpy(material.data() + 12, stamp.device.data(), 16);
  // A room read derives one id per message, so the context is hashed once.
  // Stamps are public and so are the ids made of them: nothing to wipe.
  static const crypto::Blake3Deriver kMessageIds("orvane/v1/message-id");
  Id16 id{};
  kMessageIds.derive_public(material, id);
  return id;
}

Id16 dm_room_id(const Key32& a, const Key32& b) {
  // The key is a constant of the protocol, not a secret: derived from no
  // material, it only separates this use of keyed BLAKE3 from every other.
  static const Key32 kRoomKey = [] {
    Key32 k{};
    crypto::blake3_derive_key("orvane/v1/dm-room", ByteView{}, k);
    return k;
  }();
  const bool a_first = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()) || a == b;
  std::array<uint8_t, 64> pair{};
  std::memcpy(pair.data(), (a_first ? a : b).data(), 32);
  std::memcpy(pair.data() + 32, (a_first ? b : a).data(), 32);
  Id16 id{};
  crypto::blake3_keyed(kRoomKey, pair, id);
  return id;
}

}  // namespace orv::engine::rooms
