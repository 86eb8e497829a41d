import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ID_B, makeTestPage, settle, unlocked, type TestPage } from "../testing/page";
import { decodeBlob, encodeBlob } from "./appState";
import type { Invite } from "./saved";

const SERVER = "6".repeat(64);
const ROOM_1 = "1".repeat(32);
const ROOM_2 = "2".repeat(32);
const invite = (token: string, maxUses: number | null = 3): Invite => ({ token, server: SERVER, expiresAtMs: 1_000, maxUses });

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

const saved = () => t.page.saved.getState();
const writes = () =>
  t
    .argsOf("app_state_put")
    .filter((a) => a.key === "pins" || a.key === "invites")
    .map((a) => ({ key: a.key, value: decodeBlob(a.value as string) }));

function stored(values: { pins?: unknown; invites?: unknown }): void {
  t.host.answer("app_state_get", (args) => {
    const value = (values as Record<string, unknown>)[args.key as string];
    return { value: value === undefined ? null : encodeBlob(value as never) };
  });
}

describe("reading the saved lists", () => {
  const rows: { why: string; pins: unknown; invites: unknown; want: { pins: string[]; invites: Invite[] } }[] = [
    { why: "lists as stored", pins: [ROOM_1], invites: [invite("t1", null)], want: { pins: [ROOM_1], invites: [invite("t1", null)] } },
    { why: "maxUses 1.5 reads as nothing stored", pins: [ROOM_1], invites: [invite("t1", 1.5)], want: { pins: [ROOM_1], invites: [] } },
    { why: "a pin that is not text spoils the list", pins: [ROOM_1, 7], invites: [], want: { pins: [], invites: [] } },
    { why: "an invite without a server reads as nothing", pins: [], invites: [{ token: "t", expiresAtMs: 1, maxUses: null }], want: { pins: [], invites: [] } },
  ];
  for (const row of rows) {
    it(row.why, async () => {
      stored({ pins: row.pins, invites: row.invites });
      await t.registry.resync();
      expect(saved()).toMatchObject({ loaded: true, error: null, ...row.want });
      await vi.advanceTimersByTimeAsync(1000);
      expect(writes()).toEqual([]);
    });
  }

  it("reads once per identity, and from scratch for another", async () => {
    stored({ pins: [ROOM_1] });
    await t.registry.resync();
    await t.registry.resync();
    expect(t.argsOf("app_state_get").filter((a) => a.key === "pins")).toHaveLength(1);
    t.host.answer("engine_state", { value: unlocked(ID_B) });
    stored({});
    await t.registry.resync();
    expect(saved()).toMatchObject({ loaded: true, pins: [] });
  });
});

describe("saving", () => {
  it("an invite created and a room pinned before the read are kept and written back with the stored ones", async () => {
    await t.page.session.store.getState().refresh();
    stored({ pins: [ROOM_1], invites: [invite("old")] });
    t.host.hold("app_state_get").answer("create_invite", { value: "new" });
    const reading = saved().refresh();
    await settle();
    await expect(saved().createInvite(SERVER, 1_000, 3)).resolves.toEqual({ status: "ok", data: "new" });
    saved().pinConversation(ROOM_1);
    saved().pinConversation(ROOM_2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(writes()).toEqual([]);
    for (const held of t.host.held("app_state_get")) {
      held.release();
    }
    await reading;
    expect(saved()).toMatchObject({ loaded: true, pins: [ROOM_1, ROOM_2], invites: [invite("old"), invite("new")] });
    await vi.advanceTimersByTimeAsync(200);
    expect(writes()).toEqual([
      { key: "pins", value: [ROOM_1, ROOM_2] },
      { key: "invites", value: [invite("old"), invite("new")] },
    ]);
  });

  it("a failed read leaves the store unloaded and writes nothing", async () => {
    await t.page.session.store.getState().refresh();
    t.host.answer("app_state_get", (args) =>
      args.key === "invites" ? { error: { code: 12, kind: "storage", message: "x", field: null } } : { value: null },
    );
    await saved().refresh();
    expect(saved()).toMatchObject({ loaded: false, error: { kind: "storage" } });
    saved().pinConversation(ROOM_1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(writes()).toEqual([]);
  });

  it("a failed write reaches noteError", async () => {
    await t.registry.resync();
    t.host.answer("app_state_put", { error: { code: 1003, kind: "relay_unreachable", message: "x", field: null } });
    saved().pinConversation(ROOM_1);
    await vi.advanceTimersByTimeAsync(200);
    expect(writes()).toEqual([{ key: "pins", value: [ROOM_1] }]);
    expect(t.page.session.store.getState().relayReachable).toBe(false);
  });

  it("an invite answered after an identity change is not kept", async () => {
    await t.registry.resync();
    t.host.hold("create_invite");
    const creating = saved().createInvite(SERVER, 1_000, null);
    await settle();
    t.host.answer("engine_state", { value: unlocked(ID_B) });
    await t.registry.resync();
    t.host.held("create_invite")[0]!.release({ value: "late" });
    await creating;
    expect(saved().invites).toEqual([]);
    saved().unpinConversation(ROOM_1);
    saved().forgetInvite("late");
    await vi.advanceTimersByTimeAsync(1000);
    expect(writes()).toEqual([]);
  });
});
