// The trust store: where the Trusted Friend handshake stands with each peer,
// the consent warnings of requests waiting for an answer, the direct links
// the user opened, and how each room's traffic travels.
//
// Answers never undo what a later event said: a refresh's changes are
// replayed through the replay gate, a revoke or a newer connect raises the
// peer's link generation, and a "transportChanged" event raises the room's
// transport generation, dropping the answers in flight.
import type { Facade } from "../client/commands";
import { makeStore, type EventDispatcher, type PageStore, type StoreRegistry } from "../client/runtime";
import type { AppError, ConsentWarningDto, PathKindDto, Result, RoomTransportDto, TrustStateDto } from "../client/types";
import { ReplayGate } from "./replayGate";
import { onIdentityChange, type Session } from "./session";

export type Link = { state: "connecting" } | { state: "open"; path: PathKindDto } | { state: "failed"; error: AppError };

export type TrustStoreState = {
  loaded: boolean;
  peers: Record<string, TrustStateDto>;
  pending: ConsentWarningDto[];
  links: Record<string, Link>;
  transports: Record<string, RoomTransportDto>;
  error: AppError | null;
  refresh(): Promise<void>;
  request(peer: string): Promise<Result<TrustStateDto>>;
  accept(peer: string): Promise<Result<TrustStateDto>>;
  revoke(peer: string): Promise<Result<null>>;
  connect(peer: string): Promise<Result<PathKindDto>>;
  loadTransport(room: string): Promise<Result<RoomTransportDto | null>>;
};

const RANK: Record<TrustStateDto, number> = {
  none: 0,
  outgoingPending: 1,
  incomingPending: 1,
  awaitingReciprocation: 2,
  mutual: 3,
};

// higher is the state of the two that is further along, `a` on a tie.
export function higher(a: TrustStateDto, b: TrustStateDto): TrustStateDto {
  return RANK[b] > RANK[a] ? b : a;
}

export type TrustDeps = {
  commands: Pick<
    Facade,
    | "listFriends"
    | "pendingTrustRequests"
    | "trustState"
    | "roomTransport"
    | "requestTrustedFriend"
    | "acceptTrustedFriend"
    | "revokeTrustedFriend"
    | "connectTrustedFriend"
  >;
  registry: Pick<StoreRegistry, "register">;
  dispatcher: Pick<EventDispatcher, "on">;
  session: Pick<Session, "activeIdentity" | "store">;
};

const without = <V>(map: Record<string, V>, key: string): Record<string, V> => {
  const out = { ...map };
  delete out[key];
  return out;
};

export function createTrust({ commands, registry, dispatcher, session }: TrustDeps): PageStore<TrustStoreState> {
  let generation = 0;
  let owner: string | null = null;
  let linkGenerations = new Map<string, number>();
  let transportGenerations = new Map<string, number>();
  const gate = new ReplayGate();
  const noteError = (error: AppError) => session.store.getState().noteError(error);
  const active = () => session.activeIdentity();
  const get = () => store.getState();
  const set = (change: Partial<TrustStoreState>) => store.setState(change);
  const bump = (map: Map<string, number>, key: string): number => {
    const next = (map.get(key) ?? 0) + 1;
    map.set(key, next);
    return next;
  };

  // gated makes `change` for the active identity through the replay gate.
  const gated = (change: () => void): void => {
    const identity = active();
    if (identity === null) {
      return;
    }
    gate.apply(() => {
      if (active() === identity) {
        change();
      }
    });
  };

  const forgetPeer = (peer: string): void => {
    bump(linkGenerations, peer);
    gated(() =>
      set({
        peers: { ...get().peers, [peer]: "none" },
        pending: get().pending.filter((w) => w.peer !== peer),
        links: without(get().links, peer),
      }),
    );
  };

  const loadTransport = async (room: string): Promise<Result<RoomTransportDto | null>> => {
    const identity = active();
    if (identity === null) {
      return { status: "ok", data: null };
    }
    const mine = bump(transportGenerations, room);
    const transports = transportGenerations;
    const answer = await commands.roomTransport(room);
    if (transports !== transportGenerations || transports.get(room) !== mine || active() !== identity) {
      return answer;
    }
    if (answer.status === "error") {
      noteError(answer.error);
    } else {
      set({ transports: { ...get().transports, [room]: answer.data } });
    }
    return answer;
  };

  // adopt empties the store when `identity` is not the one it belongs to;
  // answers still on their way for the previous one are dropped.
  const adopt = (identity: string | null): void => {
    if (identity === owner) {
      return;
    }
    owner = identity;
    generation += 1;
    linkGenerations = new Map();
    transportGenerations = new Map();
    gate.drop();
    store.setState(store.getInitialState(), true);
  };

  const refresh = async (): Promise<void> => {
    const identity = active();
    adopt(identity);
    generation += 1;
    const mine = generation;
    if (identity === null) {
      return;
    }
    gate.begin();
    for (const room of Object.keys(get().transports)) {
      void loadTransport(room);
    }
    const [friends, pending] = await Promise.all([commands.listFriends(), commands.pendingTrustRequests()]);
    if (mine !== generation) {
      return;
    }
    const held = get();
    const asked = [
      ...new Set([
        ...(friends.status === "ok" ? friends.data.map((f) => f.identity) : Object.keys(held.peers)),
        ...(pending.status === "ok" ? pending.data : held.pending).map((w) => w.peer),
      ]),
    ];
    const states = await Promise.all(asked.map((peer) => commands.trustState(peer)));
    if (mine !== generation) {
      return;
    }
    const peers: Record<string, TrustStateDto> = {};
    let stateError: AppError | null = null;
    asked.forEach((peer, i) => {
      const answer = states[i]!;
      if (answer.status === "ok") {
        peers[peer] = answer.data;
      } else {
        stateError ??= answer.error;
        peers[peer] = get().peers[peer] ?? "none";
      }
    });
    const error =
      (friends.status === "error" ? friends.error : null) ?? (pending.status === "error" ? pending.error : null) ?? stateError;
    set({ loaded: true, peers, pending: pending.status === "ok" ? pending.data : get().pending, error });
    gate.land();
  };

  const store = makeStore<TrustStoreState>(() => ({
    loaded: false,
    peers: {},
    pending: [],
    links: {},
    transports: {},
    error: null,
    refresh,
    request: async (peer) => {
      const answer = await commands.requestTrustedFriend(peer);
      if (answer.status === "error") {
        noteError(answer.error);
      } else {
        gated(() => set({ peers: { ...get().peers, [peer]: answer.data } }));
      }
      return answer;
    },
    accept: async (peer) => {
      const answer = await commands.acceptTrustedFriend(peer);
      if (answer.status === "error") {
        noteError(answer.error);
      } else {
        gated(() =>
          set({
            peers: { ...get().peers, [peer]: higher(get().peers[peer] ?? "none", answer.data) },
            pending: get().pending.filter((w) => w.peer !== peer),
          }),
        );
      }
      return answer;
    },
    revoke: async (peer) => {
      const answer = await commands.revokeTrustedFriend(peer);
      if (answer.status === "error") {
        noteError(answer.error);
      } else {
        forgetPeer(peer);
      }
      return answer;
    },
    connect: async (peer) => {
      const mine = bump(linkGenerations, peer);
      const links = linkGenerations;
      set({ links: { ...get().links, [peer]: { state: "connecting" } } });
      const answer = await commands.connectTrustedFriend(peer);
      if (links !== linkGenerations || links.get(peer) !== mine) {
        return answer;
      }
      // Dialling a friend never talks to the relay: "relay_unreachable"
      // here says the friend's device did not answer, and must not mark
      // the relay offline.
      if (answer.status === "error" && answer.error.kind !== "relay_unreachable") {
        noteError(answer.error);
      }
      const link: Link = answer.status === "ok" ? { state: "open", path: answer.data } : { state: "failed", error: answer.error };
      set({ links: { ...get().links, [peer]: link } });
      return answer;
    },
    loadTransport,
  }));

  dispatcher.on("trust", ({ event }) => {
    switch (event.type) {
      case "incomingRequest": {
        const { warning } = event;
        gated(() =>
          set({
            peers: { ...get().peers, [warning.peer]: "incomingPending" },
            pending: [...get().pending.filter((w) => w.peer !== warning.peer), warning],
          }),
        );
        return;
      }
      case "mutual":
        gated(() =>
          set({ peers: { ...get().peers, [event.peer]: "mutual" }, pending: get().pending.filter((w) => w.peer !== event.peer) }),
        );
        return;
      case "revoked":
        forgetPeer(event.peer);
        return;
      case "addressUpdated":
        return;
      case "ownStep":
        // Another device of this account asked or answered: what this one
        // shows (a request still to review above all) is read again.
        void refresh();
        return;
    }
  });
  dispatcher.on("transportChanged", ({ room, transport }) => {
    bump(transportGenerations, room);
    if (active() !== null) {
      set({ transports: { ...get().transports, [room]: transport } });
    }
  });

  onIdentityChange(session, adopt);

  registry.register({
    name: "trust",
    refetch: () => get().refresh(),
    reset: () => {
      generation += 1;
      owner = null;
      linkGenerations = new Map();
      transportGenerations = new Map();
      gate.drop();
      store.setState(store.getInitialState(), true);
    },
  });
  return store;
}
