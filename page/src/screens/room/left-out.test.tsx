import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { leftOutText } from "./left-out";
import { GROUP_ROOM, makeRoomTest, OTHER_ROOM, PEER, PEER_2 } from "./testing";

let t: ReturnType<typeof makeRoomTest>;

beforeEach(() => {
  t = makeRoomTest();
});

afterEach(() => {
  cleanup();
  t.finish();
});

const lists = () => t.page.lists.store.getState();
const note = () => screen.queryByRole("status", { name: "Not added yet" });

describe("leftOutText", () => {
  const rows = [
    { why: "one friend", names: ["fay"], text: "fay could not be added yet: none of their devices can be reached. You can add them once they next open Orvane." },
    { why: "two friends", names: ["fay", "gus"], text: "fay and gus could not be added yet: none of their devices can be reached. You can add them once they next open Orvane." },
    { why: "three friends", names: ["fay", "gus", "hal"], text: "fay, gus and hal could not be added yet: none of their devices can be reached. You can add them once they next open Orvane." },
  ];
  for (const row of rows) {
    it(row.why, () => expect(leftOutText(row.names)).toBe(row.text));
  }
});

describe("the group conversation's note of friends not added yet", () => {
  it("names them by their display names in their group only, and goes when dismissed", async () => {
    await t.mount([GROUP_ROOM]);
    expect(note()).toBeNull();

    t.host.answer("add_to_group", { value: { room: OTHER_ROOM, leftOut: [PEER] } });
    await act(() => lists().addToGroup(OTHER_ROOM, [PEER]));
    await t.settle();
    expect(note()).toBeNull();

    t.host.answer("add_to_group", { value: { room: GROUP_ROOM, leftOut: [PEER, PEER_2] } });
    await act(() => lists().addToGroup(GROUP_ROOM, [PEER, PEER_2]));
    await t.settle();
    expect(note()?.textContent).toContain(leftOutText(["fay", "gus"]));

    fireEvent.click(within(note()!).getByRole("button", { name: "Dismiss" }));
    expect(note()).toBeNull();
    expect(lists().leftOut).toEqual([{ room: OTHER_ROOM, identities: [PEER] }]);
  });

  it("shows for a group just created with someone left out", async () => {
    t.host.answer("create_group_dm", { value: { room: GROUP_ROOM, leftOut: [PEER_2] } });
    await t.mount([GROUP_ROOM]);
    await act(() => lists().createGroup([PEER, PEER_2], "crew"));
    await t.settle();
    expect(note()?.textContent).toContain(leftOutText(["gus"]));
  });
});
