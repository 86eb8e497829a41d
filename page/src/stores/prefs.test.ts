import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ID_B, makeTestPage, RELAY_ID, RELAY_URL, settle, unlocked, type TestPage } from "../testing/page";
import type { AppConfig } from "../client/types";
import { decodeBlob, encodeBlob } from "./appState";
import { defaultPrefs, readPrefs, type Prefs } from "./prefs";

describe("reading the prefs blob", () => {
  const ids = (n: number) => Array.from({ length: n }, (_, i) => `id${i}`);
  const rows: { why: string; blob: unknown; want: Partial<Prefs> }[] = [
    { why: "a density that is neither value reads comfortable", blob: { density: "huge" }, want: { density: "comfortable" } },
    { why: "compact stays compact", blob: { density: "compact" }, want: { density: "compact" } },
    { why: "a non-boolean joinMuted reads false", blob: { joinMuted: "yes", joinDeafened: true }, want: { joinMuted: false, joinDeafened: true } },
    {
      why: "25 dismissed announcements keep the last 20",
      blob: { dismissedAnnouncements: ids(25) },
      want: { dismissedAnnouncements: ids(25).slice(5) },
    },
    {
      why: "only the texts of a dismissed list are kept",
      blob: { dismissedUpdates: ["1.2.0", 3, null, "1.3.0"], dismissedAnnouncements: "x" },
      want: { dismissedUpdates: ["1.2.0", "1.3.0"], dismissedAnnouncements: [] },
    },
    { why: "a list is not an object", blob: [{ density: "compact" }], want: defaultPrefs() },
    { why: "null gives the defaults", blob: null, want: defaultPrefs() },
  ];
  for (const row of rows) {
    it(row.why, () => {
      expect(readPrefs(row.blob)).toEqual({ ...defaultPrefs(), ...row.want });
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

const prefs = () => t.page.prefs.getState();
const config = (relayId = RELAY_ID, relayUrl = RELAY_URL): AppConfig => ({
  relayUrl,
  relayId,
  sfu: null,
  autoCheckUpdates: true,
});
const writes = () => t.argsOf("app_state_put").map((a) => ({ key: a.key, value: decodeBlob(a.value as string) }));

async function unlockedWithConfig(): Promise<void> {
  t.configure(config());
  await t.registry.resync();
  expect(prefs()).toMatchObject({ loaded: true, config: config() });
}

describe("preferences", () => {
  it("joinMuted set before the read survives it and the blob is written once", async () => {
    await t.page.session.store.getState().refresh();
    t.host.answer("app_state_get", { value: encodeBlob({ density: "compact", joinMuted: false }) }).hold("app_state_get");
    const reading = prefs().refresh();
    await settle();
    prefs().setJoinMuted(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(writes()).toEqual([]);
    t.host.held("app_state_get")[0]!.release();
    await reading;
    expect(prefs()).toMatchObject({ loaded: true, density: "compact", joinMuted: true });
    await vi.advanceTimersByTimeAsync(200);
    expect(writes()).toEqual([
      {
        key: "prefs",
        value: { density: "compact", joinMuted: true, joinDeafened: false, dismissedUpdates: [], dismissedAnnouncements: [] },
      },
    ]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(writes()).toHaveLength(1);
  });

  it("reads the preferences once per identity and the configuration on every refresh", async () => {
    await unlockedWithConfig();
    await t.registry.resync();
    const prefsReads = () => t.argsOf("app_state_get").filter((a) => a.key === "prefs").length;
    expect(prefsReads()).toBe(1);
    expect(t.count("get_config")).toBe(2);
    prefs().setDensity("compact");
    t.host.answer("engine_state", { value: unlocked(ID_B) });
    await t.registry.resync();
    // Another identity: back to the defaults, read again, nothing of the
    // first identity's change written under the second.
    expect(prefs().density).toBe("comfortable");
    expect(prefsReads()).toBe(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(writes()).toEqual([]);
  });

  it("a failed read sets the error and leaves the store unloaded", async () => {
    await t.page.session.store.getState().refresh();
    t.host.answer("app_state_get", { error: { code: 12, kind: "storage", message: "disk", field: null } });
    await prefs().refresh();
    expect(prefs()).toMatchObject({ loaded: false, error: { kind: "storage" } });
  });

  it("dismissing keeps each id once and at most the last 20 announcements", async () => {
    await unlockedWithConfig();
    prefs().dismissUpdate("1.2.0");
    prefs().dismissUpdate("1.2.0");
    for (let i = 0; i < 21; i += 1) {
      prefs().dismissAnnouncement(`a${i}`);
    }
    prefs().dismissAnnouncement("a20");
    expect(prefs().dismissedUpdates).toEqual(["1.2.0"]);
    expect(prefs().dismissedAnnouncements).toHaveLength(20);
    expect(prefs().dismissedAnnouncements[0]).toBe("a1");
  });
});

describe("the configuration", () => {
  it("setAutoCheckUpdates without a configuration answers not_configured and sends nothing", async () => {
    await t.registry.resync();
    const answer = await prefs().setAutoCheckUpdates(false);
    expect(answer).toEqual({
      status: "error",
      error: { code: 2001, kind: "not_configured", message: "no relay is configured yet", field: null },
    });
    expect(t.count("save_config")).toBe(0);
  });

  it("setAutoCheckUpdates saves the held configuration with the flag replaced", async () => {
    await unlockedWithConfig();
    await prefs().setAutoCheckUpdates(false);
    expect(t.argsOf("save_config")).toEqual([{ config: { ...config(), autoCheckUpdates: false } }]);
    expect(prefs().autoCheckUpdates).toBe(false);
  });

  it("saving the same relay with the id in upper case does not resync", async () => {
    await unlockedWithConfig();
    const before = t.count("engine_state");
    await expect(prefs().saveConfig(config(RELAY_ID.toUpperCase()))).resolves.toEqual({ status: "ok", data: null });
    expect(t.count("engine_state")).toBe(before);
    expect(prefs().config?.relayId).toBe(RELAY_ID);
  });

  it("saving another relay flushes, then saves, then resyncs", async () => {
    await unlockedWithConfig();
    prefs().setDensity("compact");
    const from = t.host.calls.length;
    await prefs().saveConfig(config("f".repeat(64), "https://other.test"));
    const order = t.host.names().slice(from).filter((n) => ["app_state_put", "save_config", "engine_state"].includes(n));
    expect(order).toEqual(["app_state_put", "save_config", "engine_state"]);
  });

  it("the first save resyncs; a failed save changes nothing and is handed back", async () => {
    await t.registry.resync();
    t.host.answer("save_config", { error: { code: 2002, kind: "config_invalid", message: "bad", field: null } });
    const before = t.count("engine_state");
    await expect(prefs().saveConfig(config())).resolves.toMatchObject({ status: "error", error: { kind: "config_invalid" } });
    expect(prefs().config).toBeNull();
    expect(t.count("engine_state")).toBe(before);
    t.host.answer("save_config", (args) => (t.configure(args.config as AppConfig), { value: null }));
    await prefs().saveConfig(config());
    expect(t.count("engine_state")).toBe(before + 1);
  });

  it("reset returns to the initial state, the configuration included, and drops pending writes", async () => {
    await unlockedWithConfig();
    prefs().setDensity("compact");
    t.registry.resetAll();
    expect(prefs()).toMatchObject({ loaded: false, config: null, density: "comfortable", autoCheckUpdates: null });
    await vi.advanceTimersByTimeAsync(1000);
    expect(writes()).toEqual([]);
  });
});
