// The lists store: friends and friend requests, the direct-message room of
// each friend, groups, servers with their views, and per room the unread
// count, the read marker and the time of the newest message.
//
// It is one zustand store cut into slices, each in its own file over the
// same injected commands and a shared ListsCore: the friends
// (stores/friends.ts), the groups (stores/groups.ts), the servers and their
// administration (stores/servers.ts) and the unread counts
// (stores/unread.ts). This file joins them and holds what spans them: the
// full refresh and the identity the lists belong to.
//
// The store belongs to one identity at a time. Answers that arrive after
// their generation or the identity moved on are dropped, and changes made by
// events and actions go through a replay gate, so that a full refresh whose
// answers predate an event cannot undo it.
import { makeStore, type EventDispatcher, type PageStore, type StoreRegistry } from "../client/runtime";
import type { AppError, ServerViewDto } from "../client/types";
import { createFriends, type FriendsDeps } from "./friends";
import { createGroups, type GroupsDeps } from "./groups";
import type { UnclearChange } from "./roomNotes";
import { countedRooms, copyRecord, derive, type Lists, type ListsCore, type ListsData, type ListsStoreState } from "./listsData";
import { ReadMarkerCache, type ReadMarkerHost } from "./readMarkers";
import { ReplayGate } from "./replayGate";
import { createServers, type ServersDeps } from "./servers";
import { onIdentityChange, type Session } from "./session";
import { createUnread, type Fetched, type UnreadDeps } from "./unread";

export {
  copyRecord,
  countedRooms,
  derive,
  type BannedFrom,
  type Conversation,
  type DmEntry,
  type GivenUp,
  type LeftOut,
  type ListsActions,
  type ListsData,
  type ListsDerived,
  type ListsStoreState,
  type Parted,
  type ServerEntry,
} from "./listsData";
export { SUMMARIES_DELAY_MS } from "./unread";

// ListsCommands: what the read markers and each slice call on the host.
type ListsCommands = ReadMarkerHost["commands"] &
  UnreadDeps["commands"] &
  FriendsDeps["commands"] &
  GroupsDeps["commands"] &
  ServersDeps["commands"];

export type ListsDeps = {
  commands: ListsCommands;
  registry: Pick<StoreRegistry, "register">;
  dispatcher: Pick<EventDispatcher, "on">;
  session: Pick<Session, "activeIdentity" | "busy" | "store">;
  // askChange hears of an addition or removal as it is asked for; the
  // function it returns hears whether the answer left open whether it was
  // made.
  askChange?: (room: string, change: UnclearChange) => (unclear: boolean) => void;
};

export function createLists({ commands, registry, dispatcher, session, askChange }: ListsDeps) {
  const markers = new ReadMarkerCache({ commands, activeIdentity: session.activeIdentity, busy: session.busy });
  const noteError = (error: AppError) => session.store.getState().noteError(error);
  const active = () => session.activeIdentity();

  let refreshGeneration = 0;
  let owner: string | null = null;
  const gate = new ReplayGate();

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
    givenUp: [],
    leftOut: [],
    error: null,
  });

  const get = () => store.getState();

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
      givenUp: current.givenUp,
      leftOut: current.leftOut,
      error: current.error,
      ...change,
    };
    store.setState({ ...change, ...derive(data, current.conversations) });
  };

  const core: ListsCore = {
    get,
    put,
    gated: (identity, change) => {
      gate.apply(() => {
        if (active() === identity) {
          change();
        }
      });
    },
    active,
    noteError,
    act: async (call, then) => {
      const answer = await call;
      if (answer.status === "error") {
        noteError(answer.error);
      } else {
        await then(answer.data);
      }
      return answer;
    },
  };

  const unread = createUnread({ core, commands, markers, owner: () => owner });
  const { runSummaries } = unread;
  const friends = createFriends({ core, commands, runSummaries });
  const groups = createGroups({ core, commands, runSummaries, ...(askChange ? { askChange } : {}) });
  const servers = createServers({ core, commands, runSummaries, noteLeftOut: groups.noteLeftOut });

  // adopt empties the lists when `identity` is not the one they belong to;
  // answers still on their way for the previous one are dropped.
  const adopt = (identity: string | null): void => {
    if (identity === owner) {
      return;
    }
    owner = identity;
    refreshGeneration += 1;
    unread.restart();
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
    const friendList = friendsAnswer.status === "ok" ? friendsAnswer.data : current.friends;
    const groupList = groupsAnswer.status === "ok" ? groupsAnswer.data : current.groups;
    const infos = serversAnswer.status === "ok" ? serversAnswer.data : current.servers.map((s) => s.info);
    // A server that has just left the list is read once more, to tell a
    // ban apart from leaving.
    const left = servers.leftActive(infos, current.servers);
    const activeServers = infos.filter((i) => i.active);
    const [derived, states, leftStates] = await Promise.all([
      friends.dmEntries(friendList, current.dms),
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
    const serverList = servers.serverEntries(infos, views, get().servers);
    const bannedFrom = servers.withBans(identity, left, views);
    const lists: Lists = { dms: derived.dms, groups: groupList, servers: serverList };
    const fetched = await unread.fetchSummaries(identity, countedRooms(lists));
    if (mine !== refreshGeneration) {
      return;
    }
    const merged =
      fetched.answer.status === "ok"
        ? unread.merge(fetched as Fetched & { answer: { status: "ok" } }, true)
        : { unread: get().unread, activity: get().activity };
    const listError = [friendsAnswer, groupsAnswer, serversAnswer].find((a) => a.status === "error");
    const error =
      (listError?.status === "error" ? listError.error : null) ??
      stateError ??
      derived.error ??
      (fetched.answer.status === "error" ? fetched.answer.error : null) ??
      fetched.markerError;
    put({ loaded: true, friends: friendList, ...lists, ...merged, lastRead: markers.lastRead(), bannedFrom, error });
    if (error !== null) {
      noteError(error);
    }
    gate.land();
  };

  const initial = initialData();
  const store: PageStore<ListsStoreState> = makeStore<ListsStoreState>(() => ({
    ...initial,
    ...derive(initial, null),
    refresh,
    ...unread.actions,
    ...friends.actions,
    ...groups.actions,
    ...servers.actions,
  }));

  // The host's events, in the order the page registers them.
  unread.listen(dispatcher);
  friends.listen(dispatcher);
  groups.listen(dispatcher);
  servers.listen(dispatcher);

  onIdentityChange(session, adopt);

  registry.register({
    name: "rooms",
    refetch: () => store.getState().refresh(),
    flush: () => markers.flush(),
    reset: () => {
      refreshGeneration += 1;
      owner = null;
      unread.restart();
      markers.reset();
      gate.drop();
      store.setState(store.getInitialState(), true);
    },
  });

  return {
    store,
    markers,
    // refreshSummaries runs the summaries refresh now and waits for it.
    refreshSummaries: unread.runSummaries,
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
