import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { StampDto } from "../client/types";
import { ID_A, ID_B, makeTestPage, sessionOf, settle, unlocked, type TestPage } from "../testing/page";
import { decodeBlob, encodeBlob } from "./appState";
import { isReadMarker, type ReadMarker } from "./readMarkers";

const ROOM = "c".repeat(32);
const DEV = "e".repeat(32);
const stamp = (wallMs: number, counter = 0): StampDto => ({ wallMs, counter, device: DEV });
const marker = (n: number): ReadMarker => ({ id: n.toString(16).padStart(32, "0"), sent: stamp(n) });

describe("the stored marker test", () => {
  const rows: { why: string; value: unknown; ok: boolean }[] = [
    { why: "a marker", value: marker(5), ok: true },
    { why: "an upper-case id", value: { ...marker(5), id: "A".repeat(32) }, ok: false },
    { why: "a short device", value: { id: marker(5).id, sent: { ...stamp(5), device: "e".repeat(31) } }, ok: false },
    { why: "a fractional wall time", value: { id: marker(5).id, sent: { ...stamp(5), wallMs: 1.5 } }, ok: false },
    { why: "a counter past the exact range", value: { id: marker(5).id, sent: { ...stamp(5), counter: 2 ** 53 } }, ok: false },
    { why: "a counter given as text", value: { id: marker(5).id, sent: { ...stamp(5), counter: "0" } }, ok: false },
    { why: "no stamp", value: { id: marker(5).id }, ok: false },
    { why: "a list", value: [marker(5)], ok: false },
  ];
  for (const row of rows) {
    it(`${row.why}: ${row.ok ? "passes" : "fails"}`, () => {
      expect(isReadMarker(row.value)).toBe(row.ok);
    });
  }
});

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

const cache = () => t.page.lists.markers;
const writes = () => t.argsOf("app_state_put").map((a) => ({ key: a.key, value: decodeBlob(a.value as string) }));

async function unlockedAs(identity = ID_A): Promise<void> {
  t.host.answer("engine_state", { value: unlocked(identity) });
  await t.page.session.store.getState().refresh();
}

describe("read markers", () => {
  it("three moves within 500 ms make one write of the last", async () => {
    await unlockedAs();
    expect(cache().move(ID_A, ROOM, marker(1))).toBe(true);
    await vi.advanceTimersByTimeAsync(200);
    cache().move(ID_A, ROOM, marker(2));
    await vi.advanceTimersByTimeAsync(200);
    cache().move(ID_A, ROOM, marker(3));
    await vi.advanceTimersByTimeAsync(499);
    expect(writes()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(writes()).toEqual([{ key: "read:" + ROOM, value: marker(3) }]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(writes()).toHaveLength(1);
  });

  it("a stored newer marker beats one set before its load finished, and an older move changes nothing", async () => {
    await unlockedAs();
    t.host.answer("app_state_get", { value: encodeBlob(marker(9)) }).hold("app_state_get");
    cache().move(ID_A, ROOM, marker(4));
    expect(cache().marker(ROOM)).toEqual(marker(4));
    await settle();
    t.host.held("app_state_get")[0]!.release();
    await settle();
    expect(cache().marker(ROOM)).toEqual(marker(9));
    expect(cache().lastRead()).toEqual({ [ROOM]: marker(9).id });
    await vi.advanceTimersByTimeAsync(500);
    // Storage ends with the newer marker whatever was written first.
    expect(writes().at(-1)).toEqual({ key: "read:" + ROOM, value: marker(9) });
    const written = writes().length;
    expect(cache().move(ID_A, ROOM, marker(7))).toBe(false);
    expect(cache().marker(ROOM)).toEqual(marker(9));
    await vi.advanceTimersByTimeAsync(5000);
    expect(writes()).toHaveLength(written);
  });

  it("a load shared by two callers reads once; a failed read is tried again next time", async () => {
    await unlockedAs();
    t.host.answer("app_state_get", { error: { code: 12, kind: "storage", message: "x", field: null } });
    const [a, b] = await Promise.all([cache().load(ID_A, [ROOM]), cache().load(ID_A, [ROOM, ROOM])]);
    expect(a).toMatchObject({ kind: "storage" });
    expect(b).toMatchObject({ kind: "storage" });
    expect(t.count("app_state_get")).toBe(1);
    t.host.answer("app_state_get", { value: encodeBlob({ id: "nope" }) });
    await expect(cache().load(ID_A, [ROOM])).resolves.toBeNull();
    expect(cache().marker(ROOM)).toBeNull();
    await cache().load(ID_A, [ROOM]);
    expect(t.count("app_state_get")).toBe(2);
    expect(cache().dtos([ROOM])).toEqual([]);
  });

  it("a timer firing during an identity switch writes nothing until it ends, and never the old identity's entry", async () => {
    await t.registry.resync();
    t.host.hold("switch_identity");
    const switching = t.page.session.store.getState().switchIdentity(1);
    await settle();
    // Queued after the switch's flush, while the page is busy.
    cache().move(ID_A, ROOM, marker(5));
    await vi.advanceTimersByTimeAsync(2000);
    expect(writes()).toEqual([]);
    t.host.answer("engine_state", { value: unlocked(ID_B) });
    t.host.held("switch_identity")[0]!.release({ value: sessionOf(ID_B, { username: "bee" }) });
    await switching;
    await vi.advanceTimersByTimeAsync(2000);
    expect(writes()).toEqual([]);
    expect(cache().identity).toBe(ID_B);
    expect(cache().marker(ROOM)).toBeNull();
  });

  it("flush sends what is pending at once, and a failed write is dropped quietly", async () => {
    await unlockedAs();
    t.host.answer("app_state_put", { error: { code: 1003, kind: "relay_unreachable", message: "x", field: null } });
    cache().move(ID_A, ROOM, marker(1));
    await t.registry.flushAll();
    expect(writes()).toEqual([{ key: "read:" + ROOM, value: marker(1) }]);
    expect(t.page.session.store.getState().relayReachable).toBe(true);
  });
});
