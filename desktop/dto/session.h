// Page records of the engine's state and of sessions: what the engine can
// do now, the session a sign-up, sign-in, unlock, link or identity switch
// leaves, the sign-up answer with the recovery phrase, a pairing code and
// the account's devices.
//
// Conversions take the engine's values and cannot fail; writers give the
// compact JSON answers. The recovery phrase and the pairing code are held
// in wiping containers and written only into wiped buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/sessions/device_linking/linking_existing.h"
#include "desktop/dto/declare.h"

namespace orv::desktop::dto {

inline constexpr std::string_view kSessionModule = "orvane_desktop_lib::dto::session";

struct EngineStateDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "EngineStateDto";
  static constexpr std::string_view kModule = kSessionModule;
  static constexpr std::string_view kDoc =
      " What the engine can currently do. Before configuration there is no\n"
      " engine: `engine_state` fails with `not_configured` instead.";

  struct NoVault {
    static constexpr std::string_view kVariant = "NoVault";
    static constexpr std::string_view kDoc = " No account on this device: sign up, sign in or link.";
    static constexpr auto dto_members() { return std::tuple<>(); }
  };
  struct Locked {
    static constexpr std::string_view kVariant = "Locked";
    static constexpr std::string_view kDoc = " An account exists and is locked: unlock.";
    bool revoked = false;
    static constexpr auto dto_members() {
      return std::make_tuple(member("revoked", &Locked::revoked,
                                    " Whether this device heard the relay refuse it as revoked: it\n"
                                    " can never open this account again, only link as a new device\n"
                                    " once this copy is wiped."));
    }
  };
  struct Unlocked {
    static constexpr std::string_view kVariant = "Unlocked";
    static constexpr std::string_view kDoc = "";
    std::string identity;
    std::string device;
    bool relay_registered = false;
    bool linked_device = false;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("identity", &Unlocked::identity), member("device", &Unlocked::device),
          member("relay_registered", &Unlocked::relay_registered, " Whether the relay knows this device."),
          member("linked_device", &Unlocked::linked_device,
                 " Whether this is a linked device, without the master seed: what\n"
                 " only the main device may do (the password, recovery, new\n"
                 " identities) fails here with `not_on_linked_device`."));
    }
  };

  std::variant<NoVault, Locked, Unlocked> value;
};

// AccountNoticeDto: what opening the session found out that the user must
// be told; see the variants' texts for what each asks of the user.
enum class AccountNoticeDto : uint8_t {
  kChangeUndone = 0,
  kPasswordChangedElsewhere = 1,
  kNameTaken = 2,
  kStoreDamaged = 3,
};

template <>
struct EnumDecl<AccountNoticeDto> {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "AccountNoticeDto";
  static constexpr std::string_view kModule = kSessionModule;
  static constexpr std::string_view kDoc = " What opening the session found out that the user must be told.";
  static constexpr VariantDecl variants[] = {
      {"ChangeUndone",
       " A password change that never finished was undone: the password just\n"
       " typed is still the account's, here and on the relay."},
      {"PasswordChangedElsewhere",
       " The password was changed or reset on another device: the relay no\n"
       " longer takes the one this device opens with. Ask for the new one\n"
       " (`adopt_account_password`)."},
      {"NameTaken",
       " The relay never held the account, and its name now belongs to another\n"
       " account: ask for another (`choose_account_name`)."},
      {"StoreDamaged",
       " Part of what this device stored for the identity is damaged and\n"
       " could not be read: what still reads stays usable, and what the relay\n"
       " or the other devices hold is fetched again. Asks nothing."},
  };
};

// LostDto: a kind of what the damaged rows held that nothing on this
// device makes again, each told with what the user does about it.
enum class LostDto : uint8_t {
  kTrustedFriends = 0,
  kServer = 1,
  kOwnDevices = 2,
  kUnsentStep = 3,
};

template <>
struct EnumDecl<LostDto> {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "LostDto";
  static constexpr std::string_view kModule = kSessionModule;
  static constexpr std::string_view kDoc = " A kind of what the damage lost that the user must act on.";
  static constexpr VariantDecl variants[] = {
      {"TrustedFriends", " The Trusted Friends book: every Trusted Friend on this device."},
      {"Server", " A server's record, with nothing to make it from: the user is invited again."},
      {"OwnDevices", " A message copy or a change that did not reach the other own devices."},
      {"UnsentStep", " A friend or Trusted Friends step kept to be sent, that is not sent."},
  };
};

// lost_dtos_from_engine lists the kinds of storage::LostKind bits, in
// order; a bit this bridge cannot name is left out.
std::vector<LostDto> lost_dtos_from_engine(uint32_t lost);

struct SessionDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "SessionDto";
  static constexpr std::string_view kModule = kSessionModule;
  static constexpr std::string_view kDoc =
      " The session after signing up, signing in, unlocking, linking or\n"
      " switching identity.";
  std::string identity;
  std::string device;
  std::string username;
  bool online = false;
  bool password_account = false;
  std::optional<AccountNoticeDto> notice;
  std::vector<LostDto> lost;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("identity", &SessionDto::identity),
        member("device", &SessionDto::device, " The active identity's device id on this installation."),
        member("username", &SessionDto::username, " The current public username."),
        member("online", &SessionDto::online, " Whether a relay session was established."),
        member("password_account", &SessionDto::password_account,
               " Whether the relay holds the account's name and password, so it can\n"
               " be signed in to from a new device."),
        member("notice", &SessionDto::notice, " What the user must be told, or `null` for nothing."),
        member("lost", &SessionDto::lost,
               " With `StoreDamaged`: the kinds lost that the user must act on, each\n"
               " told under the notice; empty for none."));
  }
};

struct SignUpDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "SignUpDto";
  static constexpr std::string_view kModule = kSessionModule;
  static constexpr std::string_view kDoc =
      " What signing up returns. This device keeps the recovery phrase sealed\n"
      " until the user confirms having saved it (`confirm_recovery_phrase`).";
  SessionDto session;
  WipedWords recovery_phrase;
  static constexpr auto dto_members() {
    return std::make_tuple(member("session", &SignUpDto::session),
                           member("recovery_phrase", &SignUpDto::recovery_phrase, " The 12 words, in order."));
  }
};

struct PendingPhraseDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "PendingPhraseDto";
  static constexpr std::string_view kModule = kSessionModule;
  static constexpr std::string_view kDoc =
      " The recovery phrase of an account made on this device, kept sealed here\n"
      " until the user confirms having saved it.";
  WipedWords recovery_phrase;
  static constexpr auto dto_members() {
    return std::make_tuple(member("recovery_phrase", &PendingPhraseDto::recovery_phrase,
                                  " The 12 words in order; none once the phrase was confirmed."));
  }
};

struct PairingDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "PairingDto";
  static constexpr std::string_view kModule = kSessionModule;
  static constexpr std::string_view kDoc = " A pairing code for linking another device, shown on this one.";
  WipedText code;
  uint64_t expires_at_ms = 0;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("code", &PairingDto::code, " The code to type on the new device, in groups of four."),
        member("expires_at_ms", &PairingDto::expires_at_ms,
               " When the code stops working, in milliseconds since the Unix epoch."));
  }
};

struct DeviceDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "DeviceDto";
  static constexpr std::string_view kModule = kSessionModule;
  static constexpr std::string_view kDoc = " One of the account's active devices.";
  std::string id;
  bool this_device = false;
  bool created_account = false;
  std::optional<uint64_t> added_at_ms{};
  static constexpr auto dto_members() {
    return std::make_tuple(member("id", &DeviceDto::id),
                           member("this_device", &DeviceDto::this_device,
                                  " Whether this is the device the app runs on."),
                           member("created_account", &DeviceDto::created_account,
                                  " Whether this is the device that created the account, as far as\n"
                                  " the list can tell (never once a device was revoked)."),
                           member("added_at_ms", &DeviceDto::added_at_ms,
                                  " When this device first found it in the account's list (Unix ms):\n"
                                  " this one when it joined, another within a sync of its joining.\n"
                                  " None for a device listed before this one joined."));
  }
};

// engine_state_dto_from_status: NoVault and Locked drop the linked flag;
// Unlocked carries the identity, the device and both flags.
EngineStateDto engine_state_dto_from_status(const engine::EngineStatus& status, bool linked_device, bool revoked);
std::string engine_state_reply_json(const EngineStateDto& dto);

// account_notice_dto_from_engine: no notice for kNone (and for a value
// this build does not know).
std::optional<AccountNoticeDto> account_notice_dto_from_engine(engine::AccountNotice notice);

// session_dto_from_engine moves the username over and maps the notice.
SessionDto session_dto_from_engine(engine::SessionInfo session);
std::string session_json(const SessionDto& dto);
std::string session_reply_json(SessionDto dto);

// sign_up_dto_from_engine splits the phrase at runs of Unicode White_Space
// into wiped words; the engine's phrase is wiped and freed before it
// returns.
SignUpDto sign_up_dto_from_engine(engine::SignUpResult result);
// sign_up_reply_json writes the answer into a wiped buffer and drops the
// record, wiping its words.
WipedText sign_up_reply_json(SignUpDto dto);

// pending_phrase_reply_json splits a kept phrase into wiped words (none
// without one) and writes the answer into a wiped buffer; the engine's
// phrase is wiped and freed before it returns.
WipedText pending_phrase_reply_json(std::optional<identity::RecoveryPhrase> phrase);

// pairing_dto_from_offer copies the code's text into wiped storage; the
// offer (itself a wiped buffer) is dropped.
PairingDto pairing_dto_from_offer(engine::PairingOffer offer);
WipedText pairing_reply_json(PairingDto dto);

// device_dto_from_id: thisDevice exactly when this installation's id is
// known and equal.
DeviceDto device_dto_from_id(const Id16& id, const std::optional<Id16>& this_installation);
// devices_from_engine converts the engine's device list; thisDevice holds
// only on the id that the engine's status names as this installation's.
std::vector<DeviceDto> devices_from_engine(const std::vector<Id16>& ids, const engine::EngineStatus& status);
std::string device_list_reply_json(const std::vector<DeviceDto>& devices);

}  // namespace orv::desktop::dto
