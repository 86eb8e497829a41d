// The saved store: the conversations the user pinned and the server invites
// created on this device, kept per identity as the "pins" and "invites"
// app-state blobs.
//
// Both lists are read once per identity. What the user adds before the
// read finishes is merged into what was read and written back; until the
// read succeeds nothing is written, so a failed read never overwrites what
// could not be read.
import type { Facade } from "../client/commands";
import { makeStore, type PageStore, type StoreRegistry } from "../client/runtime";
import type { AppError, Result } from "../client/types";
import { AppStateWriter, readAppState, type JsonValue } from "./appState";
import { onIdentityChange, type Session } from "./session";

export const PINS_KEY = "pins";
export const INVITES_KEY = "invites";
export const SAVED_WRITE_DELAY_MS = 200;

// Invite is a server invite created on this device.
export type Invite = { token: string; server: string; expiresAtMs: number; maxUses: number | null };

const isWhole = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v);

export function isPins(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((v) => typeof v === "string");
}

export function isInvites(value: unknown): value is Invite[] {
  return (
    Array.isArray(value) &&
    value.every((v) => {
      if (typeof v !== "object" || v === null || Array.isArray(v)) {
        return false;
      }
      const r = v as Record<string, unknown>;
      return (
        typeof r.token === "string" &&
        typeof r.server === "string" &&
        isWhole(r.expiresAtMs) &&
        (r.maxUses === null || isWhole(r.maxUses))
      );
    })
  );
}

export type SavedStoreState = {
  loaded: boolean;
  pins: string[];
  invites: Invite[];
  error: AppError | null;
  refresh(): Promise<void>;
  pinConversation(room: string): void;
  unpinConversation(room: string): void;
  createInvite(server: string, expiresAtMs: number, maxUses: number | null): Promise<Result<string>>;
  forgetInvite(token: string): void;
};

export type SavedDeps = {
  commands: Pick<Facade, "appStateGet" | "appStatePut" | "createInvite">;
  registry: Pick<StoreRegistry, "register">;
  session: Pick<Session, "activeIdentity" | "busy" | "store">;
};

export function createSaved({ commands, registry, session }: SavedDeps): PageStore<SavedStoreState> {
  let generation = 0;
  let identity: string | null = null;
  const noteError = (error: AppError) => session.store.getState().noteError(error);
  const writer = new AppStateWriter({ commands, activeIdentity: session.activeIdentity, busy: session.busy }, SAVED_WRITE_DELAY_MS, noteError);

  const store = makeStore<SavedStoreState>((set, get) => {
    const save = (key: typeof PINS_KEY | typeof INVITES_KEY): void => {
      const owner = identity;
      if (owner === null || session.activeIdentity() !== owner) {
        return;
      }
      writer.put(owner, key, () => {
        if (identity !== owner || !get().loaded) {
          return undefined;
        }
        return (key === PINS_KEY ? [...get().pins] : get().invites.map((i) => ({ ...i }))) as JsonValue;
      });
    };

    const refresh = async (): Promise<void> => {
      generation += 1;
      const mine = generation;
      const active = session.activeIdentity();
      if (active !== identity) {
        identity = active;
        writer.drop();
        set(store.getInitialState(), true);
      }
      if (active === null || get().loaded) {
        return;
      }
      const [pins, invites] = await Promise.all([
        readAppState(commands, PINS_KEY, isPins),
        readAppState(commands, INVITES_KEY, isInvites),
      ]);
      if (mine !== generation || identity !== active || session.activeIdentity() !== active) {
        return;
      }
      if (pins.status === "error" || invites.status === "error") {
        set({ error: pins.status === "error" ? pins.error : (invites as { error: AppError }).error });
        return;
      }
      const storedPins = pins.data ?? [];
      const storedInvites = invites.data ?? [];
      const current = get();
      const mergedPins = [...new Set([...storedPins, ...current.pins])];
      const tokens = new Set(storedInvites.map((i) => i.token));
      const mergedInvites = [...storedInvites, ...current.invites.filter((i) => !tokens.has(i.token))];
      set({ loaded: true, pins: mergedPins, invites: mergedInvites, error: null });
      if (mergedPins.length > storedPins.length) {
        save(PINS_KEY);
      }
      if (mergedInvites.length > storedInvites.length) {
        save(INVITES_KEY);
      }
    };

    return {
      loaded: false,
      pins: [],
      invites: [],
      error: null,
      refresh,
      pinConversation: (room) => {
        if (!get().pins.includes(room)) {
          set({ pins: [...get().pins, room] });
          save(PINS_KEY);
        }
      },
      unpinConversation: (room) => {
        if (get().pins.includes(room)) {
          set({ pins: get().pins.filter((p) => p !== room) });
          save(PINS_KEY);
        }
      },
      createInvite: async (server, expiresAtMs, maxUses) => {
        const caller = session.activeIdentity();
        const answer = await commands.createInvite(server, expiresAtMs, maxUses);
        if (answer.status === "error") {
          noteError(answer.error);
          return answer;
        }
        if (caller !== null && session.activeIdentity() === caller && identity === caller) {
          set({ invites: [...get().invites, { token: answer.data, server, expiresAtMs, maxUses }] });
          save(INVITES_KEY);
        }
        return answer;
      },
      forgetInvite: (token) => {
        if (get().invites.some((i) => i.token === token)) {
          set({ invites: get().invites.filter((i) => i.token !== token) });
          save(INVITES_KEY);
        }
      },
    };
  });

  onIdentityChange(session, (active) => {
    if (active !== identity) {
      identity = active;
      writer.drop();
      store.setState(store.getInitialState(), true);
    }
  });

  registry.register({
    name: "saved",
    refetch: () => store.getState().refresh(),
    flush: () => writer.flush(),
    reset: () => {
      generation += 1;
      identity = null;
      writer.drop();
      store.setState(store.getInitialState(), true);
    },
  });
  return store;
}
