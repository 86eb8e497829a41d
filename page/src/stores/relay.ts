// The relay the build comes with: the tests that a relay is it, connecting
// a new installation to it, its announcement, the refresher that keeps the
// call-server settings it announces current, and the re-probe that notices
// when the configured relay answers again. The announcement is read again
// at every unlock and whenever a sync pass finds it changed.
//
// Connect, the announcement refresh and the re-probe are single-flight: a
// second call while one runs shares it.
import type { Facade } from "../client/commands";
import { debug } from "../client/report";
import { makeStore, type PageStore, type StoreRegistry } from "../client/runtime";
import type { AnnouncementDto, AppConfig, AppError, RelayProbeDto, SfuConfig } from "../client/types";
import type { PrefsStoreState } from "./prefs";
import type { Session } from "./session";

// BuiltinRelay is the relay a build carries: its https origin and its
// public key. Without an `id`, a `fingerprint` (the key's first 16 hex
// characters) or, without either, `override` decides which ids pass.
export type BuiltinRelay = {
  url: string;
  id: string | null;
  fingerprint: string | null;
  override: boolean;
};

// builtinRelayFromBuild makes the built-in relay of the build settings'
// two texts; an empty id means the build carries none.
export function builtinRelayFromBuild(url: string, id: string): BuiltinRelay {
  const key = id.trim().toLowerCase();
  return { url: url.trim(), id: key === "" ? null : key, fingerprint: key === "" ? null : key.slice(0, 16), override: false };
}

export const ANNOUNCEMENT_REFRESH_MS = 21_600_000;
export const FRESH_PROBE_MS = 60_000;
export const REPROBE_MS = 10_000;

const RELAY_ID = /^[0-9a-f]{64}$/;

// isBuiltinRelayId answers whether `relayId` is the built-in relay's key.
export function isBuiltinRelayId(builtin: BuiltinRelay, relayId: string): boolean {
  const id = relayId.toLowerCase();
  if (!RELAY_ID.test(id)) {
    return false;
  }
  if (builtin.id !== null) {
    return id === builtin.id.toLowerCase();
  }
  if (builtin.fingerprint !== null) {
    return builtin.fingerprint !== "" && id.startsWith(builtin.fingerprint.toLowerCase());
  }
  return builtin.override;
}

function sameUrl(a: string, b: string): boolean {
  try {
    return new URL(a).href === new URL(b).href;
  } catch {
    return false;
  }
}

// isBuiltinRelay answers whether a configuration names the built-in relay:
// the same URL once both are parsed and normalised, and its key.
export function isBuiltinRelay(builtin: BuiltinRelay, config: AppConfig): boolean {
  return sameUrl(config.relayUrl, builtin.url) && isBuiltinRelayId(builtin, config.relayId);
}

// sameSfu: the same address and certificate, or no call server on both
// sides.
export function sameSfu(a: SfuConfig | null, b: SfuConfig | null): boolean {
  if (a === null || b === null) {
    return a === b;
  }
  return a.addr === b.addr && a.certDerB64 === b.certDerB64;
}

export type ProbeOutcome = { kind: "ok"; probe: RelayProbeDto } | { kind: "notOurs" } | { kind: "unreachable" };
export type ConnectOutcome =
  | { kind: "connected" }
  | { kind: "saveFailed"; error: AppError }
  | { kind: "unreachable" }
  | { kind: "notOurs" };
export type RefreshOutcome = "skipped" | "failed" | "unchanged" | "updated";

export type AnnouncementStoreState = {
  current: AnnouncementDto | null;
  set(announcement: AnnouncementDto | null): void;
};

export type Relay = {
  builtin: BuiltinRelay;
  announcement: PageStore<AnnouncementStoreState>;
  probe(): Promise<ProbeOutcome>;
  connect(): Promise<ConnectOutcome>;
  refreshAnnouncement(): Promise<RefreshOutcome>;
  // startRefresher starts the announcement refresher and answers its stop.
  startRefresher(): () => void;
  // reprobe asks the configured relay whether it answers again.
  reprobe(): Promise<void>;
  // hint is told of anything that suggests the relay answers again (an
  // event from a pass, a post the host took): while it is thought
  // unreachable, it is asked at once, so the alert goes as soon as it is
  // back. A hint is never taken as the answer itself: a post is kept and
  // answered with the relay gone, and a direct link carries messages
  // without it.
  hint(): void;
};

export type RelayDeps = {
  builtin: BuiltinRelay;
  commands: Pick<Facade, "probeRelay">;
  registry: Pick<StoreRegistry, "register">;
  prefs: PageStore<PrefsStoreState>;
  session: Pick<Session, "store">;
};

// singleFlight makes `work` shared by every call while one runs.
function singleFlight<T>(work: () => Promise<T>): () => Promise<T> {
  let running: Promise<T> | null = null;
  return () => {
    if (running === null) {
      const mine = work();
      running = mine;
      const clear = () => {
        if (running === mine) {
          running = null;
        }
      };
      mine.then(clear, clear);
    }
    return running;
  };
}

export function createRelay({ builtin, commands, registry, prefs, session }: RelayDeps): Relay {
  // The page-clock time of the last good probe of the built-in relay.
  let lastGoodProbeMs: number | null = null;

  const announcement = makeStore<AnnouncementStoreState>((set) => ({
    current: null,
    set: (current) => set({ current }),
  }));
  registry.register({
    name: "officialRelay",
    reset: () => {
      lastGoodProbeMs = null;
      announcement.setState({ current: null });
    },
  });

  const probe = async (): Promise<ProbeOutcome> => {
    const answer = await commands.probeRelay(builtin.url);
    if (answer.status === "error") {
      return answer.error.kind === "relay_untrusted" ? { kind: "notOurs" } : { kind: "unreachable" };
    }
    if (!isBuiltinRelayId(builtin, answer.data.relayId)) {
      return { kind: "notOurs" };
    }
    lastGoodProbeMs = Date.now();
    announcement.getState().set(answer.data.announcement);
    return { kind: "ok", probe: answer.data };
  };

  const connect = singleFlight(async (): Promise<ConnectOutcome> => {
    const outcome = await probe();
    if (outcome.kind !== "ok") {
      return outcome;
    }
    const saved = await prefs.getState().saveConfig({
      relayUrl: builtin.url,
      relayId: outcome.probe.relayId,
      sfu: outcome.probe.sfu,
      autoCheckUpdates: prefs.getState().config?.autoCheckUpdates ?? true,
    });
    return saved.status === "ok" ? { kind: "connected" } : { kind: "saveFailed", error: saved.error };
  });

  const refreshAnnouncement = singleFlight(async (): Promise<RefreshOutcome> => {
    try {
      const config = prefs.getState().config;
      if (config === null || !isBuiltinRelay(builtin, config)) {
        return "skipped";
      }
      const outcome = await probe();
      if (outcome.kind !== "ok" || outcome.probe.relayId.toLowerCase() !== config.relayId.toLowerCase()) {
        return "failed";
      }
      const now = prefs.getState().config;
      if (now === null || now.relayUrl !== config.relayUrl || now.relayId.toLowerCase() !== config.relayId.toLowerCase()) {
        return "skipped";
      }
      if (sameSfu(outcome.probe.sfu, now.sfu)) {
        return "unchanged";
      }
      const saved = await prefs.getState().saveConfig({ ...now, sfu: outcome.probe.sfu });
      if (saved.status === "error") {
        debug("relay", "saving the relay's new announcement failed: ", saved.error);
        return "failed";
      }
      return "updated";
    } catch (failure) {
      debug("relay", "reading the relay's announcement failed: ", failure);
      return "failed";
    }
  });

  const startRefresher = (): (() => void) => {
    let started = false;
    let timer: ReturnType<typeof setInterval> | null = null;
    let unsubscribe: (() => void) | null = null;
    const check = () => {
      if (started || prefs.getState().config === null) {
        return;
      }
      started = true;
      unsubscribe?.();
      unsubscribe = null;
      if (lastGoodProbeMs === null || Date.now() - lastGoodProbeMs >= FRESH_PROBE_MS) {
        void refreshAnnouncement();
      }
      timer = setInterval(() => void refreshAnnouncement(), ANNOUNCEMENT_REFRESH_MS);
    };
    unsubscribe = prefs.subscribe(check);
    check();
    return () => {
      unsubscribe?.();
      unsubscribe = null;
      if (timer !== null) {
        clearInterval(timer);
        timer = null;
      }
    };
  };

  const reprobe = singleFlight(async (): Promise<void> => {
    const config = prefs.getState().config;
    if (config === null) {
      return;
    }
    const answer = await commands.probeRelay(config.relayUrl);
    if (
      answer.status === "ok" &&
      answer.data.relayId.toLowerCase() === config.relayId.toLowerCase() &&
      session.store.getState().state === "unlocked"
    ) {
      session.store.getState().noteRelayReached();
    }
  });

  // While unlocked with the relay unreachable, ask it again every 10 s: one
  // small request, and the alert should not outlast the outage by much.
  let reprobeTimer: ReturnType<typeof setInterval> | null = null;
  const followSession = () => {
    const s = session.store.getState();
    const wanted = s.state === "unlocked" && !s.relayReachable;
    if (wanted && reprobeTimer === null) {
      reprobeTimer = setInterval(() => void reprobe(), REPROBE_MS);
    } else if (!wanted && reprobeTimer !== null) {
      clearInterval(reprobeTimer);
      reprobeTimer = null;
    }
  };
  session.store.subscribe(followSession);
  followSession();

  // An unlock reads the announcement again: the engine's passes tell only
  // of changes after its own read at the unlock, and one made while this
  // window was locked would otherwise wait for the six-hourly refresh.
  let lastState = session.store.getState().state;
  session.store.subscribe((s) => {
    const was = lastState;
    lastState = s.state;
    if (s.state === "unlocked" && (was === "locked" || was === "noVault")) {
      void refreshAnnouncement();
    }
  });

  const hint = (): void => {
    const s = session.store.getState();
    if (s.state === "unlocked" && !s.relayReachable) {
      void reprobe();
    }
  };

  return { builtin, announcement, probe, connect, refreshAnnouncement, startRefresher, reprobe, hint };
}
