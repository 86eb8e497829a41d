import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Answer } from "../testing/fake-host";
import {
  DEVICES,
  ID_A,
  ID_B,
  IDENTITIES,
  makeTestPage,
  profile,
  sessionOf,
  settle,
  unlocked,
  type TestPage,
} from "../testing/page";
import type { AppError } from "../client/types";

let t: TestPage;

beforeEach(() => {
  vi.useFakeTimers();
  t = makeTestPage();
});

afterEach(() => {
  expect(t.reported).toEqual([]);
  t.done();
  vi.clearAllTimers();
  vi.useRealTimers();
});

const err = (kind: string, code = 14): AppError => ({ code, kind, message: kind, field: null });
const session = () => t.page.session.store.getState();

async function openAs(identity = ID_A, extra = {}): Promise<void> {
  t.host.answer("engine_state", { value: unlocked(identity, extra) });
  await session().refresh();
  expect(session().state).toBe("unlocked");
}

describe("lock", () => {
  it("two lock requests make one lock_session; the screen is covered until the engine reads locked", async () => {
    await openAs();
    t.host.hold("lock_session");
    t.dispatcher.dispatch({ type: "lockRequested" });
    t.dispatcher.dispatch({ type: "lockRequested" });
    expect(session().locking).toBe(true);
    expect(t.page.session.effectiveState()).toBe("locked");
    await settle();
    expect(t.count("lock_session")).toBe(1);
    t.host.answer("engine_state", { value: { type: "locked" } });
    t.host.held("lock_session")[0]!.release();
    await settle();
    expect(t.count("lock_session")).toBe(1);
    expect(session()).toMatchObject({ state: "locked", locking: false, me: null });
    expect(t.page.session.busy()).toBe(false);
  });

  const closed: { why: string; answer: Answer; state: string }[] = [
    { why: "locked", answer: { value: { type: "locked" } }, state: "locked" },
    { why: "no account", answer: { value: { type: "noVault" } }, state: "noVault" },
    {
      why: "not configured",
      answer: { error: { code: 2001, kind: "not_configured", message: "no relay is configured yet", field: null } },
      state: "notConfigured",
    },
  ];
  for (const c of closed) {
    it(`a lock request while ${c.why} still calls lock_session once but never sets locking`, async () => {
      t.host.answer("engine_state", c.answer);
      await session().refresh();
      const seen: boolean[] = [];
      t.page.session.store.subscribe((s) => seen.push(s.locking));
      t.dispatcher.dispatch({ type: "lockRequested" });
      t.dispatcher.dispatch({ type: "lockRequested" });
      await settle();
      expect(t.count("lock_session")).toBe(1);
      expect(seen).not.toContain(true);
      expect(session().state).toBe(c.state);
    });
  }

  it("unlock during a lock sends unlock_vault only once the lock has settled", async () => {
    await openAs();
    t.host.hold("lock_session");
    const locking = session().lock();
    const unlocking = session().unlock("pw");
    await settle();
    expect(t.count("unlock_vault")).toBe(0);
    t.host.answer("engine_state", { value: { type: "locked" } });
    t.host.held("lock_session")[0]!.release();
    await locking;
    expect(t.count("unlock_vault")).toBe(0);
    t.host.answer("unlock_vault", { value: sessionOf(ID_A) }).answer("engine_state", { value: unlocked(ID_A) });
    await expect(unlocking).resolves.toEqual({ status: "ok", data: sessionOf(ID_A) });
    const names = t.host.names();
    expect(names.indexOf("unlock_vault")).toBeGreaterThan(names.lastIndexOf("lock_session"));
    expect(session().state).toBe("unlocked");
  });

  it("a failed lock_session while unlocked keeps the page covered until a refresh finds it locked", async () => {
    await openAs();
    t.host.answer("lock_session", { error: err("storage", 12) });
    const answer = await session().lock();
    expect(answer.status).toBe("error");
    expect(session()).toMatchObject({ state: "unlocked", locking: true });
    expect(t.page.session.effectiveState()).toBe("locked");
    await session().refresh();
    expect(session().locking).toBe(true);
    t.host.answer("engine_state", { value: { type: "locked" } });
    await session().refresh();
    expect(session().locking).toBe(false);
    expect(t.page.session.effectiveState()).toBe("locked");
  });

  it("flushes pending writes before lock_session", async () => {
    await openAs();
    await t.page.prefs.getState().refresh();
    t.page.prefs.getState().setDensity("compact");
    await session().lock();
    const names = t.host.names();
    expect(names.indexOf("app_state_put")).toBeGreaterThan(-1);
    expect(names.indexOf("app_state_put")).toBeLessThan(names.indexOf("lock_session"));
  });
});

describe("refresh", () => {
  type Row = {
    why: string;
    answer: Answer;
    want: { state: string; linkedDevice: boolean; identities: number; errorKind: string | null };
  };
  // Each row starts from an unlocked linked device.
  const rows: Row[] = [
    {
      why: "not configured empties everything and clears linkedDevice",
      answer: { error: { code: 2001, kind: "not_configured", message: "no relay is configured yet", field: null } },
      want: { state: "notConfigured", linkedDevice: false, identities: 0, errorKind: null },
    },
    {
      why: "locked keeps linkedDevice",
      answer: { value: { type: "locked" } },
      want: { state: "locked", linkedDevice: true, identities: 0, errorKind: null },
    },
    {
      why: "no vault clears linkedDevice",
      answer: { value: { type: "noVault" } },
      want: { state: "noVault", linkedDevice: false, identities: 0, errorKind: null },
    },
    {
      why: "any other failure keeps the last state and shows the error",
      answer: { error: err("storage", 12) },
      want: { state: "unlocked", linkedDevice: true, identities: 2, errorKind: "storage" },
    },
  ];
  for (const row of rows) {
    it(row.why, async () => {
      await openAs(ID_A, { linkedDevice: true });
      expect(session().linkedDevice).toBe(true);
      t.host.answer("engine_state", row.answer);
      await session().refresh();
      const s = session();
      expect({
        state: s.state,
        linkedDevice: s.linkedDevice,
        identities: s.identities.length,
        errorKind: s.error?.kind ?? null,
      }).toEqual(row.want);
      if (row.want.state !== "unlocked") {
        expect(s.me).toBeNull();
        expect(s.devices).toEqual([]);
      }
    });
  }

  it("builds me from the identities, the profile and the engine state", async () => {
    await openAs(ID_B);
    expect(session().me).toEqual({
      index: 1,
      identity: ID_B,
      device: DEVICES[0]!.id,
      username: "bee",
      kind: "burner",
      online: true,
      passwordAccount: true,
      profile: profile(ID_A, "amy"),
    });
    expect(session().devices).toEqual(DEVICES);
  });

  it("takes online and passwordAccount from the session answer for the same identity", async () => {
    t.host.answer("sign_in", { value: sessionOf(ID_A, { online: false, passwordAccount: false }) });
    await session().signIn("amy", "pw");
    expect(session().me).toMatchObject({ identity: ID_A, online: false, passwordAccount: false });
    expect(session().relayReachable).toBe(false);
  });

  it("a failing list_devices records that error, keeps the identities and goes through noteError", async () => {
    await openAs();
    t.host.answer("list_devices", { error: err("relay_unreachable", 8) });
    t.host.answer("list_identities", { value: IDENTITIES.slice(0, 1) });
    await session().refresh();
    expect(session()).toMatchObject({ state: "unlocked", devices: DEVICES, relayReachable: false });
    expect(session().error?.kind).toBe("relay_unreachable");
    expect(session().identities).toHaveLength(1);

    // The first failure of the three is the one recorded; a failed
    // identities read keeps the list it had.
    t.host.answer("list_identities", { error: err("storage", 12) });
    await session().refresh();
    expect(session().error?.kind).toBe("storage");
    expect(session().identities).toHaveLength(1);
  });

  it("a new identity whose reads fail keeps the previous identity list and gets no devices and no profile", async () => {
    await openAs();
    t.host
      .answer("list_devices", { error: err("storage", 12) })
      .answer("signed_profile", { error: err("storage", 12) })
      .answer("list_identities", { error: err("storage", 12) });
    t.host.answer("engine_state", { value: unlocked(ID_B) });
    await session().refresh();
    expect(session().me).toMatchObject({ identity: ID_B, username: "bee", profile: null, index: 1 });
    expect(session().devices).toEqual([]);
  });

  it("without an identities entry or a profile the name comes from the session answer, else is empty", async () => {
    t.host
      .answer("list_identities", { error: err("storage", 12) })
      .answer("signed_profile", { error: err("storage", 12) })
      .answer("sign_in", { value: sessionOf(ID_A, { username: "zed" }) });
    await session().signIn("zed", "pw");
    expect(session().me).toMatchObject({ identity: ID_A, username: "zed", index: 0, kind: "main" });
    t.host.answer("engine_state", { value: unlocked(ID_B) });
    await session().refresh();
    expect(session().me).toMatchObject({ identity: ID_B, username: "", index: 0 });
  });

  it("drops an answer overtaken by a newer refresh", async () => {
    t.host.hold("engine_state");
    const first = session().refresh();
    const second = session().refresh();
    await settle();
    const [older, newer] = t.host.held("engine_state");
    newer!.release({ value: { type: "locked" } });
    await second;
    older!.release({ value: unlocked(ID_A) });
    await first;
    expect(session().state).toBe("locked");
    expect(t.count("list_identities")).toBe(0);
  });

  it("drops the unlocked view when a newer refresh started while it was read", async () => {
    t.host.hold("list_devices");
    const first = session().refresh();
    await settle();
    t.host.answer("engine_state", { value: { type: "noVault" } });
    await session().refresh();
    t.host.held("list_devices")[0]!.release();
    await first;
    expect(session().state).toBe("noVault");
  });
});

describe("the devices after a sync pass found them changed", () => {
  const OTHER = { id: "e".repeat(32), thisDevice: false, createdAccount: false };

  it("ownDevicesChanged reads only the device list again, and a failure goes through noteError", async () => {
    await openAs();
    const identities = t.count("list_identities");
    t.host.answer("list_devices", { value: [...DEVICES, OTHER] });
    t.dispatcher.dispatch({ type: "ownDevicesChanged" });
    await settle();
    expect(session().devices).toEqual([...DEVICES, OTHER]);
    expect(t.count("list_identities")).toBe(identities);

    t.host.answer("list_devices", { error: err("relay_unreachable", 8) });
    t.dispatcher.dispatch({ type: "ownDevicesChanged" });
    await settle();
    expect(session().devices).toEqual([...DEVICES, OTHER]);
    expect(session().relayReachable).toBe(false);
  });

  it("reads nothing while locked", async () => {
    t.host.answer("engine_state", { value: { type: "locked" } });
    await session().refresh();
    const before = t.count("list_devices");
    t.dispatcher.dispatch({ type: "ownDevicesChanged" });
    await settle();
    expect(t.count("list_devices")).toBe(before);
  });

  const overtaken: { why: string; step: () => Promise<unknown> }[] = [
    {
      why: "a lock",
      step: async () => {
        t.host.answer("engine_state", { value: { type: "locked" } });
        await session().refresh();
      },
    },
    { why: "a switch to another identity", step: () => openAs(ID_B) },
  ];
  for (const o of overtaken) {
    it(`an answer that arrives after ${o.why} is dropped`, async () => {
      await openAs();
      t.host.hold("list_devices");
      void session().refreshDevices();
      await settle();
      const [late] = t.host.held("list_devices");
      const step = o.step();
      await settle();
      // The step's own reads answer first.
      for (const read of t.host.held("list_devices").slice(1)) {
        read.release({ value: DEVICES });
      }
      await step;
      late!.release({ value: [OTHER] });
      await settle();
      expect(session().devices).not.toContainEqual(OTHER);
    });
  }
});

describe("an account still on its way to this device", () => {
  type Road = { how: string; command: string; open(): Promise<unknown> };
  const roads: Road[] = [
    { how: "a sign-in", command: "sign_in", open: () => session().signIn("amy", "pw") },
    { how: "a device link", command: "link_device", open: () => session().linkDevice("code", "pw") },
    { how: "a reset with the phrase", command: "reset_password_with_phrase", open: () => session().resetPassword("amy", "words", "pw") },
  ];
  for (const road of roads) {
    it(`${road.how} where no account was is fetching until the first pass that went through, across a lock`, async () => {
      t.host.answer("engine_state", { value: { type: "noVault" } });
      await session().refresh();
      expect(session().fetching).toBe(false);
      t.host.answer(road.command, { value: sessionOf(ID_A) }).answer("engine_state", { value: unlocked(ID_A) });
      await road.open();
      expect(session()).toMatchObject({ state: "unlocked", fetching: true });
      t.host.answer("engine_state", { value: { type: "locked" } });
      await session().refresh();
      expect(session().fetching).toBe(true);
      t.host.answer("engine_state", { value: unlocked(ID_A) });
      await session().refresh();
      t.dispatcher.dispatch({ type: "relayState", reachable: true });
      expect(session().fetching).toBe(false);
    });

    it(`${road.how} that fails leaves nothing marked as on its way`, async () => {
      t.host.answer("engine_state", { value: { type: "noVault" } });
      await session().refresh();
      t.host.answer(road.command, { error: err("invalid_credentials", 3) });
      await road.open();
      expect(session().fetching).toBe(false);
    });
  }

  it("a pass told before the sign-in's answer still ends the fetching", async () => {
    t.host.answer("engine_state", { value: { type: "noVault" } });
    await session().refresh();
    t.host.hold("sign_in");
    const signing = session().signIn("amy", "pw");
    await settle();
    t.dispatcher.dispatch({ type: "relayState", reachable: true });
    t.host.answer("engine_state", { value: unlocked(ID_A) });
    t.host.held("sign_in")[0]!.release({ value: sessionOf(ID_A) });
    await signing;
    expect(session()).toMatchObject({ state: "unlocked", fetching: false });
  });

  it("an unlock or a sign-in where the account already was fetches nothing, and a wipe ends the fetching", async () => {
    t.host.answer("engine_state", { value: { type: "locked" } });
    await session().refresh();
    t.host.answer("unlock_vault", { value: sessionOf(ID_A) }).answer("engine_state", { value: unlocked(ID_A) });
    await session().unlock("pw");
    expect(session().fetching).toBe(false);
    t.host.answer("sign_in", { value: sessionOf(ID_A) }).answer("engine_state", { value: unlocked(ID_A) });
    await session().signIn("amy", "pw");
    expect(session().fetching).toBe(false);

    t.host.answer("engine_state", { value: { type: "noVault" } });
    await session().refresh();
    t.host.answer("sign_in", { value: sessionOf(ID_A) }).answer("engine_state", { value: unlocked(ID_A) });
    await session().signIn("amy", "pw");
    expect(session().fetching).toBe(true);
    t.host.answer("engine_state", { value: { type: "noVault" } });
    await session().wipe();
    expect(session()).toMatchObject({ state: "noVault", fetching: false });
  });
});

describe("noteError", () => {
  it("not_on_linked_device from any command sets linkedDevice", async () => {
    await openAs();
    t.host.answer("create_identity", { error: err("not_on_linked_device", 19) });
    const answer = await session().createIdentity("cat");
    expect(answer.status).toBe("error");
    expect(session().linkedDevice).toBe(true);
  });

  it("relay_unreachable clears relayReachable until noteRelayReached", async () => {
    session().noteError(err("relay_unreachable", 8));
    expect(session().relayReachable).toBe(false);
    session().noteRelayReached();
    expect(session().relayReachable).toBe(true);
  });
});

describe("session answers", () => {
  it("sign-up applies its session member and hands back the recovery phrase", async () => {
    t.host.answer("engine_state", { value: { type: "noVault" } });
    await session().refresh();
    const phrase = Array.from({ length: 12 }, (_, i) => `w${i}`);
    t.host
      .answer("sign_up", { value: { session: sessionOf(ID_A, { passwordAccount: false }), recoveryPhrase: phrase } })
      .answer("engine_state", { value: unlocked(ID_A) });
    const answer = await session().signUp("amy", "amy", "pw");
    expect(answer).toEqual({ status: "ok", data: { session: sessionOf(ID_A, { passwordAccount: false }), recoveryPhrase: phrase } });
    expect(session()).toMatchObject({ state: "unlocked", me: { identity: ID_A, passwordAccount: false } });
  });

  it("a device link sets linkedDevice before the resync has read anything", async () => {
    t.host.answer("link_device", { value: sessionOf(ID_A) }).hold("engine_state");
    const linking = session().linkDevice("code", "pw");
    await settle();
    expect(session().linkedDevice).toBe(true);
    t.host.held("engine_state")[0]!.release({ value: unlocked(ID_A, { linkedDevice: true }) });
    await linking;
    expect(session().linkedDevice).toBe(true);
  });

  it("a failed wipe sets wipeError and re-reads; a sign-in clears it but an identity switch does not", async () => {
    await openAs();
    t.host.answer("panic_wipe", { error: err("storage", 12) });
    await session().wipe();
    expect(session().wipeError?.kind).toBe("storage");
    t.host.answer("switch_identity", { value: sessionOf(ID_B) }).answer("engine_state", { value: unlocked(ID_B) });
    await session().switchIdentity(1);
    expect(session().wipeError?.kind).toBe("storage");
    expect(session().me?.identity).toBe(ID_B);
    t.host.answer("sign_in", { value: sessionOf(ID_A) }).answer("engine_state", { value: unlocked(ID_A) });
    await session().signIn("amy", "pw");
    expect(session().wipeError).toBeNull();
  });

  it("a wipe resets every store and resyncs without flushing pending writes", async () => {
    await openAs();
    await t.page.prefs.getState().refresh();
    t.page.prefs.getState().setDensity("compact");
    t.page.nav.getState().go({ kind: "dm", roomId: "r".repeat(32) });
    t.host.answer("engine_state", { value: { type: "noVault" } });
    await session().wipe();
    expect(t.count("app_state_put")).toBe(0);
    expect(session().state).toBe("noVault");
    expect(t.page.prefs.getState().density).toBe("comfortable");
    expect(t.page.nav.getState().view).toEqual({ kind: "home", page: "friends" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.count("app_state_put")).toBe(0);
  });

  it("sign-out resyncs on success and reports a failure", async () => {
    await openAs();
    t.host.answer("engine_state", { value: { type: "locked" } });
    await expect(session().signOut()).resolves.toEqual({ status: "ok", data: null });
    expect(session().state).toBe("locked");
    t.host.answer("sign_out", { error: err("relay_unreachable", 8) });
    await session().signOut();
    expect(session().relayReachable).toBe(false);
  });
});
