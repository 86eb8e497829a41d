// Page records of Trusted Friends: where the handshake with one peer stands
// and which way a link to a Trusted Friend travels. Both travel as bare
// strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/dto/declare.h"
#include "desktop/dto/event.h"

namespace orv::desktop::dto {

inline constexpr std::string_view kTrustModule = "orvane_desktop_lib::dto::trust";

enum class TrustStateDto : uint8_t {
  kNone = 0,
  kOutgoingPending = 1,
  kIncomingPending = 2,
  kAwaitingReciprocation = 3,
  kMutual = 4,
};

template <>
struct EnumDecl<TrustStateDto> {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "TrustStateDto";
  static constexpr std::string_view kModule = kTrustModule;
  static constexpr std::string_view kDoc = " Where the Trusted Friend handshake with one peer stands.";
  static constexpr VariantDecl variants[] = {
      {"None", ""},
      {"OutgoingPending", " This identity asked; waiting for the peer to accept."},
      {"IncomingPending", " The peer asked; waiting for this identity to accept, after the warning."},
      {"AwaitingReciprocation", " This identity accepted and sent its token; waiting for theirs."},
      {"Mutual", " Both hold the other's token."},
  };
};

enum class PathKindDto : uint8_t { kDirect = 0, kRelayFallback = 1 };

template <>
struct EnumDecl<PathKindDto> {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "PathKindDto";
  static constexpr std::string_view kModule = kTrustModule;
  static constexpr std::string_view kDoc = " Which way a link to a Trusted Friend travels.";
  static constexpr VariantDecl variants[] = {
      {"Direct", " Straight between the two devices."},
      {"RelayFallback", " Through a relay, because no direct path was found (yet)."},
  };
};

// path_kind_dto_from_engine: 0 is the straight path; every other value is
// the relay fallback.
PathKindDto path_kind_dto_from_engine(uint32_t path);

std::string trust_state_reply_json(TrustStateDto state);
std::string path_kind_reply_json(PathKindDto path);
// consent_warning_list_reply_json writes the waiting requests' warnings as
// one array, in the order they were gathered.
std::string consent_warning_list_reply_json(const std::vector<ConsentWarningDto>& warnings);

}  // namespace orv::desktop::dto
