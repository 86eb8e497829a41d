// The join-requests store: the requests to join a server this page made
// while it stayed unlocked, held in memory only. Each names the server its
// invite is for, as the host answered: a request ends when that server is
// active in the list, and a new request for a server replaces the earlier
// one, as the host keeps only the newest request per server.
import type { Facade } from "../client/commands";
import { makeStore, type PageStore, type StoreRegistry } from "../client/runtime";
import type { Result } from "../client/types";
import type { ListsStoreState, ServerEntry } from "./lists";
import type { NavStoreState } from "./nav";
import { goToServer } from "./serverNav";
import type { Session } from "./session";

// REQUEST_LAPSE_MS is how long after asking a request lapses.
export const REQUEST_LAPSE_MS = 604_800_000;

export type JoinRequest = {
  id: string;
  identity: string;
  askedAtMs: number;
  relayHost: string | null;
  // The server the invite is for.
  server: string;
};

export type JoinRequestsState = {
  requests: JoinRequest[];
  // ask sends the invite and records the request; its data is the new
  // request's id, or "" when nothing was recorded.
  ask(text: string): Promise<Result<string>>;
};

export type JoinRequestsDeps = {
  commands: Pick<Facade, "getConfig">;
  registry: Pick<StoreRegistry, "register">;
  session: Pick<Session, "activeIdentity" | "store">;
  lists: PageStore<ListsStoreState>;
  nav: PageStore<NavStoreState>;
  now?: () => number;
};

// relayHostOf is the host of a relay URL, or null when there is none or it
// is not a URL.
export function relayHostOf(url: string | null | undefined): string | null {
  if (url === null || url === undefined || url === "") {
    return null;
  }
  try {
    const host = new URL(url).hostname;
    return host === "" ? null : host;
  } catch {
    return null;
  }
}

export type Matching = {
  // remaining is null when nothing changed.
  remaining: JoinRequest[] | null;
  // matched maps a request id to the server that took it.
  matched: Map<string, string>;
};

// matchRequests keeps the requests of `identity` (none without one) and
// ends each whose server is active in the list.
export function matchRequests(requests: readonly JoinRequest[], identity: string | null, servers: readonly ServerEntry[]): Matching {
  const matched = new Map<string, string>();
  if (requests.length === 0) {
    return { remaining: null, matched };
  }
  const kept = identity === null ? [] : requests.filter((r) => r.identity === identity);
  const active = new Set(servers.filter((s) => s.info.active).map((s) => s.info.server));
  const remaining = kept.filter((r) => {
    if (!active.has(r.server)) {
      return true;
    }
    matched.set(r.id, r.server);
    return false;
  });
  const dropped = kept.length !== requests.length;
  return { remaining: dropped || matched.size > 0 ? remaining : null, matched };
}

export function createJoinRequests({ commands, registry, session, lists, nav, now = Date.now }: JoinRequestsDeps): PageStore<JoinRequestsState> {
  let counter = 0;

  const store = makeStore<JoinRequestsState>((set, get) => ({
    requests: [],
    ask: async (text) => {
      const identity = session.activeIdentity();
      const answer = await lists.getState().joinServer(text.trim());
      if (answer.status === "error") {
        return answer;
      }
      const stillHere = () => identity !== null && session.activeIdentity() === identity;
      if (!stillHere()) {
        return { status: "ok", data: "" };
      }
      const config = await commands.getConfig();
      if (!stillHere()) {
        return { status: "ok", data: "" };
      }
      const relayHost = config.status === "ok" ? relayHostOf(config.data?.relayUrl) : null;
      counter += 1;
      const server = answer.data;
      const request: JoinRequest = { id: `join-${counter}`, identity: identity!, askedAtMs: now(), relayHost, server };
      set({ requests: [...get().requests.filter((r) => r.server !== server || r.identity !== identity), request] });
      return { status: "ok", data: request.id };
    },
  }));

  const match = (): void => {
    const { remaining, matched } = matchRequests(store.getState().requests, session.activeIdentity(), lists.getState().servers);
    if (remaining === null) {
      return;
    }
    store.setState({ requests: remaining });
    const view = nav.getState().view;
    if (view.kind === "joinRequest") {
      const server = matched.get(view.requestId);
      if (server !== undefined) {
        goToServer({ lists, nav }, server);
      }
    }
  };

  lists.subscribe((s, prev) => {
    if (s.servers !== prev.servers) {
      match();
    }
  });
  session.store.subscribe((s, prev) => {
    if (s.state !== prev.state || s.me?.identity !== prev.me?.identity) {
      match();
    }
  });

  registry.register({ name: "joinRequests", reset: () => store.setState({ requests: [] }) });
  return store;
}
