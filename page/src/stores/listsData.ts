// The lists store's data, the pure rules over it, and what its slices
// share: the friends (stores/friends.ts), the groups (stores/groups.ts), the
// servers (stores/servers.ts) and the unread counts (stores/unread.ts) each
// act on the one lists store (stores/lists.ts) through a ListsCore.
import type {
  AppError,
  ChannelKindDto,
  FriendDto,
  GroupAdditionDto,
  GroupDto,
  MessageDto,
  Result,
  ServerInfoDto,
  ServerViewDto,
} from "../client/types";
import type { ReadMarker } from "./readMarkers";

export type DmEntry = { room: string; peer: string; username: string };
export type ServerEntry = { info: ServerInfoDto; view: ServerViewDto | null };
// BannedFrom: a server that left this identity's list because it was banned
// there, told once until dismissed.
export type BannedFrom = { server: string; name: string };
// Parted: someone who left this identity's friend list from their side:
// "declined" a request this identity sent, "ended" a friendship. Told once
// until dismissed.
export type Parted = { identity: string; username: string; how: "declined" | "ended" };
// GivenUp: a friend step this device stopped sending for good (the relay
// refused it): its acceptance of their request, its request, or its removal
// of them; undone when it never left this device and was taken back. Told
// until dismissed; a later word about the same person replaces it.
export type GivenUp = { identity: string; username: string; step: "acceptance" | "request" | "removal"; undone: boolean };
// LeftOut: friends the user asked to bring into a group or a server (its
// room is the server's id) who could not be added yet because none of their
// devices can be reached, told until dismissed. A later answer for the same
// room replaces it.
export type LeftOut = { room: string; identities: string[] };
export type Conversation =
  | { kind: "dm"; room: string; peer: string; username: string }
  | { kind: "group"; room: string; group: GroupDto };

export type Lists = { dms: DmEntry[]; groups: GroupDto[]; servers: ServerEntry[] };

export type ListsData = Lists & {
  loaded: boolean;
  friends: FriendDto[];
  lastRead: Record<string, string>;
  unread: Record<string, number>;
  activity: Record<string, number>;
  bannedFrom: BannedFrom[];
  parted: Parted[];
  givenUp: GivenUp[];
  leftOut: LeftOut[];
  error: AppError | null;
};

// Derived values, kept in the state so that a selector answers the same
// object for the same state.
export type ListsDerived = {
  homeUnread: number;
  totalUnread: number;
  conversations: Conversation[];
};

export type ListsActions = {
  refresh(): Promise<void>;
  refreshServer(server: string): Promise<Result<ServerInfoDto[]>>;
  dismissBanned(server: string): void;
  dismissParted(identity: string): void;
  dismissGivenUp(identity: string): void;
  dismissLeftOut(room: string): void;
  markRead(room: string, marker: ReadMarker): void;
  noteMessage(room: string, message: MessageDto): void;
  sendFriendRequest(username: string): Promise<Result<FriendDto>>;
  acceptFriendRequest(identity: string): Promise<Result<FriendDto>>;
  removeFriend(identity: string): Promise<Result<null>>;
  createGroup(members: string[], name: string): Promise<Result<GroupAdditionDto>>;
  addToGroup(room: string, members: string[]): Promise<Result<GroupAdditionDto>>;
  removeFromGroup(room: string, members: string[]): Promise<Result<null>>;
  leaveGroup(room: string): Promise<Result<null>>;
  createServer(name: string): Promise<Result<string>>;
  joinServer(inviteToken: string): Promise<Result<string>>;
  createChannel(server: string, name: string, kind: ChannelKindDto, isPrivate: boolean, parent: string | null): Promise<Result<string>>;
  renameChannel(server: string, channel: string, name: string): Promise<Result<null>>;
  deleteChannel(server: string, channel: string): Promise<Result<null>>;
  createRole(server: string, name: string, permissions: number): Promise<Result<string>>;
  setRolePermissions(server: string, role: string, permissions: number): Promise<Result<null>>;
  assignRole(server: string, member: string, role: string): Promise<Result<null>>;
  unassignRole(server: string, member: string, role: string): Promise<Result<null>>;
  setOverride(server: string, channel: string, role: string, allow: number, deny: number): Promise<Result<null>>;
  kick(server: string, member: string): Promise<Result<null>>;
  ban(server: string, member: string): Promise<Result<null>>;
  unban(server: string, member: string): Promise<Result<null>>;
  addToServer(server: string, members: string[]): Promise<Result<GroupAdditionDto>>;
};

export type ListsStoreState = ListsData & ListsDerived & ListsActions;

// ListsCore is what the lists store hands each of its slices: the state
// read and written as one, the active identity, and the rules every slice
// writes through. It is called on the page's thread only.
export type ListsCore = {
  // get answers the store's current data and derived values.
  get(): ListsData & ListsDerived;
  // put lays `change` over the state and recomputes the derived values.
  put(change: Partial<ListsData>): void;
  // gated applies `change` through the store's replay gate, for `identity`
  // only: a full refresh whose answers predate it cannot undo it.
  gated(identity: string, change: () => void): void;
  // active answers the session's active identity, null unless unlocked.
  active(): string | null;
  // noteError reports a failure to the session's error line.
  noteError(error: AppError): void;
  // act runs one command: a failure is reported, a success runs `then`
  // before the answer is handed back.
  act<T>(call: Promise<Result<T>>, then: (data: T) => unknown): Promise<Result<T>>;
};

// countedRooms are the rooms whose unread messages are counted: every
// direct-message room, every active group's room, and every channel of
// every active server's view, in that order, each once.
export function countedRooms(lists: Lists): string[] {
  const rooms = new Set<string>();
  for (const dm of lists.dms) {
    rooms.add(dm.room);
  }
  for (const group of lists.groups) {
    if (group.active) {
      rooms.add(group.room);
    }
  }
  for (const server of lists.servers) {
    if (server.info.active && server.view !== null) {
      for (const channel of server.view.channels) {
        rooms.add(channel.id);
      }
    }
  }
  return [...rooms];
}

// One conversation object per list entry, so that an unchanged entry gives
// the very same conversation and the lists compare by reference.
const dmConversations = new WeakMap<DmEntry, Conversation>();
const groupConversations = new WeakMap<GroupDto, Conversation>();

function dmConversation(d: DmEntry): Conversation {
  let c = dmConversations.get(d);
  if (c === undefined) {
    c = { kind: "dm", room: d.room, peer: d.peer, username: d.username };
    dmConversations.set(d, c);
  }
  return c;
}

function groupConversation(g: GroupDto): Conversation {
  let c = groupConversations.get(g);
  if (c === undefined) {
    c = { kind: "group", room: g.room, group: g };
    groupConversations.set(g, c);
  }
  return c;
}

const sameConversation = (a: Conversation, b: Conversation): boolean =>
  a === b ||
  (a.kind === "dm" && b.kind === "dm"
    ? a.room === b.room && a.peer === b.peer && a.username === b.username
    : a.kind === "group" && b.kind === "group" && a.room === b.room && a.group === b.group);

// derive computes the derived values of `data`, answering the conversation
// list of `previous` again when nothing in it changed.
export function derive(data: ListsData, previous: Conversation[] | null): ListsDerived {
  const sum = (rooms: Iterable<string>) => {
    let total = 0;
    for (const room of rooms) {
      total += data.unread[room] ?? 0;
    }
    return total;
  };
  const home = new Set<string>(data.dms.map((d) => d.room));
  const activeGroups = data.groups.filter((g) => g.active);
  for (const group of activeGroups) {
    home.add(group.room);
  }
  // A group whose copy here is damaged stays listed, so that opening it
  // says what happened and what to do; it counts nothing.
  const listedGroups = data.groups.filter((g) => g.active || g.unreadable);
  const listed: Conversation[] = [...data.dms.map(dmConversation), ...listedGroups.map(groupConversation)];
  // Array.prototype.sort is stable: equal activity keeps the listed order.
  const activityOf = (c: Conversation) => data.activity[c.room] ?? 0;
  listed.sort((a, b) => activityOf(b) - activityOf(a));
  const same =
    previous !== null && previous.length === listed.length && previous.every((c, i) => sameConversation(c, listed[i]!));
  return {
    homeUnread: sum(home),
    totalUnread: sum(countedRooms(data)),
    conversations: same ? previous : listed,
  };
}

// copyRecord copies a room map. Room maps have no prototype: with a
// thousand hex keys, such an object copies several times faster than a
// plain one.
export function copyRecord<V>(from: Readonly<Record<string, V>>): Record<string, V> {
  const out = Object.create(null) as Record<string, V>;
  for (const key in from) {
    out[key] = from[key]!;
  }
  return out;
}

export const withEntry = <V>(from: Readonly<Record<string, V>>, key: string, value: V): Record<string, V> => {
  const out = copyRecord(from);
  out[key] = value;
  return out;
};

