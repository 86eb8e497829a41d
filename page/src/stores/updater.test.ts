import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { loadProcess, loadUpdater } from "../client/lazy";
import type { AppConfig } from "../client/types";
import { FakeHost } from "../testing/fake-host";
import { RELAY_ID, RELAY_URL, makeTestPage, settle, type TestPage } from "../testing/page";
import { CHECK_INTERVAL_MS } from "./updater";

let t: TestPage;
let debugLines: string[];

const config = (autoCheckUpdates = true): AppConfig => ({ relayUrl: RELAY_URL, relayId: RELAY_ID, sfu: null, autoCheckUpdates });
const found = (version: string, rid = 7) => ({ value: { rid, currentVersion: "0.1.0", version, body: `notes of ${version}`, rawJson: {} } });
const updates = () => t.page.updates.getState();
const updater = () => t.page.updater;
const checks = () => t.count("plugin:updater|check");

// The chunks load once, before the clock is faked, so that a later
// dynamic import resolves within a few microtasks.
beforeAll(async () => {
  await loadUpdater();
  await loadProcess();
});

beforeEach(() => {
  vi.useFakeTimers();
  debugLines = [];
  vi.spyOn(console, "debug").mockImplementation((line: string) => void debugLines.push(line));
  t = makeTestPage();
  t.host.answer("plugin:updater|check", found("0.2.0")).answer("plugin:updater|download", { value: 8 });
});

afterEach(() => {
  t.done();
  vi.clearAllTimers();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function unlocked(auto = true): Promise<void> {
  t.configure(config(auto));
  await t.registry.resync();
  await settle();
}

// downloadChannel is the event channel of the newest download call.
function downloadChannel(): number {
  const call = t.host.calls.filter((c) => c.cmd === "plugin:updater|download").at(-1);
  if (call === undefined) {
    throw new Error("no download was asked for");
  }
  return FakeHost.channelOf(call, "onEvent");
}

describe("check now", () => {
  it("joins a running check: the plugin is asked once and both hear its result", async () => {
    t.host.hold("plugin:updater|check");
    const first = updater().checkNow();
    const second = updater().checkNow();
    await settle();
    t.host.held("plugin:updater|check")[0].release(found("0.2.0"));
    expect(await first).toEqual({ kind: "found", version: "0.2.0" });
    expect(await second).toEqual({ kind: "found", version: "0.2.0" });
    expect(checks()).toBe(1);
  });

  it("answers busy during a download and asks nothing", async () => {
    t.host.hold("plugin:updater|download");
    await updater().checkNow();
    await settle();
    expect(updates().install).toBe("downloading");
    expect(await updater().checkNow()).toEqual({ kind: "busy" });
    expect(checks()).toBe(1);
  });

  it("a failing check is logged and answers failed", async () => {
    t.host.answer("plugin:updater|check", { text: "network down" });
    expect(await updater().checkNow()).toEqual({ kind: "failed" });
    expect(updates().checking).toBe(false);
    expect(debugLines).toEqual(["[updates] the update check failed: network down"]);
  });

  it("keeps an update already downloaded when the same version is found again", async () => {
    await updater().checkNow();
    await settle();
    expect(updates().install).toBe("ready");
    t.host.answer("plugin:updater|check", found("0.2.0", 9));
    expect(await updater().checkNow()).toEqual({ kind: "found", version: "0.2.0" });
    await settle();
    expect(t.argsOf("plugin:resources|close")).toEqual([{ rid: 9 }]);
    expect(updates().install).toBe("ready");
    expect(t.count("plugin:updater|download")).toBe(1);
  });

  it("lets go of the old update when another version is found, and a failing close is only logged", async () => {
    await updater().checkNow();
    await settle();
    t.host.answer("plugin:updater|check", found("0.3.0", 9)).answer("plugin:resources|close", { text: "gone" });
    await updater().checkNow();
    await settle();
    // The old update's downloaded bytes were installed; only the update itself is held.
    expect(t.argsOf("plugin:resources|close")).toEqual([{ rid: 7 }]);
    expect(debugLines).toContain("[updates] letting go of an update failed: gone");
    expect(updates().available?.version).toBe("0.3.0");
  });
});

describe("download", () => {
  it("without a length shows 0 % until Finished, then 100 %", async () => {
    t.host.hold("plugin:updater|download");
    await updater().checkNow();
    await settle();
    const channel = downloadChannel();
    t.host.send(channel, 0, { event: "Started", data: {} });
    t.host.send(channel, 1, { event: "Progress", data: { chunkLength: 500 } });
    expect(updates()).toMatchObject({ install: "downloading", percent: 0 });
    t.host.send(channel, 2, { event: "Finished" });
    expect(updates().percent).toBe(100);
    t.host.held("plugin:updater|download")[0].release();
    await settle();
    expect(updates().install).toBe("ready");
  });

  it("with a length shows the share received", async () => {
    t.host.hold("plugin:updater|download");
    await updater().checkNow();
    await settle();
    const channel = downloadChannel();
    t.host.send(channel, 0, { event: "Started", data: { contentLength: 2000 } });
    t.host.send(channel, 1, { event: "Progress", data: { chunkLength: 500 } });
    expect(updates().percent).toBe(25);
  });

  it("with no event for 60 s is stalled by 65 s, and its late answer changes nothing", async () => {
    t.host.hold("plugin:updater|download");
    await updater().checkNow();
    await settle();
    await vi.advanceTimersByTimeAsync(55_000);
    expect(updates().install).toBe("downloading");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(updates().install).toBe("stalled");
    expect(debugLines.some((l) => l.startsWith("[updates] the update's download stopped making progress"))).toBe(true);
    t.host.held("plugin:updater|download")[0].release();
    await settle();
    expect(updates().install).toBe("stalled");
  });

  it("a refused package marks the download failed", async () => {
    t.host.answer("plugin:updater|download", { text: "signature does not verify" });
    await updater().checkNow();
    await settle();
    expect(updates().install).toBe("failed");
    expect(debugLines).toContain("[updates] the update was not downloaded or installed: signature does not verify");
  });
});

describe("restart now", () => {
  it("flushes every store before it relaunches", async () => {
    await unlocked();
    await updater().checkNow();
    await settle();
    const order: string[] = [];
    const flush = t.registry.flushAll.bind(t.registry);
    t.registry.flushAll = async () => {
      order.push("flush");
      await flush();
    };
    t.host.answer("plugin:process|restart", () => (order.push("restart"), { value: null }));
    await updater().restartNow();
    expect(order).toEqual(["flush", "restart"]);
    expect(updates().restart).toBe("waiting");
  });

  it("that has not ended the page in 15 s counts as failed", async () => {
    await updater().checkNow();
    await settle();
    t.host.hold("plugin:process|restart");
    void updater().restartNow();
    await vi.advanceTimersByTimeAsync(14_999);
    expect(updates().restart).toBe("waiting");
    await vi.advanceTimersByTimeAsync(1);
    expect(updates().restart).toBe("failed");
  });

  it("a refused relaunch fails at once", async () => {
    await updater().checkNow();
    await settle();
    t.host.answer("plugin:process|restart", { text: "no" });
    await updater().restartNow();
    expect(updates().restart).toBe("failed");
    expect(debugLines).toContain("[updates] restarting into the update failed: no");
  });
});

describe("schedule", () => {
  it("checks at once on the first unlock, then six hours after that check started", async () => {
    const stop = updater().startScheduler();
    await settle();
    expect(checks()).toBe(0);
    await unlocked();
    await vi.advanceTimersByTimeAsync(0);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS - 1);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(2);
    stop();
  });

  it("checks nothing with automatic checks off", async () => {
    const stop = updater().startScheduler();
    await unlocked(false);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS * 2);
    expect(checks()).toBe(0);
    stop();
  });

  it("a Check now postpones the next automatic check", async () => {
    const stop = updater().startScheduler();
    await unlocked();
    await vi.advanceTimersByTimeAsync(0);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS / 2);
    await updater().checkNow();
    expect(checks()).toBe(2);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS / 2);
    expect(checks()).toBe(2);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS / 2);
    expect(checks()).toBe(3);
    stop();
  });

  it("after a wipe the next unlock checks at once", async () => {
    const stop = updater().startScheduler();
    await unlocked();
    await vi.advanceTimersByTimeAsync(0);
    expect(checks()).toBe(1);
    t.host.answer("engine_state", { value: { type: "noVault" } });
    await t.page.session.store.getState().wipe();
    await settle();
    t.host.answer("engine_state", { value: { type: "unlocked", identity: "a".repeat(64), device: "d".repeat(32), relayRegistered: true, linkedDevice: false } });
    await unlocked();
    await vi.advanceTimersByTimeAsync(0);
    expect(checks()).toBe(2);
    stop();
  });

  it("a stopped schedule checks nothing", async () => {
    const stop = updater().startScheduler();
    stop();
    await unlocked();
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(checks()).toBe(0);
  });
});
