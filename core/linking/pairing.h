// The pairing secret, its text form (the pairing code), the keys derived from
// it and the announcement that opens a link mailbox.
//
// Secret layout: bytes 0-15 name the link mailbox (not secret: they appear in
// every relay path of the link); bytes 16-31 give the Noise pre-shared key.
// Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/linking/link_error.h"

namespace orv::linking {

using PairingSecret = SecretArray<32>;
using LinkPsk = SecretArray<32>;
using MailboxId = std::array<uint8_t, 16>;
using AnnounceTag = std::array<uint8_t, 32>;

inline constexpr std::string_view kPairingAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr size_t kPairingSymbols = 52;
inline constexpr size_t kPairingCodeChars = 64;  // 13 groups of 4, joined by "-"
inline constexpr uint64_t kPairingCodeLifetimeMs = 120'000;
// kLinkConfirmWindowMs: the new device confirms only when it is running as a
// device of the account within this long after it read the done frame, and
// otherwise wipes itself. The existing device waits twice as long after it
// posted done before it takes the unconfirmed device out of the lists
// again, so a confirmation can never arrive after it gave up on it.
inline constexpr uint64_t kLinkConfirmWindowMs = 60'000;
inline constexpr std::string_view kLinkPskContext = "orvane/v1/link-psk";
inline constexpr std::string_view kLinkAnnounceContext = "orvane/v1/link-announce";
inline constexpr size_t kLinkAnnouncementBytes = 40;

// new_pairing_secret draws 32 bytes from the system random source; kRng when
// it fails.
Result<PairingSecret, LinkError> new_pairing_secret();

// PairingCode is the code text shown to the user: 64 ASCII characters, 52
// symbols of Crockford base32 in groups of four joined by "-", the last
// symbol always "0" or "G". It spells the whole secret, so it is kept in a
// wiped fixed-size buffer; text() is a view into it.
class PairingCode {
 public:
  std::string_view text() const {
    return {reinterpret_cast<const char*>(chars_.data()), chars_.size()};
  }

 private:
  friend PairingCode format_pairing_code(const PairingSecret& secret);
  SecretArray<kPairingCodeChars> chars_;
};

// format_pairing_code writes the secret's 256 bits most significant first,
// five to a symbol; the 52nd symbol holds the last bit and four zero bits.
PairingCode format_pairing_code(const PairingSecret& secret);

// parse_pairing_code reads a typed code. White space (the Unicode white
// space characters) and "-" are skipped wherever they stand; a-z fold to
// upper case; I and L read as 1, O as 0. Anything else outside the alphabet
// (U, punctuation, non-ASCII, text that is not UTF-8), a count other than 52
// symbols, or non-zero bits after the 256th, is kBadCode. Scratch copies are
// wiped on every path.
Result<PairingSecret, LinkError> parse_pairing_code(std::string_view text);

// link_mailbox_id is bytes 0-15 of the secret.
MailboxId link_mailbox_id(const PairingSecret& secret);

// link_psk is BLAKE3 derive-key under "orvane/v1/link-psk" over bytes 16-31
// of the secret.
LinkPsk link_psk(const PairingSecret& secret);

// link_announce_tag is the BLAKE3 keyed hash, key the PSK, over
// "orvane/v1/link-announce" (23 bytes), the mailbox id (16) and created_at
// (8, little-endian).
AnnounceTag link_announce_tag(const LinkPsk& psk, const MailboxId& mailbox, uint64_t created_at);

// link_announce_record is the 40-byte announcement:
//   offset 0, 8 bytes:  created_at, u64 little-endian (Unix ms when the
//                       secret was made)
//   offset 8, 32 bytes: link_announce_tag of the above
std::array<uint8_t, kLinkAnnouncementBytes> link_announce_record(const LinkPsk& psk,
                                                                 const MailboxId& mailbox,
                                                                 uint64_t created_at);

// check_link_announce returns created_at from an announcement body of
// exactly 40 bytes whose tag matches (compared in constant time), else
// kBadAnnouncement.
Result<uint64_t, LinkError> check_link_announce(const LinkPsk& psk, const MailboxId& mailbox,
                                                ByteView body);

}  // namespace orv::linking
