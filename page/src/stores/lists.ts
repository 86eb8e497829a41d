// The lists store: friends and friend requests, the direct-message room of
// each friend, groups, servers with their views, and per room the unread
// count, the read marker and the time of the newest message.
//
// Unread counts join the host's count (`room_summaries`, counted against the
// page's read markers) with the live messages heard since, so badges move at
// once; the host is asked again only when the local arithmetic cannot be
// exact. The store belongs to one identity at a time. Answers that arrive
// after their generation or the identity moved on are dropped, and changes
// made by events and actions go through a replay gate, so that a full
// refresh whose answers predate an event cannot undo it.
import type { Facade } from "../client/commands";
import { makeStore, stampOrder, type EventDispatcher, type PageStore, type StoreRegistry } from "../client/runtime";
import type {
  AppError,
  ChannelKindDto,
  FriendDto,
  GroupAdditionDto,
  GroupDto,
  MessageDto,
  Result,
  RoomSummaryDto,
  ServerInfoDto,
  ServerViewDto,
  StampDto,
} from "../client/types";
import { ReadMarkerCache, type ReadMarker } from "./readMarkers";
import { ReplayGate } from "./replayGate";
import { onIdentityChange, type Session } from "./session";

export const SUMMARIES_DELAY_MS = 250;

export type DmEntry = { room: string; peer: string; username: string };
export type ServerEntry = { info: ServerInfoDto; view: ServerViewDto | null };
// BannedFrom: a server that left this identity's list because it was banned
// there, told once until dismissed.
export type BannedFrom = { server: string; name: string };
// Parted: someone who left this identity's friend list from their side:
// "declined" a request this identity sent, "ended" a friendship. Told once
// until dismissed.
export type Parted = { identity: string; username: string; how: "declined" | "ended" };
// LeftOut: friends the user asked to bring into a group or a server (its
// room is the server's id) who could not be added yet because none of their
// devices can be reached, told until dismissed. A later answer for the same
// room replaces it.
export type LeftOut = { room: string; identities: string[] };
export type Conversation =
  | { kind: "dm"; room: string; peer: string; username: string }
  | { kind: "group"; room: string; group: GroupDto };

type Lists = { dms: DmEntry[]; groups: GroupDto[]; servers: ServerEntry[] };

export type ListsData = Lists & {
  loaded: boolean;
  friends: FriendDto[];
  lastRead: Record<string, string>;
  unread: Record<string, number>;
  activity: Record<string, number>;
  bannedFrom: BannedFrom[];
  parted: Parted[];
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

type ListsCommands = Pick<
  Facade,
  | "appStateGet"
  | "appStatePut"
  | "listFriends"
  | "groups"
  | "servers"
  | "serverState"
  | "dmRoom"
  | "roomSummaries"
  | "sendFriendRequest"
  | "acceptFriendRequest"
  | "removeFriend"
  | "createGroupDm"
  | "addToGroup"
  | "removeFromGroup"
  | "leaveGroup"
  | "createServer"
  | "joinServer"
  | "createChannel"
  | "renameChannel"
  | "deleteChannel"
  | "createRole"
  | "setRolePermissions"
  | "assignRole"
  | "unassignRole"
  | "setOverride"
  | "kick"
  | "ban"
  | "unban"
  | "addToServer"
>;

export type ListsDeps = {
  commands: ListsCommands;
  registry: Pick<StoreRegistry, "register">;
  dispatcher: Pick<EventDispatcher, "on">;
  session: Pick<Session, "activeIdentity" | "busy" | "store">;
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
  const listed: Conversation[] = [...data.dms.map(dmConversation), ...activeGroups.map(groupConversation)];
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

const withEntry = <V>(from: Readonly<Record<string, V>>, key: string, value: V): Record<string, V> => {
  const out = copyRecord(from);
  out[key] = value;
  return out;
};

type Heard = { sent: StampDto; number: number };
type Tracked = { counted: number; to: StampDto | null; heard: Map<string, Heard>; seq: number };

const atOrBefore = (a: StampDto, b: StampDto) => stampOrder(a, b) <= 0;

type Fetched = {
  answer: Result<RoomSummaryDto[]>;
  noted: Map<string, StampDto | null>;
  since: number;
  seq: number;
  markerError: AppError | null;
};

export function createLists({ commands, registry, dispatcher, session }: ListsDeps) {
  const markers = new ReadMarkerCache({ commands, activeIdentity: session.activeIdentity, busy: session.busy });
  const noteError = (error: AppError) => session.store.getState().noteError(error);
  const active = () => session.activeIdentity();

  let refreshGeneration = 0;
  let summariesGeneration = 0;
  let owner: string | null = null;
  const gate = new ReplayGate();

  // The unread tracker.
  let tracker = new Map<string, Tracked>();
  let heardCounter = 0;
  let summarySeq = 0;

  const countOf = (room: string): number => {
    const entry = tracker.get(room);
    return entry === undefined ? 0 : entry.counted + entry.heard.size;
  };

  const initialData = (): ListsData => ({
    loaded: false,
    friends: [],
    dms: [],
    groups: [],
    servers: [],
    lastRead: copyRecord({}),
    unread: copyRecord({}),
    activity: copyRecord({}),
    bannedFrom: [],
    parted: [],
    leftOut: [],
    error: null,
  });

  const get = () => store.getState();
  const set = (change: Partial<ListsStoreState>) => store.setState(change);

  // put lays `change` over the state and recomputes the derived values.
  const put = (change: Partial<ListsData>): void => {
    const current = get();
    const data: ListsData = {
      loaded: current.loaded,
      friends: current.friends,
      dms: current.dms,
      groups: current.groups,
      servers: current.servers,
      lastRead: current.lastRead,
      unread: current.unread,
      activity: current.activity,
      bannedFrom: current.bannedFrom,
      parted: current.parted,
      leftOut: current.leftOut,
      error: current.error,
      ...change,
    };
    set({ ...change, ...derive(data, current.conversations) });
  };

  // gated applies `change` through the replay gate, for `identity` only.
  const gated = (identity: string, change: () => void): void => {
    gate.apply(() => {
      if (active() === identity) {
        change();
      }
    });
  };

  const forget = (room: string, since: number, unread: Record<string, number>): void => {
    const entry = tracker.get(room);
    if (entry === undefined) {
      if (room in unread) {
        delete unread[room];
      }
      return;
    }
    for (const [id, heard] of entry.heard) {
      if (heard.number <= since) {
        entry.heard.delete(id);
      }
    }
    if (entry.heard.size === 0) {
      tracker.delete(room);
      delete unread[room];
    } else {
      entry.counted = 0;
      unread[room] = entry.heard.size;
    }
  };

  const fetchSummaries = async (identity: string, rooms: string[]): Promise<Fetched> => {
    const markerError = await markers.load(identity, rooms);
    const dtos = markers.dtos(rooms);
    const noted = new Map<string, StampDto | null>();
    for (const room of rooms) {
      noted.set(room, markers.marker(room)?.sent ?? null);
    }
    const since = heardCounter;
    summarySeq += 1;
    const seq = summarySeq;
    const answer = await commands.roomSummaries(dtos);
    return { answer, noted, since, seq, markerError };
  };

  const merge = (
    fetched: Fetched & { answer: { status: "ok" } },
    prune: boolean,
  ): { unread: Record<string, number>; activity: Record<string, number> } => {
    const current = get();
    const unread = copyRecord(current.unread);
    const activity = copyRecord(current.activity);
    const byRoom = new Map<string, RoomSummaryDto>();
    for (const summary of fetched.answer.data) {
      byRoom.set(summary.roomId, summary);
    }
    const { since, seq } = fetched;
    for (const [room, notedSent] of fetched.noted) {
      const entry = tracker.get(room);
      if (entry !== undefined && entry.seq > seq) {
        continue;
      }
      const summary = byRoom.get(room);
      if (summary === undefined) {
        forget(room, since, unread);
        continue;
      }
      const marker = markers.marker(room);
      const last = summary.last?.sent ?? null;
      let counted = summary.unread;
      if (marker !== null && (notedSent === null || stampOrder(marker.sent, notedSent) > 0)) {
        // The user read on while the host counted.
        if (last === null || stampOrder(marker.sent, last) >= 0) {
          counted = 0;
        } else {
          schedule();
        }
      }
      const heard = entry?.heard ?? new Map<string, Heard>();
      for (const [id, h] of heard) {
        if (h.number <= since || (last !== null && atOrBefore(h.sent, last)) || (marker !== null && atOrBefore(h.sent, marker.sent))) {
          heard.delete(id);
        }
      }
      if (entry === undefined) {
        tracker.set(room, { counted, to: last, heard, seq });
      } else {
        entry.counted = counted;
        entry.to = last;
        entry.seq = seq;
      }
      unread[room] = counted + heard.size;
      const newest = Math.max(last?.wallMs ?? 0, activity[room] ?? 0);
      if (newest > 0) {
        activity[room] = newest;
      }
    }
    if (prune) {
      for (const room of new Set([...tracker.keys(), ...Object.keys(unread)])) {
        if (!fetched.noted.has(room)) {
          forget(room, since, unread);
        }
      }
    }
    return { unread, activity };
  };

  // The summaries refresh: one timer, one run at a time, and one more run
  // when asked during a run.
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running: Promise<void> | null = null;
  let again = false;

  const summariesOnce = async (): Promise<void> => {
    const identity = active();
    if (identity === null || identity !== owner) {
      return;
    }
    const mine = summariesGeneration;
    const fetched = await fetchSummaries(identity, countedRooms(get()));
    if (mine !== summariesGeneration || active() !== identity) {
      return;
    }
    if (fetched.markerError !== null) {
      noteError(fetched.markerError);
    }
    if (fetched.answer.status === "error") {
      noteError(fetched.answer.error);
      return;
    }
    const merged = merge(fetched as Fetched & { answer: { status: "ok" } }, false);
    put({ ...merged, lastRead: markers.lastRead() });
  };

  const runSummaries = (): Promise<void> => {
    if (running !== null) {
      again = true;
      return running;
    }
    const run = (async () => {
      try {
        do {
          again = false;
          await summariesOnce();
        } while (again);
      } finally {
        running = null;
      }
    })();
    running = run;
    return run;
  };

  function schedule(): void {
    if (timer !== null) {
      return;
    }
    timer = setTimeout(() => {
      timer = null;
      void runSummaries();
    }, SUMMARIES_DELAY_MS);
  }

  const cancel = (): void => {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    again = false;
  };

  // hear counts a live message unless it is the user's own, deleted,
  // already read, covered by the host's count, or heard before.
  const hear = (identity: string, room: string, message: MessageDto): boolean => {
    if (message.author === identity || message.text === null) {
      return false;
    }
    const marker = markers.marker(room);
    if (marker !== null && (message.id === marker.id || atOrBefore(message.sent, marker.sent))) {
      return false;
    }
    const entry = tracker.get(room);
    if (entry !== undefined && ((entry.to !== null && atOrBefore(message.sent, entry.to)) || entry.heard.has(message.id))) {
      return false;
    }
    heardCounter += 1;
    const tracked = entry ?? { counted: 0, to: null, heard: new Map(), seq: 0 };
    tracked.heard.set(message.id, { sent: message.sent, number: heardCounter });
    tracker.set(room, tracked);
    return true;
  };

  // markerMoved drops what the marker now covers and answers whether the
  // local count is still exact.
  const markerMoved = (room: string, marker: ReadMarker): boolean => {
    const entry = tracker.get(room);
    if (entry === undefined) {
      return true;
    }
    for (const [id, h] of entry.heard) {
      if (atOrBefore(h.sent, marker.sent)) {
        entry.heard.delete(id);
      }
    }
    if (entry.to === null || stampOrder(marker.sent, entry.to) >= 0) {
      entry.counted = 0;
      return true;
    }
    return entry.counted === 0;
  };

  // dmEntries derives the direct-message entries of `friends`, asking the
  // host for the rooms not known yet; the first failure is handed back
  // and that friend left out.
  const dmEntries = async (friends: FriendDto[], known: DmEntry[]): Promise<{ dms: DmEntry[]; error: AppError | null }> => {
    const byPeer = new Map(known.map((d) => [d.peer, d.room]));
    const rooms = await Promise.all(
      friends
        .filter((f) => f.state === "friends")
        .map(async (f): Promise<{ friend: FriendDto; room: Result<string> }> => {
          const room = byPeer.get(f.identity);
          return { friend: f, room: room !== undefined ? { status: "ok", data: room } : await commands.dmRoom(f.identity) };
        }),
    );
    let error: AppError | null = null;
    const dms: DmEntry[] = [];
    for (const { friend, room } of rooms) {
      if (room.status === "error") {
        error ??= room.error;
        continue;
      }
      dms.push({ room: room.data, peer: friend.identity, username: friend.username });
    }
    return { dms, error };
  };

  const reloadFriends = async (): Promise<void> => {
    const identity = active();
    if (identity === null) {
      return;
    }
    const answer = await commands.listFriends();
    if (answer.status === "error") {
      noteError(answer.error);
      return;
    }
    const before = new Set(get().dms.map((d) => d.room));
    const { dms, error } = await dmEntries(answer.data, get().dms);
    if (error !== null) {
      noteError(error);
    }
    gated(identity, () => put({ friends: answer.data, dms }));
    if (dms.some((d) => !before.has(d.room)) && active() === identity) {
      await runSummaries();
    }
  };

  const reloadGroups = async (): Promise<void> => {
    const identity = active();
    if (identity === null) {
      return;
    }
    const answer = await commands.groups();
    if (answer.status === "error") {
      noteError(answer.error);
      return;
    }
    const before = new Set(get().groups.map((g) => g.room));
    gated(identity, () => put({ groups: answer.data }));
    if (answer.data.some((g) => g.active && !before.has(g.room)) && active() === identity) {
      await runSummaries();
    }
  };

  const serverEntries = (infos: ServerInfoDto[], views: Map<string, ServerViewDto>, held: ServerEntry[]): ServerEntry[] =>
    infos.map((info) => ({
      info,
      view: views.get(info.server) ?? held.find((s) => s.info.server === info.server)?.view ?? null,
    }));

  // leftActive: the servers `infos` names as left that `held` still had as
  // active. withBans: bannedFrom with those of `left` whose state (in
  // `views`, where it could be read) bans `identity`.
  const leftActive = (infos: ServerInfoDto[], held: ServerEntry[]): ServerInfoDto[] =>
    infos.filter((i) => !i.active && held.some((s) => s.info.server === i.server && s.info.active));
  const withBans = (identity: string, left: ServerInfoDto[], views: Map<string, ServerViewDto>): BannedFrom[] => {
    const known = get().bannedFrom;
    const added = left
      .filter((i) => views.get(i.server)?.banned.includes(identity) === true && !known.some((b) => b.server === i.server))
      .map((i) => ({ server: i.server, name: i.name }));
    return added.length === 0 ? known : [...known, ...added];
  };

  const refreshServer = async (server: string): Promise<Result<ServerInfoDto[]>> => {
    const identity = active();
    const [infos, view] = await Promise.all([commands.servers(), commands.serverState(server)]);
    if (identity === null || active() === null) {
      return infos;
    }
    if (infos.status === "error") {
      noteError(infos.error);
      return infos;
    }
    const counted = new Set(countedRooms(get()));
    const newChannel = view.status === "ok" && view.data.active && view.data.channels.some((c) => !counted.has(c.id));
    const views = new Map<string, ServerViewDto>(view.status === "ok" ? [[server, view.data]] : []);
    gated(identity, () => {
      const left = leftActive(infos.data, get().servers).filter((i) => i.server === server);
      put({ servers: serverEntries(infos.data, views, get().servers), bannedFrom: withBans(identity, left, views) });
    });
    if (newChannel && active() === identity) {
      await runSummaries();
    }
    return infos;
  };

  // adopt empties the lists when `identity` is not the one they belong to;
  // answers still on their way for the previous one are dropped.
  const adopt = (identity: string | null): void => {
    if (identity === owner) {
      return;
    }
    owner = identity;
    refreshGeneration += 1;
    tracker = new Map();
    summariesGeneration += 1;
    cancel();
    markers.adopt(identity);
    gate.drop();
    put(initialData());
  };

  const refresh = async (): Promise<void> => {
    const identity = active();
    adopt(identity);
    refreshGeneration += 1;
    const mine = refreshGeneration;
    if (identity === null) {
      return;
    }
    gate.begin();
    const [friendsAnswer, groupsAnswer, serversAnswer] = await Promise.all([
      commands.listFriends(),
      commands.groups(),
      commands.servers(),
    ]);
    if (mine !== refreshGeneration) {
      return;
    }
    const current = get();
    const friends = friendsAnswer.status === "ok" ? friendsAnswer.data : current.friends;
    const groups = groupsAnswer.status === "ok" ? groupsAnswer.data : current.groups;
    const infos = serversAnswer.status === "ok" ? serversAnswer.data : current.servers.map((s) => s.info);
    // A server that has just left the list is read once more, to tell a
    // ban apart from leaving.
    const left = leftActive(infos, current.servers);
    const activeServers = infos.filter((i) => i.active);
    const [derived, states, leftStates] = await Promise.all([
      dmEntries(friends, current.dms),
      Promise.all(activeServers.map((i) => commands.serverState(i.server))),
      Promise.all(left.map((i) => commands.serverState(i.server))),
    ]);
    if (mine !== refreshGeneration) {
      return;
    }
    const views = new Map<string, ServerViewDto>();
    let stateError: AppError | null = null;
    activeServers.forEach((info, i) => {
      const answer = states[i]!;
      if (answer.status === "ok") {
        views.set(info.server, answer.data);
      } else {
        stateError ??= answer.error;
      }
    });
    left.forEach((info, i) => {
      const answer = leftStates[i]!;
      if (answer.status === "ok") {
        views.set(info.server, answer.data);
      }
    });
    const servers = serverEntries(infos, views, get().servers);
    const bannedFrom = withBans(identity, left, views);
    const lists: Lists = { dms: derived.dms, groups, servers };
    const fetched = await fetchSummaries(identity, countedRooms(lists));
    if (mine !== refreshGeneration) {
      return;
    }
    const merged =
      fetched.answer.status === "ok"
        ? merge(fetched as Fetched & { answer: { status: "ok" } }, true)
        : { unread: get().unread, activity: get().activity };
    const listError = [friendsAnswer, groupsAnswer, serversAnswer].find((a) => a.status === "error");
    const error =
      (listError?.status === "error" ? listError.error : null) ??
      stateError ??
      derived.error ??
      (fetched.answer.status === "error" ? fetched.answer.error : null) ??
      fetched.markerError;
    put({ loaded: true, friends, ...lists, ...merged, lastRead: markers.lastRead(), bannedFrom, error });
    if (error !== null) {
      noteError(error);
    }
    gate.land();
  };

  // act runs one command: a failure is reported, a success runs `then`
  // before the answer is handed back.
  const act = async <T>(call: Promise<Result<T>>, then: (data: T) => unknown): Promise<Result<T>> => {
    const answer = await call;
    if (answer.status === "error") {
      noteError(answer.error);
    } else {
      await then(answer.data);
    }
    return answer;
  };
  const thenServer = (server: string) => () => refreshServer(server);
  // noteLeftOut records who was left out of the group or server, for this
  // identity only: the room's latest answer replaces its earlier one.
  const noteLeftOut = (identity: string | null, added: GroupAdditionDto): void => {
    if (identity !== null && active() === identity) {
      const others = get().leftOut.filter((l) => l.room !== added.room);
      put({ leftOut: added.leftOut.length === 0 ? others : [...others, { room: added.room, identities: added.leftOut }] });
    }
  };
  // thenGroup notes who was left out of the group, then reloads the groups.
  const thenGroup = (identity: string | null) => (added: GroupAdditionDto) => {
    noteLeftOut(identity, added);
    return reloadGroups();
  };

  const markRead = (room: string, marker: ReadMarker): void => {
    const identity = active();
    if (identity === null) {
      return;
    }
    gated(identity, () => {
      if (!markers.move(identity, room, marker)) {
        return;
      }
      if (!markerMoved(room, marker)) {
        schedule();
      }
      put({ lastRead: withEntry(get().lastRead, room, marker.id), unread: withEntry(get().unread, room, countOf(room)) });
    });
  };

  const noteMessage = (room: string, message: MessageDto): void => {
    const identity = active();
    if (identity === null) {
      return;
    }
    gated(identity, () => {
      const was = get().activity[room] ?? 0;
      const newest = Math.max(was, message.sent.wallMs);
      const counted = hear(identity, room, message);
      if (!counted && newest === was) {
        return;
      }
      put({
        activity: newest === was ? get().activity : withEntry(get().activity, room, newest),
        ...(counted ? { unread: withEntry(get().unread, room, countOf(room)) } : {}),
      });
    });
  };

  const initial = initialData();
  const store: PageStore<ListsStoreState> = makeStore<ListsStoreState>(() => ({
    ...initial,
    ...derive(initial, null),
    refresh,
    refreshServer,
    dismissBanned: (server) => put({ bannedFrom: get().bannedFrom.filter((b) => b.server !== server) }),
    dismissParted: (identity) => put({ parted: get().parted.filter((p) => p.identity !== identity) }),
    dismissLeftOut: (room) => put({ leftOut: get().leftOut.filter((l) => l.room !== room) }),
    markRead,
    noteMessage,
    sendFriendRequest: (username) => {
      const identity = active();
      return act(commands.sendFriendRequest(username), (friend) => {
        if (identity === null) {
          return;
        }
        gated(identity, () => {
          const friends = get().friends;
          const at = friends.findIndex((f) => f.identity === friend.identity);
          put({ friends: at < 0 ? [...friends, friend] : friends.map((f, i) => (i === at ? friend : f)) });
        });
      });
    },
    acceptFriendRequest: (identity) => act(commands.acceptFriendRequest(identity), reloadFriends),
    removeFriend: async (identity) => {
      const answer = await commands.removeFriend(identity);
      if (answer.status === "error") {
        noteError(answer.error);
      }
      // What the host now holds is shown whatever the answer.
      await reloadFriends();
      return answer;
    },
    createGroup: (members, name) => act(commands.createGroupDm(members, name), thenGroup(active())),
    addToGroup: (room, members) => act(commands.addToGroup(room, members), thenGroup(active())),
    removeFromGroup: (room, members) => act(commands.removeFromGroup(room, members), reloadGroups),
    leaveGroup: (room) => act(commands.leaveGroup(room), reloadGroups),
    createServer: (name) => act(commands.createServer(name), (server) => refreshServer(server)),
    joinServer: (inviteToken) => act(commands.joinServer(inviteToken), () => undefined),
    createChannel: (server, name, kind, isPrivate, parent) =>
      act(commands.createChannel(server, name, kind, isPrivate, parent), thenServer(server)),
    renameChannel: (server, channel, name) => act(commands.renameChannel(server, channel, name), thenServer(server)),
    deleteChannel: (server, channel) => act(commands.deleteChannel(server, channel), thenServer(server)),
    createRole: (server, name, permissions) => act(commands.createRole(server, name, permissions), thenServer(server)),
    setRolePermissions: (server, role, permissions) =>
      act(commands.setRolePermissions(server, role, permissions), thenServer(server)),
    assignRole: (server, member, role) => act(commands.assignRole(server, member, role), thenServer(server)),
    unassignRole: (server, member, role) => act(commands.unassignRole(server, member, role), thenServer(server)),
    setOverride: (server, channel, role, allow, deny) =>
      act(commands.setOverride(server, channel, role, allow, deny), thenServer(server)),
    kick: (server, member) => act(commands.kick(server, member), thenServer(server)),
    ban: (server, member) => act(commands.ban(server, member), thenServer(server)),
    unban: (server, member) => act(commands.unban(server, member), thenServer(server)),
    addToServer: (server, members) => {
      const identity = active();
      return act(commands.addToServer(server, members), (added) => {
        noteLeftOut(identity, added);
        return refreshServer(server);
      });
    },
  }));


  // The host's events, in the order the page registers them.
  dispatcher.on("message", (e) => noteMessage(e.room, e.message));
  dispatcher.on("friendRequest", (e) => {
    const identity = active();
    if (identity === null) {
      return;
    }
    gated(identity, () => {
      const friends = get().friends;
      if (friends.some((f) => f.identity === e.from && f.state === "friends")) {
        return;
      }
      const entry: FriendDto = { identity: e.from, username: e.username, state: "incomingPending" };
      const at = friends.findIndex((f) => f.identity === e.from);
      put({ friends: at < 0 ? [...friends, entry] : friends.map((f, i) => (i === at ? entry : f)) });
    });
  });
  dispatcher.on("friendAccepted", () => reloadFriends());
  dispatcher.on("friendRemoved", (e) => {
    const identity = active();
    if (identity === null) {
      return;
    }
    gated(identity, () => {
      const { friends, dms, parted } = get();
      if (friends.some((f) => f.identity === e.identity) || dms.some((d) => d.peer === e.identity)) {
        // Only the other person's act is told: a request this identity sent
        // that they take away was declined, a friendship they take away was
        // ended. A request to this identity that goes away was withdrawn,
        // and what this identity did itself, here or on another of its
        // devices, needs no word.
        const held = friends.find((f) => f.identity === e.identity);
        const how: Parted["how"] | null =
          e.by !== "them" ? null : held?.state === "outgoingPending" ? "declined" : held?.state === "friends" ? "ended" : null;
        const told = how === null ? parted : [...parted.filter((p) => p.identity !== e.identity), { identity: e.identity, username: held!.username, how }];
        put({ friends: friends.filter((f) => f.identity !== e.identity), dms: dms.filter((d) => d.peer !== e.identity), parted: told });
      }
    });
  });
  dispatcher.on("roomChanged", (e) => (get().groups.some((g) => g.room === e.room) ? reloadGroups() : undefined));
  dispatcher.on("groupMembersChanged", () => reloadGroups());
  dispatcher.on("serverChanged", (e) => refreshServer(e.server));
  dispatcher.on("serverJoinAborted", (e) => refreshServer(e.server));

  onIdentityChange(session, adopt);

  registry.register({
    name: "rooms",
    refetch: () => store.getState().refresh(),
    flush: () => markers.flush(),
    reset: () => {
      refreshGeneration += 1;
      summariesGeneration += 1;
      owner = null;
      tracker = new Map();
      cancel();
      markers.reset();
      gate.drop();
      store.setState(store.getInitialState(), true);
    },
  });

  return {
    store,
    markers,
    // refreshSummaries runs the summaries refresh now and waits for it.
    refreshSummaries: runSummaries,
    // The conversation list as the app shell's first-conversation step
    // reads it.
    conversations: {
      loaded: () => store.getState().loaded,
      list: () => store.getState().conversations.map((c) => ({ roomId: c.room })),
      subscribe: (listener: () => void) => store.subscribe(listener),
    },
    // The unread total as the tray mirror reads it.
    unread: {
      total: () => store.getState().totalUnread,
      subscribe: (listener: () => void) => store.subscribe(listener),
    },
  };
}

export type ListsStore = ReturnType<typeof createLists>;
