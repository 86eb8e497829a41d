// The room notes store: what the host told about a room that no load of the
// room answers again, kept for this identity while the page is open. Each
// group room keeps its latest membership changes as the host named them
// (made, or found never made), the additions and removals the user asked
// for whose outcome is not known yet, how many of each sender's messages
// never reached this device, and, in a direct room, how many messages
// this device sent whose copies its other devices will never get. Every
// list is bounded; the oldest go first. It empties itself when the active
// identity changes. Called on the page's thread only.
import { makeStore, type EventDispatcher, type PageStore } from "../client/runtime";
import { onIdentityChange, type Session } from "./session";

// MemberChange: who a commit brought into the room and who it took out;
// not made, whom a change this identity asked for would have brought in
// and taken out, had the relay taken it.
export type MemberChange = { added: string[]; removed: string[]; made: boolean };
// HeardChange: a change and the `told` count it was heard at.
export type HeardChange = MemberChange & { heard: number };
// UnclearChange: an addition or removal the user asked for whose answer
// left open whether it was made.
export type UnclearChange = { kind: "add" | "remove"; identities: string[] };
// MissingNote: `count` messages of `sender` that never reached this device,
// told at `atMs`; `sender` NO_SENDER: messages after a change to the room
// this device has not read, whose senders no one can tell.
export type MissingNote = { id: string; sender: string; count: number; atMs: number };
export const NO_SENDER = "0".repeat(64);
// CopiesNote: `count` messages this device sent in the room whose copies
// for its other devices were given up, the first told at `atMs`, for the
// friend `peer` ("" when no longer listed).
export type CopiesNote = { id: string; peer: string; count: number; atMs: number };

export type RoomNotesState = {
  changes: Record<string, HeardChange[]>;
  unclear: Record<string, UnclearChange[]>;
  missing: Record<string, MissingNote[]>;
  copies: Record<string, CopiesNote>;
  // told counts the membership changes heard, made or not.
  told: number;
  // noteUnclear records that asking for `change` in `room` ended unclear,
  // unless a change heard after the `told` count `since` (taken when it was
  // asked for) already said what it became: the host's events and a
  // command's answer come in either order.
  noteUnclear(room: string, change: UnclearChange, since?: number): void;
  // askChange is called as `change` is asked for in `room`; the function
  // it returns is called with whether the answer left open whether it was
  // made.
  askChange(room: string, change: UnclearChange): (unclear: boolean) => void;
};

export type RoomNotes = PageStore<RoomNotesState>;

// Per room, at most this many of each kind are kept.
export const MAX_CHANGES_PER_ROOM = 5;
export const MAX_MISSING_PER_ROOM = 20;

function capped<T>(list: readonly T[], item: T, cap: number): T[] {
  const next = [...list, item];
  return next.length > cap ? next.slice(next.length - cap) : next;
}

// settles answers whether `change`, made or not, names everyone an unclear
// ask was about, on the side it asked for.
function settles(ask: UnclearChange, change: MemberChange): boolean {
  const side = ask.kind === "add" ? change.added : change.removed;
  return ask.identities.every((id) => side.includes(id));
}

export type RoomNotesDeps = {
  dispatcher: Pick<EventDispatcher, "on">;
  session: Pick<Session, "activeIdentity" | "store">;
  now?: () => number;
};

export function createRoomNotes({ dispatcher, session, now = Date.now }: RoomNotesDeps): RoomNotes {
  let counter = 0;
  const store = makeStore<RoomNotesState>((set, get) => ({
    changes: {},
    unclear: {},
    missing: {},
    copies: {},
    told: 0,
    noteUnclear: (room, change, since) => {
      const { unclear, changes } = get();
      if (since !== undefined && (changes[room] ?? []).some((c) => c.heard > since && settles(change, c))) {
        return;
      }
      set({ unclear: { ...unclear, [room]: capped(unclear[room] ?? [], change, MAX_CHANGES_PER_ROOM) } });
    },
    askChange: (room, change) => {
      const since = get().told;
      return (unclear) => {
        if (unclear) {
          get().noteUnclear(room, change, since);
        }
      };
    },
  }));

  dispatcher.on("groupMembersChanged", ({ room, added, removed, made }) => {
    const { changes, unclear, told } = store.getState();
    const change: HeardChange = { added, removed, made, heard: told + 1 };
    const open = (unclear[room] ?? []).filter((ask) => !settles(ask, change));
    store.setState({
      told: told + 1,
      changes: { ...changes, [room]: capped(changes[room] ?? [], change, MAX_CHANGES_PER_ROOM) },
      unclear: { ...unclear, [room]: open },
    });
  });
  // Each count is all that is told missing of the sender in the room as it
  // now stands, so it replaces the sender's note; 0 takes it away.
  dispatcher.on("messagesMissing", ({ room, sender, count }) => {
    const missing = store.getState().missing;
    const others = (missing[room] ?? []).filter((n) => n.sender !== sender);
    if (count === 0) {
      store.setState({ missing: { ...missing, [room]: others } });
      return;
    }
    counter += 1;
    const note: MissingNote = { id: `missing:${counter}`, sender, count, atMs: now() };
    store.setState({ missing: { ...missing, [room]: capped(others, note, MAX_MISSING_PER_ROOM) } });
  });
  dispatcher.on("stepGivenUp", ({ step, room, identity }) => {
    if (step !== "ownCopy") {
      return;
    }
    const copies = store.getState().copies;
    const held = copies[room];
    const note: CopiesNote = held === undefined ? { id: `copies:${room}`, peer: identity, count: 1, atMs: now() } : { ...held, count: held.count + 1 };
    store.setState({ copies: { ...copies, [room]: note } });
  });
  onIdentityChange(session, () => store.setState({ changes: {}, unclear: {}, missing: {}, copies: {} }));
  return store;
}
