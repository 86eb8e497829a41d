// The messages store: the messages of the rooms the user has open, and every
// message action. The host hands over all of a room's messages at once; the
// store keeps them in a window beside the state, in stamp order, and shows
// the newest ones, revealing older ones a step at a time.
//
// It is one zustand store in slices over the same injected commands: the
// windows and their loads (stores/messageWindows.ts), sending
// (stores/messageSending.ts) and the changes to shown messages
// (stores/messageChanges.ts). This file joins them with opening, closing and
// searching a room, and the identity the windows belong to.
import type { Facade } from "../client/commands";
import { makeStore, type EventDispatcher, type PageStore, type StoreRegistry } from "../client/runtime";
import type { AppError, EmojiPickDto, GifDto, MessageDto, Result, UploadDto } from "../client/types";
import { MESSAGE_STEP, SEARCH_MATCHES_MAX } from "./limits";
import { createChanges } from "./messageChanges";
import { createSending } from "./messageSending";
import { createRoomWindows, insertInOrder } from "./messageWindows";
import { onIdentityChange, type Session } from "./session";

export { attachmentRecords, isLocalId, LOCAL_ID_PREFIX, maybeDelivered, PREVIEWABLE_TYPES, safeName, SENDING } from "./messageSending";
export { insertInOrder };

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
  // removes it from this device (nobody else has it), or deletes it for
  // everyone (others may have it); removeHere removes one that could not
  // be deleted for everyone from this device only.
  resend(room: string, message: string): Promise<Result<null>>;
  discard(room: string, message: string): Promise<Result<null>>;
  removeHere(room: string, message: string): Promise<Result<null>>;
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
    | "removeMessageHere"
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
  const noteError = (error: AppError) => session.store.getState().noteError(error);
  const active = () => session.activeIdentity();

  const get = () => store.getState();
  const setView = (room: string, view: RoomView) => store.setState({ rooms: { ...get().rooms, [room]: view } });
  const roomWindows = createRoomWindows({ commands, view: (room) => get().rooms[room], setView, noteError });
  const { windows, loads, publish, loadRoom } = roomWindows;

  const forgetAll = (): void => {
    roomWindows.forget();
    if (Object.keys(get().rooms).length > 0) {
      store.setState({ rooms: {} });
    }
  };

  const adoptIdentity = (): string | null => {
    const identity = active();
    if (identity !== owner) {
      forgetAll();
      owner = identity;
    }
    return identity;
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
    ...createSending({ commands, session, rooms: roomWindows, lists, noteError, now }),
    ...createChanges({ commands, session, rooms: roomWindows, noteError }),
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
      roomWindows.forget();
      store.setState(initial, true);
    },
  });
  return store;
}
