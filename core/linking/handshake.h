// The link's Noise handshake and transport: Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s
// keyed by the link PSK, with an empty prologue. Role "b" (the new device)
// initiates, role "a" (the existing device) responds; both handshake
// messages carry an empty payload, and a received payload is discarded.
//
// The states are single-owner (one link task); frames are encrypted in
// sending order and decrypted in the order the other side sent them.
#pragma once

#include <cstddef>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/linking/link_error.h"
#include "core/linking/pairing.h"
#include "core/noise/handshake_state.h"

namespace orv::linking {

// Handshake messages are written into and read from buffers of this size;
// a longer one is refused.
inline constexpr size_t kLinkHandshakeBufferBytes = 65'535;

using LinkHandshakeHash = noise::HandshakeHash;

struct LinkInitiatorStart {
  noise::HandshakeState state;
  Bytes first_message;
};

struct LinkTransport {
  LinkHandshakeHash handshake_hash{};
  noise::TransportState transport;
};

struct LinkResponderReply {
  Bytes second_message;
  LinkHandshakeHash handshake_hash{};
  noise::TransportState transport;
};

// link_handshake_initiator starts the new device's side and writes the
// first handshake message; kHandshake when that fails (the random source).
Result<LinkInitiatorStart, LinkError> link_handshake_initiator(const LinkPsk& psk);

// finish_link_handshake reads the second handshake message and enters
// transport mode. kHandshake when it does not read; the state is then as it
// was, and the caller decides whether to try another message or stop.
Result<LinkTransport, LinkError> finish_link_handshake(noise::HandshakeState& initiator,
                                                       ByteView second_message);

// link_handshake_responder answers one candidate first message with a fresh
// responder state: the second message to post, the handshake hash and the
// transport. kHandshake when the message does not read (junk, another PSK,
// a replayed or cut message); nothing is kept, so the caller can drop it and
// offer the next one.
Result<LinkResponderReply, LinkError> link_handshake_responder(const LinkPsk& psk,
                                                               ByteView first_message);

// link_encrypt encrypts one frame: the ciphertext is 16 bytes longer.
// kTransport on failure.
Result<Bytes, LinkError> link_encrypt(noise::TransportState& transport, ByteView frame);

// link_decrypt decrypts the other side's next frame. kTransport on failure,
// with the transport unchanged (a forged message can be dropped).
Result<SecretBuffer, LinkError> link_decrypt(noise::TransportState& transport, ByteView ciphertext);

// LinkConfirmTag is what the new device posts, unencrypted, on its lane once
// it runs as a device of the account. Only an end of this handshake can make
// it (the hash depends on the pairing secret, which the relay never sees),
// and checking it needs no transport state, so an existing device that
// restarted in the middle of a link can still recognise it.
using LinkConfirmTag = std::array<uint8_t, 32>;

// link_confirm_tag is HMAC-SHA256 keyed by the handshake hash over the ASCII
// label "orvane/v1/link-confirmed".
LinkConfirmTag link_confirm_tag(const LinkHandshakeHash& handshake_hash);

}  // namespace orv::linking
