// The messages store: the messages of the rooms the user has open, and every
// message action. The host hands over all of a room's messages at once; the
// store keeps them in a window beside the state, in stamp order, and shows
// the newest ones, revealing older ones a step at a time.
//
// Per room at most one `room_messages` runs; a request during it makes it
// run once more. Live messages that arrive during a load are buffered and
// merged into the new window, so a reload never loses one. Answers of an
// older load, or for a room closed meanwhile, are dropped.
import type { Facade } from "../client/commands";
import { makeError } from "../client/errors";
import { makeStore, nextStamp, stampOrder, type EventDispatcher, type PageStore, type StoreRegistry } from "../client/runtime";
import type {
  AppError,
  AttachmentDto,
  ContentDto,
  DeliveryDto,
  EmojiPickDto,
  GifDto,
  MessageDto,
  Result,
  UploadDto,
} from "../client/types";
import { MESSAGE_STEP, MESSAGE_TEXT_MAX_BYTES, MESSAGE_TOO_LONG, SEARCH_MATCHES_MAX, utf8Length } from "./limits";
import { onIdentityChange, type Session } from "./session";

// RoomView is what a room shows. `unreadable` counts the room's stored
// entries that did not read on this device at the last load: the messages
// shown are the rest.
export type RoomView = {
  messages: MessageDto[];
  hasEarlier: boolean;
  loading: boolean;
  error: AppError | null;
  unreadable: number;
};

// Outgoing is what the composer sends with `sendContent`.
export type Outgoing = { text: string; gif: GifDto | null; uploads: UploadDto[]; emoji: EmojiPickDto[] };

export type SearchResult = { matches: MessageDto[]; total: number };

export type MessagesStoreState = {
  rooms: Record<string, RoomView>;
  open(room: string): Promise<void>;
  close(room: string): void;
  loadEarlier(room: string): void;
  reveal(room: string, message: string): void;
  refresh(): Promise<void>;
  send(room: string, text: string, replyTo: string | null): Promise<Result<string>>;
  sendContent(room: string, content: Outgoing, replyTo: string | null): Promise<Result<string>>;
  edit(room: string, message: string, text: string, emoji?: EmojiPickDto[]): Promise<Result<null>>;
  remove(room: string, message: string): Promise<Result<null>>;
  // resend sends a message of the user's that failed again; discard
  // removes it from this device (nobody else has it).
  resend(room: string, message: string): Promise<Result<null>>;
  discard(room: string, message: string): Promise<Result<null>>;
  react(room: string, message: string, emoji: string): Promise<Result<null>>;
  reactCustom(room: string, message: string, pick: EmojiPickDto): Promise<Result<null>>;
  unreact(room: string, message: string, emoji: string): Promise<Result<null>>;
  pin(room: string, message: string): Promise<Result<null>>;
  unpin(room: string, message: string): Promise<Result<null>>;
  search(room: string, query: string): SearchResult;
};

export type MessagesDeps = {
  commands: Pick<
    Facade,
    | "roomMessages"
    | "sendMessage"
    | "sendContent"
    | "editMessage"
    | "editMessageWithEmoji"
    | "deleteMessage"
    | "resendMessage"
    | "discardMessage"
    | "react"
    | "reactWithEmoji"
    | "unreact"
    | "pin"
    | "unpin"
  >;
  registry: Pick<StoreRegistry, "register">;
  dispatcher: Pick<EventDispatcher, "on">;
  session: Pick<Session, "activeIdentity" | "store">;
  lists: { noteMessage(room: string, message: MessageDto): void };
  trust: { loadTransport(room: string): Promise<unknown> };
  now?: () => number;
};

// SENDING is how a message of the user's stands from the moment it is sent
// until the host says otherwise.
export const SENDING: DeliveryDto = { failed: false, maybeDelivered: false, error: null };

// maybeDelivered answers whether an earlier try of a message may have
// reached the relay, so that others may hold it although the last try was
// refused.
export function maybeDelivered(delivery: DeliveryDto | null): boolean {
  return delivery?.maybeDelivered === true;
}

// LOCAL_ID_PREFIX starts the id of a message shown before the host answered
// its send; host ids are hex, so the two never meet.
export const LOCAL_ID_PREFIX = "sending:";
export const isLocalId = (id: string): boolean => id.startsWith(LOCAL_ID_PREFIX);

// The picture types the page can preview.
export const PREVIEWABLE_TYPES = ["image/png", "image/jpeg", "image/gif", "image/webp"];

// safeName is the name an attachment is saved under by default: only its
// extension, when it has a short plain one, is kept from what the sender
// chose.
export function safeName(name: string): string {
  const ext = /\.([A-Za-z0-9]{1,15})$/.exec(name);
  return ext === null ? "attachment" : `attachment.${ext[1]}`;
}

export function attachmentRecords(uploads: UploadDto[]): AttachmentDto[] {
  return uploads.map((u, index) => ({
    index,
    name: u.name,
    safeName: safeName(u.name),
    size: u.size,
    mediaType: u.mediaType,
    previewable: PREVIEWABLE_TYPES.includes(u.mediaType),
  }));
}

// Window is every loaded message of a room in stamp order, their ids, the
// index of the first one shown, and the entries the last load left out.
type Window = { all: MessageDto[]; ids: Set<string>; first: number; unreadable: number };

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
type Patch = { id: string; change: (message: MessageDto) => MessageDto };
type Loads = { generation: number; load: Promise<void> | null; again: boolean; buffer: MessageDto[] | null; patches: Patch[] };

// Unanswered is a message the user sent that the host has not answered yet.
// It is shown under a local id from the moment it is sent, so the timeline
// holds it in the order the user sent, and every load of the room lays it
// over the host's answer until the send is answered.
// `twin` is the host row that stands for it once a load found one.
type Unanswered = { message: MessageDto; twin: string | null };

// sameSend answers whether the host's `row` may be the kept copy of the
// unanswered `sent`: a load can read the kept row before the send's own
// answer names its id.
const sameSend = (row: MessageDto, sent: MessageDto): boolean =>
  row.author === sent.author && row.replyTo === sent.replyTo && (row.content?.text ?? row.text) === (sent.content?.text ?? sent.text);

const tooLong = (): Result<never> => ({
  status: "error",
  error: makeError("invalid_input", null, MESSAGE_TOO_LONG),
});

// searchable is what a search compares of `message`, lower-cased once per
// message record: records are never changed in place (a patch makes a new
// one), so a record's entry stays right for as long as it lives.
const lowered = new WeakMap<MessageDto, { text: string; names: string[] }>();
function searchable(message: MessageDto): { text: string; names: string[] } {
  let entry = lowered.get(message);
  if (entry === undefined) {
    entry = {
      text: (message.content?.text ?? message.text ?? "").toLocaleLowerCase(),
      names: message.content?.attachments.map((a) => a.name.toLocaleLowerCase()) ?? [],
    };
    lowered.set(message, entry);
  }
  return entry;
}

export function createMessages({ commands, registry, dispatcher, session, lists, trust, now = Date.now }: MessagesDeps): PageStore<MessagesStoreState> {
  let owner: string | null = null;
  let windows = new Map<string, Window>();
  let loads = new Map<string, Loads>();
  let unanswered = new Map<string, Unanswered[]>();
  let localCount = 0;
  const noteError = (error: AppError) => session.store.getState().noteError(error);
  const active = () => session.activeIdentity();

  const get = () => store.getState();
  const setView = (room: string, view: RoomView) => store.setState({ rooms: { ...get().rooms, [room]: view } });

  const forgetAll = (): void => {
    windows = new Map();
    loads = new Map();
    unanswered = new Map();
    if (Object.keys(get().rooms).length > 0) {
      store.setState({ rooms: {} });
    }
  };

  const publish = (room: string): void => {
    const window = windows.get(room);
    if (window === undefined || get().rooms[room] === undefined) {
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
      const shown = get().rooms[room];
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

  const adoptIdentity = (): string | null => {
    const identity = active();
    if (identity !== owner) {
      forgetAll();
      owner = identity;
    }
    return identity;
  };

  // begin shows a message the user is sending as "Sending…" at once, under
  // a local id, after everything the room holds.
  const begin = (room: string, content: ContentDto, replyTo: string | null): Unanswered | null => {
    const me = session.store.getState().me;
    if (me === null) {
      return null;
    }
    const window = windows.get(room);
    localCount += 1;
    const entry: Unanswered = {
      message: {
        id: `${LOCAL_ID_PREFIX}${localCount}`,
        author: me.identity,
        sent: nextStamp(window?.all.at(-1)?.sent, now(), me.device),
        text: content.text,
        content,
        replyTo,
        edited: false,
        emoji: [],
        reactions: [],
        pinned: false,
        delivery: SENDING,
      },
      twin: null,
    };
    unanswered.set(room, [...(unanswered.get(room) ?? []), entry]);
    if (window !== undefined && insertInOrder(window, entry.message)) {
      publish(room);
    }
    return entry;
  };

  // settle ends an unanswered send. Refused, its row goes (the composer
  // gets the text back); taken, the row keeps its place under the host's
  // id, still "Sending…", and a read of the room says how it stands now.
  // A row the host already showed under that id stands for it instead.
  const settle = (room: string, entry: Unanswered | null, caller: string | null, answer: Result<string>): void => {
    if (entry === null) {
      return;
    }
    const left = (unanswered.get(room) ?? []).filter((e) => e !== entry);
    if (left.length > 0) {
      unanswered.set(room, left);
    } else {
      unanswered.delete(room);
    }
    if (active() !== caller) {
      return;
    }
    const local = entry.message.id;
    const window = windows.get(room);
    const at = window?.all.findIndex((m) => m.id === local) ?? -1;
    const drop = () => {
      if (window !== undefined && at >= 0) {
        window.all.splice(at, 1);
        window.ids.delete(local);
        if (at < window.first) {
          window.first -= 1;
        }
        publish(room);
      }
    };
    if (answer.status === "error") {
      drop();
      return;
    }
    const message: MessageDto = { ...entry.message, id: answer.data };
    loads.get(room)?.buffer?.push(message);
    if (window !== undefined) {
      if (window.ids.has(message.id)) {
        drop();
      } else if (at >= 0) {
        window.all[at] = message;
        window.ids.delete(local);
        window.ids.add(message.id);
        publish(room);
      } else if (insertInOrder(window, message)) {
        publish(room);
      }
      void loadRoom(room);
    }
    lists.noteMessage(room, message);
  };

  // patch applies `change` to the message once the host took the command.
  const patch = async (
    room: string,
    id: string,
    call: Promise<Result<null>>,
    change: (message: MessageDto, identity: string) => MessageDto,
  ): Promise<Result<null>> => {
    const caller = active();
    const answer = await call;
    if (answer.status === "error") {
      noteError(answer.error);
      return answer;
    }
    const identity = active();
    const window = windows.get(room);
    // A change made by an identity that is no longer active is not shown
    // under the next one.
    if (identity === null || identity !== caller || window === undefined) {
      return answer;
    }
    const bound = (message: MessageDto) => change(message, identity);
    const meta = loads.get(room);
    if (meta?.buffer != null) {
      meta.patches.push({ id, change: bound });
    }
    let at = window.all.length - 1;
    while (at >= 0 && window.all[at]!.id !== id) {
      at -= 1;
    }
    if (at < 0) {
      return answer;
    }
    const next = bound(window.all[at]!);
    if (next !== window.all[at]) {
      window.all[at] = next;
      publish(room);
    }
    return answer;
  };

  const initial: MessagesStoreState = {
    rooms: {},
    open: async (room) => {
      if (adoptIdentity() === null) {
        return;
      }
      const view = get().rooms[room];
      if (view !== undefined && view.error === null) {
        return;
      }
      setView(room, { messages: [], hasEarlier: false, loading: true, error: null, unreadable: 0 });
      await Promise.all([loadRoom(room), trust.loadTransport(room)]);
    },
    close: (room) => {
      loads.delete(room);
      windows.delete(room);
      if (get().rooms[room] !== undefined) {
        const rooms = { ...get().rooms };
        delete rooms[room];
        store.setState({ rooms });
      }
    },
    loadEarlier: (room) => {
      const window = windows.get(room);
      if (window !== undefined && window.first > 0) {
        window.first = Math.max(0, window.first - MESSAGE_STEP);
        publish(room);
      }
    },
    reveal: (room, message) => {
      const window = windows.get(room);
      const at = window?.all.findIndex((m) => m.id === message) ?? -1;
      if (window !== undefined && at >= 0 && at < window.first) {
        window.first = at;
        publish(room);
      }
    },
    refresh: async () => {
      const identity = active();
      if (identity === null || identity !== owner) {
        forgetAll();
        owner = identity;
        return;
      }
      await Promise.all(Object.keys(get().rooms).map(loadRoom));
    },
    send: async (room, text, replyTo) => {
      if (utf8Length(text) > MESSAGE_TEXT_MAX_BYTES) {
        return tooLong();
      }
      const caller = active();
      const entry = begin(room, { text, gif: null, attachments: [] }, replyTo);
      const answer = await commands.sendMessage(room, text, replyTo);
      if (answer.status === "error") {
        noteError(answer.error);
      }
      settle(room, entry, caller, answer);
      return answer;
    },
    sendContent: async (room, content, replyTo) => {
      if (utf8Length(content.text) > MESSAGE_TEXT_MAX_BYTES) {
        return tooLong();
      }
      const caller = active();
      const entry = begin(room, { text: content.text, gif: content.gif, attachments: attachmentRecords(content.uploads) }, replyTo);
      const answer = await commands.sendContent(
        room,
        { text: content.text, gif: content.gif, attachments: content.uploads.map((u) => u.uploadId), emoji: content.emoji },
        replyTo,
      );
      if (answer.status === "error") {
        noteError(answer.error);
      }
      // The read that follows a taken send also brings the attachments' and
      // emoji's final form.
      settle(room, entry, caller, answer);
      return answer;
    },
    edit: async (room, message, text, emoji = []) => {
      if (utf8Length(text) > MESSAGE_TEXT_MAX_BYTES) {
        return tooLong();
      }
      const call = emoji.length > 0 ? commands.editMessageWithEmoji(room, message, text, emoji) : commands.editMessage(room, message, text);
      const answer = await patch(room, message, call, (m) => ({
        ...m,
        text,
        content: m.content === null ? { text, gif: null, attachments: [] } : { ...m.content, text },
        edited: true,
      }));
      if (answer.status === "ok" && emoji.length > 0 && windows.has(room)) {
        void loadRoom(room);
      }
      return answer;
    },
    remove: (room, message) => patch(room, message, commands.deleteMessage(room, message), (m) => ({ ...m, text: null, content: null })),
    // A message sent again shows as being sent while the host sends it. How
    // it ended (taken, still open, refused again) is only in the host's
    // store, which it changes before it answers and tells of while it runs:
    // a read of the room after the answer says it, and a load that ran
    // during the call is not overlaid with a guess.
    resend: async (room, message) => {
      const caller = active();
      const window = windows.get(room);
      const at = window?.all.findIndex((m) => m.id === message) ?? -1;
      if (window !== undefined && at >= 0) {
        window.all[at] = { ...window.all[at]!, delivery: SENDING };
        publish(room);
      }
      const answer = await commands.resendMessage(room, message);
      if (answer.status === "error") {
        noteError(answer.error);
      }
      if (active() === caller && windows.has(room)) {
        await loadRoom(room);
      }
      return answer;
    },
    discard: async (room, message) => {
      const caller = active();
      const answer = await commands.discardMessage(room, message);
      if (answer.status === "error") {
        noteError(answer.error);
        return answer;
      }
      const window = windows.get(room);
      const at = window?.all.findIndex((m) => m.id === message) ?? -1;
      if (active() === caller && window !== undefined && at >= 0) {
        window.all.splice(at, 1);
        window.ids.delete(message);
        if (at < window.first) {
          window.first -= 1;
        }
        publish(room);
      }
      return answer;
    },
    react: (room, message, emoji) =>
      patch(room, message, commands.react(room, message, emoji), (m, me) => {
        const reaction = m.reactions.find((r) => r.emoji === emoji);
        if (reaction === undefined) {
          return { ...m, reactions: [...m.reactions, { emoji, by: [me], custom: null }] };
        }
        if (reaction.by.includes(me)) {
          return m;
        }
        return { ...m, reactions: m.reactions.map((r) => (r === reaction ? { ...r, by: [...r.by, me] } : r)) };
      }),
    reactCustom: async (room, message, pick) => {
      const answer = await commands.reactWithEmoji(room, message, pick);
      if (answer.status === "error") {
        noteError(answer.error);
      } else if (windows.has(room)) {
        await loadRoom(room);
      }
      return answer;
    },
    unreact: (room, message, emoji) =>
      patch(room, message, commands.unreact(room, message, emoji), (m, me) => {
        if (!m.reactions.some((r) => r.emoji === emoji && r.by.includes(me))) {
          return m;
        }
        const reactions = m.reactions
          .map((r) => (r.emoji === emoji ? { ...r, by: r.by.filter((b) => b !== me) } : r))
          .filter((r) => r.by.length > 0);
        return { ...m, reactions };
      }),
    pin: (room, message) => patch(room, message, commands.pin(room, message), (m) => (m.pinned ? m : { ...m, pinned: true })),
    unpin: (room, message) => patch(room, message, commands.unpin(room, message), (m) => (m.pinned ? { ...m, pinned: false } : m)),
    search: (room, query) => {
      const needle = query.trim().toLocaleLowerCase();
      const window = windows.get(room);
      if (needle === "" || window === undefined) {
        return { matches: [], total: 0 };
      }
      const matches: MessageDto[] = [];
      let total = 0;
      for (let i = window.all.length - 1; i >= 0; i -= 1) {
        const m = window.all[i]!;
        if (m.text === null && m.content === null) {
          continue;
        }
        const { text, names } = searchable(m);
        if (text.includes(needle) || names.some((name) => name.includes(needle))) {
          total += 1;
          if (matches.length < SEARCH_MATCHES_MAX) {
            matches.push(m);
          }
        }
      }
      return { matches, total };
    },
  };
  const store = makeStore<MessagesStoreState>(() => initial);

  dispatcher.on("message", ({ room, message }) => {
    const meta = loads.get(room);
    if (meta?.buffer != null) {
      meta.buffer.push(message);
    }
    const window = windows.get(room);
    if (window !== undefined && insertInOrder(window, message)) {
      publish(room);
    }
  });
  dispatcher.on("roomChanged", ({ room }) => {
    if (get().rooms[room] !== undefined) {
      void loadRoom(room);
    }
  });

  onIdentityChange(session, () => void adoptIdentity());

  registry.register({
    name: "messages",
    refetch: () => get().refresh(),
    reset: () => {
      owner = null;
      windows = new Map();
      loads = new Map();
      unanswered = new Map();
      store.setState(initial, true);
    },
  });
  return store;
}
