/*
 * Converts the engine's events and messages into the records the page reads, and writes those
 * records as JSON. An event goes through event_dto_from_engine, which picks a handler by the
 * event's type, then through event_json to the page channel. Messages arrive in two forms: an
 * owned RoomMessage, which is taken apart and moved from, and a row of a shared MessageList, which
 * is only read and copied. Both end in the same MessageDto and the same writer, so a change to how
 * one fills the record usually has to be matched in the other. Conversions keep no state between
 * calls.
 */
#include "desktop/dto/event.h"

#include <utility>

namespace orv::desktop::dto {

// Used for reactions and for emoji in the text, on both message paths, so a custom emoji is
// spelled the same wherever it appears.
CustomEmojiDto custom_emoji_dto_from_ref(const engine::CustomEmojiRef& ref) {
  return CustomEmojiDto{records::hex16_string(ref.server), records::hex16_string(ref.id), ref.animated,
                        ref.sticker};
}

namespace {

// set_head fills the members a message's record takes from its identity and
// flags, the same from a view and from a list's row.
void set_head(MessageDto& dto, const Id16& id, const Key32& author, const engine::MessageStamp& stamp,
              const Id16* reply_to, bool edited, bool pinned) {
  dto.id = records::hex16_string(id);
  dto.author = records::hex32_string(author);
  dto.sent = StampDto{stamp.wall_ms, stamp.counter, records::hex16_string(stamp.device)};
  // A null pointer means the message answers nothing, and reply_to then stays unset.
  if (reply_to != nullptr) dto.reply_to = records::hex16_string(*reply_to);
  dto.edited = edited;
  dto.pinned = pinned;
}

}  // namespace

// Takes the message by value because it is emptied along the way: strings, content and reaction
// keys are moved, not copied. A message without content leaves both content and text unset.
// Delivery is not filled here; only message_dto_from_row sets it.
MessageDto message_dto_from_engine(engine::RoomMessage message) {
  MessageDto dto;
  auto reactions = std::move(message.reactions);
  auto reaction_emoji = std::move(message.reaction_emoji);

  // Both maps are ordered by the emoji text's bytes, the reactors by their
  // keys' bytes; hex keeps the order of the bytes it spells.
  dto.reactions.reserve(reactions.size());
  // Each pass removes the first entry, which both ends the loop and keeps the map's order in the
  // record. Map keys are const while they sit in the map, hence the extraction.
  while (!reactions.empty()) {
    // Extracting the node frees its key to be moved into the record.
    auto node = reactions.extract(reactions.begin());
    ReactionDto r;
    r.by.reserve(node.mapped().size());
    for (const Key32& who : node.mapped()) r.by.push_back(records::hex32_string(who));
    // The lookup has to come before the key is moved into the record below; afterwards the key no
    // longer holds the text to search for. An emoji with no entry leaves custom unset.
    if (auto it = reaction_emoji.find(node.key()); it != reaction_emoji.end()) {
      r.custom = custom_emoji_dto_from_ref(it->second);
    }
    r.emoji = std::move(node.key());
    dto.reactions.push_back(std::move(r));
  }

  if (message.content) {
    dto.content = content_dto_from_engine(std::move(*message.content));
    // Text is copied from the converted content, since the message's own content has been moved
    // from by now. The record carries the text twice, once on its own and once inside content.
    dto.text = dto.content->text;
  }
  // The pointer to reply_to leads into the local message, which outlives the call; set_head copies
  // the id and does not keep the pointer.
  set_head(dto, message.id, message.author, message.stamp, message.reply_to ? &*message.reply_to : nullptr,
           message.edited, message.pinned);
  dto.emoji.reserve(message.emoji.size());
  for (engine::EmojiUse& use : message.emoji) {
    dto.emoji.push_back(EmojiUseDto{std::move(use.shortcode), custom_emoji_dto_from_ref(use.emoji)});
  }
  return dto;
}

void write_message_dto(json::Writer& w, const MessageDto& dto) { write_value(w, dto); }
void write_stamp_dto(json::Writer& w, const StampDto& dto) { write_value(w, dto); }
void write_emoji_use_dto(json::Writer& w, const EmojiUseDto& dto) { write_value(w, dto); }
void write_custom_emoji_dto(json::Writer& w, const CustomEmojiDto& dto) { write_value(w, dto); }
void write_reaction_dto(json::Writer& w, const ReactionDto& dto) { write_value(w, dto); }

void write_room_messages(json::Writer& w, const std::vector<MessageDto>& messages) { write_value(w, messages); }

// ---- from the engine's events ---------------------------------------------

namespace {

// Joins several lambdas into one callable by inheriting from each and exposing all their call
// operators. std::visit then selects by the alternative's type, and an alternative that no handler
// accepts is a compile error.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be written out.
template <typename... F>
Overload(F...) -> Overload<F...>;

std::string hex16(const Id16& id) { return records::hex16_string(id); }
std::string hex32(const Key32& key) { return records::hex32_string(key); }

// Keeps the keys in the order given, and an empty list stays empty.
std::vector<std::string> hex32_list(const std::vector<Key32>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const Key32& k : keys) out.push_back(hex32(k));
  return out;
}

// Both unions are converted by position; a variant added to one side only
// fails here rather than landing in the wrong place.
static_assert(std::variant_size_v<decltype(TrustEventDto::value)> ==
              std::variant_size_v<decltype(engine::TrustEvent::value)>);
static_assert(std::variant_size_v<decltype(CallEventDto::value)> ==
              std::variant_size_v<decltype(engine::CallEvent::value)>);
static_assert(std::variant_size_v<decltype(RoomTransportDto::value)> ==
              std::variant_size_v<decltype(engine::RoomTransport::value)>);
// The page's event has five alternatives more than the engine's. Unknown is one of them: no engine
// event maps to it directly, but an account notice can end there. The 22 handlers in
// event_dto_from_engine plus 5 make 27. Adding an event to both sides keeps the difference, so the
// 5 changes only when a page-only alternative comes or goes.
static_assert(std::variant_size_v<decltype(EventDto::value)> == std::variant_size_v<engine::EngineEvent> + 5);

}  // namespace

ConsentWarningDto consent_warning_dto_from_engine(const engine::ConsentWarning& warning) {
  // The text key is copied into a string, so the record does not depend on the warning staying
  // alive.
  return ConsentWarningDto{hex32(warning.peer), warning.exposes_ip, std::string(warning.text_key)};
}

// An incoming request carries the whole consent warning, peer included; the other alternatives
// carry just the peer's key. The event is read through const references and left as it was.
TrustEventDto trust_event_dto_from_engine(const engine::TrustEvent& event) {
  using T = TrustEventDto;
  namespace e = engine;
  return std::visit(Overload{
                        [](const e::TrustEvent::IncomingRequest& v) {
                          return T{T::IncomingRequest{consent_warning_dto_from_engine(v.warning)}};
                        },
                        [](const e::TrustEvent::Mutual& v) { return T{T::Mutual{hex32(v.peer)}}; },
                        [](const e::TrustEvent::Revoked& v) { return T{T::Revoked{hex32(v.peer)}}; },
                        [](const e::TrustEvent::AddressUpdated& v) { return T{T::AddressUpdated{hex32(v.peer)}}; },
                        [](const e::TrustEvent::OwnStep& v) { return T{T::OwnStep{hex32(v.peer)}}; },
                    },
                    event.value);
}

// The records are filled by position and their ids and keys are all plain strings, so swapping two
// of them still compiles. Check the order against the declaration when editing.
CallEventDto call_event_dto_from_engine(const engine::CallEvent& event) {
  using C = CallEventDto;
  using E = engine::CallEvent;
  return std::visit(Overload{
                        [](const E::Joined& v) { return C{C::Joined{hex16(v.room), hex32(v.who)}}; },
                        [](const E::Left& v) { return C{C::Left{hex16(v.room), hex32(v.who)}}; },
                        [](const E::Invited& v) { return C{C::Invited{hex16(v.room), hex32(v.from)}}; },
                        [](const E::InviteRefused& v) { return C{C::InviteRefused{hex16(v.room), hex32(v.from)}}; },
                        [](const E::SlotContested& v) {
                          // Holder and claimant are both hex strings; exchanged, they would report
                          // the wrong party as having the slot.
                          return C{C::SlotContested{hex16(v.room), v.slot, hex32(v.holder), hex32(v.claimant)}};
                        },
                        [](const E::Ended& v) { return C{C::Ended{hex16(v.room)}}; },
                        [](const E::Voice& v) {
                          // Three flags in a row, in the order muted, deafened, speaking. The
                          // compiler cannot tell them apart either.
                          return C{C::Voice{hex16(v.room), hex32(v.who), v.muted, v.deafened, v.speaking}};
                        },
                        [](const E::Emptied& v) { return C{C::Emptied{hex16(v.room)}}; },
                    },
                    event.value);
}

// With no default case, the compiler can warn when a stage is added and not handled. The return
// after the switch serves a value outside the named stages, which is reported as failed.
LinkStageDto link_stage_dto_from_engine(engine::LinkStage stage) {
  switch (stage) {
    case engine::LinkStage::kWaiting:
      return LinkStageDto::kWaiting;
    case engine::LinkStage::kHandshaking:
      return LinkStageDto::kHandshaking;
    case engine::LinkStage::kTransferring:
      return LinkStageDto::kTransferring;
    case engine::LinkStage::kDone:
      return LinkStageDto::kDone;
    case engine::LinkStage::kFailed:
      return LinkStageDto::kFailed;
  }
  return LinkStageDto::kFailed;
}

RouteDto route_dto_from_engine(engine::RoomRoute route) {
  // Only kDirect is reported as direct; whatever else the engine gives counts as relayed.
  return route == engine::RoomRoute::kDirect ? RouteDto::kDirect : RouteDto::kRelayed;
}

FriendRemoverDto friend_remover_dto_from_engine(engine::FriendRemover by) {
  // Anything other than kThisAccount is reported as removed by the other side.
  return by == engine::FriendRemover::kThisAccount ? FriendRemoverDto::kThisAccount
                                                    : FriendRemoverDto::kThem;
}

// Built like link_stage_dto_from_engine, with kOwnCopy as the answer for a value outside the named
// steps.
GivenUpStepDto given_up_step_dto_from_engine(engine::GivenUpStep step) {
  switch (step) {
    case engine::GivenUpStep::kAcceptance:
      return GivenUpStepDto::kAcceptance;
    case engine::GivenUpStep::kRequest:
      return GivenUpStepDto::kRequest;
    case engine::GivenUpStep::kRemoval:
      return GivenUpStepDto::kRemoval;
    case engine::GivenUpStep::kOwnCopy:
      return GivenUpStepDto::kOwnCopy;
  }
  return GivenUpStepDto::kOwnCopy;
}

// Only FellBack carries data, the byte cap; the others are told apart by their type alone.
RoomTransportDto room_transport_dto_from_engine(const engine::RoomTransport& transport) {
  using R = RoomTransportDto;
  using E = engine::RoomTransport;
  return std::visit(Overload{
                        [](const E::Relayed&) { return R{R::Relayed{}}; },
                        [](const E::Direct&) { return R{R::Direct{}}; },
                        [](const E::FellBack& v) { return R{R::FellBack{v.cap_bytes}}; },
                        [](const E::Private&) { return R{R::Private{}}; },
                    },
                    transport.value);
}

std::string room_transport_to_json(const engine::RoomTransport& transport) {
  json::Writer w;
  write_room_transport_dto(w, room_transport_dto_from_engine(transport));
  return w.take();
}

// The event is taken by value and visited as an lvalue, so handlers get non-const references and
// may move strings and the message out of it. A caller that still needs its event must pass a
// copy.
EventDto event_dto_from_engine(engine::EngineEvent event) {
  using D = EventDto;
  namespace ev = engine::event;
  return std::visit(
      Overload{
          [](ev::FriendRequest& v) { return D{D::FriendRequest{hex32(v.from), std::move(v.username)}}; },
          [](ev::FriendAccepted& v) { return D{D::FriendAccepted{hex32(v.identity)}}; },
          [](ev::FriendRemoved& v) {
            return D{D::FriendRemoved{hex32(v.identity), friend_remover_dto_from_engine(v.by)}};
          },
          [](ev::Trust& v) { return D{D::Trust{trust_event_dto_from_engine(v.event)}}; },
          [](ev::Message& v) {
            // The message is held through a unique_ptr, so the other alternatives do not take up
            // its size. It also makes an EventDto something to move, not copy.
            return D{D::Message{hex16(v.room),
                                std::make_unique<MessageDto>(message_dto_from_engine(std::move(v.message)))}};
          },
          [](ev::RoomChanged& v) { return D{D::RoomChanged{hex16(v.room)}}; },
          [](ev::GroupMembersChanged& v) {
            return D{D::GroupMembersChanged{hex16(v.room), hex32_list(v.added), hex32_list(v.removed), v.made}};
          },
          [](ev::WelcomeUnreadable& v) { return D{D::WelcomeUnreadable{hex16(v.room)}}; },
          [](ev::ServerChanged& v) { return D{D::ServerChanged{hex16(v.server)}}; },
          [](ev::CommitRefused& v) { return D{D::CommitRefused{hex16(v.room)}}; },
          [](ev::ServerLogTruncated& v) { return D{D::ServerLogTruncated{hex16(v.server)}}; },
          [](ev::ServerJoinAborted& v) { return D{D::ServerJoinAborted{hex16(v.server)}}; },
          // Not clamped: the engine's counts reach the page as it gave them.
          [](ev::TransferProgress& v) { return D{D::TransferProgress{hex16(v.transfer), v.done_bytes, v.total_bytes}}; },
          [](ev::Call& v) { return D{D::Call{call_event_dto_from_engine(v.event)}}; },
          [](ev::LinkProgress& v) { return D{D::LinkProgress{link_stage_dto_from_engine(v.stage)}}; },
          [](ev::TransportChanged& v) {
            // Route and transport are converted separately and both sent; neither is worked out
            // from the other here.
            return D{D::TransportChanged{hex16(v.room), route_dto_from_engine(v.route),
                                         room_transport_dto_from_engine(v.transport)}};
          },
          [](ev::OwnDevicesChanged&) { return D{D::OwnDevicesChanged{}}; },
          [](ev::AnnouncementChanged&) { return D{D::AnnouncementChanged{}}; },
          // A notice this bridge cannot name (or none) is nothing to show.
          [](ev::AccountNotice& v) {
            const std::optional<AccountNoticeDto> notice = account_notice_dto_from_engine(v.notice);
            // When the notice cannot be named, the list of what was lost is dropped with it, and
            // the page receives Unknown.
            return notice ? D{D::AccountNotice{*notice, lost_dtos_from_engine(v.lost)}} : D{D::Unknown{}};
          },
          [](ev::MessagesMissing& v) { return D{D::MessagesMissing{hex16(v.room), hex32(v.sender), v.count}}; },
          [](ev::ProfileChanged& v) { return D{D::ProfileChanged{hex32(v.identity)}}; },
          [](ev::StepGivenUp& v) {
            // An identity equal to a default Key32 counts as not given and goes out as an empty
            // string, not as hex. The room has no such check and is spelled in hex either way.
            const bool named = v.identity != Key32{};
            return D{D::StepGivenUp{given_up_step_dto_from_engine(v.step), named ? hex32(v.identity) : std::string(),
                                    std::move(v.username), hex16(v.room), v.undone}};
          },
      },
      event);
}

std::string event_json(EventDto event) {
  // The writer's buffer starts with room for 128 bytes, enough for most
  // events without growing; the event goes when this returns.
  json::Writer w;
  write_event_dto(w, event);
  return w.take();
}

Result<void, std::string> write_event_json(bridge::PageChannel& channel, EventDto event) {
  // The JSON is complete before the channel sees it, and the channel's result goes back to the
  // caller unchanged, so handling a failed send is up to the caller.
  return channel.send(event_json(std::move(event)));
}

void write_event_dto(json::Writer& w, const EventDto& dto) { write_value(w, dto); }
void write_consent_warning_dto(json::Writer& w, const ConsentWarningDto& dto) { write_value(w, dto); }
void write_trust_event_dto(json::Writer& w, const TrustEventDto& dto) { write_value(w, dto); }
void write_call_event_dto(json::Writer& w, const CallEventDto& dto) { write_value(w, dto); }
void write_link_stage_dto(json::Writer& w, LinkStageDto dto) { write_value(w, dto); }
void write_route_dto(json::Writer& w, RouteDto dto) { write_value(w, dto); }
void write_room_transport_dto(json::Writer& w, const RoomTransportDto& dto) { write_value(w, dto); }

// Converts and writes one message at a time, so only a single MessageDto exists at once instead of
// a second full list. No messages gives an empty array.
std::string room_messages_json(std::vector<engine::RoomMessage> messages) {
  json::Writer w;
  w.begin_array();
  for (engine::RoomMessage& m : messages) write_message_dto(w, message_dto_from_engine(std::move(m)));
  w.end_array();
  // Releases what is left of the moved-from messages before the text is handed over.
  messages.clear();
  return w.take();
}

// A row holds offsets and counts into arrays shared by the whole list, so everything is copied out
// and the list stays usable. The index must be below the list's size. Unlike
// message_dto_from_engine, this path also fills delivery.
MessageDto message_dto_from_row(const engine::MessageList& list, size_t i) {
  const engine::MessageList::Row& row = list.row(i);
  // Returns a view into the list's shared text, without copying. It is valid only as long as the
  // list is, so callers assign it to a string or compare it at once.
  const auto text_of = [&list](uint64_t at, uint32_t size) { return std::string_view(list.texts).substr(at, size); };
  MessageDto dto;
  set_head(dto, row.id, row.author, row.stamp, row.has_reply ? &row.reply_to : nullptr, row.edited, row.pinned);
  // A deleted row leaves content and text unset, the same result as a RoomMessage without content.
  if (!row.deleted) {
    if (row.rich != engine::MessageList::kNone) {
      dto.content = content_dto_from_engine(list.rich[row.rich]);
    } else {
      // Content starts out empty and must be created before its text can be set. A plain row thus
      // yields a content with nothing but text, and the page can read content in both cases.
      dto.content.emplace().text = text_of(row.text_at, row.text_size);
    }
    dto.text = dto.content->text;
  }
  dto.emoji.reserve(row.emoji_count);
  // The row's emoji are one run in the shared array: with emoji_at 10 and emoji_count 3, entries
  // 10, 11 and 12 are read.
  for (size_t e = row.emoji_at; e < row.emoji_at + row.emoji_count; ++e) {
    dto.emoji.push_back(EmojiUseDto{list.emoji[e].shortcode, custom_emoji_dto_from_ref(list.emoji[e].emoji)});
  }
  // The row's reactions are in text and then reactor order: each text's
  // reactors come together, ascending, and the first of them to carry a
  // custom emoji is the smallest such key.
  const engine::MessageList::Reaction* at = list.reactions.data() + row.reactions_at;
  const engine::MessageList::Reaction* const end = at + row.reaction_count;
  // Each pass makes one record from a run of equal texts. Entries (x, A), (x, B), (y, C) give x
  // with reactors A and B, then y with C. The text is taken from the current entry, so the inner
  // loop always advances at least once. Were equal texts not adjacent, the same emoji would appear
  // in two records.
  while (at != end) {
    ReactionDto r;
    r.emoji = text_of(at->text_at, at->text_size);
    // The end check comes first, because the entry past the last one must not be read.
    for (; at != end && text_of(at->text_at, at->text_size) == r.emoji; ++at) {
      r.by.push_back(records::hex32_string(at->reactor));
      if (!r.custom && at->custom != engine::MessageList::kNone) r.custom = custom_emoji_dto_from_ref(list.customs[at->custom]);
    }
    dto.reactions.push_back(std::move(r));
  }
  // A null result means the row has no delivery state, and the record's delivery stays unset.
  // Within a delivery, the error is likewise set only when there is one.
  if (const engine::MessageList::Delivery* d = list.delivery(i)) {
    DeliveryDto& delivery = dto.delivery.emplace();
    delivery.failed = d->failed;
    delivery.maybe_delivered = d->maybe_delivered;
    delivery.delete_refused = d->delete_refused;
    if (d->error) delivery.error = app_error_from_engine(*d->error);
  }
  return dto;
}

std::string room_message_list_json(const engine::MessageList& messages) {
  json::Writer w;
  write_room_message_list(w, messages);
  return w.take();
}

// Writes into the caller's writer, so the array can also stand inside a larger document;
// room_message_list_json is the form that returns it alone.
void write_room_message_list(json::Writer& w, const engine::MessageList& messages) {
  w.begin_array();
  // The rows are read in the list's order, which is not theirs: each row
  // and its reactions are asked for a few rows early.
  constexpr size_t kAhead = 4;
  for (size_t i = 0; i < messages.size(); ++i) {
    // Keeps the early request inside the list. With 10 messages, row 9 is asked for at i = 5, and
    // from i = 6 on nothing is.
    if (i + kAhead < messages.size()) {
      const engine::MessageList::Row& ahead = messages.row(i + kAhead);
      // The three requests touch the row's start, 64 bytes further on and its last byte. They are
      // hints that affect speed alone; the output is the same without them.
      __builtin_prefetch(&ahead);
      __builtin_prefetch(reinterpret_cast<const char*>(&ahead) + 64);
      __builtin_prefetch(reinterpret_cast<const char*>(&ahead) + sizeof(ahead) - 1);
      // A row without reactions is skipped, since its offset need not point at an existing entry.
      if (ahead.reaction_count > 0) __builtin_prefetch(&messages.reactions[ahead.reactions_at]);
    }
    write_message_dto(w, message_dto_from_row(messages, i));
  }
  w.end_array();
}

}  // namespace orv::desktop::dto
