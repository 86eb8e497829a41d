// Golden JSON of the page records, through the writers the commands use.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "desktop/dto/admin.h"
#include "desktop/dto/event.h"
#include "desktop/dto/external.h"
#include "desktop/dto/friends.h"
#include "desktop/dto/identity.h"
#include "desktop/dto/profile.h"
#include "desktop/dto/relay.h"
#include "desktop/dto/rooms.h"
#include "desktop/dto/servers.h"
#include "desktop/dto/session.h"
#include "desktop/dto/trust.h"

namespace orv::desktop::dto {
namespace {

// 64 hex digits spell 32 bytes, the size of an identity. It differs from kId32 in length and
// content, so a record that swaps identity and device fails its comparison.
const std::string kId64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kId32 = "00112233445566778899aabbccddeeff";

// One case: the label shown on failure, the JSON a writer gave and the JSON expected. Both are
// compared as whole strings, so member order, spacing and number format count, not just the parsed
// meaning.
struct Golden {
  const char* why;
  std::string got;
  std::string want;
};

// The theme is a parameter because its two empty forms must stay apart: nullopt is written as
// null, an empty vector as []. Avatar, banner and font are left unset and are expected as null.
ProfileDto profile(std::optional<std::vector<std::string>> theme) {
  ProfileDto p;
  p.identity = kId64;
  p.username = "amy";
  p.display_name = "Amy";
  p.theme = std::move(theme);
  return p;
}

// Builds a server whose two channels take opposite sides of each choice: no parent or a parent,
// public or private, nothing pinned or one message pinned. The view's removed-by member is left
// unset and is expected as null.
ServerViewDto server_view() {
  ServerViewDto v;
  v.id = kId32;
  v.name = "Guild";
  v.owner = kId64;
  // The initializers are positional: id, name, kind, parent, private, permissions, pinned.
  // Reordering the fields of ChannelDto would silently change what these values mean wherever the
  // types still convert.
  ChannelDto top{kId32, "general", ChannelKindDto::kText, std::nullopt, false, 7, {}};
  // The parent repeats the channel's own id; the case checks only that the id is printed, not that
  // the channels form a tree.
  ChannelDto nested{kId32, "call", ChannelKindDto::kVoice, kId32, true, 255, {kId32}};
  v.channels = {top, nested};
  v.roles = {RoleDto{"00000000000000000000000000000001", "Owner", 255, true}};
  // The member's permissions, 7, differ from the view's own 255, so the expected text tells the
  // two numbers apart.
  v.members = {MemberDto{kId64, {"00000000000000000000000000000004"}, 7}};
  v.banned = {};
  v.my_permissions = 255;
  v.active = true;
  return v;
}

// Builds the records first, then a table of their JSON, then compares. Records that matter for
// their empty members rely on default values, so changing a default in a record also changes the
// expected text here.
TEST(PageRecordWriters, GoldenBytes) {
  EngineStateDto no_vault{EngineStateDto::NoVault{}};
  // An empty initializer leaves revoked at its default, which is why the expected text has
  // "revoked":false.
  EngineStateDto locked{EngineStateDto::Locked{}};
  // The two flags have opposite values, so writing one under the other's name would show.
  EngineStateDto unlocked{EngineStateDto::Unlocked{kId64, kId32, true, false}};

  RelayProbeDto bare_probe{kId64, "a3f9 71c2 5b0e 44d8", std::nullopt, std::nullopt};
  // The id passes through announcement_id_hex, so 255 is expected as the text "00000000000000ff"
  // and not as a JSON number, while the posting time stays a number.
  RelayProbeDto full_probe{kId64, "0123 4567 89ab cdef", SfuConfig{"sfu.example.com:4433", "AAE="},
                           AnnouncementDto{announcement_id_hex(255), "Down at noon", AnnouncementLevelDto::kWarning,
                                           1700000000000}};

  // The quote and the line break must come out as backslash escapes; written raw, either would
  // make the reply invalid JSON.
  SessionDto awkward{kId64, kId32, "a\"b\nc", true, false, std::nullopt, {}};
  SessionDto bad_utf8{kId64, kId32, std::string("x\xff\xfey\xe2\x80\xa8z"), false, false, std::nullopt, {}};

  // A group this identity has left: the member list is empty but still written as [], and the
  // unset remover as null.
  GroupDto left{kId32, "Old friends", {}, false, std::nullopt, false};

  AdminStatsDto stats;
  stats.relay_version = "1.2.3";
  // The largest 64-bit value, 18446744073709551615, must be written in full as an unsigned
  // integer; a signed conversion would give -1 and a double would round it. The counters not set
  // here are expected as 0.
  stats.uptime_ms = std::numeric_limits<uint64_t>::max();
  stats.owner_pinned = true;

  RoomSummaryDto empty_room{kId32, 0, std::nullopt};
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; a writer that went
  // through double would print 9007199254740992.
  RoomSummaryDto busy_room{kId32, 3, LastMessageDto{kId32, StampDto{9007199254740993u, 4, kId32}, kId64}};

  EventDto resync{EventDto::Resync{}};
  // A tagged value inside a tagged value: the event and its transport each write their own "type"
  // member first, and the inner one stays an object under "transport".
  EventDto transport{EventDto::TransportChanged{kId32, RouteDto::kDirect,
                                                RoomTransportDto{RoomTransportDto::FellBack{52428800}}}};
  // Both member lists are empty, to show that they are written as [] and not dropped or turned
  // into null.
  EventDto members_changed{EventDto::GroupMembersChanged{kId32, {}, {}, true}};

  // The unset field is expected as null, not left out. The kind is plain text and keeps its
  // underscores, unlike member names, which are written in camel case.
  AppError err{8, "relay_unreachable", "the relay could not be reached", std::nullopt};
  AppError err_field{4, "wrong_password", "wrong account name or password", ErrorField::kPassword};

  const std::vector<Golden> cases = {
      {"no vault is the tag alone", engine_state_reply_json(no_vault), R"({"type":"noVault"})"},
      {"locked: the tag, then whether it was revoked", engine_state_reply_json(locked),
       R"({"type":"locked","revoked":false})"},
      {"unlocked: type first, then four members in order", engine_state_reply_json(unlocked),
       R"({"type":"unlocked","identity":")" + kId64 + R"(","device":")" + kId32 +
           R"(","relayRegistered":true,"linkedDevice":false})"},
      {"a username holding a quote and a line break is escaped", session_json(awkward),
       R"({"identity":")" + kId64 + R"(","device":")" + kId32 +
           R"(","username":"a\"b\nc","online":true,"passwordAccount":false,"notice":null,"lost":[]})"},
      {"bytes that are not UTF-8 become U+FFFD; U+2028 is escaped", session_json(bad_utf8),
       R"({"identity":")" + kId64 + R"(","device":")" + kId32 +
           "\",\"username\":\"x\xEF\xBF\xBD\xEF\xBF\xBDy\\u2028z\",\"online\":false,\"passwordAccount\":false,\"notice\":null,\"lost\":[]}"},
      {"an empty theme list stays a list", signed_profile_reply_json(profile(std::vector<std::string>{})),
       R"({"identity":")" + kId64 +
           R"(","username":"amy","displayName":"Amy","avatar":null,"banner":null,"theme":[],"font":null})"},
      {"a card without theme has every optional member null", signed_profile_reply_json(profile(std::nullopt)),
       R"({"identity":")" + kId64 +
           R"(","username":"amy","displayName":"Amy","avatar":null,"banner":null,"theme":null,"font":null})"},
      {"no user is the bare null", find_user_reply_json(std::nullopt), "null"},
      {"no public profile is the bare null", public_profile_reply_json(std::nullopt), "null"},
      {"a probe without call server and announcement keeps both members", relay_probe_reply_json(bare_probe),
       R"({"relayId":")" + kId64 + R"(","fingerprint":"a3f9 71c2 5b0e 44d8","sfu":null,"announcement":null})"},
      {"a full probe", relay_probe_reply_json(full_probe),
       R"({"relayId":")" + kId64 +
           R"(","fingerprint":"0123 4567 89ab cdef","sfu":{"addr":"sfu.example.com:4433","certDerB64":"AAE="},)"
           R"("announcement":{"id":"00000000000000ff","text":"Down at noon","level":"warning","postedAtMs":1700000000000}})"},
      {"a left group", group_list_reply_json({left}),
       R"([{"room":")" + kId32 + R"(","name":"Old friends","members":[],"active":false,"removedBy":null,"unreadable":false}])"},
      {"an empty list", group_list_reply_json({}), "[]"},
      {"stats with no call server", admin_stats_reply_json(stats),
       R"({"relayVersion":"1.2.3","uptimeMs":18446744073709551615,"accounts":0,"signedInNow":0,"suspended":0,)"
       R"("blobs":0,"blobBytes":0,"mailboxMessages":0,"groups":0,"sfuAddr":null,"ownerPinned":true})"},
      {"a suspended account without username", suspended_list_reply_json({SuspendedAccountDto{kId64, std::nullopt}}),
       R"([{"identity":")" + kId64 + R"(","username":null}])"},
      {"no suspended accounts", suspended_list_reply_json({}), "[]"},
      {"an empty room has last null", room_summary_list_reply_json({empty_room}),
       R"([{"roomId":")" + kId32 + R"(","unread":0,"last":null}])"},
      {"a large wall time keeps every digit", room_summary_list_reply_json({busy_room}),
       R"([{"roomId":")" + kId32 + R"(","unread":3,"last":{"id":")" + kId32 +
           R"(","sent":{"wallMs":9007199254740993,"counter":4,"device":")" + kId32 + R"("},"author":")" + kId64 +
           R"("}}])"},
      {"trust states are bare strings", trust_state_reply_json(TrustStateDto::kAwaitingReciprocation),
       R"("awaitingReciprocation")"},
      {"no handshake reads none", trust_state_reply_json(TrustStateDto::kNone), R"("none")"},
      {"the relay fallback", path_kind_reply_json(path_kind_dto_from_engine(7)), R"("relayFallback")"},
      {"the straight path", path_kind_reply_json(path_kind_dto_from_engine(0)), R"("direct")"},
      {"a friend", friend_reply_json(FriendDto{kId64, "bob", FriendStateDto::kIncomingPending}),
       R"({"identity":")" + kId64 + R"(","username":"bob","state":"incomingPending"})"},
      {"an identity", identity_reply_json(IdentityDto{2, kId64, "", false}),
       R"({"index":2,"identity":")" + kId64 + R"(","username":"","active":false})"},
      {"devices, one dated and one listed before this device joined",
       device_list_reply_json({DeviceDto{kId32, true, true, 1'700'000'000'000}, DeviceDto{kId32, false, false, {}}}),
       R"([{"id":")" + kId32 + R"(","thisDevice":true,"createdAccount":true,"addedAtMs":1700000000000},)"
       R"({"id":")" + kId32 + R"(","thisDevice":false,"createdAccount":false,"addedAtMs":null}])"},
      {"a server view: parent null at the top, private as is", server_view_reply_json(server_view()),
       R"({"id":")" + kId32 + R"(","name":"Guild","owner":")" + kId64 + R"(","channels":[{"id":")" + kId32 +
           R"(","name":"general","kind":"text","parent":null,"private":false,"permissions":7,"pinned":[]},)"
           R"({"id":")" + kId32 + R"(","name":"call","kind":"voice","parent":")" + kId32 +
           R"(","private":true,"permissions":255,"pinned":[")" + kId32 +
           R"("]}],"roles":[{"id":"00000000000000000000000000000001","name":"Owner","permissions":255,"builtIn":true}],)"
           R"("members":[{"identity":")" + kId64 +
           R"(","roles":["00000000000000000000000000000004"],"permissions":7}],"banned":[],"myPermissions":255,"active":true,"removedBy":null})"},
      {"a newcomer's server is listed, not ready", server_list_reply_json({ServerInfoDto{kId32, "New", true, false}}),
       R"([{"server":")" + kId32 + R"(","name":"New","active":true,"ready":false}])"},
      {"no servers", server_list_reply_json({}), "[]"},
      {"a screen channel kind", to_page_json(channel_kind_dto_from_engine(records::ChannelKind::kScreen)),
       R"("screen")"},
      {"emoji", emoji_list_reply_json({EmojiDto{kId32, "party", true, false, kId64}}),
       R"([{"id":")" + kId32 + R"(","name":"party","animated":true,"sticker":false,"blob":")" + kId64 + R"("}])"},
      {"an event without members", to_page_json(resync), R"({"type":"resync"})"},
      {"transport changed: room, route, transport", to_page_json(transport),
       R"({"type":"transportChanged","room":")" + kId32 +
           R"(","route":"direct","transport":{"type":"fellBack","capBytes":52428800}})"},
      {"empty member lists", to_page_json(members_changed),
       R"({"type":"groupMembersChanged","room":")" + kId32 + R"(","added":[],"removed":[],"made":true})"},
      {"an error without field", to_page_json(err),
       R"({"code":8,"kind":"relay_unreachable","message":"the relay could not be reached","field":null})"},
      {"an error with its field", to_page_json(err_field),
       R"({"code":4,"kind":"wrong_password","message":"wrong account name or password","field":"password"})"},
  };
  for (const Golden& g : cases) {
    SCOPED_TRACE(g.why);
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all differing cases, each
    // with the label from SCOPED_TRACE.
    EXPECT_EQ(g.got, g.want);
  }
}

// Checks the width of announcement ids at both ends: 0 and 1 need zero padding, 255 shows
// lower-case digits, and the largest value fills all sixteen digits by itself.
TEST(PageRecordWriters, AnnouncementIdsAreSixteenDigits) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {1, "0000000000000001"},
      {255, "00000000000000ff"},
      {std::numeric_limits<uint64_t>::max(), "ffffffffffffffff"},
      {0, "0000000000000000"},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(want);
    // Starts from the relay's own type, so the conversion and the writer are both covered; only
    // the id changes between cases.
    relay::Announcement a;
    a.id = id;
    a.text = "t";
    a.level = relay::AnnouncementLevel::kInfo;
    a.posted_at_ms = 5;
    const AnnouncementDto dto = announcement_dto_from_relay(a);
    EXPECT_EQ(announcement_reply_json(dto),
              R"({"id":")" + want + R"(","text":"t","level":"info","postedAtMs":5})");
  }
}

// The event holds its message through a unique_ptr, and the JSON must show the message object
// directly under "message", with no trace of the pointer. Members not set here are expected at
// their defaults: replyTo and delivery null, edited and pinned false, emoji [].
TEST(PageRecordWriters, MessageEventWritesTheBoxedMessageItself) {
  auto message = std::make_unique<MessageDto>();
  message->id = kId32;
  message->author = kId64;
  message->sent = StampDto{1, 2, kId32};
  message->text = "hi";
  // The text is set both on the message and in its content, and the expected JSON carries it in
  // both places.
  message->content = ContentDto{"hi", std::nullopt, {}};
  message->reactions = {ReactionDto{"+1", {kId64}, std::nullopt}};
  // Ownership moves into the event here and message is null afterwards, so its fields have to be
  // filled in before this line.
  EventDto ev{EventDto::Message{kId32, std::move(message)}};
  EXPECT_EQ(to_page_json(ev), R"({"type":"message","room":")" + kId32 + R"(","message":{"id":")" + kId32 +
                                  R"(","author":")" + kId64 + R"(","sent":{"wallMs":1,"counter":2,"device":")" +
                                  kId32 +
                                  R"("},"text":"hi","content":{"text":"hi","gif":null,"attachments":[]},)"
                                  R"("replyTo":null,"edited":false,"emoji":[],"reactions":[{"emoji":"+1","by":[")" +
                                  kId64 + R"("],"custom":null}],"pinned":false,"delivery":null}})");
}

}  // namespace
}  // namespace orv::desktop::dto
