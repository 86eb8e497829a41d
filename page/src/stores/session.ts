// The session store: the page's picture of what the host engine can do now
// (no configuration, no account, locked, unlocked) and of the identity the
// user acts as. Every other store takes the active identity from it and
// reports its failed commands to it through `noteError`. It also holds the
// page-wide busy count of exclusive operations and the single lock in
// flight.
//
// The page runs on one thread: late answers are dropped by the refresh
// generation, `lock` is single-flight, and the actions that open a session
// wait for a pending lock so a new session never overlaps one.
import type { Facade } from "../client/commands";
import { makeStore, type PageStore, type StoreRegistry } from "../client/runtime";
import type {
  AccountNoticeDto,
  LostDto,
  AppError,
  DeviceDto,
  EngineStateDto,
  IdentityDto,
  ProfileDto,
  Result,
  SessionDto,
  SignUpDto,
} from "../client/types";

export type SessionState = "unknown" | "notConfigured" | "noVault" | "locked" | "unlocked";

// Me is the active identity while unlocked.
export type Me = {
  index: number;
  identity: string;
  device: string;
  username: string;
  kind: "main" | "burner";
  online: boolean;
  passwordAccount: boolean;
  profile: ProfileDto | null;
};

export type SessionActions = {
  refresh(): Promise<void>;
  // refreshDevices reads the account's devices again, as when a sync pass
  // found them changed.
  refreshDevices(): Promise<void>;
  // noteError also ends the session when the relay refused it for good.
  noteError(error: AppError): void;
  noteRelayReached(): void;
  // noteRelayLost is told the host could not reach the relay (a pass or a
  // post it kept said so) while no command answered it.
  noteRelayLost(): void;
  // noteSynced takes a sync pass that went through (the host's relayState
  // with the relay reached): what the relay held for the account is on
  // this device now.
  noteSynced(): void;
  unlock(password: string): Promise<Result<SessionDto>>;
  signIn(accountName: string, password: string): Promise<Result<SessionDto>>;
  signUp(accountName: string, username: string, password: string): Promise<Result<SignUpDto>>;
  resetPassword(accountName: string, recoveryPhrase: string, newPassword: string): Promise<Result<SessionDto>>;
  linkDevice(code: string, newPassword: string): Promise<Result<SessionDto>>;
  // adoptPassword makes a password set on another device this device's;
  // chooseAccountName gives the account another name when its own went to
  // another account. Each clears its notice once it succeeds.
  adoptPassword(password: string): Promise<Result<SessionDto>>;
  chooseAccountName(accountName: string, password: string): Promise<Result<SessionDto>>;
  // noteNotice takes a notice heard outside a session answer, as when a
  // sync pass finds the password changed elsewhere: the page event that
  // tells of one calls it. It holds only while the session is open.
  noteNotice(notice: AccountNoticeDto, lost?: LostDto[]): void;
  // dismissNotice lets a notice that asks nothing of the user go.
  dismissNotice(): void;
  switchIdentity(index: number): Promise<Result<SessionDto>>;
  createIdentity(username: string): Promise<Result<IdentityDto>>;
  lock(): Promise<Result<null>>;
  signOut(): Promise<Result<null>>;
  wipe(): Promise<Result<null>>;
};

export type SessionStoreState = {
  state: SessionState;
  identities: IdentityDto[];
  me: Me | null;
  devices: DeviceDto[];
  linkedDevice: boolean;
  relayReachable: boolean;
  error: AppError | null;
  wipeError: AppError | null;
  locking: boolean;
  // fetching holds from a sign-in that put the account on this device
  // (signing in, linking, a reset with the phrase where no account was)
  // until the first sync pass that went through: the friend and server
  // lists are still on their way, not empty. A lock keeps it.
  fetching: boolean;
  // refusal is the error kind with which the relay ended the last session
  // (a suspended account, a revoked device), until a session opens again;
  // a revocation heard before the program last started counts too.
  refusal: RefusalKind | null;
  // notice is what opening the session found that the user must be told,
  // until it is dealt with or the session closes. It is the account's, so
  // an identity switch whose answer brings none keeps the one held.
  notice: AccountNoticeDto | null;
  // lost names, with a damaged store, the kinds lost that the user must
  // act on; it goes with the notice.
  lost: LostDto[];
} & SessionActions;

// The refusals after which this device cannot stay signed in.
export type RefusalKind = "relay_account_suspended" | "relay_device_revoked";
export const isRefusal = (kind: string): kind is RefusalKind =>
  kind === "relay_account_suspended" || kind === "relay_device_revoked";

type SessionCommands = Pick<
  Facade,
  | "engineState"
  | "listIdentities"
  | "signedProfile"
  | "listDevices"
  | "unlockVault"
  | "signIn"
  | "signUp"
  | "resetPasswordWithPhrase"
  | "linkDevice"
  | "adoptAccountPassword"
  | "chooseAccountName"
  | "switchIdentity"
  | "createIdentity"
  | "lockSession"
  | "signOut"
  | "panicWipe"
>;

export type SessionDeps = {
  commands: SessionCommands;
  registry: Pick<StoreRegistry, "register" | "resync" | "flushAll" | "resetAll">;
};

// Session is the store with the page-wide functions that go with it.
export type Session = {
  store: PageStore<SessionStoreState>;
  // exclusive runs `work` holding the page busy, after flushing every
  // store's pending writes when `flush` is set.
  exclusive<T>(work: () => Promise<T>, flush: boolean): Promise<T>;
  busy(): boolean;
  // effectiveState is "locked" while a lock is under way, else `state`.
  effectiveState(): SessionState;
  // activeIdentity is `me.identity` while unlocked, else null; it ignores
  // `locking`.
  activeIdentity(): string | null;
};

// onIdentityChange calls `change` with the active identity (null unless
// unlocked) each time it differs from the one last seen, inside the session
// change that moved it. A store holding one identity's data empties itself
// there: the session store publishes the next identity before any later
// refetch runs, and a screen drawn in between must not show the previous
// identity's data under it, nor ask the host about it. Answers the
// unsubscription.
export function onIdentityChange(
  session: Pick<Session, "activeIdentity" | "store">,
  change: (identity: string | null) => void,
): () => void {
  let seen = session.activeIdentity();
  return session.store.subscribe(() => {
    const identity = session.activeIdentity();
    if (identity !== seen) {
      seen = identity;
      change(identity);
    }
  });
}

type Unlocked = Extract<EngineStateDto, { type: "unlocked" }>;

// The members a refresh that finds no open session sets.
const closed = (): Partial<SessionStoreState> => ({ identities: [], me: null, devices: [], error: null, locking: false, notice: null, lost: [] });
// A refresh that finds no account here has nothing on its way either.
const empty = (): Partial<SessionStoreState> => ({ ...closed(), linkedDevice: false, fetching: false });

export function createSession({ commands, registry }: SessionDeps): Session {
  // The last successful session answer, used for what `engine_state` does
  // not say (online, password account) about the same identity.
  let lastSession: SessionDto | null = null;
  let generation = 0;
  let busyCount = 0;
  let pendingLock: Promise<Result<null>> | null = null;

  const exclusive = async <T>(work: () => Promise<T>, flush: boolean): Promise<T> => {
    busyCount += 1;
    try {
      if (flush) {
        await registry.flushAll();
      }
      return await work();
    } finally {
      busyCount -= 1;
    }
  };

  const store = makeStore<SessionStoreState>((set, get) => {
    const noteError = (error: AppError): void => {
      if (isRefusal(error.kind) && get().state === "unlocked") {
        // The host has locked already when a sync pass found it; from a
        // command the page asks for the lock itself.
        set({ refusal: error.kind });
        void lock();
        return;
      }
      if (error.kind === "not_on_linked_device" && !get().linkedDevice) {
        set({ linkedDevice: true });
      }
      if (error.kind === "relay_unreachable" && get().relayReachable) {
        set({ relayReachable: false });
      }
    };

    // waitForLock lets a pending lock settle before a session opens.
    const waitForLock = async (): Promise<void> => {
      if (pendingLock !== null) {
        await pendingLock.catch(() => undefined);
      }
    };

    // apply takes a session answer: on success it remembers the record,
    // takes its `online` and its notice, ends a lock and resyncs every
    // store. A switch keeps a notice its answer does not repeat.
    const apply = async <T>(
      answer: Result<T>,
      record: (data: T) => SessionDto,
      options: { keepWipeError?: boolean; keepNotice?: boolean } = {},
    ): Promise<Result<T>> => {
      if (answer.status === "error") {
        noteError(answer.error);
        return answer;
      }
      lastSession = record(answer.data);
      // A refresh still in flight describes the session before this one.
      generation += 1;
      const notice = lastSession.notice ?? (options.keepNotice ? get().notice : null);
      const lost = lastSession.notice !== null ? lastSession.lost : options.keepNotice ? get().lost : [];
      set({
        relayReachable: lastSession.online,
        locking: false,
        refusal: null,
        notice,
        lost,
        ...(options.keepWipeError ? {} : { wipeError: null }),
      });
      await registry.resync();
      return answer;
    };

    const loadUnlocked = async (mine: number, engine: Unlocked): Promise<void> => {
      const [listed, profile, devices] = await Promise.all([
        commands.listIdentities(),
        commands.signedProfile(),
        commands.listDevices(),
      ]);
      if (mine !== generation) {
        return;
      }
      const current = get();
      const same = current.me !== null && current.me.identity === engine.identity;
      const identities = listed.status === "ok" ? listed.data : current.identities;
      const entry =
        identities.find((i) => i.identity === engine.identity) ?? identities.find((i) => i.active) ?? null;
      const index = entry?.index ?? current.me?.index ?? 0;
      const matching = lastSession !== null && lastSession.identity === engine.identity ? lastSession : null;
      const prior = same ? current.me : null;
      const me: Me = {
        index,
        identity: engine.identity,
        device: engine.device,
        username: entry?.username ?? (profile.status === "ok" ? profile.data.username : matching?.username) ?? "",
        kind: index === 0 ? "main" : "burner",
        online: matching?.online ?? prior?.online ?? engine.relayRegistered,
        passwordAccount: matching?.passwordAccount ?? prior?.passwordAccount ?? true,
        profile: profile.status === "ok" ? profile.data : (prior?.profile ?? null),
      };
      const failure = [listed, profile, devices].find((a) => a.status === "error");
      const firstError = failure?.status === "error" ? failure.error : null;
      set({
        state: "unlocked",
        linkedDevice: engine.linkedDevice,
        identities,
        me,
        ...(same ? {} : { relayReachable: me.online }),
        devices: devices.status === "ok" ? devices.data : same ? current.devices : [],
        error: firstError,
      });
      if (firstError !== null) {
        noteError(firstError);
      }
    };

    const refresh = async (): Promise<void> => {
      generation += 1;
      const mine = generation;
      const answer = await commands.engineState();
      if (mine !== generation) {
        return;
      }
      if (answer.status === "error") {
        if (answer.error.kind === "not_configured") {
          set({ state: "notConfigured", ...empty() });
        } else {
          set({ error: answer.error });
        }
        return;
      }
      const engine = answer.data;
      switch (engine.type) {
        case "noVault":
          lastSession = null;
          set({ state: "noVault", ...empty() });
          return;
        case "locked":
          lastSession = null;
          // A revocation this device heard before it was started again
          // is said at once, before any password is typed.
          set({ state: "locked", ...closed(), ...(engine.revoked ? { refusal: "relay_device_revoked" as const } : {}) });
          return;
        case "unlocked":
          await loadUnlocked(mine, engine);
          return;
      }
    };

    const refreshDevices = async (): Promise<void> => {
      const before = get();
      if (before.state !== "unlocked" || before.me === null) {
        return;
      }
      const mine = generation;
      const identity = before.me.identity;
      const answer = await commands.listDevices();
      const now = get();
      // A refresh, a lock or an identity switch since then has its own list.
      if (mine !== generation || now.state !== "unlocked" || now.me?.identity !== identity) {
        return;
      }
      if (answer.status === "ok") {
        set({ devices: answer.data });
      } else {
        noteError(answer.error);
      }
    };

    const lock = (): Promise<Result<null>> => {
      if (pendingLock !== null) {
        return pendingLock;
      }
      if (get().state === "unlocked") {
        set({ locking: true });
      }
      const operation = exclusive(async () => {
        const answer = await commands.lockSession();
        if (answer.status === "ok") {
          set({ wipeError: null });
          await registry.resync();
        } else {
          noteError(answer.error);
          await refresh();
        }
        return answer;
      }, true);
      pendingLock = operation;
      const settle = () => {
        if (pendingLock === operation) {
          pendingLock = null;
        }
      };
      operation.then(settle, settle);
      return operation;
    };

    const same = (s: SessionDto) => s;

    // arriving runs a step that opens a session and, where this device held
    // no account before it, marks the account as still being fetched. The
    // mark is set before the step: the sync loop starts with the session,
    // and its first pass may be told before the answer is. A failed step
    // leaves no mark.
    const arriving = async <T>(step: () => Promise<Result<T>>): Promise<Result<T>> => {
      const fresh = get().state === "noVault";
      if (fresh) {
        set({ fetching: true });
      }
      const answer = await step();
      if (fresh && answer.status === "error") {
        set({ fetching: false });
      }
      return answer;
    };

    // mend takes the answer of a step that mends the open session: the
    // session stays, so no store needs reading again; the account's own
    // flags and the notice follow the answer.
    const mend = (answer: Result<SessionDto>): Result<SessionDto> => {
      if (answer.status === "error") {
        noteError(answer.error);
        return answer;
      }
      const data = answer.data;
      lastSession = data;
      const { me } = get();
      set({
        notice: data.notice,
        lost: data.lost,
        relayReachable: data.online,
        ...(me !== null && me.identity === data.identity ? { me: { ...me, online: data.online, passwordAccount: data.passwordAccount } } : {}),
      });
      return answer;
    };

    return {
      state: "unknown",
      identities: [],
      me: null,
      devices: [],
      linkedDevice: false,
      relayReachable: true,
      error: null,
      wipeError: null,
      locking: false,
      fetching: false,
      refusal: null,
      notice: null,
      lost: [],

      refresh,
      refreshDevices,
      noteError,
      noteRelayReached: () => {
        if (!get().relayReachable) {
          set({ relayReachable: true });
        }
      },
      noteRelayLost: () => {
        if (get().relayReachable) {
          set({ relayReachable: false });
        }
      },
      noteSynced: () => {
        if (get().fetching) {
          set({ fetching: false });
        }
      },
      unlock: async (password) => {
        await waitForLock();
        return apply(await commands.unlockVault(password), same);
      },
      signIn: async (accountName, password) => {
        await waitForLock();
        return arriving(async () => apply(await commands.signIn(accountName, password), same));
      },
      signUp: async (accountName, username, password) => {
        await waitForLock();
        return apply(await commands.signUp(accountName, username, password), (d) => d.session);
      },
      resetPassword: async (accountName, recoveryPhrase, newPassword) => {
        await waitForLock();
        return arriving(async () => apply(await commands.resetPasswordWithPhrase(accountName, recoveryPhrase, newPassword), same));
      },
      linkDevice: async (code, newPassword) => {
        await waitForLock();
        return arriving(async () => {
          const answer = await commands.linkDevice(code, newPassword);
          if (answer.status === "ok") {
            set({ linkedDevice: true });
          }
          return apply(answer, same);
        });
      },
      adoptPassword: async (password) => mend(await commands.adoptAccountPassword(password)),
      chooseAccountName: async (accountName, password) => mend(await commands.chooseAccountName(accountName, password)),
      noteNotice: (notice, lost = []) => {
        // Damage is told after whatever else is held: a notice that asks
        // something stays until it is settled. Damage told again names a
        // kind lost since.
        const held = get().notice;
        if (notice === "storeDamaged" && held !== null && held !== "storeDamaged") {
          return;
        }
        const news = lost.some((kind) => !get().lost.includes(kind));
        if (get().state === "unlocked" && (held !== notice || news)) {
          set({ notice, lost: notice === "storeDamaged" ? lost : [] });
        }
      },
      dismissNotice: () => {
        if (get().notice !== null) {
          set({ notice: null, lost: [] });
        }
      },
      switchIdentity: (index) =>
        exclusive(
          async () => apply(await commands.switchIdentity(index), same, { keepWipeError: true, keepNotice: true }),
          true,
        ),
      createIdentity: async (username) => {
        const answer = await commands.createIdentity(username);
        if (answer.status === "ok") {
          await refresh();
        } else {
          noteError(answer.error);
        }
        return answer;
      },
      lock,
      signOut: () =>
        exclusive(async () => {
          const answer = await commands.signOut();
          if (answer.status === "ok") {
            set({ wipeError: null });
            await registry.resync();
          } else {
            noteError(answer.error);
          }
          return answer;
        }, true),
      wipe: () =>
        exclusive(async () => {
          const answer = await commands.panicWipe();
          if (answer.status === "ok") {
            registry.resetAll();
            await registry.resync();
          } else {
            set({ wipeError: answer.error });
            await refresh();
          }
          return answer;
        }, false),
    };
  });

  registry.register({
    name: "session",
    stage: 0,
    refetch: () => store.getState().refresh(),
    reset: () => {
      lastSession = null;
      pendingLock = null;
      generation += 1;
      store.setState(store.getInitialState(), true);
    },
  });

  return {
    store,
    exclusive,
    busy: () => busyCount > 0,
    effectiveState: () => {
      const s = store.getState();
      return s.locking ? "locked" : s.state;
    },
    activeIdentity: () => {
      const s = store.getState();
      return s.state === "unlocked" ? (s.me?.identity ?? null) : null;
    },
  };
}
