/*
 * Turns engine values into page records and page records into JSON. Each converter builds a
 * record, which a separate writer then serializes; the sign-up record is built on the session
 * converter and the device list on the single-device one. Replies that carry a recovery phrase or
 * pairing code go through write_secret_reply and come back as WipedText, while the others use
 * to_page_json and an ordinary string.
 */
#include "desktop/dto/session.h"

#include <utility>

namespace orv::desktop::dto {

EngineStateDto engine_state_dto_from_status(const engine::EngineStatus& status, bool linked_device, bool revoked) {
  EngineStateDto dto;
  if (std::holds_alternative<engine::NoVault>(status)) {
    dto.value = EngineStateDto::NoVault{};
  } else if (std::holds_alternative<engine::Locked>(status)) {
    dto.value = EngineStateDto::Locked{revoked};
  } else {
    // With the other two states ruled out, std::get expects Unlocked; a further alternative in the
    // variant would make it throw std::bad_variant_access.
    const auto& u = std::get<engine::Unlocked>(status);
    dto.value = EngineStateDto::Unlocked{records::hex32_string(u.identity), records::hex16_string(u.device),
                                         u.relay_registered, linked_device};
  }
  return dto;
}

std::string engine_state_reply_json(const EngineStateDto& dto) { return to_page_json(dto); }

std::optional<AccountNoticeDto> account_notice_dto_from_engine(engine::AccountNotice notice) {
  switch (notice) {
    case engine::AccountNotice::kPasswordChangeUndone:
      return AccountNoticeDto::kChangeUndone;
    case engine::AccountNotice::kPasswordChangedElsewhere:
      return AccountNoticeDto::kPasswordChangedElsewhere;
    case engine::AccountNotice::kAccountNameTaken:
      return AccountNoticeDto::kNameTaken;
    case engine::AccountNotice::kStoreDamaged:
      return AccountNoticeDto::kStoreDamaged;
    case engine::AccountNotice::kNone:
      break;
  }
  return std::nullopt;
}

std::vector<LostDto> lost_dtos_from_engine(uint32_t lost) {
  std::vector<LostDto> out;
  // This list, not the bit positions, sets the order of the result: a mask with the kUnsentStep
  // and kTrustedFriends bits gives {kTrustedFriends, kUnsentStep}.
  for (storage::LostKind kind : {storage::LostKind::kTrustedFriends, storage::LostKind::kServer,
                                 storage::LostKind::kOwnDevices, storage::LostKind::kUnsentStep}) {
    // The cast carries the number across unchanged, so LostDto and storage::LostKind must keep the
    // same numbers for the same kinds.
    if ((lost & storage::lost_bit(kind)) != 0) out.push_back(static_cast<LostDto>(static_cast<uint8_t>(kind)));
  }
  return out;
}

SessionDto session_dto_from_engine(engine::SessionInfo session) {
  SessionDto dto;
  dto.identity = records::hex32_string(session.identity);
  dto.device = records::hex16_string(session.device);
  dto.username = std::move(session.username);
  dto.online = session.online;
  dto.password_account = session.password_account;
  dto.notice = account_notice_dto_from_engine(session.notice);
  dto.lost = lost_dtos_from_engine(session.lost);
  return dto;
}

std::string session_json(const SessionDto& dto) { return to_page_json(dto); }

std::string session_reply_json(SessionDto dto) { return session_json(dto); }

SignUpDto sign_up_dto_from_engine(engine::SignUpResult result) {
  SignUpDto dto;
  // Reads the phrase before the block below moves it away; the words are copies, so none of them
  // points into its buffer.
  dto.recovery_phrase = split_white_space(result.phrase.text());
  dto.session = session_dto_from_engine(std::move(result.session));
  {
    // The phrase's own buffer wipes itself when it is released here.
    identity::RecoveryPhrase dropped = std::move(result.phrase);
  }
  return dto;
}

WipedText sign_up_reply_json(SignUpDto dto) { return write_secret_reply(dto); }

WipedText pending_phrase_reply_json(std::optional<identity::RecoveryPhrase> phrase) {
  PendingPhraseDto dto;
  if (phrase) {
    dto.recovery_phrase = split_white_space(phrase->text());
    // Destroys the phrase once its words are copied, before the reply is built.
    phrase.reset();
  }
  return write_secret_reply(dto);
}

PairingDto pairing_dto_from_offer(engine::PairingOffer offer) {
  PairingDto dto;
  dto.code = WipedText(offer.code.text());
  dto.expires_at_ms = offer.expires_at_ms;
  return dto;
}

WipedText pairing_reply_json(PairingDto dto) { return write_secret_reply(dto); }

DeviceDto device_dto_from_id(const Id16& id, const std::optional<Id16>& this_installation) {
  // An id alone tells neither who created the account nor when the device joined, so
  // created_account is false and added_at_ms stays empty.
  return DeviceDto{records::hex16_string(id), this_installation.has_value() && *this_installation == id, false};
}

std::vector<DeviceDto> devices_from_engine(const std::vector<Id16>& ids, const engine::EngineStatus& status) {
  std::optional<Id16> mine;
  // Only an unlocked engine names a device; in the other states mine stays empty and no entry is
  // marked as this device.
  if (const auto* u = std::get_if<engine::Unlocked>(&status)) mine = u->device;
  std::vector<DeviceDto> out;
  out.reserve(ids.size());
  for (const Id16& id : ids) out.push_back(device_dto_from_id(id, mine));
  return out;
}

std::string device_list_reply_json(const std::vector<DeviceDto>& devices) { return to_page_json(devices); }

}  // namespace orv::desktop::dto
