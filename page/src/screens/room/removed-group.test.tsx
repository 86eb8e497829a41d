import { act, cleanup, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ID_A } from "../../testing/page";
import { NOT_IN_LIST_TEXT, REMOVED_FROM_GROUP_NOTE, UNREADABLE_GROUP_NOTE, UNREADABLE_GROUP_TEXT } from "./dm-screen";
import { GROUP_ROOM, groupOf, makeRoomTest, PEER, PEER_2 } from "./testing";

let t: ReturnType<typeof makeRoomTest>;

beforeEach(() => {
  t = makeRoomTest();
});

afterEach(() => {
  cleanup();
  t.finish();
});

describe("an open group conversation this identity is taken out of", () => {
  it.each([
    { why: "removed by a member: who did it, and what it means", name: "crew", by: PEER, lines: ["fay removed you from crew.", REMOVED_FROM_GROUP_NOTE] },
    { why: "a group without a name, which a left group cannot be titled by members", name: "", by: PEER_2, lines: ["gus removed you from a group.", REMOVED_FROM_GROUP_NOTE] },
    { why: "left by the user's own choice: nobody to name", name: "crew", by: null, lines: null },
  ])("$why", async ({ name, by, lines }) => {
    await t.mount([GROUP_ROOM]);
    expect(screen.getByRole("region", { name: "crew" })).toBeTruthy();

    t.host.answer("groups", { value: [{ ...groupOf(GROUP_ROOM, []), name, active: false, removedBy: by }] });
    act(() => t.dispatcher.dispatch({ type: "groupMembersChanged", room: GROUP_ROOM, added: [], removed: [ID_A], made: true }));
    await t.settle();

    const pane = within(screen.getByRole("region", { name: "Conversation" }));
    if (lines === null) {
      expect(pane.getByText(NOT_IN_LIST_TEXT)).toBeTruthy();
      expect(pane.queryByRole("status")).toBeNull();
      return;
    }
    const status = pane.getByRole("status");
    expect(Array.from(status.querySelectorAll("p"), (p) => p.textContent)).toEqual(lines);
    expect(pane.queryByText(NOT_IN_LIST_TEXT)).toBeNull();
  });
});

describe("an open group conversation whose copy on this device is damaged", () => {
  it("says so and what to do, and shows the room again once it is joined anew", async () => {
    await t.mount([GROUP_ROOM]);
    expect(screen.getByRole("region", { name: "crew" })).toBeTruthy();

    t.host.answer("groups", { value: [{ ...groupOf(GROUP_ROOM, []), active: false, unreadable: true }] });
    act(() => t.dispatcher.dispatch({ type: "roomChanged", room: GROUP_ROOM }));
    await t.settle();
    const pane = within(screen.getByRole("region", { name: "Conversation" }));
    const status = pane.getByRole("status");
    expect(Array.from(status.querySelectorAll("p"), (p) => p.textContent)).toEqual([UNREADABLE_GROUP_TEXT, UNREADABLE_GROUP_NOTE]);
    expect(pane.queryByText(NOT_IN_LIST_TEXT)).toBeNull();

    t.host.answer("groups", { value: [groupOf(GROUP_ROOM, [ID_A, PEER])] });
    act(() => t.dispatcher.dispatch({ type: "groupMembersChanged", room: GROUP_ROOM, added: [PEER], removed: [], made: true }));
    await t.settle();
    expect(screen.queryByText(UNREADABLE_GROUP_TEXT)).toBeNull();
    expect(screen.getByRole("region", { name: "crew" })).toBeTruthy();
  });
});
