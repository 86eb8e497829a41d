// The event record: its JSON for every variant, the conversion of every
// engine event, and what is published about it.
#include "desktop/dto/event.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "desktop/channel/testing/recording_channel.h"

namespace orv::desktop::dto {
namespace {

namespace ev = engine::event;

// Builds the expected hex of an id whose bytes are all equal: `repeat("ab", 16)` is the 32 digits
// of sixteen 0xab bytes. With `n` at 0 the result is empty.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Fills all sixteen bytes with one value, which makes the expected text easy to write:
// `id16(0xab)` must come out as `kRoom`.
Id16 id16(uint8_t b) {
  Id16 id{};
  id.fill(b);
  return id;
}
// The 32-byte counterpart: `key32(0xcd)` must come out as `kWho` and `key32(0xef)` as `kOther`, 64
// digits each.
Key32 key32(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

// Ids whose bytes run 0x00, 0x01, ... up to 0xff: lower-case hex, every
// digit, leading zeros kept.
Id16 mixed16() {
  Id16 id{};
  // 17 is 0x11, so byte `i` has the digit `i` twice: byte 1 is 0x11, byte 10 is 0xaa, and byte 15
  // is 255, or 0xff, the largest value a `uint8_t` holds. Byte 0 gives the leading `00` that must
  // not be dropped.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i * 17);
  return id;
}

// The hex of `id16(0xab)`. The expected texts use it for rooms, and equally for server and
// transfer ids, since those events are built from the same bytes.
const std::string kRoom = repeat("ab", 16);
const std::string kWho = repeat("cd", 32);
// A second identity, distinct from `kWho`, so that a mix-up of two people in one event, such as
// holder and claimant, changes the text.
const std::string kOther = repeat("ef", 32);

engine::ConsentWarning warning() {
  // The engine's order is peer, text key, flag, whereas the JSON puts `exposesIp` before
  // `textKey`. The conversion therefore has to go by member and not by position.
  return engine::ConsentWarning{key32(0xcd), "trust.consent.exposes_ip_permanently", true};
}

// A message with just its id, author, stamp and content set. What is left at its defaults accounts
// for the `false`, `null` and `[]` values in the expected JSON.
engine::RoomMessage message() {
  engine::RoomMessage m;
  // The id, the author and the stamp's device each have their own byte, 0x11, 0xcd and 0x22, so a
  // value landing in the wrong member is visible.
  m.id = id16(0x11);
  m.author = key32(0xcd);
  // Appears as `"sent"` with `wallMs` 7, `counter` 1 and the device in hex; the two numbers differ
  // so that they cannot be swapped unnoticed.
  m.stamp = engine::MessageStamp{7, 1, id16(0x22)};
  m.content = engine::MessageContent{"hi", {}, std::nullopt};
  return m;
}

// All twenty-two engine events, in the order of their positions.
std::vector<engine::EngineEvent> every_engine_event() {
  // The order is load-bearing: `EveryVariantGolden` picks results by number, from `got[0]` to
  // `got[21]`, and `EachEngineEventKeepsItsPosition` compares each place with the variant's index.
  // An event inserted in the middle shifts every later number in both tests.
  std::vector<engine::EngineEvent> out;
  out.push_back(ev::FriendRequest{key32(0xcd), "amy"});
  out.push_back(ev::FriendAccepted{key32(0xcd)});
  out.push_back(ev::FriendRemoved{key32(0xef), engine::FriendRemover::kThisAccount});
  out.push_back(ev::Trust{engine::TrustEvent{engine::TrustEvent::IncomingRequest{warning()}}});
  out.push_back(ev::Message{id16(0xab), message()});
  out.push_back(ev::RoomChanged{id16(0xab)});
  // Two added and one removed: the lists differ in length, and the added one has two distinct
  // keys, so both a swap of the lists and a change of order within the first would show.
  out.push_back(ev::GroupMembersChanged{id16(0xab), {key32(0xcd), key32(0xef)}, {key32(0xef)}, true});
  out.push_back(ev::WelcomeUnreadable{id16(0xab)});
  out.push_back(ev::ServerChanged{id16(0xab)});
  out.push_back(ev::CommitRefused{id16(0xab)});
  out.push_back(ev::ServerLogTruncated{id16(0xab)});
  out.push_back(ev::ServerJoinAborted{id16(0xab)});
  // More bytes done than the total, 12 of 9, on purpose: the numbers must reach the page as the
  // engine gave them, without being cut down to the total.
  out.push_back(ev::TransferProgress{id16(0xab), 12, 9});
  out.push_back(ev::Call{engine::CallEvent{engine::CallEvent::Ended{id16(0xab)}}});
  // Only the failed stage is here; `NestedRecordsGolden` goes through the other four.
  out.push_back(ev::LinkProgress{engine::LinkStage::kFailed});
  // The route and the transport are separate values and both must arrive: here the route is
  // relayed while the transport is a fallen-back link with its cap.
  out.push_back(ev::TransportChanged{id16(0xab), engine::RoomRoute::kRelayed,
                                     engine::RoomTransport{engine::RoomTransport::FellBack{engine::kFellBackCapBytes}}});
  out.push_back(ev::OwnDevicesChanged{});
  out.push_back(ev::AnnouncementChanged{});
  // The notice must be a real one. `kNone` converts to `Unknown`, which would break the position
  // check for this entry. The 0 means no kinds of data were lost and gives an empty `lost` list.
  out.push_back(ev::AccountNotice{engine::AccountNotice::kPasswordChangedElsewhere, 0});
  out.push_back(ev::MessagesMissing{id16(0xab), key32(0xcd), 2});
  out.push_back(ev::ProfileChanged{key32(0xcd)});
  out.push_back(ev::StepGivenUp{engine::GivenUpStep::kRemoval, key32(0xcd), "amy", id16(0xab), false});
  return out;
}

// One comparison. `got` is already text when the case is built, so a whole table of conversions
// runs before `check` makes its first comparison.
struct Golden {
  const char* why;
  std::string got;
  std::string want;
};

void check(const std::vector<Golden>& cases) {
  for (const Golden& c : cases) {
    // Every mismatch is reported from the same line below, so this label is what tells which case
    // failed.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.got, c.want);
  }
}

// The path most cases test: engine event to record to JSON text. It takes the event by value and
// moves it on, so callers can pass a temporary or give up an element they no longer need.
std::string from_engine(engine::EngineEvent e) { return event_json(event_dto_from_engine(std::move(e))); }

TEST(EventJson, EveryVariantGolden) {
  std::vector<engine::EngineEvent> engine_events = every_engine_event();
  std::vector<std::string> got;
  // Moves the events out, leaving `engine_events` with moved-from elements; from here on only
  // `got` is used.
  for (auto& e : engine_events) got.push_back(from_engine(std::move(e)));
  // The cases below index `got` up to 21 without a bounds check, so a wrong count has to end the
  // test here.
  ASSERT_EQ(got.size(), 22u);
  // The text `hi` is expected twice, once directly on the message and once inside `content`. The
  // absent gif is written as `null` and the missing attachments as `[]`, so neither key is left
  // out.
  const std::string message_json =
      R"({"id":")" + repeat("11", 16) + R"(","author":")" + kWho + R"(","sent":{"wallMs":7,"counter":1,"device":")" +
      repeat("22", 16) +
      R"("},"text":"hi","content":{"text":"hi","gif":null,"attachments":[]},"replyTo":null,"edited":false,)"
      R"("emoji":[],"reactions":[],"pinned":false,"delivery":null})";
  // In the damage case the bits are combined with the unsent step first, yet `trustedFriends` is
  // listed first: the order does not come from the caller, and bit 9, which has no name, is
  // dropped. The largest u64 is written as a plain number with all its digits. The username with
  // the byte 0xff expects EF BF BD, the UTF-8 form of U+FFFD, in its place; that text is an
  // ordinary literal because a raw string would not interpret the `\x` escapes.
  check({
      {"friend request", got[0], R"({"type":"friendRequest","from":")" + kWho + R"(","username":"amy"})"},
      {"friend accepted", got[1], R"({"type":"friendAccepted","identity":")" + kWho + R"("})"},
      {"friend removed by this account", got[2],
       R"({"type":"friendRemoved","identity":")" + kOther + R"(","by":"thisAccount"})"},
      {"friend removed by the other person",
       from_engine(ev::FriendRemoved{key32(0xef), engine::FriendRemover::kThem}),
       R"({"type":"friendRemoved","identity":")" + kOther + R"(","by":"them"})"},
      {"a consent warning exposes the address under its text key", got[3],
       R"({"type":"trust","event":{"type":"incomingRequest","warning":{"peer":")" + kWho +
           R"(","exposesIp":true,"textKey":"trust.consent.exposes_ip_permanently"}}})"},
      {"a message, its record nested", got[4], R"({"type":"message","room":")" + kRoom + R"(","message":)" +
                                                   message_json + "}"},
      {"room changed", got[5], R"({"type":"roomChanged","room":")" + kRoom + R"("})"},
      {"members added and removed in list order", got[6],
       R"({"type":"groupMembersChanged","room":")" + kRoom + R"(","added":[")" + kWho + R"(",")" + kOther +
           R"("],"removed":[")" + kOther + R"("],"made":true})"},
      {"a change not made names whom it would have changed",
       from_engine(ev::GroupMembersChanged{id16(0xab), {key32(0xcd)}, {}, false}),
       R"({"type":"groupMembersChanged","room":")" + kRoom + R"(","added":[")" + kWho +
           R"("],"removed":[],"made":false})"},
      {"welcome unreadable", got[7], R"({"type":"welcomeUnreadable","room":")" + kRoom + R"("})"},
      {"server changed", got[8], R"({"type":"serverChanged","server":")" + kRoom + R"("})"},
      {"commit refused", got[9], R"({"type":"commitRefused","room":")" + kRoom + R"("})"},
      {"server log truncated", got[10], R"({"type":"serverLogTruncated","server":")" + kRoom + R"("})"},
      {"server join aborted", got[11], R"({"type":"serverJoinAborted","server":")" + kRoom + R"("})"},
      {"an engine transfer is not clamped", got[12],
       R"({"type":"transferProgress","transfer":")" + kRoom + R"(","doneBytes":12,"totalBytes":9})"},
      {"a call that ended carries its room alone", got[13],
       R"({"type":"call","event":{"type":"ended","room":")" + kRoom + R"("}})"},
      {"a failed link is the bare string", got[14], R"({"type":"linkProgress","stage":"failed"})"},
      {"transport: room, route, transport; a fallen-back link has its cap", got[15],
       R"({"type":"transportChanged","room":")" + kRoom +
           R"(","route":"relayed","transport":{"type":"fellBack","capBytes":52428800}})"},
      {"own devices changed is the tag alone", got[16], R"({"type":"ownDevicesChanged"})"},
      {"announcement changed is the tag alone", got[17], R"({"type":"announcementChanged"})"},
      {"an account notice names it as a session answer does", got[18],
       R"({"type":"accountNotice","notice":"passwordChangedElsewhere","lost":[]})"},
      {"messages missing name their room, sender and count", got[19],
       R"({"type":"messagesMissing","room":")" + kRoom + R"(","sender":")" + kWho + R"(","count":2})"},
      {"a changed profile names the identity", got[20], R"({"type":"profileChanged","identity":")" + kWho + R"("})"},
      {"a step given up names the step, the friend and their room", got[21],
       R"({"type":"stepGivenUp","step":"removal","identity":")" + kWho + R"(","username":"amy","room":")" + kRoom +
           R"(","undone":false})"},
      {"a request taken back says so",
       from_engine(ev::StepGivenUp{engine::GivenUpStep::kRequest, key32(0xcd), "amy", id16(0xab), true}),
       R"({"type":"stepGivenUp","step":"request","identity":")" + kWho + R"(","username":"amy","room":")" + kRoom +
           R"(","undone":true})"},
      {"a copy whose friend is gone names its room alone",
       from_engine(ev::StepGivenUp{engine::GivenUpStep::kOwnCopy, Key32{}, "", id16(0xab), false}),
       R"({"type":"stepGivenUp","step":"ownCopy","identity":"","username":"","room":")" + kRoom +
           R"(","undone":false})"},
      {"a notice told once elsewhere reads the same",
       from_engine(ev::AccountNotice{engine::AccountNotice::kAccountNameTaken, 0}),
       R"({"type":"accountNotice","notice":"nameTaken","lost":[]})"},
      {"damage names the kinds lost, in order, and leaves out a kind it cannot name",
       from_engine(ev::AccountNotice{engine::AccountNotice::kStoreDamaged,
                                     storage::lost_bit(storage::LostKind::kUnsentStep) |
                                         storage::lost_bit(storage::LostKind::kTrustedFriends) | (1u << 9)}),
       R"({"type":"accountNotice","notice":"storeDamaged","lost":["trustedFriends","unsentStep"]})"},
      {"an account notice of nothing is nothing to show",
       from_engine(ev::AccountNotice{engine::AccountNotice::kNone, 0}), R"({"type":"unknown"})"},
      {"the desktop's own transfer", event_json(EventDto{EventDto::TransferProgress{"a1", 5, 9}}),
       R"({"type":"transferProgress","transfer":"a1","doneBytes":5,"totalBytes":9})"},
      {"counts up to the largest u64",
       event_json(EventDto{EventDto::TransferProgress{"t", std::numeric_limits<uint64_t>::max(),
                                                      std::numeric_limits<uint64_t>::max()}}),
       R"({"type":"transferProgress","transfer":"t","doneBytes":18446744073709551615,)"
       R"("totalBytes":18446744073709551615})"},
      {"resync is the tag alone", event_json(EventDto{EventDto::Resync{}}), R"({"type":"resync"})"},
      {"lock requested is the tag alone", event_json(EventDto{EventDto::LockRequested{}}),
       R"({"type":"lockRequested"})"},
      {"the relay's state, lost", event_json(EventDto{EventDto::RelayState{false}}),
       R"({"type":"relayState","reachable":false})"},
      {"the relay's state, back", event_json(EventDto{EventDto::RelayState{true}}),
       R"({"type":"relayState","reachable":true})"},
      {"unknown is the tag alone", event_json(EventDto{EventDto::Unknown{}}), R"({"type":"unknown"})"},
      {"empty member lists stay lists", event_json(EventDto{EventDto::GroupMembersChanged{"r", {}, {}, true}}),
       R"({"type":"groupMembersChanged","room":"r","added":[],"removed":[],"made":true})"},
      {"a username with a quotation mark and a backslash is escaped",
       from_engine(ev::FriendRequest{key32(0xcd), "a\"b\\c"}),
       R"({"type":"friendRequest","from":")" + kWho + R"(","username":"a\"b\\c"})"},
      {"an empty username stays an empty text", from_engine(ev::FriendRequest{key32(0xcd), ""}),
       R"({"type":"friendRequest","from":")" + kWho + R"(","username":""})"},
      {"a username that is not UTF-8 is still written", from_engine(ev::FriendRequest{key32(0xcd), "x\xffy"}),
       "{\"type\":\"friendRequest\",\"from\":\"" + kWho + "\",\"username\":\"x\xEF\xBF\xBDy\"}"},
      {"an id of every digit is lower-case hex", from_engine(ev::RoomChanged{mixed16()}),
       R"({"type":"roomChanged","room":"00112233445566778899aabbccddeeff"})"},
  });
}

// Covers the nested variants that the first test leaves out, which has just one each of the call,
// trust, link stage and transport values. A nested record keeps its own `type` inside `event` or
// `transport`, next to the outer one.
TEST(EventJson, NestedRecordsGolden) {
  using C = engine::CallEvent;
  using T = engine::TrustEvent;
  using R = engine::RoomTransport;
  // Wraps a call event in the engine event that carries it, so the case checks the outer and the
  // nested tag together.
  auto call = [](C c) { return from_engine(ev::Call{std::move(c)}); };
  auto trust = [](T t) { return from_engine(ev::Trust{std::move(t)}); };
  // A slot of 0 and flags that are false must still be written, not left out as defaults. The four
  // link stages are joined into one string with nothing between the objects, so a single wrong
  // stage fails that case. The reply cases at the end expect the same text that stands under
  // `transport` in an event.
  check({
      {"joined", call(C{C::Joined{id16(0xab), key32(0xcd)}}),
       R"({"type":"call","event":{"type":"joined","room":")" + kRoom + R"(","who":")" + kWho + R"("}})"},
      {"left", call(C{C::Left{id16(0xab), key32(0xcd)}}),
       R"({"type":"call","event":{"type":"left","room":")" + kRoom + R"(","who":")" + kWho + R"("}})"},
      {"invited", call(C{C::Invited{id16(0xab), key32(0xcd)}}),
       R"({"type":"call","event":{"type":"invited","room":")" + kRoom + R"(","from":")" + kWho + R"("}})"},
      {"invite refused", call(C{C::InviteRefused{id16(0xab), key32(0xcd)}}),
       R"({"type":"call","event":{"type":"inviteRefused","room":")" + kRoom + R"(","from":")" + kWho + R"("}})"},
      {"slot contested: room, slot, holder, claimant; slot 0 is 0",
       call(C{C::SlotContested{id16(0xab), 0, key32(0xcd), key32(0xef)}}),
       R"({"type":"call","event":{"type":"slotContested","room":")" + kRoom + R"(","slot":0,"holder":")" + kWho +
           R"(","claimant":")" + kOther + R"("}})"},
      {"voice keeps every flag, all false", call(C{C::Voice{id16(0xab), key32(0xcd), false, false, false}}),
       R"({"type":"call","event":{"type":"voice","room":")" + kRoom + R"(","who":")" + kWho +
           R"(","muted":false,"deafened":false,"speaking":false}})"},
      {"voice flags copied one for one", call(C{C::Voice{id16(0xab), key32(0xcd), true, false, true}}),
       R"({"type":"call","event":{"type":"voice","room":")" + kRoom + R"(","who":")" + kWho +
           R"(","muted":true,"deafened":false,"speaking":true}})"},
      {"a call nobody is left in carries its room alone", call(C{C::Emptied{id16(0xab)}}),
       R"({"type":"call","event":{"type":"emptied","room":")" + kRoom + R"("}})"},
      {"mutual", trust(T{T::Mutual{key32(0xcd)}}),
       R"({"type":"trust","event":{"type":"mutual","peer":")" + kWho + R"("}})"},
      {"revoked", trust(T{T::Revoked{key32(0xcd)}}),
       R"({"type":"trust","event":{"type":"revoked","peer":")" + kWho + R"("}})"},
      {"address updated", trust(T{T::AddressUpdated{key32(0xcd)}}),
       R"({"type":"trust","event":{"type":"addressUpdated","peer":")" + kWho + R"("}})"},
      {"another own device's step", trust(T{T::OwnStep{key32(0xcd)}}),
       R"({"type":"trust","event":{"type":"ownStep","peer":")" + kWho + R"("}})"},
      {"every link stage by position",
       from_engine(ev::LinkProgress{engine::LinkStage::kWaiting}) +
           from_engine(ev::LinkProgress{engine::LinkStage::kHandshaking}) +
           from_engine(ev::LinkProgress{engine::LinkStage::kTransferring}) +
           from_engine(ev::LinkProgress{engine::LinkStage::kDone}),
       R"({"type":"linkProgress","stage":"waiting"}{"type":"linkProgress","stage":"handshaking"})"
       R"({"type":"linkProgress","stage":"transferring"}{"type":"linkProgress","stage":"done"})"},
      {"a direct route", from_engine(ev::TransportChanged{id16(0xab), engine::RoomRoute::kDirect, R{R::Direct{}}}),
       R"({"type":"transportChanged","room":")" + kRoom +
           R"(","route":"direct","transport":{"type":"direct"}})"},
      {"the consent warning alone", to_page_json(consent_warning_dto_from_engine(warning())),
       R"({"peer":")" + kWho + R"(","exposesIp":true,"textKey":"trust.consent.exposes_ip_permanently"})"},
      {"room transport replies: relayed", room_transport_to_json(R{R::Relayed{}}), R"({"type":"relayed"})"},
      {"direct", room_transport_to_json(R{R::Direct{}}), R"({"type":"direct"})"},
      {"private", room_transport_to_json(R{R::Private{}}), R"({"type":"private"})"},
      {"fell back", room_transport_to_json(R{R::FellBack{engine::kFellBackCapBytes}}),
       R"({"type":"fellBack","capBytes":52428800})"},
  });
}

// Holds the record's first 22 alternatives to the engine's order. A variant that only the desktop
// sends therefore belongs after `StepGivenUp`, because one placed earlier would move the
// alternatives behind it.
TEST(EventConversion, EachEngineEventKeepsItsPosition) {
  std::vector<engine::EngineEvent> events = every_engine_event();
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    // Checks the list itself first. If this line fails, an entry of `every_engine_event` is out of
    // place, and the comparison with the record below says little.
    EXPECT_EQ(events[i].index(), i);
    // Passes a copy, not a move, because the same event is converted twice more at the end of the
    // loop.
    const EventDto dto = event_dto_from_engine(events[i]);
    EXPECT_EQ(dto.value.index(), i);
    // These three have no engine event behind them in the list. `Unknown` matters most, as it is
    // what the conversion falls back to when there is nothing to show.
    EXPECT_FALSE(std::holds_alternative<EventDto::Resync>(dto.value));
    EXPECT_FALSE(std::holds_alternative<EventDto::LockRequested>(dto.value));
    EXPECT_FALSE(std::holds_alternative<EventDto::Unknown>(dto.value));
    // The same engine event converted again gives the same record.
    EXPECT_EQ(event_json(event_dto_from_engine(events[i])), event_json(event_dto_from_engine(events[i])));
  }
}

TEST(EventConversion, WriteEventJsonHandsTheTextToTheChannel) {
  // Shared between the channel and the test, so that what was sent can be read back after the
  // writes.
  auto log = std::make_shared<bridge::testing::ChannelLog>();
  // Sends count from 0: the first write goes through, and from the second one on the channel
  // refuses.
  log->fail_from(1);
  bridge::testing::RecordingPageChannel channel(log);
  EXPECT_TRUE(write_event_json(channel, EventDto{EventDto::Resync{}}).has_value());
  auto refused = write_event_json(channel, EventDto{EventDto::LockRequested{}});
  // Has to end the test on failure, since `error()` may only be read from a result that holds one.
  ASSERT_FALSE(refused.has_value());
  // The channel's own error text must come back to the caller unchanged.
  EXPECT_EQ(refused.error(), "the page is gone");
  // Only the write that went through is logged, as exactly the text `event_json` gives for a
  // resync; the refused one leaves no entry.
  EXPECT_EQ(log->messages(), (std::vector<std::string>{R"({"type":"resync"})"}));
}

}  // namespace
}  // namespace orv::desktop::dto
