import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { makeTestPage, type TestPage } from "../testing/page";
import type { UpdatesStoreState } from "./updates";

let t: TestPage;

beforeEach(() => {
  t = makeTestPage();
});

afterEach(() => {
  expect(t.reported).toEqual([]);
  t.done();
});

const updates = () => t.page.updates.getState();
const v = (version: string) => ({ version, notes: `notes of ${version}` });

describe("checkFinished", () => {
  type Before = Pick<UpdatesStoreState, "available" | "install" | "percent" | "restart" | "later">;
  const rows: {
    why: string;
    before: Before;
    update: { version: string; notes: string } | null;
    want: Partial<UpdatesStoreState>;
  }[] = [
    {
      why: "the version being downloaded keeps install and percent",
      before: { available: v("1.1.0"), install: "downloading", percent: 40, restart: "idle", later: true },
      update: v("1.1.0"),
      want: { install: "downloading", percent: 40, later: true },
    },
    {
      why: "the version ready to install keeps the restart state",
      before: { available: v("1.1.0"), install: "ready", percent: 100, restart: "failed", later: false },
      update: v("1.1.0"),
      want: { install: "ready", percent: 100, restart: "failed" },
    },
    {
      why: "a newer version resets the install and clears later",
      before: { available: v("1.1.0"), install: "downloading", percent: 40, restart: "waiting", later: true },
      update: v("1.2.0"),
      want: { install: "idle", percent: 0, restart: "idle", later: false },
    },
    {
      why: "the same version after a failed download starts over but keeps later",
      before: { available: v("1.1.0"), install: "failed", percent: 40, restart: "idle", later: true },
      update: v("1.1.0"),
      want: { install: "idle", percent: 0, later: true },
    },
    {
      why: "no update resets everything",
      before: { available: v("1.1.0"), install: "ready", percent: 100, restart: "idle", later: true },
      update: null,
      want: { install: "idle", percent: 0, later: false, available: null },
    },
  ];
  for (const row of rows) {
    it(row.why, () => {
      t.page.updates.setState({ ...row.before, checking: true });
      updates().checkFinished(row.update, 1234);
      expect(updates()).toMatchObject({ checking: false, lastCheckedMs: 1234, available: row.update, ...row.want });
    });
  }
});

describe("the updater's steps", () => {
  it("clamps download progress and marks a ready install", () => {
    updates().downloadProgress(140);
    expect(updates()).toMatchObject({ install: "downloading", percent: 100 });
    updates().downloadProgress(-3);
    expect(updates().percent).toBe(0);
    updates().restartStarted();
    updates().ready();
    expect(updates()).toMatchObject({ install: "ready", percent: 100, restart: "idle" });
  });

  it("reads the running version on refresh and ignores a failure", async () => {
    t.host.answer("app_version", { value: "0.1.0" });
    await updates().refresh();
    expect(updates().currentVersion).toBe("0.1.0");
    t.host.answer("app_version", { text: "not allowed" });
    await updates().refresh();
    expect(updates().currentVersion).toBe("0.1.0");
  });
});
