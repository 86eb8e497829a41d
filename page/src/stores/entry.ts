// The onboarding store, "entry": what the sign-in screens share. It holds
// the recovery phrase of an account created on this device until the user
// has confirmed saving it, what the page last learned about the configured
// relay, and whether an onboarding form is waiting for the host.
//
// The host keeps an unconfirmed phrase sealed on this device, so each time
// the session opens the store asks for it again: a window closed on the
// phrase step shows the step again after the next unlock. Confirming (or
// any newer phrase) outdates an answer still on its way.
//
// Relay knowledge is ordered by one probe counter: a probe's answer is used
// only while the counter still holds the number the probe took, and every
// newer piece of knowledge (a form's result, a reset) advances it, so the
// newest knowledge wins.
import type { Facade } from "../client/commands";
import { makeStore, type PageStore, type StoreRegistry } from "../client/runtime";
import type { AppConfig, AppError } from "../client/types";
import type { PrefsStoreState } from "./prefs";
import type { SessionStoreState } from "./session";

export type RelayStatus = "unknown" | "reachable" | "unreachable" | "untrusted";

export type EntryStoreState = {
  phrase: string[] | null;
  relay: RelayStatus;
  relayUrl: string | null;
  submitting: boolean;
  // revoked: a way in was refused because the relay revoked this device,
  // until a session opens again.
  revoked: boolean;
  holdPhrase(words: string[]): void;
  clearPhrase(): void;
  // loadPendingPhrase holds the phrase the host keeps for this device, if any.
  loadPendingPhrase(): Promise<void>;
  // confirmPhrase lets the phrase go here and in the host.
  confirmPhrase(): Promise<void>;
  loadRelay(): Promise<void>;
  checkRelay(): Promise<void>;
  noteError(error: AppError): void;
  noteReached(): void;
};

export type EntryDeps = {
  commands: Pick<Facade, "getConfig" | "probeRelay" | "pendingRecoveryPhrase" | "confirmRecoveryPhrase">;
  registry: Pick<StoreRegistry, "register">;
  prefs: Pick<PageStore<PrefsStoreState>, "getState">;
  session: Pick<PageStore<SessionStoreState>, "getState" | "subscribe">;
};

export type Entry = {
  store: PageStore<EntryStoreState>;
  // submitting runs `work` with `submitting` set, clearing it however the
  // work ends, and answers the work's result.
  submitting<T>(work: () => Promise<T>): Promise<T>;
};

// A refusal the relay itself sent carries a code from 1000 to 1999.
const isRelayRefusal = (error: AppError) => error.code >= 1000 && error.code <= 1999;

export function createEntry({ commands, registry, prefs, session }: EntryDeps): Entry {
  let probes = 0;
  // Raised by every change of the held phrase, so a late host answer never
  // brings back a phrase the user has just confirmed.
  let phrases = 0;

  const readConfig = async (): Promise<AppConfig | null> => {
    const held = prefs.getState().config;
    if (held !== null) {
      return held;
    }
    const answer = await commands.getConfig();
    return answer.status === "ok" ? answer.data : null;
  };

  const store = makeStore<EntryStoreState>((set) => ({
    phrase: null,
    relay: "unknown",
    relayUrl: null,
    submitting: false,
    revoked: false,
    holdPhrase: (words) => {
      phrases += 1;
      set({ phrase: [...words] });
    },
    clearPhrase: () => {
      phrases += 1;
      set({ phrase: null });
    },
    loadPendingPhrase: async () => {
      const mine = phrases;
      const answer = await commands.pendingRecoveryPhrase();
      if (mine !== phrases || answer.status === "error" || answer.data === null) {
        return;
      }
      const words = answer.data.recoveryPhrase;
      if (words.length > 0) {
        phrases += 1;
        set({ phrase: [...words] });
      }
    },
    confirmPhrase: async () => {
      phrases += 1;
      set({ phrase: null });
      // A failed removal only shows the phrase once more after the next
      // unlock; the user has confirmed, so the step does not stay.
      await commands.confirmRecoveryPhrase();
    },
    loadRelay: async () => {
      const config = await readConfig();
      set({ relayUrl: config?.relayUrl ?? null });
    },
    checkRelay: async () => {
      probes += 1;
      const mine = probes;
      const config = await readConfig();
      if (mine !== probes) {
        return;
      }
      if (config === null) {
        set({ relay: "unknown", relayUrl: null });
        return;
      }
      set({ relayUrl: config.relayUrl });
      const answer = await commands.probeRelay(config.relayUrl);
      if (mine !== probes) {
        return;
      }
      if (answer.status === "error") {
        set({ relay: answer.error.kind === "relay_untrusted" ? "untrusted" : "unreachable" });
        return;
      }
      const ours = answer.data.relayId.toLowerCase() === config.relayId.toLowerCase();
      set({ relay: ours ? "reachable" : "untrusted" });
    },
    noteError: (error) => {
      if (error.kind === "relay_device_revoked") {
        set({ revoked: true });
      }
      let relay: RelayStatus | null = null;
      if (error.kind === "relay_unreachable") {
        relay = "unreachable";
      } else if (error.kind === "relay_untrusted") {
        relay = "untrusted";
      } else if (isRelayRefusal(error)) {
        relay = "reachable";
      }
      if (relay !== null) {
        probes += 1;
        set({ relay });
      }
    },
    noteReached: () => {
      probes += 1;
      set({ relay: "reachable" });
    },
  }));

  // Every opening of a session (unlock, sign-in, restart) asks for a kept
  // phrase; switching identities keeps the session open and asks nothing.
  let opened = session.getState().state === "unlocked";
  session.subscribe((now) => {
    const open = now.state === "unlocked";
    if (open && !opened) {
      store.setState({ revoked: false });
      void store.getState().loadPendingPhrase();
    }
    opened = open;
  });

  registry.register({
    name: "entry",
    reset: () => {
      probes += 1;
      store.setState(store.getInitialState(), true);
    },
  });

  const submitting = async <T>(work: () => Promise<T>): Promise<T> => {
    store.setState({ submitting: true });
    try {
      return await work();
    } finally {
      store.setState({ submitting: false });
    }
  };

  return { store, submitting };
}
