// The workspace store: whether the command palette is open and which two
// views share a split window.
//
// A split holds a stage (voice or screen channel) on the left and a text
// conversation on the right, and is offered only on wide windows.
import { makeStore, type PageStore, type StoreRegistry } from "../client/runtime";
import type { ChannelDto, ServerViewDto } from "../client/types";
import type { CallStoreState } from "./calls";
import type { ListsStoreState } from "./lists";
import type { NavStoreState, View } from "./nav";
import type { SessionStoreState } from "./session";

// isStage: voice and screen channels, every kind that is not text.
export function isStage(channel: Pick<ChannelDto, "kind">): boolean {
  return channel.kind !== "text";
}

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
