// The page's stores wired together: they are made, and register with the
// store registry, in one fixed order (refetches of a stage start in it and
// a wipe resets in it); the session store's reaction to the host's lock
// request; the tray-state mirror; and page start, which connects the event
// stream, the mirror and the first resync.
//
// Event types no store handles are dropped by the dispatcher.
import { createWorkspace } from "./workspace";
import type { Facade, EventListener } from "../client/commands";
import type { EventDispatcher, StoreRegistry } from "../client/runtime";
import { makeError } from "../client/errors";
import { createCalls } from "./calls";
import { createLists } from "./lists";
import { createMedia, type ObjectUrls } from "./media";
import { createMessages } from "./messages";
import { createPeople } from "./people";
import { createRoomNotes } from "./roomNotes";
import { createNav } from "./nav";
import { createPrefs } from "./prefs";
import { createRelay, type BuiltinRelay } from "./relay";
import { createSaved } from "./saved";
import { createSession, isRefusal } from "./session";
import { createTransfers } from "./transfers";
import { createTrust } from "./trust";
import { createUpdates } from "./updates";
import { createUpdater } from "./updater";
import { createJoinRequests } from "./joinRequests";

// UnreadSource is the total of unread messages across the conversation
// lists, and a way to hear that it changed.
export type UnreadSource = {
  total(): number;
  subscribe(listener: () => void): () => void;
};

export type PageDeps = {
  commands: Facade;
  events: { subscribe(listener: EventListener): () => void };
  registry: StoreRegistry;
  dispatcher: EventDispatcher;
  builtin: BuiltinRelay;
  // unread stands in for the lists store's unread total (tests of the
  // tray mirror).
  unread?: UnreadSource;
  // wide stands in for the window width query (tests).
  wide?: () => boolean;
  // objectUrls stands in for the web engine's object URLs (tests).
  objectUrls?: ObjectUrls;
  // updateEndpoint stands in for the build's release manifest address.
  updateEndpoint?: string;
};

export function createPage(deps: PageDeps) {
  const { commands, registry, dispatcher } = deps;

  const session = createSession({ commands, registry });
  dispatcher.on("lockRequested", () => {
    void session.store.getState().lock();
  });
  dispatcher.on("sessionRefused", (event) => {
    session.store.getState().noteError(makeError(isRefusal(event.kind) ? event.kind : "relay_account_suspended", null));
  });
  // The host's passes, and the posts it keeps, say whether the relay
  // answers: posts answer at once relay or not, so without this an outage
  // with only posts made would never show.
  dispatcher.on("relayState", ({ reachable }) => {
    // Only a pass that went through says the relay was reached: the
    // account's lists are on this device from then on.
    if (reachable) {
      session.store.getState().noteSynced();
    }
    const s = session.store.getState();
    if (s.state !== "unlocked") {
      return;
    }
    if (reachable) {
      s.noteRelayReached();
    } else {
      s.noteRelayLost();
    }
  });
  const roomNotes = createRoomNotes({ dispatcher, session });
  const lists = createLists({ commands, registry, dispatcher, session, askChange: (room, change) => roomNotes.getState().askChange(room, change) });
  const unread = deps.unread ?? lists.unread;
  const nav = createNav({ session: session.store, registry });
  const prefs = createPrefs({ commands, registry, session });
  const updates = createUpdates({ commands, registry });
  const trust = createTrust({ commands, registry, dispatcher, session });
  const messages = createMessages({
    commands,
    registry,
    dispatcher,
    session,
    lists: { noteMessage: (room, message) => lists.store.getState().noteMessage(room, message) },
    trust: { loadTransport: (room) => trust.getState().loadTransport(room) },
  });
  const saved = createSaved({ commands, registry, session });
  const media = createMedia({ commands, registry, session, ...(deps.objectUrls ? { urls: deps.objectUrls } : {}) });
  const people = createPeople({ commands, registry, dispatcher, session });
  const transfers = createTransfers({ commands, registry, dispatcher, session });
  const calls = createCalls({ commands, registry, dispatcher, session, prefs });
  const relay = createRelay({ builtin: deps.builtin, commands, registry, prefs, session });
  // What a pass brings suggests the relay answers again.
  for (const type of ["message", "roomChanged", "groupMembersChanged", "serverChanged", "friendRequest", "friendAccepted", "friendRemoved"] as const) {
    dispatcher.on(type, () => relay.hint());
  }
  // A sync pass found the account's devices, or the relay's announcement,
  // changed: read them again now rather than at the next unlock.
  dispatcher.on("ownDevicesChanged", () => session.store.getState().refreshDevices());
  dispatcher.on("accountNotice", ({ notice, lost }) => session.store.getState().noteNotice(notice, lost));
  dispatcher.on("announcementChanged", async () => {
    await relay.refreshAnnouncement();
  });
  const workspace = createWorkspace({ registry, nav, session: session.store, lists: lists.store, calls, ...(deps.wide ? { wide: deps.wide } : {}) });
  const updater = createUpdater({
    updates,
    session,
    prefs,
    registry,
    endpoint: deps.updateEndpoint ?? import.meta.env.ORVANE_UPDATER_ENDPOINT ?? "",
  });
  const joinRequests = createJoinRequests({ commands, registry, session, lists: lists.store, nav });

  // startTrayMirror keeps the tray icon's unread dot and locked look equal
  // to the page's, sending only a changed pair. The tray is cosmetic: every
  // failure is ignored.
  const startTrayMirror = (): (() => void) => {
    let sent: { unread: boolean; locked: boolean } | null = null;
    const mirror = () => {
      const locked = session.effectiveState() !== "unlocked";
      const dot = !locked && unread.total() > 0;
      if (sent !== null && sent.unread === dot && sent.locked === locked) {
        return;
      }
      sent = { unread: dot, locked };
      try {
        commands.setTrayState(dot, locked).catch(() => undefined);
      } catch {
        // The bridge is gone; the tray keeps its last look.
      }
    };
    mirror();
    const stopSession = session.store.subscribe(mirror);
    const stopUnread = unread.subscribe(mirror);
    return () => {
      stopSession();
      stopUnread();
    };
  };

  // start connects the event stream to the dispatcher, starts the tray
  // mirror and a first resync (not awaited); its stop undoes the first two.
  const start = (): (() => void) => {
    const unsubscribe = deps.events.subscribe((event) => dispatcher.dispatch(event));
    const stopMirror = startTrayMirror();
    void registry.resync();
    return () => {
      unsubscribe();
      stopMirror();
    };
  };

  return {
    session,
    lists,
    roomNotes,
    nav,
    prefs,
    updates,
    trust,
    messages,
    saved,
    media,
    people,
    transfers,
    calls,
    relay,
    workspace,
    updater,
    joinRequests,
    startTrayMirror,
    start,
  };
}

export type Page = ReturnType<typeof createPage>;
