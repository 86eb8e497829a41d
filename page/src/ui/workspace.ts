// The workspace: whether the command palette is open and which two views
// share a split window, and the registry through which shortcuts and the
// palette reach the conversation pane that has focus or is about to open.
//
// A split holds a stage (voice or screen channel) on the left and a text
// conversation on the right, and is offered only on wide windows.
import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState } from "react";
import { makeStore, type PageStore, type StoreRegistry } from "../client/runtime";
import type { ServerViewDto } from "../client/types";
import type { CallStoreState } from "../stores/calls";
import type { ListsStoreState } from "../stores/lists";
import type { NavStoreState, View } from "../stores/nav";
import type { SessionStoreState } from "../stores/session";
import { goHome, goToServer, isStage, switchIdentity } from "./helpers";
import { serverStep, type ShortcutActions } from "./shortcuts";

export type SplitPair = { stage: View; text: View };

export type WorkspaceState = {
  palette: { query: string } | null;
  split: SplitPair | null;
  openPalette(query?: string): void;
  closePalette(): void;
  toggleSplit(): void;
  openInSplit(view: View): void;
};

export const WIDE_QUERY = "(min-width: 1280px)";

// isWide asks the window's width; where media queries cannot be asked the
// window counts as wide.
export function isWide(): boolean {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") {
    return true;
  }
  return window.matchMedia(WIDE_QUERY).matches;
}

// useWide follows the window width query.
export function useWide(): boolean {
  const [wide, setWide] = useState(isWide);
  useEffect(() => {
    if (typeof window === "undefined" || typeof window.matchMedia !== "function") {
      return undefined;
    }
    const query = window.matchMedia(WIDE_QUERY);
    const follow = () => setWide(query.matches);
    follow();
    query.addEventListener("change", follow);
    return () => query.removeEventListener("change", follow);
  }, []);
  return wide;
}

// PaneContext is what the main frame hands each view it draws: the split
// toggle when the view may be split, and whether it may show its inspector.
export type PaneContextValue = { split: { open: boolean; toggle: () => void } | null; inspector: boolean };
export const PaneContext = createContext<PaneContextValue>({ split: null, inspector: true });
export function usePaneContext(): PaneContextValue {
  return useContext(PaneContext);
}

type Servers = ListsStoreState["servers"];

function serverView(servers: Servers, serverId: string): ServerViewDto | null {
  return servers.find((s) => s.info.server === serverId)?.view ?? null;
}

// paneKind: "text" for direct messages and text channels, "stage" for a
// server view whose channel is a loaded stage, null for any other view.
export function paneKind(view: View, servers: Servers): "text" | "stage" | null {
  if (view.kind === "dm") {
    return "text";
  }
  if (view.kind !== "server") {
    return null;
  }
  const channel = serverView(servers, view.serverId)?.channels.find((c) => c.id === view.channelId);
  return channel !== undefined && isStage(channel) ? "stage" : "text";
}

// textPartner: the newest earlier text channel of the same server that
// still exists, else the server's first text channel.
function textPartner(view: Extract<View, { kind: "server" }>, servers: Servers, history: readonly View[]): View | null {
  const loaded = serverView(servers, view.serverId);
  if (loaded === null) {
    return null;
  }
  const texts = new Set(loaded.channels.filter((c) => !isStage(c)).map((c) => c.id));
  for (let i = history.length - 1; i >= 0; i -= 1) {
    const v = history[i];
    if (v.kind === "server" && v.serverId === view.serverId && v.channelId !== null && texts.has(v.channelId)) {
      return v;
    }
  }
  const first = loaded.channels.find((c) => !isStage(c));
  return first === undefined ? null : { kind: "server", serverId: view.serverId, channelId: first.id };
}

// callStage: the server view of the stage channel the user's call is in.
export function callStage(servers: Servers, activeRoom: string | null): View | null {
  if (activeRoom === null) {
    return null;
  }
  for (const s of servers) {
    const channel = s.view?.channels.find((c) => c.id === activeRoom && isStage(c));
    if (channel !== undefined) {
      return { kind: "server", serverId: s.info.server, channelId: channel.id };
    }
  }
  return null;
}

// splitPairOf: the pair a split would show for `view`, or null.
export function splitPairOf(view: View, servers: Servers, history: readonly View[], activeRoom: string | null): SplitPair | null {
  const kind = paneKind(view, servers);
  if (kind === "stage" && view.kind === "server") {
    const text = textPartner(view, servers, history);
    return text === null ? null : { stage: view, text };
  }
  if (kind === "text") {
    const stage = callStage(servers, activeRoom);
    return stage === null ? null : { stage, text: view };
  }
  return null;
}

export type WorkspaceDeps = {
  registry: Pick<StoreRegistry, "register">;
  nav: PageStore<NavStoreState>;
  session: Pick<PageStore<SessionStoreState>, "subscribe">;
  lists: { getState(): Pick<ListsStoreState, "servers"> };
  calls: { getState(): Pick<CallStoreState, "active"> };
  wide?: () => boolean;
};

export function createWorkspace(deps: WorkspaceDeps): PageStore<WorkspaceState> {
  const wide = deps.wide ?? isWide;
  const servers = () => deps.lists.getState().servers;
  const activeRoom = () => deps.calls.getState().active?.room ?? null;

  const store = makeStore<WorkspaceState>((set, get) => ({
    palette: null,
    split: null,
    openPalette: (query = "") => set({ palette: { query } }),
    closePalette: () => set({ palette: null }),
    toggleSplit: () => {
      if (get().split !== null) {
        set({ split: null });
        return;
      }
      if (!wide()) {
        return;
      }
      const { view, history } = deps.nav.getState();
      set({ split: splitPairOf(view, servers(), history, activeRoom()) });
    },
    openInSplit: (view) => {
      if (wide()) {
        const kind = paneKind(view, servers());
        const { split } = get();
        const { view: current, history } = deps.nav.getState();
        const currentKind = paneKind(current, servers());
        if (kind === "text") {
          const stage = split?.stage ?? (currentKind === "stage" ? current : callStage(servers(), activeRoom()));
          if (stage !== null) {
            set({ split: { stage, text: view } });
          }
        } else if (kind === "stage" && view.kind === "server") {
          const text = split?.text ?? (currentKind === "text" ? current : textPartner(view, servers(), history));
          if (text !== null) {
            set({ split: { stage: view, text } });
          }
        }
      }
      deps.nav.getState().go(view);
    },
  }));

  // The split follows navigation; settings leave it as it was.
  deps.nav.subscribe((next, previous) => {
    const { split } = store.getState();
    if (split === null || next.view === previous.view || next.view.kind === "settings") {
      return;
    }
    const kind = paneKind(next.view, servers());
    if (kind === "stage") {
      store.setState({ split: { ...split, stage: next.view } });
    } else if (kind === "text") {
      store.setState({ split: { ...split, text: next.view } });
    } else {
      store.setState({ split: null });
    }
  });

  deps.session.subscribe((next, previous) => {
    if (next.state !== previous.state || next.me?.identity !== previous.me?.identity) {
      store.setState({ palette: null, split: null });
    }
  });

  deps.registry.register({ name: "workspace", reset: () => store.setState({ palette: null, split: null }) });
  return store;
}

export type PaneCommands = Readonly<Record<string, () => void>>;
type Pane = { element: HTMLElement; room: string; commands: PaneCommands };

// PaneRegistry: the conversation panes on screen and the commands each
// offers, with one pending command for a pane that has not opened yet.
export class PaneRegistry {
  private panes = new Set<Pane>();
  private pending: { room: string; command: string } | null = null;

  // add registers a pane; the pending command is taken out by the first pane
  // added, and runs only when it is for this pane's room.
  add(element: HTMLElement, room: string, commands: PaneCommands): { update(commands: PaneCommands): void; remove(): void } {
    const pane: Pane = { element, room, commands };
    this.panes.add(pane);
    const pending = this.pending;
    this.pending = null;
    if (pending !== null && pending.room === room) {
      commands[pending.command]?.();
    }
    return {
      update: (next) => {
        pane.commands = next;
      },
      remove: () => {
        this.panes.delete(pane);
      },
    };
  }

  // mounted: the registered panes in the page, in document order.
  mounted(): Pane[] {
    return [...this.panes]
      .filter((p) => p.element.isConnected)
      .sort((a, b) => (a.element.compareDocumentPosition(b.element) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
  }

  current(): Pane | null {
    const mounted = this.mounted();
    const focused = document.activeElement;
    return mounted.find((p) => focused !== null && p.element.contains(focused)) ?? mounted[0] ?? null;
  }

  isCurrent(element: HTMLElement | null): boolean {
    return element !== null && this.current()?.element === element;
  }

  runOnCurrent(command: string): boolean {
    const current = this.current();
    const order = current === null ? [] : [current, ...this.mounted().filter((p) => p !== current)];
    const pane = order.find((p) => command in p.commands);
    if (pane === undefined) {
      return false;
    }
    pane.commands[command]();
    return true;
  }

  runInRoom(room: string, command: string): void {
    const pane = this.mounted().find((p) => p.room === room);
    if (pane !== undefined) {
      pane.commands[command]?.();
      return;
    }
    this.pending = { room, command };
  }

  hasPending(): boolean {
    return this.pending !== null;
  }
}

export const panes = new PaneRegistry();

// useRegisterPane keeps a shown pane in the registry with its newest table.
export function useRegisterPane(element: HTMLElement | null, room: string, commands: PaneCommands, registry: PaneRegistry = panes): void {
  const handle = useRef<ReturnType<PaneRegistry["add"]> | null>(null);
  const latest = useRef(commands);
  useLayoutEffect(() => {
    latest.current = commands;
    handle.current?.update(commands);
  });
  useEffect(() => {
    if (element === null) {
      return undefined;
    }
    const added = registry.add(element, room, latest.current);
    handle.current = added;
    return () => {
      added.remove();
      handle.current = null;
    };
  }, [element, room, registry]);
}

type PageLike = {
  session: { store: PageStore<SessionStoreState> };
  lists: { store: PageStore<ListsStoreState> };
  nav: PageStore<NavStoreState>;
  calls: PageStore<CallStoreState>;
  workspace: PageStore<WorkspaceState>;
};

// shortcutActions wires the global shortcut handler to the page's stores.
export function shortcutActions(page: PageLike, registry: PaneRegistry = panes): ShortcutActions {
  const ws = () => page.workspace.getState();
  return {
    paletteOpen: () => ws().palette !== null,
    openPalette: () => ws().openPalette(),
    closePalette: () => ws().closePalette(),
    stepServer: (step) => {
      const ids = page.lists.store
        .getState()
        .servers.filter((s) => s.info.active)
        .map((s) => s.info.server);
      const to = serverStep(ids, page.nav.getState().view, step);
      if (to === "home") {
        goHome({ nav: page.nav });
      } else if (to !== null) {
        goToServer({ lists: page.lists.store, nav: page.nav }, to);
      }
    },
    goHome: () => goHome({ nav: page.nav }),
    lock: () => page.session.store.getState().lock(),
    switchIdentity: (index) => switchIdentity({ session: page.session.store, calls: page.calls, nav: page.nav }, index),
    openSettings: () => page.nav.getState().go({ kind: "settings", section: "account" }),
    toggleSplit: () => ws().toggleSplit(),
    toggleInspector: () => {
      registry.runOnCurrent("toggleInspector");
    },
  };
}
