// Sealing one plaintext with Olm for every usable device of a verified
// device list: the copies a direct operation carries to a friend's devices,
// and the copies this identity sends its own other devices (a direct
// operation's copy, a note about friends, joins or Trusted Friends), posted
// as one direct envelope into the identity's own mailbox.
//
// Thread contract: called with the engine's session lock held, relay
// requests included; takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include "core/base/bytes.h"
#include "core/engine/hub/engine.h"
#include "core/messaging/envelope/envelope.h"
#include "core/records/devices.h"
#include "core/storage/store.h"

namespace orv::engine {

// seal_copies encrypts the plaintext for every active device of the
// recipient's list (but `skip`), opening sessions from claimed keys for
// devices without one, and adds the advanced sessions to `saves`. No device
// with a session: NoDeviceToReach. The copies are in device id order.
EngineResult<envelope::payload::DirectOp> seal_copies(Engine& engine, UnlockedSession& session,
                                                      const records::Key32& friend_identity,
                                                      const records::DeviceList& list, ByteView plaintext,
                                                      storage::WriteBatch& saves, std::stop_token stop,
                                                      std::optional<records::Id16> skip = std::nullopt);

// OwnCopySent: how a copy for this identity's other devices ended. kSent:
// posted into the own mailbox; kNoOtherDevice: nothing to send, as the
// relay holds no list for the identity or the list names no other valid
// device; kFailed: there are other devices, but the list did not verify,
// no copy could be made, or a store write or the post failed.
enum class OwnCopySent : uint8_t { kSent, kNoOtherDevice, kFailed };

// send_to_own_devices encrypts plaintext for this identity's other active
// and unrevoked devices under the same list, session and claim rules as for
// a friend, and posts the copies as one direct envelope into the identity's
// own mailbox; nothing is posted unless the answer is kSent.
OwnCopySent send_to_own_devices(Engine& engine, UnlockedSession& session, ByteView plaintext,
                                std::stop_token stop);

// send_to_own_devices_under is send_to_own_devices under `list`, an own
// device list the caller verified, without fetching one. A list fetched at
// fetched_at is kept as the newest verified (device_lists.h); none: the
// list came from this device's own keeping and is not kept again, so that
// its age there stays the age of the fetch. `also`, when given, holds
// writes the caller has waiting: they are moved into the transaction that
// saves the copies' sessions before the copies leave (a failed commit
// drops them); when no copy is made they are left where they are, for
// the caller's next write.
OwnCopySent send_to_own_devices_under(Engine& engine, UnlockedSession& session, const records::DeviceList& list,
                                      std::optional<uint64_t> fetched_at, ByteView plaintext, std::stop_token stop,
                                      storage::WriteBatch* also = nullptr);

// kept_own_device_list is the own device list this device keeps in its
// account state (verified when it was fetched, refreshed by every pass),
// or none when none is kept, it names another identity, or a newer own
// list was verified here since (the kept copy is then behind the relay's).
std::optional<records::DeviceList> kept_own_device_list(UnlockedSession& session);

}  // namespace orv::engine
