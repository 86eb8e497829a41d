/*
 * Pins down the command catalogue as a whole: the exact order of the names, which commands depart
 * from the usual shape, which records get registered and how a repeated name is refused. The
 * expectations are literal lists written out by hand, not computed from the declarations, so
 * changing a row in commands.h fails here until the matching list changes too. Tests that read
 * entries get them from a helper that describes the commands into a throwaway collection, while
 * the record test keeps a collection of its own to look records up in. The tests share no state.
 */
#include "desktop/bindings/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace orv::desktop::bindings {
namespace {

std::vector<CommandEntry> catalogue() {
  td::TypeCollection c;
  auto entries = collect_command_types(c);
  // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns without a value and
  // does not compile in a function that has a result. After a failure the caller gets an empty
  // vector, which is why callers assert the size first.
  EXPECT_TRUE(entries.has_value()) << entries.error().message;
  return entries.has_value() ? *entries : std::vector<CommandEntry>{};
}

// The predicate is a plain function pointer, so a lambda passed here must capture nothing. Names
// come out in catalogue order, and the expected lists have to be written in that order too.
std::vector<std::string> names_where(const std::vector<CommandEntry>& all, bool (*pred)(const CommandEntry&)) {
  std::vector<std::string> out;
  for (const CommandEntry& e : all) {
    if (pred(e)) out.push_back(e.name);
  }
  return out;
}

TEST(Catalogue, NamesInOrder) {
  const auto all = catalogue();
  ASSERT_EQ(all.size(), kCommandCount);
  const std::vector<std::string> want = {
      "get_config", "save_config", "app_version", "engine_state", "sign_up", "sign_in", "unlock_vault",
      "lock_session", "sign_out", "panic_wipe", "change_password", "reset_password_with_phrase",
      "adopt_account_password", "choose_account_name", "pending_recovery_phrase", "confirm_recovery_phrase", "list_identities", "create_identity", "switch_identity", "list_devices", "revoke_device",
      "start_device_link", "complete_device_link", "cancel_device_link", "link_device", "signed_profile",
      "change_username", "set_display_name", "subscribe_events", "send_friend_request",
      "accept_friend_request", "remove_friend", "list_friends", "find_user", "dm_room", "room_messages",
      "send_message", "edit_message", "delete_message", "resend_message", "discard_message", "remove_message_here", "react", "unreact", "pin", "unpin", "create_group_dm",
      "add_to_group", "remove_from_group", "leave_group", "group_members", "groups", "create_server", "servers",
      "server_state", "create_channel", "rename_channel", "delete_channel", "create_role",
      "set_role_permissions", "assign_role", "unassign_role", "set_override", "kick", "ban", "unban",
      "add_to_server", "create_invite", "join_server", "add_emoji", "remove_emoji", "server_emoji",
      "request_trusted_friend", "pending_trust_requests", "accept_trusted_friend", "revoke_trusted_friend",
      "trust_state", "connect_trusted_friend", "start_call", "join_call", "leave_call", "set_voice_state",
      "call_participants", "current_call", "set_tray_state", "probe_relay", "admin_stats",
      "admin_set_suspended", "admin_suspended", "admin_set_announcement", "admin_clear_announcement",
      "profile_of", "avatar_of", "set_avatar", "gif_search", "gif_media", "send_content",
      "edit_message_with_emoji", "react_with_emoji", "room_transport", "room_summaries", "upload_file",
      "download_file", "attachment_preview", "app_state_get", "app_state_put", "app_state_delete"};
  std::vector<std::string> got;
  for (const auto& e : all) got.push_back(e.name);
  EXPECT_EQ(got, want);
  // Catches a name repeated both in the declarations and in the list above, which the comparison
  // by itself would accept.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), kCommandCount);
  std::vector<std::string> listed(command_names().begin(), command_names().end());
  EXPECT_EQ(listed, want);
}

TEST(Catalogue, EdgeCases) {
  const auto all = catalogue();
  // Must stop the test on a short catalogue, since the checks on entries 84, 55 and 0 below index
  // without a bounds check.
  ASSERT_EQ(all.size(), kCommandCount);
  EXPECT_EQ(names_where(all, [](const CommandEntry& e) { return e.args.empty(); }),
            (std::vector<std::string>{"get_config", "app_version", "engine_state", "lock_session", "sign_out",
                                      "panic_wipe", "pending_recovery_phrase", "confirm_recovery_phrase",
                                      "list_identities", "list_devices", "complete_device_link",
                                      "cancel_device_link", "signed_profile", "list_friends", "groups", "servers",
                                      "pending_trust_requests", "call_participants", "current_call", "admin_stats",
                                      "admin_suspended", "admin_clear_announcement"}));
  EXPECT_EQ(names_where(all, [](const CommandEntry& e) { return e.doc.empty(); }),
            (std::vector<std::string>{"rename_channel", "set_role_permissions", "assign_role", "unassign_role",
                                      "remove_emoji"}));
  EXPECT_EQ(names_where(all, [](const CommandEntry& e) { return !e.asynchronous; }),
            (std::vector<std::string>{"app_version", "set_tray_state"}));
  EXPECT_EQ(names_where(all, [](const CommandEntry& e) { return e.result == ResultKind::kNone; }),
            (std::vector<std::string>{"set_tray_state"}));
  EXPECT_EQ(names_where(all, [](const CommandEntry& e) { return e.result == ResultKind::kPlain; }),
            (std::vector<std::string>{"app_version"}));
  // 47 rows declare NoValue; set_tray_state is kNone and drops out, which leaves 46.
  EXPECT_EQ(names_where(all, [](const CommandEntry& e) { return e.result == ResultKind::kPair && !e.success; }).size(),
            46u);
  EXPECT_EQ(names_where(all,
                        [](const CommandEntry& e) {
                          // Presence is tested first because reading through an empty optional is
                          // undefined; commands without a value are thereby left out.
                          return e.success && e.success->kind == td::DataType::Kind::kNullable;
                        }),
            (std::vector<std::string>{"get_config", "find_user", "current_call", "profile_of", "avatar_of",
                                      "app_state_get"}));
  // Host-side parameters stand among the names but publish nothing.
  EXPECT_EQ(names_where(all, [](const CommandEntry& e) { return e.params.size() == e.args.size(); }),
            (std::vector<std::string>{"probe_relay"}));
  std::vector<std::string> nullable_args, differing_keys;
  for (const auto& e : all) {
    // Reads as an implication: a kPair entry must carry an error type, while the other two kinds
    // pass whatever they hold.
    EXPECT_TRUE(e.result != ResultKind::kPair || e.error.has_value()) << e.name;
    EXPECT_FALSE(e.deprecation.has_value());
    for (const auto& a : e.args) {
      if (a.type.kind == td::DataType::Kind::kNullable) nullable_args.push_back(e.name + "." + a.key);
      // Collects just the keys that camelCase changes: `room` stays out, while `reply_to` adds
      // replyTo twice, once for send_message and once for send_content. The set below folds such
      // repeats together.
      if (a.key != a.name) differing_keys.push_back(a.key);
    }
  }
  EXPECT_EQ(nullable_args, (std::vector<std::string>{"send_message.replyTo", "create_channel.parent",
                                                     "create_invite.maxUses", "send_content.replyTo"}));
  std::set<std::string> keys(differing_keys.begin(), differing_keys.end());
  EXPECT_EQ(keys, (std::set<std::string>{"accountName", "recoveryPhrase", "oldPassword", "newPassword",
                                         "newUsername", "replyTo", "isPrivate", "expiresAtMs", "maxUses",
                                         "inviteToken", "transferId", "attachmentIndex"}));
  // Position 84 counts from zero, so a command inserted earlier in the table moves it; the name
  // check then stops the test before the wrong doc is compared.
  const auto& tray = all[84];
  ASSERT_EQ(tray.name, "set_tray_state");
  EXPECT_EQ(tray.doc,
            " Shows the tray icon for the app's state: a dot when there is `unread`,\n dimmed when `locked`. Does "
            "nothing where there is no tray.");
  EXPECT_EQ(all[55].doc,
            " Makes a channel; returns its id, the room its messages are in.\n (`is_private`: `private` is reserved "
            "in TypeScript.)");
  EXPECT_EQ(all[0].doc, " The saved configuration, or `null` before first run.");
}

TEST(Catalogue, RegistersTheRecordsItNames) {
  td::TypeCollection c;
  ASSERT_TRUE(collect_command_types(c).has_value());
  // The ids cover different routes into the collection: AppConfig is a result inside an optional,
  // NewContentDto a direct argument, ReadMarkerDto the element of a list argument.
  for (const char* id : {"orvane_desktop_lib::config::AppConfig", "orvane_desktop_lib::error::AppError",
                         "orvane_desktop_lib::dto::event::EventDto", "orvane_desktop_lib::dto::content::NewContentDto",
                         "orvane_desktop_lib::dto::rooms::ReadMarkerDto", "orvane_desktop_lib::dto::admin::AnnouncementLevelDto",
                         "orvane_desktop_lib::dto::relay::RelayProbeDto"}) {
    EXPECT_NE(c.find(id), nullptr) << id;
  }
}

TEST(Bindings, BuildAndRefuseADuplicate) {
  auto b = build_ipc_bindings();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b->commands.size(), kCommandCount);
  EXPECT_EQ(b->event_type.kind, td::DataType::Kind::kReference);
  auto twice = b->commands;
  // Entry 44 is `pin`. Appending a vector's own element is allowed even when the vector has to
  // grow, as push_back must cope with a reference into itself.
  twice.push_back(twice[44]);
  auto r = check_unique_names(twice);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Command 'pin' is registered multiple times. Remove the duplicate registration.");
}

}  // namespace
}  // namespace orv::desktop::bindings
