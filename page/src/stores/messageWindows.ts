// The open rooms' windows of the messages store: every loaded message of a
// room in stamp order, and the loads that fill them. Per room at most one
// `room_messages` runs; a request during it makes it run once more. Live
// messages that arrive during a load are buffered and merged into the new
// window, so a reload never loses one. Answers of an older load, or for a
// room closed meanwhile, are dropped. Called on the page's thread only.
import type { Facade } from "../client/commands";
import { stampOrder } from "../client/runtime";
import type { AppError, MessageDto } from "../client/types";
import { MESSAGE_STEP } from "./limits";
import type { RoomView } from "./messages";

// Window is every loaded message of a room in stamp order, their ids, the
// index of the first one shown, and the entries the last load left out.
export type Window = { all: MessageDto[]; ids: Set<string>; first: number; unreadable: number };

// insertInOrder inserts `message` after the last message at or before its
// stamp, walking back from the newest, and answers whether it was new. A
// message that lands in or just before the hidden part stays hidden, so the
// shown messages never shift.
export function insertInOrder(window: Window, message: MessageDto): boolean {
  if (window.ids.has(message.id)) {
    return false;
  }
  let at = window.all.length;
  while (at > 0 && stampOrder(window.all[at - 1]!.sent, message.sent) > 0) {
    at -= 1;
  }
  window.all.splice(at, 0, message);
  window.ids.add(message.id);
  if (window.first > 0 && at <= window.first) {
    window.first += 1;
  }
  return true;
}

// Loads is a room's load state. While a load is in flight, `buffer` holds
// the messages that arrived or were sent meanwhile and `patches` the
// changes made to shown messages meanwhile; both are laid over the answer
// when it lands, so that an answer read before them never takes them back.
export type Patch = { id: string; change: (message: MessageDto) => MessageDto };
export type Loads = { generation: number; load: Promise<void> | null; again: boolean; buffer: MessageDto[] | null; patches: Patch[] };

// Unanswered is a message the user sent that the host has not answered yet.
// It is shown under a local id from the moment it is sent, so the timeline
// holds it in the order the user sent, and every load of the room lays it
// over the host's answer until the send is answered.
// `twin` is the host row that stands for it once a load found one.
export type Unanswered = { message: MessageDto; twin: string | null };

// sameSend answers whether the host's `row` may be the kept copy of the
// unanswered `sent`: a load can read the kept row before the send's own
// answer names its id.
const sameSend = (row: MessageDto, sent: MessageDto): boolean =>
  row.author === sent.author && row.replyTo === sent.replyTo && (row.content?.text ?? row.text) === (sent.content?.text ?? sent.text);

export type RoomWindowsDeps = {
  commands: Pick<Facade, "roomMessages">;
  // view answers what the room shows now, undefined for a room not open.
  view(room: string): RoomView | undefined;
  setView(room: string, view: RoomView): void;
  noteError(error: AppError): void;
};

// createRoomWindows makes the windows with their loads, and the sends still
// unanswered that every load lays over the host's answer.
export function createRoomWindows({ commands, view, setView, noteError }: RoomWindowsDeps) {
  const windows = new Map<string, Window>();
  const loads = new Map<string, Loads>();
  const unanswered = new Map<string, Unanswered[]>();

  const publish = (room: string): void => {
    const window = windows.get(room);
    if (window === undefined || view(room) === undefined) {
      return;
    }
    setView(room, {
      messages: window.all.slice(window.first),
      hasEarlier: window.first > 0,
      loading: false,
      error: null,
      unreadable: window.unreadable,
    });
  };

  const single = async (room: string, meta: Loads): Promise<void> => {
    meta.generation += 1;
    const mine = meta.generation;
    meta.buffer ??= [];
    const answer = await commands.roomMessages(room);
    if (loads.get(room) !== meta || meta.generation !== mine) {
      return;
    }
    const buffered = meta.buffer ?? [];
    const patches = meta.patches;
    meta.buffer = null;
    meta.patches = [];
    if (answer.status === "error") {
      noteError(answer.error);
      const shown = view(room);
      if (shown !== undefined) {
        setView(room, { ...shown, loading: false, error: answer.error });
      }
      return;
    }
    const old = windows.get(room);
    const firstId = old?.all[old.first]?.id;
    const all = [...answer.data.messages];
    let first = Math.max(0, all.length - MESSAGE_STEP);
    if (firstId !== undefined) {
      const at = all.findIndex((m) => m.id === firstId);
      if (at >= 0) {
        first = Math.min(first, at);
      }
    }
    const window: Window = { all, ids: new Set(all.map((m) => m.id)), first, unreadable: answer.data.unreadable };
    for (const message of buffered) {
      insertInOrder(window, message);
    }
    for (const { id, change } of patches) {
      const at = window.all.findIndex((m) => m.id === id);
      if (at >= 0) {
        window.all[at] = change(window.all[at]!);
      }
    }
    // A send still unanswered stays in view, unless the host already holds
    // a row that is its kept copy: then that row stands for it, once.
    const pending = unanswered.get(room) ?? [];
    const claimed = new Set(pending.flatMap((e) => (e.twin !== null && window.ids.has(e.twin) ? [e.twin] : [])));
    for (const entry of pending) {
      if (entry.twin === null || !claimed.has(entry.twin)) {
        const twin = answer.data.messages.find((m) => !claimed.has(m.id) && old?.ids.has(m.id) !== true && sameSend(m, entry.message));
        entry.twin = twin?.id ?? null;
      }
      if (entry.twin !== null) {
        claimed.add(entry.twin);
      } else {
        insertInOrder(window, entry.message);
      }
    }
    windows.set(room, window);
    publish(room);
  };

  const loadRoom = (room: string): Promise<void> => {
    let meta = loads.get(room);
    if (meta === undefined) {
      meta = { generation: 0, load: null, again: false, buffer: null, patches: [] };
      loads.set(room, meta);
    }
    if (meta.load !== null) {
      meta.again = true;
      return meta.load;
    }
    const current = meta;
    const run = (async () => {
      try {
        do {
          current.again = false;
          await single(room, current);
        } while (current.again && loads.get(room) === current);
      } finally {
        current.load = null;
      }
    })();
    current.load = run;
    return run;
  };

  return {
    windows,
    loads,
    unanswered,
    // publish shows the room's window, if the room is open.
    publish,
    // loadRoom reads the room again, once more if it is read already.
    loadRoom,
    // forget drops every window, load and unanswered send.
    forget: (): void => {
      windows.clear();
      loads.clear();
      unanswered.clear();
    },
  };
}

export type RoomWindows = ReturnType<typeof createRoomWindows>;
