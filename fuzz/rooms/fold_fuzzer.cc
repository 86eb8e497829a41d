// Operations from other devices folded into a room: any sequence of
// decodable operations folds without failing, and the fold and its list are
// the same whichever order the operations arrive in. A stamp names one
// operation, so of two operations under one stamp only the first is kept,
// as the store keeps the first it is given.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "core/engine/room_logic/fold.h"
#include "core/records/room_op.h"

using namespace orv;
using namespace orv::engine::rooms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is a list of versioned operations, each behind a one-byte
  // length.
  std::vector<records::RoomOp> ops;
  std::set<records::Stamp> stamps;
  size_t at = 0;
  while (at < size) {
    const size_t n = data[at++];
    if (n > size - at) break;
    auto op = records::decode_room_op(ByteView(data + at, n));
    at += n;
    if (op && stamps.insert(op->stamp).second) ops.push_back(std::move(op).value());
  }
  RoomFold forward;
  for (const auto& op : ops) apply_room_op(forward, op);
  RoomFold backward;
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) apply_room_op(backward, *it);
  if (!(forward == backward)) std::abort();
  // The same operations as a store's rows, one per stamp, refolded at once.
  RoomFold stored;
  refold_stored_ops(stored, std::vector<records::RoomOp>(ops));
  if (!(stored == forward)) std::abort();
  const auto a = room_messages_by_stamp(forward);
  const auto b = room_messages_by_stamp(backward);
  if (a.size() != b.size() || room_messages_by_stamp(stored).size() != a.size()) std::abort();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].edited != b[i].edited || a[i].pinned != b[i].pinned ||
        a[i].reactions != b[i].reactions || a[i].content.has_value() != b[i].content.has_value()) {
      std::abort();
    }
  }
  return 0;
}
