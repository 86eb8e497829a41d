import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ID_A, ID_B, makeTestPage, unlocked, type TestPage } from "../../testing/page";
import { draftKey, draftsOf, EMPTY_DRAFT, nextFileKey, type Draft } from "./drafts";

let t: TestPage;
beforeEach(async () => {
  t = makeTestPage();
  await t.registry.resync();
});
afterEach(() => t.done());

const ROOM = "1".repeat(32);
const OTHER = "2".repeat(32);
const written: Draft = {
  text: "half a thought",
  replyTo: "9".repeat(32),
  files: [{ key: "file-x", name: "a.txt", transfer: null, upload: { uploadId: "u1", name: "a.txt", size: 3, mediaType: "text/plain" } }],
  picks: [{ server: "s1", shortcode: "party" }],
};

async function becomes(engine: unknown): Promise<void> {
  t.host.answer("engine_state", { value: engine });
  await t.page.session.store.getState().refresh();
}

describe("the drafts store", () => {
  it("reads a missing key as the empty draft and updates by function", () => {
    const drafts = draftsOf(t.page.session).getState();
    expect(drafts.read(draftKey(ID_A, ROOM))).toEqual(EMPTY_DRAFT);
    drafts.update(draftKey(ID_A, ROOM), (d) => ({ ...d, text: d.text + "a" }));
    drafts.update(draftKey(ID_A, ROOM), (d) => ({ ...d, text: d.text + "b" }));
    expect(draftsOf(t.page.session).getState().read(`${ID_A}:${ROOM}`).text).toBe("ab");
    expect(draftsOf(t.page.session).getState().read(draftKey(ID_A, OTHER))).toEqual(EMPTY_DRAFT);
  });

  it("keeps texts, replies and picks of every identity across an identity switch, but no file", async () => {
    const drafts = draftsOf(t.page.session);
    drafts.getState().update(draftKey(ID_A, ROOM), () => written);
    drafts.getState().update(draftKey(ID_B, OTHER), () => ({ ...EMPTY_DRAFT, files: written.files }));
    await becomes(unlocked(ID_B));
    expect(t.page.session.activeIdentity()).toBe(ID_B);
    expect(drafts.getState().read(draftKey(ID_A, ROOM))).toEqual({ ...written, files: [] });
    // A draft that held only files is gone.
    expect(drafts.getState().drafts).toEqual({ [draftKey(ID_A, ROOM)]: { ...written, files: [] } });
  });

  it("drops every draft when the session locks, and starts empty after unlocking", async () => {
    const drafts = draftsOf(t.page.session);
    drafts.getState().update(draftKey(ID_A, ROOM), () => written);
    await becomes({ type: "locked" });
    expect(drafts.getState().drafts).toEqual({});
    await becomes(unlocked(ID_A));
    expect(drafts.getState().read(draftKey(ID_A, ROOM))).toEqual(EMPTY_DRAFT);
  });

  it("names each file entry once in the page", () => {
    const keys = [nextFileKey(), nextFileKey(), nextFileKey()];
    expect(new Set(keys).size).toBe(3);
    expect(keys.every((k) => /^file-\d+$/.test(k))).toBe(true);
  });
});
