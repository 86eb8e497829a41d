// The call store: the one call this device is in or joining, who else is in
// it with their voice states, this device's own mute and deafen, and the
// call invites received, each kept until the host says nobody is left in
// its call.
//
// The call epoch orders what changes the call: join, leave, the "ended"
// event and reset raise it, so an older `current_call` answer cannot bring
// back a call the user left. A `leave()` during a join cancels it; a join
// that the host still accepts is left again at once.
//
// A `call_participants` answer may have been read before a join or leave
// event that reaches the page ahead of it: the events heard while a read
// is out are applied again over its answer, so a newcomer shown by its
// event stays shown.
import type { Facade } from "../client/commands";
import { makeStore, type EventDispatcher, type PageStore, type StoreRegistry } from "../client/runtime";
import type { AppError, Result } from "../client/types";
import { onIdentityChange, type Session } from "./session";

export type VoiceState = { muted: boolean; deafened: boolean; speaking: boolean };
export const QUIET: VoiceState = { muted: false, deafened: false, speaking: false };

export type CallStoreState = {
  active: { room: string; startedAtMs: number } | null;
  joining: string | null;
  participants: Record<string, VoiceState>;
  muted: boolean;
  deafened: boolean;
  invites: Record<string, { from: string; atMs: number }>;
  error: AppError | null;
  refresh(): Promise<void>;
  join(room: string): Promise<Result<null>>;
  leave(): Promise<Result<null>>;
  setMuted(flag: boolean): Promise<Result<null>>;
  setDeafened(flag: boolean): Promise<Result<null>>;
};

// JoinPrefs are the preferences the next join starts with.
export type JoinPrefs = {
  getState(): { joinMuted: boolean; joinDeafened: boolean; setJoinMuted(flag: boolean): void; setJoinDeafened(flag: boolean): void };
};

export type CallsDeps = {
  commands: Pick<Facade, "currentCall" | "callParticipants" | "joinCall" | "startCall" | "leaveCall" | "setVoiceState">;
  registry: Pick<StoreRegistry, "register">;
  dispatcher: Pick<EventDispatcher, "on">;
  session: Pick<Session, "activeIdentity" | "store">;
  prefs: JoinPrefs;
  now?: () => number;
};

const OK: Result<null> = { status: "ok", data: null };

const NO_CALL = { active: null, joining: null, participants: {}, muted: false, deafened: false } as const;

// keepVoices lists exactly `who`, each with the voice state it had.
function keepVoices(held: Record<string, VoiceState>, who: string[]): Record<string, VoiceState> {
  const out: Record<string, VoiceState> = {};
  for (const identity of who) {
    out[identity] = held[identity] ?? QUIET;
  }
  return out;
}

export function createCalls({ commands, registry, dispatcher, session, prefs, now = Date.now }: CallsDeps): PageStore<CallStoreState> {
  let owner: string | null = null;
  // reads: the participant reads out; heard: who joined (true) or left
  // (false) the room of the call meanwhile, the latest word for each.
  let reads = 0;
  const heard = new Map<string, { room: string; present: boolean }>();
  let joinSeq = 0;
  let cancelled = 0;
  let epoch = 0;
  const noteError = (error: AppError) => session.store.getState().noteError(error);
  const get = (): CallStoreState => store.getState();
  const set = (change: Partial<CallStoreState>) => store.setState(change);
  const noCall = () => set({ ...NO_CALL, participants: {} });

  // readParticipants reads who is in the call in `room` and, while that is
  // still the call, shows the answer at once with what was heard while it
  // was out laid over it.
  const readParticipants = async (room: string) => {
    reads += 1;
    const listed = await commands.callParticipants();
    reads -= 1;
    const since = new Map(heard);
    if (reads === 0) {
      heard.clear();
    }
    if (listed.status === "ok" && get().active?.room === room) {
      const participants = keepVoices(get().participants, listed.data);
      for (const [identity, word] of since) {
        if (word.room !== room) {
          continue;
        }
        if (!word.present) {
          delete participants[identity];
        } else if (participants[identity] === undefined) {
          participants[identity] = get().participants[identity] ?? QUIET;
        }
      }
      set({ participants, error: null });
    }
    return listed;
  };

  const sendVoice = async (muted: boolean, deafened: boolean): Promise<Result<null>> => {
    const room = get().active?.room;
    if (room === undefined) {
      return OK;
    }
    const answer = await commands.setVoiceState(room, muted, deafened, false);
    if (answer.status === "error") {
      noteError(answer.error);
    } else if (get().active?.room === room) {
      set({ muted, deafened });
    }
    return answer;
  };

  const refresh = async (): Promise<void> => {
    const identity = session.activeIdentity();
    if (owner !== null && identity !== owner) {
      set({ ...NO_CALL, participants: {}, invites: {}, error: null });
    }
    owner = identity;
    if (identity === null) {
      return;
    }
    const mine = epoch;
    const answer = await commands.currentCall();
    if (answer.status === "error") {
      noteError(answer.error);
      set({ error: answer.error });
      return;
    }
    if (mine !== epoch || session.activeIdentity() !== identity) {
      return;
    }
    const room = answer.data;
    if (room === null) {
      if (get().active !== null) {
        set({ active: null, participants: {}, muted: false, deafened: false });
      }
      return;
    }
    if (get().joining === room) {
      return;
    }
    if (get().active?.room !== room) {
      set({ active: { room, startedAtMs: now() }, muted: false, deafened: false, participants: {} });
    }
    const listed = await readParticipants(room);
    if (listed.status === "error") {
      noteError(listed.error);
      set({ error: listed.error });
    }
  };

  const leave = async (): Promise<Result<null>> => {
    const { active, joining } = get();
    if (joining !== null) {
      cancelled = joinSeq;
      epoch += 1;
    }
    if (active === null) {
      if (joining !== null) {
        set({ joining: null });
        await commands.leaveCall(joining);
      }
      return OK;
    }
    epoch += 1;
    const answer = await commands.leaveCall(active.room);
    epoch += 1;
    noCall();
    if (answer.status === "error") {
      noteError(answer.error);
      // The host may still hold the call: show what it says rather than a
      // failure that looks like success.
      void refresh();
    }
    return answer;
  };

  const join = async (room: string): Promise<Result<null>> => {
    const held = get();
    if (held.active?.room === room || held.joining === room) {
      return OK;
    }
    if (held.active !== null || held.joining !== null) {
      await leave();
    }
    joinSeq += 1;
    const mine = joinSeq;
    epoch += 1;
    set({ joining: room, error: null });
    let answer = await commands.joinCall(room);
    if (answer.status === "error" && answer.error.kind === "invalid_input" && cancelled !== mine) {
      // Nobody started a call there yet.
      answer = await commands.startCall(room);
    }
    if (cancelled === mine) {
      if (answer.status === "ok") {
        await commands.leaveCall(room);
        epoch += 1;
        if (get().active?.room === room) {
          noCall();
        }
      }
      return OK;
    }
    if (answer.status === "error") {
      noteError(answer.error);
      set({ joining: null, error: answer.error });
      return answer;
    }
    const { joinMuted, joinDeafened } = prefs.getState();
    epoch += 1;
    set({ active: { room, startedAtMs: now() }, joining: null, muted: false, deafened: false, participants: {} });
    await Promise.all([readParticipants(room), joinMuted || joinDeafened ? sendVoice(joinMuted, joinDeafened) : Promise.resolve(OK)]);
    return answer;
  };

  const store: PageStore<CallStoreState> = makeStore<CallStoreState>(() => ({
    ...NO_CALL,
    participants: {},
    invites: {},
    error: null,
    refresh,
    join,
    leave,
    setMuted: (flag) => {
      if (get().active !== null) {
        return sendVoice(flag, get().deafened);
      }
      prefs.getState().setJoinMuted(flag);
      return Promise.resolve(OK);
    },
    setDeafened: (flag) => {
      if (get().active !== null) {
        return sendVoice(get().muted, flag);
      }
      prefs.getState().setJoinDeafened(flag);
      return Promise.resolve(OK);
    },
  }));

  dispatcher.on("call", ({ event }) => {
    const inCall = "room" in event && get().active?.room === event.room;
    if (inCall && reads > 0 && (event.type === "joined" || event.type === "left" || event.type === "voice")) {
      heard.set(event.who, { room: event.room, present: event.type !== "left" });
    }
    switch (event.type) {
      case "invited":
        set({ invites: { ...get().invites, [event.room]: { from: event.from, atMs: now() } } });
        return;
      case "joined":
        if (inCall && get().participants[event.who] === undefined) {
          set({ participants: { ...get().participants, [event.who]: QUIET } });
        }
        return;
      case "left":
        if (inCall && get().participants[event.who] !== undefined) {
          const participants = { ...get().participants };
          delete participants[event.who];
          set({ participants });
        }
        return;
      case "voice":
        if (inCall) {
          const { muted, deafened, speaking } = event;
          set({ participants: { ...get().participants, [event.who]: { muted, deafened, speaking } } });
        }
        return;
      case "ended":
        epoch += 1;
        if (inCall) {
          noCall();
        }
        return;
      case "emptied":
        // Nobody is left in that call: its invitation leads nowhere.
        if (get().invites[event.room] !== undefined) {
          const invites = { ...get().invites };
          delete invites[event.room];
          set({ invites });
        }
        return;
      case "inviteRefused":
      case "slotContested":
        return;
    }
  });

  onIdentityChange(session, (identity) => {
    if (owner !== null && identity !== owner) {
      store.setState({ ...NO_CALL, participants: {}, invites: {}, error: null });
    }
    owner = identity;
  });

  registry.register({
    name: "calls",
    refetch: () => get().refresh(),
    reset: () => {
      owner = null;
      epoch += 1;
      store.setState(store.getInitialState(), true);
    },
  });
  return store;
}
