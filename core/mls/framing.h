// Message protection: PublicMessage with its membership tag, PrivateMessage
// with sender-data encryption, padding and the reuse guard.
//
// These functions check what the protection itself proves (tags, AEAD,
// padding, epoch and group of the framing). The signature is checked by the
// caller, who knows the sender's signature key from the tree
// (AuthenticatedContent::verify). Not thread-safe: a SecretTree is mutated.
#pragma once

#include <array>
#include <cstdint>

#include "core/base/result.h"
#include "core/mls/messages.h"
#include "core/mls/secret_tree.h"
#include "core/mls/suite.h"

namespace orv::mls {

// membership_tag is MAC(membership_key, FramedContentTBS || auth data).
Bytes membership_tag(const Secret& membership_key, const AuthenticatedContent& content, const GroupContext& context);

// protect_public frames signed content as a PublicMessage, adding the
// membership tag for member senders.
Result<PublicMessage, Error> protect_public(const AuthenticatedContent& content, const GroupContext& context,
                                            const Secret& membership_key);
// unprotect_public checks the group, epoch and (for members) membership tag,
// and returns the content with wire format PublicMessage.
Result<AuthenticatedContent, Error> unprotect_public(const PublicMessage& message, const GroupContext& context,
                                                     const Secret& membership_key);

struct PrivateProtection {
  SecretTree* secret_tree = nullptr;
  const Secret* sender_data_secret = nullptr;
  RatchetConfig ratchet;
  // padding_block pads the content to a multiple of this many bytes (0: none).
  uint32_t padding_block = 0;
};

// protect_private encrypts signed content (wire format PrivateMessage, sender
// a member) under the sender's next generation. reuse_guard is normally
// random; a fixed one is for tests.
Result<PrivateMessage, Error> protect_private(const AuthenticatedContent& content, const PrivateProtection& p,
                                              const std::array<uint8_t, 4>* reuse_guard = nullptr);
// SenderData is the decrypted sender data of a PrivateMessage.
struct SenderData {
  uint32_t leaf = 0;
  uint32_t generation = 0;
  std::array<uint8_t, 4> reuse_guard{};
};
// decrypt_sender_data opens only the sender data (kCrypto on a failed tag,
// kMalformed when it does not decode exactly).
Result<SenderData, Error> decrypt_sender_data(const PrivateMessage& message, const Secret& sender_data_secret);

// unprotect_private decrypts the sender data and the content, refusing a
// generation already used or outside the ratchet window (kGeneration), a
// failed AEAD (kCrypto), non-zero padding and malformed content (kMalformed),
// and a leaf outside the secret tree (kInvalid). expected_group and
// expected_epoch must match the framing (kWrongEpoch).
Result<AuthenticatedContent, Error> unprotect_private(const PrivateMessage& message, ByteView expected_group,
                                                      uint64_t expected_epoch, const PrivateProtection& p);

}  // namespace orv::mls
