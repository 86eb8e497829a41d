import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ID_A, ID_B, makeTestPage, settle, unlocked, type TestPage } from "../testing/page";
import { makeCommandLayer, makeFacade } from "../client/commands";
import { invoke } from "../client/shell";
import type { AppError } from "../client/types";
import { AppStateWriter, decodeBlob, encodeBlob, readAppState, type JsonValue } from "./appState";

describe("blobs", () => {
  it("encodes JSON as UTF-8 in padded standard base64", () => {
    expect(encodeBlob({ a: 1 })).toBe("eyJhIjoxfQ==");
    expect(encodeBlob("é✓")).toBe("IsOp4pyTIg==");
  });

  const roundTrips: { why: string; value: JsonValue }[] = [
    { why: "an object", value: { density: "compact", ids: ["x", "y"] } },
    { why: "text outside ASCII and the basic plane", value: "héllo ✓ 😀" },
    { why: "null", value: null },
    { why: "a list of numbers", value: [1, 2.5, -3] },
  ];
  for (const c of roundTrips) {
    it(`decodes what it encodes: ${c.why}`, () => {
      expect(decodeBlob(encodeBlob(c.value))).toEqual(c.value);
    });
  }

  const bytes = (...b: number[]) => btoa(String.fromCharCode(...b));
  const nothing: { why: string; text: string }[] = [
    { why: "not base64", text: "@@@@" },
    { why: "base64 without its padding", text: "e30" },
    { why: "base64 with white space", text: "e3 0=" },
    { why: "a lone continuation byte is not UTF-8", text: bytes(0x22, 0x80, 0x22) },
    { why: "an overlong encoding is not UTF-8", text: bytes(0x22, 0xc0, 0xaf, 0x22) },
    { why: "UTF-8 that is not JSON", text: btoa("nope") },
    { why: "empty text", text: "" },
  ];
  for (const c of nothing) {
    it(`reads nothing from ${c.why}`, () => {
      expect(decodeBlob(c.text)).toBeUndefined();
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

const isList = (v: unknown): v is unknown[] => Array.isArray(v);
const facade = () => makeFacade(makeCommandLayer(invoke));

describe("reading", () => {
  const storage: AppError = { code: 12, kind: "storage", message: "disk", field: null };
  const rows: { why: string; answer: Parameters<TestPage["host"]["answer"]>[1]; want: unknown }[] = [
    { why: "the error as it came", answer: { error: storage }, want: { status: "error", error: storage } },
    { why: "null when nothing is stored", answer: { value: null }, want: { status: "ok", data: null } },
    { why: "the value when it passes the test", answer: { value: encodeBlob([1]) }, want: { status: "ok", data: [1] } },
    { why: "null when it fails the test", answer: { value: encodeBlob({}) }, want: { status: "ok", data: null } },
    { why: "null when it does not decode", answer: { value: "not base64!" }, want: { status: "ok", data: null } },
  ];
  for (const row of rows) {
    it(`answers ${row.why}`, async () => {
      t.host.answer("app_state_get", row.answer);
      await expect(readAppState(facade(), "pins", isList)).resolves.toEqual(row.want);
      expect(t.argsOf("app_state_get")).toEqual([{ key: "pins" }]);
    });
  }
});

describe("the writer", () => {
  let errors: AppError[];
  let writer: AppStateWriter;

  beforeEach(async () => {
    errors = [];
    writer = new AppStateWriter(
      {
        commands: facade(),
        activeIdentity: t.page.session.activeIdentity,
        busy: t.page.session.busy,
      },
      500,
      (e) => errors.push(e),
    );
    await t.page.session.store.getState().refresh();
  });

  const written = () => t.argsOf("app_state_put").map((a) => ({ key: a.key, value: decodeBlob(a.value as string) }));

  it("three puts within the delay make one write with the last value, one delay after the last put", async () => {
    let value = 1;
    for (let i = 0; i < 3; i += 1) {
      value = i + 1;
      writer.put(ID_A, "read:r", () => value);
      await vi.advanceTimersByTimeAsync(400);
    }
    expect(written()).toEqual([]);
    await vi.advanceTimersByTimeAsync(100);
    expect(written()).toEqual([{ key: "read:r", value: 3 }]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(written()).toHaveLength(1);
  });

  it("a timer firing during an exclusive operation waits for its end", async () => {
    let finish!: () => void;
    const operation = t.page.session.exclusive(() => new Promise<void>((resolve) => (finish = resolve)), false);
    writer.put(ID_A, "prefs", () => ({ density: "compact" }));
    await vi.advanceTimersByTimeAsync(2000);
    expect(written()).toEqual([]);
    finish();
    await operation;
    await vi.advanceTimersByTimeAsync(500);
    expect(written()).toEqual([{ key: "prefs", value: { density: "compact" } }]);
  });

  it("never writes entries queued for a previous identity", async () => {
    writer.put(ID_A, "read:r", () => 1);
    t.host.answer("engine_state", { value: unlocked(ID_B) });
    await t.page.session.store.getState().refresh();
    writer.put(ID_B, "read:s", () => 2);
    await vi.advanceTimersByTimeAsync(500);
    expect(written()).toEqual([{ key: "read:s", value: 2 }]);
    await writer.flush();
    expect(written()).toHaveLength(1);
  });

  it("skips a getter giving nothing and hands failed writes to the error handler", async () => {
    t.host.answer("app_state_put", { error: { code: 3, kind: "locked", message: "the vault is locked", field: null } });
    writer.put(ID_A, "a", () => undefined);
    writer.put(ID_A, "b", () => true);
    await writer.flush();
    expect(t.argsOf("app_state_put").map((a) => a.key)).toEqual(["b"]);
    expect(errors.map((e) => e.kind)).toEqual(["locked"]);
  });

  it("flush during a write in flight waits for it, then writes what is pending", async () => {
    t.host.hold("app_state_put");
    writer.put(ID_A, "first", () => 1);
    await vi.advanceTimersByTimeAsync(500);
    expect(t.host.held("app_state_put")).toHaveLength(1);
    writer.put(ID_A, "second", () => 2);
    let flushed = false;
    const flushing = writer.flush().then(() => (flushed = true));
    await settle();
    expect(t.host.held("app_state_put").map((c) => c.args.key)).toEqual(["first"]);
    t.host.held("app_state_put")[0]!.release();
    await settle();
    expect(flushed).toBe(false);
    expect(t.host.held("app_state_put").map((c) => c.args.key)).toEqual(["second"]);
    t.host.held("app_state_put")[0]!.release();
    await flushing;
    expect(t.argsOf("app_state_put").map((a) => a.key)).toEqual(["first", "second"]);
  });

  it("drop forgets what is pending", async () => {
    writer.put(ID_A, "a", () => 1);
    writer.drop();
    await vi.advanceTimersByTimeAsync(1000);
    await writer.flush();
    expect(written()).toEqual([]);
  });
});
