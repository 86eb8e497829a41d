import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeHost } from "../testing/fake-host";
import { convertHeaders, type DownloadEvent, type UpdateMetadata } from "./chunks/updater";
import { loadProcess, loadUpdater } from "./lazy";

let host: FakeHost;

beforeEach(() => {
  host = new FakeHost().install();
});

afterEach(() => {
  FakeHost.uninstall();
});

const found: UpdateMetadata = {
  rid: 11,
  currentVersion: "0.1.0",
  version: "0.2.0",
  date: "2026-12-01T00:00:00Z",
  body: "Fixes.",
  rawJson: { version: "0.2.0" },
};

async function foundUpdate() {
  const { check } = await loadUpdater();
  host.answer("plugin:updater|check", { value: found });
  const update = await check();
  if (update === null) throw new Error("no update");
  host.calls.length = 0;
  return update;
}

describe("process chunk", () => {
  it("relaunch asks the shell to restart and resolves when it answers", async () => {
    const { relaunch } = await loadProcess();
    await relaunch();
    expect(host.calls).toEqual([{ cmd: "plugin:process|restart", args: {} }]);
  });
});

describe("updater chunk", () => {
  it("check answers none for an empty answer, and an update object otherwise", async () => {
    const { check } = await loadUpdater();
    await expect(check()).resolves.toBeNull();
    expect(host.calls).toEqual([{ cmd: "plugin:updater|check", args: {} }]);
    host.answer("plugin:updater|check", { value: found });
    const update = await check({ timeout: 30, headers: { "X-Trace": "1", Accept: "application/json" } });
    expect(host.calls[1]).toEqual({
      cmd: "plugin:updater|check",
      args: { timeout: 30, headers: [["accept", "application/json"], ["x-trace", "1"]] },
    });
    expect(update).toMatchObject({ rid: 11, available: true, currentVersion: "0.1.0", version: "0.2.0", body: "Fixes." });
  });

  it("converts headers to sorted, lower-cased name and value pairs", () => {
    expect(convertHeaders(undefined)).toBeUndefined();
    expect(convertHeaders({ "X-B": "2", "a-A": "1" })).toEqual([["a-a", "1"], ["x-b", "2"]]);
    expect(convertHeaders([["Z", "1"], ["z", "2"]])).toEqual([["z", "1, 2"]]);
  });

  it("install before download fails without asking the host", async () => {
    const update = await foundUpdate();
    await expect(update.install()).rejects.toThrow("Update.install called before Update.download");
    expect(host.calls).toEqual([]);
  });

  it("a second download closes the first download's handle, even when that close fails", async () => {
    const update = await foundUpdate();
    const progress: DownloadEvent[] = [];
    host.answer("plugin:updater|download", { value: 21 });
    await update.download((e) => progress.push(e), { headers: { "User-Agent": "orvane" } });
    const first = host.calls[0]!;
    expect(first.args).toEqual({ onEvent: { __orvaneChannel: FakeHost.channelOf(first, "onEvent") }, rid: 11, headers: [["user-agent", "orvane"]] });
    host.send(FakeHost.channelOf(first, "onEvent"), 0, { event: "Finished" });
    expect(progress).toEqual([{ event: "Finished" }]);

    host.answer("plugin:updater|download", { value: 22 });
    host.answer("plugin:resources|close", { text: "no such resource" });
    await update.download();
    expect(host.calls.slice(1).map((c) => [c.cmd, c.args.rid])).toEqual([
      ["plugin:updater|download", 11],
      ["plugin:resources|close", 21],
    ]);
    expect(FakeHost.channelOf(host.calls[1]!, "onEvent")).not.toBe(FakeHost.channelOf(first, "onEvent"));

    host.answer("plugin:resources|close", { value: null });
    await update.install({ extra: true });
    expect(host.calls.at(-1)).toEqual({ cmd: "plugin:updater|install", args: { updateRid: 11, bytesRid: 22, extra: true } });
    // Installing forgets the download: it cannot be installed twice.
    await expect(update.install()).rejects.toThrow("Update.install called before Update.download");
  });

  it("close drops the kept download, then the update itself", async () => {
    const update = await foundUpdate();
    host.answer("plugin:updater|download", { value: 31 });
    await update.download();
    await update.close();
    expect(host.calls.slice(1)).toEqual([
      { cmd: "plugin:resources|close", args: { rid: 31 } },
      { cmd: "plugin:resources|close", args: { rid: 11 } },
    ]);
  });

  it("downloadAndInstall is one call with its channel, and failures pass through as sent", async () => {
    const update = await foundUpdate();
    host.answer("plugin:updater|download_and_install", { text: "signature mismatch" });
    await expect(update.downloadAndInstall(() => {})).rejects.toBe("signature mismatch");
    const [call] = host.calls;
    expect(call!.cmd).toBe("plugin:updater|download_and_install");
    expect(Object.keys(call!.args)).toEqual(["onEvent", "rid"]);
    expect(call!.args.rid).toBe(11);
  });
});
