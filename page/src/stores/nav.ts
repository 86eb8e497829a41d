// The navigation store: what the main pane shows, the way back, and whose
// view it is. It follows the session store: closing the session or another
// identity becoming active takes the pane home.
import { makeStore, type PageStore, type StoreRegistry } from "../client/runtime";
import type { SessionStoreState } from "./session";

export type View =
  | { kind: "home"; page: "friends" | "trusted" }
  | { kind: "dm"; roomId: string }
  | { kind: "server"; serverId: string; channelId: string | null }
  | { kind: "serverAdmin"; serverId: string }
  | { kind: "settings"; section: string }
  | { kind: "joinRequest"; requestId: string }
  | { kind: "auth"; mode: string };

// HISTORY_LIMIT is how many earlier views `back` can return to.
export const HISTORY_LIMIT = 50;

export function homeView(): View {
  return { kind: "home", page: "friends" };
}

export type NavStoreState = {
  view: View;
  history: View[];
  owner: string | null;
  sayIdentity: boolean;
  go(view: View): void;
  back(): void;
};

// sameView answers whether two views have exactly the same member names
// with strictly equal values.
export function sameView(a: View, b: View): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) {
    return false;
  }
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  return keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && left[k] === right[k]);
}

const isOpen = (s: SessionStoreState) => s.state === "unlocked" && !s.locking;

export function createNav(deps: {
  session: Pick<PageStore<SessionStoreState>, "subscribe">;
  registry: Pick<StoreRegistry, "register">;
}): PageStore<NavStoreState> {
  const store = makeStore<NavStoreState>((set, get) => ({
    view: homeView(),
    history: [],
    owner: null,
    sayIdentity: false,
    go: (view) => {
      const { view: current, history } = get();
      if (sameView(view, current)) {
        return;
      }
      set({ view, history: [...history, current].slice(-HISTORY_LIMIT), sayIdentity: false });
    },
    back: () => {
      const { history } = get();
      const last = history[history.length - 1];
      if (last === undefined) {
        return;
      }
      set({ view: last, history: history.slice(0, -1), sayIdentity: false });
    },
  }));

  deps.session.subscribe((next, previous) => {
    if (isOpen(previous) && !isOpen(next)) {
      store.setState({ view: homeView(), history: [], owner: null, sayIdentity: true });
      return;
    }
    const identity = next.me?.identity;
    if (!isOpen(next) || identity === undefined) {
      return;
    }
    const { owner, view } = store.getState();
    if (owner === identity) {
      return;
    }
    if (owner === null) {
      store.setState({ owner: identity });
    } else if (view.kind === "settings") {
      // The settings stay on screen for the new identity; back leads home.
      store.setState({ owner: identity, history: [homeView()] });
    } else {
      store.setState({ owner: identity, view: homeView(), history: [] });
    }
  });

  deps.registry.register({
    name: "nav",
    reset: () => store.setState(store.getInitialState(), true),
  });
  return store;
}
