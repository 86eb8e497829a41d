// The page's changes to a server's rules: channels, roles, channel
// overrides and custom emoji. Each is one server operation (a private
// channel also gets its group).
//
// Every argument is parsed, `server` first, before the engine handle is
// taken (none: not_configured), so a malformed one is answered alike with
// or without a relay. Ids are hex of either case; the ids answered are
// lower case. Role and emoji ids are drawn before the engine's session
// lock is taken. Any bit set above 255 is invalid "permissions".
//
// Thread contract: any thread; each blocks for its relay exchanges and
// holds the engine's session lock while its operation runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "desktop/dto/servers.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// create_channel answers the new channel's id (its room id).
Result<std::string, AppError> create_channel(DesktopState& state, const std::string& server, const std::string& name,
                                             dto::ChannelKindDto kind, bool is_private,
                                             const std::optional<std::string>& parent);
Result<void, AppError> rename_channel(DesktopState& state, const std::string& server, const std::string& channel,
                                      const std::string& name);
// delete_channel: "Deletes a channel, which must have no channels under it."
Result<void, AppError> delete_channel(DesktopState& state, const std::string& server, const std::string& channel);

// create_role: "Makes a role with a permission bit set; returns its id."
Result<std::string, AppError> create_role(DesktopState& state, const std::string& server, const std::string& name,
                                          uint32_t permissions);
Result<void, AppError> set_role_permissions(DesktopState& state, const std::string& server, const std::string& role,
                                            uint32_t permissions);
Result<void, AppError> assign_role(DesktopState& state, const std::string& server, const std::string& member,
                                   const std::string& role);
Result<void, AppError> unassign_role(DesktopState& state, const std::string& server, const std::string& member,
                                     const std::string& role);

// set_override: "Sets what `role` is allowed and denied in `channel` (bit
// sets)."
Result<void, AppError> set_override(DesktopState& state, const std::string& server, const std::string& channel,
                                    const std::string& role, uint32_t allow, uint32_t deny);

// add_emoji: "Adds an emoji or sticker whose image hashes to `blob`;
// returns its id." A `blob` that is not 64 hex digits is invalid "emoji
// image".
Result<std::string, AppError> add_emoji(DesktopState& state, const std::string& server, const std::string& name,
                                        bool animated, bool sticker, const std::string& blob);
Result<void, AppError> remove_emoji(DesktopState& state, const std::string& server, const std::string& emoji);

}  // namespace orv::desktop
