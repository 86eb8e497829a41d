import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeTestPage, settle, type TestPage } from "../testing/page";
import { fileName } from "./transfers";

const ROOM = "c".repeat(32);
const MSG = "d".repeat(32);

let t: TestPage;

beforeEach(async () => {
  vi.useFakeTimers();
  t = makeTestPage();
  await t.registry.resync();
});

afterEach(() => {
  expect(t.reported).toEqual([]);
  t.done();
  vi.clearAllTimers();
  vi.useRealTimers();
});

describe("transfers", () => {
  const transfers = () => t.page.transfers.getState();

  it("an upload without progress events ends with both counts at its size; progress after done changes nothing", async () => {
    t.host.answer("upload_file", { value: { uploadId: "u1", name: "photo.png", size: 1234, mediaType: "image/png" } });
    let id = "";
    const answer = await transfers().upload("C:\\Users\\amy\\photo.png", (made) => {
      id = made;
    });
    expect(id).toMatch(/^[0-9a-f]{32}$/);
    expect(t.argsOf("upload_file")).toEqual([{ path: "C:\\Users\\amy\\photo.png", transferId: id }]);
    expect(answer).toMatchObject({ status: "ok", data: { uploadId: "u1" } });
    expect(transfers().transfers[id]).toEqual({
      direction: "upload",
      name: "photo.png",
      doneBytes: 1234,
      totalBytes: 1234,
      state: "done",
      error: null,
    });
    t.dispatcher.dispatch({ type: "transferProgress", transfer: id, doneBytes: 10, totalBytes: 1234 });
    expect(transfers().transfers[id]).toMatchObject({ doneBytes: 1234 });
  });

  it("a download takes its progress while running and ends at the last total; a failure keeps the entry", async () => {
    t.host.hold("download_file");
    let id = "";
    const downloading = transfers().download(ROOM, MSG, 0, "/home/amy/Downloads/report.pdf/", (made) => {
      id = made;
    });
    t.dispatcher.dispatch({ type: "transferProgress", transfer: id, doneBytes: 50, totalBytes: 200 });
    expect(transfers().transfers[id]).toMatchObject({ name: "report.pdf", doneBytes: 50, totalBytes: 200, state: "running" });
    await settle();
    t.host.held("download_file")[0]!.release({ value: null });
    await downloading;
    expect(transfers().transfers[id]).toMatchObject({ doneBytes: 200, totalBytes: 200, state: "done" });

    let failed = "";
    const failing = transfers().download(ROOM, MSG, 0, "x", (made) => {
      failed = made;
    });
    await settle();
    t.host.held("download_file")[0]!.release({ error: { code: 2003, kind: "io", message: "disk full", field: null } });
    await failing;
    expect(transfers().transfers[failed]).toMatchObject({ state: "failed", error: { kind: "io" } });
    transfers().dismiss(failed);
    expect(transfers().transfers[failed]).toBeUndefined();
  });

  const paths: [string, string][] = [
    ["/a/b/c.txt", "c.txt"],
    ["C:\\a\\b.txt", "b.txt"],
    ["mixed/dir\\file", "file"],
    ["trailing/", "trailing"],
    ["plain", "plain"],
    ["///", "///"],
  ];
  for (const [path, want] of paths) {
    it(`names ${JSON.stringify(path)} ${JSON.stringify(want)}`, () => {
      expect(fileName(path)).toBe(want);
    });
  }
});
