// The lists of one conversation that the room view computes from its state:
// the pins, the member groups of the members tab and the people whose names
// it needs. Pure, so each rule is tested without drawing.
import type { MessageDto } from "../../client/types";
import { isMemberRole, isOwnerRole } from "../../ui/helpers";
import type { Place } from "../conversation/state";
import { messageText } from "./text";

export type PinEntry = { id: string; author: { name: string; own: boolean }; sentAtMs: number; text: string };

// pinEntries lists the pinned messages among the shown ones, oldest first;
// a pinned message outside the loaded window is not among them.
export function pinEntries(shown: readonly MessageDto[], me: string | null, nameOf: (id: string) => string): PinEntry[] {
  return shown
    .filter((m) => m.pinned && !(m.text === null && m.content === null))
    .map((m) => ({
      id: m.id,
      author: { name: nameOf(m.author), own: me !== null && m.author === me },
      sentAtMs: m.sent.wallMs,
      text: messageText(m),
    }));
}

export type GroupMember = { id: string; name: string };
export type MemberGroup = { role: string; count: number; members: GroupMember[] };

const group = (role: string, ids: readonly string[], nameOf: (id: string) => string): MemberGroup => ({
  role,
  count: ids.length,
  members: ids.map((id) => ({ id, name: nameOf(id) })),
});

// memberGroups answers the groups of the members tab. In a channel each
// member is listed once: under "Owner" for the server's owner, else under
// the first role in the server's order that counts (every role but the
// built-in owner and member roles), else under "Members".
export function memberGroups(place: Place, me: string | null, nameOf: (id: string) => string): MemberGroup[] {
  switch (place.kind) {
    case "dm":
      return [group("Members", me === null ? [place.peer] : [me, place.peer], nameOf)];
    case "group":
      return [group("Members", place.group.members, nameOf)];
    case "channel": {
      const { server } = place;
      const counting = server.roles.filter((r) => !(r.builtIn && (isOwnerRole(r.id) || isMemberRole(r.id) || r.name === "Owner" || r.name === "Member")));
      const owner: string[] = [];
      const byRole = new Map<string, string[]>(counting.map((r) => [r.id, []]));
      const rest: string[] = [];
      for (const member of server.members) {
        if (member.identity === server.owner) {
          owner.push(member.identity);
          continue;
        }
        const role = counting.find((r) => member.roles.includes(r.id));
        if (role === undefined) {
          rest.push(member.identity);
        } else {
          byRole.get(role.id)!.push(member.identity);
        }
      }
      const groups: MemberGroup[] = [];
      if (owner.length > 0) {
        groups.push(group("Owner", owner, nameOf));
      }
      for (const role of counting) {
        const ids = byRole.get(role.id)!;
        if (ids.length > 0) {
          groups.push(group(role.name, ids, nameOf));
        }
      }
      if (rest.length > 0) {
        groups.push(group("Members", rest, nameOf));
      }
      return groups;
    }
    default:
      return [];
  }
}

// conversationPeople lists everyone whose name the conversation shows, once
// each: the authors of its loaded messages, the peer of a direct message,
// a group's members and, only while the members tab is open, every member
// of a channel's server.
export function conversationPeople(place: Place, messages: readonly MessageDto[], membersOpen: boolean): string[] {
  const ids = new Set<string>(messages.map((m) => m.author));
  if (place.kind === "dm") {
    ids.add(place.peer);
  } else if (place.kind === "group") {
    place.group.members.forEach((id) => ids.add(id));
  } else if (place.kind === "channel" && membersOpen) {
    place.server.members.forEach((m) => ids.add(m.identity));
  }
  return [...ids];
}
