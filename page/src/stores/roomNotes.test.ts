import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ID_A, ID_B, makeTestPage, unlocked, type TestPage } from "../testing/page";
import { MAX_CHANGES_PER_ROOM, MAX_MISSING_PER_ROOM } from "./roomNotes";

const ROOM = "3".repeat(32);
const WHO = "c".repeat(64);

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

const notes = () => t.page.roomNotes.getState();

async function openAs(identity: string): Promise<void> {
  t.host.answer("engine_state", { value: unlocked(identity) });
  await t.page.session.store.getState().refresh();
}

describe("room notes", () => {
  it("keep each room's latest notes only, and go when the identity changes", async () => {
    await openAs(ID_A);
    for (let i = 0; i < MAX_MISSING_PER_ROOM + 3; i += 1) {
      t.dispatcher.dispatch({ type: "messagesMissing", room: ROOM, sender: i.toString(16).padStart(64, "0"), count: i + 1 });
    }
    for (let i = 0; i < MAX_CHANGES_PER_ROOM + 2; i += 1) {
      t.dispatcher.dispatch({ type: "groupMembersChanged", room: ROOM, added: [String(i).repeat(64)], removed: [], made: true });
      notes().noteUnclear(ROOM, { kind: "remove", identities: [WHO] });
    }
    expect(notes().missing[ROOM]!.map((n) => n.count)).toEqual(Array.from({ length: MAX_MISSING_PER_ROOM }, (_, i) => i + 4));
    expect(notes().changes[ROOM]).toHaveLength(MAX_CHANGES_PER_ROOM);
    expect(notes().changes[ROOM]![MAX_CHANGES_PER_ROOM - 1]!.added).toEqual(["6".repeat(64)]);
    expect(notes().unclear[ROOM]).toHaveLength(MAX_CHANGES_PER_ROOM);

    await openAs(ID_B);
    expect(notes()).toMatchObject({ missing: {}, changes: {}, unclear: {} });
  });

  it("keep one count per sender: a later one replaces it, and 0 takes it away", async () => {
    await openAs(ID_A);
    const other = "d".repeat(64);
    const counts = () => notes().missing[ROOM]!.map((n) => [n.sender, n.count]);
    t.dispatcher.dispatch({ type: "messagesMissing", room: ROOM, sender: WHO, count: 2 });
    t.dispatcher.dispatch({ type: "messagesMissing", room: ROOM, sender: other, count: 1 });
    t.dispatcher.dispatch({ type: "messagesMissing", room: ROOM, sender: WHO, count: 3 });
    expect(counts()).toEqual([
      [other, 1],
      [WHO, 3],
    ]);
    t.dispatcher.dispatch({ type: "messagesMissing", room: ROOM, sender: WHO, count: 0 });
    expect(counts()).toEqual([[other, 1]]);
    t.dispatcher.dispatch({ type: "messagesMissing", room: ROOM, sender: other, count: 0 });
    expect(counts()).toEqual([]);
  });
});
