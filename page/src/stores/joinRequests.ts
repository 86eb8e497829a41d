// The join-requests store: the requests to join a server this page made
// while it stayed unlocked, held in memory only. The page cannot read which
// server an invite names, so a request is taken by the first server that
// arrives after it and that this identity does not own; the later requests
// learn that server and wait for another one.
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
  // The servers that were active when the request was made, and those
  // that arrived since and went to another request.
  known: string[];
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
// hands each new server, in list order, to the first request that does not
// know it yet.
export function matchRequests(requests: readonly JoinRequest[], identity: string | null, servers: readonly ServerEntry[]): Matching {
  const matched = new Map<string, string>();
  if (requests.length === 0) {
    return { remaining: null, matched };
  }
  const kept = identity === null ? [] : requests.filter((r) => r.identity === identity);
  const candidates = servers.filter((s) => s.info.active && s.view !== null && s.view.owner !== identity).map((s) => s.info.server);
  let remaining = kept;
  for (const server of candidates) {
    const taker = remaining.find((r) => !r.known.includes(server));
    if (taker === undefined) {
      continue;
    }
    matched.set(taker.id, server);
    remaining = remaining
      .filter((r) => r !== taker)
      .map((r) => (r.known.includes(server) ? r : { ...r, known: [...r.known, server] }));
  }
  const dropped = kept.length !== requests.length;
  return { remaining: dropped || matched.size > 0 ? remaining : null, matched };
}

export function createJoinRequests({ commands, registry, session, lists, nav, now = Date.now }: JoinRequestsDeps): PageStore<JoinRequestsState> {
  let counter = 0;

  const store = makeStore<JoinRequestsState>((set, get) => ({
    requests: [],
    ask: async (text) => {
      const identity = session.activeIdentity();
      const known = lists.getState().servers.filter((s) => s.info.active).map((s) => s.info.server);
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
      const request: JoinRequest = { id: `join-${counter}`, identity: identity!, askedAtMs: now(), relayHost, known };
      set({ requests: [...get().requests, request] });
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
