// The preferences store: the saved configuration (which relay, which call
// server, whether to check for updates) and the page's own preferences of
// the active identity, kept as the "prefs" app-state blob.
//
// The preferences are read once per identity; later resyncs re-read only
// the configuration. A preference changed before the read finished keeps
// its value over what was read and is written once the read is in.
import type { Facade } from "../client/commands";
import { makeError } from "../client/errors";
import { makeStore, type PageStore, type StoreRegistry } from "../client/runtime";
import type { AppConfig, AppError, Result } from "../client/types";
import { AppStateWriter, readAppState, type JsonValue } from "./appState";
import { onIdentityChange, type Session } from "./session";

export type Density = "comfortable" | "compact";

export const PREFS_KEY = "prefs";
export const PREFS_WRITE_DELAY_MS = 200;
export const DISMISSED_ANNOUNCEMENTS_LIMIT = 20;

// Prefs are the members the "prefs" blob holds.
export type Prefs = {
  density: Density;
  joinMuted: boolean;
  joinDeafened: boolean;
  dismissedUpdates: string[];
  dismissedAnnouncements: string[];
};

type PrefName = keyof Prefs;
const PREF_NAMES: PrefName[] = ["density", "joinMuted", "joinDeafened", "dismissedUpdates", "dismissedAnnouncements"];

export function defaultPrefs(): Prefs {
  return { density: "comfortable", joinMuted: false, joinDeafened: false, dismissedUpdates: [], dismissedAnnouncements: [] };
}

const texts = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];

// readPrefs coerces a stored blob: anything that is not an object gives the
// defaults, and each member that does not fit gives its default.
export function readPrefs(value: unknown): Prefs {
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    return defaultPrefs();
  }
  const v = value as Record<string, unknown>;
  return {
    density: v.density === "compact" ? "compact" : "comfortable",
    joinMuted: v.joinMuted === true,
    joinDeafened: v.joinDeafened === true,
    dismissedUpdates: texts(v.dismissedUpdates),
    dismissedAnnouncements: texts(v.dismissedAnnouncements).slice(-DISMISSED_ANNOUNCEMENTS_LIMIT),
  };
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

// sameRelay answers whether two configurations name one relay: the same
// origin text and the same id ignoring case.
export function sameRelay(a: AppConfig, b: AppConfig): boolean {
  return a.relayUrl === b.relayUrl && a.relayId.toLowerCase() === b.relayId.toLowerCase();
}

export type PrefsStoreState = Prefs & {
  loaded: boolean;
  config: AppConfig | null;
  autoCheckUpdates: boolean | null;
  error: AppError | null;
  refresh(): Promise<void>;
  saveConfig(config: AppConfig): Promise<Result<null>>;
  setAutoCheckUpdates(flag: boolean): Promise<Result<null>>;
  setDensity(value: Density): void;
  setJoinMuted(flag: boolean): void;
  setJoinDeafened(flag: boolean): void;
  dismissUpdate(version: string): void;
  dismissAnnouncement(id: string): void;
};

export type PrefsDeps = {
  commands: Pick<Facade, "getConfig" | "saveConfig" | "appStateGet" | "appStatePut">;
  registry: Pick<StoreRegistry, "register" | "resync" | "flushAll">;
  session: Pick<Session, "activeIdentity" | "busy" | "store">;
};

export function createPrefs({ commands, registry, session }: PrefsDeps): PageStore<PrefsStoreState> {
  let generation = 0;
  // The identity the preferences were read for (or are being read for).
  let identity: string | null = null;
  const early = new Set<PrefName>();
  // Failed preference writes are dropped: the next change writes again.
  const writer = new AppStateWriter(
    { commands, activeIdentity: session.activeIdentity, busy: session.busy },
    PREFS_WRITE_DELAY_MS,
    () => undefined,
  );

  const store = makeStore<PrefsStoreState>((set, get) => {
    const blobOf = (s: Prefs): JsonValue => {
      const blob: Record<string, JsonValue> = {};
      for (const name of PREF_NAMES) {
        blob[name] = s[name];
      }
      return blob;
    };

    const queueWrite = (): void => {
      const owner = identity;
      if (owner === null) {
        return;
      }
      writer.put(owner, PREFS_KEY, () =>
        identity === owner && session.activeIdentity() === owner && get().loaded ? blobOf(get()) : undefined,
      );
    };

    const setPref = <K extends PrefName>(name: K, value: Prefs[K]): void => {
      set({ [name]: value } as Partial<PrefsStoreState>);
      const active = session.activeIdentity();
      if (active === null || active !== identity) {
        return;
      }
      if (get().loaded) {
        queueWrite();
      } else {
        early.add(name);
      }
    };

    const configFlag = (config: AppConfig | null) => config?.autoCheckUpdates ?? true;

    const saveConfig = async (config: AppConfig): Promise<Result<null>> => {
      const held = get().config;
      const relayChanged = held !== null && !sameRelay(held, config);
      if (relayChanged) {
        // Pending writes belong to the engine of the old relay.
        await registry.flushAll();
      }
      const answer = await commands.saveConfig(config);
      if (answer.status === "error") {
        return answer;
      }
      set({ config: { ...config, relayId: config.relayId.toLowerCase() }, autoCheckUpdates: config.autoCheckUpdates });
      if (held === null || relayChanged) {
        await registry.resync();
      }
      return answer;
    };

    const refresh = async (): Promise<void> => {
      generation += 1;
      const mine = generation;
      const active = session.activeIdentity();
      if (active !== identity) {
        identity = active;
        early.clear();
        writer.drop();
        set({ loaded: false, autoCheckUpdates: null, ...defaultPrefs() });
      }
      if (active !== null && get().loaded) {
        const answer = await commands.getConfig();
        if (mine !== generation) {
          return;
        }
        if (answer.status === "error") {
          set({ error: answer.error });
        } else {
          set({ config: answer.data, autoCheckUpdates: configFlag(answer.data), error: null });
        }
        return;
      }
      const [config, blob] = await Promise.all([
        commands.getConfig(),
        active === null
          ? Promise.resolve<Result<null>>({ status: "ok", data: null })
          : readAppState(commands, PREFS_KEY, isObject),
      ]);
      if (mine !== generation) {
        return;
      }
      if (config.status === "error" || blob.status === "error") {
        set({ error: config.status === "error" ? config.error : (blob as { error: AppError }).error });
        return;
      }
      const prefs = readPrefs(blob.data);
      const current = get();
      for (const name of early) {
        (prefs as Record<PrefName, unknown>)[name] = current[name];
      }
      set({ loaded: true, config: config.data, autoCheckUpdates: configFlag(config.data), ...prefs, error: null });
      if (early.size > 0) {
        queueWrite();
      }
      early.clear();
    };

    return {
      loaded: false,
      config: null,
      autoCheckUpdates: null,
      ...defaultPrefs(),
      error: null,
      refresh,
      saveConfig,
      setAutoCheckUpdates: async (flag) => {
        const config = get().config;
        if (config === null) {
          return { status: "error", error: makeError("not_configured", null, "no relay is configured yet") };
        }
        return saveConfig({ ...config, autoCheckUpdates: flag });
      },
      setDensity: (value) => setPref("density", value),
      setJoinMuted: (flag) => setPref("joinMuted", flag),
      setJoinDeafened: (flag) => setPref("joinDeafened", flag),
      dismissUpdate: (version) => {
        const listed = get().dismissedUpdates;
        if (!listed.includes(version)) {
          setPref("dismissedUpdates", [...listed, version]);
        }
      },
      dismissAnnouncement: (id) => {
        const listed = get().dismissedAnnouncements;
        if (!listed.includes(id)) {
          setPref("dismissedAnnouncements", [...listed, id].slice(-DISMISSED_ANNOUNCEMENTS_LIMIT));
        }
      },
    };
  });

  onIdentityChange(session, (active) => {
    if (active !== identity) {
      identity = active;
      early.clear();
      writer.drop();
      store.setState({ loaded: false, autoCheckUpdates: null, ...defaultPrefs() });
    }
  });

  registry.register({
    name: "prefs",
    refetch: () => store.getState().refresh(),
    flush: () => writer.flush(),
    reset: () => {
      generation += 1;
      identity = null;
      early.clear();
      writer.drop();
      store.setState(store.getInitialState(), true);
    },
  });
  return store;
}
