// Descriptions of the page records that other desktop areas declare and
// write: the configuration (AppConfig, SfuConfig) and the page error
// (AppError, ErrorField). Their JSON members stay listed once, in their
// own json_fields(); this adds what the description needs besides.
#pragma once

#include <string_view>

#include "desktop/config/config.h"
#include "desktop/dto/declare.h"
#include "desktop/error/error.h"

namespace orv::desktop::dto {

// The texts in member_docs carry no member names, so position is all that can tie a text to its
// member: the address comes first, the certificate second. A JSON member added, removed or moved
// in the record needs the same change here.
template <>
struct ExternalDecl<SfuConfig> {
  // current() is evaluated where it is written, so the recorded location is this line of this
  // header, not the place that declares the record.
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "SfuConfig";
  static constexpr std::string_view kModule = "orvane_desktop_lib::config";
  static constexpr std::string_view kDoc = " Where the SFU is and the certificate it is known by.";
  static constexpr std::string_view member_docs[] = {
      " A host name or IP address and a port, as the relay announces it:\n"
      " `sfu.example.com:4433`, `192.0.2.10:4433`, `[2001:db8::10]:4433`.",
      " The SFU's certificate, DER, in standard base64.",
  };
};

template <>
struct ExternalDecl<AppConfig> {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "AppConfig";
  static constexpr std::string_view kModule = "orvane_desktop_lib::config";
  static constexpr std::string_view kDoc = " Everything the app needs to build its engine, plus app preferences.";
  static constexpr std::string_view member_docs[] = {
      " The relay's origin, for example `https://relay.example.com`.",
      " The relay's public key: 64 hex characters.",
      " The relay deployment's SFU, where calls run. Absent: no calls.",
      " Whether the app checks for updates on its own.",
  };
};

template <>
struct ExternalDecl<AppError> {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "AppError";
  static constexpr std::string_view kModule = "orvane_desktop_lib::error";
  static constexpr std::string_view kDoc = " The error every command returns.";
  // An empty text still takes up a slot, so the array keeps its length of four although it has
  // nothing to say.
  static constexpr std::string_view member_docs[] = {"", "", "", ""};
};

// Unlike the records above, the enum has its variant names spelled out here, each paired with its
// text, so a variant added to ErrorField has to be added to this list too.
template <>
struct EnumDecl<ErrorField> {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "ErrorField";
  static constexpr std::string_view kModule = "orvane_desktop_lib::error";
  static constexpr std::string_view kDoc = " The form input an error belongs to.";
  static constexpr VariantDecl variants[] = {
      {"AccountName", ""}, {"Username", ""}, {"Password", ""}, {"RecoveryPhrase", ""}, {"Code", ""}, {"Invite", ""},
  };
};

// The references that descriptions name these records by.
inline td::DescribeResult<td::DataType> app_error_sid(td::TypeCollection& c) {
  // Has to stay below the specialisations: C++ wants an explicit specialisation declared before
  // the first use that would instantiate the general template.
  return plain_reference<AppError>(c);
}
inline td::DescribeResult<td::DataType> reference_sfu_config(td::TypeCollection& c) {
  return td::named_reference(c, record_ref<SfuConfig>());
}

}  // namespace orv::desktop::dto
