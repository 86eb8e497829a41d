// The page records' descriptions, built through the real declarations.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "desktop/dto/admin.h"
#include "desktop/dto/catalogue.h"
#include "desktop/dto/content.h"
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

using td::DataType;

// Gathers the ids of the descriptions that carry a shape. Entries without one are passed over, so
// a test can compare the registered records as a whole without caring about the order they were
// registered in.
std::set<std::string> shaped_ids(const td::TypeCollection& c) {
  std::set<std::string> out;
  for (const auto& [id, d] : c.descriptions()) {
    if (d.shape) out.insert(id);
  }
  return out;
}

// Looks a field up by its host name, the snake_case one, not the camelCase name the page sees. It
// searches the shape's own fields; fields that belong to a variant are not reached this way.
const td::Field& field_of(const td::TypeCollection& c, const std::string& id, const std::string& host) {
  const td::Description* d = c.find(id);
  EXPECT_NE(d, nullptr) << id;
  for (const td::Field& f : d->shape->fields) {
    if (f.host_name == host) return f;
  }
  // ADD_FAILURE marks the test as failed but lets it run on, so something must still be returned.
  // The empty field is static because the caller gets a reference that has to outlive this call.
  ADD_FAILURE() << id << " has no field " << host;
  static const td::Field none;
  return none;
}

const std::string kStamp = "orvane_desktop_lib::dto::event::StampDto";

// Counts entries around the second describe_type call. StampDto is already there from
// ReadMarkerDto, and the optional around LastMessageDto adds no entry of its own, so the count may
// rise by exactly one. Both "sent" fields must then refer to the same id. A context depth of zero
// shows that whatever was entered while describing was also left.
TEST(PageRecordDescriptions, StampNamedByTwoFieldsIsRegisteredOnce) {
  td::TypeCollection c;
  ASSERT_TRUE(describe_type<ReadMarkerDto>(c).has_value());
  const size_t after_first = c.count();
  ASSERT_TRUE(describe_type<std::optional<LastMessageDto>>(c).has_value());
  EXPECT_EQ(c.count(), after_first + 1) << "only LastMessageDto is new";
  EXPECT_EQ(field_of(c, "orvane_desktop_lib::dto::rooms::ReadMarkerDto", "sent").type, DataType::reference(kStamp));
  EXPECT_EQ(field_of(c, "orvane_desktop_lib::dto::rooms::LastMessageDto", "sent").type, DataType::reference(kStamp));
  EXPECT_EQ(c.context_depth(), 0u);
}

// Describing the vector returns a list of references, while the collection gains the element
// record and what it reaches: RoomSummaryDto, LastMessageDto and, through that, StampDto. Neither
// the list nor the nullable wrapper gets an entry.
TEST(PageRecordDescriptions, RoomSummaryRegistersItsLastMessageAsNullable) {
  td::TypeCollection c;
  auto t = describe_type<std::vector<RoomSummaryDto>>(c);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, DataType::list(DataType::reference("orvane_desktop_lib::dto::rooms::RoomSummaryDto")));
  const td::Field& last = field_of(c, "orvane_desktop_lib::dto::rooms::RoomSummaryDto", "last");
  // Nullability shows in two places, the field's own flag and the wrapper in its type, and both
  // are checked.
  EXPECT_TRUE(last.nullable);
  EXPECT_EQ(last.type, DataType::nullable(DataType::reference("orvane_desktop_lib::dto::rooms::LastMessageDto")));
  EXPECT_EQ(shaped_ids(c), (std::set<std::string>{"orvane_desktop_lib::dto::rooms::RoomSummaryDto",
                                                  "orvane_desktop_lib::dto::rooms::LastMessageDto", kStamp}));
}

// One call on the event type must pull in everything its variants reach. The sets are compared for
// equality, so a record that newly becomes reachable fails here just as a missing one does. The
// expected set has 22 ids: 15 from event, 3 from content, 2 from error and 2 from session.
TEST(PageRecordDescriptions, EventRegistersItselfAndItsRecordsOnce) {
  td::TypeCollection c;
  auto t = event_dto_sid(c);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, DataType::reference("orvane_desktop_lib::dto::event::EventDto"));
  std::set<std::string> want;
  for (const char* n : {"EventDto", "TrustEventDto", "ConsentWarningDto", "MessageDto", "StampDto",
                        "EmojiUseDto", "CustomEmojiDto", "ReactionDto", "CallEventDto", "LinkStageDto", "RouteDto",
                        "RoomTransportDto", "DeliveryDto", "FriendRemoverDto", "GivenUpStepDto"}) {
    want.insert(std::string("orvane_desktop_lib::dto::event::") + n);
  }
  for (const char* n : {"ContentDto", "GifDto", "AttachmentDto"}) {
    want.insert(std::string("orvane_desktop_lib::dto::content::") + n);
  }
  // A message's delivery names the page error.
  for (const char* n : {"AppError", "ErrorField"}) want.insert(std::string("orvane_desktop_lib::error::") + n);
  // An account notice names the session answer's notice and kinds lost.
  want.insert("orvane_desktop_lib::dto::session::AccountNoticeDto");
  want.insert("orvane_desktop_lib::dto::session::LostDto");
  EXPECT_EQ(shaped_ids(c), want);
  // Mentioned again (as in the list room_messages answers), MessageDto is only referred to.
  const size_t count = c.count();
  auto list = describe_type<std::vector<MessageDto>>(c);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, DataType::list(DataType::reference("orvane_desktop_lib::dto::event::MessageDto")));
  EXPECT_EQ(c.count(), count);
  // The box of the message event shows MessageDto itself.
  const td::Description* ev = c.find("orvane_desktop_lib::dto::event::EventDto");
  ASSERT_NE(ev, nullptr);
  // Variants are looked up by position, so index 4 is the fifth one declared. A variant put in
  // before Message shifts it, and the host name check on the next line then fails. Field 1 is the
  // message itself, after the room in field 0.
  const td::Variant& message = ev->shape->variants.at(4);
  EXPECT_EQ(message.host_name, "Message");
  EXPECT_EQ(message.fields.at(1).type, DataType::reference("orvane_desktop_lib::dto::event::MessageDto"));
  EXPECT_EQ(c.context_depth(), 0u);
}

// Walks the whole collection after one describe_page_records call and checks the rules that hold
// for every shaped record: a unique name, an id built from module path and name, a known source
// location and camelCase in both directions.
TEST(PageRecordDescriptions, EveryRecordIsDescribedOnce) {
  td::TypeCollection c;
  ASSERT_TRUE(describe_page_records(c).has_value());
  std::set<std::string> names;
  // Counts shaped entries for the total checked below: 32 + 21 + 1 + 4 = 58, the last four being
  // AppConfig, SfuConfig, AppError and ErrorField. Adding a page record means raising that total.
  size_t shaped = 0;
  for (const auto& [id, d] : c.descriptions()) {
    if (!d.shape) continue;
    ++shaped;
    // The insert fails on a repeated name. Ids differ by module, so two modules could each hold a
    // record of the same short name without clashing in the collection; this check forbids that.
    EXPECT_TRUE(names.insert(d.name).second) << d.name;
    EXPECT_EQ(id, d.module_path + "::" + d.name);
    EXPECT_FALSE(d.location.file.empty()) << id;
    EXPECT_GT(d.location.line, 0u) << id;
    EXPECT_EQ(d.shape->marks.rename_serialize, "camelCase") << id;
    EXPECT_EQ(d.shape->marks.rename_deserialize, "camelCase") << id;
  }
  // 32 records of the account, social and server views, 21 of events and
  // content, the kept recovery phrase, and the configuration and error
  // records.
  EXPECT_EQ(shaped, 58u);
  // These 38 names are required one by one. The other 20 of the 58 are covered here only by the
  // total, so swapping one of those for another record would go unnoticed in this test.
  for (const char* n : {"EngineStateDto", "SessionDto", "AccountNoticeDto", "LostDto", "SignUpDto", "PairingDto", "DeviceDto", "IdentityDto",
                        "FriendDto", "FriendStateDto", "TrustStateDto", "PathKindDto", "ProfileDto",
                        "PublicProfileDto", "GroupDto", "GroupAdditionDto", "RoomSummaryDto", "LastMessageDto", "ReadMarkerDto",
                        "ServerInfoDto", "ServerViewDto", "ChannelDto", "ChannelKindDto", "RoleDto", "MemberDto",
                        "EmojiDto", "RelayProbeDto", "AdminStatsDto", "SuspendedAccountDto", "AnnouncementLevelDto",
                        "AnnouncementDto", "AppError", "ErrorField", "AppConfig", "SfuConfig", "NewContentDto",
                        "EmojiPickDto", "UploadDto"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
  EXPECT_EQ(c.context_depth(), 0u);
}

// Collects the tagged records, overridden fields and nullable fields over all page records, then
// compares each set whole. Giving a record's field a type override or making it nullable therefore
// needs an entry here too.
TEST(PageRecordDescriptions, MarksSitWhereTheRecordsSay) {
  td::TypeCollection c;
  ASSERT_TRUE(describe_page_records(c).has_value());
  std::set<std::string> tagged, overridden, nullable;
  for (const auto& [id, d] : c.descriptions()) {
    if (!d.shape) continue;
    // The rfind calls with position 0 test for a prefix. An id under dto::session passes, one
    // under dto::event or dto::content is left out, and the config and error records fail the
    // first test. That is why EventDto is not expected among the tagged names.
    const bool mine = id.rfind("orvane_desktop_lib::dto::", 0) == 0 &&
                      id.rfind("orvane_desktop_lib::dto::event::", 0) != 0 &&
                      id.rfind("orvane_desktop_lib::dto::content::", 0) != 0;
    const auto& m = d.shape->marks;
    if (mine && m.tag) {
      tagged.insert(d.name);
      EXPECT_EQ(*m.tag, "type");
      EXPECT_EQ(m.rename_fields_serialize, "camelCase");
      EXPECT_EQ(m.rename_fields_deserialize, "camelCase");
    }
    // The reverse rule covers all records, those of event and content included: without a tag
    // there must be no renaming of variant fields.
    if (!m.tag) {
      EXPECT_FALSE(m.rename_fields_serialize.has_value()) << id;
    }
    // Visits the fields of the shape itself, so fields inside variants do not show up in the two
    // sets or in the checks on optional and deprecated.
    for (const td::Field& f : d.shape->fields) {
      if (f.type_override) overridden.insert(d.name + "." + f.host_name);
      if (f.nullable) nullable.insert(d.name + "." + f.host_name);
      EXPECT_FALSE(f.optional);
      EXPECT_FALSE(f.deprecated);
    }
  }
  EXPECT_EQ(tagged, std::set<std::string>{"EngineStateDto"});
  EXPECT_EQ(overridden, (std::set<std::string>{"SignUpDto.recovery_phrase", "PendingPhraseDto.recovery_phrase", "PairingDto.code"}));
  EXPECT_EQ(nullable, (std::set<std::string>{
                          "RoomSummaryDto.last", "ChannelDto.parent", "ServerViewDto.removed_by", "GroupDto.removed_by", "ProfileDto.avatar", "ProfileDto.banner",
                          "DeviceDto.added_at_ms",
                          "ProfileDto.theme", "ProfileDto.font", "PublicProfileDto.avatar",
                          "PublicProfileDto.banner", "PublicProfileDto.theme", "PublicProfileDto.font",
                          "RelayProbeDto.sfu", "RelayProbeDto.announcement", "AdminStatsDto.sfu_addr",
                          "SuspendedAccountDto.username", "AppError.field", "SessionDto.notice", "AppConfig.sfu", "MessageDto.text",
                          "MessageDto.content", "MessageDto.reply_to", "MessageDto.delivery", "DeliveryDto.error",
                          "ReactionDto.custom", "ContentDto.gif", "NewContentDto.gif"}));
  // The overridden fields publish plain types.
  EXPECT_EQ(field_of(c, "orvane_desktop_lib::dto::session::SignUpDto", "recovery_phrase").type,
            DataType::list(DataType::prim(td::Primitive::kString)));
  EXPECT_EQ(field_of(c, "orvane_desktop_lib::dto::session::PairingDto", "code").type,
            DataType::prim(td::Primitive::kString));
}

// Doc text is kept as written after the comment marks: each line keeps its leading blank, lines
// are joined by a newline, and none follows the last.
TEST(PageRecordDescriptions, DocTextsKeepEachLinesBlank) {
  td::TypeCollection c;
  ASSERT_TRUE(describe_type<EngineStateDto>(c).has_value());
  const td::Description* d = c.find("orvane_desktop_lib::dto::session::EngineStateDto");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->doc,
            " What the engine can currently do. Before configuration there is no\n"
            " engine: `engine_state` fails with `not_configured` instead.");
  const td::Variant& unlocked = d->shape->variants.at(2);
  EXPECT_EQ(unlocked.doc, "");
  EXPECT_TRUE(unlocked.has_fields);
  EXPECT_EQ(unlocked.fields.at(0).doc, "") << "a field without a doc comment has an empty text";
  EXPECT_EQ(d->shape->variants.at(0).doc, " No account on this device: sign up, sign in or link.");
  EXPECT_FALSE(d->shape->variants.at(0).has_fields);
  // Only part of the path is compared, since the directories in front of the header's name may
  // differ between builds.
  EXPECT_NE(d->location.file.find("session.h"), std::string::npos);
}

// SfuConfig is reached from two records described one after the other. Both must hold a nullable
// reference to the same id, not a copy each.
TEST(PageRecordDescriptions, ConfigurationAndProbeShareOneSfuDescription) {
  td::TypeCollection c;
  ASSERT_TRUE(describe_type<AppConfig>(c).has_value());
  ASSERT_TRUE(describe_type<RelayProbeDto>(c).has_value());
  const DataType want = DataType::nullable(DataType::reference("orvane_desktop_lib::config::SfuConfig"));
  EXPECT_EQ(field_of(c, "orvane_desktop_lib::config::AppConfig", "sfu").type, want);
  EXPECT_EQ(field_of(c, "orvane_desktop_lib::dto::relay::RelayProbeDto", "sfu").type, want);
  const td::Field& cert = field_of(c, "orvane_desktop_lib::config::SfuConfig", "cert_der_b64");
  EXPECT_EQ(cert.doc, " The SFU's certificate, DER, in standard base64.");
  // AnnouncementDto is never described directly in this test. It can be found because describing a
  // record also registers the records it refers to.
  EXPECT_EQ(field_of(c, "orvane_desktop_lib::dto::admin::AnnouncementDto", "level").type,
            DataType::reference("orvane_desktop_lib::dto::admin::AnnouncementLevelDto"));
}

// EmojiPickDto is described on its own after NewContentDto has already registered it through its
// emoji list, so the second call must add nothing.
TEST(PageRecordDescriptions, ContentArgumentRecords) {
  td::TypeCollection c;
  ASSERT_TRUE(describe_type<NewContentDto>(c).has_value());
  ASSERT_TRUE(describe_type<EmojiPickDto>(c).has_value());
  const std::string content = "orvane_desktop_lib::dto::content::";
  const td::Description* d = c.find(content + "NewContentDto");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->module_path, "orvane_desktop_lib::dto::content");
  EXPECT_EQ(d->doc,
            " What to send: text, a GIF, uploaded files and the custom emoji the text\n"
            " uses.");
  // A vector, not a set, so the fields' declared order is checked along with their names.
  std::vector<std::string> hosts;
  for (const td::Field& f : d->shape->fields) hosts.push_back(f.host_name);
  EXPECT_EQ(hosts, (std::vector<std::string>{"text", "gif", "attachments", "emoji"}));
  const td::Field& gif = field_of(c, content + "NewContentDto", "gif");
  EXPECT_TRUE(gif.nullable);
  EXPECT_EQ(gif.type, DataType::nullable(DataType::reference(content + "GifDto")));
  EXPECT_EQ(gif.doc, "");
  const td::Field& attachments = field_of(c, content + "NewContentDto", "attachments");
  EXPECT_FALSE(attachments.nullable);
  // Attachments are ids held as plain strings, so AttachmentDto is not registered; the closing set
  // comparison would show it if it were.
  EXPECT_EQ(attachments.type, DataType::list(DataType::prim(td::Primitive::kString)));
  EXPECT_EQ(attachments.doc,
            " Upload ids from `upload_file`, in the order to attach them. Sending\n spends them.");
  const td::Field& emoji = field_of(c, content + "NewContentDto", "emoji");
  EXPECT_EQ(emoji.type, DataType::list(DataType::reference(content + "EmojiPickDto")));
  EXPECT_EQ(emoji.doc, " The custom emoji the text refers to by `:shortcode:`.");

  const td::Description* pick = c.find(content + "EmojiPickDto");
  ASSERT_NE(pick, nullptr);
  EXPECT_EQ(pick->doc,
            " A custom emoji by where it is from: a server, and its shortcode there\n"
            " (the emoji's name in that server's registry).");
  // The vector is reused for the second record and must be emptied first, or the four names from
  // before would still be in it.
  hosts.clear();
  for (const td::Field& f : pick->shape->fields) hosts.push_back(f.host_name);
  EXPECT_EQ(hosts, (std::vector<std::string>{"server", "shortcode"}));
  // Described twice, registered once: the record, the GIF and the pick.
  EXPECT_EQ(shaped_ids(c), (std::set<std::string>{content + "NewContentDto", content + "GifDto",
                                                  content + "EmojiPickDto"}));
}

}  // namespace
}  // namespace orv::desktop::dto
