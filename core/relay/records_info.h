// The relay's signed self-description (relay info) and the announcement.
//
// Version 1 body:  relay_key [32] | sfu opt SfuEntry
// Version 2 body:  relay_key [32] | sfu opt SfuEntry | announcement opt Announcement
// SfuEntry:        addr text | cert_der bytes
// Announcement:    id u64 | text text | level enum (0 info, 1 warning) | posted_at_ms u64
//
// Each info reply is a versioned signed record (0x01, body, signer [32],
// signature [64]) signed under "orvane/v1/relay-info" or
// "orvane/v2/relay-info"; the signer must be the body's own relay_key.
//
// Pure values and functions; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/records/signed.h"
#include "core/relay/bodies.h"

namespace orv::relay {

struct SfuEntry {
  std::string addr;
  Bytes cert_der;
  ORV_FIELDS(addr, cert_der);
  ORV_RECORD(SfuEntry);
};

enum class AnnouncementLevel : uint32_t { kInfo = 0, kWarning = 1 };
inline constexpr uint32_t kAnnouncementLevelCount = 2;
constexpr uint32_t compact_enum_count(AnnouncementLevel) { return kAnnouncementLevelCount; }

struct Announcement {
  uint64_t id = 0;
  std::string text;
  AnnouncementLevel level = AnnouncementLevel::kInfo;
  uint64_t posted_at_ms = 0;
  ORV_FIELDS(id, text, level, posted_at_ms);
  ORV_RECORD(Announcement);
};

struct RelayInfoV1 {
  Key32 relay_key{};
  std::optional<SfuEntry> sfu;
  ORV_FIELDS(relay_key, sfu);
  ORV_RECORD(RelayInfoV1);
};

struct RelayInfoV2 {
  Key32 relay_key{};
  std::optional<SfuEntry> sfu;
  std::optional<Announcement> announcement;
  ORV_FIELDS(relay_key, sfu, announcement);
  ORV_RECORD(RelayInfoV2);
};

using SignedRelayInfoV1 = records::SignedRecord<RelayInfoV1>;
using SignedRelayInfoV2 = records::SignedRecord<RelayInfoV2>;

// RelayInfo is what callers get: a version 1 description has no announcement.
struct RelayInfo {
  Key32 relay_key{};
  std::optional<SfuEntry> sfu;
  std::optional<Announcement> announcement;
  bool operator==(const RelayInfo&) const = default;
};

// decode_relay_info_v1 / _v2 read a whole info reply (Empty,
// UnsupportedVersion, Malformed on failure).
Result<SignedRelayInfoV1, records::RecordError> decode_relay_info_v1(ByteView reply);
Result<SignedRelayInfoV2, records::RecordError> decode_relay_info_v2(ByteView reply);

// verify_relay_info_v1 / _v2 check the record under its label against the
// expected key: WrongSigner, then BadKey or BadSignature.
Result<RelayInfo, records::RecordError> verify_relay_info_v1(const SignedRelayInfoV1& record,
                                                             const Key32& expected);
Result<RelayInfo, records::RecordError> verify_relay_info_v2(const SignedRelayInfoV2& record,
                                                             const Key32& expected);

}  // namespace orv::relay
