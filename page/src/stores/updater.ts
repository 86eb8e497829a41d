// The updater flow: when to check for a signed update, the background
// download with its progress and stall watchdog, and the restart into a
// ready update. What the user sees lives in the updates store; this module
// keeps only the bookkeeping that is never drawn (the found update's handle,
// the running check, the generations that make late answers harmless).
//
// The page is single-threaded: overlapping requests are ordered by the one
// shared check promise and by generation counters, not by locks.
import { loadProcess, loadUpdater } from "../client/lazy";
import { debug } from "../client/report";
import type { PageStore, StoreRegistry } from "../client/runtime";
import type { DownloadEvent } from "../client/chunks/updater";
import type { PrefsStoreState } from "./prefs";
import type { Session } from "./session";
import type { UpdatesStoreState } from "./updates";

export const CHECK_TIMEOUT_MS = 30_000;
export const CHECK_INTERVAL_MS = 21_600_000;
export const STALL_TICK_MS = 5_000;
export const STALL_LIMIT_MS = 60_000;
export const RESTART_TIMEOUT_MS = 15_000;

// UpdateHandle is a found release: its version, its notes (empty when the
// manifest has none), and what can be done with it.
export type UpdateHandle = {
  version: string;
  notes: string;
  download(onEvent: (event: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
  close(): Promise<void>;
};

// UpdaterAdapter is the page's side of the shell's updater and process
// plugins.
export type UpdaterAdapter = {
  // check answers null when the running version is the newest.
  check(): Promise<UpdateHandle | null>;
  relaunch(): Promise<void>;
  // installsWhileRunning is false where the installer ends the program and
  // so may only run at restart.
  installsWhileRunning(): boolean;
};

// chunkAdapter reaches the plugins through the two script chunks, loaded on
// first use.
export function chunkAdapter(userAgent: () => string = () => navigator.userAgent): UpdaterAdapter {
  return {
    check: async () => {
      const chunk = await loadUpdater();
      const update = await chunk.check({ timeout: CHECK_TIMEOUT_MS });
      if (update === null) {
        return null;
      }
      return {
        version: update.version,
        notes: update.body ?? "",
        download: (onEvent) => update.download(onEvent),
        install: () => update.install(),
        close: () => update.close(),
      };
    },
    relaunch: async () => {
      const chunk = await loadProcess();
      await chunk.relaunch();
    },
    installsWhileRunning: () => !userAgent().includes("Windows"),
  };
}

export type CheckResult =
  | { kind: "found"; version: string }
  | { kind: "upToDate" }
  | { kind: "failed" }
  | { kind: "busy" }
  | { kind: "noServer" };

export type UpdaterDeps = {
  updates: PageStore<UpdatesStoreState>;
  session: Pick<Session, "store" | "effectiveState">;
  prefs: PageStore<PrefsStoreState>;
  registry: Pick<StoreRegistry, "register" | "flushAll">;
  adapter?: UpdaterAdapter;
  // endpoint is the release manifest's address the build carries; empty in
  // a build made without an update server.
  endpoint: string;
};

export type Updater = {
  // endpoint is the build's release manifest address, "" without one; such
  // a build never checks, by hand or on the schedule.
  endpoint: string;
  checkNow(): Promise<CheckResult>;
  // startScheduler starts the automatic checks and answers their stop.
  startScheduler(): () => void;
  restartNow(): Promise<void>;
  later(): void;
};

const log = (what: string, error: unknown) => debug("updates", what, ": ", error);

export function createUpdater(deps: UpdaterDeps): Updater {
  const { updates } = deps;
  const hasServer = deps.endpoint.trim() !== "";
  const adapter = deps.adapter ?? chunkAdapter();
  let handle: UpdateHandle | null = null;
  let running: Promise<CheckResult> | null = null;
  let lastCheckStart: number | null = null;
  let stopScheduler: (() => void) | null = null;
  let downloadGeneration = 0;
  let restartGeneration = 0;
  let restartTimer: ReturnType<typeof setTimeout> | null = null;

  // letGo closes a handle; the flow never fails because of it.
  const letGo = (h: UpdateHandle) => {
    try {
      h.close().catch((e: unknown) => log("letting go of an update failed", e));
    } catch (e) {
      log("letting go of an update failed", e);
    }
  };

  const clearRestartTimer = () => {
    if (restartTimer !== null) {
      clearTimeout(restartTimer);
      restartTimer = null;
    }
  };

  const download = async (): Promise<void> => {
    const held = handle;
    const { available, install } = updates.getState();
    if (held === null || available === null || available.version !== held.version || install === "downloading" || install === "ready") {
      return;
    }
    downloadGeneration += 1;
    const generation = downloadGeneration;
    let total = 0;
    let received = 0;
    let lastEvent = Date.now();
    updates.getState().downloadProgress(0);

    const onEvent = (event: DownloadEvent) => {
      if (generation !== downloadGeneration) {
        return;
      }
      lastEvent = Date.now();
      switch (event.event) {
        case "Started":
          total = event.data.contentLength ?? 0;
          break;
        case "Progress":
          received += event.data.chunkLength;
          if (total > 0) {
            updates.getState().downloadProgress((received / total) * 100);
          }
          break;
        case "Finished":
          if (updates.getState().percent < 100) {
            updates.getState().downloadProgress(100);
          }
          break;
      }
    };

    let watchdog: ReturnType<typeof setInterval> | null = null;
    const stalled = new Promise<"stalled">((resolve) => {
      watchdog = setInterval(() => {
        if (Date.now() - lastEvent >= STALL_LIMIT_MS) {
          resolve("stalled");
        }
      }, STALL_TICK_MS);
    });
    const work = (async (): Promise<"ready" | "failed"> => {
      try {
        await held.download(onEvent);
        if (adapter.installsWhileRunning()) {
          await held.install();
        }
        return "ready";
      } catch (e) {
        log("the update was not downloaded or installed", e);
        return "failed";
      }
    })();

    const outcome = await Promise.race([work, stalled]);
    if (watchdog !== null) {
      clearInterval(watchdog);
    }
    if (generation !== downloadGeneration) {
      return;
    }
    // Nothing of this download may touch the store after its outcome.
    downloadGeneration += 1;
    switch (outcome) {
      case "stalled":
        log("the update's download stopped making progress", "no progress for 60 seconds");
        updates.getState().downloadStalled();
        break;
      case "failed":
        updates.getState().downloadFailed();
        break;
      case "ready":
        updates.getState().ready();
        break;
    }
  };

  const runCheck = async (): Promise<CheckResult> => {
    lastCheckStart = Date.now();
    updates.getState().checkStarted();
    let found: UpdateHandle | null;
    try {
      found = await adapter.check();
    } catch (e) {
      log("the update check failed", e);
      updates.getState().checkFailed();
      return { kind: "failed" };
    }
    const { available, install } = updates.getState();
    const alreadyReady =
      found !== null && handle !== null && found.version === handle.version && available?.version === found.version && install === "ready";
    if (alreadyReady && found !== null) {
      // The downloaded update wins over the same one found again.
      letGo(found);
      found = handle;
    } else {
      if (handle !== null && handle !== found) {
        letGo(handle);
      }
      handle = found;
    }
    updates.getState().checkFinished(found === null ? null : { version: found.version, notes: found.notes }, Date.now());
    if (found !== null && updates.getState().install === "idle") {
      void download();
    }
    return found === null ? { kind: "upToDate" } : { kind: "found", version: found.version };
  };

  const checkNow = (): Promise<CheckResult> => {
    if (!hasServer) {
      return Promise.resolve({ kind: "noServer" });
    }
    if (running !== null) {
      return running;
    }
    if (updates.getState().install === "downloading") {
      return Promise.resolve({ kind: "busy" });
    }
    const check = runCheck();
    running = check;
    const forget = () => {
      if (running === check) {
        running = null;
      }
    };
    check.then(forget, forget);
    return check;
  };

  const restartNow = async (): Promise<void> => {
    const { install, restart } = updates.getState();
    if (install !== "ready" || restart === "waiting") {
      return;
    }
    restartGeneration += 1;
    const generation = restartGeneration;
    const fail = () => {
      if (generation !== restartGeneration) {
        return;
      }
      clearRestartTimer();
      updates.getState().restartFailed();
    };
    updates.getState().restartStarted();
    clearRestartTimer();
    restartTimer = setTimeout(fail, RESTART_TIMEOUT_MS);
    try {
      // The restart ends this page: pending read markers and preferences
      // must be written first, as a lock writes them.
      await deps.registry.flushAll();
      if (!adapter.installsWhileRunning() && handle !== null) {
        await handle.install();
      }
      await adapter.relaunch();
    } catch (e) {
      log("restarting into the update failed", e);
      fail();
    }
  };

  const startScheduler = (): (() => void) => {
    stopScheduler?.();
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const allowed = () => {
      const prefs = deps.prefs.getState();
      return hasServer && deps.session.effectiveState() === "unlocked" && prefs.loaded && prefs.autoCheckUpdates === true;
    };
    const untilNext = () => (lastCheckStart === null ? 0 : Math.max(0, lastCheckStart + CHECK_INTERVAL_MS - Date.now()));
    const setTimer = (ms: number) => {
      timer = setTimeout(tick, ms);
    };
    const clearTimer = () => {
      if (timer !== null) {
        clearTimeout(timer);
        timer = null;
      }
    };
    function tick() {
      timer = null;
      if (stopped || !allowed()) {
        return;
      }
      const wait = untilNext();
      if (wait > 0) {
        setTimer(wait);
      } else if (updates.getState().install === "downloading") {
        // A running download stands for this check.
        lastCheckStart = Date.now();
        setTimer(CHECK_INTERVAL_MS);
      } else {
        void checkNow().finally(reschedule);
      }
    }
    function reschedule() {
      if (stopped) {
        return;
      }
      if (!allowed()) {
        clearTimer();
      } else if (timer === null) {
        setTimer(untilNext());
      }
    }
    reschedule();
    const stopPrefs = deps.prefs.subscribe(reschedule);
    const stopSession = deps.session.store.subscribe(reschedule);
    const stop = () => {
      stopped = true;
      clearTimer();
      stopPrefs();
      stopSession();
      if (stopScheduler === stop) {
        stopScheduler = null;
      }
    };
    stopScheduler = stop;
    return stop;
  };

  deps.registry.register({
    name: "updater",
    reset: () => {
      if (handle !== null) {
        letGo(handle);
      }
      handle = null;
      running = null;
      lastCheckStart = null;
      downloadGeneration += 1;
      restartGeneration += 1;
      clearRestartTimer();
    },
  });

  return { endpoint: deps.endpoint, checkNow, startScheduler, restartNow, later: () => updates.getState().putOff() };
}
