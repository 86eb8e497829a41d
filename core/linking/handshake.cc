/*
 * Runs the two-message handshake from either end and wraps the transport it yields. The initiator
 * writes the first message and keeps its state; the responder reads it, writes the second and is
 * finished in a single call; the initiator then reads that answer. Both ends come out with the
 * same handshake hash, from which the confirm tag is made.
 */
#include "core/linking/handshake.h"

#include "core/crypto/hash.h"

namespace orv::linking {

Result<LinkInitiatorStart, LinkError> link_handshake_initiator(const LinkPsk& psk) {
  auto state = noise::HandshakeState::nnpsk0(noise::Role::kInitiator, psk, {});
  auto first = state.write_message({});
  if (!first.has_value()) return Err(LinkError::kHandshake);
  // The state travels with the message because it holds the ephemeral key the answer is made for.
  // A new state under the same PSK could not read that answer.
  return LinkInitiatorStart{std::move(state), std::move(first).value()};
}

Result<LinkTransport, LinkError> finish_link_handshake(noise::HandshakeState& initiator,
                                                       ByteView second_message) {
  if (second_message.size() > kLinkHandshakeBufferBytes) return Err(LinkError::kHandshake);
  if (initiator.role() != noise::Role::kInitiator) return Err(LinkError::kHandshake);
  auto payload = initiator.read_message(second_message);
  if (!payload.has_value()) return Err(LinkError::kHandshake);
  // The hash is copied out first because into_transport consumes the state. After success the
  // caller's initiator is spent and must not be used again.
  LinkHandshakeHash hash = initiator.handshake_hash();
  auto transport = std::move(initiator).into_transport();
  if (!transport.has_value()) return Err(LinkError::kHandshake);
  return LinkTransport{hash, std::move(transport).value()};
}

Result<LinkResponderReply, LinkError> link_handshake_responder(const LinkPsk& psk,
                                                               ByteView first_message) {
  if (first_message.size() > kLinkHandshakeBufferBytes) return Err(LinkError::kHandshake);
  auto state = noise::HandshakeState::nnpsk0(noise::Role::kResponder, psk, {});
  auto payload = state.read_message(first_message);
  if (!payload.has_value()) return Err(LinkError::kHandshake);
  auto second = state.write_message({});
  if (!second.has_value()) return Err(LinkError::kHandshake);
  // Taken only after the second message is written, since the hash covers both messages; an
  // earlier value would not match the initiator's.
  LinkHandshakeHash hash = state.handshake_hash();
  auto transport = std::move(state).into_transport();
  if (!transport.has_value()) return Err(LinkError::kHandshake);
  return LinkResponderReply{std::move(second).value(), hash, std::move(transport).value()};
}

Result<Bytes, LinkError> link_encrypt(noise::TransportState& transport, ByteView frame) {
  auto ct = transport.write_message(frame);
  if (!ct.has_value()) return Err(LinkError::kTransport);
  return std::move(ct).value();
}

Result<SecretBuffer, LinkError> link_decrypt(noise::TransportState& transport, ByteView ciphertext) {
  auto pt = transport.read_message(ciphertext);
  if (!pt.has_value()) return Err(LinkError::kTransport);
  return std::move(pt).value();
}

LinkConfirmTag link_confirm_tag(const LinkHandshakeHash& handshake_hash) {
  static constexpr std::string_view kLabel = "orvane/v1/link-confirmed";
  return crypto::hmac_sha256(handshake_hash, as_bytes(kLabel));
}

}  // namespace orv::linking
