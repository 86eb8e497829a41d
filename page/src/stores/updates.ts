// The updates store: where the self-updater stands, as the updater flow
// drives it. It only records; the flow does the checking and installing.
import type { Facade } from "../client/commands";
import { makeStore, type PageStore, type StoreRegistry } from "../client/runtime";

export type AvailableUpdate = { version: string; notes: string };
export type InstallState = "idle" | "downloading" | "ready" | "failed" | "stalled";
export type RestartState = "idle" | "waiting" | "failed";

export type UpdatesStoreState = {
  currentVersion: string | null;
  checking: boolean;
  lastCheckedMs: number | null;
  available: AvailableUpdate | null;
  install: InstallState;
  percent: number;
  restart: RestartState;
  later: boolean;
  refresh(): Promise<void>;
  checkStarted(): void;
  checkFinished(update: AvailableUpdate | null, timeMs: number): void;
  checkFailed(): void;
  downloadProgress(percent: number): void;
  downloadFailed(): void;
  downloadStalled(): void;
  ready(): void;
  putOff(): void;
  restartStarted(): void;
  restartFailed(): void;
};

const clampPercent = (value: number) => (Number.isNaN(value) ? 0 : Math.min(100, Math.max(0, value)));

export function createUpdates(deps: {
  commands: Pick<Facade, "appVersion">;
  registry: Pick<StoreRegistry, "register">;
}): PageStore<UpdatesStoreState> {
  const store = makeStore<UpdatesStoreState>((set, get) => ({
    currentVersion: null,
    checking: false,
    lastCheckedMs: null,
    available: null,
    install: "idle",
    percent: 0,
    restart: "idle",
    later: false,
    refresh: async () => {
      try {
        set({ currentVersion: await deps.commands.appVersion() });
      } catch {
        // The version shows once a later resync reads it.
      }
    },
    checkStarted: () => set({ checking: true }),
    checkFinished: (update, timeMs) => {
      const { available, install, later } = get();
      const sameVersion = update !== null && available !== null && update.version === available.version;
      const keepInstall = sameVersion && (install === "downloading" || install === "ready");
      set({
        checking: false,
        lastCheckedMs: timeMs,
        available: update,
        ...(keepInstall ? {} : { install: "idle", percent: 0, restart: "idle" }),
        later: later && sameVersion,
      });
    },
    checkFailed: () => set({ checking: false }),
    downloadProgress: (percent) => set({ install: "downloading", percent: clampPercent(percent) }),
    downloadFailed: () => set({ install: "failed" }),
    downloadStalled: () => set({ install: "stalled" }),
    ready: () => set({ install: "ready", percent: 100, restart: "idle" }),
    putOff: () => set({ later: true }),
    restartStarted: () => set({ restart: "waiting" }),
    restartFailed: () => set({ restart: "failed" }),
  }));
  deps.registry.register({
    name: "updates",
    refetch: () => store.getState().refresh(),
    reset: () => store.setState(store.getInitialState(), true),
  });
  return store;
}
