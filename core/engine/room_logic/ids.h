// The two derived room ids: a direct-message room's id from its two
// identities, and a message's id from the stamp of the operation that
// posted it. Pure; any thread may call them.
#pragma once

#include "core/records/names.h"
#include "core/records/stamp.h"

namespace orv::engine::rooms {

using records::Id16;
using records::Key32;

// message_id is the first 16 bytes of BLAKE3 derive-key
// ("orvane/v1/message-id") over wall_ms (8 bytes LE) | counter (4 bytes LE)
// | device (16 bytes). Every device computes the same id for a message, so
// replies, edits and reactions can name it without a round trip.
Id16 message_id(const records::Stamp& stamp);

// dm_room_id is the room of two identities, the same whichever is named
// first: keyed BLAKE3 under derive-key("orvane/v1/dm-room", empty) over the
// smaller key then the larger one (unsigned byte order), first 16 bytes.
Id16 dm_room_id(const Key32& a, const Key32& b);

}  // namespace orv::engine::rooms
