// Request and reply records of the key, device-list, account-state, mailbox,
// room-token and user-lookup endpoints. Each travels versioned (0x01, the
// fields in order, nothing after). The reply wrappers at the end name the
// whole reply value (a sequence, an optional, a bare number) so that both
// ends encode and decode it through one codec.
//
// Plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/bytes.h"
#include "core/relay/bodies.h"
#include "core/relay/limits.h"

namespace orv::relay {

// KeyClaimRequest: identity [32]  (33 bytes versioned)
struct KeyClaimRequest {
  Key32 identity{};
  ORV_FIELDS(identity);
  ORV_RECORD(KeyClaimRequest);
};

// ClaimedDevice: device_cert (signed DeviceCert) | one_time_key opt OlmKey
//   | fallback_key opt OlmKey | key_package opt bytes
struct ClaimedDevice {
  SignedDeviceCert device_cert;
  std::optional<OlmKey> one_time_key;
  std::optional<OlmKey> fallback_key;
  std::optional<Bytes> key_package;
  ORV_FIELDS(device_cert, one_time_key, fallback_key, key_package);
  ORV_RECORD(ClaimedDevice);
};

// KeyUpload: one_time_keys seq OlmKey | key_packages seq bytes
//   | replace_key_packages bool | fallback_key opt OlmKey
//   [| last_resort_key_package opt bytes]
// The last field is written only when present and read only when bytes are
// left, so an upload without it has the layout uploads had before it.
struct KeyUpload {
  std::vector<OlmKey> one_time_keys;
  std::vector<Bytes> key_packages;
  bool replace_key_packages = false;
  std::optional<OlmKey> fallback_key;
  // last_resort_key_package: the device's package the relay hands out, and
  // keeps, once none of key_packages is left; it replaces the one held.
  std::optional<Bytes> last_resort_key_package;
  ORV_RECORD(KeyUpload);
};

// KeyCounts: one_time_keys u32 | key_packages u32
struct KeyCounts {
  uint32_t one_time_keys = 0;
  uint32_t key_packages = 0;
  ORV_FIELDS(one_time_keys, key_packages);
  ORV_RECORD(KeyCounts);
};

// AccountStateBlob: revision u64 | sealed bytes
struct AccountStateBlob {
  uint64_t revision = 0;
  Bytes sealed;
  ORV_FIELDS(revision, sealed);
  ORV_RECORD(AccountStateBlob);
};

// MailboxTokens: tokens seq[32] | withdrawn seq[32]; the caller keeps both in
// ascending byte order, each token once.
struct MailboxTokens {
  std::vector<Key32> tokens;
  std::vector<Key32> withdrawn;
  ORV_FIELDS(tokens, withdrawn);
  ORV_RECORD(MailboxTokens);
};

// MailboxItem: sequence u64 | received_at_ms u64 | trust_envelope bool
//   | body bytes  (the same layout as GroupStreamItem)
struct MailboxItem {
  uint64_t sequence = 0;
  uint64_t received_at_ms = 0;
  bool trust_envelope = false;
  Bytes body;
  ORV_FIELDS(sequence, received_at_ms, trust_envelope, body);
  ORV_RECORD(MailboxItem);
};

// MailboxAck: sequences seq u64
struct MailboxAck {
  std::vector<uint64_t> sequences;
  ORV_FIELDS(sequences);
  ORV_RECORD(MailboxAck);
};

// RoomTokenRequest: room [16] | reserved u8 (always 0)  (18 bytes versioned)
// The trailing byte is what every peer sends after the room id; it is read
// as its own one-byte field, not checked, and written as held (0 unless a
// caller sets it).
struct RoomTokenRequest {
  Id16 room{};
  uint8_t reserved = 0;
  ORV_FIELDS(room, reserved);
  ORV_RECORD(RoomTokenRequest);
};

// PublicUser: identity_key [32] | x25519_key [32] | profile (signed card)
struct PublicUser {
  Key32 identity_key{};
  Key32 x25519_key{};
  SignedProfileCard profile;
  ORV_FIELDS(identity_key, x25519_key, profile);
  ORV_RECORD(PublicUser);
};

// ---- whole reply values --------------------------------------------------

// ClaimedDevices (reply of the key claim): seq ClaimedDevice
struct ClaimedDevices {
  std::vector<ClaimedDevice> devices;
  ORV_FIELDS(devices);
  ORV_RECORD(ClaimedDevices);
};

// DeviceListReply (reply of the device-list fetch): opt signed DeviceList
struct DeviceListReply {
  std::optional<SignedDeviceList> list;
  ORV_FIELDS(list);
  ORV_RECORD(DeviceListReply);
};

// AccountStateRevision (reply of the account-state upload): revision u64
struct AccountStateRevision {
  uint64_t revision = 0;
  ORV_FIELDS(revision);
  ORV_RECORD(AccountStateRevision);
};

// AccountStateReply (reply of the account-state fetch): opt AccountStateBlob
struct AccountStateReply {
  std::optional<AccountStateBlob> state;
  ORV_FIELDS(state);
  ORV_RECORD(AccountStateReply);
};

// page_items(items) is the item sequence of a mailbox, group-stream or link
// page, a field form for the page's field list. A count above kMaxPageItems
// is kInvalidValue before any item is read, so one reply inside the byte cap
// cannot decode into millions of entries; otherwise it is a plain sequence.
template <typename T>
struct PageItems {
  using is_field_form = void;
  std::vector<T>* v;
  const std::vector<T>* c;
  void put(records::CompactWriter& w) const { records::fields::put(w, *c); }
  records::CompactResult<void> get(records::CompactReader& r) const {
    records::CompactReader peek = r;
    const uint64_t count = ORV_TRY(peek.length());
    if (count > kMaxPageItems) return Err(records::CompactError::kInvalidValue);
    return records::fields::get(r, *v);
  }
};
template <typename T>
PageItems<T> page_items(std::vector<T>& v) {
  return {&v, &v};
}
template <typename T>
PageItems<T> page_items(const std::vector<T>& v) {
  return {nullptr, &v};
}

// MailboxPage (reply of the mailbox fetch): seq MailboxItem, at most
// kMaxPageItems of them
struct MailboxPage {
  std::vector<MailboxItem> items;
  ORV_FIELDS(page_items(items));
  ORV_RECORD(MailboxPage);
};

// MailboxPageRead is a mailbox page reply read item by item, so that one
// item that does not decode costs only itself and what follows it in the
// same reply, never the items before it.
struct MailboxPageRead {
  // items: those that decoded whole, in page order, up to the first one
  // that did not.
  std::vector<MailboxItem> items;
  // whole: the reply decoded as a whole MailboxPage; items is then all of it.
  bool whole = true;
  // unreadable_sequence: when not whole, the sequence number at the start of
  // the first item that did not decode, if those bytes read as one; 0 when
  // none could be read. Nothing else of that item is known.
  uint64_t unreadable_sequence = 0;
  bool operator==(const MailboxPageRead&) const = default;
};

// read_mailbox_page reads a mailbox page reply (versioned MailboxPage). A
// reply that decodes whole gives exactly MailboxPage's items; otherwise the
// items before the first one that does not decode, that item's sequence
// number when it reads, and whole = false. Bytes after the last item, a
// count above kMaxPageItems, or a bad version byte give whole = false too
// (the last two with no item). Never fails; reads no more than the bytes.
MailboxPageRead read_mailbox_page(ByteView reply);

}  // namespace orv::relay
