// The record bodies and name kinds the relay records carry, under the names
// the relay code uses. Today they come from interim_bodies.h; once the core
// records library holds them, this header points at those instead and the
// interim file goes away.
#pragma once

#include "core/relay/interim_bodies.h"

namespace orv::relay {

using interim::AccountCreation;
using interim::AccountName;
using interim::AuthChallenge;
using interim::DeviceCert;
using interim::DeviceList;
using interim::FontId;
using interim::GroupTokens;
using interim::HexColour;
using interim::hex16_string;
using interim::hex32_string;
using interim::Id16;
using interim::Key32;
using interim::KeyBackup;
using interim::OlmKey;
using interim::PasswordReset;
using interim::ProfileCard;
using interim::Registration;
using interim::RoomToken;
using interim::SignedAccountCreation;
using interim::SignedAuthChallenge;
using interim::SignedDeviceCert;
using interim::SignedDeviceList;
using interim::SignedPasswordReset;
using interim::SignedProfileCard;
using interim::SignedRegistration;
using interim::SignedRoomToken;
using interim::trim_white_space;
using interim::Username;

}  // namespace orv::relay
