// Page records of the event stream and of messages: the one event record
// the host pushes to the page, the records nested in it, and the message
// records with their stamp, custom emoji and reactions.
//
// Described and written from these declarations. The message records are
// built from the engine's message view, the event record and its nested
// records from the engine's events; both conversions are below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/engine/hub/events.h"
#include "core/engine/room_logic/message_view.h"
#include "desktop/channel/page_channel.h"
#include "desktop/dto/content.h"
#include "desktop/dto/declare.h"
#include "desktop/dto/external.h"
#include "desktop/dto/session.h"

namespace orv::desktop::dto {

// One module path for the records and enum descriptions below: each top-level one repeats it as
// its kModule, while nested alternatives carry none. The literal has static storage, so views
// copied from it stay valid for the whole run, and inline makes it a single object across the
// sources that include this header.
inline constexpr std::string_view kEventModule = "orvane_desktop_lib::dto::event";

// The pattern the records follow: the k constants describe the type, the data members hold the
// values, and dto_members pairs each exported name with a pointer to its field. A new field needs
// both the data member and its entry in dto_members; nothing here ties the two together, so a
// missing entry compiles.
struct StampDto {
  // current() is evaluated where this line stands, so the constant gives the place of this
  // declaration and not of whoever reads it. That is why it is written out in each type: taken
  // from a shared base or helper, it would give the helper's place for them all.
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "StampDto";
  static constexpr std::string_view kModule = kEventModule;
  static constexpr std::string_view kDoc =
      " When and where a message was sent: its hybrid logical clock stamp.\n"
      " Stamps are ordered by wall time, then counter, then device.";
  // Compared first. As the sender's clock sets it, stamp order is not arrival order: a message
  // from a device whose clock runs ahead sorts after messages really sent later. Present-day
  // values are near 1.7e12, far below 2^53, up to which a JavaScript number is exact.
  uint64_t wall_ms = 0;
  // Breaks ties in wall_ms, before the device is looked at: 1000/2 sorts before 1000/3 whichever
  // devices sent them, and 1000/3 sorts before 1001/0.
  uint32_t counter = 0;
  // The last tie-break, so two devices that reach the same time and counter still fall into one
  // fixed order.
  std::string device;
  // A member function's body is compiled as if the class were complete, so the pointers resolve
  // wherever the fields stand. The entries keep the order of the fields; change both together,
  // because the JSON is described below as following declaration order.
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("wall_ms", &StampDto::wall_ms, " Milliseconds since the Unix epoch, by the sender's clock."),
        member("counter", &StampDto::counter),
        member("device", &StampDto::device));
  }
};

// The reference carries the server beside the emoji's own id, so the two strings belong together
// when looking the emoji up or comparing it. Built by custom_emoji_dto_from_ref, each is 32 hex
// digits, two for each of 16 bytes.
struct CustomEmojiDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "CustomEmojiDto";
  static constexpr std::string_view kModule = kEventModule;
  static constexpr std::string_view kDoc = " A custom emoji as a message refers to it.";
  std::string server;
  std::string id;
  bool animated = false;
  bool sticker = false;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("server", &CustomEmojiDto::server, " The server the emoji belongs to."),
        member("id", &CustomEmojiDto::id),
        member("animated", &CustomEmojiDto::animated),
        member("sticker", &CustomEmojiDto::sticker));
  }
};

// One entry of the table that MessageDto::emoji holds. The page goes from the text to this table:
// if a text uses the shortcodes a and b and there is an entry for a alone, a is shown as the emoji
// and b stays as typed.
struct EmojiUseDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "EmojiUseDto";
  static constexpr std::string_view kModule = kEventModule;
  static constexpr std::string_view kDoc = " A custom emoji a message's text uses, under its shortcode.";
  std::string shortcode;
  CustomEmojiDto emoji;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("shortcode", &EmojiUseDto::shortcode),
        member("emoji", &EmojiUseDto::emoji));
  }
};

// Grouped by emoji, not by person: three people reacting with the same emoji give one record with
// three entries in by. The number to show is therefore the size of by, and whether the user has
// reacted is a search in it.
struct ReactionDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "ReactionDto";
  static constexpr std::string_view kModule = kEventModule;
  static constexpr std::string_view kDoc = " Everyone who reacted with one emoji.";
  std::string emoji;
  std::vector<std::string> by;
  // Null has two meanings: the reaction is an ordinary emoji, or it is a shortcode whose custom
  // emoji was not kept. So null does not prove that the emoji string can be drawn as a character;
  // it may have to be shown as a shortcode.
  std::optional<CustomEmojiDto> custom;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("emoji", &ReactionDto::emoji, " The emoji, or a custom emoji's shortcode."),
        member("by", &ReactionDto::by),
        member("custom", &ReactionDto::custom, " The custom emoji behind the reaction, if it kept one."));
  }
};

// The default values describe a message still on its way: not failed, nothing possibly delivered,
// no error. Once failed is true the other members say what the user can do: maybe_delivered
// decides what removing means, delete_refused adds removal from this device alone, and error gives
// the reason.
struct DeliveryDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "DeliveryDto";
  static constexpr std::string_view kModule = kEventModule;
  static constexpr std::string_view kDoc =
      " Where a message of yours stands while the relay has not confirmed it.";
  bool failed = false;
  // Separate from failed: a try whose answer was lost may have got through, so both can be true at
  // once. For a failed message, false means that removing it concerns this device alone, and true
  // means that removing it has to be a delete for everyone.
  bool maybe_delivered = false;
  bool delete_refused = false;
  // Goes with failed: empty while sending goes on, filled when it has ended. Take the state from
  // failed and use this for the explanation.
  std::optional<AppError> error;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("failed", &DeliveryDto::failed,
               " Sending it ended: the relay refused it for good, or kept failing for\n"
               " hours. It can be sent again or removed (deleted for everyone when\n"
               " others may have it). Otherwise it is still being sent, and is sent\n"
               " again, with growing waits, until the relay answers."),
        member("maybe_delivered", &DeliveryDto::maybe_delivered,
               " An earlier try may have reached the relay: others may have it."),
        member("delete_refused", &DeliveryDto::delete_refused,
               " Deleting it for everyone was refused: it can also be removed from\n this device only."),
        member("error", &DeliveryDto::error, " Why sending it ended; `null` while it is being sent."));
  }
};

// A snapshot with the operations already applied, not a change to apply: a later record with the
// same id replaces the earlier one whole. Three cases need telling apart: a deleted message has
// null text and null content, one this build cannot read has content that is present but empty,
// and others have their content filled.
struct MessageDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "MessageDto";
  static constexpr std::string_view kModule = kEventModule;
  static constexpr std::string_view kDoc = " How a message looks after every operation known so far.";
  std::string id;
  std::string author;
  StampDto sent;
  // A second copy of the text inside content, made when the record is built from the engine's
  // view. The two are null together; code that alters one afterwards must alter the other, or
  // readers of text and readers of content.text will see different messages.
  std::optional<std::string> text;
  std::optional<ContentDto> content;
  // Names the answered message without carrying it, so the page has to find that message itself
  // and cope when it is not among those it holds. Null when the message answers none.
  std::optional<std::string> reply_to;
  bool edited = false;
  // Covers the shortcodes in the text. Reactions are not listed here, as each ReactionDto brings
  // its own custom emoji.
  std::vector<EmojiUseDto> emoji;
  std::vector<ReactionDto> reactions;
  bool pinned = false;
  // Null and a record with failed false are different states: null means the relay has the message
  // or someone else wrote it, while a record with failed false means it is still being sent. Test
  // for null before reading the flags.
  std::optional<DeliveryDto> delivery;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("id", &MessageDto::id),
        member("author", &MessageDto::author),
        member("sent", &MessageDto::sent),
        member("text", &MessageDto::text,
      " The text, or `null` once the message is deleted. The same as\n"
      " `content.text`."),
        member("content", &MessageDto::content,
      " The text, GIF and attachments, or `null` once the message is\n"
      " deleted. A message this build cannot read has empty content."),
        member("reply_to", &MessageDto::reply_to, " The message this one answers."),
        member("edited", &MessageDto::edited),
        member("emoji", &MessageDto::emoji,
      " The custom emoji the text refers to; a shortcode not listed here is\n"
      " plain text."),
        member("reactions", &MessageDto::reactions, " Reactions, by emoji."),
        member("pinned", &MessageDto::pinned),
        member("delivery", &MessageDto::delivery,
      " `null` once the relay took the message, and for everyone else's;\n"
      " else how far this device got with sending it."));
  }
};

// Holds its strings itself, so it stays valid after the engine's warning is gone. text_key is a
// key and not the wording: the page has to look the text up before it can show the warning, and
// must do so before it offers to accept.
struct ConsentWarningDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "ConsentWarningDto";
  static constexpr std::string_view kModule = kEventModule;
  static constexpr std::string_view kDoc =
      " What accepting a Trusted Friend means, shown before the user accepts.";
  std::string peer;
  bool exposes_ip = false;
  std::string text_key;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("peer", &ConsentWarningDto::peer),
        member("exposes_ip", &ConsentWarningDto::exposes_ip, " Accepting gives the peer this device's IP address."),
        member("text_key", &ConsentWarningDto::text_key, " Key of the warning text."));
  }
};

// A tagged union with one nested struct for each case. Mutual, Revoked, AddressUpdated and OwnStep
// have the same shape, a lone peer, and differ just in their type and kVariant; the separate types
// are what lets the variant tell them apart.
struct TrustEventDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "TrustEventDto";
  static constexpr std::string_view kModule = kEventModule;
  static constexpr std::string_view kDoc = " Trusted Friend handshake events.";

  struct IncomingRequest {
    static constexpr std::string_view kVariant = "IncomingRequest";
    static constexpr std::string_view kDoc = " Someone asked to become a Trusted Friend. Show the warning first.";
    // The asking peer is inside the warning, which is why this alternative has no peer of its own
    // as the other four do.
    ConsentWarningDto warning;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("warning", &IncomingRequest::warning));
    }
  };
  struct Mutual {
    static constexpr std::string_view kVariant = "Mutual";
    static constexpr std::string_view kDoc = " Both sides now hold each other's token.";
    std::string peer;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("peer", &Mutual::peer));
    }
  };
  struct Revoked {
    static constexpr std::string_view kVariant = "Revoked";
    static constexpr std::string_view kDoc = " The peer withdrew trust.";
    std::string peer;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("peer", &Revoked::peer));
    }
  };
  struct AddressUpdated {
    static constexpr std::string_view kVariant = "AddressUpdated";
    static constexpr std::string_view kDoc = " A mutual friend's endpoint restarted and sent its new address.";
    std::string peer;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("peer", &AddressUpdated::peer));
    }
  };
  // Does not say whether the other device asked or answered, nor with what result, so the page
  // cannot update its state from this record and has to read it again.
  struct OwnStep {
    static constexpr std::string_view kVariant = "OwnStep";
    static constexpr std::string_view kDoc =
        " Another device of this account asked or answered the peer. Read the trust state and the pending requests again.";
    std::string peer;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("peer", &OwnStep::peer));
    }
  };

  // The order is a contract with engine::TrustEvent, because the conversion keeps positions: the
  // engine's alternative at index 2 becomes Revoked. Swapping two entries on one side alone would
  // rename events, and the equal shapes of the last four would hide it. A default-constructed
  // record holds IncomingRequest with an empty peer.
  std::variant<IncomingRequest, Mutual, Revoked, AddressUpdated, OwnStep> value;
};

// Covers both the other people in a room's call and this device's own part in it, so the room is a
// member of each alternative. An Invited stays open until Emptied for the same room makes it void.
struct CallEventDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "CallEventDto";
  static constexpr std::string_view kModule = kEventModule;
  static constexpr std::string_view kDoc = " Call and voice state in a room.";

  struct Joined {
    static constexpr std::string_view kVariant = "Joined";
    static constexpr std::string_view kDoc = "";
    std::string room;
    std::string who;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("room", &Joined::room),
          member("who", &Joined::who));
    }
  };
  // Has the same fields as Joined, so the alternative's type alone tells the two apart. It does
  // not say whether others remain in the call; Emptied tells when nobody does.
  struct Left {
    static constexpr std::string_view kVariant = "Left";
    static constexpr std::string_view kDoc = "";
    std::string room;
    std::string who;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("room", &Left::room),
          member("who", &Left::who));
    }
  };
  struct Invited {
    static constexpr std::string_view kVariant = "Invited";
    static constexpr std::string_view kDoc = " Someone started a call in `room`; it can be joined.";
    std::string room;
    std::string from;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("room", &Invited::room),
          member("from", &Invited::from));
    }
  };
  struct InviteRefused {
    static constexpr std::string_view kVariant = "InviteRefused";
    static constexpr std::string_view kDoc = " Warning: an invite to a call on another SFU was ignored.";
    std::string room;
    std::string from;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("room", &InviteRefused::room),
          member("from", &InviteRefused::from));
    }
  };
  // holder and claimant are both plain strings, so exchanging them compiles and turns the warning
  // round: holder is the one who had the slot before the claim.
  struct SlotContested {
    static constexpr std::string_view kVariant = "SlotContested";
    static constexpr std::string_view kDoc = " Warning: `claimant` claimed a slot `holder` already holds.";
    std::string room;
    uint64_t slot = 0;
    std::string holder;
    std::string claimant;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("room", &SlotContested::room),
          member("slot", &SlotContested::slot),
          member("holder", &SlotContested::holder),
          member("claimant", &SlotContested::claimant));
    }
  };
  // Concerns this device alone: others may still be talking in the room. Emptied is the opposite
  // view, that nobody is left, and can come for a call this device was never in, so neither can
  // stand in for the other.
  struct Ended {
    static constexpr std::string_view kVariant = "Ended";
    static constexpr std::string_view kDoc = " This device's own call in `room` is over.";
    std::string room;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("room", &Ended::room));
    }
  };
  // Brings the three flags together, and none is optional: false means off, not unchanged. One
  // record can therefore replace what the page held for this person in this room.
  struct Voice {
    static constexpr std::string_view kVariant = "Voice";
    static constexpr std::string_view kDoc = "";
    std::string room;
    std::string who;
    bool muted = false;
    bool deafened = false;
    bool speaking = false;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("room", &Voice::room),
          member("who", &Voice::who),
          member("muted", &Voice::muted),
          member("deafened", &Voice::deafened),
          member("speaking", &Voice::speaking));
    }
  };
  struct Emptied {
    static constexpr std::string_view kVariant = "Emptied";
    static constexpr std::string_view kDoc = " Nobody is left in the call in `room`; an invitation to it is void.";
    std::string room;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("room", &Emptied::room));
    }
  };

  // Positions 0 to 7 have to match engine::CallEvent, Voice being 6 and Emptied 7. A new
  // alternative belongs at the end on both sides, since one put in the middle shifts the positions
  // of those behind it.
  std::variant<Joined, Left, Invited, InviteRefused, SlotContested, Ended, Voice, Emptied> value;
};

// The numbers keep the positions of the engine's stages. kFailed comes after kDone, so a test such
// as stage >= kDone would count a failed link as finished; compare with kDone for equality.
enum class LinkStageDto : uint8_t { kWaiting = 0, kHandshaking = 1, kTransferring = 2, kDone = 3, kFailed = 4 };

// An enum cannot hold constants of its own, so the description that a record carries inside itself
// stands in this specialization of EnumDecl instead.
template <>
struct EnumDecl<LinkStageDto> {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "LinkStageDto";
  static constexpr std::string_view kModule = kEventModule;
  static constexpr std::string_view kDoc = " Where a device link has got to.";
  // One entry for each enumerator, in the order of their values: entry 3 is Done, as kDone is 3.
  // Nothing here checks this, so a new enumerator needs its entry at the same index. A static
  // constexpr member is implicitly inline, which lets this header be included from many sources.
  static constexpr VariantDecl variants[] = {
      {"Waiting", ""},
      {"Handshaking", ""},
      {"Transferring", ""},
      {"Done", ""},
      {"Failed", ""},
  };
};

// The coarse, two-valued answer: is there a live link or not. RoomTransportDto is the finer one
// with four cases, and TransportChanged carries both.
enum class RouteDto : uint8_t { kDirect = 0, kRelayed = 1 };

template <>
struct EnumDecl<RouteDto> {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "RouteDto";
  static constexpr std::string_view kModule = kEventModule;
  static constexpr std::string_view kDoc =
      " Whether a room has a live peer-to-peer link. Its messages travel\n"
      " through the relay either way.";
  // Entry 0 describes kDirect and entry 1 kRelayed. The texts differ in who learns this device's
  // address, so exchanging the entries would give a wrong promise about privacy.
  static constexpr VariantDecl variants[] = {
      {"Direct", " A link is open: the peer sees this device's address."},
      {"Relayed", " No link: nobody in the room sees this device's address."},
  };
};

// Three of the four alternatives have no fields: which one is held is the whole message. FellBack
// alone adds a number.
struct RoomTransportDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "RoomTransportDto";
  static constexpr std::string_view kModule = kEventModule;
  static constexpr std::string_view kDoc =
      " How a room's traffic travels now, as the route strip shows it: who can\n"
      " see this device's address.";

  struct Relayed {
    static constexpr std::string_view kVariant = "Relayed";
    static constexpr std::string_view kDoc =
      " End-to-end encrypted through the relay; nobody in the room sees this\n"
      " device's address.";
    // An empty list instead of no function, so that generic code can ask any alternative for its
    // members and simply finds none.
    static constexpr auto dto_members() {
      return std::tuple<>();
    }
  };
  struct Direct {
    static constexpr std::string_view kVariant = "Direct";
    static constexpr std::string_view kDoc =
      " A live peer-to-peer link is open: the peer sees this device's address.\n"
      " Messages still travel through the relay, end-to-end encrypted.";
    static constexpr auto dto_members() {
      return std::tuple<>();
    }
  };
  struct FellBack {
    static constexpr std::string_view kVariant = "FellBack";
    static constexpr std::string_view kDoc =
      " Direct, but through a relay server of the peer-to-peer transport:\n"
      " still end-to-end encrypted, and files are limited to `capBytes` until it\n"
      " is direct again.";
    // Declared in snake case here and seen by the page in camel case, as capBytes. The limit
    // exists for this alternative alone, so a page should drop a remembered limit when another
    // alternative arrives.
    uint64_t cap_bytes = 0;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("cap_bytes", &FellBack::cap_bytes));
    }
  };
  struct Private {
    static constexpr std::string_view kVariant = "Private";
    static constexpr std::string_view kDoc =
      " A server's private channel: relayed, and readable only by those its\n"
      " permissions let in.";
    static constexpr auto dto_members() {
      return std::tuple<>();
    }
  };

  // Relayed stands first, so a default-constructed record says relayed, in agreement with the
  // kRelayed default of the route beside it in TransportChanged. The positions are those of
  // engine::RoomTransport.
  std::variant<Relayed, Direct, FellBack, Private> value;
};

// kThisAccount includes the identity's other devices, so a removal marked with it can arrive
// although the user did nothing on this device.
enum class FriendRemoverDto : uint8_t { kThisAccount = 0, kThem = 1 };

template <>
struct EnumDecl<FriendRemoverDto> {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "FriendRemoverDto";
  static constexpr std::string_view kModule = kEventModule;
  static constexpr std::string_view kDoc = " Who took a friend entry away.";
  static constexpr VariantDecl variants[] = {
      {"ThisAccount", " This identity, on this device or another of its own devices."},
      {"Them", " The other person: they withdrew, declined or ended."},
  };
};

// The first three values concern a friend entry. kOwnCopy differs: it is about a message's copy
// for the identity's own other devices and says nothing about the friendship.
enum class GivenUpStepDto : uint8_t { kAcceptance = 0, kRequest = 1, kRemoval = 2, kOwnCopy = 3 };

template <>
struct EnumDecl<GivenUpStepDto> {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "GivenUpStepDto";
  static constexpr std::string_view kModule = kEventModule;
  static constexpr std::string_view kDoc = " What this device stopped sending for good.";
  // Indexed like the enum, from 0 for Acceptance to 3 for OwnCopy; keep both lists in step when
  // adding a step.
  static constexpr VariantDecl variants[] = {
      {"Acceptance", " Its acceptance of the friend's request."},
      {"Request", " Its friend request."},
      {"Removal", " Its removal of the friend: they may still list this identity as a friend."},
      {"OwnCopy", " The copy of a message it sent, for this identity's other devices."},
  };
};

// The one record pushed to the page. Engine events go through event_dto_from_engine, and then
// event_json or write_event_json turns the result into text. Many alternatives carry just an id:
// they say what to read again, not what it now contains. Message holds a unique_ptr, so the whole
// record can be moved but not copied.
struct EventDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "EventDto";
  static constexpr std::string_view kModule = kEventModule;
  static constexpr std::string_view kDoc = " Something the frontend should hear about.";

  struct FriendRequest {
    static constexpr std::string_view kVariant = "FriendRequest";
    static constexpr std::string_view kDoc = " Someone asked to be this identity's friend.";
    std::string from;
    std::string username;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("from", &FriendRequest::from),
          member("username", &FriendRequest::username));
    }
  };
  struct FriendAccepted {
    static constexpr std::string_view kVariant = "FriendAccepted";
    static constexpr std::string_view kDoc = " A request this identity made was accepted.";
    std::string identity;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("identity", &FriendAccepted::identity));
    }
  };
  struct FriendRemoved {
    static constexpr std::string_view kVariant = "FriendRemoved";
    static constexpr std::string_view kDoc =
        " A friend entry went away: a friendship ended, or a request was\n"
        " withdrawn or declined, by this identity or by the other person.";
    std::string identity;
    // Starts as kThem, so code that reports a removal by this identity has to set it.
    FriendRemoverDto by = FriendRemoverDto::kThem;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("identity", &FriendRemoved::identity),
          member("by", &FriendRemoved::by, " Who removed it."));
    }
  };
  struct Trust {
    static constexpr std::string_view kVariant = "Trust";
    static constexpr std::string_view kDoc = "";
    // Kept as one nested member, so the fields of the trust event do not mix with those of the
    // outer event.
    TrustEventDto event;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("event", &Trust::event));
    }
  };
  struct Message {
    static constexpr std::string_view kVariant = "Message";
    static constexpr std::string_view kDoc = " A message arrived or changed in `room`.";
    std::string room;
    // On the heap because a variant is as large as its largest alternative: a MessageDto held by
    // value would make even an empty Resync that big. The pointer is null in a default-constructed
    // Message, and it makes EventDto move-only.
    std::unique_ptr<MessageDto> message;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("room", &Message::room),
          member("message", &Message::message));
    }
  };
  struct RoomChanged {
    static constexpr std::string_view kVariant = "RoomChanged";
    static constexpr std::string_view kDoc = " A room's membership, name or settings changed.";
    std::string room;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("room", &RoomChanged::room));
    }
  };
  // Read made before the lists. With made true, a name in added is now a member; with made false,
  // the same name is someone who was not added, because the change was dropped.
  struct GroupMembersChanged {
    static constexpr std::string_view kVariant = "GroupMembersChanged";
    static constexpr std::string_view kDoc = " Members joined or left a group.";
    std::string room;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    // True by default, so the common case, a change that did happen, needs no extra step from
    // whoever builds the event.
    bool made = true;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("room", &GroupMembersChanged::room),
          member("added", &GroupMembersChanged::added),
          member("removed", &GroupMembersChanged::removed),
          member("made", &GroupMembersChanged::made,
                 " False: a change this identity asked for, whose answer did not say\n"
                 " whether it was made, was never taken by the relay and is dropped;\n"
                 " `added` and `removed` are whom it would have changed. Show it where\n"
                 " the change was asked for."));
    }
  };
  struct MessagesMissing {
    static constexpr std::string_view kVariant = "MessagesMissing";
    static constexpr std::string_view kDoc =
      " Warning: `count` messages that `sender` sent to the room never reached\n"
      " this device. Each replaces what was told of that sender in the room;\n"
      " 0: none is missing any more. `sender` all zeros: messages after a\n"
      " change to the room that this device has not read, whose senders no\n"
      " one can tell. Show it in the room.";
    std::string room;
    std::string sender;
    // A new total for this room and sender, not an amount to add: after events with 3 and then 1,
    // one message is missing and not four, and a following 0 takes the warning away.
    uint32_t count = 0;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("room", &MessagesMissing::room),
          member("sender", &MessagesMissing::sender),
          member("count", &MessagesMissing::count));
    }
  };
  struct WelcomeUnreadable {
    static constexpr std::string_view kVariant = "WelcomeUnreadable";
    static constexpr std::string_view kDoc = " Warning: a Welcome into a group could not be opened.";
    std::string room;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("room", &WelcomeUnreadable::room));
    }
  };
  struct ServerChanged {
    static constexpr std::string_view kVariant = "ServerChanged";
    static constexpr std::string_view kDoc = " A server's structure, roles or members changed.";
    std::string server;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("server", &ServerChanged::server));
    }
  };
  struct CommitRefused {
    static constexpr std::string_view kVariant = "CommitRefused";
    static constexpr std::string_view kDoc = " Warning: a commit removed someone it had no standing to remove.";
    std::string room;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("room", &CommitRefused::room));
    }
  };
  struct ServerLogTruncated {
    static constexpr std::string_view kVariant = "ServerLogTruncated";
    static constexpr std::string_view kDoc = " Warning: this device's copy of a server's log was incomplete.";
    std::string server;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("server", &ServerLogTruncated::server));
    }
  };
  struct ServerJoinAborted {
    static constexpr std::string_view kVariant = "ServerJoinAborted";
    static constexpr std::string_view kDoc = " Warning: a server's log did not replay; the join is over.";
    std::string server;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("server", &ServerJoinAborted::server));
    }
  };
  // Both byte counts are totals so far, not steps: 512 of 2048 means a quarter is done, whatever
  // the event before it said. Both start at 0, so test total_bytes before dividing by it.
  struct TransferProgress {
    static constexpr std::string_view kVariant = "TransferProgress";
    static constexpr std::string_view kDoc = " A file transfer moved.";
    std::string transfer;
    uint64_t done_bytes = 0;
    uint64_t total_bytes = 0;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("transfer", &TransferProgress::transfer),
          member("done_bytes", &TransferProgress::done_bytes),
          member("total_bytes", &TransferProgress::total_bytes));
    }
  };
  struct Call {
    static constexpr std::string_view kVariant = "Call";
    static constexpr std::string_view kDoc = "";
    CallEventDto event;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("event", &Call::event));
    }
  };
  struct LinkProgress {
    static constexpr std::string_view kVariant = "LinkProgress";
    static constexpr std::string_view kDoc = " Progress of linking another device.";
    LinkStageDto stage = LinkStageDto::kWaiting;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("stage", &LinkProgress::stage));
    }
  };
  // Carries the new state in full, in its coarse and its fine form, so the page can redraw from
  // the event without calling room_transport.
  struct TransportChanged {
    static constexpr std::string_view kVariant = "TransportChanged";
    static constexpr std::string_view kDoc =
      " How a direct message's or group's traffic travels changed: what\n"
      " `room_transport` reports for `room` now. `route` is its route.";
    std::string room;
    RouteDto route = RouteDto::kRelayed;
    RoomTransportDto transport;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("room", &TransportChanged::room),
          member("route", &TransportChanged::route),
          member("transport", &TransportChanged::transport));
    }
  };
  struct OwnDevicesChanged {
    static constexpr std::string_view kVariant = "OwnDevicesChanged";
    static constexpr std::string_view kDoc =
      " The account's active devices changed (one signed in, was linked or was\n"
      " revoked elsewhere): `list_devices` answers the new list.";
    static constexpr auto dto_members() {
      return std::tuple<>();
    }
  };
  struct AnnouncementChanged {
    static constexpr std::string_view kVariant = "AnnouncementChanged";
    static constexpr std::string_view kDoc =
      " A sync pass found the relay's announcement changed: probe the relay\n"
      " again to show the current one.";
    static constexpr auto dto_members() {
      return std::tuple<>();
    }
  };
  // Uses the notice and lost types of the session answers, so the page can show both through the
  // same code. As the later session answers repeat the notice, a page that handles both has to
  // avoid showing it twice.
  struct AccountNotice {
    static constexpr std::string_view kVariant = "AccountNotice";
    static constexpr std::string_view kDoc =
      " A sign-in while the session stayed open found what the user must be\n"
      " told (the password changed on another device): show it as the\n"
      " session answer's `notice` is shown. Told once; the session answers\n"
      " carry it from now on.";
    AccountNoticeDto notice = AccountNoticeDto::kPasswordChangedElsewhere;
    std::vector<LostDto> lost;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("notice", &AccountNotice::notice),
          member("lost", &AccountNotice::lost, " As the session answer's `lost`."));
    }
  };
  struct ProfileChanged {
    static constexpr std::string_view kVariant = "ProfileChanged";
    static constexpr std::string_view kDoc =
      " A friend's profile changed (a new username, display name or picture):\n"
      " `list_friends` and `profile_of` answer the new one.";
    std::string identity;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("identity", &ProfileChanged::identity));
    }
  };
  // A final report, not a state that is sent again: a page that drops it has no second chance.
  // step picks the wording, and undone says whether the other person may have received something
  // after all.
  struct StepGivenUp {
    static constexpr std::string_view kVariant = "StepGivenUp";
    static constexpr std::string_view kDoc =
      " Warning: this device gave up sending `step` for `identity` in the direct\n"
      " room `room`: the relay refused it for good, or kept refusing it for a\n"
      " week. Told once: say what did not happen and what to do.";
    GivenUpStepDto step = GivenUpStepDto::kOwnCopy;
    // May be empty, though just for kOwnCopy, so look the friend up after testing for that. room
    // is there to say where the copy belonged.
    std::string identity;
    std::string username;
    std::string room;
    // False is the careful default: it claims nothing was taken back and leaves open that the
    // other person holds the request or acceptance.
    bool undone = false;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("step", &StepGivenUp::step),
          member("identity", &StepGivenUp::identity,
                 " The friend; empty for a copy whose friend is no longer listed."),
          member("username", &StepGivenUp::username, " Their username as this device held it."),
          member("room", &StepGivenUp::room),
          member("undone", &StepGivenUp::undone,
                 " A request or an acceptance that never left this device was taken\n"
                 " back: the friend list shows it so. Otherwise they may hold it."));
    }
  };
  // Has no fields because it cannot say which events were lost. Anything the page built up from
  // events counts as stale, and not just one room or server.
  struct Resync {
    static constexpr std::string_view kVariant = "Resync";
    static constexpr std::string_view kDoc =
      " Events were missed (the receiver fell behind, or the engine was\n"
      " replaced): refetch everything instead of waiting for them.";
    static constexpr auto dto_members() {
      return std::tuple<>();
    }
  };
  // The order matters: the screen is covered first, so nothing stays readable while saving runs,
  // and saving comes before lock_session. The 2 s include the saving, so a save that takes 3 s is
  // overtaken by the app's own lock.
  struct LockRequested {
    static constexpr std::string_view kVariant = "LockRequested";
    static constexpr std::string_view kDoc =
      " The tray's Lock was chosen: cover the screen with the Unlock gate at\n"
      " once, save what is pending, then call `lock_session`. If that call\n"
      " has not come within 2 s, the app locks by itself and sends `resync`.";
    static constexpr auto dto_members() {
      return std::tuple<>();
    }
  };
  struct SessionRefused {
    static constexpr std::string_view kVariant = "SessionRefused";
    static constexpr std::string_view kDoc =
      " The relay refused this account as suspended or this device as revoked\n"
      " (`kind` is `relay_account_suspended` or `relay_device_revoked`), and\n"
      " the app has locked: leave the signed-in screens and say why.";
    // Plain text and not an enum, so the page compares it with the two names given above, letter
    // for letter.
    std::string kind;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("kind", &SessionRefused::kind));
    }
  };
  struct RelayState {
    static constexpr std::string_view kVariant = "RelayState";
    static constexpr std::string_view kDoc =
      " What the app last heard of the relay: `reachable` is false when a\n"
      " background pass or a post could not reach it (or it held a post past\n"
      " its first try), true when a background pass went through. Show the\n"
      " relay as offline, or as back, from it.";
    // The last thing heard and not a live measurement. A failed post can set it to false, but it
    // is a background pass that brings it back to true, so the relay may answer again some time
    // before the page is told. False by default, so a report of success must set it.
    bool reachable = false;
    static constexpr auto dto_members() {
      return std::make_tuple(
          member("reachable", &RelayState::reachable));
    }
  };
  // Lets the page have a defined case for events it cannot interpret. It has no fields, so there
  // is nothing to show or to read again from it.
  struct Unknown {
    static constexpr std::string_view kVariant = "Unknown";
    static constexpr std::string_view kDoc = " An engine event this build of the bridge does not know. Ignore it.";
    static constexpr auto dto_members() {
      return std::tuple<>();
    }
  };

  // This list fixes the positions, not the order of the structs above: MessagesMissing is declared
  // right after GroupMembersChanged but stands at index 19. The conversion keeps the engine's
  // positions, so an entry put in the middle on one side alone would turn events into others.
  // Resync at 22, LockRequested at 23 and Unknown at 26 do not come from that conversion. A
  // default-constructed record is a FriendRequest with empty strings.
  std::variant<FriendRequest, FriendAccepted, FriendRemoved, Trust, Message, RoomChanged, GroupMembersChanged, WelcomeUnreadable, ServerChanged, CommitRefused, ServerLogTruncated, ServerJoinAborted, TransferProgress, Call, LinkProgress, TransportChanged, OwnDevicesChanged, AnnouncementChanged, AccountNotice, MessagesMissing, ProfileChanged, StepGivenUp, Resync, LockRequested, SessionRefused, RelayState, Unknown> value;
};

// ---- from the engine's message view -------------------------------------

// custom_emoji_dto_from_ref gives both ids as 32 hex digits.
CustomEmojiDto custom_emoji_dto_from_ref(const engine::CustomEmojiRef& ref);

// message_dto_from_engine consumes the view: texts and lists are moved, the
// text copied once from the content. A view without content (deleted) has
// null text and content; every other member is filled all the same.
MessageDto message_dto_from_engine(engine::RoomMessage message);
// message_dto_from_row is the record of a flat list's i-th message, the
// same as message_dto_from_engine of its view, taken from the list's
// buffers without a view in between.
MessageDto message_dto_from_row(const engine::MessageList& list, size_t i);

// Writers: each appends the record's compact JSON. They never fail.
void write_message_dto(json::Writer& w, const MessageDto& dto);
// Appends to the caller's writer at the place it has reached, so the stamp can be written as a
// value inside a message's object. The same holds for the nested writers that follow.
void write_stamp_dto(json::Writer& w, const StampDto& dto);
void write_emoji_use_dto(json::Writer& w, const EmojiUseDto& dto);
void write_custom_emoji_dto(json::Writer& w, const CustomEmojiDto& dto);
// Takes the whole group for one emoji, so its output grows with the number of people in by.
void write_reaction_dto(json::Writer& w, const ReactionDto& dto);

// ---- from the engine's events ---------------------------------------------
//
// Every conversion keeps the engine variant's position, gives 16-byte ids
// as 32 and identity keys as 64 lower-case hex digits, and copies numbers
// and flags unchanged. None can fail.

// consent_warning_dto_from_engine copies the text key into the record.
ConsentWarningDto consent_warning_dto_from_engine(const engine::ConsentWarning& warning);
// Takes the event by const reference and so leaves it unchanged, unlike event_dto_from_engine,
// which consumes its argument. The alternative at index 1 in the engine gives Mutual, at index 1
// here.
TrustEventDto trust_event_dto_from_engine(const engine::TrustEvent& event);
// Works by position as well, so Joined and Left, which have equal fields, stay apart only as long
// as both variants list them in the same order.
CallEventDto call_event_dto_from_engine(const engine::CallEvent& event);
// For an enum, position means value: the engine stage with value 3 becomes kDone. The engine's
// enum and LinkStageDto must therefore change together.
LinkStageDto link_stage_dto_from_engine(engine::LinkStage stage);
RouteDto route_dto_from_engine(engine::RoomRoute route);
FriendRemoverDto friend_remover_dto_from_engine(engine::FriendRemover by);
// Shared ground of the event and of the room_transport reply: room_transport_to_json has to give
// the JSON of the record this returns, so a change to one needs the same change in the other.
RoomTransportDto room_transport_dto_from_engine(const engine::RoomTransport& transport);
// Its result selects the wording of a StepGivenUp, so a shifted value would tell the user that the
// wrong step had failed.
GivenUpStepDto given_up_step_dto_from_engine(engine::GivenUpStep step);

// room_transport_to_json is the reply of room_transport: the JSON of the
// equal RoomTransportDto, "capBytes" only for a fallen-back link.
std::string room_transport_to_json(const engine::RoomTransport& transport);

// event_dto_from_engine consumes one engine event and gives the page event
// of the same position: texts, lists and the message are moved, not
// copied. It never yields resync, lockRequested or unknown, which only the
// desktop raises (or nobody does).
EventDto event_dto_from_engine(engine::EngineEvent event);

// event_json writes the event as compact JSON into a fresh buffer ("type"
// first, then the variant's members in declaration order) and drops it.
std::string event_json(EventDto event);

// write_event_json writes the event and hands the text to the channel as
// one message: ok, or the channel's error when the page is gone. Writing
// itself never fails, also not on remote texts that are not UTF-8.
Result<void, std::string> write_event_json(bridge::PageChannel& channel, EventDto event);

// Writers of the event record and its nested records.
void write_event_dto(json::Writer& w, const EventDto& dto);
// Like the message writers, these append to a writer the caller owns and return nothing, as there
// is no failure to report.
void write_consent_warning_dto(json::Writer& w, const ConsentWarningDto& dto);
void write_trust_event_dto(json::Writer& w, const TrustEventDto& dto);
void write_call_event_dto(json::Writer& w, const CallEventDto& dto);
// Enums are passed by value, being one byte each, where the records are passed by const reference.
void write_link_stage_dto(json::Writer& w, LinkStageDto dto);
void write_route_dto(json::Writer& w, RouteDto dto);
void write_room_transport_dto(json::Writer& w, const RoomTransportDto& dto);

// write_room_messages writes the messages as one JSON array, in order.
void write_room_messages(json::Writer& w, const std::vector<MessageDto>& messages);

// room_messages_json converts and writes a room's messages in one pass,
// oldest first as given, as one array.
std::string room_messages_json(std::vector<engine::RoomMessage> messages);
// This form writes a room's flat list (the room read's own form), a row at
// a time (message_dto_from_row); write_room_message_list writes the same
// array into `w`.
std::string room_message_list_json(const engine::MessageList& messages);
// For a caller that is already building a larger reply: the array goes straight into its writer,
// without the separate string that room_message_list_json returns. The rows are converted one at a
// time, so there is no need for a vector of MessageDto for the whole room.
void write_room_message_list(json::Writer& w, const engine::MessageList& messages);

}  // namespace orv::desktop::dto
