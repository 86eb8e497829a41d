// Command replies made from the engine's and the relay's own values: each
// conversion and its writer together, compared as the JSON the page gets.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/engine/groups/group_engine/group_list.h"
#include "core/engine/hub/room_records/server_views.h"
#include "desktop/dto/admin.h"
#include "desktop/dto/content.h"
#include "desktop/dto/friends.h"
#include "desktop/dto/profile.h"
#include "desktop/dto/rooms.h"
#include "desktop/dto/servers.h"
#include "desktop/dto/session.h"
#include "desktop/dto/trust.h"

namespace orv::desktop::dto {
namespace {

// Sets just the two ends and leaves zeros between, so a reversed id reads differently: id16(0, 1)
// is fifteen zero bytes and then 01.
Id16 id16(uint8_t first, uint8_t last = 0) {
  Id16 id{};
  id.front() = first;
  id.back() = last;
  return id;
}

Key32 key32(uint8_t first, uint8_t last = 0) {
  Key32 k{};
  k.front() = first;
  k.back() = last;
  return k;
}

// These use the same hex conversion as the records, so they show that the right value is in the
// right place. The digits themselves are checked against literal text in the emoji case further
// down.
std::string h16(const Id16& id) { return records::hex16_string(id); }
std::string h32(const Key32& k) { return records::hex32_string(k); }

// The state is a plain number so that a test can also pass one outside the known states, such as
// 7. In the cases below 0 reads as outgoing, 1 as incoming and 2 as friends.
records::FriendEntry entry(std::string username, uint32_t state) {
  records::FriendEntry e;
  e.username = std::move(username);
  e.state = static_cast<records::FriendshipState>(state);
  return e;
}

// `got` and `want` are finished texts, so conversions of quite different kinds fit into one table.
struct Golden {
  const char* why;
  std::string got;
  std::string want;
};

// Uses EXPECT, not ASSERT, so one wrong reply does not hide the rest; the trace names the case
// that failed.
void check(const std::vector<Golden>& cases) {
  for (const Golden& g : cases) {
    SCOPED_TRACE(g.why);
    EXPECT_EQ(g.got, g.want);
  }
}

TEST(SocialReplies, FriendsTrustAndProfiles) {
  // The friend list arrives ordered by username bytes, a prefix first; the
  // reply keeps that order.
  std::vector<FriendDto> friends;
  // The identities run 2, 3, 1, so a reply sorted by key instead of left in the given order would
  // fail.
  friends.push_back(friend_dto_from_engine(key32(2), entry("al", 2)));
  friends.push_back(friend_dto_from_engine(key32(3), entry("alice", 0)));
  friends.push_back(friend_dto_from_engine(key32(1), entry("bob", 1)));

  // The display name, both hashes and the font stay unset. The name must still come out as "",
  // while the others become null.
  records::ProfileCard card;
  card.identity_key = key32(0x42);
  card.username = records::Username::parse("amy").value();
  // The first colour would sort after the second, so sorting them would show, and its capital
  // letters must be kept.
  card.theme = std::vector<records::HexColour>{records::HexColour::parse("#A0B1C2").value(),
                                               records::HexColour::parse("#000000").value()};
  identity::VerifiedProfile shown;
  shown.username = records::Username::parse("zed").value();
  // The quotes inside the name have to be escaped in the reply.
  shown.display_name = "Zed \"Z\"";
  // Only the banner is set, so swapping it with the avatar would show.
  shown.banner = key32(0xbb);

  // The find_user case is compared with the signed profile's reply, whose exact text the case
  // before it fixes. The last case joins three replies into one string, so its expected value is
  // three JSON texts side by side and not one document.
  check({
      {"a list of three in the friend list's order", friend_list_reply_json(friends),
       R"([{"identity":")" + h32(key32(2)) + R"(","username":"al","state":"friends"},)" + R"({"identity":")" +
           h32(key32(3)) + R"(","username":"alice","state":"outgoingPending"},)" + R"({"identity":")" +
           h32(key32(1)) + R"(","username":"bob","state":"incomingPending"}])"},
      {"a state past the known ones reads friends", friend_reply_json(friend_dto_from_engine(key32(9), entry("x", 7))),
       R"({"identity":")" + h32(key32(9)) + R"(","username":"x","state":"friends"})"},
      {"no friends", friend_list_reply_json({}), "[]"},
      {"an empty display name stays a text; two theme colours in order",
       signed_profile_reply_json(profile_dto_from_card(card)),
       R"({"identity":")" + h32(key32(0x42)) + R"(","username":"amy","displayName":"","avatar":null,"banner":null,)"
       R"("theme":["#A0B1C2","#000000"],"font":null})"},
      {"find_user with a card", find_user_reply_json(profile_dto_from_card(card)),
       signed_profile_reply_json(profile_dto_from_card(card))},
      {"profile_of names the asked identity", public_profile_reply_json(public_profile_dto_from_card(key32(7), shown)),
       R"({"identity":")" + h32(key32(7)) + R"(","username":"zed","displayName":"Zed \"Z\"","avatar":null,"banner":")" +
           h32(key32(0xbb)) + R"(","theme":null,"font":null})"},
      {"no trust requests", consent_warning_list_reply_json({}), "[]"},
      {"one waiting request",
       consent_warning_list_reply_json({ConsentWarningDto{h32(key32(5)), true, "trust.consent.exposes_ip_permanently"}}),
       R"([{"peer":")" + h32(key32(5)) + R"(","exposesIp":true,"textKey":"trust.consent.exposes_ip_permanently"}])"},
      {"every trust state is a bare text", trust_state_reply_json(TrustStateDto::kOutgoingPending) +
                                               trust_state_reply_json(TrustStateDto::kIncomingPending) +
                                               trust_state_reply_json(TrustStateDto::kMutual),
       R"("outgoingPending""incomingPending""mutual")"},
  });
}

TEST(RoomReplies, GroupsServersAndEmoji) {
  // The values are positional: room, name, members, active, who removed this identity, and whether
  // the copy is unreadable. Three of the four groups are inactive and empty, so only the last two
  // values tell a group that was left from one it was removed from or one that is damaged.
  engine::GroupListEntry left{id16(1), "Old friends", {}, false, std::nullopt, false};
  engine::GroupListEntry live{id16(2), "Trip", {key32(1), key32(0xee)}, true, std::nullopt, false};
  engine::GroupListEntry removed{id16(3), "Book club", {}, false, key32(5), false};
  engine::GroupListEntry damaged{id16(4), "Lost", {}, false, std::nullopt, true};

  engine::ServerView view;
  view.id = id16(0x50);
  view.name = "Guild";
  view.owner = key32(0x0a);
  // This channel has no parent and no pins, and the next has both, so null and the empty list are
  // seen beside filled ones. The number 7 is the permissions, written as it stands.
  view.channels.push_back({id16(0x60), "general", records::ChannelKind::kText, std::nullopt, false, 7, {}});
  view.channels.push_back(
      {id16(0x61), "stage", records::ChannelKind::kScreen, id16(0x60), true, 255, {id16(0x70), id16(0x71)}});
  view.roles.push_back({id16(0, 1), "Owner", 255, true});
  view.roles.push_back({id16(0x80), "Helpers", 12, false});
  // The second role held here, id16(0, 4), is not among the view's roles. It is still written, so
  // the conversion copies role ids and does not look them up.
  view.members.push_back({key32(0x0a), {id16(0, 1), id16(0, 4)}, 255});
  view.my_permissions = 255;
  view.active = true;

  // The whole reply as one text, which fixes the order of the fields at every level. `banned` and
  // `removedBy` were never set above and must still be written, as [] and null.
  const std::string server = R"({"id":")" + h16(id16(0x50)) + R"(","name":"Guild","owner":")" + h32(key32(0x0a)) +
                             R"(","channels":[{"id":")" + h16(id16(0x60)) +
                             R"(","name":"general","kind":"text","parent":null,"private":false,"permissions":7,)"
                             R"("pinned":[]},{"id":")" + h16(id16(0x61)) + R"(","name":"stage","kind":"screen","parent":")" +
                             h16(id16(0x60)) + R"(","private":true,"permissions":255,"pinned":[")" + h16(id16(0x70)) +
                             R"(",")" + h16(id16(0x71)) + R"("]}],"roles":[{"id":")" + h16(id16(0, 1)) +
                             R"(","name":"Owner","permissions":255,"builtIn":true},{"id":")" + h16(id16(0x80)) +
                             R"(","name":"Helpers","permissions":12,"builtIn":false}],"members":[{"identity":")" +
                             h32(key32(0x0a)) + R"(","roles":[")" + h16(id16(0, 1)) + R"(",")" + h16(id16(0, 4)) +
                             R"("],"permissions":255}],"banned":[],"myPermissions":255,"active":true,"removedBy":null})";

  // The opposite of the view above: bans and a remover are set, while the channels, roles and
  // members stay empty.
  engine::ServerView banning;
  banning.id = id16(0x51);
  banning.name = "B";
  banning.banned = {key32(3), key32(4)};
  banning.removed_by = key32(5);

  // The two servers go in as 9, then 8, and must come out that way, not sorted by id. For the
  // emoji, id16(0xab, 0xcd) has fourteen zero bytes between its ends, so 28 zeros stand between
  // "ab" and "cd".
  check({
      {"a left group has no members", group_list_reply_json({group_dto_from_engine(left), group_dto_from_engine(live)}),
       R"([{"room":")" + h16(id16(1)) + R"(","name":"Old friends","members":[],"active":false,"removedBy":null,"unreadable":false},{"room":")" +
           h16(id16(2)) + R"(","name":"Trip","members":[")" + h32(key32(1)) + R"(",")" + h32(key32(0xee)) +
           R"("],"active":true,"removedBy":null,"unreadable":false}])"},
      {"a group this identity was taken out of names who did it", group_list_reply_json({group_dto_from_engine(removed)}),
       R"([{"room":")" + h16(id16(3)) + R"(","name":"Book club","members":[],"active":false,"removedBy":")" +
           h32(key32(5)) + R"(","unreadable":false}])"},
      {"a group whose copy here is damaged says so", group_list_reply_json({group_dto_from_engine(damaged)}),
       R"([{"room":")" + h16(id16(4)) + R"(","name":"Lost","members":[],"active":false,"removedBy":null,)"
       R"("unreadable":true}])"},
      {"servers in the list's order",
       server_list_reply_json({server_info_dto_from_engine({id16(9), "New", true, false}),
                               server_info_dto_from_engine({id16(8), "Gone", false, true})}),
       R"([{"server":")" + h16(id16(9)) + R"(","name":"New","active":true,"ready":false},{"server":")" +
           h16(id16(8)) + R"(","name":"Gone","active":false,"ready":true}])"},
      {"a server: a channel without parent or pins, another with both, no bans",
       server_view_reply_json(server_view_dto_from_engine(view)), server},
      {"bans in order; empty lists and zero permissions still written; who removed this identity in hex",
       server_view_reply_json(server_view_dto_from_engine(banning)),
       R"({"id":")" + h16(id16(0x51)) + R"(","name":"B","owner":")" + h32(Key32{}) +
           R"(","channels":[],"roles":[],"members":[],"banned":[")" + h32(key32(3)) + R"(",")" + h32(key32(4)) +
           R"("],"myPermissions":0,"active":false,"removedBy":")" + h32(key32(5)) + R"("})"},
      {"emoji: 32 and 64 hex digits, blob last",
       emoji_list_reply_json({emoji_dto_from_engine({id16(0xab, 0xcd), "party", key32(0xfe, 0x01), true, false})}),
       R"([{"id":"ab0000000000000000000000000000cd","name":"party","animated":true,"sticker":false,)"
       R"("blob":"fe00000000000000000000000000000000000000000000000000000000000001"}])"},
      {"no emoji", emoji_list_reply_json({}), "[]"},
      {"no GIFs", gif_list_reply_json({}), "[]"},
      {"a GIF", gif_list_reply_json({GifDto{"g", "/p", "/m", 1, 4294967295u}}),
       R"([{"id":"g","preview":"/p","media":"/m","width":1,"height":4294967295}])"},
      {"a room without messages", message_list_reply_json({}), "[]"},
  });
}

// Each name goes through both lookups, so a channel kind must be refused as an announcement level
// and the other way round.
TEST(RoomReplies, EnumerationNamesAreCaseSensitive) {
  struct Case {
    std::string name;
    std::optional<ChannelKindDto> kind;
    std::optional<AnnouncementLevelDto> level;
  };
  // A capital letter or an empty name gives no value at all; there is no default to fall back on.
  const std::vector<Case> cases = {
      {"text", ChannelKindDto::kText, std::nullopt},
      {"voice", ChannelKindDto::kVoice, std::nullopt},
      {"screen", ChannelKindDto::kScreen, std::nullopt},
      {"Voice", std::nullopt, std::nullopt},
      {"info", std::nullopt, AnnouncementLevelDto::kInfo},
      {"warning", std::nullopt, AnnouncementLevelDto::kWarning},
      {"Info", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(channel_kind_from_name(c.name), c.kind);
    EXPECT_EQ(announcement_level_from_name(c.name), c.level);
  }
}

TEST(AdminReplies, StatisticsAndSuspensionsFromTheRelay) {
  // The counts run 1 to 7, each different, so two statistics written under each other's names
  // would show.
  relay::AdminStats stats;
  stats.relay_version = "relay 2.0";
  stats.uptime_ms = 1;
  stats.accounts = 2;
  stats.signed_in_now = 3;
  stats.suspended = 4;
  stats.blobs = 5;
  stats.blob_bytes = 6;
  stats.mailbox_messages = 7;
  // The largest 64-bit value has to keep all its digits.
  stats.groups = std::numeric_limits<uint64_t>::max();
  stats.sfu_addr = "sfu.example.com:4433";
  stats.owner_pinned = false;

  relay::SuspendedAccount named{key32(1), records::Username::parse("mallory").value()};
  // An account without a username must stay in the list with null in its place, not be skipped.
  relay::SuspendedAccount unnamed{key32(2), std::nullopt};

  check({
      {"every statistic under its page name, in the relay's order", admin_stats_reply_json(stats),
       R"({"relayVersion":"relay 2.0","uptimeMs":1,"accounts":2,"signedInNow":3,"suspended":4,"blobs":5,)"
       R"("blobBytes":6,"mailboxMessages":7,"groups":18446744073709551615,"sfuAddr":"sfu.example.com:4433",)"
       R"("ownerPinned":false})"},
      {"suspensions in the relay's order, a missing username null",
       suspended_list_reply_json(
           {suspended_account_dto_from_relay(named), suspended_account_dto_from_relay(unnamed)}),
       R"([{"identity":")" + h32(key32(1)) + R"(","username":"mallory"},{"identity":")" + h32(key32(2)) +
           R"(","username":null}])"},
      {"no suspensions", suspended_list_reply_json({}), "[]"},
  });
}

// The code is held in a `WipedText`, so the record is moved into the writer and the reply is read
// through `view()` instead of being compared as a plain string.
TEST(SessionReplies, PairingExpiryAtTheLargestTime) {
  PairingDto dto;
  dto.code = WipedText("ABCD-EFGH");
  dto.expires_at_ms = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(pairing_reply_json(std::move(dto)).view(), R"({"code":"ABCD-EFGH","expiresAtMs":18446744073709551615})");
  // Only an id is given, so the other fields show what is written when nothing more is known:
  // false for the account's creator and null for the time it was added.
  EXPECT_EQ(device_list_reply_json({device_dto_from_id(id16(1), std::nullopt)}),
            R"([{"id":")" + h16(id16(1)) + R"(","thisDevice":false,"createdAccount":false,"addedAtMs":null}])")
      << "no installation id: no entry is this device";
}

}  // namespace
}  // namespace orv::desktop::dto
