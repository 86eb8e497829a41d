// The people store: other identities' public profiles, loaded on demand,
// one load per identity at a time. A profile the host does not know is kept
// as null and not asked again; a failed load is silent and asked again next
// time.
import type { Facade } from "../client/commands";
import { makeStore, type PageStore, type StoreRegistry } from "../client/runtime";
import type { PublicProfileDto } from "../client/types";
import { onIdentityChange, type Session } from "./session";

export type PeopleStoreState = {
  profiles: Record<string, PublicProfileDto | null>;
  loadProfile(identity: string): Promise<void>;
};

export type PeopleDeps = {
  commands: Pick<Facade, "profileOf">;
  registry: Pick<StoreRegistry, "register">;
  session: Pick<Session, "activeIdentity" | "store">;
};

export function createPeople({ commands, registry, session }: PeopleDeps): PageStore<PeopleStoreState> {
  let generation = 0;
  let seen: string | null = null;
  let loads = new Map<string, Promise<void>>();

  const store: PageStore<PeopleStoreState> = makeStore<PeopleStoreState>((set, get) => ({
    profiles: {},
    loadProfile: (identity) => {
      const me = session.activeIdentity();
      if (me === null || identity in get().profiles) {
        return Promise.resolve();
      }
      const running = loads.get(identity);
      if (running !== undefined) {
        return running;
      }
      const mine = generation;
      const ours = loads;
      const load = commands.profileOf(identity).then((answer) => {
        if (mine !== generation) {
          return;
        }
        ours.delete(identity);
        if (session.activeIdentity() === me && answer.status === "ok") {
          set({ profiles: { ...get().profiles, [identity]: answer.data } });
        }
      });
      loads.set(identity, load);
      return load;
    },
  }));

  const empty = (): void => {
    generation += 1;
    loads = new Map();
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
