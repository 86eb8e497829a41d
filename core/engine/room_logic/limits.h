// The caps on room operations that every side must agree on: the commands
// that build an operation, the send path that refuses one, and the receive
// paths that refuse the same thing arriving from another device. A device
// that accepted more than it would send could show what its peers refuse,
// so both directions read these constants.
//
// Plain constants; any thread may read them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv::engine::rooms {

// kMaxBodyBytes bounds a Message's or Edit's whole body, the rich form's
// two leading bytes included. Attachments, text and GIF share it, so a body
// needs no cap of its own on any of them.
inline constexpr size_t kMaxBodyBytes = 8192;
// kMaxTextBytes is the longest text, in UTF-8 bytes, that a message of text
// alone carries within kMaxBodyBytes: its rich body spends six bytes on the
// tag, the version, the text's two-byte length and the empty attachment
// list and GIF. The page refuses a longer text before it asks the host.
inline constexpr size_t kMaxTextBytes = kMaxBodyBytes - 6;
// kMaxEmojiUses bounds the custom emoji one Message or Edit names.
inline constexpr size_t kMaxEmojiUses = 32;
// A custom emoji's shortcode, in a body's emoji list: 1 to 64 bytes.
inline constexpr size_t kMinShortcodeBytes = 1;
inline constexpr size_t kMaxShortcodeBytes = 64;
// A reaction's text (an emoji or a shortcode): 1 to 64 bytes.
inline constexpr size_t kMinReactionBytes = 1;
inline constexpr size_t kMaxReactionBytes = 64;
// A call invite's server address and certificate.
inline constexpr size_t kMaxInviteAddressBytes = 128;
inline constexpr size_t kMaxInviteCertificateBytes = 4096;
// kMaxClockLeadMs: an incoming operation stamped further than this ahead of
// the local clock is refused, so one device with a clock far in the future
// cannot drag every peer's clock (and all their later stamps) along.
inline constexpr uint64_t kMaxClockLeadMs = 300'000;

}  // namespace orv::engine::rooms
