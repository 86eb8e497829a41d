// The people store: other identities' public profiles, loaded on demand,
// one load per identity at a time. A profile the host does not know is kept
// as null and not asked again; a failed load is silent and asked again next
// time. When the host says a profile changed, one held is read again and
// the old one stays shown until the new one is in.
import type { Facade } from "../client/commands";
import { makeStore, type EventDispatcher, type PageStore, type StoreRegistry } from "../client/runtime";
import type { PublicProfileDto } from "../client/types";
import { onIdentityChange, type Session } from "./session";

export type PeopleStoreState = {
  profiles: Record<string, PublicProfileDto | null>;
  loadProfile(identity: string): Promise<void>;
};

export type PeopleDeps = {
  commands: Pick<Facade, "profileOf">;
  registry: Pick<StoreRegistry, "register">;
  dispatcher: Pick<EventDispatcher, "on">;
  session: Pick<Session, "activeIdentity" | "store">;
};

export function createPeople({ commands, registry, dispatcher, session }: PeopleDeps): PageStore<PeopleStoreState> {
  let generation = 0;
  let seen: string | null = null;
  let loads = new Map<string, Promise<void>>();

  const store: PageStore<PeopleStoreState> = makeStore<PeopleStoreState>((_set, get) => ({
    profiles: {},
    loadProfile: (identity) => (identity in get().profiles ? Promise.resolve() : load(identity)),
  }));

  // stale marks the identities whose load in flight began before the host
  // said their profile changed: its answer may be the old profile.
  let stale = new Set<string>();

  // load asks the host for identity's profile, sharing a load in flight
  // unless that one is stale.
  function load(identity: string): Promise<void> {
    const me = session.activeIdentity();
    if (me === null) {
      return Promise.resolve();
    }
    const running = loads.get(identity);
    if (running !== undefined && !stale.has(identity)) {
      return running;
    }
    stale.delete(identity);
    const mine = generation;
    const ours = loads;
    const loading: Promise<void> = commands.profileOf(identity).then((answer) => {
      if (mine !== generation || ours.get(identity) !== loading) {
        return;
      }
      ours.delete(identity);
      if (session.activeIdentity() === me && answer.status === "ok") {
        store.setState({ profiles: { ...store.getState().profiles, [identity]: answer.data } });
      }
    });
    loads.set(identity, loading);
    return loading;
  }

  dispatcher.on("profileChanged", ({ identity }) => {
    if (session.activeIdentity() === null) {
      return;
    }
    if (loads.has(identity)) {
      stale.add(identity);
    }
    if (identity in store.getState().profiles || loads.has(identity)) {
      void load(identity);
    }
  });

  const empty = (): void => {
    generation += 1;
    loads = new Map();
    stale = new Set();
    store.setState({ profiles: {} });
  };

  // follow empties the store when `identity` is not the one it belongs to.
  const follow = (identity: string | null): void => {
    if (identity === null || identity !== seen) {
      seen = identity;
      empty();
    }
  };
  onIdentityChange(session, follow);

  registry.register({
    name: "people",
    refetch: async () => {
      follow(session.activeIdentity());
    },
    reset: () => {
      seen = null;
      empty();
    },
  });
  return store;
}
