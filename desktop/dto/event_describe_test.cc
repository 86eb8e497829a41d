// What is published about the event record and the six records nested in
// it, rendered as text: names, module paths, doc comments with their line
// breaks, variants and members in order, member types and renaming marks.
#include <gtest/gtest.h>

#include <string>

#include "desktop/dto/catalogue.h"
#include "desktop/dto/event.h"

namespace orv::desktop::dto {
namespace {

// Renders a published type as short text, calling itself for the inner type of lists and
// nullables, so nesting stays visible: a list of nullable strings gives `[string?]`, a nullable
// list of strings gives `[string]?`. A kind or primitive without a case gives `?`, which then
// shows up as a difference in the compared text instead of stopping the run.
std::string type_text(const td::DataType& t) {
  using K = td::DataType::Kind;
  switch (t.kind) {
    case K::kPrimitive:
      // The words returned here are this test's own spelling, and the golden texts below repeat
      // them. A primitive newly used by one of the records needs a case here as well as its word
      // in the golden.
      switch (t.primitive) {
        case td::Primitive::kString:
          return "string";
        case td::Primitive::kBool:
          return "bool";
        case td::Primitive::kU32:
          return "u32";
        case td::Primitive::kU64:
          return "u64";
      }
      // Reached when the primitive matches none of the cases. Without this return, control would
      // run on into the reference case and print a type id in place of the primitive.
      return "?";
    case K::kReference: {
      // Keeps what follows the last `::`, with `cut + 2` stepping over the two colons:
      // `orvane_desktop_lib::dto::event::RouteDto` becomes `&RouteDto`. An id without a separator
      // is kept whole. The reference is not followed, so a change inside the referred record shows
      // only in that record's own case.
      const size_t cut = t.type_id.rfind("::");
      return "&" + (cut == std::string::npos ? t.type_id : t.type_id.substr(cut + 2));
    }
    case K::kList:
      // `at(0)` is the element type. A list described without one throws here rather than reading
      // past the end, and gtest by default reports the exception as a failure of the test.
      return "[" + type_text(t.inner.at(0)) + "]";
    case K::kNullable:
      // The mark goes behind the inner text, outside any brackets, which is what tells a nullable
      // list from a list of nullables.
      return type_text(t.inner.at(0)) + "?";
    case K::kParameter:
      // The angle brackets keep a type parameter apart from a primitive or a reference that has
      // the same name.
      return "<" + t.parameter + ">";
  }
  return "?";
}

// An empty doc adds nothing, so an undocumented variant such as `Trust` ends right after its name.
// Any other doc gets one space and quotes around it, unescaped: line breaks and leading spaces
// stay as published. That is why the goldens read `" Who removed it."` with a space after the
// opening quote.
std::string quoted(const std::string& doc) { return doc.empty() ? "" : " \"" + doc + "\""; }

// Writes one entry per field in published order, so swapping two fields changes the text. Only the
// start of an entry is indented; later lines of a long doc begin wherever the doc itself puts
// them. An empty list gives an empty string, which leaves a variant such as `Resync` with its name
// line alone.
std::string fields_text(const std::vector<td::Field>& fields, const std::string& indent) {
  std::string out;
  // `host_name` is the name before the renaming marks are applied: the golden for `FellBack` has
  // `cap_bytes`, while the JSON the page receives says `capBytes`.
  for (const td::Field& f : fields) out += indent + f.host_name + ": " + type_text(f.type) + quoted(f.doc) + "\n";
  return out;
}

// Lays a description out as a line with path, name and doc, a line of container marks, then fields
// and variants. The shape is dereferenced unchecked, so the caller must have made sure it is set,
// as `described` does.
std::string render(const td::Description& d) {
  std::string out = d.module_path + "::" + d.name + quoted(d.doc) + "\n";
  const td::ContainerMarks& m = d.shape->marks;
  // An absent mark prints as `-`, while one that is present but empty prints as nothing, so the
  // two remain distinguishable in the text.
  auto mark = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  // In each pair the serialize mark stands before the deserialize mark. They are printed
  // separately so that a rename applied in one direction only shows, for example as `camelCase/-`.
  out += "  rename " + mark(m.rename_serialize) + "/" + mark(m.rename_deserialize) + " fields " +
         mark(m.rename_fields_serialize) + "/" + mark(m.rename_fields_deserialize) + " tag " + mark(m.tag) + "\n";
  // Direct fields and variants both sit at two spaces, and the fields of a variant at four.
  // `ConsentWarningDto` fills only this part; `EventDto` fills only the loop below.
  out += fields_text(d.shape->fields, "  ");
  for (const td::Variant& v : d.shape->variants) {
    out += "  " + v.host_name + quoted(v.doc) + "\n" + fields_text(v.fields, "    ");
  }
  return out;
}

// Looks a record up by its bare name in the event module and renders it. Failure is returned as
// text, such as `missing RouteDto`, so the comparison prints it beside the expected description
// and the remaining cases still run.
std::string described(const td::TypeCollection& c, const std::string& name) {
  const td::Description* d = c.find("orvane_desktop_lib::dto::event::" + name);
  // A record that is registered without a shape counts as missing too; this check is what lets
  // `render` dereference the shape.
  if (d == nullptr || !d->shape) return "missing " + name;
  return render(*d);
}

TEST(EventDescriptions, Golden) {
  td::TypeCollection c;
  // This one call has to register the event record and the records nested in it, since every
  // lookup below reads what it left in `c`. If it fails, nothing after it would mean anything,
  // hence the assertion that ends the test.
  ASSERT_TRUE(event_dto_sid(c).has_value());
  // Mentioned again, as the room_transport and pending_trust_requests
  // replies do, the records are referred to and not registered twice.
  const size_t count = c.count();
  // Both records were already reached through the event: the transport from `TransportChanged`,
  // the warning by way of `TrustEventDto`. Describing a vector of warnings must not add an entry
  // for the vector either.
  ASSERT_TRUE(describe_type<RoomTransportDto>(c).has_value());
  ASSERT_TRUE(describe_type<std::vector<ConsentWarningDto>>(c).has_value());
  EXPECT_EQ(c.count(), count);

  // The marks line shared by the four records whose JSON has a `type` tag: `EventDto`,
  // `TrustEventDto`, `CallEventDto` and `RoomTransportDto`. The other cases spell out their own
  // line, with `-` for the field renames and the tag.
  const std::string tagged = "  rename camelCase/camelCase fields camelCase/camelCase tag type\n";
  struct Case {
    // The bare record name, used both for the lookup and as the label of a failing case.
    const char* name;
    std::string want;
  };
  // `MessageDto`, `AccountNoticeDto` and `LostDto` appear only as references inside the `EventDto`
  // text and have no case here. Docs are compared to the character, so rewording a comment or
  // moving its line break in the record means changing the golden with it.
  const std::vector<Case> cases = {
      {"EventDto",
       "orvane_desktop_lib::dto::event::EventDto \" Something the frontend should hear about.\"\n" + tagged +
           "  FriendRequest \" Someone asked to be this identity's friend.\"\n"
           "    from: string\n"
           "    username: string\n"
           "  FriendAccepted \" A request this identity made was accepted.\"\n"
           "    identity: string\n"
           "  FriendRemoved \" A friend entry went away: a friendship ended, or a request was\n"
           " withdrawn or declined, by this identity or by the other person.\"\n"
           "    identity: string\n"
           "    by: &FriendRemoverDto \" Who removed it.\"\n"
           "  Trust\n"
           "    event: &TrustEventDto\n"
           "  Message \" A message arrived or changed in `room`.\"\n"
           "    room: string\n"
           "    message: &MessageDto\n"
           "  RoomChanged \" A room's membership, name or settings changed.\"\n"
           "    room: string\n"
           "  GroupMembersChanged \" Members joined or left a group.\"\n"
           "    room: string\n"
           "    added: [string]\n"
           "    removed: [string]\n"
           "    made: bool \" False: a change this identity asked for, whose answer did not say\n"
           " whether it was made, was never taken by the relay and is dropped;\n"
           " `added` and `removed` are whom it would have changed. Show it where\n"
           " the change was asked for.\"\n"
           "  WelcomeUnreadable \" Warning: a Welcome into a group could not be opened.\"\n"
           "    room: string\n"
           "  ServerChanged \" A server's structure, roles or members changed.\"\n"
           "    server: string\n"
           "  CommitRefused \" Warning: a commit removed someone it had no standing to remove.\"\n"
           "    room: string\n"
           "  ServerLogTruncated \" Warning: this device's copy of a server's log was incomplete.\"\n"
           "    server: string\n"
           "  ServerJoinAborted \" Warning: a server's log did not replay; the join is over.\"\n"
           "    server: string\n"
           "  TransferProgress \" A file transfer moved.\"\n"
           "    transfer: string\n"
           "    done_bytes: u64\n"
           "    total_bytes: u64\n"
           "  Call\n"
           "    event: &CallEventDto\n"
           "  LinkProgress \" Progress of linking another device.\"\n"
           "    stage: &LinkStageDto\n"
           "  TransportChanged \" How a direct message's or group's traffic travels changed: what\n"
           " `room_transport` reports for `room` now. `route` is its route.\"\n"
           "    room: string\n"
           "    route: &RouteDto\n"
           "    transport: &RoomTransportDto\n"
           "  OwnDevicesChanged \" The account's active devices changed (one signed in, was linked or was\n"
           " revoked elsewhere): `list_devices` answers the new list.\"\n"
           "  AnnouncementChanged \" A sync pass found the relay's announcement changed: probe the relay\n"
           " again to show the current one.\"\n"
           "  AccountNotice \" A sign-in while the session stayed open found what the user must be\n"
           " told (the password changed on another device): show it as the\n"
           " session answer's `notice` is shown. Told once; the session answers\n"
           " carry it from now on.\"\n"
           "    notice: &AccountNoticeDto\n"
           "    lost: [&LostDto] \" As the session answer's `lost`.\"\n"
           "  MessagesMissing \" Warning: `count` messages that `sender` sent to the room never reached\n"
           " this device. Each replaces what was told of that sender in the room;\n"
           " 0: none is missing any more. `sender` all zeros: messages after a\n"
           " change to the room that this device has not read, whose senders no\n"
           " one can tell. Show it in the room.\"\n"
           "    room: string\n"
           "    sender: string\n"
           "    count: u32\n"
           "  ProfileChanged \" A friend's profile changed (a new username, display name or picture):\n"
           " `list_friends` and `profile_of` answer the new one.\"\n"
           "    identity: string\n"
           "  StepGivenUp \" Warning: this device gave up sending `step` for `identity` in the direct\n"
           " room `room`: the relay refused it for good, or kept refusing it for a\n"
           " week. Told once: say what did not happen and what to do.\"\n"
           "    step: &GivenUpStepDto\n"
           "    identity: string \" The friend; empty for a copy whose friend is no longer listed.\"\n"
           "    username: string \" Their username as this device held it.\"\n"
           "    room: string\n"
           "    undone: bool \" A request or an acceptance that never left this device was taken\n"
           " back: the friend list shows it so. Otherwise they may hold it.\"\n"
           "  Resync \" Events were missed (the receiver fell behind, or the engine was\n"
           " replaced): refetch everything instead of waiting for them.\"\n"
           "  LockRequested \" The tray's Lock was chosen: cover the screen with the Unlock gate at\n"
           " once, save what is pending, then call `lock_session`. If that call\n"
           " has not come within 2 s, the app locks by itself and sends `resync`.\"\n"
           "  SessionRefused \" The relay refused this account as suspended or this device as revoked\n"
           " (`kind` is `relay_account_suspended` or `relay_device_revoked`), and\n"
           " the app has locked: leave the signed-in screens and say why.\"\n"
           "    kind: string\n"
           "  RelayState \" What the app last heard of the relay: `reachable` is false when a\n"
           " background pass or a post could not reach it (or it held a post past\n"
           " its first try), true when a background pass went through. Show the\n"
           " relay as offline, or as back, from it.\"\n"
           "    reachable: bool\n"
           "  Unknown \" An engine event this build of the bridge does not know. Ignore it.\"\n"},
      {"ConsentWarningDto",
       "orvane_desktop_lib::dto::event::ConsentWarningDto \" What accepting a Trusted Friend means, shown before "
       "the user accepts.\"\n"
       "  rename camelCase/camelCase fields -/- tag -\n"
       "  peer: string\n"
       "  exposes_ip: bool \" Accepting gives the peer this device's IP address.\"\n"
       "  text_key: string \" Key of the warning text.\"\n"},
      {"TrustEventDto",
       "orvane_desktop_lib::dto::event::TrustEventDto \" Trusted Friend handshake events.\"\n" + tagged +
           "  IncomingRequest \" Someone asked to become a Trusted Friend. Show the warning first.\"\n"
           "    warning: &ConsentWarningDto\n"
           "  Mutual \" Both sides now hold each other's token.\"\n"
           "    peer: string\n"
           "  Revoked \" The peer withdrew trust.\"\n"
           "    peer: string\n"
           "  AddressUpdated \" A mutual friend's endpoint restarted and sent its new address.\"\n"
           "    peer: string\n"
           "  OwnStep \" Another device of this account asked or answered the peer. Read the trust state and the "
           "pending requests again.\"\n"
           "    peer: string\n"},
      {"CallEventDto",
       "orvane_desktop_lib::dto::event::CallEventDto \" Call and voice state in a room.\"\n" + tagged +
           "  Joined\n    room: string\n    who: string\n"
           "  Left\n    room: string\n    who: string\n"
           "  Invited \" Someone started a call in `room`; it can be joined.\"\n    room: string\n    from: string\n"
           "  InviteRefused \" Warning: an invite to a call on another SFU was ignored.\"\n"
           "    room: string\n    from: string\n"
           "  SlotContested \" Warning: `claimant` claimed a slot `holder` already holds.\"\n"
           "    room: string\n    slot: u64\n    holder: string\n    claimant: string\n"
           "  Ended \" This device's own call in `room` is over.\"\n    room: string\n"
           "  Voice\n    room: string\n    who: string\n    muted: bool\n    deafened: bool\n    speaking: bool\n"
           "  Emptied \" Nobody is left in the call in `room`; an invitation to it is void.\"\n    room: string\n"},
      {"LinkStageDto",
       "orvane_desktop_lib::dto::event::LinkStageDto \" Where a device link has got to.\"\n"
       "  rename camelCase/camelCase fields -/- tag -\n"
       "  Waiting\n  Handshaking\n  Transferring\n  Done\n  Failed\n"},
      {"FriendRemoverDto",
       "orvane_desktop_lib::dto::event::FriendRemoverDto \" Who took a friend entry away.\"\n"
       "  rename camelCase/camelCase fields -/- tag -\n"
       "  ThisAccount \" This identity, on this device or another of its own devices.\"\n"
       "  Them \" The other person: they withdrew, declined or ended.\"\n"},
      {"GivenUpStepDto",
       "orvane_desktop_lib::dto::event::GivenUpStepDto \" What this device stopped sending for good.\"\n"
       "  rename camelCase/camelCase fields -/- tag -\n"
       "  Acceptance \" Its acceptance of the friend's request.\"\n"
       "  Request \" Its friend request.\"\n"
       "  Removal \" Its removal of the friend: they may still list this identity as a friend.\"\n"
       "  OwnCopy \" The copy of a message it sent, for this identity's other devices.\"\n"},
      {"RouteDto",
       "orvane_desktop_lib::dto::event::RouteDto \" Whether a room has a live peer-to-peer link. Its messages "
       "travel\n through the relay either way.\"\n"
       "  rename camelCase/camelCase fields -/- tag -\n"
       "  Direct \" A link is open: the peer sees this device's address.\"\n"
       "  Relayed \" No link: nobody in the room sees this device's address.\"\n"},
      {"RoomTransportDto",
       "orvane_desktop_lib::dto::event::RoomTransportDto \" How a room's traffic travels now, as the route strip "
       "shows it: who can\n see this device's address.\"\n" +
           tagged +
           "  Relayed \" End-to-end encrypted through the relay; nobody in the room sees this\n"
           " device's address.\"\n"
           "  Direct \" A live peer-to-peer link is open: the peer sees this device's address.\n"
           " Messages still travel through the relay, end-to-end encrypted.\"\n"
           "  FellBack \" Direct, but through a relay server of the peer-to-peer transport:\n"
           " still end-to-end encrypted, and files are limited to `capBytes` until it\n"
           " is direct again.\"\n"
           "    cap_bytes: u64\n"
           "  Private \" A server's private channel: relayed, and readable only by those its\n"
           " permissions let in.\"\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // An expectation rather than an assertion, so one run shows the differences of all the
    // records.
    EXPECT_EQ(described(c, k.name), k.want);
  }
}

}  // namespace
}  // namespace orv::desktop::dto
