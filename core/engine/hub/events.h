// Engine events: what the engine reports about an unlocked account, and the
// broadcast that carries them to whoever listens (the desktop's event task).
//
// Every engine area raises its events with emit_engine_event, in the order
// they arise. The broadcast keeps at most kEngineEventCapacity events per
// subscriber; one that falls further behind hears Lagged once and goes on
// with the oldest event still held.
//
// Thread contract: emit_engine_event and subscribe_engine_events may be
// called from any thread; a subscription belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/concurrency/broadcast.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/engine/room_logic/message_view.h"
#include "core/records/names.h"

namespace orv::engine {

class Engine;

// ConsentWarning: what accepting a Trusted Friend means. text_key names
// wording the engine owns for the program's lifetime.
struct ConsentWarning {
  Key32 peer{};
  std::string_view text_key;
  bool exposes_ip = false;
  bool operator==(const ConsentWarning&) const = default;
};

// TrustEvent: the Trusted Friend handshake.
struct TrustEvent {
  struct IncomingRequest {
    ConsentWarning warning;
    bool operator==(const IncomingRequest&) const = default;
  };
  struct Mutual {
    Key32 peer{};
    bool operator==(const Mutual&) const = default;
  };
  struct Revoked {
    Key32 peer{};
    bool operator==(const Revoked&) const = default;
  };
  struct AddressUpdated {
    Key32 peer{};
    bool operator==(const AddressUpdated&) const = default;
  };
  // OwnStep: another device of the identity asked or answered peer; the
  // trust state and the pending requests read now tell where this device
  // stands.
  struct OwnStep {
    Key32 peer{};
    bool operator==(const OwnStep&) const = default;
  };
  std::variant<IncomingRequest, Mutual, Revoked, AddressUpdated, OwnStep> value;
  bool operator==(const TrustEvent&) const = default;
};

// CallEvent: call and voice state in a room.
struct CallEvent {
  struct Joined {
    Id16 room{};
    Key32 who{};
    bool operator==(const Joined&) const = default;
  };
  struct Left {
    Id16 room{};
    Key32 who{};
    bool operator==(const Left&) const = default;
  };
  struct Invited {
    Id16 room{};
    Key32 from{};
    bool operator==(const Invited&) const = default;
  };
  struct InviteRefused {
    Id16 room{};
    Key32 from{};
    bool operator==(const InviteRefused&) const = default;
  };
  struct SlotContested {
    Id16 room{};
    uint64_t slot = 0;
    Key32 holder{};
    Key32 claimant{};
    bool operator==(const SlotContested&) const = default;
  };
  struct Ended {
    Id16 room{};
    bool operator==(const Ended&) const = default;
  };
  struct Voice {
    Id16 room{};
    Key32 who{};
    bool muted = false;
    bool deafened = false;
    bool speaking = false;
    bool operator==(const Voice&) const = default;
  };
  // Emptied: the last member this device knew of in `room`'s call left it
  // (or this device's own call there ended with nobody else in it), so an
  // invitation to that call no longer leads anyone to a call.
  struct Emptied {
    Id16 room{};
    bool operator==(const Emptied&) const = default;
  };
  std::variant<Joined, Left, Invited, InviteRefused, SlotContested, Ended, Voice, Emptied> value;
  bool operator==(const CallEvent&) const = default;
};

// LinkStage: where linking another device has got to.
enum class LinkStage : uint8_t { kWaiting, kHandshaking, kTransferring, kDone, kFailed };

// RoomRoute: how a room's messages travel.
enum class RoomRoute : uint8_t { kDirect, kRelayed };

// The largest file a fallen-back peer link carries, in bytes.
inline constexpr uint64_t kFellBackCapBytes = 52'428'800;

// RoomTransport: how a room's traffic travels now.
struct RoomTransport {
  struct Relayed {
    bool operator==(const Relayed&) const = default;
  };
  struct Direct {
    bool operator==(const Direct&) const = default;
  };
  struct FellBack {
    uint64_t cap_bytes = 0;
    bool operator==(const FellBack&) const = default;
  };
  struct Private {
    bool operator==(const Private&) const = default;
  };
  std::variant<Relayed, Direct, FellBack, Private> value;
  bool operator==(const RoomTransport&) const = default;
};

// GivenUpStep: what a device stopped sending for good (event::StepGivenUp).
//   kAcceptance: its acceptance of a friend's request.
//   kRequest: its friend request.
//   kRemoval: its removal notice, which ends the friendship on the other
//     side.
//   kOwnCopy: the copy, for this identity's other devices, of a message it
//     sent in a direct conversation (the friend has the message).
enum class GivenUpStep : uint8_t { kAcceptance, kRequest, kRemoval, kOwnCopy };

// FriendRemover: who took a friend entry away. kThisAccount is this device
// or another device of the same account (heard through the own devices'
// friend notes); kThem is the other person, who withdrew, declined or ended.
enum class FriendRemover : uint8_t { kThisAccount, kThem };

namespace event {

struct FriendRequest {
  Key32 from{};
  std::string username;
};
struct FriendAccepted {
  Key32 identity{};
};
struct FriendRemoved {
  Key32 identity{};
  FriendRemover by = FriendRemover::kThem;
};
struct Trust {
  TrustEvent event;
};
struct Message {
  Id16 room{};
  RoomMessage message;
};
struct RoomChanged {
  Id16 room{};
};
// GroupMembersChanged: a commit brought `added` into the room and took
// `removed` out (made). Not made: a change this device asked for, whose
// outcome it could not tell at the time, was found never taken by the
// relay and dropped; the lists say whom it would have added and removed.
struct GroupMembersChanged {
  Id16 room{};
  std::vector<Key32> added;
  std::vector<Key32> removed;
  bool made = true;
};
// MessagesMissing: `count` messages that `sender` sealed to the room's
// group never reached this device, although two reads of the stream
// agree on what lies around them (the sender's later message, or its note
// of where its messages of the epoch before end, showed they were sent);
// `sender` all zero: items labelled with the epoch after this device's,
// which it has not reached. Each event gives all that is told of that
// sender in the room as it now stands, and replaces the one before:
// raised when a stretch is told, and again when messages told missing
// arrive or the epoch is reached (0: nothing told of it is missing any
// more).
struct MessagesMissing {
  Id16 room{};
  Key32 sender{};
  uint32_t count = 0;
};
struct WelcomeUnreadable {
  Id16 room{};
};
struct ServerChanged {
  Id16 server{};
};
struct CommitRefused {
  Id16 room{};
};
struct ServerLogTruncated {
  Id16 server{};
};
struct ServerJoinAborted {
  Id16 server{};
};
struct TransferProgress {
  Id16 transfer{};
  uint64_t done_bytes = 0;
  uint64_t total_bytes = 0;
};
struct Call {
  CallEvent event;
};
struct LinkProgress {
  LinkStage stage = LinkStage::kWaiting;
};
struct TransportChanged {
  Id16 room{};
  RoomRoute route = RoomRoute::kRelayed;
  RoomTransport transport;
};
// OwnDevicesChanged: a sync pass found the account's active devices changed
// (one signed in, was linked or was revoked elsewhere); list_devices
// answers the new list.
struct OwnDevicesChanged {};
// AnnouncementChanged: a sync pass found the relay's announcement other than
// the one the session last read (at its account sync, or the pass before);
// the relay info holds the new one.
struct AnnouncementChanged {};
// AccountNotice: the session found, while it stayed open, what the user
// must be told: a sign-in (its token renewed) that the account's password
// changed elsewhere, or a pass that the store met damaged rows. The
// session's SessionInfo tells it from now on as well; the event is raised
// once, when the session starts telling it.
struct AccountNotice {
  engine::AccountNotice notice = engine::AccountNotice::kNone;
  uint32_t lost = 0;  // as SessionInfo's
};
// ProfileChanged: a pass found that a friend's profile card changed (a new
// username, display name, picture or theme); the friend list and
// profile_of answer the new one.
struct ProfileChanged {
  Key32 identity{};
};
// StepGivenUp: a pass gave up a step this device kept for the relay (the
// relay refused it for good, or kept refusing it, with answers of its own,
// for a week), for the friend `identity` (named `username` as this device
// held them; both empty for an own copy whose friend is gone) in the direct
// room `room`. undone: a friend request or an acceptance that never left
// this device was taken back (the friend entry says so already: no entry,
// or the request waiting again); otherwise the other side may or may not
// hold it. Raised once per step given up.
struct StepGivenUp {
  GivenUpStep step = GivenUpStep::kOwnCopy;
  Key32 identity{};
  std::string username;
  Id16 room{};
  bool undone = false;
};

}  // namespace event

// EngineEvent owns all its members. Its alternatives keep the order of the
// page's event record, whose conversion goes by position.
using EngineEvent =
    std::variant<event::FriendRequest, event::FriendAccepted, event::FriendRemoved, event::Trust, event::Message,
                 event::RoomChanged, event::GroupMembersChanged, event::WelcomeUnreadable, event::ServerChanged,
                 event::CommitRefused, event::ServerLogTruncated, event::ServerJoinAborted,
                 event::TransferProgress, event::Call, event::LinkProgress, event::TransportChanged,
                 event::OwnDevicesChanged, event::AnnouncementChanged, event::AccountNotice,
                 event::MessagesMissing, event::ProfileChanged, event::StepGivenUp>;

namespace internal {
template <size_t I, typename T>
inline constexpr bool kEventAt = std::is_same_v<std::variant_alternative_t<I, EngineEvent>, T>;
}  // namespace internal

static_assert(std::variant_size_v<EngineEvent> == 22);
static_assert(internal::kEventAt<0, event::FriendRequest>);
static_assert(internal::kEventAt<1, event::FriendAccepted>);
static_assert(internal::kEventAt<2, event::FriendRemoved>);
static_assert(internal::kEventAt<3, event::Trust>);
static_assert(internal::kEventAt<4, event::Message>);
static_assert(internal::kEventAt<5, event::RoomChanged>);
static_assert(internal::kEventAt<6, event::GroupMembersChanged>);
static_assert(internal::kEventAt<7, event::WelcomeUnreadable>);
static_assert(internal::kEventAt<8, event::ServerChanged>);
static_assert(internal::kEventAt<9, event::CommitRefused>);
static_assert(internal::kEventAt<10, event::ServerLogTruncated>);
static_assert(internal::kEventAt<11, event::ServerJoinAborted>);
static_assert(internal::kEventAt<12, event::TransferProgress>);
static_assert(internal::kEventAt<13, event::Call>);
static_assert(internal::kEventAt<14, event::LinkProgress>);
static_assert(internal::kEventAt<15, event::TransportChanged>);
static_assert(internal::kEventAt<16, event::OwnDevicesChanged>);
static_assert(internal::kEventAt<17, event::AnnouncementChanged>);
static_assert(internal::kEventAt<18, event::AccountNotice>);
static_assert(internal::kEventAt<19, event::MessagesMissing>);
static_assert(internal::kEventAt<20, event::ProfileChanged>);
static_assert(internal::kEventAt<21, event::StepGivenUp>);

// How many events a subscriber may fall behind before it hears Lagged.
inline constexpr size_t kEngineEventCapacity = 1024;

using EngineEventBroadcast = conc::Broadcast<EngineEvent>;
using EngineEventSubscription = conc::Subscription<EngineEvent>;

// emit_engine_event first drops the cached profile cards the event makes
// stale (the accepted identity's on FriendAccepted, all of them on
// ServerChanged) under the card cache's mutex, releases it, then sends the
// event to every subscriber. With no subscriber the event is dropped. Never
// fails.
void emit_engine_event(Engine& engine, EngineEvent event);

// subscribe_engine_events returns a subscription that receives every event
// sent after this call, in order; it reports closed once the engine is gone.
EngineEventSubscription subscribe_engine_events(Engine& engine);

}  // namespace orv::engine
