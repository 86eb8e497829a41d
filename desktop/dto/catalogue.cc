/*
 * Registers the types that commands and events exchange with the page in one shared collection.
 * Small templates each stand for one shape a type is mentioned in: a result, a list, an optional
 * or a bare argument. The main function runs through them by subject, events first, and the
 * collection it fills is the real output, since success itself carries no value.
 */
#include "desktop/dto/catalogue.h"

#include "desktop/dto/admin.h"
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

using td::DescribeResult;
using td::ElementRef;
using td::TypeCollection;

// answer describes a command's answer: the generic result of the value and
// AppError.
template <typename T>
DescribeResult<void> answer(TypeCollection& c) {
  // The description that comes back is dropped; the call is made for what it registers in the
  // collection.
  ORV_TRY(td::result_of(c, ElementRef::of(record_ref<T>()), record_ref<AppError>()));
  return Ok();
}

template <typename T>
DescribeResult<void> list_answer(TypeCollection& c) {
  // Mentions the list wrapper alone, without AppError, unlike answer.
  ORV_TRY(td::list_of(c, ElementRef::of(record_ref<T>())));
  return Ok();
}

template <typename T>
DescribeResult<void> nullable_answer(TypeCollection& c) {
  // Going through std::optional describes the nullable form of T, again without the result
  // wrapper.
  ORV_TRY(describe_type<std::optional<T>>(c));
  return Ok();
}

template <typename T>
DescribeResult<void> argument(TypeCollection& c) {
  ORV_TRY(describe_type<T>(c));
  return Ok();
}

}  // namespace

DescribeResult<td::DataType> event_dto_sid(TypeCollection& c) { return plain_reference<EventDto>(c); }

DescribeResult<void> describe_page_records(TypeCollection& c) {
  // The event channel of subscribe_events comes first among the commands.
  ORV_TRY(td::channel_of(c, record_ref<EventDto>()));
  ORV_TRY(argument<AppConfig>(c));
  // Session and identity.
  ORV_TRY(answer<EngineStateDto>(c));
  ORV_TRY(answer<SignUpDto>(c));
  ORV_TRY(answer<PendingPhraseDto>(c));
  ORV_TRY(answer<SessionDto>(c));
  ORV_TRY(answer<PairingDto>(c));
  ORV_TRY(list_answer<DeviceDto>(c));
  ORV_TRY(list_answer<IdentityDto>(c));
  // Mentioned again although the list above already names IdentityDto: a single identity inside a
  // result is a different shape from a list of them.
  ORV_TRY(answer<IdentityDto>(c));
  // Friends, trust and profiles.
  ORV_TRY(answer<FriendDto>(c));
  ORV_TRY(list_answer<FriendDto>(c));
  ORV_TRY(nullable_answer<ProfileDto>(c));
  ORV_TRY(answer<ProfileDto>(c));
  ORV_TRY(nullable_answer<PublicProfileDto>(c));
  ORV_TRY(answer<TrustStateDto>(c));
  ORV_TRY(answer<PathKindDto>(c));
  ORV_TRY(list_answer<ConsentWarningDto>(c));
  // Rooms, groups and messages.
  ORV_TRY(list_answer<GroupDto>(c));
  ORV_TRY(answer<GroupAdditionDto>(c));
  ORV_TRY(list_answer<ReadMarkerDto>(c));
  ORV_TRY(list_answer<RoomSummaryDto>(c));
  ORV_TRY(answer<RoomMessagesDto>(c));
  ORV_TRY(answer<RoomTransportDto>(c));
  // Its optional GIF and its emoji picks are records too, reached here as members, while GifDto
  // and EmojiPickDto also get their own mentions below.
  ORV_TRY(argument<NewContentDto>(c));
  ORV_TRY(argument<EmojiPickDto>(c));
  ORV_TRY(list_answer<GifDto>(c));
  ORV_TRY(answer<UploadDto>(c));
  // Servers.
  ORV_TRY(list_answer<ServerInfoDto>(c));
  ORV_TRY(answer<ServerViewDto>(c));
  ORV_TRY(list_answer<EmojiDto>(c));
  ORV_TRY(argument<ChannelKindDto>(c));
  // Relay and administration.
  ORV_TRY(answer<RelayProbeDto>(c));
  // This is an alias of relay::AdminStats, so its page name and docs come from the FieldsDecl
  // specialization, not from the struct.
  ORV_TRY(answer<AdminStatsDto>(c));
  ORV_TRY(list_answer<SuspendedAccountDto>(c));
  ORV_TRY(argument<AnnouncementLevelDto>(c));
  ORV_TRY(answer<AnnouncementDto>(c));
  return Ok();
}

}  // namespace orv::desktop::dto
