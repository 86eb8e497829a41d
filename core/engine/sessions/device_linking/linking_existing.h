// Device linking on a signed-in device (the role "a" end): making a pairing
// code for some of the account's identities, cancelling it, and completing
// the link once the new device has typed it.
//
// Each operation is a blocking engine call for a command worker. start holds
// the session lock for its whole run, relay calls included; complete holds it
// while it builds the bundle and again while it checks the proofs and updates
// the device lists, never while it waits for the new device. cancel takes no
// session lock.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/base/secret.h"
#include "core/engine/hub/engine.h"
#include "core/engine/sessions/device_linking/link_mailbox.h"
#include "core/linking/frames.h"
#include "core/linking/handshake.h"
#include "core/linking/pairing.h"

namespace orv::engine {

inline constexpr std::string_view kIdentitiesField = "identities";

// PairingOffer is what the page shows: the code and when it stops working
// (the engine clock when the code was made plus 120,000 ms, saturating).
struct PairingOffer {
  linking::PairingCode code;
  uint64_t expires_at_ms = 0;
};

// start_device_link voids any earlier code (a waiting complete ends with
// code expired), then makes a code for the given identity indexes: sorted,
// repeats dropped, each one this device holds (InvalidInput "identities"
// otherwise, also for none). The bundle is built once to check its size
// (link bundle too large); the relay's description must verify; the
// announcement is posted; and the code is kept in the link slot unless a
// reset came in meanwhile (code expired).
EngineResult<PairingOffer> start_device_link(Engine& engine, std::vector<uint32_t> identities);

// cancel_device_link voids the pending code, if any; never fails.
void cancel_device_link(Engine& engine);

// complete_device_link takes the pending code (link failed when there is
// none) and runs the exchange: answers the new device's handshake, sends the
// bundle, checks one proof per identity, records the link (LinkJournal) and
// adds the new device to each identity's device list, then sends done or
// failed. After done it waits for the new device's confirmation: success
// once it comes; code expired when it does not come within twice the
// confirm window, and the new device is then revoked in each list again, as
// it is at once after a failure that may have left a list naming it. A
// reset of the slot (cancel, a new code, a lock) ends the wait with its
// outcome; a link recorded then is settled at the next unlock.
EngineResult<void> complete_device_link(Engine& engine, const LinkTiming& timing = {});

// build_link_bundle encodes the versioned bundle of the given identities
// (ascending indexes this device holds): account name, each identity's seed,
// username, friends and trust book, and the configured relay id. Called
// under the session lock. Internal when an identity has no username in
// reach; Crypto when a seed is not held.
EngineResult<SecretBuffer> build_link_bundle(Engine& engine, UnlockedSession& session,
                                             const std::vector<uint32_t>& indexes);

// LinkExchange is what the new device sent first after the handshake, with
// the keys to answer it.
struct LinkExchange {
  SecretBuffer plaintext;
  linking::LinkHandshakeHash handshake_hash{};
  noise::TransportState transport;
  // cursor: lane "b"'s number of that message, where a later read goes on.
  uint64_t cursor = 0;
};

// run_link_exchange reads lane "b" for a first handshake message (dropping
// messages that are not one), posts the answer and every chunk frame, then
// reads lane "b" until a message decrypts. Holds no engine lock.
EngineResult<LinkExchange> run_link_exchange(Engine& engine, const linking::MailboxId& mailbox,
                                             const linking::LinkPsk& psk,
                                             std::vector<SecretBuffer> chunk_frames,
                                             const LinkReceiver* cancel, uint64_t created_at,
                                             uint64_t wait_began, const LinkTiming& timing);

// add_linked_device adds device to the active identity's list: link failed
// when it is revoked there, nothing to publish when it is active already.
EngineResult<void> add_linked_device(Engine& engine, UnlockedSession& session, const Id16& device,
                                     std::stop_token stop = {});

}  // namespace orv::engine
