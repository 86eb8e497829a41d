import { act, cleanup, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ID_A } from "../../testing/page";
import { NO_SENDER } from "../../stores/roomNotes";
import { copiesText, memberNoteLines, missingText } from "./items";
import { GROUP_ROOM, groupOf, makeRoomTest, OTHER_ROOM, PEER, PEER_2, ROOM, ROOM_2 } from "./testing";

let t: ReturnType<typeof makeRoomTest>;

beforeEach(() => {
  t = makeRoomTest();
});

afterEach(() => {
  cleanup();
  t.finish();
});

const NAMES: Record<string, string> = { [PEER]: "fay", [PEER_2]: "gus" };
const nameOf = (id: string) => NAMES[id] ?? id;
const unreachable = { error: { code: 1003, kind: "relay_unreachable", message: "x", field: null } };
const UNCLEAR_GUS = "Adding gus may not have been made: the relay's answer did not come through. What it becomes shows here.";
const NOT_MADE_GUS = "Adding gus was not made: the relay never took it.";
const NOT_MADE_FAY_AND_GUS = "Adding fay and gus was not made: the relay never took it.";
const lists = () => t.page.lists.store.getState();
const crew = () => within(screen.getByRole("region", { name: "crew" }));
const memberNotes = () => {
  const notes = crew().queryByRole("status", { name: "Membership changes" });
  return notes === null ? [] : Array.from(notes.querySelectorAll("li"), (li) => li.textContent);
};

describe("memberNoteLines", () => {
  it.each([
    { why: "one added", changes: [{ added: [PEER], removed: [], made: true }], unclear: [], lines: ["fay was added."] },
    { why: "two removed", changes: [{ added: [], removed: [PEER, PEER_2], made: true }], unclear: [], lines: ["fay and gus were removed."] },
    { why: "one commit both ways", changes: [{ added: [PEER_2], removed: [PEER], made: true }], unclear: [], lines: ["gus was added.", "fay was removed."] },
    {
      why: "an ask not settled yet comes after what was made",
      changes: [{ added: [PEER], removed: [], made: true }],
      unclear: [{ kind: "remove" as const, identities: [PEER_2] }],
      lines: ["fay was added.", "Removing gus may not have been made: the relay's answer did not come through. What it becomes shows here."],
    },
    {
      why: "a change never made says what it would have made",
      changes: [
        { added: [PEER, PEER_2], removed: [], made: false },
        { added: [], removed: [PEER], made: false },
      ],
      unclear: [],
      lines: [NOT_MADE_FAY_AND_GUS, "Removing fay was not made: the relay never took it."],
    },
  ])("$why", ({ changes, unclear, lines }) => {
    expect(memberNoteLines(changes, unclear, nameOf)).toEqual(lines);
  });
});

describe("missingText", () => {
  it.each([
    { count: 1, text: "1 message from fay did not reach this device." },
    { count: 3, text: "3 messages from fay did not reach this device." },
  ])("$count", ({ count, text }) => expect(missingText(count, "fay")).toBe(text));
});

describe("the group's members screen", () => {
  it("tells a change whose answer was unclear as unclear, then as what the host says it became", async () => {
    t.host.answer("groups", { value: [groupOf(GROUP_ROOM, [ID_A, PEER])] });
    await t.mount([GROUP_ROOM]);
    act(() => void t.registry.runOnCurrent("toggleInspector"));
    expect(crew().getByRole("tab", { name: "Members", selected: true })).toBeTruthy();
    expect(memberNotes()).toEqual([]);

    t.host.answer("add_to_group", unreachable);
    await act(() => lists().addToGroup(GROUP_ROOM, [PEER_2]));
    await t.settle();
    expect(memberNotes()).toEqual([UNCLEAR_GUS]);

    // Another room's change, and one of this room that names someone else,
    // settle nothing here.
    act(() => t.dispatcher.dispatch({ type: "groupMembersChanged", room: OTHER_ROOM, added: [PEER_2], removed: [], made: true }));
    act(() => t.dispatcher.dispatch({ type: "groupMembersChanged", room: GROUP_ROOM, added: [], removed: [PEER], made: true }));
    await t.settle();
    expect(memberNotes()).toEqual(["fay was removed.", UNCLEAR_GUS]);

    t.host.answer("groups", { value: [groupOf(GROUP_ROOM, [ID_A, PEER_2])] });
    act(() => t.dispatcher.dispatch({ type: "groupMembersChanged", room: GROUP_ROOM, added: [PEER_2], removed: [], made: true }));
    await t.settle();
    expect(memberNotes()).toEqual(["fay was removed.", "gus was added."]);
    expect(within(crew().getByRole("list", { name: "Members" })).getByText("gus")).toBeTruthy();
  });

  it.each([
    { why: "told after the answer", before: false },
    { why: "told before the answer came", before: true },
  ])("tells a change whose answer was unclear as not made once the host finds it never taken, $why", async ({ before }) => {
    t.host.answer("groups", { value: [groupOf(GROUP_ROOM, [ID_A, PEER])] });
    await t.mount([GROUP_ROOM]);
    act(() => void t.registry.runOnCurrent("toggleInspector"));
    const notMade = { type: "groupMembersChanged" as const, room: GROUP_ROOM, added: [PEER_2], removed: [] as string[], made: false };

    // A change of another room, or one not made that names someone else,
    // settles nothing here.
    const unrelated = [
      { ...notMade, room: OTHER_ROOM },
      { ...notMade, added: [PEER] },
    ];
    if (before) {
      // The host raises its events while the command runs: they may come
      // before its answer.
      t.host.answer("add_to_group", () => {
        for (const e of [...unrelated, notMade]) {
          t.dispatcher.dispatch(e);
        }
        return unreachable;
      });
      await act(() => lists().addToGroup(GROUP_ROOM, [PEER_2]));
      await t.settle();
    } else {
      t.host.answer("add_to_group", unreachable);
      await act(() => lists().addToGroup(GROUP_ROOM, [PEER_2]));
      await t.settle();
      expect(memberNotes()).toEqual([UNCLEAR_GUS]);
      act(() => {
        for (const e of unrelated) {
          t.dispatcher.dispatch(e);
        }
      });
      await t.settle();
      expect(memberNotes()).toEqual(["Adding fay was not made: the relay never took it.", UNCLEAR_GUS]);
      act(() => t.dispatcher.dispatch(notMade));
      await t.settle();
    }
    expect(memberNotes()).toEqual(["Adding fay was not made: the relay never took it.", NOT_MADE_GUS]);
    expect(within(crew().getByRole("list", { name: "Members" })).queryByText("gus")).toBeNull();
  });

  it("keeps no unclear note for a change refused outright", async () => {
    await t.mount([GROUP_ROOM]);
    act(() => void t.registry.runOnCurrent("toggleInspector"));
    t.host.answer("remove_from_group", { error: { code: 1, kind: "invalid_input", message: "x", field: "members" } });
    await act(() => lists().removeFromGroup(GROUP_ROOM, [PEER]));
    await t.settle();
    expect(memberNotes()).toEqual([]);
  });
});

describe("the group's timeline", () => {
  it("says once, in its own room, whose messages did not reach this device", async () => {
    await t.mount([GROUP_ROOM]);
    act(() => t.dispatcher.dispatch({ type: "messagesMissing", room: OTHER_ROOM, sender: PEER_2, count: 1 }));
    act(() => t.dispatcher.dispatch({ type: "messagesMissing", room: GROUP_ROOM, sender: PEER, count: 2 }));
    await t.settle();
    expect(crew().getAllByText(missingText(2, "fay"))).toHaveLength(1);
    expect(crew().queryByText(missingText(1, "gus"))).toBeNull();
  });

  it("says plainly when no sender can be named, asks no profile for it, and takes back a count of 0", async () => {
    await t.mount([GROUP_ROOM]);
    const asked = t.count("profile_of");
    act(() => t.dispatcher.dispatch({ type: "messagesMissing", room: GROUP_ROOM, sender: NO_SENDER, count: 3 }));
    act(() => t.dispatcher.dispatch({ type: "messagesMissing", room: GROUP_ROOM, sender: PEER, count: 2 }));
    await t.settle();
    expect(crew().getAllByText(missingText(3, null))).toHaveLength(1);
    expect(t.argsOf("profile_of").slice(asked)).not.toContainEqual({ identity: NO_SENDER });
    act(() => t.dispatcher.dispatch({ type: "messagesMissing", room: GROUP_ROOM, sender: NO_SENDER, count: 0 }));
    act(() => t.dispatcher.dispatch({ type: "messagesMissing", room: GROUP_ROOM, sender: PEER, count: 1 }));
    await t.settle();
    expect(crew().queryByText(missingText(3, null))).toBeNull();
    expect(crew().queryByText(missingText(2, "fay"))).toBeNull();
    expect(crew().getAllByText(missingText(1, "fay"))).toHaveLength(1);
  });
});

describe("copiesText", () => {
  it.each([
    { count: 1, name: "fay", text: "A message you sent here could not be copied to your other devices. fay has it; read it on this device." },
    { count: 2, name: "fay", text: "2 messages you sent here could not be copied to your other devices. fay has them; read them on this device." },
    { count: 1, name: null, text: "A message you sent here could not be copied to your other devices. Read it on this device." },
  ])("$count to $name", ({ count, name, text }) => expect(copiesText(count, name)).toBe(text));
});

describe("the direct room's timeline", () => {
  it("says in its own room, once with the count, which sent messages did not reach the other devices", async () => {
    const fay = () => within(screen.getByRole("region", { name: "fay" }));
    const given = (room: string, identity: string) =>
      act(() => t.dispatcher.dispatch({ type: "stepGivenUp", step: "ownCopy", identity, username: "", room, undone: false }));
    await t.mount([ROOM]);
    expect(fay().queryByText(copiesText(1, "fay"))).toBeNull();
    given(ROOM, PEER);
    given(ROOM_2, PEER_2);
    // A friend step given up is the friends screen's, not the room's.
    act(() => t.dispatcher.dispatch({ type: "stepGivenUp", step: "removal", identity: PEER, username: "fay", room: ROOM, undone: false }));
    await t.settle();
    expect(fay().getAllByText(copiesText(1, "fay"))).toHaveLength(1);
    given(ROOM, PEER);
    await t.settle();
    expect(fay().queryByText(copiesText(1, "fay"))).toBeNull();
    expect(fay().getAllByText(copiesText(2, "fay"))).toHaveLength(1);
    expect(fay().queryByText(copiesText(1, "gus"))).toBeNull();
  });
});
