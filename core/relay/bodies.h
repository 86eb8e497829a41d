// The record bodies and name kinds the relay records carry, under the names
// the relay code uses. They are the core records types themselves, so a
// body the relay carries and the same body stored or signed elsewhere can
// never drift apart.
#pragma once

#include "core/records/account.h"
#include "core/records/call.h"
#include "core/records/devices.h"
#include "core/records/group.h"
#include "core/records/names.h"
#include "core/records/profile.h"
#include "core/records/signed.h"

namespace orv::relay {

using records::hex16_string;
using records::hex32_string;
using records::Id16;
using records::Key32;
using records::trim_white_space;

using records::AccountName;
using records::FontId;
using records::HexColour;
using records::Username;

using records::AccountCreation;
using records::AuthChallenge;
using records::DeviceCert;
using records::DeviceList;
using records::GroupTokens;
using records::KeyBackup;
using records::OlmKey;
using records::PasswordReset;
using records::ProfileCard;
using records::Registration;
using records::RoomToken;

using records::SignedDeviceCert;
using records::SignedDeviceList;
using records::SignedProfileCard;
using records::SignedRegistration;
using records::SignedRoomToken;
using SignedAccountCreation = records::SignedRecord<AccountCreation>;
using SignedAuthChallenge = records::SignedRecord<AuthChallenge>;
using SignedPasswordReset = records::SignedRecord<PasswordReset>;

}  // namespace orv::relay
