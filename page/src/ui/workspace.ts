// The workspace's window side: following the window's width, the context a
// view is drawn in, and the registry through which shortcuts and the palette
// reach the conversation pane that has focus or is about to open. The store
// itself lives with the other page stores.
import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { PageStore } from "../client/runtime";
import type { CallStoreState } from "../stores/calls";
import type { ListsStoreState } from "../stores/lists";
import type { NavStoreState } from "../stores/nav";
import type { SessionStoreState } from "../stores/session";
import { isWide, WIDE_QUERY, type WorkspaceState } from "../stores/workspace";
import { goHome, goToServer, switchIdentity } from "./helpers";
import { serverStep, type ShortcutActions } from "./shortcuts";

export * from "../stores/workspace";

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
